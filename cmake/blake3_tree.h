/* Subtree hashing over the BLAKE3 library's tree (see blake3_tree.c). Inputs
 * of the unkeyed hash only. */
#ifndef ORV_BLAKE3_TREE_H
#define ORV_BLAKE3_TREE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chaining value of the subtree over `input_len` bytes (at least 1) whose
 * first chunk is chunk number `chunk_counter`; never the root. */
void orv_blake3_subtree_cv(const uint8_t *input, size_t input_len, uint64_t chunk_counter, uint8_t out[32]);
/* The parent of two chaining values: its chaining value, or with `root` the
 * digest of the whole input. */
void orv_blake3_parent(const uint8_t left[32], const uint8_t right[32], int root, uint8_t out[32]);
/* Bytes of an input of more than one chunk that its left subtree holds. */
size_t orv_blake3_left_len(size_t input_len);

#ifdef __cplusplus
}
#endif

#endif
