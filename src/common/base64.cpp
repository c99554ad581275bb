/*
 * Converts bytes to padded base64 text and back. Both directions rest on one alphabet: encoding
 * indexes it directly, decoding uses a reverse table built from it at compile time. Decoding runs
 * a tight loop over every quad but the last, then judges the last one symbol by symbol, since only
 * there may padding appear. Faults come back as message strings, and the bytes decoded so far are
 * dropped.
 */
#include "common/base64.h"

#include <array>

namespace orv::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Inverts the alphabet: 'A' gives 0, '/' gives 63, and every other byte, '=' included, stays
// kInvalid, which is how the body loop rejects early padding.
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kValue = make_table();

std::string invalid_symbol(size_t offset, uint8_t byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string encode(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up to whole groups of three, so 4 bytes give (4 + 2) / 3 * 4 = 8 characters; the writes
  // below fill them exactly.
  out.resize((data.size() + 2) / 3 * 4);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = kAlphabet[(v >> 6) & 0x3F];
    out[o++] = kAlphabet[v & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = kPad;
    out[o++] = kPad;
  } else if (rest == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 0x3F];
    out[o++] = kAlphabet[(v >> 6) & 0x3F];
    out[o++] = kPad;
  }
  return out;
}

Result<std::vector<uint8_t>, std::string> decode(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  std::vector<uint8_t> out;
  if (n == 0) return out;

  // Every quad but the last must be four alphabet symbols; the last one (up
  // to four bytes) is where padding and short endings are judged.
  size_t tail = n % 4 == 0 ? 4 : n % 4;
  size_t body = n - tail;
  // Leaves room for a full last quad; the final resize trims what a shorter one does not use.
  out.resize(body / 4 * 3 + 3);
  size_t o = 0;
  for (size_t i = 0; i < body; i += 4) {
    uint8_t a = kValue[in[i]], b = kValue[in[i + 1]], c = kValue[in[i + 2]], d = kValue[in[i + 3]];
    // Alphabet values fit in six bits, so any high bit marks an invalid byte.
    if ((a | b | c | d) & 0xC0) {
      for (size_t j = i; j < i + 4; ++j) {
        if (kValue[in[j]] == kInvalid) return fail(invalid_symbol(j, in[j]));
      }
    }
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
    out[o++] = static_cast<uint8_t>(v >> 16);
    out[o++] = static_cast<uint8_t>(v >> 8);
    out[o++] = static_cast<uint8_t>(v);
  }

  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t symbols = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = 0; k < tail; ++k) {
    size_t at = body + k;
    uint8_t ch = in[at];
    if (ch == kPad) {
      // Padding can only follow two or three symbols of the quad.
      if (k < 2) return fail(invalid_symbol(at, ch));
      if (pads == 0) first_pad = at;
      ++pads;
      continue;
    }
    // A symbol after padding: the padding was in the wrong place.
    if (pads > 0) return fail(invalid_symbol(first_pad, static_cast<uint8_t>(kPad)));
    uint8_t v = kValue[ch];
    if (v == kInvalid) return fail(invalid_symbol(at, ch));
    morsels[symbols++] = v;
    last_symbol = ch;
  }
  if (symbols < 2) return fail(std::string("Encoded text cannot have a 6-bit remainder."));
  // "Zg=" counts 2 + 1 = 3 and fails, "Zg==" counts 4 and passes.
  if ((symbols + pads) % 4 != 0) return fail(std::string("Invalid padding"));

  size_t tail_bytes = symbols * 6 / 8;
  // Packs the symbols against the top of the word, so output bytes come off the high end: "Zg" is
  // 25 and 32, giving 0x66000000, whose top byte is 'f'.
  uint32_t v = uint32_t(morsels[0]) << 26 | uint32_t(morsels[1]) << 20 | uint32_t(morsels[2]) << 14 |
               uint32_t(morsels[3]) << 8;
  // Masks the bits below the output bytes. For "Zh==" one byte is kept, the mask is 0x00FFFFFF,
  // and h = 33 leaves 0x00100000 set, so it is refused. With two to four symbols here, tail_bytes
  // is 1 to 3 and the shift stays under 32.
  uint32_t unused = ~uint32_t{0} >> (tail_bytes * 8);
  if (v & unused) return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                              std::to_string(body + symbols - 1) + ".");
  for (size_t k = 0; k < tail_bytes; ++k) out[o++] = static_cast<uint8_t>(v >> (24 - 8 * k));
  out.resize(o);
  return out;
}

}  // namespace orv::base64
