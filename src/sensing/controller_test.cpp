/*
 * Drives the sensing controller on a manual clock with hand-made candidates, from choosing
 * producers through registration to reselection. The selection tests call the static functions
 * directly, while the others build a controller and then read its table, continuity records and
 * delivery entries to see that they agree with the outcome it returned. Time passes only through
 * the instants handed to each call, so leases end exactly where a test puts them. The reselection
 * tests mostly start from one fixture with two subscribers, whose different intervals and leases
 * show what is carried to a new producer.
 */
#include "sensing/controller.h"

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

Duration controller_secs(uint64_t s) { return Duration{s, 0}; }
// The clock starts at 1000 s rather than zero, and controller_at(s) is an offset from it, so
// controller_at(120) is the instant 1120 s.
const Instant controller_t0{1000, 0};
Instant controller_at(uint64_t s) { return saturating_add(controller_t0, controller_secs(s)); }
const Digest32 kControllerOwner = filled(0x11);

// The ok flag sets owner_match and reachable together, so a candidate built with false fails on
// both grounds. A test that needs only one of them off changes the field itself.
SensingCandidate cand(uint64_t id, uint64_t latency_ms = 10, bool ok = true) {
  SensingCandidate c;
  c.node_id = id;
  c.latency = Duration::from_millis(latency_ms);
  c.owner_match = ok;
  c.reachable = ok;
  return c;
}

// The name is fixed at "t". A test that needs a second registration renames its copy before
// registering, because the name is part of the registration key.
SensingInterest interest(TargetSelector sel, TargetCount count = TargetCount::defaults()) {
  SensingInterest i;
  i.name = "t";
  i.selector = std::move(sel);
  i.target_count = count;
  i.owner_root = kControllerOwner;
  return i;
}

// The braces fill SelectionLimits by position, so the parameters must keep the order of its
// fields.
SelectionLimits limits(uint64_t def, uint64_t standby, uint64_t max, uint64_t max_all) {
  return {def, standby, max, max_all};
}

using Ids = std::vector<uint64_t>;

// By latency the usable candidates rank 4 (5 ms), 2 and 3 (10 ms each), then 1 (30 ms). With a
// default of 2, one standby and a maximum of 3, prefer(1) is raised to the default and gives {4,
// 2}, while prefer(50) is cut to {4, 2, 3}. The standby is the next in rank. A node named by the
// selector is returned even when no candidate describes it, and a node set is ordered by latency,
// not as written: 3 comes before 1.
TEST(SensingControllerSelect, CountsAndLimits) {
  std::vector<SensingCandidate> cs = {cand(1, 30), cand(2, 10), cand(3, 10), cand(4, 5), cand(5, 1, false)};
  auto lim = limits(2, 1, 3, 4);
  struct Case {
    std::string name;
    TargetSelector sel;
    TargetCount count;
    Ids primary;
    Ids standby;
  } cases[] = {
      // Equal latencies keep the slice order; the unreachable one never counts.
      {"default", TargetSelector::any(), TargetCount::defaults(), {4, 2}, {3}},
      {"prefer below default", TargetSelector::any(), TargetCount::prefer(1), {4, 2}, {3}},
      {"prefer capped", TargetSelector::any(), TargetCount::prefer(50), {4, 2, 3}, {1}},
      {"require 3", TargetSelector::any(), TargetCount::require(3), {4, 2, 3}, {1}},
      {"all at limit", TargetSelector::any(), TargetCount::all(), {4, 2, 3, 1}, {}},
      {"node outside candidates", TargetSelector::single(99), TargetCount::all(), {99}, {}},
      {"nodes set", TargetSelector::node_set({1, 3}), TargetCount::defaults(), {3, 1}, {}},
  };
  for (const auto& tc : cases) {
    auto r = SensingController::select_targets(tc.sel, tc.count, cs, kControllerOwner, lim);
    ASSERT_TRUE(r.has_value()) << tc.name;
    EXPECT_EQ(r->first, tc.primary) << tc.name;
    EXPECT_EQ(r->second, tc.standby) << tc.name;
  }
  // Asking for all is refused, not cut short, when too many match: four usable candidates against
  // a limit of 3 give the pair (4, 3). With the limit at 4 the same request succeeded above.
  auto all = SensingController::select_targets(TargetSelector::any(), TargetCount::all(), cs, kControllerOwner,
                                               limits(2, 1, 3, 3));
  EXPECT_EQ(all.error(), (RegistrationError{RegistrationError::Kind::kAllTooMany, 4, 3}));
  // A required count is not lowered to the maximum as a preferred one is. Here require(4) meets a
  // maximum of 3 and fails, although four candidates are usable.
  auto req =
      SensingController::select_targets(TargetSelector::any(), TargetCount::require(4), cs, kControllerOwner, lim);
  EXPECT_EQ(req.error(), (RegistrationError{RegistrationError::Kind::kCountAboveMax, 4, 3}));
  EXPECT_EQ(req.error().code(), 2);
  EXPECT_EQ(req.error().to_string(), "required 4 targets, more than the maximum 3");
}

