/*
 * Converts amounts between decimal text and u128 and adds them without wrapping. parse_amount_u128
 * is the one gate for text here: validate_amount_field and the JSON decoder both go through it and
 * turn its error into their own message. amount_to_decimal_string is its inverse.
 */
#include "payments/amount.h"

#include <algorithm>

namespace orv::payments {

std::string AmountError::to_string() const {
  if (kind == AmountErrorKind::Overflow) return "amount arithmetic overflowed";
  std::string out = "amount `";
  out += amount;
  out += "` is not an atomic-unit string: ";
  out += reason;
  return out;
}

Result<u128, AmountError> parse_amount_u128(std::string_view text) {
  auto refuse = [&](std::string_view reason) {
    // The error copies the text but only views the reason, so a reason must be a constant that
    // outlives the error.
    return fail(AmountError{AmountErrorKind::NotAtomicUnits, std::string(text), reason});
  };
  if (text.empty()) return refuse(kAmountEmpty);
  for (char c : text) {
    if (c < '0' || c > '9') return refuse(kAmountNonDigit);
  }
  if (text.size() > 1 && text[0] == '0') return refuse(kAmountLeadingZero);
  u128 value = 0;
  constexpr u128 kLimitDiv10 = kU128Max / 10;
  for (char c : text) {
    u128 digit = static_cast<u128>(c - '0');
    // Tested before multiplying, since a wrapped u128 looks like any other value. The maximum ends
    // in 5: after its first 38 digits a last digit 5 still fits and 6 is refused.
    if (value > kLimitDiv10 || (value == kLimitDiv10 && digit > kU128Max % 10)) return refuse(kAmountExceedsU128);
    value = value * 10 + digit;
  }
  return value;
}

std::string amount_to_decimal_string(u128 value) {
  char buf[40];
  std::size_t n = 0;
  // A do-while, so that zero still yields one digit.
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::reverse(buf, buf + n);
  return std::string(buf, n);
}

Result<void, std::string> validate_amount_field(std::string_view text, std::string_view field) {
  auto r = parse_amount_u128(text);
  if (r) return {};
  std::string out(field);
  out += ": ";
  out += r.error().to_string();
  return fail(std::move(out));
}

Result<u128, AmountError> checked_add(u128 a, u128 b) {
  // The subtraction cannot wrap, whereas a + b could.
  if (a > kU128Max - b) return fail(AmountError{});
  return a + b;
}

void decode_json(const json::Node& n, Amount& out) {
  const std::string* s = n.value().as_string();
  if (s == nullptr) {
    n.invalid_type("a string");
    return;
  }
  auto r = parse_amount_u128(*s);
  if (!r) {
    n.custom(r.error().to_string());
    return;
  }
  out.value = *r;
}

}  // namespace orv::payments
