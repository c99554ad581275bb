/*
 * Checks when a withdrawal goes through, when it is deferred and what reaches the fan-out.
 * Scripted hooks choose the answers and record the calls, while the route table is the real one,
 * so the assertions cover both the hook traffic and the row left behind. The org-scoped cases
 * share a fixture with a 2-second and a 6-second registrant; the plain case builds its own row.
 */
#include "sensing/withdrawal.h"

#include <gtest/gtest.h>

#include "sensing/org_audience.h"
#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

Duration withdrawal_secs(uint64_t s) { return Duration{s, 0}; }

// Adds the next registrant through both halves of an insertion; answers the
// change the route hook would have been shown.
inline RouteRowChange withdrawal_add_registrant(SensingRouteTable& t, const SensingRouteKey& key, Duration interval,
                                     const std::shared_ptr<const SensingInterest>& handle, bool attested) {
  // The registrant id comes from prepare and is handed on to insert. In a new table the ids come
  // out as 1, then 2, which the tests rely on.
  auto p = t.prepare(key, interval, handle);
  EXPECT_TRUE(p.has_value());
  t.insert(key, p->registrant, interval, handle, attested);
  return p->change;
}

// Scripted hooks that record every call.
struct Hooks : RouteHooks {
  std::optional<RouteDecline> decline;  // none: announce one message to the target
  bool can_attest = true;
  int attest_calls = 0;
  // One entry per route call, in step with route_had_attestation; empty means the hook was never
  // reached.
  std::vector<RouteRowChange::Kind> route_changes;
  std::vector<bool> route_had_attestation;
  int local_calls = 0;
  std::vector<std::pair<size_t, bool>> fanouts;  // (count, with attestation)

  RouteAnswer route(bool, uint64_t target, const RouteRowChange& change, const AttestationRef& a, bool) override {
    route_changes.push_back(change.kind);
    route_had_attestation.push_back(a != nullptr);
    if (decline) return *decline;
    return std::vector<RouteAnnouncement>{{target, {1, 2, 3}}};
  }
  std::optional<std::vector<RouteAnnouncement>> local_delivery(const SensingRouteKey&,
                                                               const std::shared_ptr<const SensingInterest>&, Duration,
                                                               const AttestationRef&, bool) override {
    ++local_calls;
    return std::vector<RouteAnnouncement>{{0, {9}}};
  }
  void fanout(std::vector<RouteAnnouncement> a, const AttestationRef& att) override {
    fanouts.emplace_back(a.size(), att != nullptr);
  }
  AttestationRef attest(const Digest32&) override {
    ++attest_calls;
    if (!can_attest) return nullptr;
    auto a = std::make_shared<OrgAudienceAttestation>();
    // Filled from the call count, so successive attestations carry different commitments.
    a->commitment = filled(static_cast<uint8_t>(attest_calls));
    return a;
  }
};

struct WithdrawalFixture {
  // The table and hooks are declared before w because w is constructed with references to both.
  SensingRouteTable table{1};
  Hooks hooks;
  RouteWithdrawals w{table, hooks};
  SensingRouteKey key = SensingRouteKey::org_scoped(5, filled(0xA0), filled(1));
  RouteRegistration reg(uint64_t id) const { return {key, id}; }
  explicit WithdrawalFixture(bool attested) {
    auto handle = std::make_shared<SensingInterest>();
    // The row runs at its shortest registrant's interval: 2 seconds with both present, 6 once
    // registrant 1 leaves.
    withdrawal_add_registrant(table, key, withdrawal_secs(2), handle, attested);  // registrant 1
    withdrawal_add_registrant(table, key, withdrawal_secs(6), handle, attested);  // registrant 2
  }
};

// Id 9 is not in the row, so the preview shows no interval change and no attestation is sought.
// The withdrawal counts as done, not deferred.
TEST(RouteWithdrawal, NotRegisteredChangesNothing) {
  WithdrawalFixture f(true);
  auto out = f.w.withdraw_registrant(f.reg(9));
  EXPECT_FALSE(out.deferred);
  EXPECT_EQ(f.hooks.attest_calls, 0);
  EXPECT_EQ(f.table.row(f.key)->registrants.size(), 2u);
}

