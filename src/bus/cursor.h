// The composite cursor: a consumer's whole reading state across shards, as
// one text. It maps shard ids to the position up to which each shard has
// been consumed. Text form: a compact JSON object {"<shard>":"<position>",...}
// (keys in canonical decimal), encoded as standard padded base64. The member
// order follows the in-memory map and is not stable between encodings.
#pragma once

#include <string>
#include <string_view>

#include "bus/bus_error.h"
#include "bus/position.h"
#include "common/error.h"

namespace orv::bus {

struct CompositeCursor {
  static Result<PositionMap, BusError> decode(std::string_view text);
  static Result<std::string, BusError> encode(const PositionMap& positions);
};

}  // namespace orv::bus