// An attribute counts only when its scope equals the owner root. The floor attribute has the right
// key and value but the scope filled(0x99), so it does not match. An empty attribute list asks for
// nothing and matches, and a candidate without owner_match fails even the selector that takes any
// node.
TEST(SensingControllerSelect, AttributesAndGroups) {
  auto c = cand(1);
  c.attributes = {{"room", "kitchen", kControllerOwner}, {"floor", "2", filled(0x99)}};
  c.groups = {filled(0x44)};
  EXPECT_TRUE(SensingController::candidate_matches(c, TargetSelector::with_attributes({}), kControllerOwner));
  EXPECT_TRUE(SensingController::candidate_matches(c, TargetSelector::with_attributes({{"room", "kitchen"}}),
                                                   kControllerOwner));
  EXPECT_FALSE(
      SensingController::candidate_matches(c, TargetSelector::with_attributes({{"floor", "2"}}), kControllerOwner));
  EXPECT_TRUE(SensingController::candidate_matches(c, TargetSelector::of_group(filled(0x44)), kControllerOwner));
  EXPECT_FALSE(SensingController::candidate_matches(c, TargetSelector::of_group(filled(0x45)), kControllerOwner));
  c.owner_match = false;
  EXPECT_FALSE(SensingController::candidate_matches(c, TargetSelector::any(), kControllerOwner));
}

// The first registration fixes the targets, here {2, 1} because 10 ms beats 20 ms. Later peers
// with the same interest join those producers, so candidate 3 is not taken up.
TEST(SensingControllerRegister, CreatesOnceAndReusesTargets) {
  SensingController c(limits(2, 0, 4, 8), 16, 3, controller_secs(600));
  std::vector<SensingCandidate> cs = {cand(1, 20), cand(2, 10)};
  auto in = interest(TargetSelector::any());
  auto first = c.register_interest(in, 7, controller_secs(5), controller_secs(60), cs, controller_t0);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->targets, (Ids{2, 1}));
  EXPECT_EQ(first->accepted, (Ids{2, 1}));
  EXPECT_TRUE(first->catch_up.empty());

  // Another peer, other candidates: same targets, not created.
  auto again =
      c.register_interest(in, 8, controller_secs(2), controller_secs(60), std::vector{cand(3)}, controller_at(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->targets, (Ids{2, 1}));
  SensingRowKey row2{"t", in.digest(), 2};
  // Peer 7 asked for 5 s and peer 8 for 2 s. The row runs at the shorter one, and its continuity
  // state must move with it.
  EXPECT_EQ(c.sensing().table.effective_interval(row2, controller_at(1)), controller_secs(2));
  // The continuity state follows the row's effective interval.
  EXPECT_EQ(c.sensing().records.at(row2).state.interval, controller_secs(2));
}

