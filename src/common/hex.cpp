#include "common/hex.h"

#include <array>
#include <cstdio>

namespace orv::hex {

std::string id(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}
namespace {

constexpr char kDigits[] = "0123456789abcdef";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}
constexpr auto kValue = make_table();

// The byte as a character literal: the code point equal to the byte, with the
// usual escapes and \u{..} for controls and invisible characters.
std::string char_literal(uint8_t b) {
  switch (b) {
    case '\0':
      return "\\0";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\'':
      return "\\'";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (b >= 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
  // C0 and C1 controls, DEL, no-break space and soft hyphen do not print.
  if (b < 0x20 || (b >= 0x7F && b <= 0xA0) || b == 0xAD) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", b);
    return buf;
  }
  // U+00A1..U+00FF in UTF-8.
  std::string s;
  s.push_back(static_cast<char>(0xC0 | (b >> 6)));
  s.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  return s;
}

std::string invalid_char(uint8_t b, size_t index) {
  return "Invalid character '" + char_literal(b) + "' at position " + std::to_string(index);
}

// Checks every digit of `text` (even length) and, when all are valid, writes
// text.size()/2 bytes to `out`. Nothing is written on failure.
Result<void, std::string> decode_checked(std::string_view text, uint8_t* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (kValue[static_cast<uint8_t>(text[i])] < 0) return fail(invalid_char(static_cast<uint8_t>(text[i]), i));
  }
  for (size_t i = 0; i < text.size() / 2; ++i) {
    out[i] = static_cast<uint8_t>(kValue[static_cast<uint8_t>(text[2 * i])] << 4 |
                                  kValue[static_cast<uint8_t>(text[2 * i + 1])]);
  }
  return {};
}

}  // namespace

std::string encode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

Result<std::vector<uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(std::string("Odd number of digits"));
  std::vector<uint8_t> out(text.size() / 2);
  if (auto r = decode_checked(text, out.data()); !r) return fail(std::move(r.error()));
  return out;
}

Result<void, std::string> decode_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() % 2 != 0) return fail(std::string("Odd number of digits"));
  if (text.size() / 2 != out.size()) return fail(std::string("Invalid string length"));
  return decode_checked(text, out.data());
}

}  // namespace orv::hex
