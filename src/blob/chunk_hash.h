// BLAKE3 of a chunk in the background: the pieces of a large one on several
// threads of the blocking pool at once, so that neither the calling task's
// worker nor the wait for a check grows with one thread's hashing speed.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "common/hash.h"

namespace orv::blob {

// Chunks shorter than this are hashed on the calling task; longer ones on
// the blocking pool.
inline constexpr size_t kBlake3InlineLimit = 131072;
// Chunks of at least twice this are hashed as up to four pieces of at least
// this, each on a pool thread of its own.
inline constexpr size_t kBlake3PieceBytes = size_t{1} << 20;

// BLAKE3 of `bytes`, which `owner` keeps alive until every piece is done
// (a cancelled wait leaves pieces running). A piece the pool does not take
// (it refuses the job or is shutting down) is hashed by the calling task.
asio::awaitable<hash::Digest32> hash_chunk_bytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes);

}  // namespace orv::blob
