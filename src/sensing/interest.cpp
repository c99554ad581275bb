/*
 * Turns interests, constraints and target selectors into canonical bytes and hashes those bytes
 * into digests. Each encoder writes fields in a fixed order, with little-endian integers and a
 * length or count before variable parts, so equal meaning gives equal bytes. The interest digest
 * is built from the constraint and selector encodings, so a change to either changes it too.
 * Parsing goes the other way for constraints and accepts only input that is already in canonical
 * form.
 */
#include "sensing/interest.h"

#include <algorithm>

#include <blake3.h>

#include "common/codec.h"

namespace orv::sensing {

Digest32 derive_digest(std::string_view context, std::span<const uint8_t> material) noexcept {
  blake3_hasher h;
  // The context separates the uses of the hash: the same material under two labels gives unrelated
  // digests. The raw form takes a length, so the view needs no terminating zero.
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  blake3_hasher_update(&h, material.data(), material.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Shifting fixes the byte order whatever the host's own is: 0x0102 is written as 02 01 and six
// zeros.
void append_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_u128_le(std::vector<uint8_t>& out, unsigned __int128 v) {
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

namespace {

void append_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length prefix keeps neighbouring texts apart; without it "ab", "c" and "a", "bc" would give
// the same bytes.
void append_text32(std::vector<uint8_t>& out, std::string_view s) {
  append_u32_le(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void append_bytes64(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  append_u64_le(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// The caller must have checked that four bytes remain at this offset. Each byte is widened before
// its shift, since a plain byte would become a signed int and could overflow when shifted by 24.
uint32_t read_u32_le(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::string SensingDecodeError::to_string() const {
  std::string_view what;
  switch (code) {
    case kConstraintsTooLong: what = "constraints longer than 1024 bytes"; break;
    case kConstraintsTruncated: what = "constraints truncated"; break;
    case kConstraintsTrailing: what = "bytes after the constraint entries"; break;
    case kConstraintsOutOfOrder: what = "constraint keys out of order"; break;
    case kConstraintsDuplicate: what = "duplicate constraint key"; break;
    case kConstraintsNotUtf8: what = "constraint key or value is not UTF-8"; break;
    case kConstraintsDigestMismatch: what = "constraints digest does not match"; break;
    case kNoInterest: what = "message carries no interest"; break;
    case kInterestDigestMismatch: what = "interest digest does not match"; break;
    case kNotOrgRegistration: what = "not an org registration"; break;
    case kOrgSelectorNotTarget: what = "org registration's selector is not its target node"; break;
    default: what = "unknown sensing decode error"; break;
  }
  // The meaning of the detail number depends on the code: for constraints it may be a byte offset,
  // an entry index or a count of left-over bytes.
  return "sensing decode error " + std::to_string(code) + ": " + std::string(what) + " (" + std::to_string(detail) + ")";
}

void append_optional_duration(std::vector<uint8_t>& out, const std::optional<Duration>& d) {
  if (!d) {
    // Absent and present take the same 17 bytes, and the first byte tells them apart, so a missing
    // duration differs from one of zero length.
    out.insert(out.end(), 17, 0);
    return;
  }
  out.push_back(1);
  append_u128_le(out, d->total_nanos());
}

std::vector<uint8_t> SensingConstraints::canonical_bytes() const {
  std::vector<uint8_t> out;
  // Four bytes for the count and two length prefixes of four per entry: a single entry "a" to "b"
  // needs 4 + 8 + 2 = 14 bytes.
  size_t need = 4;
  for (const auto& [k, v] : entries) need += 8 + k.size() + v.size();
  out.reserve(need);
  append_u32_le(out, static_cast<uint32_t>(entries.size()));
  // The map iterates in key order, which is the order parse() demands, so no sort is needed.
  for (const auto& [k, v] : entries) {
    append_text32(out, k);
    append_text32(out, v);
  }
  return out;
}

Digest32 SensingConstraints::digest() const { return derive_digest(kConstraintsLabel, canonical_bytes()); }

Result<SensingConstraints, SensingDecodeError> SensingConstraints::parse(std::span<const uint8_t> b) {
  auto err = [](uint8_t code, uint64_t detail = 0) { return fail(SensingDecodeError{code, detail}); };
  if (b.size() < 4) return err(SensingDecodeError::kConstraintsTruncated, b.size());
  uint32_t count = read_u32_le(b, 0);
  size_t at = 4;
  SensingConstraints out;
  // Points at the last key stored, which stays put as the map grows. Null marks the first entry,
  // so a leading empty key is not mistaken for a duplicate.
  const std::string* prev = nullptr;
  // Every entry takes at least eight bytes, so a forged count fails on the
  // bytes instead of costing work.
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view parts[2];
    for (auto& part : parts) {
      if (b.size() - at < 4) return err(SensingDecodeError::kConstraintsTruncated, at);
      uint32_t len = read_u32_le(b, at);
      at += 4;
      // The offset never passes the size, so the subtraction cannot wrap, and a huge length is
      // compared without being added to anything. With 11 bytes in all and a first length of 5,
      // the offset is 8, only 3 bytes remain, and the error carries 8.
      if (b.size() - at < len) return err(SensingDecodeError::kConstraintsTruncated, at);
      part = std::string_view(reinterpret_cast<const char*>(b.data() + at), len);
      at += len;
    }
    if (!codec::valid_utf8(parts[0]) || !codec::valid_utf8(parts[1])) {
      return err(SensingDecodeError::kConstraintsNotUtf8, i);
    }
    if (prev) {
      if (parts[0] == *prev) return err(SensingDecodeError::kConstraintsDuplicate, i);
      if (parts[0] < std::string_view(*prev)) return err(SensingDecodeError::kConstraintsOutOfOrder, i);
    }
    // The checks above leave only strictly rising keys, so the end is the right hint and the
    // insertion always takes place.
    auto it = out.entries.emplace_hint(out.entries.end(), std::string(parts[0]), std::string(parts[1]));
    prev = &it->first;
  }
  if (at != b.size()) return err(SensingDecodeError::kConstraintsTrailing, b.size() - at);
  return out;
}

std::vector<uint8_t> TargetSelector::canonical_bytes() const {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(kind));
  switch (kind) {
    case Kind::kAny:
      break;
    case Kind::kNode:
      append_u64_le(out, node);
      break;
    case Kind::kNodes: {
      // Works on a copy, so the stored list keeps its given order. The count is taken after
      // duplicates go: 7, 3, 7 becomes count 2, then 3 and 7, 21 bytes with the kind.
      std::vector<uint64_t> ids = nodes;
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      append_u32_le(out, static_cast<uint32_t>(ids.size()));
      for (uint64_t id : ids) append_u64_le(out, id);
      break;
    }
    case Kind::kGroup:
      out.insert(out.end(), group.begin(), group.end());
      break;
    case Kind::kAttributes: {
      std::vector<std::pair<std::string, std::string>> pairs = attributes;
      // Pairs sort by key and then value, and only identical pairs merge; one key with two values
      // keeps both.
      std::sort(pairs.begin(), pairs.end());
      pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
      append_u32_le(out, static_cast<uint32_t>(pairs.size()));
      for (const auto& [k, v] : pairs) {
        append_text32(out, k);
        append_text32(out, v);
      }
      break;
    }
  }
  return out;
}

Digest32 SensingInterest::digest() const {
  std::vector<uint8_t> in;
  auto constraints_bytes = constraints.canonical_bytes();
  auto selector_bytes = selector.canonical_bytes();
  // The 34 covers two durations of 17 bytes, the 3 the target count's kind and number, and the 33
  // the owner kind and root.
  in.reserve(8 + name.size() + 8 + constraints_bytes.size() + 34 + 8 + selector_bytes.size() + 3 + 33);
  append_bytes64(in, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  append_bytes64(in, constraints_bytes);
  append_optional_duration(in, interval);
  append_optional_duration(in, extent);
  append_bytes64(in, selector_bytes);
  in.push_back(static_cast<uint8_t>(target_count.kind));
  // A number left in a kind that does not use it is written as zero, so it cannot change the
  // digest, although field equality would still see it.
  uint16_t n = target_count.has_value() ? target_count.n : 0;
  in.push_back(static_cast<uint8_t>(n));
  in.push_back(static_cast<uint8_t>(n >> 8));
  in.push_back(0);  // owner kind: owner root
  in.insert(in.end(), owner_root.begin(), owner_root.end());
  return derive_digest(kInterestLabel, in);
}

}  // namespace orv::sensing
