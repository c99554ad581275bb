/*
 * Pins down the byte layout of snapshots and subscription bindings and checks what take_snapshot
 * reads from a registered daemon. Layout tests build a snapshot with snapshot_of, encode it,
 * compare sizes and single offsets, and decode it again. Tests of defects start from bytes known
 * to decode, damage a fresh copy for each row and expect a refusal. The registry test instead runs
 * events through a small counting daemon and snapshots the result.
 */
#include "compute/state_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "compute/test_keys.h"

namespace orv::compute {
namespace {

using testing::keypair;

// Fills the head so that decoding accepts it: its origin hash belongs to the same key as
// entity_id, and its sequence equals through_seq. The other two link values differ from each
// other, so swapped fields would show in a round trip.
StateSnapshot snapshot_of(const identity::EntityKeypair& kp, uint64_t seq, std::vector<uint8_t> state = {},
                          std::vector<uint8_t> bindings = {}) {
  StateSnapshot s;
  s.entity_id = kp.entity_id();
  s.through_seq = seq;
  s.head_link = CausalLink{kp.origin_hash(), 0x55, seq, 0x1234};
  s.created_at_ns = 1'700'000'000'000'000'000ULL;
  s.state = std::make_shared<const std::vector<uint8_t>>(std::move(state));
  s.bindings_bytes = std::move(bindings);
  return s;
}

// Gives an envelope of the right form and size. The tests here only encode, decode and compare it;
// none opens it.
identity::IdentityEnvelope sealed_for_target(const identity::EntityKeypair& kp) {
  identity::X25519Public target{};
  target.fill(9);
  identity::Context32 ctx{};
  auto env = identity::seal_identity(kp, target, ctx);
  EXPECT_TRUE(env.has_value());
  return *env;
}

TEST(StateSnapshot, EmptySnapshotIs94BytesWithFlagZero) {
  auto kp = keypair(1);
  auto bytes = snapshot_of(kp, 0).try_to_bytes();
  ASSERT_TRUE(bytes);
  // 89 header bytes, 4 for the bindings length and 1 for the envelope flag, which is therefore the
  // last byte, at 93.
  ASSERT_EQ(bytes->size(), 94u);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "CDS1");
  EXPECT_EQ((*bytes)[4], 2);
  EXPECT_EQ((*bytes)[93], 0);
}

TEST(StateSnapshot, EnvelopeAdds209Bytes) {
  auto kp = keypair(2);
  auto s = snapshot_of(kp, 0);
  s.envelope = sealed_for_target(kp);
  auto bytes = s.try_to_bytes();
  ASSERT_TRUE(bytes);
  // 94 + 209 = 303. The flag at 93 turns to 1, and the envelope's own format byte follows at 94.
  ASSERT_EQ(bytes->size(), 303u);
  EXPECT_EQ((*bytes)[93], 1);
  EXPECT_EQ((*bytes)[94], 1);
  auto back = StateSnapshot::from_bytes(*bytes);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->envelope);
  EXPECT_EQ(*back->envelope, *s.envelope);
}

TEST(StateSnapshot, RoundTripKeepsFieldsAndDropsObservedOrigins) {
  auto kp = keypair(3);
  auto s = snapshot_of(kp, 41, {1, 2, 3, 4, 5}, {9, 8});
  // observed is for local use, so this entry must neither add to the 94 + 5 + 2 = 101 bytes nor
  // come back from decoding.
  s.observed[77] = 5;
  auto bytes = s.try_to_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 94u + 5 + 2);
  auto back = StateSnapshot::from_bytes(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entity_id, s.entity_id);
  EXPECT_EQ(back->through_seq, 41u);
  EXPECT_EQ(back->head_link, s.head_link);
  EXPECT_EQ(back->created_at_ns, s.created_at_ns);
  EXPECT_EQ(*back->state, *s.state);
  EXPECT_EQ(back->bindings_bytes, s.bindings_bytes);
  EXPECT_FALSE(back->envelope);
  EXPECT_EQ(back->version, 2);
  EXPECT_TRUE(back->observed.empty());
}

