# Toolchain of the Windows build of the kernel drivers: the mingw-w64 cross compiler for 64-bit
# Windows (Debian: g++-mingw-w64-x86-64-posix, mingw-w64-x86-64-dev). See RuvoWindowsKernel.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(RUVO_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${RUVO_MINGW_TRIPLE}-g++-posix ${RUVO_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${RUVO_MINGW_TRIPLE}-gcc-posix ${RUVO_MINGW_TRIPLE}-gcc)
find_program(CMAKE_OBJDUMP NAMES ${RUVO_MINGW_TRIPLE}-objdump)

# Headers and import libraries come from the installed mingw-w64 tree only.
set(CMAKE_FIND_ROOT_PATH /usr/${RUVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
