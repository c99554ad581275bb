/* The BLAKE3 library's own sources, compiled once here together with two
 * entry points over its internal tree helpers: the chaining value of one
 * subtree and the node that joins two. They let a large input be hashed as
 * independent subtrees (on several threads) and joined into the very digest
 * the one-pass hasher gives. */
#include "blake3.c"

#include "blake3_tree.h"

void orv_blake3_subtree_cv(const uint8_t *input, size_t input_len, uint64_t chunk_counter,
                           uint8_t out[BLAKE3_OUT_LEN]) {
  if (input_len <= BLAKE3_CHUNK_LEN) {
    blake3_chunk_state chunk;
    chunk_state_init(&chunk, IV, 0);
    chunk.chunk_counter = chunk_counter;
    chunk_state_update(&chunk, input, input_len);
    output_t output = chunk_state_output(&chunk);
    output_chaining_value(&output, out);
    return;
  }
  uint8_t block[BLAKE3_BLOCK_LEN];
  compress_subtree_to_parent_node(input, input_len, IV, chunk_counter, 0, block);
  output_t output = parent_output(block, IV, 0);
  output_chaining_value(&output, out);
}

void orv_blake3_parent(const uint8_t left[BLAKE3_OUT_LEN], const uint8_t right[BLAKE3_OUT_LEN], int root,
                       uint8_t out[BLAKE3_OUT_LEN]) {
  uint8_t block[BLAKE3_BLOCK_LEN];
  memcpy(block, left, BLAKE3_OUT_LEN);
  memcpy(block + BLAKE3_OUT_LEN, right, BLAKE3_OUT_LEN);
  output_t output = parent_output(block, IV, 0);
  if (root) {
    output_root_bytes(&output, 0, out, BLAKE3_OUT_LEN);
  } else {
    output_chaining_value(&output, out);
  }
}

size_t orv_blake3_left_len(size_t input_len) { return left_len(input_len); }
