# The USB driver is also compiled and linked as a Windows kernel driver with the mingw-w64 cross
# compiler: a second configure of the same tree (toolchain mingw-w64-x86_64.cmake, rules in
# RuvoWindowsKernel.cmake) in <build>/windows, built with this build, so a driver change that would
# not build for Windows fails the build. A test (label windows) checks the image it produced.
include(ExternalProject)

find_program(RUVO_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(RUVO_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump)
find_program(RUVO_MINGW_NM NAMES x86_64-w64-mingw32-nm)
if(NOT RUVO_MINGW_CXX OR NOT RUVO_MINGW_OBJDUMP OR NOT RUVO_MINGW_NM)
  message(WARNING "The mingw-w64 cross compiler is missing: the Windows build of the USB driver is "
                  "skipped (./ruvo setup installs it)")
  return()
endif()

ExternalProject_Add(windows_drivers
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/windows
  CMAKE_ARGS -G ${CMAKE_GENERATOR}
             -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DRUVO_WERROR=${RUVO_WERROR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

add_test(NAME windows_driver_image
         COMMAND ${CMAKE_COMMAND} -DIMAGE=${CMAKE_BINARY_DIR}/windows/driver/usb/RuvoKelMDRV.sys
                 -DOBJDUMP=${RUVO_MINGW_OBJDUMP} -DNM=${RUVO_MINGW_NM}
                 "-DALLOWED_IMPORTS=ntoskrnl.exe;hal.dll;usbd.sys"
                 -P ${CMAKE_SOURCE_DIR}/cmake/RuvoCheckDriverImage.cmake)
set_tests_properties(windows_driver_image PROPERTIES LABELS "windows")
