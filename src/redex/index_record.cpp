/*
 * Converts index entries to and from fixed-size little-endian records and builds and reads the
 * header of the index. In the current form a record is 24 bytes: 20 bytes of fields, then a 32-bit
 * check over them. Three bits of the checksum word tell whether a record describes an event, an
 * unverified event or a range of lost ones. The encoders share put_fields, which computes the
 * check from the values, while decoding recomputes it from the stored bytes, so both ways must
 * hash the same 20 bytes.
 */
#include "redex/index_record.h"

#include <cstring>

#include "common/hash.h"
#include "common/le.h"
#include "redex/short_hash.h"

namespace orv::redex {
namespace {

constexpr uint32_t kKindShift = 28;
// Bits 28 to 30 hold the kind. Bit 31 lies outside the mask and passes through with the rest of
// the word.
constexpr uint32_t kKindMask = 0x70000000u;
constexpr uint32_t kEventKind = 0;
constexpr uint32_t kLostKind = 1;
constexpr uint32_t kUnverifiedKind = 2;
constexpr uint8_t kIdxForm = 2;

// Keeps the low 32 bits of the hash of the first 20 bytes; the check itself sits right behind them
// and is not covered.
uint32_t record_check(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(xxh3_short(p, 20));
}

// XXH3-64 (seed 0) of 20 bytes, given as the little-endian words at bytes
// 0, 4, 8 and 12: the path XXH3 takes for 17 to 32 bytes, with its default
// secret's first four words.
uint64_t xxh3_of_20(uint64_t w0, uint64_t w4, uint64_t w8, uint64_t w12) noexcept {
  // Multiplies to 128 bits and xors the two halves, so the high bits of the product count as well.
  auto fold = [](uint64_t a, uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
  };
  uint64_t acc = 20 * 0x9E3779B185EBCA87ull;
  acc += fold(w0 ^ 0xbe4ba423396cfeb8ull, w8 ^ 0x1cad21f72c81017cull);
  acc += fold(w4 ^ 0xdb979083e96dd4deull, w12 ^ 0x1f67b3b7a4a44072ull);
  acc ^= acc >> 37;
  acc *= 0x165667919E3779F9ull;
  return acc ^ (acc >> 32);
}

// Writes all 24 bytes; out must have room for them.
void put_fields(const RedexEntry& e, uint32_t word, uint8_t* out) noexcept {
  le::put64(out, e.seq);
  le::put32(out + 8, e.payload_offset);
  le::put32(out + 12, e.payload_len);
  le::put32(out + 16, word);
  // The check from the fields, not from the bytes just stored: a load
  // spanning two narrower stores waits until both have left the core.
  const uint64_t a = e.payload_offset, b = e.payload_len;
  // The four words overlap by half: bytes 0 to 7 are the seq, 4 to 11 its upper half and the
  // offset, 8 to 15 offset and length, 12 to 19 length and word. A change to the layout above must
  // be made here too, or record_check will reject the record.
  le::put32(out + 20, static_cast<uint32_t>(xxh3_of_20(e.seq, (e.seq >> 32) | (a << 32), a | (b << 32),
                                                       b | (uint64_t(word) << 32))));
}

}  // namespace

std::string_view loss_reason_text(LossReason reason) noexcept {
  switch (reason) {
    case LossReason::PayloadCorrupt:
      return "payload checksum mismatch";
    case LossReason::PayloadMissing:
      return "payload missing: \"dat\" ends before it";
    case LossReason::RecordCorrupt:
      return "index record corrupt";
    case LossReason::RecordMissing:
      return "index record missing";
  }
  return "index record corrupt";
}

// Layout: the four letters, the form byte, three zero bytes, the base seq at 8, four zero bytes at
// 16 and the check at 20. Bytes not set here are zero from the initialiser, and the check is
// written last because it covers them.
std::array<uint8_t, kIdxHeaderSize> idx_header(uint64_t base_seq) noexcept {
  std::array<uint8_t, kIdxHeaderSize> h{'R', 'E', 'D', 'X', kIdxForm};
  le::put64(h.data() + 8, base_seq);
  le::put32(h.data() + 20, record_check(h.data()));
  return h;
}

// Accepts a longer span and looks only at its start; any mismatch gives nullopt.
std::optional<uint64_t> parse_idx_header(std::span<const uint8_t> bytes) noexcept {
  if (bytes.size() < kIdxHeaderSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, "REDX", 4) != 0 || p[4] != kIdxForm) return std::nullopt;
  // The unused bytes must be zero even when the check matches, so a header that puts something
  // there is refused.
  if (p[5] != 0 || p[6] != 0 || p[7] != 0 || le::u32(p + 16) != 0) return std::nullopt;
  if (le::u32(p + 20) != record_check(p)) return std::nullopt;
  return le::u64(p + 8);
}