// A peer that joins a row late gets the last sample held for it, so it need not wait for the next
// attestation. The selector names node 5 directly, which is why empty candidate lists are enough.
TEST(SensingControllerRegister, CatchUpOnlyForNewSubscribers) {
  SensingController c(limits(1, 0, 4, 8), 16, 3, controller_secs(600));
  auto in = interest(TargetSelector::single(5));
  ASSERT_TRUE(c.register_interest(in, 7, controller_secs(5), controller_secs(60), {}, controller_t0));
  SensingSample s;
  s.name = "t";
  // The digest must come from the registered interest: together with name and producer it forms
  // the row key, and a sample for a row without a record is dropped.
  s.interest_digest = in.digest();
  s.producer = 5;
  s.interval = controller_secs(5);
  s.epoch = 1;
  s.sequence = 1;
  s.owner_root = kControllerOwner;
  s.verdict = Verdict::kPositive;
  // Routing serves peer 7 and also leaves the sample in the row's continuity record, which gives
  // the newcomer below something to catch up on.
  ASSERT_EQ(SensingDelivery::route_sample(c.sensing(), controller_at(1), s, true).size(), 1u);

  auto newcomer = c.register_interest(in, 8, controller_secs(5), controller_secs(60), {}, controller_at(2));
  ASSERT_TRUE(newcomer.has_value());
  ASSERT_EQ(newcomer->catch_up.size(), 1u);
  EXPECT_EQ(newcomer->catch_up[0].first, 5u);
  EXPECT_EQ(newcomer->catch_up[0].second.snapshot, s);
  // Peer 8 is already subscribed, so this call only renews its entry and returns no snapshot.
  auto repeat = c.register_interest(in, 8, controller_secs(5), controller_secs(60), {}, controller_at(3));
  ASSERT_TRUE(repeat.has_value());
  EXPECT_TRUE(repeat->catch_up.empty());
}

// A registration that schedules nobody must not leave an empty entry behind. With both default and
// standby counts at zero, selection yields no producer even though candidate 1 is usable.
TEST(SensingControllerRegister, NothingScheduledRemovesTheEntry) {
  SensingController zero(limits(0, 0, 4, 8), 16, 3, controller_secs(600));
  auto in = interest(TargetSelector::any());
  auto r = zero.register_interest(in, 7, controller_secs(5), controller_secs(60), std::vector{cand(1)}, controller_t0);
  EXPECT_EQ(r.error(), (RegistrationError{RegistrationError::Kind::kNothingScheduled, 0, 0}));
  EXPECT_EQ(zero.registration_count(), 0u);

  // Quota refuses the peer, but the row is still live for someone else: the entry stays.
  SensingController tight(limits(1, 0, 4, 8), 1, 3, controller_secs(600));
  auto pinned = interest(TargetSelector::single(5));
  ASSERT_TRUE(tight.register_interest(pinned, 7, controller_secs(5), controller_secs(60), {}, controller_t0));
  auto other = interest(TargetSelector::single(5));
  other.name = "u";
  ASSERT_TRUE(tight.register_interest(other, 8, controller_secs(5), controller_secs(60), {}, controller_t0));
  // Peer 7 already holds its single row under "t", so it cannot take one under "u". Peer 8 still
  // uses that row, and the count stays at 2.
  auto refused = tight.register_interest(other, 7, controller_secs(5), controller_secs(60), {}, controller_t0);
  EXPECT_EQ(refused.error().kind, RegistrationError::Kind::kNothingScheduled);
  EXPECT_EQ(tight.registration_count(), 2u);
  // Requiring 5 with a maximum of 4 fails while targets are being chosen, so this interest adds no
  // entry.
  EXPECT_EQ(tight
                .register_interest(interest(TargetSelector::any(), TargetCount::require(5)), 7, controller_secs(5),
                                   controller_secs(60), {}, controller_t0)
                .error()
                .kind,
            RegistrationError::Kind::kCountAboveMax);
  EXPECT_EQ(tight.registration_count(), 2u);
}

