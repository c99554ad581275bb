/*
 * Tests delegation chains and the invocation check built on them, both against a fixed time
 * instead of the wall clock. The chain tests sign links by hand with fresh keys, then spoil a
 * link, the root or the presenter and compare the error kind. The invocation tests share a fixture
 * that plays the device: it holds a one-link root to device chain, signs 80-byte envelopes and
 * owns the clock the verifier reads. A verifier remembers nonces and revocation floors between
 * calls, so the order of calls within a test matters.
 */
#include "identity/delegation_chain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/hash.h"
#include "common/le.h"
#include "identity/invoke_delegation.h"
#include "identity/token_chain.h"
#include "support/temp_dir.h"

namespace orv::identity {
namespace {

constexpr uint64_t kNow = 1'800'000'000;

// Random keys, new for each instance, so no test may depend on key bytes. In a two-link chain root
// signs for device and device signs for agent.
struct Keys {
  EntityKeypair root = EntityKeypair::generate();
  EntityKeypair device = EntityKeypair::generate();
  EntityKeypair agent = EntityKeypair::generate();
};

// Works on a copy, so the caller's token stays as it was. The issuer is set before signed_bytes()
// is taken and the signature is written last; a field changed after this call needs a new
// signature.
PermissionToken sign(const EntityKeypair& by, PermissionToken t) {
  t.issuer = by.entity_id();
  t.signature = by.sign(t.signed_bytes());
  return t;
}

// The window runs from 100 s before kNow to 3600 s after it, so the link is still valid when a
// test moves the clock on by 61 s. The issuer generation is left at its default of 0, which is why
// a floor of 1 revokes these links.
PermissionToken link(const EntityKeypair& by, const EntityId& to, uint8_t depth, uint32_t scope = kGatewayDelegationScope) {
  PermissionToken t;
  t.subject = to;
  t.scope = scope;
  t.channel_hash = gateway_delegation_channel_hash();
  t.not_before = kNow - 100;
  t.not_after = kNow + 3600;
  t.delegation_depth = depth;
  t.nonce = 1;
  return sign(by, t);
}

TEST(DelegationChainTest, ChannelHashIsXxh3OfTheName) {
  // The name is spelled out here rather than taken from the constant, so that a change to the
  // constant fails the test.
  EXPECT_EQ(gateway_delegation_channel_hash(), hash::xxh3_64(hash::as_bytes("orv.mcp.capability-invoke")));
}

TEST(DelegationChainTest, FromBytesShapes) {
  Keys k;
  auto one = link(k.root, k.device.entity_id(), 4);
  std::vector<PermissionToken> nine(9, one);
  // Nine links have to encode here as well, so that the refusal below comes from from_bytes.
  auto bytes_of = [](std::vector<PermissionToken> links) { return *encode_chain(links); };
  auto good = bytes_of({one, one});
  auto ok = DelegationChain::from_bytes(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->links().size(), 2u);
  EXPECT_EQ(ok->to_bytes(), good);
  // Two links take 1 + 2 * 169 = 339 bytes. The count byte still says 2 in both variants, so 340
  // and 338 bytes are refused on length alone.
  auto longer = good;
  longer.push_back(0);
  auto shorter = good;
  shorter.pop_back();
  auto zero = std::vector<uint8_t>{0};
  for (const auto& b : {std::vector<uint8_t>{}, zero, bytes_of(nine), longer, shorter}) {
    auto r = DelegationChain::from_bytes(b);
    ASSERT_FALSE(r) << b.size();
    EXPECT_EQ(r.error().message, "invalid token format");
  }
  EXPECT_FALSE(DelegationChain::from_links({}));
  EXPECT_FALSE(DelegationChain::from_links(nine));
}

TEST(DelegationChainTest, VerifyChecksInOrder) {
  Keys k;
  const EntityId dev = k.device.entity_id();
  const EntityId agent = k.agent.entity_id();
  // from_links looks at the number of links only, so chains that cannot verify can still be built
  // for the cases below.
  auto two = [&](PermissionToken parent, PermissionToken child) {
    return *DelegationChain::from_links({parent, child});
  };
  const auto root_link = link(k.root, dev, 4);
  const auto agent_link = link(k.device, agent, 3);
  ASSERT_TRUE(two(root_link, agent_link).verify(agent, k.root.entity_id(), nullptr, 0, kNow));

  // Edits first and signs afterwards. Without the new signature an edited link could fail as
  // InvalidSignature and hide the check that the case is aimed at.
  auto tweak = [&](PermissionToken t, const EntityKeypair& by, auto&& edit) {
    edit(t);
    return sign(by, t);
  };
  IssuerRevocations floors;
  // A floor of 0 must not revoke generation 0: the cases below run with it and still have to
  // report their own kinds, not Revoked.
  floors.raise(k.device.entity_id(), 0);
  struct Case {
    std::string what;
    DelegationChain chain;
    EntityId presenter;
    TokenErrorKind kind;
    uint64_t skew = 0;
  };
  auto bad_sig = agent_link;
  // Changed after signing and not signed again, unlike the links that go through tweak.
  bad_sig.signature[0] ^= 1;
  const std::vector<Case> cases = {
      {"other root", two(link(k.agent, dev, 4), link(k.device, agent, 3)), agent, TokenErrorKind::NotAuthorized},
      {"other presenter", two(root_link, agent_link), dev, TokenErrorKind::NotAuthorized},
      {"bad signature", two(root_link, bad_sig), agent, TokenErrorKind::InvalidSignature},
      {"not yet", two(root_link, tweak(agent_link, k.device, [](auto& t) { t.not_before = kNow + 1; })), agent,
       TokenErrorKind::NotYetValid},
      {"expired", two(root_link, tweak(agent_link, k.device, [](auto& t) { t.not_after = kNow; })), agent,
       TokenErrorKind::Expired},
      {"too long", two(tweak(root_link, k.root, [](auto& t) { t.not_after = t.not_before + kMaxTokenTtlSecs + 1; }),
                       agent_link),
       agent, TokenErrorKind::TtlTooLong},
      {"other channel", two(root_link, tweak(agent_link, k.device, [](auto& t) { t.channel_hash ^= 1; })), agent,
       TokenErrorKind::NotAuthorized},
      {"no subscribe", two(root_link, tweak(agent_link, k.device, [](auto& t) { t.scope = scope::kDelegate; })),
       agent, TokenErrorKind::NotAuthorized},
      {"parent cannot delegate",
       two(tweak(root_link, k.root, [](auto& t) { t.scope = scope::kSubscribe; }), agent_link), agent,
       TokenErrorKind::DelegationNotAllowed},
      {"depth not below", two(root_link, tweak(agent_link, k.device, [](auto& t) { t.delegation_depth = 4; })),
       agent, TokenErrorKind::NotAuthorized},
      {"window outside", two(root_link, tweak(agent_link, k.device, [](auto& t) { t.not_after = kNow + 3601; })),
       agent, TokenErrorKind::NotAuthorized},
      {"broken link", two(root_link, link(k.agent, agent, 3)), agent, TokenErrorKind::NotAuthorized},
  };
  for (const Case& c : cases) {
    auto r = c.chain.verify(c.presenter, k.root.entity_id(), &floors, c.skew, kNow);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
  }
  // A wildcard link needs no channel; skew widens both ends.
  auto wild = two(root_link, tweak(agent_link, k.device, [](auto& t) {
                    t.scope = scope::kSubscribe | scope::kWildcard;
                    t.channel_hash = 42;
                  }));
  EXPECT_TRUE(wild.verify(agent, k.root.entity_id(), nullptr, 0, kNow));
  auto expired = two(root_link, tweak(agent_link, k.device, [](auto& t) { t.not_after = kNow; }));
  // With no skew this link is the "expired" case, because the end of the window is exclusive. One
  // second of skew moves the end to kNow + 1, which is just enough.
  EXPECT_TRUE(expired.verify(agent, k.root.entity_id(), nullptr, 1, kNow));

  // Floors: one on the device's issuer generation revokes the agent link;
  // one on the leaf's own key revokes a one-link grant.
  floors.raise(k.device.entity_id(), 1);
  // Only the device has a floor, so the root's link is not what fails here. The agent link is
  // issued by the device at generation 0, below the floor of 1.
  auto revoked = two(root_link, agent_link).verify(agent, k.root.entity_id(), &floors, 0, kNow);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind, TokenErrorKind::Revoked);
  // The issuer of this link is the root, which has no floor. The refusal can therefore only come
  // from the floor on the leaf's key, and the last check shows the same grant passing without
  // floors.
  auto grant = *DelegationChain::from_links({root_link});
  auto leaf_floor = grant.verify(dev, k.root.entity_id(), &floors, 0, kNow);
  ASSERT_FALSE(leaf_floor);
  EXPECT_EQ(leaf_floor.error().kind, TokenErrorKind::Revoked);
  EXPECT_TRUE(grant.verify(dev, k.root.entity_id(), nullptr, 0, kNow));
}

TEST(DelegationChainTest, IssueGatewayGrant) {
  Keys k;
  auto g = DelegationChain::issue_gateway_grant(k.root, 3, k.device.entity_id(), 600, 4, kNow);
  ASSERT_TRUE(g);
  const PermissionToken& t = g->links().front();
  // Subscribe and delegate or-ed together, pinned as a number because the scope is part of the
  // token.
  EXPECT_EQ(t.scope, 10u);
  EXPECT_EQ(t.issuer_generation, 3u);
  EXPECT_EQ(t.not_before, kNow);
  EXPECT_EQ(t.not_after, kNow + 600);
  EXPECT_EQ(t.delegation_depth, 4);
  EXPECT_TRUE(g->verify(k.device.entity_id(), k.root.entity_id(), nullptr, 0, kNow));
  // The lifetime must lie in 1..kMaxTokenTtlSecs. Both refused neighbours, 0 and the maximum + 1,
  // are tried, and the maximum itself is accepted.
  auto zero = DelegationChain::issue_gateway_grant(k.root, 0, k.device.entity_id(), 0, 4, kNow);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "token TTL must be > 0 seconds");
  EXPECT_FALSE(DelegationChain::issue_gateway_grant(k.root, 0, k.device.entity_id(), kMaxTokenTtlSecs + 1, 4, kNow));
  EXPECT_TRUE(DelegationChain::issue_gateway_grant(k.root, 0, k.device.entity_id(), kMaxTokenTtlSecs, 4, kNow));
}

