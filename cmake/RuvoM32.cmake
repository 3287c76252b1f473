# The panel is a 32-bit program, so the shared records must have the same layout there, and the
# client side of the user-mode platform (Win32 on its standalone link, COM, the device access layer) must work as 32-bit
# code. A second, 32-bit build of those and their tests (RUVO_CLIENT_ONLY) runs inside this build;
# its test programs are registered here so that one ctest run covers both. The in-process link
# needs the 64-bit kernel, so what needs a machine is tested in the 64-bit build only.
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
             -DRUVO_CLIENT_ONLY=ON -DRUVO_WITH_M32=OFF -DRUVO_WITH_BENCH=OFF
             -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
             -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DRUVO_WERROR=${RUVO_WERROR}
             -DCMAKE_CROSSCOMPILING_EMULATOR=${RUVO_M32_EMULATOR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
add_test(NAME common_m32 COMMAND ${RUVO_M32_EMULATOR} ${CMAKE_BINARY_DIR}/m32/tests/common/common_tests)
set_tests_properties(common_m32 PROPERTIES LABELS "common;m32")
# The pipe tests start a 32-bit helper program; where the emulator runs them, it runs that too.
add_test(NAME win32_m32 COMMAND ${RUVO_M32_EMULATOR} ${CMAKE_BINARY_DIR}/m32/tests/platform/win32/win32_standalone_tests)
set_tests_properties(win32_m32 PROPERTIES LABELS "win32;m32" ENVIRONMENT "RUVO_TEST_EMULATOR=${RUVO_M32_EMULATOR}")
add_test(NAME com_m32 COMMAND ${RUVO_M32_EMULATOR} ${CMAKE_BINARY_DIR}/m32/tests/platform/com/com_tests)
set_tests_properties(com_m32 PROPERTIES LABELS "com;m32")
add_test(NAME devicelink_m32 COMMAND ${RUVO_M32_EMULATOR} ${CMAKE_BINARY_DIR}/m32/tests/devicelink/devicelink_layout_tests)
set_tests_properties(devicelink_m32 PROPERTIES LABELS "devicelink;m32")
# A 32-bit program on a machine: the operations of the device access layer from the 32-bit build's
# program must reach the driver as the 64-bit program's do.
if(TARGET devicelink_tests)
  add_test(NAME devicelink_operations_m32
           COMMAND devicelink_tests --gtest_filter=Operations/SentFieldsFromAProgram.*)
  set_tests_properties(devicelink_operations_m32 PROPERTIES LABELS "devicelink;m32"
    ENVIRONMENT "RUVO_TEST_EMULATOR=${RUVO_M32_EMULATOR};RUVO_OPERATIONS_PROGRAM=${CMAKE_BINARY_DIR}/m32/tests/devicelink/devicelink_operations_program")
endif()