TEST(StateSnapshot, DefectiveBytesAreRefused) {
  auto kp = keypair(4);
  // With 3 state bytes and 1 of bindings this is 98 bytes long: state at 89, bindings length at
  // 92, bindings at 96, flag at 97. The offsets in the rows below rely on these sizes.
  auto good = *snapshot_of(kp, 7, {1, 2, 3}, {4}).try_to_bytes();
  auto with_env = snapshot_of(kp, 7);
  // No state or bindings here, which puts the flag at 93 and the envelope format at 94.
  with_env.envelope = sealed_for_target(kp);
  auto good_env = *with_env.try_to_bytes();
  // Both inputs must decode untouched, or the refusals below would prove nothing about the edits.
  ASSERT_TRUE(StateSnapshot::from_bytes(good));
  ASSERT_TRUE(StateSnapshot::from_bytes(good_env));

  using Edit = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    bool envelope;
    Edit edit;
  };
  // Each length edit overshoots what is left: a state length of 255 meets 9 remaining bytes, a
  // bindings length of 255 only 2. Changing the version to 3 makes the decoder look for a payload
  // length after the flag, where the input has ended. Flipping a bit at 37 turns through_seq 7
  // into 6 while the head still says 7.
  const Case cases[] = {
      {"flag byte dropped", false, [](auto& b) { b.pop_back(); }},
      {"one byte appended", false, [](auto& b) { b.push_back(0); }},
      {"envelope byte dropped", true, [](auto& b) { b.pop_back(); }},
      {"envelope byte appended", true, [](auto& b) { b.push_back(0); }},
      {"version 1", false, [](auto& b) { b[4] = 1; }},
      {"version 3", false, [](auto& b) { b[4] = 3; }},
      {"other magic", false, [](auto& b) { b[0] = 'X'; }},
      {"flag 2", false, [](auto& b) { b.back() = 2; }},
      {"envelope format 2", true, [](auto& b) { b[94] = 2; }},
      {"state length past end", false, [](auto& b) { b[85] = 0xff; }},
      {"bindings length past end", false, [](auto& b) { b[89 + 3] = 0xff; }},
      {"through_seq not the head", false, [](auto& b) { b[37] ^= 1; }},
      {"entity does not hash to the origin", false, [](auto& b) { b[5] ^= 1; }},
      {"shorter than the header", false, [](auto& b) { b.resize(88); }},
  };
  for (const auto& c : cases) {
    auto b = c.envelope ? good_env : good;
    c.edit(b);
    EXPECT_FALSE(StateSnapshot::from_bytes(b)) << c.name;
  }
}

// Each event raises count and outputs it as a single byte, so the state and the last output
// payload carry the same number and both are easy to predict.
struct Counter : MeshDaemon {
  bool stateless = false;
  uint8_t count = 0;
  std::string name() const override { return "counter"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent&) override {
    ++count;
    return std::vector<std::vector<uint8_t>>{{count}};
  }
  std::optional<std::vector<uint8_t>> snapshot() const override {
    if (stateless) return std::nullopt;
    return std::vector<uint8_t>{count};
  }
};

