/*
 * Checks the hand-out functions, the free exports, and the argument readers that other exports
 * rely on. Texts and bytes produced by the hand-out functions are given back through the orv_free
 * exports, so allocation and release are tested as a pair. Refusal tests fill the outputs with
 * known values first and then check that those values survive. The poll result tests build their
 * own PollResult by hand, so they need no running bus.
 */
#include "capi/out.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "capi/args.h"
#include "capi/status.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

using namespace std::string_literals;

// The span borrows the string's bytes, so the string must outlive it; make_result copies from it
// at once.
std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(CapiOut, WriteCStringOutHandsOverTextAndLength) {
  char* text = nullptr;
  size_t len = 99;
  ASSERT_EQ(write_c_string_out("h\xC3\xA9llo", &text, &len), kOk);
  ASSERT_NE(text, nullptr);
  // The length counts bytes: the accented letter takes two, so five characters give 6.
  EXPECT_EQ(len, 6u);
  EXPECT_STREQ(text, "h\xC3\xA9llo");
  orv_free_string(text);

  // An empty text is a success with its own one-byte allocation, so it has to be freed like any
  // other.
  ASSERT_EQ(write_c_string_out("", &text, &len), kOk);
  EXPECT_EQ(len, 0u);
  EXPECT_STREQ(text, "");
  orv_free_string(text);
}

TEST(CapiOut, WriteCStringOutRefusesNullOutArgumentsBeforeANul) {
  char* text = nullptr;
  size_t len = 7;
  // A null out-argument wins over a NUL in the text: pointers come first.
  EXPECT_EQ(write_c_string_out("a\0b"s, nullptr, &len), kNullArgument);
  // With only the length pointer missing, the text pointer must stay null, or the host would own a
  // text it was told had failed.
  EXPECT_EQ(write_c_string_out("ab", &text, nullptr), kNullArgument);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(text, nullptr);
}

TEST(CapiOut, WriteCStringOutRefusesATextWithANulAndWritesNothing) {
  // The address 1 is only compared, never read or freed; it shows that a refusal leaves the
  // pointer as it was, rather than setting it to null.
  char* text = reinterpret_cast<char*>(0x1);
  size_t len = 7;
  EXPECT_EQ(write_c_string_out("a\0b"s, &text, &len), kInternal);
  EXPECT_EQ(text, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(len, 7u);
}

TEST(CapiOut, TextResultIsNullForATextWithANul) {
  // The s suffix keeps the NUL as part of the string; a plain literal converted to a string_view
  // would end before it and be accepted.
  EXPECT_EQ(text_result("x\0"s), nullptr);
  char* t = text_result("plain");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "plain");
  orv_free_string(t);
}

TEST(CapiOut, CallerBufferNeedsRoomForTheNul) {
  struct Case {
    size_t capacity;
    int32_t expect;
  };
  const std::string text = "{\"a\":1}";  // 7 bytes
  // Capacity 7 is the edge: the text alone would fit, but its NUL would not. Capacity 8 is the
  // first that succeeds.
  for (Case c : {Case{0, kBufferTooSmall}, Case{6, kBufferTooSmall}, Case{7, kBufferTooSmall}, Case{8, 7},
                 Case{64, 7}}) {
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    int32_t got = write_caller_buffer(text, buf, c.capacity);
    EXPECT_EQ(got, c.expect) << "capacity " << c.capacity;
    if (got < 0) {
      // Nothing written, not even a NUL.
      for (char b : buf) ASSERT_EQ(b, '#');
    } else {
      EXPECT_STREQ(buf, text.c_str());
      // The text fills bytes 0 to 6 and the NUL byte 7, so byte 8 is the first that must stay
      // untouched, even when the capacity is 64.
      EXPECT_EQ(buf[8], '#');
    }
  }
}

TEST(CapiOut, BytesAreCopiedExactlyAndEmptyCarriesNoAllocation) {
  // The leading 0 shows that the copy goes by length and does not stop at a NUL.
  const uint8_t data[3] = {0, 1, 255};
  uint8_t* p = hand_out_bytes(data);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, data, 3), 0);
  orv_free_bytes(p, 3);
  EXPECT_EQ(hand_out_bytes({}), nullptr);
}

