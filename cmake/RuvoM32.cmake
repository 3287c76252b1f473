# The panel is a 32-bit program, so the shared records must have the same layout there.
# A second, 32-bit build of the common library and its tests runs inside this build; its
# test program is registered here so that one ctest run covers both.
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

ExternalProject_Add(common_m32
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/m32
  CMAKE_ARGS -G ${CMAKE_GENERATOR}
             -DRUVO_COMMON_ONLY=ON -DRUVO_WITH_M32=OFF -DRUVO_WITH_BENCH=OFF
             -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DRUVO_WERROR=${RUVO_WERROR}
             -DCMAKE_CROSSCOMPILING_EMULATOR=${RUVO_M32_EMULATOR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
add_test(NAME common_m32 COMMAND ${RUVO_M32_EMULATOR} ${CMAKE_BINARY_DIR}/m32/tests/common/common_tests)
set_tests_properties(common_m32 PROPERTIES LABELS "common;m32")
