// Every export that reads or writes caller memory, fed hostile arguments:
// null pointers, negative and top-bit lengths, bytes that are not UTF-8, NUL
// bytes inside texts, buffers that are too small. Each must answer with its
// status and leave every out-argument exactly as the caller set it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capi/bus_test_support.h"
#include "capi/status.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

using bus::testing::MemoryAdapter;
using testing::bus_over;
using testing::bytes;

// The most negative length: only its top bit is set. As a size_t it would be 2^63 on a 64-bit
// platform, and negating it overflows, so an export has to test the sign before it does arithmetic
// with the length. The cases use -1, with every bit set, as the other negative length.
constexpr ptrdiff_t kTopBit = PTRDIFF_MIN;

// Out-arguments preset to values no export writes, so any write shows.
struct Outs {
  char marker_text[1] = {'m'};
  uint8_t marker_bytes[1] = {7};
  // These two point at the object's own marker arrays, so each Outs has its own preset addresses.
  // untouched() therefore compares them with this object's markers and not with those of a fresh
  // Outs, which lie elsewhere.
  char* text = marker_text;
  uint8_t* data = marker_bytes;
  size_t len = 12345;
  uint32_t flag = 777;
  uint64_t u64 = 0xABCDEF;
  // Made-up addresses that the tests only compare. They are non-null, so an export that clears its
  // out-pointer on failure is caught as well as one that stores a handle.
  OrvIdentityHandle* identity = reinterpret_cast<OrvIdentityHandle*>(uintptr_t{0x1230});
  ShardGroup* group = reinterpret_cast<ShardGroup*>(uintptr_t{0x4560});
  std::array<uint8_t, 64> fixed{};
  std::array<char, 512> buffer{};
  IngestResult ingest{0x5A5A, 0x1122334455667788};
  Stats stats{1, 2, 3};
  PollResult poll{reinterpret_cast<PollResultEvent*>(uintptr_t{0x7890}), 99,
                  reinterpret_cast<char*>(uintptr_t{0x7770}), 5};

  // The arrays' initializers leave them zero, so they are filled here with non-zero bytes.
  // Otherwise a failing export that wrote a lone terminating NUL or cleared the buffer would go
  // unnoticed.
  Outs() {
    fixed.fill(0xEE);
    buffer.fill('#');
  }

  // What the preset values were; compared member by member.
  bool untouched() const {
    // A second object supplies the expected values, so a changed preset needs no change here,
    // except for the stats and poll members compared with literals below.
    Outs fresh;
    return text == marker_text && data == marker_bytes && len == fresh.len && flag == fresh.flag &&
           u64 == fresh.u64 && identity == fresh.identity && group == fresh.group && fixed == fresh.fixed &&
           buffer == fresh.buffer && ingest.shard_id == fresh.ingest.shard_id &&
           ingest.timestamp == fresh.ingest.timestamp && stats.events_ingested == 1 && stats.events_dropped == 2 &&
           stats.batches_dispatched == 3 && poll.events == fresh.poll.events && poll.count == 99 &&
           poll.next_id == fresh.poll.next_id && poll.has_more == 5;
  }
};

// One call with bad arguments. The name appears in the failure message, and expected is compared
// with whatever the call returns.
struct Case {
  const char* name;
  int32_t expected;
  // Takes the Outs by reference, so that run() can create it, let the call write to it and inspect
  // it afterwards.
  std::function<int32_t(Outs&)> call;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A new Outs for each case, so that a stray write in one case is not reported again for those
    // after it.
    Outs o;
    // EXPECT and not ASSERT, so the remaining cases still run after a mismatch.
    EXPECT_EQ(c.call(o), c.expected) << c.name;
    EXPECT_TRUE(o.untouched()) << c.name << ": an out-argument was written on failure";
  }
}

