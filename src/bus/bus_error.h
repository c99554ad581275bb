// The bus's own error for polls: a cursor that cannot be read.
#pragma once

#include <cstdint>
#include <string>

namespace orv::bus {

struct BusError {
  enum class Kind : uint8_t { InvalidCursor };
  Kind kind = Kind::InvalidCursor;
  std::string detail;

  static BusError invalid_cursor(std::string detail) { return {Kind::InvalidCursor, std::move(detail)}; }
  std::string to_string() const { return "invalid cursor: " + detail; }
  bool operator==(const BusError&) const = default;
};

}  // namespace orv::bus
