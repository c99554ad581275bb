/*
 * Pins the wire bytes, checksums, refusal texts and token parsing of the event helpers against
 * literal values. Most checks compare whole byte strings or whole messages, so a change in field
 * order, number width or wording shows up here. The functions are called directly on buffers built
 * in each test.
 */
#include "db/event.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "db/test_support.h"

namespace orv::db {
namespace {

using testing::hexs;
using testing::raw_event;
using testing::unhex;

// Checksums below were computed with `xxhsum -H3` over the bytes shown.
TEST(EventMeta, TaskCreateMatchesHandWrittenVector) {
  // The body is id 1, the string "abc" with its length 3, and the time 5. In the expected bytes
  // the checksum 0xac7f1e55 appears low byte first, as 55 1e 7f ac.
  auto p = raw_event(1, 0x2a, 0, unhex("0103616263" "05"));
  EXPECT_EQ(hexs(p), "010000002a000000000000000000000000000000551e7fac010361626305");
  EventMeta m = EventMeta::read(p);
  EXPECT_EQ(m.kind, 1);
  EXPECT_EQ(m.origin_hash, 0x2au);
  EXPECT_EQ(m.checksum, 0xac7f1e55u);
}

TEST(EventMeta, ChecksumRules) {
  auto p = raw_event(1, 0x2a, 0, unhex("010361626305"));
  EXPECT_TRUE(check_event("tasks", 5, p));
  // Reserved bytes are hashed as zero; the flags byte is covered.
  auto reserved = p;
  // event_checksum clears bytes 2 and 3 in its own copy, so the stored sum still agrees.
  reserved[2] = 0x77;
  reserved[3] = 0x01;
  EXPECT_TRUE(check_event("tasks", 5, reserved));
  auto flags = p;
  // Flags are hashed as stored, so the sum now differs, and the stored value does not fit the
  // body-only rule either.
  flags[1] = 1;
  EXPECT_FALSE(check_event("tasks", 5, flags));
  // The legacy body-only checksum (XXH3 of 01 03 61 62 63 05 = ...7d6f472c).
  auto legacy = p;
  // The low half 0x7d6f472c goes in low byte first. It fails the first comparison in check_event
  // and passes through the second.
  legacy[20] = 0x2c, legacy[21] = 0x47, legacy[22] = 0x6f, legacy[23] = 0x7d;
  EXPECT_TRUE(check_event("tasks", 5, legacy));
  // Empty body under the legacy rule: the low half of XXH3 of nothing.
  EXPECT_EQ(legacy_checksum({}), 0x38D394C2u);
}

TEST(EventMeta, RefusalTexts) {
  auto p = raw_event(1, 0x2a, 0, unhex("010361626305"));
  // Stores 0x0000abcd, whose leading zeros show that the message pads sums to eight digits.
  p[20] = 0xcd, p[21] = 0xab, p[22] = 0, p[23] = 0;
  auto r = check_event("tasks", 5, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "decode failed: tasks fold: EventMeta checksum mismatch at seq 5 (got 0x0000abcd, v2 expected "
            "0xac7f1e55)");
  // One byte under the envelope length, the largest size that must be refused.
  std::vector<uint8_t> short_payload(23, 0);
  auto s = check_event("memories", 0, short_payload);
  ASSERT_FALSE(s);
  // Reads the bare text field, so the "decode failed: " prefix that to_string adds above is
  // absent.
  EXPECT_EQ(s.error().text, "memories payload too short: 23 bytes (need >= 24)");
}

TEST(EventMeta, BodyVectors) {
  std::vector<uint8_t> b;
  put_varint(b, 1);
  put_str(b, "hi");
  put_str_list(b, {"a", "b"});
  put_str(b, "");
  put_varint(b, 5);
  // Reads as 01, then 02 "hi", then a list of 02 holding 01 "a" and 01 "b", then 00 for the empty
  // string, then 05.
  EXPECT_EQ(hexs(b), "01026869020161016200" "05");
  b.clear();
  put_varint(b, ~uint64_t{0});
  // Nine bytes carry 63 bits, and the tenth carries the last one.
  EXPECT_EQ(hexs(b), "ffffffffffffffffff01");
  b.clear();
  // Lists are written as given: duplicates stay, and an empty entry still takes its length byte.
  put_str_list(b, {"x", "x", ""});
  EXPECT_EQ(hexs(b), "030178017800");
}

TEST(WriteToken, TextFormAndParseTable) {
  EXPECT_EQ((WriteToken{0x2a, 7}.to_string()), "000000000000002a:7");
  EXPECT_EQ((WriteToken{~uint64_t{0}, 0}.to_string()), "ffffffffffffffff:0");
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
    uint64_t origin, seq;
  } cases[] = {
      {"000000000000002a:7", nullptr, 42, 7},
      {"000000000000002a:+7", nullptr, 42, 7},
      {"ffffffffffffffff:18446744073709551615", nullptr, ~uint64_t{0}, ~uint64_t{0}},
      {"2a:7", "origin must be 16 lowercase hex chars", 0, 0},
      {"000000000000002A:7", "origin must be 16 lowercase hex chars", 0, 0},
      {"000000000000002a:", "seq must be a decimal u64", 0, 0},
      {"000000000000002a:+", "seq must be a decimal u64", 0, 0},
      {"000000000000002a:-1", "seq must be a decimal u64", 0, 0},
      {"000000000000002a:7:1", "seq must be a decimal u64", 0, 0},
      {"000000000000002a:18446744073709551616", "seq must be a decimal u64", 0, 0},
      {"000000000000002a", "expected `<origin_hex>:<seq>`", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = WriteToken::from_string(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->origin_hash, c.origin);
      EXPECT_EQ(r->seq, c.seq);
      // Printing gives the canonical form, so "+7" comes back as "7" and must still parse to an
      // equal token.
      EXPECT_EQ(WriteToken::from_string(r->to_string()), *r);
    }
  }
}

TEST(WriteToken, HashIsSipHash13OfOriginThenSeq) {
  WriteToken t{255, 42};
  // Origin 255 fills the first eight bytes and seq 42 the last eight, low byte first. Swapping the
  // two values must change the hash, which proves that position counts.
  uint8_t bytes[16] = {255, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(t.hash(), hash::siphash13(0, 0, hash::Bytes(bytes, 16)));
  EXPECT_NE(t.hash(), (WriteToken{42, 255}.hash()));
}

TEST(ErrorTexts, DaduzoAndTokenWait) {
  EXPECT_EQ(DaduzoError::stopped_before(9, 7).to_string(), "fold stopped before seq 9; folded through Some(7)");
  EXPECT_EQ(DaduzoError::stopped_before(0, kNone).to_string(), "fold stopped before seq 0; folded through None");
  EXPECT_EQ(DaduzoError::closed().to_string(), "adapter closed");
  // The positional values are kind, token origin, adapter origin and applied; the remaining fields
  // keep their defaults.
  ReadYourWritesError w{TokenWaitError::WrongOrigin, 0xab, 0xcd, kNone};
  EXPECT_EQ(w.to_string(), "token origin 00000000000000ab != adapter origin 00000000000000cd");
  EXPECT_EQ((ReadYourWritesError{TokenWaitError::Stopped, 0, 0, 4}.to_string()),
            "fold task stopped before reaching token seq (applied through 4)");
  EXPECT_EQ((ReadYourWritesError{TokenWaitError::Stopped, 0, 0, kNone}.to_string()),
            "fold task stopped before applying any event");
}

}  // namespace
}  // namespace orv::db
