/*
 * Drives NodeContinuity with really signed attestations and checks byte forwarding, change
 * reports, resync, forget and the origin check. The fixture's row key and its attestations share
 * name, digest and node id, so a delivery item leads back to the stored row, and the sequence
 * number tells one attestation from the next. Time is passed in as fixed instants, so a lease can
 * run out without waiting.
 */
#include "sensing/node_continuity.h"

#include <gtest/gtest.h>

#include "identity/entity_keypair.h"
#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

Duration node_secs(uint64_t s) { return Duration{s, 0}; }
const Instant node_t0{1000, 0};

struct NodeContinuityFixture {
  // Must be declared before key, whose initialiser reads the node id from it; members are
  // initialised in declaration order.
  identity::EntityKeypair kp = identity::EntityKeypair::generate();
  SensingRowKey key{"t", filled(1), kp.node_id()};

  // Generation stays at 4, so two results differ in what the caller passes. The encoded bytes are
  // kept, as for an attestation that arrived from the network.
  StoredAttestation make(uint64_t sequence, Verdict v = Verdict::kPositive) {
    SensingAttestation a;
    a.interest_digest = key.interest_digest;
    a.producer = kp.node_id();
    a.epoch = 1;
    a.name = key.name;
    a.generation = 4;
    a.verdict = v;
    a.sequence = sequence;
    a.interval = node_secs(2);
    auto s = *sign_attestation(a, kp.node_id(), kp);
    auto bytes = *s.encode();
    return {s, bytes};
  }
  DeliveryItem item(const StoredAttestation& s, SensingTarget target, bool confirmed) {
    return {target, SensingSample::of(s.signed_attestation.attestation), confirmed};
  }
};

TEST(NodeContinuity, ForwardsStoredBytesOnTheFlaggedStream) {
  NodeContinuityFixture f;
  NodeContinuity nc;
  auto first = f.make(1);
  EXPECT_FALSE(nc.store_latest(f.key, first).has_value());
  // Three items but two sends, since a relay target produces none. The peers differ in the
  // confirmed flag, which selects the stream id: 0x10C03 for false, 0x0C03 for true.
  auto up = nc.continuity_update({f.item(first, SensingTarget::peer(7), false), f.item(first, SensingTarget::peer(8), true),
                                  f.item(first, SensingTarget::relay(), true)},
                                 3, node_t0);
  ASSERT_EQ(up.sends.size(), 2u);
  EXPECT_EQ(up.sends[0].peer, 7u);
  EXPECT_EQ(up.sends[0].stream_id, 0x10C03u);
  EXPECT_EQ(up.sends[1].stream_id, 0x0C03u);
  EXPECT_EQ(up.sends[0].bytes, first.bytes);
  // No item has a local target, so the tracker was never advanced.
  EXPECT_FALSE(up.changed);

  // Once a newer attestation replaced it, an item for the old one does nothing.
  auto second = f.make(2);
  auto previous = nc.store_latest(f.key, second);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->signed_attestation.attestation.sequence, 1u);
  // Both items carry sequence 1 while the store holds 2, so even the confirmed local one is
  // skipped.
  auto stale = nc.continuity_update({f.item(first, SensingTarget::peer(7), true), f.item(first, SensingTarget::local(), true)},
                                    3, node_t0);
  EXPECT_TRUE(stale.sends.empty());
  EXPECT_FALSE(stale.changed);
}

TEST(NodeContinuity, AdvancesReportChangesOnce) {
  NodeContinuityFixture f;
  NodeContinuity nc;
  auto pos = f.make(1, Verdict::kPositive);
  nc.store_latest(f.key, pos);
  // A confirming positive: the effective verdict moves from unknown.
  auto up = nc.continuity_update({f.item(pos, SensingTarget::local(), true), f.item(pos, SensingTarget::local_route(), true)},
                                 3, node_t0);
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(nc.tracker().find(f.key)->phase, ContinuityPhase::kConfirmed);
  // The row is already confirmed, so the same attestation changes nothing observable.
  auto again = nc.continuity_update({f.item(pos, SensingTarget::local(), true)}, 3, node_t0);
  EXPECT_FALSE(again.changed);
}

TEST(NodeContinuity, ResyncAndForget) {
  NodeContinuityFixture f;
  NodeContinuity nc;
  SensingTable table(8);
  // Asks for a 4 s interval under a lease that ends at node_t0 + 10 s.
  table.upsert(f.key, SensingTarget::local(), node_secs(4), node_secs(10), {}, node_t0);
  auto a = f.make(1);
  nc.store_latest(f.key, a);
  // Starts the entry at 2 s, so resync has a different interval to bring in line.
  nc.advance(f.key, a.signed_attestation.attestation, true, node_secs(2), 3, node_t0);
  // The interval goes from 2 s to 4 s but the phase stays, hence false.
  EXPECT_FALSE(nc.resync(table, f.key, node_t0));
  EXPECT_EQ(nc.tracker().find(f.key)->interval, node_secs(4));
  // The local subscriber's lease ran out: the entry goes, once.
  EXPECT_TRUE(nc.resync(table, f.key, saturating_add(node_t0, node_secs(10))));
  // The entry is already gone, so there is nothing left to remove.
  EXPECT_FALSE(nc.resync(table, f.key, saturating_add(node_t0, node_secs(10))));

  // Another row of the same node: the origin's count goes to 2, then to 1 with the first forget
  // and to 0 with the second.
  SensingRowKey sibling{"u", filled(2), f.key.target_node};
  // The attestation inside still names the fixture's row; store_latest files it by the key it is
  // given.
  nc.store_latest(sibling, f.make(1));
  nc.set_target(f.key, SensingTarget::peer(7), TargetDeliveryState{});
  EXPECT_TRUE(nc.has_target(f.key, SensingTarget::peer(7)));
  nc.forget(f.key);
  EXPECT_EQ(nc.latest(f.key), nullptr);
  EXPECT_FALSE(nc.has_target(f.key, SensingTarget::peer(7)));
  EXPECT_TRUE(nc.origin_known(f.key.target_node));
  nc.forget(sibling);
  EXPECT_FALSE(nc.origin_known(f.key.target_node));
  // A new object has no records, which takes the early return for an empty map.
  EXPECT_FALSE(NodeContinuity().has_target(f.key, SensingTarget::local()));
}

TEST(NodeContinuity, OriginCheck) {
  NodeContinuityFixture f;
  auto a = f.make(1);
  EXPECT_EQ(check_origin(a.signed_attestation, f.kp.entity_id()), OriginCheck::kOk);
  auto other = identity::EntityKeypair::generate();
  // The signature itself is intact here; the wrong identity is what gets reported.
  EXPECT_EQ(check_origin(a.signed_attestation, other.entity_id()), OriginCheck::kNodeIdMismatch);
  auto forged = a.signed_attestation;
  // Flips one bit in a copy. The node id still matches, so the check gets as far as the signature.
  forged.signature[0] ^= 1;
  EXPECT_EQ(check_origin(forged, f.kp.entity_id()), OriginCheck::kBadSignature);
}

}  // namespace
}  // namespace orv::sensing
