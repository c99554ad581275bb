// The records of a generation's "idx" file.
//
// Current form: a 24-byte header, then one 24-byte record per index entry,
// all integers little-endian. Each record carries a check of its own, so a
// changed seq, offset or length is found instead of believed.
//
//   header   0  4  "REDX"
//            4  1  form: 2
//            5  3  zero
//            8  8  base seq: no record of the generation has a smaller seq,
//                  and the channel's next seq is at least this
//           16  4  zero
//           20  4  check: low 32 bits of XXH3-64 (seed 0) of bytes 0..20
//   record   0  8  seq
//            8  4  payload offset (inline record: payload bytes 0..4)
//           12  4  payload length (inline record: payload bytes 4..8)
//           16  4  word: bits 0-27 payload checksum (low 28 bits of
//                  XXH3-64), bits 28-30 kind, bit 31 inline flag
//           20  4  check: low 32 bits of XXH3-64 (seed 0) of bytes 0..20
//
// Kinds: 0 an event; 1 lost events, [seq, seq + length) with the reason's
// code in the offset field (no payload, no inline flag); 2 an event record
// taken over from the older form that recovery did not trust (its fields as
// they were found, kept for whoever looks into the damage; never read).
//
// Older form (still read; converted on open): 20-byte records, no header,
// the same first four fields, bits 28-30 of the word ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "redex/segment.h"

namespace orv::redex {

inline constexpr size_t kIdxHeaderSize = 24;
inline constexpr size_t kIdxRecordSize = 24;
inline constexpr size_t kIdxRecordSizeV1 = 20;

// Byte position of record `k` in a current-form "idx".
constexpr uint64_t idx_record_offset(uint64_t k) noexcept { return kIdxHeaderSize + k * kIdxRecordSize; }

// Why recovery found events lost. The codes are stored in lost records.
enum class LossReason : uint8_t {
  PayloadCorrupt = 1,  // the payload's bytes fail its checksum
  PayloadMissing = 2,  // "dat" ends before the payload does
  RecordCorrupt = 3,   // the index record fails its check, or its seq does not fit
  RecordMissing = 4,   // no index record is left for it
};
std::string_view loss_reason_text(LossReason reason) noexcept;

// Consecutive seqs lost for one reason.
struct LostRange {
  uint64_t first = 0;
  uint64_t count = 0;
  LossReason reason = LossReason::RecordCorrupt;
  uint64_t end() const noexcept { return first + count; }
  bool operator==(const LostRange&) const = default;
};

std::array<uint8_t, kIdxHeaderSize> idx_header(uint64_t base_seq) noexcept;
// The base seq of a valid header; nothing otherwise.
std::optional<uint64_t> parse_idx_header(std::span<const uint8_t> bytes) noexcept;

// An event record.
void encode_idx_record(const RedexEntry& e, uint8_t out[kIdxRecordSize]) noexcept;
// A lost record for [first, first + count); count is 1 to 2^32-1.
void encode_lost_record(uint64_t first, uint32_t count, LossReason reason, uint8_t out[kIdxRecordSize]) noexcept;
// An event record of the older form that recovery did not trust.
void encode_unverified_record(const RedexEntry& e, uint8_t out[kIdxRecordSize]) noexcept;

struct IdxRecord {
  enum class Form : uint8_t {
    Event,
    Lost,
    Unverified,
    Corrupt,  // fails its check, or holds what no writer writes
  };
  Form form = Form::Corrupt;
  RedexEntry entry;  // Event, Unverified: the fields (kind bits cleared)
  LostRange lost;    // Lost
};
IdxRecord decode_idx_record(const uint8_t in[kIdxRecordSize]) noexcept;

void encode_idx_record_v1(const RedexEntry& e, uint8_t out[kIdxRecordSizeV1]) noexcept;
RedexEntry decode_idx_record_v1(const uint8_t in[kIdxRecordSizeV1]) noexcept;

}  // namespace orv::redex
