# Helpers shared by every folder's CMakeLists.

# Warnings are always reported; they stop the build only when asked for
# (scripts/test does), so a newcomer's compiler that knows a new warning still
# builds the tree.
option(MERVO_WERROR "Treat compiler warnings as errors" OFF)
set(MERVO_WARNINGS -Wall -Wextra)
if(MERVO_WERROR)
  list(APPEND MERVO_WARNINGS -Werror)
endif()
if(MERVO_SANITIZE)
  set(MERVO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${MERVO_SANITIZER_FLAGS})
  add_link_options(${MERVO_SANITIZER_FLAGS})
endif()

# mervo_library(NAME SOURCES ... DEPS ...): a static library for one folder.
# Headers are included from the source root, e.g. #include "codec/codec.h".
function(mervo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${MERVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# mervo_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK lock]):
# one GoogleTest executable registered as one CTest entry.
function(mervo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${MERVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
endfunction()

# Fuzz targets need clang's libFuzzer. With MERVO_FUZZ the whole tree carries
# coverage instrumentation, so the fuzzers see inside our libraries.
option(MERVO_FUZZ "Build libFuzzer targets (clang only)" OFF)
if(MERVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "MERVO_FUZZ needs clang; fuzz targets are not built")
    set(MERVO_FUZZ OFF)
  else()
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# mervo_fuzz(NAME SOURCES ... DEPS ... SEEDS dir [SECONDS n]): a libFuzzer target and
# a CTest entry that runs it for SECONDS (default 30) from the seed corpus. New
# inputs go to a corpus folder in the build tree, never into the sources.
function(mervo_fuzz name)
  if(NOT MERVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${MERVO_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048
                   -print_final_stats=1 ${corpus} ${ARG_SEEDS})
  math(EXPR timeout "${ARG_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
endfunction()
