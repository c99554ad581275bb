# Unity (jumbo) builds for the libraries (ORV_UNITY): a library's files
# compile a batch at a time, one translation unit per batch, so asio, the
# standard library and our large headers are parsed once per batch instead
# of once per file. The libraries under src/ and the Python extension
# (python/CMakeLists.txt) here; the unit-test programs below
# (ORV_UNITY_TESTS). The programs under tests/ are a file each, and the fuzz
# targets stay one file per unit. A touched file rebuilds its whole
# batch; ORV_UNITY=OFF builds every file on its own.
#
# Any two files of a library may share a batch, so file-local names
# (anonymous namespaces, internal constants, aliases) must be unique within
# the library's folder and must not hide a name of the enclosing namespace.
set(ORV_UNITY_BATCH_SIZE 32 CACHE STRING "Files per unity batch of a library")

# Batches of `size` files for `target`; the GCC-only options after it are
# what a batch makes meaningless there.
function(orv_unity_batches target size)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND ARGN)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ARGN}>)
  endif()
endfunction()

function(orv_library_unity_build target)
  if(NOT ORV_UNITY)
    return()
  endif()
  # GCC takes a class with a member of a file-local type for an ODR fault
  # unless the class is in the main file, and in a batch only the
  # generated file is: every class of an included .cpp that holds a
  # file-local type (a coroutine's frame, a pimpl's state) would be
  # reported. The fault it looks for, such a class in a header, is still
  # reported by ORV_UNITY=OFF builds.
  #
  # GCC 12's false mismatched-new-delete on asio's coroutine frames (see
  # Precompiled.cmake), which the coroutine-heavy files silence with a
  # pragma, follows the batch: the pragma of one file reaches the files
  # after it, and with more code in view GCC inlines the frame's new and
  # delete into files that never tripped it alone. Off for the whole
  # batch; clang's check of new and delete expressions still runs.
  orv_unity_batches(${target} ${ORV_UNITY_BATCH_SIZE} -Wno-subobject-linkage -Wno-mismatched-new-delete)
endfunction()

# The unit-test programs compile in batches too (ORV_UNITY_TESTS): on top of
# their precompiled header, a batch shares the instantiations its files
# make of our own templates, gtest's and asio's: a third less compile time
# per tree. The same naming rule holds for a test folder's files as for a
# library's, and more: a using-declaration or using-directive of a test file
# reaches every later file of its batch, and the headers those include
# first. Import no name that the enclosing namespace also declares (a
# sensing `Duration` imported into orv::mesh made the mesh headers after it
# ambiguous). One batch per folder (ORV_UNITY_TEST_BATCH_SIZE=0) does not
# prove the default size builds: a header first included later in a
# smaller batch meets other names.
set(ORV_UNITY_TEST_BATCH_SIZE 16 CACHE STRING "Files per unity batch of a unit-test program (0: one batch)")

function(orv_test_unity_build target)
  if(NOT ORV_UNITY_TESTS)
    return()
  endif()
  # As for the libraries above; test programs already have the second.
  orv_unity_batches(${target} ${ORV_UNITY_TEST_BATCH_SIZE} -Wno-subobject-linkage)
endfunction()

# orv_area(NAME [DEPS lib...] [TEST_DEPS lib...] [SUBAREAS folder...])
# One static library per folder under src/: every .cpp in the folder that is
# not a *_test.cpp. Tests beside the code become one GoogleTest binary.
# An area too large for one room lists its sub-folders under SUBAREAS: each
# compiles as an object library of its own (orv_NAME_FOLDER, so its unity
# batches hold only its own files and a change there rebuilds only its
# batches) whose objects go into the area's library, and its tests become
# a binary of their own (orv_NAME_FOLDER_tests) that links the whole area.
# The sub-folders share one library because the area's central class is
# implemented across them.
function(orv_area name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;SUBAREAS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(_srcs OR A_SUBAREAS)
    add_library(orv_${name} STATIC ${_srcs})
    orv_library_unity_build(orv_${name})
    set(_scope PUBLIC)
  else()
    # An area whose code has not arrived yet still has a target to link.
    add_library(orv_${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORV_AREA_LIBRARIES orv_${name})
  target_include_directories(orv_${name} ${_scope} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(orv_${name} ${_scope} ${A_DEPS})
  if(ORV_BUILD_TESTS AND ORV_UNIT_TESTS AND _tests)
    orv_area_tests(orv_${name}_tests orv_${name} "${A_TEST_DEPS}" ${_tests})
  endif()
  foreach(_sub ${A_SUBAREAS})
    set(_dir ${CMAKE_CURRENT_SOURCE_DIR}/${_sub})
    file(GLOB _sub_srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
    file(GLOB _sub_tests CONFIGURE_DEPENDS ${_dir}/*_test.cpp)
    if(_sub_tests)
      list(REMOVE_ITEM _sub_srcs ${_sub_tests})
    endif()
    if(_sub_srcs)
      add_library(orv_${name}_${_sub} OBJECT ${_sub_srcs})
      orv_library_unity_build(orv_${name}_${_sub})
      target_include_directories(orv_${name}_${_sub} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
      target_link_libraries(orv_${name}_${_sub} PUBLIC ${A_DEPS})
      target_sources(orv_${name} PRIVATE $<TARGET_OBJECTS:orv_${name}_${_sub}>)
    endif()
    if(ORV_BUILD_TESTS AND ORV_UNIT_TESTS AND _sub_tests)
      orv_area_tests(orv_${name}_${_sub}_tests orv_${name} "${A_TEST_DEPS}" ${_sub_tests})
    endif()
  endforeach()
endfunction()

# One GoogleTest binary of an area's (or sub-area's) test files.
function(orv_area_tests target library test_deps)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${library} orv_testing ${test_deps} GTest::gtest GTest::gmock)
  orv_test_precompiled_headers(${target})
  orv_test_unity_build(${target})
  gtest_discover_tests(${target} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ORV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()