void encode_idx_record(const RedexEntry& e, uint8_t out[kIdxRecordSize]) noexcept {
  // Clearing the kind bits is what marks an event, since its kind is 0.
  put_fields(e, e.checksum_word & ~kKindMask, out);
}

// Reuses the entry's fields: the reason goes where the offset was and the count where the length
// was. First 100 with count 5 stands for seqs 100 to 104. A count of 0 can be written but is
// refused by decode_idx_record.
void encode_lost_record(uint64_t first, uint32_t count, LossReason reason, uint8_t out[kIdxRecordSize]) noexcept {
  put_fields(RedexEntry{first, static_cast<uint32_t>(reason), count, 0}, kLostKind << kKindShift, out);
}

void encode_unverified_record(const RedexEntry& e, uint8_t out[kIdxRecordSize]) noexcept {
  put_fields(e, (e.checksum_word & ~kKindMask) | (kUnverifiedKind << kKindShift), out);
}

IdxRecord decode_idx_record(const uint8_t in[kIdxRecordSize]) noexcept {
  IdxRecord r;
  // A failed check returns the record as default-constructed; the refusals further down do the
  // same.
  if (le::u32(in + 20) != record_check(in)) return r;
  const uint32_t word = le::u32(in + 16);
  RedexEntry e{le::u64(in), le::u32(in + 8), le::u32(in + 12), word & ~kKindMask};
  switch ((word & kKindMask) >> kKindShift) {
    case kEventKind:
      r.form = IdxRecord::Form::Event;
      r.entry = e;
      return r;
    case kUnverifiedKind:
      r.form = IdxRecord::Form::Unverified;
      r.entry = e;
      return r;
    case kLostKind: {
      const uint32_t code = e.payload_offset;
      // The word must be the bare kind with no other bit set. A count of zero is ruled out first
      // because the next test subtracts one from it. That test still allows a count of 1 at the
      // largest seq.
      if (word != (kLostKind << kKindShift) || e.payload_len == 0 || code < 1 || code > 4) return r;
      // The range may not run past the largest seq.
      if (e.payload_len - 1 > UINT64_MAX - e.seq) return r;
      r.form = IdxRecord::Form::Lost;
      r.lost = LostRange{e.seq, e.payload_len, static_cast<LossReason>(code)};
      return r;
    }
    // Kinds 3 to 7 have no meaning here and are refused even with a matching check.
    default:
      return r;
  }
}

// The earlier form is 20 bytes with no check, and it stores the word whole, kind bits included.
void encode_idx_record_v1(const RedexEntry& e, uint8_t out[kIdxRecordSizeV1]) noexcept {
  le::put64(out, e.seq);
  le::put32(out + 8, e.payload_offset);
  le::put32(out + 12, e.payload_len);
  le::put32(out + 16, e.checksum_word);
}

// With no check to compare, any 20 bytes decode to an entry. The kind bits are dropped, so the
// word has the same shape as one from decode_idx_record.
RedexEntry decode_idx_record_v1(const uint8_t in[kIdxRecordSizeV1]) noexcept {
  return RedexEntry{le::u64(in), le::u32(in + 8), le::u32(in + 12), le::u32(in + 16) & ~kKindMask};
}

}  // namespace orv::redex
