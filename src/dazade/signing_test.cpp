/*
 * Pins the signed bytes, the blast radius encoding and the JSON spellings of events and audit
 * records against literal values. The payload tests compare total sizes, single offsets and hex
 * tails, since the variable part sits at the end. Other tests render JSON and compare it whole or
 * search for a fragment, and one encodes and decodes a list of events. A failure here means that
 * bytes or text which other nodes rebuild or read have changed.
 */
#include "dazade/signing.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "dazade/records.h"

namespace orv::dazade {
namespace {

// Hex of the last n bytes; n must not exceed the vector's size, as span::last requires.
std::string tail_hex(const std::vector<uint8_t>& v, size_t n) {
  return hex::encode(std::span<const uint8_t>(v).last(n));
}

TEST(SigningPayload, ThawClusterAtOneIsTwentyNineBytes) {
  auto p = admin_signing_payload(AdminEvent::thaw_cluster(), 1);
  // 19 label bytes, 1 zero byte, 8 timestamp bytes and 1 byte for an event without fields make 29.
  ASSERT_EQ(p.size(), 29u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 19), std::string(kAdminSigningDomain));
  // Reads as 00 ending the label, 01 and seven zeros for the timestamp 1, then 0a as the event's
  // index.
  EXPECT_EQ(tail_hex(p, 10), "0001000000000000000a");
}

TEST(SigningPayload, EventEncodings) {
  // Each tail starts with the variant index. Integers are varints: 300 is ac02, its low seven bits
  // with the continuation bit set and then 2. An optional duration is 00 when absent; 1500 ms is
  // 01 for present, 01 for one second and 80cab5ee01 for 500000000 nanoseconds. A list starts with
  // its count, and an empty name is a single 00.
  struct Case {
    AdminEvent event;
    std::string tail;
  } cases[] = {
      {AdminEvent::enter_maintenance(5, std::nullopt), "000500"},
      {AdminEvent::enter_maintenance(5, duration_from_ms(1500)), "0101" "80cab5ee01"},
      {AdminEvent::drop_replicas(300, {1, 2}), "07ac0202" "0102"},
      {AdminEvent::force_restart_daemon({1, ""}), "0d0100"},
      {AdminEvent::kill_migration(300), "0fac02"},
  };
  for (const auto& c : cases) {
    auto p = admin_signing_payload(c.event, 7);
    // Two hex digits make one byte, so half the text length is the number of bytes to compare.
    EXPECT_EQ(tail_hex(p, c.tail.size() / 2), c.tail) << c.event.to_json();
  }
}

TEST(SigningPayload, IcePayloadCarriesHashAndActionIndex) {
  BlastHash h{};
  h[0] = 0xAB;
  auto thaw = *IceAction::from_event(AdminEvent::thaw_cluster());
  auto p = ice_proposal_signing_payload(thaw, 0x0102, h);
  // 17 label bytes, 1 zero byte, 8 timestamp bytes, 32 hash bytes and 1 action byte make 59. The
  // hash therefore starts at offset 26, where the 0xAB marker is checked below.
  ASSERT_EQ(p.size(), 59u);
  EXPECT_EQ(p.back(), 0x01);
  EXPECT_EQ(p[17], 0);
  EXPECT_EQ(p[18], 0x02);
  EXPECT_EQ(p[19], 0x01);
  EXPECT_EQ(p[26], 0xAB);
  // Actions have their own numbering: killing a migration is 06 here but 0f as an admin event, and
  // a daemon restart is 04 instead of 0d.
  auto kill = *IceAction::from_event(AdminEvent::kill_migration(300));
  EXPECT_EQ(tail_hex(ice_proposal_signing_payload(kill, 0, h), 3), "06ac02");
  auto restart = *IceAction::from_event(AdminEvent::force_restart_daemon({1, ""}));
  EXPECT_EQ(tail_hex(ice_proposal_signing_payload(restart, 0, h), 3), "040100");
  // Cordon has no ICE form, so the conversion yields an empty result that must be tested before it
  // is dereferenced.
  EXPECT_FALSE(IceAction::from_event(AdminEvent::node_event(AdminEventKind::Cordon, 1)));
}

TEST(BlastRadius, EmptyEncodesToNineZeroBytesAndHashesLikeB3sum) {
  BlastRadius b;
  // Four empty lists give one zero count each, the absent delay gives one byte and the float 0.0
  // gives four: nine in all.
  EXPECT_EQ(b.encode(), std::vector<uint8_t>(9, 0));
  // b3sum of nine zero bytes
  EXPECT_EQ(hex::encode(b.blast_hash()), "9d15372b1830735a0a2d05214669e3271a754aac46fe303b68bb3046013a0574");
  EXPECT_EQ(b.to_json(),
            R"({"affected_nodes":[],"affected_replicas":[],"affected_daemons":[],"estimated_drain_delay":null,)"
            R"("placement_stability_delta":0.0,"warnings":[]})");
}

TEST(BlastRadius, WarningsKeepFieldOrder) {
  BlastRadius b;
  // The second warning has no ids and must appear as a plain string after the first one's object.
  b.warnings = {{DeckWarningKind::ForcedCutoverTargetAlreadyHolder, 3, 9}, {DeckWarningKind::ThawHasNoFreezeToCancel}};
  b.placement_stability_delta = 0.15f;
  b.estimated_drain_delay = duration_from_ms(1500);
  EXPECT_NE(b.to_json().find(R"("estimated_drain_delay":{"secs":1,"nanos":500000000},"placement_stability_delta":0.15,)"
                             R"("warnings":[{"ForcedCutoverTargetAlreadyHolder":{"chain":3,"target":9}},)"
                             R"("ThawHasNoFreezeToCancel"])"),
            std::string::npos)
      << b.to_json();
}

// Variants without fields are bare strings and the others are objects keyed by the variant name.
// The flush scope follows the same rule one level down, so Global drops its id while OnPeer and
// Local name theirs differently.
TEST(AdminEventJson, ExternallyTaggedForms) {
  struct Case {
    AdminEvent e;
    const char* json;
  } cases[] = {
      {AdminEvent::thaw_cluster(), R"("ThawCluster")"},
      {AdminEvent::node_event(AdminEventKind::Cordon, 7), R"({"Cordon":{"node":7}})"},
      {AdminEvent::enter_maintenance(1, std::nullopt), R"({"EnterMaintenance":{"node":1,"drain_for":null}})"},
      {AdminEvent::enter_maintenance(1, duration_from_ms(1500)),
       R"({"EnterMaintenance":{"node":1,"drain_for":{"secs":1,"nanos":500000000}}})"},
      {AdminEvent::drop_replicas(2, {}), R"({"DropReplicas":{"node":2,"chains":[]}})"},
      {AdminEvent::flush_avoid_lists({FlushScopeKind::Global, 0}), R"({"FlushAvoidLists":{"scope":"Global"}})"},
      {AdminEvent::flush_avoid_lists({FlushScopeKind::OnPeer, 4}),
       R"({"FlushAvoidLists":{"scope":{"OnPeer":{"peer":4}}}})"},
      {AdminEvent::flush_avoid_lists({FlushScopeKind::Local, 4}),
       R"({"FlushAvoidLists":{"scope":{"Local":{"node":4}}}})"},
      {AdminEvent::force_restart_daemon({12, "a\"b"}), R"({"ForceRestartDaemon":{"daemon":{"id":12,"name":"a\"b"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_json(), c.json);
}

// Both the present and the absent form of the optional drain time are included, since they take
// different paths in the encoding.
TEST(AdminEvent, DecodeRoundTripsEveryVariant) {
  std::vector<AdminEvent> all = {
      AdminEvent::enter_maintenance(1, duration_from_ms(10)), AdminEvent::enter_maintenance(1, std::nullopt),
      AdminEvent::node_event(AdminEventKind::ExitMaintenance, 2), AdminEvent::drain(3, duration_from_ms(1500)),
      AdminEvent::drop_replicas(4, {5, 6}), AdminEvent::freeze_cluster(duration_from_ms(9)),
      AdminEvent::thaw_cluster(), AdminEvent::flush_avoid_lists({FlushScopeKind::OnPeer, 8}),
      AdminEvent::force_evict_replica(1, 2), AdminEvent::force_restart_daemon({3, "d"}),
      AdminEvent::force_cutover(4, 5), AdminEvent::kill_migration(6)};
  for (const auto& e : all) {
    std::vector<uint8_t> buf;
    codec::Writer w(buf);
    e.encode(w);
    codec::Reader r(buf);
    auto back = AdminEvent::decode(r);
    // Stops the test before the empty result of a failed decode would be dereferenced.
    ASSERT_TRUE(back) << e.to_json();
    EXPECT_EQ(*back, e);
  }
}

TEST(AuditRecordJson, OutcomesAndEmptyOperators) {
  AdminAuditRecord r{3, 1000, AdminEvent::thaw_cluster(), {}, AdminOutcome::unverified(), false};
  EXPECT_EQ(r.to_json(),
            R"({"seq":3,"committed_at_ms":1000,"event":"ThawCluster","operator_ids":[],"outcome":"Unverified",)"
            R"("chain_pending":false})");
  // The same record is reused to show that an outcome with details becomes an object, where
  // Unverified was a plain string.
  r.outcome = AdminOutcome::rejected("freeze_in_effect", "no");
  r.operator_ids = {1, 2};
  EXPECT_NE(r.to_json().find(R"("operator_ids":[1,2],"outcome":{"Rejected":{"kind":"freeze_in_effect","message":"no"}})"),
            std::string::npos);
}

}  // namespace
}  // namespace orv::dazade
