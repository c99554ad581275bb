/*
 * Feeds literal wire bytes to the reader and compares what comes out with expected reply trees.
 * Well-formed replies go in whole, one byte at a time and several to a chunk, all through a shared
 * helper that drains the reader after each feed. Refused input is table-driven and bypasses that
 * helper, because the helper treats a parse error as a test failure. The last test covers the
 * UTF-8 helpers and needs no reader.
 */
#include "redis/resp_reader.h"

#include <gtest/gtest.h>

namespace orv::redis {
namespace {

using R = Reply;

// Feeds once, then drains. An unfinished reply stays buffered in `r`, so a later call with the
// missing bytes completes it.
std::vector<Reply> read_all(RespReader& r, std::string_view bytes) {
  EXPECT_TRUE(r.feed(bytes));
  std::vector<Reply> out;
  for (;;) {
    auto n = r.next();
    EXPECT_TRUE(n) << (n ? "" : n.error().to_string());
    // An error must end the loop as well as an empty result: a failed reader returns its error on
    // every call.
    if (!n || !*n) break;
    out.push_back(std::move(**n));
  }
  return out;
}

struct Case {
  const char* name;
  std::string wire;
  Reply expected;
};

// Encodings as the RESP2 protocol description gives them.
std::vector<Case> cases() {
  // The binary case gives its lengths, 11 bytes on the wire and 5 in the payload, since a string
  // built from the bare literal would stop at the embedded zero.
  return {
      {"status", "+OK\r\n", R::status("OK")},
      {"error", "-ERR unknown command 'x'\r\n", R::error("ERR unknown command 'x'")},
      {"integer", ":-42\r\n", R::of_integer(-42)},
      {"bulk", "$5\r\nhello\r\n", R::bulk("hello")},
      {"empty_bulk", "$0\r\n\r\n", R::bulk("")},
      {"binary_bulk", std::string("$5\r\na\r\n\0b\r\n", 11), R::bulk(std::string("a\r\n\0b", 5))},
      {"nil_bulk", "$-1\r\n", R::nil()},
      {"nil_array", "*-1\r\n", R::nil()},
      {"empty_array", "*0\r\n", R::array({})},
      {"nested", "*3\r\n*2\r\n:1\r\n$1\r\nx\r\n$-1\r\n+OK\r\n",
       R::array({R::array({R::of_integer(1), R::bulk("x")}), R::nil(), R::status("OK")})},
      {"stream_entry", "*1\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nd\r\n$2\r\n{}\r\n",
       R::array({R::array({R::bulk("1-0"), R::array({R::bulk("d"), R::bulk("{}")})})})},
  };
}

TEST(RedisRespReader, ParsesEachReplyKindWholeAndByteByByte) {
  for (const auto& c : cases()) {
    RespReader whole;
    auto got = read_all(whole, c.wire);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.expected) << c.name;

    RespReader split;
    std::vector<Reply> pieces;
    // Every prefix must read as "more bytes needed", never as an error: "$5\r\nhello\r\n" takes 11
    // feeds, and the first 10 yield nothing.
    for (char ch : c.wire) {
      auto more = read_all(split, std::string_view(&ch, 1));
      for (auto& m : more) pieces.push_back(std::move(m));
    }
    ASSERT_EQ(pieces.size(), 1u) << c.name;
    EXPECT_EQ(pieces[0], c.expected) << c.name;
  }
}

TEST(RedisRespReader, SeveralRepliesInOneChunkComeOutInOrder) {
  RespReader r;
  // The chunk ends in ":7" without its CRLF, so three replies come out and the integer waits for
  // the next feed.
  auto got = read_all(r, "+QUEUED\r\n+QUEUED\r\n*2\r\n$3\r\n1-1\r\n$3\r\n1-2\r\n:7");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], R::status("QUEUED"));
  EXPECT_EQ(got[2], R::array({R::bulk("1-1"), R::bulk("1-2")}));
  auto rest = read_all(r, "\r\n");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], R::of_integer(7));
}

struct Hostile {
  const char* name;
  std::string wire;
  RespLimits limits;
};

TEST(RedisRespReader, HostileInputFailsCleanlyAndStaysFailed) {
  // At most 10 bytes per bulk string and 4 elements per array.
  RespLimits small{10, 4};
  // Rows are refused at different points. "$11" fails on its declared length, 11 > 10, before any
  // payload arrives. The status line declares no length, so it fails on the amount buffered: its
  // 200 letters exceed 10 + 64 = 74.
  const std::vector<Hostile> table = {
      {"bulk_declared_beyond_default_limit", "$999999999999\r\n", {}},
      {"bulk_length_overflowing", "$9223372036854775807\r\nabc", {}},
      {"bulk_length_with_absurd_digits", "$99999999999999999999999999\r\nabc", {}},
      {"bulk_beyond_small_limit", "$11\r\n", small},
      {"array_beyond_limit", "*5\r\n", small},
      {"array_count_huge", "*2147483647\r\n", {}},
      {"array_count_negative", "*-5\r\n", {}},
      // 2^32 + 3: the parser hands the count on as an int, where it reads as 3.
      {"array_count_wrapping_to_small", "*4294967299\r\n:1\r\n:2\r\n:3\r\n:4\r\n:5\r\n", small},
      {"array_count_wrapping_to_negative", "*6442450941\r\n:1\r\n", {}},
      {"array_count_beyond_64_bits", "*99999999999999999999999\r\n:1\r\n", small},
      {"status_line_without_end", "+" + std::string(200, 'a'), small},
      {"unknown_type_byte", "?what\r\n", {}},
      {"nesting_too_deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", {}},
  };
  for (const auto& h : table) {
    RespReader r(h.limits);
    // Feeding only buffers, so even a malformed reply is accepted here and the refusal comes from
    // next().
    ASSERT_TRUE(r.feed(h.wire)) << h.name;
    auto n = r.next();
    ASSERT_FALSE(n) << h.name;
    EXPECT_EQ(n.error().kind, RedisErrorKind::Protocol) << h.name;
    EXPECT_TRUE(n.error().to_string().starts_with("protocol error: ")) << h.name;
    EXPECT_TRUE(r.failed()) << h.name;
    // Sticky: more input does not revive it.
    EXPECT_FALSE(r.feed("+OK\r\n")) << h.name;
    EXPECT_FALSE(r.next()) << h.name;
  }
}

// Both limits are inclusive: 4 elements and a 10-byte string pass, while the refusal table has
// "*5" and "$11" failing under the same limits.
TEST(RedisRespReader, ElementsAtTheLimitAreAccepted) {
  RespReader r(RespLimits{10, 4});
  auto got = read_all(r, "*4\r\n$10\r\n0123456789\r\n:1\r\n:2\r\n:3\r\n");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].elements.size(), 4u);
  EXPECT_EQ(got[0].elements[0], R::bulk("0123456789"));
}

TEST(RedisRespReader, Utf8Helpers) {
  EXPECT_TRUE(is_utf8("plain"));
  // Sequences of two, three and four bytes in one string.
  EXPECT_TRUE(is_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_utf8("\xC3"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_utf8("\xC0\xAF"));      // overlong
  // Each maximal ill-formed subpart becomes one U+FFFD (as Python's
  // bytes.decode('utf-8', 'replace') does).
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  // Neither byte can start a sequence, so each is replaced on its own.
  EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("1-0"), "1-0");
}

}  // namespace
}  // namespace orv::redis
