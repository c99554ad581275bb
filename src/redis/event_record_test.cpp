/*
 * Checks the event record format from both sides: payloads are written and read back, and
 * hand-made texts are given to the reader alone. Two shortcuts, the fast JSON check and the quick
 * reading of the writer's own layout, are compared with the full JSON reader on random texts. The
 * fast check may answer false for good JSON but never true for bad, while the quick reading has to
 * give exactly the full reader's result.
 */
#include "redis/event_record.h"

#include <gtest/gtest.h>

#include <random>

#include "common/json.h"

namespace orv::redis {
namespace {

std::string record(std::string_view payload, uint64_t ts, uint16_t shard) {
  std::string out;
  append_event_record(out, payload, ts, shard);
  return out;
}

// Balanced empty arrays, so depth is the only thing that can make the text unacceptable: nested(2)
// is [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RedisEventRecord, JsonPayloadKeepsTheExactLayout) {
  EXPECT_EQ(record(R"({"a":[1,2]})", 5, 2), R"({"r":{"a":[1,2]},"t":5,"s":2})");
  EXPECT_EQ(record("null", 0, 0), R"({"r":null,"t":0,"s":0})");
  // The largest values both integer fields hold, which must be written in full as plain decimal
  // digits.
  EXPECT_EQ(record("\"x\"", 18446744073709551615u, 65535), R"({"r":"x","t":18446744073709551615,"s":65535})");
  auto back = read_event_record(R"({"r":{"a":[1,2]},"t":5,"s":2})");
  ASSERT_TRUE(back);
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its
  // commas into several macro arguments.
  EXPECT_EQ(*back, (EventRecord{R"({"a":[1,2]})", 5, 2}));
}

TEST(RedisEventRecord, OtherPayloadsGoToBase64) {
  // Base64 texts from RFC 4648 section 10.
  EXPECT_EQ(record("", 1, 0), R"({"b":"","t":1,"s":0})");
  // Four bytes make one full group of three plus one left over, hence two padding signs; the five
  // bytes below leave two over and need one.
  EXPECT_EQ(record("foob", 1, 3), R"({"b":"Zm9vYg==","t":1,"s":3})");
  EXPECT_EQ(record("fooba", 7, 9), R"({"b":"Zm9vYmE=","t":7,"s":9})");
}

TEST(RedisEventRecord, EveryPayloadReadsBackByteForByte) {
  struct Case {
    std::string payload;
    bool verbatim;
  };
  // The record object itself takes one nesting level, so 127 levels still fit under "r" while 128
  // go to base64.
  const std::vector<Case> cases = {
      {"{}", true},
      {"[1,\"two\",{\"3\":null}]", true},
      {"{\"a\":1,\"a\":2}", true},  // duplicate keys inside the payload are its own business
      {"-0", true},
      {"1.0", true},
      {"123456789012345678901234567890", true},
      {"\"caf\xC3\xA9\"", true},
      {nested(127), true},
      {"", false},
      {" 1", false},
      {"\t[]", false},
      {"x", false},
      {"+1", false},
      {"tru", false},
      {"1\n", false},
      {"1 2", false},
      {"plain text", false},
      {"{\"a\":", false},
      {std::string("\x00\x01\xFF\xFE", 4), false},
      {"\"\xFF\"", false},  // not UTF-8 inside a string
      {nested(128), false},
      {nested(5000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stores_verbatim(c.payload), c.verbatim) << c.payload.substr(0, 40);
    const std::string d = record(c.payload, 42, 7);
    auto back = read_event_record(d);
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_TRUE(back) << d.substr(0, 80);
    EXPECT_EQ(back->payload, c.payload);
    EXPECT_EQ(back->insertion_ts, 42u);
    EXPECT_EQ(back->shard_id, 7u);
  }
}

TEST(RedisEventRecord, ForeignRecordsAreReadAsTheirReadersWould) {
  // Whitespace around "r" (as another writer may have left it) is not part of the payload.
  auto spaced = read_event_record("{ \"r\" :  {\"k\": 1}  , \"t\":1, \"s\":2, \"extra\":[1] }");
  ASSERT_TRUE(spaced);
  // The space after the inner colon survives because the payload is the source text of the value,
  // not a re-serialized form.
  EXPECT_EQ(spaced->payload, "{\"k\": 1}");
  // Both forms present: "r" is what every reader uses.
  auto both = read_event_record(R"({"r":1,"b":"Zm9v","t":1,"s":2})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->payload, "1");
}

TEST(RedisEventRecord, DamagedRecordsAreRefused) {
  // The numeric cases sit one past each range: 18446744073709551616 for "t" and 65536 for "s".
  const std::vector<std::string> damaged = {
      "",
      "not json",
      "[1,2,3]",
      R"({"r":1,"t":1})",
      R"({"r":1,"s":1})",
      R"({"t":1,"s":1})",
      R"({"r":1,"t":-1,"s":1})",
      R"({"r":1,"t":1.0,"s":1})",
      R"({"r":1,"t":"1","s":1})",
      R"({"r":1,"t":18446744073709551616,"s":1})",
      R"({"r":1,"t":1,"s":65536})",
      R"({"r":1,"r":2,"t":1,"s":1})",
      R"({"r":1,"t":1,"t":2,"s":1})",
      R"({"r":1,"t":1,"s":1} x)",
      R"({"b":"Zm9v=","t":1,"s":1})",
      R"({"b":5,"t":1,"s":1})",
      R"({"r":1,"t":1,"s":1)",
      "{\"r\":" + nested(128) + ",\"t\":1,\"s\":1}",
  };
  for (const auto& d : damaged) EXPECT_FALSE(read_event_record(d)) << d.substr(0, 60);
}

// The fast check may only say yes where the reader reads the text back
// verbatim; it may say "not known" for anything.
bool reader_takes_verbatim(std::string_view text, uint32_t depth) {
  json::ParseOptions o;
  // A payload may repeat its own keys, so a text like {"k":1,"k":1} has to pass here as well.
  o.duplicates = json::DuplicateKeys::KeepAll;
  o.max_depth = depth;
  auto v = json::parse(text, o);
  // The value must span the whole text; for " 1" it starts at 1, so the padding would be lost
  // under "r".
  return v && v->span().begin == 0 && v->span().end == text.size();
}

TEST(RedisEventRecord, FastCheckNeverClaimsMoreThanTheReader) {
  const char* tokens[] = {"{", "}", "[", "]", ",", ":", " ", "\n", "\"k\"", "\"\\u00e9\"", "\"\\ud800\"",
                          "\"\\uDC00\"", "\"\\x\"", "\"\\/\\b\"", "\"", "\\", "1", "-0", "01", "1.5", "1.", "-",
                          "1e5", "12345678901234567890", "true", "fals", "null", "\xc3\xa9", "\x01", "\"\t\""};
  // A fixed seed gives the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  size_t claimed = 0;
  for (int round = 0; round < 200'000; ++round) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < len; ++k) text += tokens[rng() % std::size(tokens)];
    // With a limit of 2, short texts such as [[[]]] already go too deep; 127 is the limit for real
    // payloads.
    for (uint32_t depth : {2u, 127u}) {
      if (detail::certainly_one_json_value(text, depth)) {
        ++claimed;
        ASSERT_TRUE(reader_takes_verbatim(text, depth)) << text;
      }
    }
  }
  // Without this floor, a check that always answered false would pass.
  EXPECT_GT(claimed, 1000u);
}

// Records this writer makes, and near misses of their layout: read the same
// with or without the quick reading of that layout.
TEST(RedisEventRecord, TheQuickReadingAgreesWithTheFullReader) {
  const char* values[] = {"{", "}", "[", "]", ",", ":", " ", "\"k\"", "\"\\u00e9\"", "\"\\ud800\"", "\"", "\\",
                          "1", "-0", "01", "1.5", "1e5", "true", "null", "\xc3\xa9", "\"Zm9v\"", "\"Zm9v=\"",
                          ",\"t\":1", ",\"s\":2", "}}", "\"t\":"};
  const char* heads[] = {"{\"r\":", "{\"b\":", "{\"b\":\"", "{ \"r\":", "{\"x\":", "[\"r\":"};
  const char* numbers[] = {"0", "7", "65535", "65536", "007", "18446744073709551615", "18446744073709551616",
                           "-1", "1.0", ""};
  std::mt19937 rng(20261220);
  size_t accepted = 0;
  for (int round = 0; round < 200'000; ++round) {
    std::string d = heads[rng() % std::size(heads)];
    const int len = static_cast<int>(rng() % 6);
    for (int k = 0; k < len; ++k) d += values[rng() % std::size(values)];
    // Closes, in about half the rounds, the string that the third head leaves open.
    if (rng() % 2 == 0) d += "\"";
    d += ",\"t\":";
    d += numbers[rng() % std::size(numbers)];
    // One round in eight writes "t" a second time in place of "s".
    d += rng() % 8 == 0 ? ",\"t\":" : ",\"s\":";
    d += numbers[rng() % std::size(numbers)];
    if (rng() % 8 != 0) d += "}";
    const auto quick = read_event_record(d);
    // Compares whole optionals: both refuse, or both accept with equal payload, timestamp and
    // shard.
    ASSERT_EQ(quick, detail::read_event_record_parsed(d)) << d;
    if (quick) ++accepted;
  }
  // Two refusals also count as agreement, so enough records must really be accepted.
  EXPECT_GT(accepted, 300u);
  const std::vector<std::string> payloads = {"{}", "[1,{\"a\":\"b\"}]", "\"x\"", "", std::string("\x00\xFF", 2), "1 2", nested(127)};
  for (const auto& p : payloads) {
    const std::string d = record(p, 12345, 65535);
    ASSERT_EQ(read_event_record(d), detail::read_event_record_parsed(d)) << d;
    EXPECT_EQ(read_event_record(d)->payload, p);
  }
}

// A false answer here would not change what is stored, since the full reader then decides; only
// this test notices when ordinary events lose the shortcut.
TEST(RedisEventRecord, FastCheckCoversTypicalEvents) {
  for (const char* p : {R"({"user":"u-1","action":"click","n":[1,2.5,-3,null,true,false],"o":{}})", "[]", "0",
                        "\"text with \\\"escapes\\\" \\u0041\"", "-12.75"}) {
    EXPECT_TRUE(detail::certainly_one_json_value(p, 127)) << p;
    EXPECT_TRUE(reader_takes_verbatim(p, 127)) << p;
  }
  EXPECT_TRUE(detail::certainly_one_json_value(nested(127), 127));
  EXPECT_FALSE(detail::certainly_one_json_value(nested(128), 127));
}

}  // namespace
}  // namespace orv::redis