TEST(RouteWithdrawal, AttestedRowNeedsAFreshAttestationOnlyWhenItLengthens) {
  {
    WithdrawalFixture f(true);
    f.hooks.can_attest = false;
    auto out = f.w.withdraw_registrant(f.reg(1));  // the shortest: the row would lengthen
    EXPECT_TRUE(out.deferred);
    EXPECT_EQ(out.reason, DeclineReason::kNoOrgAttestation);
    EXPECT_EQ(out.registration.registrant, 1u);
    // The failed attestation ends the withdrawal before the route hook is called, and the row
    // keeps its 2 seconds and both registrants.
    EXPECT_TRUE(f.hooks.route_changes.empty());
    EXPECT_EQ(f.w.deferred_withdrawals(), 1u);
    EXPECT_EQ(f.table.row(f.key)->row_interval, withdrawal_secs(2));
    EXPECT_EQ(f.table.row(f.key)->registrants.size(), 2u);
  }
  {
    WithdrawalFixture f(true);
    auto out = f.w.withdraw_registrant(f.reg(1));
    EXPECT_FALSE(out.deferred);
    // The interval goes from 2 to 6 seconds, so the hook sees that change, and the attestation
    // made for it travels on to the fan-out.
    EXPECT_EQ(f.hooks.route_changes, std::vector{RouteRowChange::Kind::kIntervalChanged});
    EXPECT_EQ(f.hooks.route_had_attestation, std::vector{true});
    ASSERT_EQ(f.hooks.fanouts.size(), 1u);
    EXPECT_TRUE(f.hooks.fanouts[0].second);
    EXPECT_EQ(f.table.row(f.key)->row_interval, withdrawal_secs(6));
  }
  {
    WithdrawalFixture f(true);
    f.hooks.can_attest = false;
    // The longer one: Unchanged, no attestation needed.
    EXPECT_FALSE(f.w.withdraw_registrant(f.reg(2)).deferred);
    // Then the only one left: Removed, still no attestation.
    EXPECT_FALSE(f.w.withdraw_registrant(f.reg(1)).deferred);
    // Neither withdrawal asked, so can_attest being false did not matter: without the 6-second
    // registrant the row stays at 2, and without the 2-second one no row is left to lengthen.
    EXPECT_EQ(f.hooks.attest_calls, 0);
    EXPECT_EQ(f.table.size(), 0u);
  }
}

// The attestation succeeds here, so the deferral and its reason come from the hook. Local delivery
// still goes ahead from the unchanged row, which keeps both registrants.
TEST(RouteWithdrawal, HookDeclineOnAttestedRowDefersWithItsReason) {
  WithdrawalFixture f(true);
  f.hooks.decline = RouteDecline{DeclineReason::kRegistryFull, std::nullopt, true};
  auto out = f.w.withdraw_registrant(f.reg(1));
  EXPECT_TRUE(out.deferred);
  EXPECT_EQ(out.reason, DeclineReason::kRegistryFull);
  EXPECT_EQ(f.hooks.local_calls, 1);
  EXPECT_EQ(f.w.deferred_withdrawals(), 1u);
  EXPECT_EQ(f.table.row(f.key)->registrants.size(), 2u);
}

// On an unattested row the removal comes before the hook, so a decline is counted but cannot undo
// it. One registrant remains, so there is still a row for local delivery to use.
TEST(RouteWithdrawal, UnattestedRowIsAppliedWhateverTheHookSays) {
  WithdrawalFixture f(false);
  f.hooks.decline = RouteDecline{DeclineReason::kSensingDisabled, std::nullopt, true};
  auto out = f.w.withdraw_registrant(f.reg(1));
  EXPECT_FALSE(out.deferred);
  EXPECT_EQ(f.table.row(f.key)->registrants.size(), 1u);
  EXPECT_EQ(f.hooks.local_calls, 1);
  EXPECT_EQ(f.w.unattested_declines(), 1u);
  EXPECT_EQ(f.hooks.attest_calls, 0);
  ASSERT_EQ(f.hooks.fanouts.size(), 1u);
  // The unattested path hands the fan-out a null attestation.
  EXPECT_FALSE(f.hooks.fanouts[0].second);
}

// For a plain row a decline is dropped: it is neither counted nor turned into local delivery. The
// only registrant leaves, so the row goes too.
TEST(RouteWithdrawal, PlainRowsAnnounceNothingThemselves) {
  SensingRouteTable table{1};
  Hooks hooks;
  hooks.decline = RouteDecline{};
  RouteWithdrawals w(table, hooks);
  auto key = SensingRouteKey::plain(filled(1), filled(2));
  withdrawal_add_registrant(table, key, withdrawal_secs(1), std::make_shared<SensingInterest>(), false);
  EXPECT_FALSE(w.withdraw_registrant({key, 1}).deferred);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(w.unattested_declines(), 0u);
  EXPECT_TRUE(hooks.fanouts.empty());
}

}  // namespace
}  // namespace orv::sensing