// ---- invocation check ----

struct InvokeFixture {
  Keys k;
  // Atomic because the verifier may read the clock from several threads at once.
  std::atomic<uint64_t> now{kNow};
  std::vector<uint8_t> chain;

  InvokeFixture() { chain = *encode_chain(std::vector{link(k.root, k.device.entity_id(), 4)}); }

  InvokeDelegationSettings settings(uint64_t window = 30) {
    InvokeDelegationSettings s;
    s.root = k.root.entity_id();
    s.signature_window_secs = window;
    // The clock holds a pointer to this fixture, so the fixture must outlive any verifier made
    // from these settings. Setting `now` moves time for a verifier that already exists.
    s.clock = [this] { return now.load(); };
    return s;
  }
  // Layout: issued_at in bytes 0..7, nonce in 8..15, both little-endian, then the 64-byte
  // signature in 16..79. The device signs because it is the leaf of the fixture's chain. The
  // default service and body are the ones call() verifies with; other values give a signature that
  // does not match.
  std::vector<uint8_t> envelope(uint64_t issued_at, uint64_t nonce, std::string_view service = "svc",
                                std::string_view body = "body") {
    std::vector<uint8_t> e(80);
    le::put64(e.data(), issued_at);
    le::put64(e.data() + 8, nonce);
    auto b = hash::as_bytes(body);
    auto sig = k.device.sign(invoke_delegation_signing_payload(service, b, issued_at, nonce));
    std::copy(sig.begin(), sig.end(), e.begin() + 16);
    return e;
  }
  Result<EntityId, InvokeDelegationError> call(InvokeDelegationVerifier& v, std::span<const uint8_t> env,
                                               std::span<const uint8_t> chain_bytes) {
    return v.verify("svc", hash::as_bytes("body"), chain_bytes, env);
  }
  Result<EntityId, InvokeDelegationError> call(InvokeDelegationVerifier& v, std::span<const uint8_t> env) {
    return call(v, env, chain);
  }
};