// Gives each test a new bus, an identity and one token issued by that identity to itself. The
// cases reach these members by reference, so they must run before TearDown releases them.
class CapiHostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    h = bus_over(std::make_shared<MemoryAdapter>(), 2);
    // The ASSERTs stop SetUp at the first failure, and GoogleTest then skips the test body but
    // still calls TearDown. Members not yet set keep their null or zero initial values there.
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(orv_identity_from_seed(seed.data(), seed.size(), &id), kOk);
    // The identity's own id serves as the subject, so the delegate cases present a parent token
    // that was issued to the very identity that delegates it.
    ASSERT_EQ(orv_identity_entity_id(id, subject.data()), kOk);
    ASSERT_EQ(orv_identity_issue_token(id, subject.data(), 32, R"(["publish","delegate"])", "a/b", 60, 2, &token,
                                       &token_len),
              kOk);
    // The tests below depend on this size: they copy exactly 169 bytes out of the token and use
    // 168 and 170 as lengths that are off by one.
    ASSERT_EQ(token_len, 169u);
  }
  void TearDown() override {
    // The token buffer came from the library, so it goes back through the library's own free, with
    // the length that was returned with it.
    orv_free_bytes(token, static_cast<ptrdiff_t>(token_len));
    orv_identity_free(id);
    EXPECT_EQ(orv_shutdown(h), kOk);
  }

  OrvBusHandle* h = nullptr;
  OrvIdentityHandle* id = nullptr;
  std::array<uint8_t, 32> seed{1, 2, 3};
  std::array<uint8_t, 32> subject{};
  uint8_t* token = nullptr;
  size_t token_len = 0;
};

// 0xC3 opens a two-byte sequence, whose second byte must lie in 0x80 to 0xBF, but 0x28 is a plain
// parenthesis. These constants also end in NUL, so they serve both the exports that take a length
// and those that take a C string.
const char kBadUtf8[] = "\xC3\x28";
// Decodes to U+D800. Lead and continuation bytes are well formed, so a check of the byte pattern
// alone would accept it.
const char kSurrogate[] = "\xED\xA0\x80";  // an encoded UTF-16 surrogate
// A two-byte form of U+002F, the slash: the payload bits are 0 and 0x2F. UTF-8 allows only the
// shortest form, here the single byte 0x2F.
const char kOverlong[] = "\xC0\xAF";