TEST(CapiFree, NullAndEmptyAreIgnored) {
  orv_free_string(nullptr);
  orv_free_bytes(nullptr, 5);
  orv_blob_free_buffer(nullptr, 5);
  orv_transport_free_buffer(nullptr, 5);
  orv_free_poll_result(nullptr);
  // A zero or negative length frees nothing; the buffer is still ours.
  const uint8_t one[1] = {42};
  // This buffer has to survive the ignored calls below, is read once more to show it is still
  // allocated, and is released only by the transport export with its true length of 1.
  uint8_t* p = hand_out_bytes(one);
  orv_free_bytes(p, 0);
  orv_free_bytes(p, -1);
  orv_free_bytes(empty_buffer_marker(), 0);
  EXPECT_EQ(p[0], 42);
  orv_transport_free_buffer(p, 1);
  uint8_t* q = hand_out_bytes(one);
  orv_blob_free_buffer(q, 1);
}

// Builds a result the way orv_poll_ex does: malloc'd copies, a marker for
// zero-length buffers.
PollResult make_result() {
  PollResult r{};
  r.count = 3;
  r.events = static_cast<PollResultEvent*>(checked_malloc(3 * sizeof(PollResultEvent)));
  // Event 1 has an empty id and event 2 an empty payload, so the marker stands in each of the two
  // fields once and the free must skip it there.
  const std::string ids[3] = {"1-0", "", "2-0"};
  const std::string payloads[3] = {"{}", "x", ""};
  for (int i = 0; i < 3; ++i) {
    auto& e = r.events[i];
    e.id_len = ids[i].size();
    e.id = e.id_len ? hand_out_bytes(as_span(ids[i])) : empty_buffer_marker();
    e.payload_len = payloads[i].size();
    e.payload = e.payload_len ? hand_out_bytes(as_span(payloads[i])) : empty_buffer_marker();
    e.insertion_ts = 10 + i;
    e.shard_id = static_cast<uint16_t>(i);
  }
  r.next_id = hand_out_text("eyIwIjoiMS0wIn0=");
  r.has_more = 1;
  return r;
}

TEST(CapiFree, PollResultTwiceFreesOnceAndZeroes) {
  // Hosts read the events as a C array, so a change in the element size must stop the build here.
  static_assert(sizeof(PollResultEvent) == 48);
  PollResult r = make_result();
  orv_free_poll_result(&r);
  EXPECT_EQ(r.events, nullptr);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.next_id, nullptr);
  EXPECT_EQ(r.has_more, 0u);
  // The first call left a null events pointer and a zero count, so this one finds nothing to
  // release.
  orv_free_poll_result(&r);
  EXPECT_EQ(r.events, nullptr);
  EXPECT_EQ(r.count, 0u);
}

TEST(CapiArgs, JsonDocumentsNestAtMost127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_arg(ok).has_value());
  // One level more than the limit, though the brackets are balanced, so only the depth can refuse
  // it.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_FALSE(parse_json_arg(deep).has_value());
}

TEST(CapiArgs, JsonDocumentIsOneValueWithWhitespaceAround) {
  EXPECT_TRUE(parse_json_arg(" \t\r\n{\"a\":1}\n ").has_value());
  EXPECT_FALSE(parse_json_arg("{} x").has_value());
  EXPECT_FALSE(parse_json_arg("{\"a\":1").has_value());
  EXPECT_FALSE(parse_json_arg("").has_value());
  // A repeated key is not an error here: the last value, 2, wins.
  auto v = parse_json_arg("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->find("a")->as_u64(), 2u);
}

TEST(CapiArgs, BusPointerMustBe128ByteAligned) {
  // Aligning the block itself makes the offsets meaningful: 128 is aligned again and inside the
  // 256 bytes, while 64 meets only a smaller alignment.
  alignas(128) static char block[256];
  EXPECT_TRUE(bus_pointer_ok(block));
  EXPECT_TRUE(bus_pointer_ok(block + 128));
  EXPECT_FALSE(bus_pointer_ok(nullptr));
  EXPECT_FALSE(bus_pointer_ok(block + 1));
  EXPECT_FALSE(bus_pointer_ok(block + 64));
}

TEST(CapiArgs, Utf8) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_utf8("\xFF"));
  // The first byte of a two-byte sequence with the second missing.
  EXPECT_FALSE(is_utf8("\xC3"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace orv::capi
