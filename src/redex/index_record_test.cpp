#include "redex/index_record.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;

TEST(IndexRecord, LayoutByteForByte) {
  auto header = idx_header(0);
  EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.end()),
            unhex("52454458" "02" "000000" "0000000000000000" "00000000" "f894bbde"));
  EXPECT_EQ(parse_idx_header(header), std::optional<uint64_t>(0));
  EXPECT_EQ(parse_idx_header(idx_header(1234567)), std::optional<uint64_t>(1234567));
  uint8_t rec[kIdxRecordSize];
  encode_idx_record(RedexEntry{0, 0, 5, checksum_word(b("hello"))}, rec);
  EXPECT_EQ(std::vector<uint8_t>(rec, rec + kIdxRecordSize),
            unhex("0000000000000000" "00000000" "05000000" "fddc620c" "9d4b4dff"));
  EXPECT_EQ(idx_record_offset(0), 24u);
  EXPECT_EQ(idx_record_offset(2), 72u);
}

// One flipped bit anywhere in a record or header is found: the record is
// never read as another event, the header never as another base.
TEST(IndexRecord, EveryFlippedBitIsFound) {
  const RedexEntry event{20, 4096, 77, checksum_word(b("payload"))};
  uint8_t records[3][kIdxRecordSize];
  encode_idx_record(event, records[0]);
  encode_lost_record(20, 3, LossReason::RecordMissing, records[1]);
  encode_unverified_record(event, records[2]);
  for (auto& rec : records) {
    ASSERT_NE(decode_idx_record(rec).form, IdxRecord::Form::Corrupt);
    for (size_t bit = 0; bit < kIdxRecordSize * 8; ++bit) {
      rec[bit / 8] ^= uint8_t(1u << (bit % 8));
      EXPECT_EQ(decode_idx_record(rec).form, IdxRecord::Form::Corrupt) << "bit " << bit;
      rec[bit / 8] ^= uint8_t(1u << (bit % 8));
    }
  }
  auto header = idx_header(99);
  for (size_t bit = 0; bit < kIdxHeaderSize * 8; ++bit) {
    header[bit / 8] ^= uint8_t(1u << (bit % 8));
    EXPECT_FALSE(parse_idx_header(header)) << "bit " << bit;
    header[bit / 8] ^= uint8_t(1u << (bit % 8));
  }
}

TEST(IndexRecord, FormsReadBack) {
  const RedexEntry heap{7, 10, 3, checksum_word(b("abc"))};
  const RedexEntry inline_entry{8, 0x04030201u, 0x08070605u, 0x06232297u | kInlineFlag};
  uint8_t rec[kIdxRecordSize];
  for (const RedexEntry& e : {heap, inline_entry}) {
    encode_idx_record(e, rec);
    IdxRecord r = decode_idx_record(rec);
    EXPECT_EQ(r.form, IdxRecord::Form::Event);
    EXPECT_EQ(r.entry, e);
    encode_unverified_record(e, rec);
    r = decode_idx_record(rec);
    EXPECT_EQ(r.form, IdxRecord::Form::Unverified);
    EXPECT_EQ(r.entry, e);
  }
  encode_lost_record(5, 4, LossReason::PayloadMissing, rec);
  IdxRecord lost = decode_idx_record(rec);
  EXPECT_EQ(lost.form, IdxRecord::Form::Lost);
  EXPECT_EQ(lost.lost, (LostRange{5, 4, LossReason::PayloadMissing}));
  // What no writer writes, even with a matching check: a lost record of no
  // seqs, of an unknown reason, or running past the largest seq.
  for (auto [first, count, code] : {std::tuple<uint64_t, uint32_t, uint32_t>{5, 0, 1}, {5, 1, 9},
                                    {~uint64_t{0}, 2, 1}}) {
    encode_lost_record(first, count, static_cast<LossReason>(code), rec);
    EXPECT_EQ(decode_idx_record(rec).form, IdxRecord::Form::Corrupt) << first << " " << count << " " << code;
  }
  // The older form: the same four fields, bits 28-30 of the word ignored.
  uint8_t old[kIdxRecordSizeV1];
  encode_idx_record_v1(RedexEntry{heap.seq, heap.payload_offset, heap.payload_len, heap.checksum_word | 0x30000000u},
                       old);
  EXPECT_EQ(decode_idx_record_v1(old), heap);
}

// Each record's check is XXH3-64 of its first 20 bytes and each checksum
// word XXH3-64 of the payload, as the library computes them, whatever the
// fields (every bit of each one set in turn, and random ones) and whatever
// the payload's length on either side of the short-input paths.
TEST(IndexRecord, ChecksAreTheLibrarysHash) {
  auto library_check = [](const uint8_t* rec) {
    return static_cast<uint32_t>(hash::xxh3_64(std::span<const uint8_t>(rec, 20)));
  };
  auto stored_check = [](const uint8_t* rec) {
    return uint32_t(rec[20]) | uint32_t(rec[21]) << 8 | uint32_t(rec[22]) << 16 | uint32_t(rec[23]) << 24;
  };
  std::vector<RedexEntry> entries = {RedexEntry{}, RedexEntry{UINT64_MAX, UINT32_MAX, UINT32_MAX, 0x8FFFFFFFu}};
  for (int bit = 0; bit < 64; ++bit) entries.push_back(RedexEntry{uint64_t(1) << bit, 0, 0, 0});
  for (int bit = 0; bit < 32; ++bit) {
    entries.push_back(RedexEntry{0, uint32_t(1) << bit, 0, 0});
    entries.push_back(RedexEntry{0, 0, uint32_t(1) << bit, 0});
    entries.push_back(RedexEntry{0, 0, 0, (uint32_t(1) << bit) & ~0x70000000u});
  }
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 2000; ++i) {
    entries.push_back(RedexEntry{next(), static_cast<uint32_t>(next()), static_cast<uint32_t>(next()),
                                 static_cast<uint32_t>(next()) & ~0x70000000u});
  }
  uint8_t rec[kIdxRecordSize];
  for (const RedexEntry& e : entries) {
    SCOPED_TRACE(::testing::Message() << e.seq << " " << e.payload_offset << " " << e.payload_len << " "
                                    << e.checksum_word);
    encode_idx_record(e, rec);
    EXPECT_EQ(stored_check(rec), library_check(rec));
    encode_unverified_record(e, rec);
    EXPECT_EQ(stored_check(rec), library_check(rec));
    EXPECT_EQ(decode_idx_record(rec).form, IdxRecord::Form::Unverified);
    encode_lost_record(e.seq, e.payload_len | 1, LossReason::RecordMissing, rec);
    EXPECT_EQ(stored_check(rec), library_check(rec));
  }
  std::vector<uint8_t> payload;
  for (size_t n = 0; n <= 300; ++n) {
    EXPECT_EQ(checksum_word(payload), static_cast<uint32_t>(hash::xxh3_64(payload)) & kChecksumMask) << n;
    EXPECT_TRUE(checksum_matches(checksum_word(payload), payload)) << n;
    payload.push_back(static_cast<uint8_t>(next()));
  }
  EXPECT_EQ(checksum_word({}), 0x08D394C2u);
}

}  // namespace
}  // namespace orv::redex