// Where an input has two faults, the expected status fixes which check comes first. Null text with
// length 0 is null, not empty; bytes that are neither UTF-8 nor JSON answer kNotUtf8. For the NUL
// cases the full length counts: a reader that stopped at the NUL in the five bytes of the first
// one would see a valid {} and accept it.
TEST_F(CapiHostileInput, BusExports) {
  // A real array holding a null entry, so that in its case the missing lengths array is the null
  // argument under test, even with a count of 0.
  static const uint8_t* const kNoPayloads[] = {nullptr};
  // Several numbers sit just past a limit: 18446744073709551616 is 2^64, one more than a 64-bit
  // limit can hold, and 65536 is one more than 16 bits can. The two surrogate polls differ in
  // where they fail: raw bytes fail the UTF-8 check, while the escape is plain ASCII, passes it
  // and is refused when the JSON is read.
  std::vector<Case> cases = {
      {"ingest null text", kNullArgument, [&](Outs&) { return orv_ingest(h, nullptr, 0); }},
      {"ingest top-bit length", kInvalidArgument, [&](Outs&) { return orv_ingest(h, "{}", kTopBit); }},
      {"ingest -1", kInvalidArgument, [&](Outs&) { return orv_ingest(h, "{}", -1); }},
      {"ingest not UTF-8", kNotUtf8, [&](Outs&) { return orv_ingest(h, kBadUtf8, 2); }},
      {"ingest surrogate", kNotUtf8, [&](Outs&) { return orv_ingest(h, kSurrogate, 3); }},
      {"ingest overlong", kNotUtf8, [&](Outs&) { return orv_ingest(h, kOverlong, 2); }},
      {"ingest NUL inside", kInvalidArgument, [&](Outs&) { return orv_ingest(h, "{}\0{}", 5); }},
      {"ingest NUL in string", kInvalidArgument, [&](Outs&) { return orv_ingest(h, "\"a\0b\"", 5); }},
      {"ingest trailing text", kInvalidArgument, [&](Outs&) { return orv_ingest(h, "{} x", 4); }},
      {"ingest empty", kInvalidArgument, [&](Outs&) { return orv_ingest(h, "", 0); }},
      {"ingest number too large", kInvalidArgument, [&](Outs&) { return orv_ingest(h, "1e400", 5); }},
      {"batch null", kNullArgument, [&](Outs&) { return orv_ingest_batch(h, nullptr); }},
      {"batch not UTF-8", kNotUtf8, [&](Outs&) { return orv_ingest_batch(h, kBadUtf8); }},
      {"batch object", kInvalidArgument, [&](Outs&) { return orv_ingest_batch(h, "{}"); }},
      {"batch unterminated", kInvalidArgument, [&](Outs&) { return orv_ingest_batch(h, "[1,"); }},
      {"raw null", kNullArgument, [&](Outs&) { return orv_ingest_raw(h, nullptr, 0); }},
      {"raw top-bit length", kInvalidArgument, [&](Outs&) { return orv_ingest_raw(h, bytes("x"), kTopBit); }},
      {"raw not UTF-8", kNotUtf8, [&](Outs&) { return orv_ingest_raw(h, bytes(kBadUtf8), 2); }},
      {"raw_ex null payload", kNullArgument, [&](Outs& o) { return orv_ingest_raw_ex(h, nullptr, 1, &o.ingest); }},
      {"raw_ex -1", kInvalidArgument, [&](Outs& o) { return orv_ingest_raw_ex(h, bytes("x"), -1, &o.ingest); }},
      {"raw_ex not UTF-8", kNotUtf8, [&](Outs& o) { return orv_ingest_raw_ex(h, bytes(kOverlong), 2, &o.ingest); }},
      {"raw batch null lengths", kNullArgument, [&](Outs&) { return orv_ingest_raw_batch(h, kNoPayloads, nullptr, 0); }},
      {"raw batch null payloads", kNullArgument,
       [&](Outs&) {
         ptrdiff_t len = 1;
         return orv_ingest_raw_batch(h, nullptr, &len, 1);
       }},
      {"raw batch of unusable entries", 0,
       [&](Outs&) {
         // Each entry is unusable for its own reason: a null payload, a top-bit length, bad UTF-8
         // and a length of -1. Given singly, such faults answer an error status; in a batch the
         // call answers 0.
         const uint8_t* p[] = {nullptr, bytes("ok"), bytes(kBadUtf8), bytes("ok")};
         ptrdiff_t lens[] = {2, kTopBit, 2, -1};
         return orv_ingest_raw_batch(h, p, lens, 4);
       }},
      {"stats null buffer", kNullArgument, [&](Outs&) { return orv_stats(h, nullptr, 0); }},
      {"stats capacity 0", kBufferTooSmall, [&](Outs& o) { return orv_stats(h, o.buffer.data(), 0); }},
      {"stats capacity 1", kBufferTooSmall, [&](Outs& o) { return orv_stats(h, o.buffer.data(), 1); }},
      {"stats capacity 143", kBufferTooSmall, [&](Outs& o) { return orv_stats(h, o.buffer.data(), 143); }},
      {"stats_ex null", kNullArgument, [&](Outs&) { return orv_stats_ex(h, nullptr); }},
      {"poll null out", kNullArgument, [&](Outs&) { return orv_poll(h, nullptr, nullptr, 512); }},
      {"poll not UTF-8", kNotUtf8, [&](Outs& o) { return orv_poll(h, kBadUtf8, o.buffer.data(), 512); }},
      {"poll surrogate in request", kNotUtf8,
       [&](Outs& o) { return orv_poll(h, "{\"cursor\":\"\xED\xA0\x80\"}", o.buffer.data(), 512); }},
      {"poll escaped lone surrogate", kInvalidArgument,
       [&](Outs& o) { return orv_poll(h, R"({"cursor":"\ud800"})", o.buffer.data(), 512); }},
      {"poll limit too large", kInvalidArgument,
       [&](Outs& o) { return orv_poll(h, R"({"limit":18446744073709551616})", o.buffer.data(), 512); }},
      {"poll limit negative", kInvalidArgument,
       [&](Outs& o) { return orv_poll(h, R"({"limit":-1})", o.buffer.data(), 512); }},
      {"poll shard id too large", kInvalidArgument,
       [&](Outs& o) { return orv_poll(h, R"({"shards":[65536]})", o.buffer.data(), 512); }},
      {"poll capacity 0", kBufferTooSmall, [&](Outs& o) { return orv_poll(h, nullptr, o.buffer.data(), 0); }},
      {"poll capacity 255", kBufferTooSmall, [&](Outs& o) { return orv_poll(h, "{}", o.buffer.data(), 255); }},
      {"poll undecodable cursor", kPollFailed,
       [&](Outs& o) { return orv_poll(h, R"({"cursor":"\u0000!*"})", o.buffer.data(), 512); }},
      {"poll_ex null result", kNullArgument, [&](Outs&) { return orv_poll_ex(h, 10, nullptr, nullptr); }},
      {"poll_ex limit overflows entries", kTooLarge,
       [&](Outs& o) { return orv_poll_ex(h, SIZE_MAX, nullptr, &o.poll); }},
      {"poll_ex limit just too large", kTooLarge,
       [&](Outs& o) {
         // The smallest count whose entries take more than PTRDIFF_MAX bytes. If an entry took 16
         // bytes, this would be 2^59 entries or 2^63 bytes on a 64-bit platform. That still fits a
         // size_t, so a check for size_t overflow alone would let it through, unlike the SIZE_MAX
         // case.
         return orv_poll_ex(h, static_cast<size_t>(PTRDIFF_MAX) / sizeof(PollResultEvent) + 1, nullptr, &o.poll);
       }},
      {"poll_ex undecodable cursor", kPollFailed, [&](Outs& o) { return orv_poll_ex(h, 10, "!!", &o.poll); }},
  };
  run(cases);
}

