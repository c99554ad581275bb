// The snapshot envelope of the tasks and memories models: a varint counter
// then the model's state as varint length and bytes (trailing bytes
// ignored), handed out with the seq the state was folded through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "redex/error.h"

namespace orv::redex {

struct SnapshotParts {
  uint64_t counter = 0;
  std::vector<uint8_t> state;
};

// A last_seq of 2^64 - 1 cannot be resumed after and is refused before the
// bytes are looked at. Errors: Decode, "tasks snapshot unwrap: ..." or
// "memories snapshot unwrap: ...".
struct TasksSnapshot {
  static Result<SnapshotParts, RedexError> decode(std::span<const uint8_t> bytes, std::optional<uint64_t> last_seq);
};
struct MemoriesSnapshot {
  static Result<SnapshotParts, RedexError> decode(std::span<const uint8_t> bytes, std::optional<uint64_t> last_seq);
};

}  // namespace orv::redex
