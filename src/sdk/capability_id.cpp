/*
 * Turns "provider/capability" text into a canonical id, so that different spellings of one numeric
 * provider compare, sort and hash alike. Parsing splits the text, checks that neither part is
 * empty and hands both to `make`, which trims the provider and rewrites it in decimal if it is a
 * number that fits 64 bits. The capability is kept byte for byte throughout. Display, ordering and
 * hashing read the stored strings as they are, so an id filled in without `make` or `parse` misses
 * its canonical twin.
 */
#include "sdk/capability_id.h"

#include <cstring>
#include "common/hash.h"

namespace orv::sdk {
namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when the bytes
// there are not a well-formed sequence (then they are never white space).
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  // Plain char may be signed, and a byte such as 0xC2 would then turn negative and fail the range
  // tests below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // The length is checked before the later bytes are read, so a sequence cut off by the end of the
  // text is refused without reading past it.
  if (n == 0 || i + n > s.size()) return 0;
  // The shift strips the length marker: a three-byte lead keeps its low four bits. For E3 80 80, v
  // goes 0x3, 0xC0, 0x3000, the ideographic space.
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  cp = v;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the white-space character ending at `end` (exclusive), or 0.
size_t space_before(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    size_t start = end - n;
    // Continuation bytes are stepped over until the lead byte of the last character is found.
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    char32_t cp = 0;
    // The sequence must end exactly at `end`. For a blank followed by a stray 0x80, the blank
    // decodes to length 1 while n is 2, so nothing is trimmed.
    if (decode_at(s, start, cp) == n && is_white_space(cp)) return n;
    return 0;
  }
  return 0;
}

// The digits as an unsigned 64-bit number in `base`, when they are one or
// more valid digits and the value fits.
bool parse_u64(std::string_view digits, unsigned base, std::uint64_t& out) {
  // Without this, "+" and "0x" would both become provider "0".
  if (digits.empty()) return false;
  std::uint64_t v = 0;
  for (char ch : digits) {
    unsigned d;
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
    else return false;
    // Tested before multiplying, since unsigned overflow wraps silently. With v =
    // 1844674407370955161 in base 10 the limit is that same number for digit 5, which passes, and
    // one less for digit 6, which is refused.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    size_t n = decode_at(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string canonical_provider(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  std::string_view rest;
  unsigned base = 10;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    rest = t.substr(2);
    base = 16;
  } else {
    rest = t;
  }
  // One sign is dropped, and only after the prefix: "0x+ff" is 255, but "+0x10" is read as
  // decimal, fails at the "x" and stays text.
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  std::uint64_t v = 0;
  if (parse_u64(rest, base, v)) return std::to_string(v);
  // Returns `t`, not `rest`, so a provider that is no number keeps its prefix and sign.
  return std::string(t);
}

std::string CapabilityIdError::to_string() const {
  if (kind == CapabilityIdErrorKind::MissingSlash) {
    return "capability id `" + input + "` must be `provider/capability` (missing `/`)";
  }
  return "capability id `" + input + "` has an empty provider or capability";
}

CapabilityId CapabilityId::make(std::string_view provider, std::string_view capability) {
  return CapabilityId{canonical_provider(provider), std::string(capability)};
}

Result<CapabilityId, CapabilityIdError> CapabilityId::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return fail(CapabilityIdError{CapabilityIdErrorKind::MissingSlash, std::string(text)});
  }
  std::string_view provider = text.substr(0, slash);
  std::string_view capability = text.substr(slash + 1);
  // Only the provider is trimmed for this test: "a/ " is a valid id whose capability is one blank.
  if (capability.empty() || trim_unicode_space(provider).empty()) {
    return fail(CapabilityIdError{CapabilityIdErrorKind::EmptyPart, std::string(text)});
  }
  return make(provider, capability);
}

std::string CapabilityId::display() const {
  std::string out;
  out.reserve(provider.size() + 1 + capability.size());
  out += provider;
  out += '/';
  out += capability;
  return out;
}

// Comparing provider first would give another order: "a-b/c" sorts before "a/z" because "-" is
// below "/", although provider "a" is below "a-b".
bool display_less(const CapabilityId& a, const CapabilityId& b) { return a.display() < b.display(); }

std::uint64_t siphash13_zero_key(std::string_view data) {
  return hash::siphash13(0, 0, hash::Bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::uint64_t stable_hash(const CapabilityId& id) {
  std::string bytes;
  bytes.reserve(id.provider.size() + id.capability.size() + 2);
  bytes += id.provider;
  // The 0xFF after each part marks where it ends, so "ab" + "c" and "a" + "bc" hash different
  // bytes; well-formed UTF-8 never contains that byte.
  bytes += '\xFF';
  bytes += id.capability;
  bytes += '\xFF';
  return siphash13_zero_key(bytes);
}

}  // namespace orv::sdk
