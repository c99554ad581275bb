# Precompiled headers for the test programs: the standard library, asio and
# GoogleTest, parsed once per tree instead of once per test file, where they
# made up much of a test file's compile time. A header here must stay
# harmless when included into every test file: no macros that change what
# follows. The libraries take none: most of their files include neither asio
# nor GoogleTest, and loading a large precompiled header cost those files
# more than parsing what they include.
#
# Every tree uses it, the plain one too (GCC there reads the standard headers
# from it as if they were our code: see the warnings turned off for test
# programs in orv_test_reuse_precompiled_header).
#
# Under clang the header also holds the mesh node, which a quarter of the
# test files include (most of the mesh tests, every process test and peer)
# and which was most of their compile time: clang instantiates the header's
# templates once, in the header, and loads only what a file uses, so a mesh
# test compiled in 40% less time, and a file that never touches the mesh
# lost a few tenths of a second. GCC redoes those instantiations in every
# file and reads the whole header in: with the mesh node in it (a 380 MB
# header) a mesh test saved a quarter and every other test file paid about
# 5 s more, a loss over the tree, so GCC's header keeps the three libraries.
set(ORV_PRECOMPILED_HEADERS ON)

set(ORV_TEST_PRECOMPILED_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex>
  <optional> <span> <string> <string_view> <thread> <unordered_map> <variant> <vector>
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/steady_timer.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <gtest/gtest.h> <gmock/gmock.h>)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ORV_TEST_PRECOMPILED_HEADERS <mesh/mesh_node.h> <mesh/test_support.h>)
endif()

# Test programs also compile at -O1: the code they exercise is the
# libraries', built at the tree's level, and a test file took a third less
# time to compile than at -O2. At -O1 GCC 12 takes the operator delete of
# asio's coroutine frames for a mismatch with their operator new (it sees
# the frame's allocation but not its class's own pair); the library files,
# at -O2, keep the warning when built one file at a time (ORV_UNITY=OFF,
# see OrvArea.cmake).
#
# In the AddressSanitizer tree they compile at -O0 and without libFuzzer's
# coverage: that halved a test file's compile time there, and the test
# programs never run libFuzzer. The sanitizers check the test code as fully
# at -O0 (nothing is optimized away), and the libraries under test keep the
# tree's level and their coverage. The ThreadSanitizer tree keeps -O1, where
# unoptimized code would make its already long run longer.
#
# One list, for a target or a whole directory, of C++ options only: the C
# programs under tests/, quick to compile, keep the tree's level (at -O1 GCC
# guesses at string lengths it cannot bound and warns).
function(orv_test_option_list out)
  if(ORV_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(_options -O0)
    if(ORV_FUZZ)
      list(APPEND _options -fno-sanitize=fuzzer-no-link)
    endif()
  else()
    set(_options -O1)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND _options -Wno-mismatched-new-delete)
  endif()
  list(TRANSFORM _options REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  set(${out} ${_options} PARENT_SCOPE)
endfunction()

function(orv_test_compile_options target)
  orv_test_option_list(_options)
  target_compile_options(${target} PRIVATE ${_options})
endfunction()

# The same for every program under tests/ (process tests, the peers they and
# the Python suites start, tools): test code as much as the unit tests, and
# among the longest files of the tree to compile. Called at the top of
# tests/CMakeLists.txt, it holds for its subdirectories too; the fuzz
# targets, in a directory of their own, keep the tree's level and their
# coverage.
macro(orv_test_directory_options)
  orv_test_option_list(_orv_test_options)
  add_compile_options(${_orv_test_options})
endmacro()

function(orv_test_precompiled_headers target)
  orv_test_compile_options(${target})
  orv_test_reuse_precompiled_header(${target})
endfunction()

# The header itself: orv_testing builds it, every other test program reuses
# it. Sharing needs the same code model everywhere, so the test programs
# compile position-independent like the library that owns it.
function(orv_test_reuse_precompiled_header target)
  if(NOT ORV_PRECOMPILED_HEADERS)
    return()
  endif()
  if(target STREQUAL "orv_testing")
    target_precompile_headers(orv_testing PRIVATE ${ORV_TEST_PRECOMPILED_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM orv_testing)
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  # hiredis's compile flags bring _FILE_OFFSET_BITS=64 to every program that
  # links it, and a header built without the macro is refused where it is
  # set. On 64-bit Linux it changes nothing, so every test program has it.
  target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
  # GCC 12 takes the standard headers it reads from a precompiled header
  # for our own code, and reports libstdc++'s false array-bounds,
  # string-overflow and string-overread warnings (a std::string built by
  # operator+, inlined into a test) against the test file. Those three are
  # off in test programs only: the library files parse the headers as
  # written and keep them, as errors under ORV_WERROR.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)
  endif()
endfunction()

# Every C++ program of the calling directory that links orv_testing (the
# process tests and the peers they start) takes the shared header too: they
# include the mesh node as the unit tests do. Called at the end of a
# directory's list, once its programs are defined.
function(orv_test_directory_precompiled_headers)
  get_property(_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    get_target_property(_libs ${_t} LINK_LIBRARIES)
    if(_type STREQUAL "EXECUTABLE" AND "orv_testing" IN_LIST _libs)
      orv_test_reuse_precompiled_header(${_t})
    endif()
  endforeach()
endfunction()