TEST(InvokeDelegationTest, PayloadLayout) {
  auto p = invoke_delegation_signing_payload("ab", hash::as_bytes("xyz"), 0x0102, 0x0304);
  // The fixed part is 17 bytes of prefix, two 4-byte lengths and two 8-byte integers: 17 + 8 + 16
  // = 41. With "ab" and "xyz" the lengths sit at 17 and 23, the texts at 21 and 27, the time at 30
  // and the nonce at 38.
  ASSERT_EQ(p.size(), 41u + 2 + 3);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 17), "orv-mcp-invoke-v1");
  EXPECT_EQ(le::u32(p.data() + 17), 2u);
  EXPECT_EQ(std::string(p.begin() + 21, p.begin() + 23), "ab");
  EXPECT_EQ(le::u32(p.data() + 23), 3u);
  EXPECT_EQ(le::u64(p.data() + 30), 0x0102u);
  EXPECT_EQ(le::u64(p.data() + 38), 0x0304u);
}

TEST(InvokeDelegationTest, WindowEnvelopeChainAndReplay) {
  InvokeFixture f;
  InvokeDelegationVerifier v(f.settings(30));
  // Both edges of the window are inclusive. These calls also store nonces 1 and 2, and the
  // "replay" case below relies on nonce 1.
  EXPECT_EQ(*f.call(v, f.envelope(kNow - 30, 1)), f.k.device.entity_id());
  EXPECT_EQ(*f.call(v, f.envelope(kNow + 30, 2)), f.k.device.entity_id());
  struct Case {
    std::string what;
    std::vector<uint8_t> env;
    std::vector<uint8_t> chain;
    std::string text;
  };
  auto short_env = f.envelope(kNow, 3);
  short_env.pop_back();
  auto long_env = f.envelope(kNow, 3);
  long_env.push_back(0);
  auto forged = f.envelope(kNow, 3);
  // Byte 20 lies inside the signature, so the time and nonce stay intact and only the signature
  // check can fail.
  forged[20] ^= 1;
  auto chain0 = f.chain;
  chain0[0] = 0;
  auto chain9 = f.chain;
  // The count byte claims nine links while the bytes still hold one.
  chain9[0] = 9;
  auto chain_plus = f.chain;
  chain_plus.push_back(0);
  const std::vector<Case> cases = {
      {"31 s ago", f.envelope(kNow - 31, 3), f.chain, "delegation signature timestamp outside the accepted window"},
      {"31 s ahead", f.envelope(kNow + 31, 3), f.chain, "delegation signature timestamp outside the accepted window"},
      {"79", short_env, f.chain, "malformed delegation signature envelope"},
      {"81", long_env, f.chain, "malformed delegation signature envelope"},
      {"count 0", f.envelope(kNow, 3), chain0, "malformed delegation chain"},
      {"count 9", f.envelope(kNow, 3), chain9, "malformed delegation chain"},
      {"length +1", f.envelope(kNow, 3), chain_plus, "malformed delegation chain"},
      {"forged", forged, f.chain, "delegation signature does not verify against the chain leaf"},
      {"replay", f.envelope(kNow - 30, 1), f.chain, "delegation nonce already seen (replay)"},
  };
  // Most cases share nonce 3, yet each must give its own text and not the replay one.
  for (const Case& c : cases) {
    auto r = f.call(v, c.env, c.chain);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.text) << c.what;
  }
  // The entry lives 2W + 1 s: at now + 61 it is gone and a still-fresh
  // envelope with the same nonce passes again.
  f.now = kNow + 60;
  // An envelope stamped kNow + 30 is accepted at kNow and stays fresh up to kNow + 60, so its
  // nonce must still be known then. The entry ends one second later, and this refused replay does
  // not extend it.
  EXPECT_FALSE(f.call(v, f.envelope(kNow + 30, 1)));
  f.now = kNow + 61;
  EXPECT_TRUE(f.call(v, f.envelope(kNow + 31, 1)));
}