// Registers one interest for two peers: 7 at 5 s with a 60 s lease and 8 at 2 s with a 90 s lease.
// Latencies of 1, 2 and 3 ms make nodes 1 and 2 primaries and node 3 the standby.
struct Reselect {
  SensingController c{limits(2, 1, 4, 8), 16, 3, controller_secs(600)};
  // Must stay declared before key, which takes its digest; members are initialised in declaration
  // order.
  SensingInterest in = interest(TargetSelector::any());
  RegistrationKey key{"t", in.digest()};
  SensingRowKey row(uint64_t w) const { return {"t", in.digest(), w}; }
  Reselect() {
    std::vector<SensingCandidate> cs = {cand(1, 1), cand(2, 2), cand(3, 3)};
    EXPECT_TRUE(c.register_interest(in, 7, controller_secs(5), controller_secs(60), cs, controller_t0));
    EXPECT_TRUE(c.register_interest(in, 8, controller_secs(2), controller_secs(90), cs, controller_t0));
  }
};

// Neither a name without registrations nor an identical ranking may report a change, since the
// caller would otherwise act on rows that stayed the same.
TEST(SensingControllerReselect, UnknownNameAndUnchangedSelection) {
  Reselect f;
  auto none = f.c.reselect_targets("nothing", std::vector{cand(9)}, controller_at(1));
  EXPECT_FALSE(none.changed);
  EXPECT_TRUE(none.removed_rows.empty() && none.added_rows.empty());
  auto same = f.c.reselect_targets("t", std::vector{cand(1, 1), cand(2, 2), cand(3, 3)}, controller_at(1));
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(f.c.find(f.key)->primary_targets, (Ids{1, 2}));
  EXPECT_EQ(f.c.find(f.key)->standby_targets, (Ids{3}));
}

// With node 2 gone the ranking is 1, 3, 4, so 3 moves up from standby and 4 becomes the new
// standby. Row 1 appears in neither list because it is kept.
TEST(SensingControllerReselect, ReplacesAVanishedProducer) {
  Reselect f;
  auto out = f.c.reselect_targets("t", std::vector{cand(1, 1), cand(3, 3), cand(4, 4)}, controller_at(1));
  EXPECT_TRUE(out.changed);
  ASSERT_EQ(out.removed_rows.size(), 1u);
  EXPECT_EQ(out.removed_rows[0], f.row(2));
  ASSERT_EQ(out.added_rows.size(), 1u);
  EXPECT_EQ(out.added_rows[0].first, f.row(3));
  EXPECT_EQ(f.c.find(f.key)->primary_targets, (Ids{1, 3}));
  EXPECT_EQ(f.c.find(f.key)->standby_targets, (Ids{4}));
  // The table row and its continuity record must go together, or a sample from node 2 would still
  // find a record and be tracked.
  EXPECT_EQ(f.c.sensing().table.find_row(f.row(2)), nullptr);
  EXPECT_FALSE(f.c.sensing().records.contains(f.row(2)));
  // Both subscribers moved with their own interval and longest lease.
  auto e7 = f.c.sensing().table.entry(f.row(3), SensingTarget::peer(7));
  auto e8 = f.c.sensing().table.entry(f.row(3), SensingTarget::peer(8));
  ASSERT_TRUE(e7 && e8);
  EXPECT_EQ(e7->interval, controller_secs(5));
  EXPECT_EQ(e8->interval, controller_secs(2));
  // The lease is the full 90 s, although one second has passed since peer 8 registered.
  EXPECT_EQ(e8->lease, controller_secs(90));
}

// A fresh selection would give primaries {1, 3} and standby {2}. Keeping node 2 fills both primary
// places, so node 3 gets no row, and node 2 leaves the standby list so that it is not in both.
TEST(SensingControllerReselect, StandbyPrimaryIsNotDemoted) {
  Reselect f;
  // Node 2 now only makes the standby list; it stays a primary.
  auto out = f.c.reselect_targets("t", std::vector{cand(1, 1), cand(3, 2), cand(2, 3)}, controller_at(1));
  EXPECT_TRUE(out.removed_rows.empty());
  EXPECT_TRUE(out.added_rows.empty());
  EXPECT_EQ(f.c.find(f.key)->primary_targets, (Ids{1, 2}));
  EXPECT_EQ(f.c.find(f.key)->standby_targets, (Ids{}));
  EXPECT_TRUE(out.changed);  // the standby list changed
}

