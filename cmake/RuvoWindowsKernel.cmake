# Inside the Windows build (toolchain mingw-w64-x86_64.cmake): the USB driver's sources, and the
# shared records they use, compiled and linked as a 64-bit Windows kernel driver image (.sys)
# against the driver headers and import libraries that mingw-w64 ships. A check that the product
# code uses the real names and signatures; the image is not meant to be loaded (see
# platform/windows/windows_kernel.h).

find_path(RUVO_MINGW_DDK_DIR wdm.h PATH_SUFFIXES ddk)
if(NOT RUVO_MINGW_DDK_DIR)
  message(FATAL_ERROR "mingw-w64's driver headers (include/ddk/wdm.h) are missing: run ./ruvo setup")
endif()
foreach(_lib ntoskrnl hal usbd)
  find_library(RUVO_MINGW_LIB_${_lib} ${_lib})
  if(NOT RUVO_MINGW_LIB_${_lib})
    message(FATAL_ERROR "mingw-w64's import library lib${_lib}.a is missing: run ./ruvo setup")
  endif()
endforeach()

# Kernel code: no exceptions, no run-time type information, no C++ runtime or C library beyond
# what ntoskrnl exports. MSVC, which Windows code is written for, does no type-based alias
# analysis, and records shared with user mode are read through LONG and ULONG views.
add_compile_options(-ffreestanding -fno-exceptions -fno-rtti -fno-strict-aliasing -fno-stack-protector
                    -fno-threadsafe-statics)
# _KERNEL_MODE as Windows kernel compilers define it; the Windows header maps the stand-in's own
# spellings and completes mingw-w64's declarations, ahead of every source.
add_compile_definitions(_KERNEL_MODE)
include_directories(SYSTEM ${RUVO_MINGW_DDK_DIR})
# No user-mode libraries (CMake's default list for Windows programs).
set(CMAKE_CXX_STANDARD_LIBRARIES "")
add_compile_options("SHELL:-include ${CMAKE_SOURCE_DIR}/platform/windows/windows_kernel.h")

# ruvo_windows_driver(<name> SOURCES <files...> [LIBS <libs...>])
# A kernel driver image <name>.sys: native subsystem, DriverEntry as its entry point, imports from
# ntoskrnl.exe, hal.dll and the libraries given (e.g. usbd).
function(ruvo_windows_driver name)
  cmake_parse_arguments(D "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${D_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES SUFFIX ".sys")
  target_link_options(${name} PRIVATE
    -nostdlib -nostartfiles
    -Wl,--subsystem,native
    -Wl,--entry,DriverEntry
    -Wl,--image-base,0x140000000
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va
    -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000
    -Wl,--stack,0x40000
    -Wl,--no-undefined)
  # libgcc last: the compiler's own helpers (stack probes of large frames); everything else must
  # come from the kernel's import libraries.
  target_link_libraries(${name} PRIVATE ${D_LIBS} ntoskrnl hal gcc)
  ruvo_warnings(${name})
endfunction()
