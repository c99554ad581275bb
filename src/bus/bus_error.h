// The bus's own error for polls: a cursor that cannot be read, or a poll in
// which no shard could be read.
#pragma once

#include <cstdint>
#include <string>

namespace orv::bus {

struct BusError {
  enum class Kind : uint8_t { InvalidCursor, Adapter };
  Kind kind = Kind::InvalidCursor;
  std::string detail;  // for Adapter: the adapter error's display text

  static BusError invalid_cursor(std::string detail) { return {Kind::InvalidCursor, std::move(detail)}; }
  static BusError adapter(std::string adapter_error_text) { return {Kind::Adapter, std::move(adapter_error_text)}; }
  std::string to_string() const {
    return (kind == Kind::Adapter ? "adapter error: " : "invalid cursor: ") + detail;
  }
  bool operator==(const BusError&) const = default;
};

}  // namespace orv::bus
