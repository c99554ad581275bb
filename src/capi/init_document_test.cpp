/*
 * Runs read_init_document over literal JSON texts and checks the verdict, the values read and the
 * settings left absent. One table pairs texts with an expected verdict; the other tests look into
 * the result for key decoding, defaults, stored values and nesting depth. The peer section comes
 * from a builder that yields an accepted document by default, so a row differs from it just in the
 * members it passes in.
 */
#include "capi/init_document.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::capi {
namespace {

// 64 hex digits make the 32 bytes of a key in OrvSection; each pair "aa" decodes to 0xAA, the byte
// the value checks look for.
const std::string kHex64(64, 'a');
const std::string kHex64Upper(64, 'A');

// role_keys replaces the key members, and extra is appended last with its comma added here. An
// empty extra adds no comma, since a trailing one would make the JSON invalid.
std::string orv_section(const std::string& extra, const std::string& role_keys = "\"peer_public_key\":\"" + kHex64 + "\"") {
  return R"({"orv":{"bind_addr":"127.0.0.1:0","peer_addr":"[::1]:9000","psk":")" + kHex64 + "\"," + role_keys +
         (extra.empty() ? "" : "," + extra) + "}}";
}

// accepted means that a value came back, not that the setting was stored: num_shards "4" is
// accepted and yet counts as absent.
struct DocumentCase {
  std::string name;
  std::string doc;
  bool accepted;
};

TEST(CapiInitDocument, AcceptsAndRefuses) {
  const std::string resp_keys = "\"role\":\"responder\",\"secret_key\":\"" + kHex64 + "\",\"public_key\":\"" + kHex64 + "\"";
  // Rows sit on both sides of a limit, such as rate 4294967295, which fits 32 bits, and
  // 4294967296, which does not. A role of the wrong type falls back to the initiator, so "role":1
  // passes with a peer_public_key alone. "Sample" is looked at before "sample", so an empty
  // "Sample" refuses the document even beside a valid "sample".
  const DocumentCase cases[] = {
      {"array", "[1,2]", true},
      {"number", "7", true},
      {"empty object", "{}", true},
      {"whitespace around", " \n{\"num_shards\":2}\t", true},
      {"unterminated", "{\"num_shards\":2", false},
      {"trailing text", "{} {}", false},
      {"not utf-8", "{\"x\":\"\xFF\"}", false},
      {"num_shards 65536", R"({"num_shards":65536})", false},
      {"num_shards 65535", R"({"num_shards":65535})", true},
      {"num_shards text", R"({"num_shards":"4"})", true},
      {"num_shards negative", R"({"num_shards":-4})", true},
      {"num_shards fraction", R"({"num_shards":4.0})", true},
      {"drop_newest", R"({"backpressure_mode":"drop_newest"})", true},
      {"DropNewest", R"({"backpressure_mode":"DropNewest"})", true},
      {"FailProducer", R"({"backpressure_mode":"FailProducer"})", true},
      {"sample as text", R"({"backpressure_mode":"sample"})", false},
      {"lower sample object", R"({"backpressure_mode":{"sample":{"rate":10}}})", true},
      {"rate 0", R"({"backpressure_mode":{"Sample":{"rate":0}}})", false},
      {"rate too big", R"({"backpressure_mode":{"Sample":{"rate":4294967296}}})", false},
      {"rate max", R"({"backpressure_mode":{"Sample":{"rate":4294967295}}})", true},
      {"Sample read first", R"({"backpressure_mode":{"Sample":{},"sample":{"rate":10}}})", false},
      {"empty mode object", R"({"backpressure_mode":{}})", false},
      {"mode number", R"({"backpressure_mode":3})", false},
      {"mode null", R"({"backpressure_mode":null})", false},
      {"redis url number", R"({"redis":{"url":5}})", true},
      {"orv empty object", R"({"orv":{}})", false},
      {"orv text", R"({"orv":"x"})", false},
      {"orv initiator", orv_section(""), true},
      {"orv no psk", R"({"orv":{"bind_addr":"127.0.0.1:0","peer_addr":"127.0.0.1:1","peer_public_key":")" + kHex64 + "\"}}", false},
      {"orv role case", orv_section("\"role\":\"Initiator\""), false},
      {"orv role number", orv_section("\"role\":1"), true},
      {"orv responder", orv_section("", resp_keys), true},
      {"orv responder no public", orv_section("", "\"role\":\"responder\",\"secret_key\":\"" + kHex64 + "\""), false},
      {"orv initiator no peer key", orv_section("", "\"role\":\"initiator\""), false},
      {"orv host name", R"({"orv":{"bind_addr":"localhost:1","peer_addr":"127.0.0.1:1","psk":")" + kHex64 + "\",\"peer_public_key\":\"" + kHex64 + "\"}}", false},
      {"orv heartbeat 0", orv_section("\"heartbeat_interval_ms\":0"), false},
      {"orv heartbeat 9", orv_section("\"heartbeat_interval_ms\":9"), false},
      {"orv heartbeat 10", orv_section("\"heartbeat_interval_ms\":10"), true},
      {"orv timeout equal", orv_section("\"heartbeat_interval_ms\":100,\"session_timeout_ms\":100"), false},
      {"orv timeout 0", orv_section("\"session_timeout_ms\":0"), false},
      {"orv pool 0", orv_section("\"packet_pool_size\":0"), false},
      {"orv pool max", orv_section("\"packet_pool_size\":16384"), true},
      {"orv pool over", orv_section("\"packet_pool_size\":16385"), false},
      {"orv reliability full", orv_section("\"reliability\":\"full\""), true},
      {"orv reliability other", orv_section("\"reliability\":\"Full\""), false},
      {"orv reliability number", orv_section("\"reliability\":2"), true},
      {"orv batched_io text ignored", orv_section("\"batched_io\":\"yes\""), true},
  };
  for (const DocumentCase& c : cases) {
    auto r = read_init_document(c.doc.c_str());
    // EXPECT lets the remaining rows run after a mismatch. The error text is read only when there
    // is no value.
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << (r ? "" : ": " + r.error());
  }
}

