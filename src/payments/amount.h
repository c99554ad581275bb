// Money in atomic units: unsigned 128-bit integers, read and written only in
// their canonical decimal form. No binary fraction ever holds an amount.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_record.h"

namespace orv::payments {

using u128 = unsigned __int128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

enum class AmountErrorKind { Overflow, NotAtomicUnits };

// "amount arithmetic overflowed", or
// "amount `{text}` is not an atomic-unit string: {reason}".
struct AmountError {
  AmountErrorKind kind = AmountErrorKind::Overflow;
  std::string amount;
  std::string_view reason;

  std::string to_string() const;
  bool operator==(const AmountError&) const = default;
};

inline constexpr std::string_view kAmountEmpty = "empty";
inline constexpr std::string_view kAmountNonDigit = "non-digit character";
inline constexpr std::string_view kAmountLeadingZero = "leading zero";
inline constexpr std::string_view kAmountExceedsU128 = "exceeds u128";

Result<u128, AmountError> parse_amount_u128(std::string_view text);
// Base-10 digits, no sign, no leading zero; "0" for zero; at most 39 digits.
std::string amount_to_decimal_string(u128 value);
// "{field}: {AmountError}" on failure.
Result<void, std::string> validate_amount_field(std::string_view text, std::string_view field);

Result<u128, AmountError> checked_add(u128 a, u128 b);
// a - b, floored at 0.
inline u128 saturating_sub(u128 a, u128 b) { return a > b ? a - b : 0; }

// Times and durations in nanoseconds add up to the largest value, never wrap.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A record member holding an amount string: the JSON value must be a string
// that parse_amount_u128 accepts; its failure becomes the reader's message.
struct Amount {
  u128 value = 0;
  bool operator==(const Amount&) const = default;
};
void decode_json(const json::Node& n, Amount& out);

}  // namespace orv::payments