TEST(InvokeDelegationTest, ChainFailuresNameTheKind) {
  InvokeFixture f;
  InvokeDelegationSettings s = f.settings();
  auto other = EntityKeypair::generate();
  // The chain itself is intact; only the root that the verifier expects differs.
  s.root = other.entity_id();
  InvokeDelegationVerifier v(s);
  auto r = f.call(v, f.envelope(kNow, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InvokeDelegationErrorKind::ChainInvalid);
  EXPECT_EQ(r.error().message, "delegation chain does not verify: NotAuthorized");
}

TEST(InvokeDelegationTest, FloorsComeFromTheStoreAndNeverDrop) {
  InvokeFixture f;
  orv::testing::TempDir dir;
  const auto store = dir / "delegation-revocations.json";
  // The temporary stream closes at the end of its statement, so the text is fully written before
  // the next call reads the store.
  auto write = [&](const std::string& text) {
    std::ofstream(store) << text;
    ::chmod(store.c_str(), 0600);
  };
  InvokeDelegationSettings s = f.settings();
  s.revocation_store = store;
  std::atomic<int> verified{0};
  // Runs on accepted calls only: the count is 1 after the first call and still 1 after the three
  // refusals at the end.
  s.on_verified = [&](const std::string& service, const EntityId& leaf, const EntityId& root) {
    EXPECT_EQ(service, "svc");
    EXPECT_EQ(leaf, f.k.device.entity_id());
    EXPECT_EQ(root, f.k.root.entity_id());
    ++verified;
  };
  InvokeDelegationVerifier v(s);
  // A missing file is "nothing revoked".
  EXPECT_TRUE(f.call(v, f.envelope(kNow, 1)));
  EXPECT_EQ(verified, 1);
  // The root's generation-0 grant falls below a floor of 1.
  write("{\"floors\": [{\"issuer\": \"0x" + f.k.root.entity_id().to_hex() + "\", \"generation\": 1}]}");
  // The same verifier picks up the new file without being rebuilt. Each call uses a new nonce, so
  // a replay cannot be the reason for a refusal.
  auto r = f.call(v, f.envelope(kNow, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "delegation chain does not verify: Revoked");
  // Deleting the file, or making it unreadable, keeps the floor.
  std::filesystem::remove(store);
  EXPECT_FALSE(f.call(v, f.envelope(kNow, 3)));
  // Dropping one digit leaves 63, which makes the store corrupt. The floor of 1 read earlier must
  // survive this.
  write("{\"floors\": [{\"issuer\": \"" + f.k.root.entity_id().to_hex().substr(1) + "\", \"generation\": 0}]}");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(f.call(v, f.envelope(kNow, 4)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("orv wrap: revocation store unreadable (revocation store at " + store.string() +
                     " is corrupt: issuer must be 64 hex chars, got 63); keeping last-known floors\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(verified, 1);
}

TEST(InvokeDelegationTest, ABadStoreFromTheStartRefusesEveryone) {
  InvokeFixture f;
  orv::testing::TempDir dir;
  const auto store = dir / "delegation-revocations.json";
  // The whole file is ignored for one bad issuer, so before any good read
  // there are no floors to trust: refuse until there are.
  std::ofstream(store) << "{\"floors\": [{\"issuer\": \"" << std::string(63, 'a') << "\", \"generation\": 1}]}";
  ::chmod(store.c_str(), 0600);
  InvokeDelegationSettings s = f.settings();
  s.revocation_store = store;
  InvokeDelegationVerifier v(s);
  ::testing::internal::CaptureStderr();
  auto r = f.call(v, f.envelope(kNow, 1));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InvokeDelegationErrorKind::FloorsUnavailable);
  // Truncating keeps the existing file and its 0600 mode, so no second chmod is needed.
  std::ofstream(store, std::ios::trunc) << "{\"floors\": []}";
  // The same nonce passes now, so the refused call did not use it up.
  EXPECT_TRUE(f.call(v, f.envelope(kNow, 1)));
}

TEST(InvokeDelegationTest, ConcurrentSameNonceAcceptsOne) {
  InvokeFixture f;
  InvokeDelegationVerifier v(f.settings());
  // One envelope shared by all threads. Looking up the nonce and storing it must be a single step,
  // or two threads could both find it unused.
  const auto env = f.envelope(kNow, 77);
  std::atomic<int> ok{0}, replay{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto r = f.call(v, env);
      if (r) ++ok;
      else if (r.error().kind == InvokeDelegationErrorKind::Replay) ++replay;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  // The other 15 must fail as Replay in particular; a failure of another kind would leave this
  // count short.
  EXPECT_EQ(replay, 15);
}

// The cache has one bound for all leaves together; one leaf's nonces are
// not capped on their own, and expiry frees what they held.
TEST(InvokeDelegationTest, OneBoundForTheWholeCache) {
  InvokeFixture f;
  InvokeDelegationVerifier v(f.settings());
  constexpr uint64_t kMany = 12'000;
  for (uint64_t n = 0; n < kMany; ++n) {
    ASSERT_TRUE(f.call(v, f.envelope(kNow, n))) << n;
  }
  EXPECT_EQ(v.seen_nonces(), kMany);
  // An early nonce is still known after 12,000 entries, so none was pushed out to make room.
  auto again = f.call(v, f.envelope(kNow, 5));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, InvokeDelegationErrorKind::Replay);
  f.now = kNow + 61;
  EXPECT_TRUE(f.call(v, f.envelope(kNow + 40, 1)));
  // All the old entries ended at kNow + 61, and the call that stored the new nonce also dropped
  // them, leaving one.
  EXPECT_EQ(v.seen_nonces(), 1u);
}

}  // namespace
}  // namespace orv::identity
