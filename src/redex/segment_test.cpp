/*
 * Checks the in-memory form of RedexSegment by appending bytes and reading them back through index
 * entries built by hand. heap_entry derives the checksum word from the payload the test expects,
 * so a read succeeds only when offset, length and bytes agree. Eviction, inline entries and the
 * copy made when an append meets a live view are covered as well.
 */
#include "redex/segment.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::redex {
namespace {

std::span<const uint8_t> span_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string payload_text(const Bytes& v) { return std::string(v.data() ? reinterpret_cast<const char*>(v.data()) : "", v.size()); }

RedexEntry heap_entry(uint64_t seq, uint32_t off, std::string_view payload) {
  return RedexEntry{seq, off, static_cast<uint32_t>(payload.size()), checksum_word(span_of(payload))};
}

TEST(Segment, ChecksumWordsOfKnownPayloads) {
  // xxhsum -H3: "hello" 9555e8555c62dcfd, "" 2d06800538d394c2.
  EXPECT_EQ(checksum_word(span_of("hello")), 0x0C62DCFDu);
  EXPECT_EQ(checksum_word(span_of("")), 0x08D394C2u);
}

TEST(Segment, ReadsHeapEntriesAndRefusesWhatIsNotThere) {
  RedexSegment s(64);
  s.append(span_of("abcdef"));
  auto ok = s.read_entry(heap_entry(0, 2, "cde"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(payload_text(ok->payload), "cde");
  EXPECT_FALSE(s.read_entry(heap_entry(1, 4, "efg")));  // one byte past the end
  // Offset 6 with length 0 ends exactly at the heap's end, so 6 + 0 > 6 is false and the read goes
  // on to the checksum.
  auto empty = s.read_entry(RedexEntry{2, 6, 0, 0x08D394C2u});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  EXPECT_FALSE(s.read_entry(RedexEntry{2, 6, 0, 0x08D394C3u}));
  // Bits 28-30 are ignored; a single changed byte is caught.
  EXPECT_TRUE(s.read_entry(RedexEntry{3, 0, 3, checksum_word(span_of("abc")) | 0x70000000u}));
  EXPECT_FALSE(s.read_entry(heap_entry(4, 0, "abd")));
  s.evict_prefix(3);
  EXPECT_FALSE(s.read_entry(heap_entry(0, 2, "cde")));  // below the base
  EXPECT_TRUE(s.read_entry(heap_entry(0, 3, "def")));
}

TEST(Segment, InlineEntriesCarryTheirEightBytes) {
  RedexSegment s;
  // xxhsum -H3 of 01..08: 16f217ea16232297.
  RedexEntry e{9, 0x04030201u, 0x08070605u, 0x06232297u | kInlineFlag};
  // The segment is empty, so the payload can come only from the entry's two fields, low byte
  // first: 0x04030201 gives 01 02 03 04.
  auto ev = s.read_entry(e);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload.span().size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ev->payload.data()[i], i + 1);
  EXPECT_TRUE(ev->is_inline());
  e.checksum_word ^= 1;
  EXPECT_FALSE(s.read_entry(e));
}

TEST(Segment, AKeptViewCostsTheNextAppendOneCopy) {
  RedexSegment s(16);
  s.append(span_of("abc"));
  {
    auto ev = s.read_entry(heap_entry(0, 0, "abc"));
    ASSERT_TRUE(ev);
    // The view in ev still shares the buffer, so this append moves the heap to a new one and ev
    // keeps the old bytes.
    s.append(span_of("def"));
    EXPECT_EQ(payload_text(ev->payload), "abc");
    EXPECT_EQ(s.heap().copies(), 1u);
  }
  auto dropped = s.read_entry(heap_entry(0, 0, "abc"));
  dropped.reset();
  s.append(span_of("ghi"));
  EXPECT_EQ(s.heap().copies(), 1u);  // no view alive: written in place
}

TEST(Segment, EvictionNeverPassesTheLogicalEnd) {
  RedexSegment s;
  s.append(span_of("wxyz"));
  auto before = s.read_entry(heap_entry(0, 1, "xyz"));
  s.evict_prefix(0);
  EXPECT_EQ(s.base(), 0u);
  // The drop is clamped to min(4, 10), so the base stops at 4 and not at the 10 asked for.
  s.evict_prefix(10);
  EXPECT_EQ(s.base(), 4u);
  EXPECT_EQ(s.heap_len(), 0u);
  EXPECT_EQ(s.logical_end(), 4u);
  ASSERT_TRUE(before);
  EXPECT_EQ(payload_text(before->payload), "xyz");  // views outlive the eviction
}

}  // namespace
}  // namespace orv::redex