TEST(StateSnapshot, TakenFromARegisteredDaemon) {
  DaemonRegistry registry;
  auto kp = std::make_shared<identity::EntityKeypair>(keypair(6));
  const uint64_t origin = kp->origin_hash();
  auto missing = take_snapshot(registry, origin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "daemon not found: " + hex_u64(origin));

  auto daemon = std::make_unique<Counter>();
  // The registry takes over ownership below; this plain pointer is valid only while the daemon
  // lives there, and serves to switch it to stateless later.
  auto* counter = daemon.get();
  registry.register_host(DaemonHost(std::move(daemon), kp));
  CausalEvent in;
  // Origin 0x77 at sequence 4. The event is appended twice, so the daemon's own chain reaches 2
  // while the sequence observed for 0x77 stays 4.
  in.link = CausalLink{0x77, 0, 4, 0};
  ASSERT_TRUE(causal_append(registry, origin, in));
  ASSERT_TRUE(causal_append(registry, origin, in));

  const SubscriptionBinding sub{*wire::ChannelName::parse("feed"), 42, std::nullopt};
  ASSERT_TRUE(registry.add_binding(origin, sub));
  auto taken = take_snapshot(registry, origin);
  ASSERT_TRUE(taken && *taken);
  const StateSnapshot& s = **taken;
  EXPECT_EQ(*s.state, std::vector<uint8_t>{2});
  EXPECT_EQ(s.through_seq, 2u);
  EXPECT_EQ(s.head_link.sequence, 2u);
  EXPECT_EQ(s.head_link.origin_hash, origin);
  EXPECT_EQ(s.observed.at(0x77), 4u);
  EXPECT_GT(s.created_at_ns, 0u);
  EXPECT_EQ(s.bindings_bytes, encode_bindings({sub}));
  // The last output's payload, so the chain goes on from it after a restore.
  EXPECT_EQ(s.head_payload, std::vector<uint8_t>{2});
  // What is taken is readable again: the identity checks hold.
  auto back = StateSnapshot::from_bytes(*s.try_to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->head_link, s.head_link);

  // The same registered daemon now has nothing to save: the call still succeeds, but with an empty
  // optional, unlike the error for an unknown origin.
  counter->stateless = true;
  auto none = take_snapshot(registry, origin);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(StateSnapshot, HeadPayloadMakesVersion3AndAnEmptyOneKeepsVersion2) {
  auto kp = keypair(8);
  auto plain = snapshot_of(kp, 3, {1});
  auto with_head = plain;
  with_head.head_payload = {9, 8, 7};
  auto v2 = *plain.try_to_bytes();
  auto v3 = *with_head.try_to_bytes();
  // 94 + 1 state byte. The head payload adds its 4-byte length and 3 bytes, making 102.
  ASSERT_EQ(v2.size(), 95u);
  EXPECT_EQ(v2[4], 2);
  ASSERT_EQ(v3.size(), 95u + 4 + 3);
  EXPECT_EQ(v3[4], 3);
  // Version 2 bytes plus the payload's u32 length and the payload.
  EXPECT_TRUE(std::equal(v2.begin() + 5, v2.end(), v3.begin() + 5));
  EXPECT_EQ(std::vector<uint8_t>(v3.end() - 7, v3.end()), (std::vector<uint8_t>{3, 0, 0, 0, 9, 8, 7}));
  auto back2 = StateSnapshot::from_bytes(v2);
  ASSERT_TRUE(back2);
  EXPECT_TRUE(back2->head_payload.empty());
  auto back3 = StateSnapshot::from_bytes(v3);
  ASSERT_TRUE(back3);
  EXPECT_EQ(back3->head_payload, with_head.head_payload);
  EXPECT_EQ(back3->version, 3);
  EXPECT_EQ(*back3->state, std::vector<uint8_t>{1});

  with_head.envelope = sealed_for_target(kp);
  auto sealed = *with_head.try_to_bytes();
  // The envelope goes in before the head payload: 95 + 209 + 7 = 311 bytes.
  ASSERT_EQ(sealed.size(), 95u + 209 + 7);
  auto back = StateSnapshot::from_bytes(sealed);
  ASSERT_TRUE(back && back->envelope);
  EXPECT_EQ(back->head_payload, with_head.head_payload);

  using Edit = std::function<void(std::vector<uint8_t>&)>;
  // In these 102 bytes the payload length sits at 95 to 98 and the payload at 99 to 101. A length
  // of 4 asks for one byte more than is left. In the fourth row the input is cut to 99 bytes and
  // its length set to 0, which is refused because an empty payload has to be written as version 2.
  // In the last row version 2 leaves the 7 payload bytes as trailing data.
  const std::pair<const char*, Edit> defects[] = {
      {"payload byte dropped", [](auto& b) { b.pop_back(); }},
      {"one byte appended", [](auto& b) { b.push_back(0); }},
      {"length past the end", [](auto& b) { b[b.size() - 7] = 4; }},
      {"empty payload written as version 3", [](auto& b) { b.resize(b.size() - 3); b[b.size() - 4] = 0; }},
      {"version 2 with a payload", [](auto& b) { b[4] = 2; }},
  };
  for (const auto& [name, edit] : defects) {
    auto b = v3;
    edit(b);
    EXPECT_FALSE(StateSnapshot::from_bytes(b)) << name;
  }
}

TEST(SubscriptionBindings, BytesAsLaidOutAndReadBack) {
  std::vector<uint8_t> token(169);
  // Bytes 0 to 168 without a repeat, so a token copied from a shifted position would not compare
  // equal.
  for (size_t i = 0; i < token.size(); ++i) token[i] = uint8_t(i);
  // An empty list is written as no bytes at all, not as a count of 0, and no bytes read back as an
  // empty list.
  EXPECT_TRUE(encode_bindings({}).empty());
  const std::vector<SubscriptionBinding> one{{*wire::ChannelName::parse("abc"), 1, std::nullopt}};
  // A u32 count, then per entry a u64 publisher, a u16 name length, the name and a token flag: 4 +
  // 8 + 2 + 3 + 1 = 18 bytes.
  EXPECT_EQ(encode_bindings(one), (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 'a', 'b', 'c', 0}));
  const std::vector<SubscriptionBinding> two{one[0], {*wire::ChannelName::parse("x/y"), 0xfeed, token}};
  auto bytes = encode_bindings(two);
  // The second entry adds 8 + 2 + 1 fixed bytes, 3 of name, 2 of token length and 169 of token,
  // for 203 in all. Its flag is at 31 and the length at 32 and 33, low byte first (0xA9 is 169).
  ASSERT_EQ(bytes.size(), 18u + 11 + 3 + 2 + 169);
  EXPECT_EQ(bytes[18 + 8 + 2 + 3], 1);
  EXPECT_EQ(bytes[18 + 8 + 2 + 3 + 1], 0xA9);
  EXPECT_EQ(bytes[18 + 8 + 2 + 3 + 2], 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 169, bytes.end()), token);
  EXPECT_EQ(decode_bindings(bytes), two);
  EXPECT_EQ(decode_bindings({}), std::vector<SubscriptionBinding>{});

  // A later entry for the same publisher and channel replaces the first.
  auto dup = encode_bindings({one[0], two[1], {*wire::ChannelName::parse("abc"), 1, std::vector<uint8_t>{5}}});
  auto read = decode_bindings(dup);
  ASSERT_TRUE(read);
  // Three entries went in and two come out; the replacement keeps the first one's place, so index
  // 0 now carries the new token.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].token, std::vector<uint8_t>{5});

  using Edit = std::function<void(std::vector<uint8_t>&)>;
  const auto good = encode_bindings(one);
  // Edits work on the 18 bytes of `one`: the count is at 0 to 3, the name at 14 to 16 and the
  // token flag last. Setting byte 3 to 0xff claims 4278190081 entries, and the two slashes turn
  // "abc" into "//c".
  const std::pair<const char*, Edit> defects[] = {
      {"zero count with nothing after", [](auto& b) { b.resize(4); b[0] = 0; b.push_back(0); }},
      {"count beyond what the bytes hold", [](auto& b) { b[0] = 2; }},
      {"huge count", [](auto& b) { b[3] = 0xff; }},
      {"token flag 2", [](auto& b) { b.back() = 2; }},
      {"token length past the end", [](auto& b) { b.back() = 1; b.push_back(5); b.push_back(0); }},
      {"empty channel name", [](auto& b) { b = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }},
      {"name with an empty segment", [](auto& b) { b[14] = '/'; b[15] = '/'; }},
      {"byte after the last entry", [](auto& b) { b.push_back(0); }},
      {"shorter than a count", [](auto& b) { b.resize(3); }},
  };
  for (const auto& [name, edit] : defects) {
    auto b = good;
    edit(b);
    EXPECT_FALSE(decode_bindings(b)) << name;
  }
}

TEST(StateSnapshot, ExceedsWireFormatTexts) {
  // Filled in by hand with one more than the u32 maximum of 4294967295, so the texts are checked
  // without a 4 GiB buffer.
  SnapshotExceedsWireFormat e{2, 4294967296ULL};
  EXPECT_EQ(e.display(), "snapshot exceeds wire-format cap (state_len=2, bindings_len=4294967296, max=u32::MAX)");
  EXPECT_EQ(e.debug(), "ExceedsWireFormat { state_len: 2, bindings_len: 4294967296 }");
}

}  // namespace
}  // namespace orv::compute
