# Precompiled headers for the test programs: the standard library, asio and
# GoogleTest, parsed once per tree instead of once per test file, where they
# made up much of a test file's compile time. A header here must stay
# harmless when included into every test file: no macros that change what
# follows. The libraries take none: most of their files include neither asio
# nor GoogleTest, and loading a large precompiled header cost those files
# more than parsing what they include.
#
# Only the sanitizer trees use them: GCC 12 loses track of which inlined code
# comes from system headers when it reads them from a precompiled header, and
# reports libstdc++'s own false array-bounds and -Wtsan warnings against our
# files. The plain tree, which holds the code to -Werror, parses the headers
# as written; in the sanitizer trees such warnings are only noise.
if(ORV_SANITIZE OR ORV_TSAN)
  set(ORV_PRECOMPILED_HEADERS ON)
else()
  set(ORV_PRECOMPILED_HEADERS OFF)
endif()

# orv_testing builds the header; every other test program reuses it. Sharing
# needs the same code model everywhere, so the test programs compile
# position-independent like the library that owns it.
#
# Test programs also compile at -O1: the code they exercise is the
# libraries', built at the tree's level, and a test file took a third less
# time to compile than at -O2. At -O1 GCC 12 takes the operator delete of
# asio's coroutine frames for a mismatch with their operator new (it sees
# the frame's allocation but not its class's own pair); the library files,
# at -O2, keep the warning.
#
# In the AddressSanitizer tree they compile at -O0 and without libFuzzer's
# coverage: that halved a test file's compile time there, and the test
# programs never run libFuzzer. The sanitizers check the test code as fully
# at -O0 (nothing is optimized away), and the libraries under test keep the
# tree's level and their coverage. The ThreadSanitizer tree keeps -O1, where
# unoptimized code would make its already long run longer.
function(orv_test_compile_options target)
  if(ORV_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -O0)
    if(ORV_FUZZ)
      target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
  else()
    target_compile_options(${target} PRIVATE -O1)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  endif()
endfunction()

# The same for every program under tests/ (process tests, the peers they and
# the Python suites start, tools): test code as much as the unit tests, and
# among the longest files of the tree to compile. Called at the top of
# tests/CMakeLists.txt, it holds for its subdirectories too; the fuzz
# targets, in a directory of their own, keep the tree's level and their
# coverage.
# The C programs there, quick to compile, keep the tree's level (at -O1 GCC
# guesses at string lengths it cannot bound and warns).
macro(orv_test_directory_options)
  if(ORV_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-O0>)
    if(ORV_FUZZ)
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=fuzzer-no-link>)
    endif()
  else()
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-O1>)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  endif()
endmacro()

function(orv_test_precompiled_headers target)
  orv_test_compile_options(${target})
  if(NOT ORV_PRECOMPILED_HEADERS)
    return()
  endif()
  if(target STREQUAL "orv_testing")
    set(_headers
      <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex>
      <optional> <span> <string> <string_view> <thread> <unordered_map> <variant> <vector>
      <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/steady_timer.hpp>
      <asio/this_coro.hpp> <asio/use_awaitable.hpp>
      <gtest/gtest.h> <gmock/gmock.h>)
    target_precompile_headers(orv_testing PRIVATE ${_headers})
  else()
    target_precompile_headers(${target} REUSE_FROM orv_testing)
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
endfunction()
