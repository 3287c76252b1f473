# Project-wide build rules: warnings, sanitizers and the test helpers.

if(RUVO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(RUVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT RUVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RUVO_SANITIZE must be empty, 'address' or 'thread', not '${RUVO_SANITIZE}'")
endif()

# Warnings apply to our own targets only, never to third-party code built alongside.
function(ruvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wcast-qual -Wformat=2 -Wundef)
  if(RUVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The Windows build of the kernel drivers has no tests of its own to build (RuvoWindowsKernel.cmake).
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  return()
endif()

# GoogleTest: the distribution's prebuilt libraries for the native build, its source tree
# (/usr/src/googletest) for a 32-bit build, since only 64-bit libraries are packaged.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "32-bit build needs the GoogleTest sources in /usr/src/googletest: run ./ruvo setup")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
find_package(Threads REQUIRED)

# ruvo_add_test(<name> LABELS <component...> SOURCES <files...> [LIBS <libs...>])
# One GoogleTest program; its cases appear in ctest one by one, labelled by component.
function(ruvo_add_test name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  ruvo_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(_first "")
  if(T_LABELS)
    list(GET T_LABELS 0 _first)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." PROPERTIES LABELS "${_first}"
                       DISCOVERY_TIMEOUT 60)
  list(LENGTH T_LABELS _count)
  if(_count GREATER 1)
    # Discovery hands its properties on as one flat list, which would split a list of labels: the
    # whole list is set once the discovered tests are in (ctest reads this file after discovery's).
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake
         "foreach(_test IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  endif()
endfunction()