// The order inside reselection matters here: adding producer 2 before dropping producer 1 would
// exceed the limit of one row per peer, and the registration would be left without a producer.
TEST(SensingControllerReselect, DroppingAProducerFreesItsQuota) {
  SensingController c(limits(1, 0, 4, 8), 1, 3, controller_secs(600));
  auto in = interest(TargetSelector::any());
  ASSERT_TRUE(c.register_interest(in, 7, controller_secs(5), controller_secs(60), std::vector{cand(1)}, controller_t0));
  // Peer 7 may hold one row only; the old row goes first, so the new one fits.
  auto out = c.reselect_targets("t", std::vector{cand(2)}, controller_at(1));
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.removed_rows.size(), 1u);
  EXPECT_EQ(out.added_rows.size(), 1u);
  EXPECT_EQ(c.find({"t", in.digest()})->primary_targets, (Ids{2}));
}

// Both nodes are still listed but unusable, so the selection is empty. Rows, delivery entries and
// the registration all have to disappear.
TEST(SensingControllerReselect, DropsRegistrationWhenNoProducerRemains) {
  Reselect f;
  auto out = f.c.reselect_targets("t", std::vector{cand(1, 1, false), cand(2, 2, false)}, controller_at(1));
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.removed_rows.size(), 2u);
  EXPECT_TRUE(out.added_rows.empty());
  EXPECT_EQ(f.c.registration_count(), 0u);
  EXPECT_EQ(f.c.sensing().table.row_count(), 0u);
  EXPECT_TRUE(f.c.sensing().deliveries.empty());
}

// The interest prefers two producers but had one candidate when it was registered. Its row and the
// one under "u" use up the limit of two, so a producer that no subscriber can be scheduled on is
// left out and nothing counts as changed.
TEST(SensingControllerReselect, QuotaKeepsNewProducersOut) {
  SensingController c(limits(1, 0, 4, 8), 2, 3, controller_secs(600));
  auto t = interest(TargetSelector::any(), TargetCount::prefer(2));
  ASSERT_TRUE(c.register_interest(t, 7, controller_secs(5), controller_secs(60), std::vector{cand(1)}, controller_t0));
  auto u = interest(TargetSelector::single(5));
  u.name = "u";
  ASSERT_TRUE(c.register_interest(u, 7, controller_secs(5), controller_secs(60), {}, controller_t0));
  // Peer 7 holds its two rows: producer 2 cannot take it, so it does not join.
  auto out = c.reselect_targets("t", std::vector{cand(1, 1), cand(2, 2)}, controller_at(1));
  EXPECT_FALSE(out.changed);
  EXPECT_TRUE(out.added_rows.empty());
  EXPECT_TRUE(out.removed_rows.empty());
  EXPECT_EQ(c.find({"t", t.digest()})->primary_targets, (Ids{1}));
  EXPECT_EQ(c.sensing().table.find_row({"t", t.digest(), 2}), nullptr);
}

// At 120 s the 60 s and 90 s leases are both over, so there is nobody to move to nodes 3 and 4,
// and the registration goes with its old rows.
TEST(SensingControllerReselect, ExpiredSubscribersAreNotCarried) {
  Reselect f;
  auto out = f.c.reselect_targets("t", std::vector{cand(3, 3), cand(4, 4)}, controller_at(120));
  // Every lease ran out: the new producers get no live entry, nothing survives.
  EXPECT_TRUE(out.changed);
  EXPECT_TRUE(out.added_rows.empty());
  EXPECT_EQ(f.c.registration_count(), 0u);
}

}  // namespace
}  // namespace orv::sensing
