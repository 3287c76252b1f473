# The panel is a 32-bit program, so the shared records must have the same layout there.
# A second, 32-bit build of the common library and its tests (and of the device access layer
# with its layout tests, once the platform headers allow) runs inside this build; its test
# programs are registered here so that one ctest run covers both.
#
# Some kernels (virtual machines among them) cannot execute 32-bit programs; the tests then
# run under the user-mode emulator qemu-i386, which executes the same 32-bit machine code.
include(ExternalProject)

set(_probe_dir ${CMAKE_BINARY_DIR}/m32-probe)
file(WRITE ${_probe_dir}/probe.cpp "int main() { return sizeof(void*) == 4 ? 0 : 1; }\n")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 ${_probe_dir}/probe.cpp -o ${_probe_dir}/probe
                RESULT_VARIABLE _m32_compiles OUTPUT_QUIET ERROR_QUIET)
if(NOT _m32_compiles EQUAL 0)
  message(FATAL_ERROR "The compiler cannot build 32-bit programs: run ./ruvo setup (installs g++-multilib)")
endif()
execute_process(COMMAND ${_probe_dir}/probe RESULT_VARIABLE _m32_runs OUTPUT_QUIET ERROR_QUIET)
set(RUVO_M32_EMULATOR "")
if(NOT _m32_runs EQUAL 0)
  find_program(RUVO_QEMU_I386 NAMES qemu-i386 qemu-i386-static)
  if(NOT RUVO_QEMU_I386)
    message(FATAL_ERROR "This kernel cannot run 32-bit programs and qemu-i386 is missing: run ./ruvo setup")
  endif()
  set(RUVO_M32_EMULATOR ${RUVO_QEMU_I386})
  message(STATUS "32-bit tests run under ${RUVO_QEMU_I386}")
endif()

# The device access layer joins the 32-bit build once the platform headers size their
# pointer-sized types for the target (the 32-bit Win32 stand-in brings that); until then a
# 32-bit compile of them stops at their own checks, and the layer is left out here.
file(WRITE ${_probe_dir}/platform_headers.cpp "#include \"windows.h\"\n#include \"setupapi.h\"\n")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -std=c++20 -fsyntax-only
                        -I${CMAKE_SOURCE_DIR}/platform/win32/include -I${CMAKE_SOURCE_DIR}/platform/nt/include
                        ${_probe_dir}/platform_headers.cpp
                RESULT_VARIABLE _m32_platform_headers OUTPUT_QUIET ERROR_QUIET)
if(_m32_platform_headers EQUAL 0)
  set(RUVO_M32_DEVICELINK ON)
else()
  set(RUVO_M32_DEVICELINK OFF)
  message(STATUS "32-bit build without the device access layer: the platform headers are 64-bit only so far")
endif()

ExternalProject_Add(common_m32
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/m32
  CMAKE_ARGS -G ${CMAKE_GENERATOR}
             -DRUVO_COMMON_ONLY=ON -DRUVO_WITH_M32=OFF -DRUVO_WITH_BENCH=OFF
             -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DRUVO_WERROR=${RUVO_WERROR} -DRUVO_M32_DEVICELINK=${RUVO_M32_DEVICELINK}
             -DCMAKE_CROSSCOMPILING_EMULATOR=${RUVO_M32_EMULATOR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
add_test(NAME common_m32 COMMAND ${RUVO_M32_EMULATOR} ${CMAKE_BINARY_DIR}/m32/tests/common/common_tests)
set_tests_properties(common_m32 PROPERTIES LABELS "common;m32")
if(RUVO_M32_DEVICELINK)
  add_test(NAME devicelink_m32 COMMAND ${RUVO_M32_EMULATOR} ${CMAKE_BINARY_DIR}/m32/tests/devicelink/devicelink_layout_tests)
  set_tests_properties(devicelink_m32 PROPERTIES LABELS "devicelink;m32")
endif()