// In these cases -120 answers malformed seeds, states, ids, scopes, channels and signature sizes,
// and -121 answers wrong token lengths and ttl values. A null subject answers -120 too, while the
// other null pointers answer kNullArgument.
TEST_F(CapiHostileInput, IdentityAndTokenExports) {
  // Holds exactly 169 bytes. The cases that claim 170 would make an export read past its end
  // unless the length is refused first.
  std::array<uint8_t, 169> tok{};
  std::memcpy(tok.data(), token, 169);
  // The content does not matter, since the cases that pass it are refused for a length or a null
  // message. A null message with length 0 is not itself the fault: that case answers -120 for its
  // 65-byte signature.
  std::array<uint8_t, 64> sig{};
  std::vector<Case> cases = {
      {"from_seed null out", kNullArgument, [&](Outs&) { return orv_identity_from_seed(seed.data(), 32, nullptr); }},
      {"from_seed 31", -120, [&](Outs& o) { return orv_identity_from_seed(seed.data(), 31, &o.identity); }},
      {"from_seed SIZE_MAX", -120, [&](Outs& o) { return orv_identity_from_seed(seed.data(), SIZE_MAX, &o.identity); }},
      {"from_state null", kNullArgument, [&](Outs& o) { return orv_identity_from_state(nullptr, 37, &o.identity); }},
      {"from_state 36", -120, [&](Outs& o) { return orv_identity_from_state(tok.data(), 36, &o.identity); }},
      {"from_state version 0", -120,
       [&](Outs& o) {
         std::array<uint8_t, 37> state{};
         return orv_identity_from_state(state.data(), 37, &o.identity);
       }},
      {"sign null message with length", kNullArgument,
       [&](Outs& o) { return orv_identity_sign(id, nullptr, 1, o.fixed.data()); }},
      {"sign top-bit length", kInvalidArgument,
       [&](Outs& o) { return orv_identity_sign(id, bytes("x"), kTopBit, o.fixed.data()); }},
      {"sign null out", kNullArgument, [&](Outs&) { return orv_identity_sign(id, bytes("x"), 1, nullptr); }},
      {"issue null subject", -120,
       [&](Outs& o) { return orv_identity_issue_token(id, nullptr, 32, "[]", "a", 60, 0, &o.data, &o.len); }},
      {"issue scope not UTF-8", kNotUtf8,
       [&](Outs& o) {
         return orv_identity_issue_token(id, subject.data(), 32, kBadUtf8, "a", 60, 0, &o.data, &o.len);
       }},
      {"issue scope not an array", -120,
       [&](Outs& o) {
         // Valid UTF-8 and valid JSON, so only the shape is wrong: an object where an array is
         // expected.
         return orv_identity_issue_token(id, subject.data(), 32, R"({"publish":1})", "a", 60, 0, &o.data, &o.len);
       }},
      {"issue channel not UTF-8", kNotUtf8,
       [&](Outs& o) {
         return orv_identity_issue_token(id, subject.data(), 32, "[]", kSurrogate, 60, 0, &o.data, &o.len);
       }},
      {"issue empty channel", -120,
       [&](Outs& o) { return orv_identity_issue_token(id, subject.data(), 32, "[]", "", 60, 0, &o.data, &o.len); }},
      {"issue ttl 0", -121,
       [&](Outs& o) { return orv_identity_issue_token(id, subject.data(), 32, "[]", "a", 0, 0, &o.data, &o.len); }},
      {"issue ttl max", -121,
       [&](Outs& o) {
         // Both ends of the range are refused with the same status: 0 in the case above and
         // 4294967295 here.
         return orv_identity_issue_token(id, subject.data(), 32, "[]", "a", UINT32_MAX, 0, &o.data, &o.len);
       }},
      {"issue null out length", kNullArgument,
       [&](Outs& o) { return orv_identity_issue_token(id, subject.data(), 32, "[]", "a", 60, 0, &o.data, nullptr); }},
      {"install top-bit length", kInvalidArgument,
       [&](Outs&) { return orv_identity_install_token(id, tok.data(), kTopBit); }},
      {"install 170", -121, [&](Outs&) { return orv_identity_install_token(id, tok.data(), 170); }},
      {"lookup channel not UTF-8", kNotUtf8,
       [&](Outs& o) { return orv_identity_lookup_token(id, subject.data(), 32, kOverlong, &o.data, &o.len); }},
      {"lookup subject 33", -120,
       [&](Outs& o) { return orv_identity_lookup_token(id, subject.data(), 33, "a", &o.data, &o.len); }},
      {"parse -1", kInvalidArgument, [&](Outs& o) { return orv_parse_token(tok.data(), -1, &o.text, &o.len); }},
      {"parse top-bit", kInvalidArgument,
       [&](Outs& o) { return orv_parse_token(tok.data(), kTopBit, &o.text, &o.len); }},
      {"parse 168", -121, [&](Outs& o) { return orv_parse_token(tok.data(), 168, &o.text, &o.len); }},
      {"parse null out", kNullArgument, [&](Outs& o) { return orv_parse_token(tok.data(), 169, nullptr, &o.len); }},
      {"verify top-bit", kInvalidArgument, [&](Outs& o) { return orv_verify_token(tok.data(), kTopBit, &o.flag); }},
      {"verify 0", -121, [&](Outs& o) { return orv_verify_token(tok.data(), 0, &o.flag); }},
      {"expired top-bit", kInvalidArgument,
       [&](Outs& o) { return orv_token_is_expired(tok.data(), kTopBit, &o.flag); }},
      {"expired 170", -121, [&](Outs& o) { return orv_token_is_expired(tok.data(), 170, &o.flag); }},
      {"verify_signature top-bit message", kInvalidArgument,
       [&](Outs& o) { return orv_verify_signature(subject.data(), 32, bytes("m"), kTopBit, sig.data(), 64, &o.flag); }},
      {"verify_signature null message", kNullArgument,
       [&](Outs& o) { return orv_verify_signature(subject.data(), 32, nullptr, 3, sig.data(), 64, &o.flag); }},
      {"verify_signature 65-byte signature", -120,
       [&](Outs& o) { return orv_verify_signature(subject.data(), 32, nullptr, 0, sig.data(), 65, &o.flag); }},
      {"channel hash not UTF-8", kNotUtf8, [&](Outs& o) { return orv_channel_hash(kBadUtf8, &o.u64); }},
      {"channel hash double slash", -120, [&](Outs& o) { return orv_channel_hash("a//b", &o.u64); }},
      {"channel hash 256 bytes", -120,
       [&](Outs& o) { return orv_channel_hash(std::string(256, 'c').c_str(), &o.u64); }},
      {"delegate top-bit parent", kInvalidArgument,
       [&](Outs& o) {
         // A negative length answers kInvalidArgument, while the positive but wrong 170 below
         // answers -121, so the sign is judged before the token size.
         return orv_delegate_token(id, tok.data(), kTopBit, subject.data(), 32, "[]", &o.data, &o.len);
       }},
      {"delegate 170 parent", -121,
       [&](Outs& o) { return orv_delegate_token(id, tok.data(), 170, subject.data(), 32, "[]", &o.data, &o.len); }},
      {"delegate subject 0", -120,
       [&](Outs& o) { return orv_delegate_token(id, tok.data(), 169, subject.data(), 0, "[]", &o.data, &o.len); }},
      {"delegate scope not UTF-8", kNotUtf8,
       [&](Outs& o) {
         return orv_delegate_token(id, tok.data(), 169, subject.data(), 32, kBadUtf8, &o.data, &o.len);
       }},
      {"delegate scope with NUL escape", -120,
       [&](Outs& o) {
         // The raw string keeps the escape as six ASCII characters, so the C string is not cut
         // short. Only decoding the JSON yields a NUL after "publish", and a comparison that
         // stopped there would take the scope for a valid one.
         return orv_delegate_token(id, tok.data(), 169, subject.data(), 32, R"(["publish\u0000"])", &o.data, &o.len);
       }},
      {"delegate tampered parent", -122,
       [&](Outs& o) {
         // A copy, because the other cases share tok.
         std::array<uint8_t, 169> bad = tok;
         // Flips the lowest bit of the last byte. The length stays 169, so the token passes the
         // size check and is refused for its content, with -122 instead of -121.
         bad[168] ^= 1;
         return orv_delegate_token(id, bad.data(), 169, subject.data(), 32, "[]", &o.data, &o.len);
       }},
      {"stream id not UTF-8", kNotUtf8, [&](Outs& o) { return orv_stream_id_from_label(kSurrogate, &o.u64); }},
      {"shard group null ids", kNullArgument, [&](Outs& o) { return orv_shard_group_new(nullptr, 3, 1, &o.group); }},
  };
  // The lambdas refer to the local tok and sig, so the cases have to run before this function
  // returns.
  run(cases);
}

TEST(CapiHostileDedup, IdsThatAreNotUtf8AreNotRecorded) {
  OrvRedisDedupHandle* d = orv_redis_dedup_new(2);
  for (const char* bad : {kBadUtf8, kSurrogate, kOverlong}) EXPECT_EQ(orv_redis_dedup_is_duplicate(d, bad), kNotUtf8);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(d, nullptr), kNullArgument);
  // Must come before the calls below, which record an id. Zero here shows that none of the refused
  // ids was stored.
  EXPECT_EQ(orv_redis_dedup_len(d), 0u);
  // The same id twice: the first call answers 0 and records it, the second answers 1. The handle
  // thus still works after the refusals.
  EXPECT_EQ(orv_redis_dedup_is_duplicate(d, ""), 0);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(d, ""), 1);
  orv_redis_dedup_free(d);
}

}  // namespace
}  // namespace orv::capi
