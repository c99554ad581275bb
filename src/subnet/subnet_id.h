// A position in a subnet tree of at most four levels under one global root.
//
// The id is an unsigned 32-bit value of four one-byte levels, level 0 in the
// most significant byte. A level of 0 is unset; 0 as a whole is the global
// subnet. Text form: "global", or the levels down to the last set one as
// decimal numbers joined by "." (levels 1, 0, 3, 0 are "1.0.3").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace orv::subnet {

inline constexpr uint8_t kMaxLevels = 4;

struct LevelOutOfRange {
  uint8_t got = 0;
};
struct LevelValueReserved {};
struct TooManyLevels {
  size_t got = 0;
  uint8_t max = kMaxLevels;
};
struct ParseFailed {
  std::string input;
  std::string reason;
};

// The error of building ids and rules. Its debug form names the variant and
// its fields: "LevelOutOfRange { got: 4 }".
struct SubnetIdError {
  std::variant<LevelOutOfRange, LevelValueReserved, TooManyLevels, ParseFailed> v;
  std::string debug() const;
};

class SubnetId {
 public:
  constexpr SubnetId() = default;
  constexpr explicit SubnetId(uint32_t value) : value_(value) {}
  static constexpr SubnetId global() { return SubnetId(0); }

  // From up to four level values, level 0 first; more is TooManyLevels.
  static Result<SubnetId, SubnetIdError> from_levels(std::span<const uint8_t> levels);
  // The text form ("global", "10.20", "0.0.0.5"); each level 0..255, at most
  // four, no empty level; anything else is ParseFailed.
  static Result<SubnetId, SubnetIdError> parse(std::string_view text);

  constexpr uint32_t value() const { return value_; }
  constexpr uint8_t level(unsigned i) const { return static_cast<uint8_t>(value_ >> (24 - 8 * i)); }
  constexpr bool is_global() const { return value_ == 0; }
  // Position of the lowest set level, 1..4; 0 for the global id.
  unsigned depth() const;
  // The id with its lowest set level cleared; none for the global id.
  std::optional<SubnetId> parent() const;
  // Whether `other` equals this id or lies beneath it (every id is within
  // the global id).
  bool contains(SubnetId other) const;

  std::string to_string() const;
  // "SubnetId(<decimal value>)".
  std::string debug() const;

  friend constexpr bool operator==(SubnetId, SubnetId) = default;
  friend constexpr auto operator<=>(SubnetId, SubnetId) = default;

 private:
  uint32_t value_ = 0;
};

// The mask that keeps the levels of an id of `depth` set levels.
uint32_t prefix_mask(unsigned depth);

}  // namespace orv::subnet
