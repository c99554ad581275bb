/*
 * Tests the operator registry and the verifier with signatures made by two fixed-seed key pairs.
 * Times are passed in as plain numbers, so the edges of windows and cooldowns are hit to the
 * millisecond without waiting. Several tests compare whole messages, so rewording an error in the
 * verifier breaks them.
 */
#include "dazade/verifier.h"

#include <gtest/gtest.h>

#include "identity/entity_keypair.h"

namespace orv::dazade {
namespace {

// A seed filled with one repeated byte gives the same key on each run and lets n tell the
// operators apart.
identity::EntityKeypair operator_key(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
}

OperatorSignature sign_as(const identity::EntityKeypair& k, std::span<const uint8_t> payload) {
  auto s = k.sign(payload);
  return {k.origin_hash(), std::vector<uint8_t>(s.begin(), s.end())};
}

struct Fixture : ::testing::Test {
  identity::EntityKeypair a = operator_key(1), b = operator_key(2);
  OperatorRegistry reg;
  void SetUp() override {
    // Registered under origin_hash, the same id that sign_as writes into a signature, so the
    // lookup finds the key.
    reg.insert(a.origin_hash(), a.entity_id().bytes);
    reg.insert(b.origin_hash(), b.entity_id().bytes);
  }
};

using Registry = Fixture;

TEST_F(Registry, BundleCountsDistinctOperators) {
  std::vector<uint8_t> payload = {1, 2, 3};
  // Both signatures verify, so the refusal comes from the distinct count alone.
  std::vector<OperatorSignature> twice = {sign_as(a, payload), sign_as(a, payload)};
  auto r = reg.verify_bundle(twice, payload, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_text(), "insufficient_signatures");
  EXPECT_EQ(r.error().message, "insufficient signatures: got 1, required 2");
  std::vector<OperatorSignature> both = {sign_as(a, payload), sign_as(b, payload)};
  EXPECT_TRUE(reg.verify_bundle(both, payload, 2));
  // The registry itself lets an empty bundle pass at threshold 0; AdminVerifier rules that out by
  // raising 0 to 1.
  EXPECT_TRUE(reg.verify_bundle({}, payload, 0));
}

TEST_F(Registry, OversizedBundleRefusedBeforeAnyCheck) {
  // One more than the floor of 64. Operator 999 is not registered, so had an entry been looked at,
  // the error would be not_authorized instead.
  std::vector<OperatorSignature> junk(65, OperatorSignature{999, {}});
  auto r = reg.verify_bundle(junk, {}, 2);
  EXPECT_EQ(r.error().message, "insufficient signatures: got 65, required 2");
  // With a threshold of 65 the bundle is examined and the unknown operator named.
  EXPECT_EQ(reg.verify_bundle(junk, {}, 65).error().kind_text(), "not_authorized");
}

TEST_F(Registry, SignatureFaults) {
  std::vector<uint8_t> payload = {9};
  OperatorSignature short_sig{a.origin_hash(), std::vector<uint8_t>(63, 0)};
  EXPECT_EQ(reg.verify_signature(short_sig, payload).error().message,
            "operator " + std::to_string(a.origin_hash()) + " signature invalid: signature is not 64 bytes (got 63)");
  // Still 63 bytes long, so this also pins that registration is checked before length.
  short_sig.operator_id = 5;
  EXPECT_EQ(reg.verify_signature(short_sig, payload).error().message,
            "operator 5 is not registered in the cluster's operator policy");
  auto other = sign_as(a, std::vector<uint8_t>{8});
  EXPECT_EQ(reg.verify_signature(other, payload).error().kind_text(), "signature_invalid");
  OperatorRegistry bad;
  bad.insert(7, {});  // not a valid point
  EXPECT_NE(bad.verify_signature({7, std::vector<uint8_t>(64, 1)}, payload).error().message.find(kSignatureFailed),
            std::string::npos);
}

using Verifier = Fixture;

TEST_F(Verifier, FreshnessWindowsAreInclusive) {
  AdminVerifier v(reg, 1);
  const auto e = AdminEvent::node_event(AdminEventKind::Cordon, 1);
  const uint64_t now = 1'000'000'000;
  // Each envelope is signed for its own issue time, so the window alone decides the outcome.
  auto at = [&](uint64_t issued) {
    return v.check_admin(e, sign_as(a, admin_signing_payload(e, issued)), issued, now);
  };
  EXPECT_TRUE(at(now - 300'000));
  EXPECT_EQ(at(now - 300'001).error().kind_text(), "envelope_expired");
  EXPECT_EQ(at(now - 300'001).error().message,
            "signed envelope expired — issued 999699999 ms, verified at 1000000000 ms, max age 300000 ms");
  EXPECT_TRUE(at(now + 30'000));
  EXPECT_EQ(at(now + 30'001).error().kind_text(), "envelope_from_future");
}

TEST_F(Verifier, IceSentinelWinsOverEverything) {
  AdminVerifier v(reg, 2);
  auto thaw = *IceAction::from_event(AdminEvent::thaw_cluster());
  // The empty bundle and the issue time of 0 would fail later checks as well; the sentinel is
  // reported first.
  auto r = v.check_ice({}, thaw, 0, kSimulationRequired, 10'000'000'000);
  EXPECT_EQ(r.error().kind_text(), "simulation_required");
}

TEST_F(Verifier, CooldownBlocksSameNodeOnly) {
  AdminVerifier v(reg, 1);
  BlastHash h{};
  h[0] = 1;
  const uint64_t now = 5'000'000;
  auto ice = [&](AdminEvent e, uint64_t t) {
    auto act = *IceAction::from_event(std::move(e));
    std::vector<OperatorSignature> sigs = {sign_as(a, ice_proposal_signing_payload(act, t, h))};
    return v.check_ice(sigs, act, t, h, t);
  };
  ASSERT_TRUE(ice(AdminEvent::force_cutover(1, 7), now));
  // A different action and chain but the same node 7, whose slot is stamped until 5000000 + 300000
  // = 5300000.
  auto r = ice(AdminEvent::force_evict_replica(2, 7), now + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ICE cooldown active: target Some(7) blocked until 5300000 ms (verifier observed 5000001 ms)");
  // Node 7's cooldown does not hold back a cluster-wide action. This one stamps the cluster slot,
  // which then blocks kill_migration but not the thaw.
  EXPECT_TRUE(ice(AdminEvent::freeze_cluster(duration_from_ms(1)), now + 2));
  EXPECT_EQ(ice(AdminEvent::kill_migration(3), now + 3).error().kind_text(), "ice_cooldown_active");
  EXPECT_TRUE(ice(AdminEvent::thaw_cluster(), now + 4));
  // The slot opens at exactly 5300000; the eviction refused at 5000001 did not push it back.
  EXPECT_TRUE(ice(AdminEvent::force_evict_replica(2, 7), now + 300'000));
}

TEST_F(Verifier, ThresholdZeroMeansOne) {
  AdminVerifier v(reg, 0);
  EXPECT_EQ(v.threshold(), 1u);
  BlastHash h{};
  h[3] = 3;
  // A thaw skips the cooldown step, so the call gets as far as the signature count.
  auto act = *IceAction::from_event(AdminEvent::thaw_cluster());
  EXPECT_EQ(v.check_ice({}, act, 1, h, 1).error().message, "insufficient signatures: got 0, required 1");
}

}  // namespace
}  // namespace orv::dazade
