// Shard positions: the opaque texts adapters use as event ids and resume
// points. The bus only looks at their kind, to refuse a position of another
// kind replacing a shard's current one and to order events by position.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orv::bus {

enum class PositionKind : uint8_t {
  StreamId,  // "<u64>-<u64>", each part optionally after one '+'
  Decimal,   // digits after an optional '+', value below 2^128
  Opaque,    // anything else, the empty text included
};

PositionKind classify_position(std::string_view text) noexcept;

// Positions are shared immutable texts so copies of a map are cheap.
using PositionText = std::shared_ptr<const std::string>;
using PositionMap = std::unordered_map<uint16_t, PositionText>;

// Inserts the shard's position, or replaces it when the new text is of the
// same kind; a text of another kind is refused (false) and the map is left as
// it was. Old and new positions are not compared for order.
bool advance_position(PositionMap& map, uint16_t shard, std::string_view text);

// Stream ids compare part by part, decimals by value, anything else bytewise.
std::strong_ordering compare_positions(std::string_view a, std::string_view b) noexcept;

}  // namespace orv::bus