TEST(CapiInitDocument, PskLengthAndCase) {
  // The rest of the section is complete, so the psk alone decides the verdict.
  auto with_psk = [](const std::string& psk) {
    return R"({"orv":{"bind_addr":"127.0.0.1:0","peer_addr":"127.0.0.1:1","psk":")" + psk +
           "\",\"peer_public_key\":\"" + kHex64 + "\"}}";
  };
  EXPECT_FALSE(read_init_document(with_psk(std::string(63, 'a')).c_str()).has_value());
  // 66 digits are whole bytes, 33 of them, so this is refused for its length and not for an odd
  // digit count.
  EXPECT_FALSE(read_init_document(with_psk(std::string(66, 'a')).c_str()).has_value());
  // The length is right here at 64; the "g" is what refuses it.
  EXPECT_FALSE(read_init_document(with_psk(std::string(63, 'a') + "g").c_str()).has_value());
  auto upper = read_init_document(with_psk(kHex64Upper).c_str());
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->orv->psk[0], 0xAA);
}

TEST(CapiInitDocument, NullAndEmptyMeanDefaults) {
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* doc : {static_cast<const char*>(nullptr), "", "{}", "[]", "null"}) {
    auto r = read_init_document(doc);
    ASSERT_TRUE(r.has_value());
    // These test the optionals for presence, not for zero: a num_shards of 0 in the text would be
    // present and fail here.
    EXPECT_FALSE(r->num_shards);
    EXPECT_FALSE(r->ring_buffer_capacity);
    EXPECT_FALSE(r->backpressure_mode);
    EXPECT_FALSE(r->redis);
    EXPECT_FALSE(r->orv);
  }
}

TEST(CapiInitDocument, ValuesAreRead) {
  auto r = read_init_document(
      R"({"num_shards":4,"num_shards":3,"ring_buffer_capacity":2048,"backpressure_mode":{"Sample":{"rate":7}},)"
      R"("redis":{"url":"redis://127.0.0.1:1/","prefix":"p","max_stream_len":"9","pipeline_size":5},"other":1})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->num_shards, 3u);  // the last occurrence counts
  EXPECT_EQ(r->ring_buffer_capacity, 2048u);
  // The inner parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(r->backpressure_mode, (BackpressureChoice{BackpressureChoice::Kind::Sample, 7}));
  ASSERT_TRUE(r->redis);
  EXPECT_EQ(r->redis->url, "redis://127.0.0.1:1/");
  EXPECT_EQ(r->redis->prefix, "p");
  EXPECT_FALSE(r->redis->max_stream_len);  // a text is not an integer
  EXPECT_EQ(r->redis->pipeline_size, 5u);

  // prefix and pipeline_size are left out, so the section's own initialisers must show through.
  auto d = read_init_document(R"({"redis":{"url":"redis://h/"},"num_shards":0})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->redis->prefix, "orv");
  EXPECT_EQ(d->redis->pipeline_size, 1000u);
  EXPECT_EQ(d->num_shards, 0u);  // refused later by the bus's own rules
}

// The values passed in differ from the section's defaults, so a member that was skipped cannot
// pass unnoticed. The timeout of 1000 stays above the heartbeat of 250, as the reader demands.
TEST(CapiInitDocument, OrvSectionValues) {
  auto r = read_init_document(orv_section(
      "\"reliability\":\"light\",\"packet_pool_size\":8,\"heartbeat_interval_ms\":250,\"session_timeout_ms\":1000,"
      "\"batched_io\":true").c_str());
  ASSERT_TRUE(r.has_value()) << r.error();
  const OrvSection& o = *r->orv;
  EXPECT_EQ(o.bind_addr.to_string(), "127.0.0.1:0");
  EXPECT_EQ(o.peer_addr.to_string(), "[::1]:9000");
  EXPECT_EQ(o.role, OrvSection::Role::Initiator);
  // The array starts zeroed, so checking the last byte shows that the decoding reached the end.
  EXPECT_EQ(o.peer_public_key[31], 0xAA);
  EXPECT_EQ(o.reliability, OrvSection::Reliability::Light);
  EXPECT_EQ(o.packet_pool_size, 8u);
  EXPECT_EQ(o.heartbeat_interval_ms, 250u);
  EXPECT_EQ(o.session_timeout_ms, 1000u);
  EXPECT_TRUE(o.batched_io);
}

TEST(CapiInitDocument, NestingLimit) {
  // The outer object is one level, so 126 arrays make 127 levels, the deepest accepted; one more
  // array makes 128 and is refused.
  std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_init_document(ok.c_str()).has_value());
  std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(read_init_document(deep.c_str()).has_value());
}

}  // namespace
}  // namespace orv::capi
