# BLAKE3 from the C sources Debian ships in librust-blake3-dev, with the
# assembly kernels and runtime CPU dispatch (much faster than the intrinsics).
file(GLOB _orv_blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _orv_blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _orv_blake3_dirs 0 BLAKE3_C_DIR)
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps (librust-blake3-dev)")
endif()
# blake3.c itself is compiled inside blake3_tree.c, which reaches its tree
# helpers.
add_library(orv_blake3 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/blake3_tree.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(orv_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR} ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(orv_blake3 PROPERTIES C_VISIBILITY_PRESET hidden)
