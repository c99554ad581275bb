#include "sensing/org_audience_sensing.h"

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

Duration audience_secs(uint64_t s) { return Duration{s, 0}; }
const Digest32 kRoot = filled(0x0A);
const Digest32 kSubject = filled(0x5B);
constexpr uint64_t kMemberP = 0x70, kMemberQ = 0x71;

SensingInterest org_interest() {
  SensingInterest i;
  i.name = "t";
  i.interval = audience_secs(1);
  i.owner_root = kRoot;
  return i;
}
SensingRowKey row_key_of(uint64_t member) { return {"t", kSubject, member}; }
Instant audience_at(uint64_t s) { return audience_secs(s); }

struct AudienceFixture {
  OrgAudienceSensing org{3};
  AudienceFixture() { org.set_authority(kRoot); }
  void file(uint64_t member, const SensingTarget& row, uint64_t interval_s, uint64_t lease_s = 60) {
    ASSERT_TRUE(org.install_audience(row_key_of(member), org_interest(), row, audience_secs(interval_s), audience_secs(lease_s), audience_at(0)).accepted());
  }
};

TEST(OrgAudienceSensing, WithoutAnAuthorityNothingIsFiledRoutedOrWithdrawn) {
  OrgAudienceSensing org(3);
  EXPECT_FALSE(org.install_audience(row_key_of(kMemberP), org_interest(), SensingTarget::peer(9), audience_secs(1),
                                    audience_secs(60), audience_at(0))
                   .accepted());
  // Filed while installed, then the authority goes: a withdrawal changes nothing.
  org.set_authority(kRoot);
  ASSERT_TRUE(org.install_audience(row_key_of(kMemberP), org_interest(), SensingTarget::peer(9), audience_secs(1),
                                   audience_secs(60), audience_at(0))
                  .accepted());
  org.set_authority(std::nullopt);
  const auto w = org.withdraw(row_key_of(kMemberP), audience_secs(5), audience_at(1));
  EXPECT_FALSE(w.authority);
  EXPECT_TRUE(w.removed.empty());
  EXPECT_EQ(org.live_rows(row_key_of(kMemberP), audience_at(1)).size(), 1u);
  EXPECT_FALSE(org.floor(row_key_of(kMemberP)));
  EXPECT_TRUE(org.route_sample(audience_at(1),
                               SensingSample{"t", kSubject, kMemberP, 0, audience_secs(1), {}, 1, 1, kRoot, {}}, true)
                  .empty());
  // The same authority back keeps the rows; another org's drops them.
  org.set_authority(kRoot);
  EXPECT_EQ(org.live_rows(row_key_of(kMemberP), audience_at(1)).size(), 1u);
  org.set_authority(filled(0x0C));
  EXPECT_TRUE(org.live_rows(row_key_of(kMemberP), audience_at(1)).empty());
  EXPECT_FALSE(org.audience("t", kSubject));
}

TEST(OrgAudienceSensing, AWithdrawalRemovesShorterRowsAndTheTrackerTakesTheNewSmallest) {
  AudienceFixture f;
  f.file(kMemberP, SensingTarget::peer(9), 1);
  f.file(kMemberP, SensingTarget::peer(10), 5);
  f.file(kMemberP, {SensingTarget::Kind::kLocal, 44}, 2);
  EXPECT_EQ(f.org.tracker_interval(row_key_of(kMemberP)), audience_secs(1));
  EXPECT_EQ(f.org.delivery_entries(row_key_of(kMemberP)), 3u);

  const auto w = f.org.withdraw(row_key_of(kMemberP), audience_secs(3), audience_at(1));
  ASSERT_TRUE(w.authority);
  EXPECT_EQ(w.outcome, IntervalChange::changed(audience_secs(5)));
  ASSERT_EQ(w.removed.size(), 2u);
  EXPECT_TRUE(std::find(w.removed.begin(), w.removed.end(), SensingTarget::peer(9)) != w.removed.end());
  ASSERT_TRUE(w.audience);
  EXPECT_EQ(w.audience->audience_root, kRoot);
  ASSERT_TRUE(w.interest);
  EXPECT_EQ(w.interest->digest(), org_interest().digest());
  EXPECT_EQ(f.org.floor(row_key_of(kMemberP)), audience_secs(3));
  EXPECT_EQ(f.org.tracker_interval(row_key_of(kMemberP)), audience_secs(5));
  EXPECT_EQ(f.org.delivery_entries(row_key_of(kMemberP)), 1u);
  // The floor holds against a faster row until the producer moves on.
  EXPECT_EQ(f.org.install_audience(row_key_of(kMemberP), org_interest(), SensingTarget::peer(9), audience_secs(1), audience_secs(60), audience_at(1)).kind,
            UpsertOutcome::Kind::kBelowFloor);
  f.org.clear_floors(kMemberP);
  EXPECT_TRUE(
      f.org.install_audience(row_key_of(kMemberP), org_interest(), SensingTarget::peer(9), audience_secs(1), audience_secs(60), audience_at(1)).accepted());

  // A withdrawal below every row changes nothing.
  const auto same = f.org.withdraw(row_key_of(kMemberP), Duration::from_millis(500), audience_at(2));
  EXPECT_EQ(same.outcome.kind, IntervalChange::Kind::kUnchanged);
  EXPECT_TRUE(same.removed.empty());
}

TEST(OrgAudienceSensing, AGoneKeyKeepsItsAudienceOnlyWhileAnotherMemberHasLiveRows) {
  AudienceFixture f;
  f.file(kMemberP, SensingTarget::peer(9), 1);
  f.file(kMemberQ, SensingTarget::peer(9), 1, 2);  // Q's row lapses at 2 s
  EXPECT_EQ(f.org.members("t", kSubject), (std::set<uint64_t>{kMemberP, kMemberQ}));

  // P's last row goes while Q's is live: the audience stays.
  auto w = f.org.withdraw(row_key_of(kMemberP), audience_secs(10), audience_at(1));
  EXPECT_EQ(w.outcome.kind, IntervalChange::Kind::kCleared);
  EXPECT_FALSE(f.org.has_continuity(row_key_of(kMemberP)));
  EXPECT_TRUE(f.org.audience("t", kSubject));
  EXPECT_TRUE(f.org.interest("t", kSubject));

  // Q's last row goes after it lapsed: nobody is left, the audience goes.
  f.file(kMemberP, SensingTarget::peer(9), 20);
  w = f.org.withdraw(row_key_of(kMemberQ), audience_secs(10), audience_at(1));
  EXPECT_EQ(w.outcome.kind, IntervalChange::Kind::kCleared);
  EXPECT_TRUE(f.org.audience("t", kSubject));  // P is live again
  f.org.withdraw(row_key_of(kMemberP), audience_secs(30), audience_at(3));
  EXPECT_FALSE(f.org.audience("t", kSubject));
  EXPECT_FALSE(f.org.interest("t", kSubject));
}

TEST(OrgAudienceSensing, RoutedSamplesArePacedPerRowAndAChangedVerdictGoesAtOnce) {
  AudienceFixture f;
  f.file(kMemberP, SensingTarget::peer(9), 10);
  f.file(kMemberP, SensingTarget::peer(10), 1);
  auto sample = [](uint64_t seq, Verdict v) {
    return SensingSample{"t", kSubject, kMemberP, 0, audience_secs(1), {}, 1, seq, kRoot, v};
  };
  EXPECT_EQ(f.org.route_sample(audience_at(1), sample(1, Verdict::kPositive), true).size(), 2u);
  // One second on, the same verdict reaches only the 1 s row.
  auto items = f.org.route_sample(audience_at(2), sample(2, Verdict::kPositive), true);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].target, SensingTarget::peer(10));
  EXPECT_EQ(f.org.route_sample(audience_at(3), sample(3, Verdict::kNegative), false).size(), 2u);
  // A repeat is refused.
  EXPECT_TRUE(f.org.route_sample(audience_at(20), sample(3, Verdict::kNegative), false).empty());
  // Another root's sample is not the org's.
  auto foreign = sample(4, Verdict::kNegative);
  foreign.owner_root = filled(0x0C);
  EXPECT_TRUE(f.org.route_sample(audience_at(20), foreign, true).empty());
}

// Expiry takes the delivery entry of every row that lapsed, also when the
// key's smallest interval stays (no change to report), and a producer
// silent past its window turns the key's stream broken.
TEST(OrgAudienceSensing, ExpiryDropsEveryLapsedRowsDeliveryEntryAndBreaksASilentStream) {
  AudienceFixture f;
  const auto key = row_key_of(kMemberP);
  f.file(kMemberP, SensingTarget::peer(9), 1);
  f.file(kMemberP, SensingTarget::peer(10), 5, 10);
  const SensingSample sample{"t", kSubject, kMemberP, 0, audience_secs(1), {}, 1, 1, kRoot, Verdict::kPositive};
  ASSERT_EQ(f.org.route_sample(audience_at(1), sample, true).size(), 2u);
  ASSERT_EQ(f.org.delivery_entries(key), 2u);
  ASSERT_EQ(f.org.continuity_phase(key), ContinuityPhase::kConfirmed);
  // Inside the window (three intervals from the sample) nothing changes.
  EXPECT_TRUE(f.org.expire(audience_at(3)).empty());
  EXPECT_EQ(f.org.delivery_entries(key), 2u);
  EXPECT_EQ(f.org.continuity_phase(key), ContinuityPhase::kConfirmed);
  // The 5 s row lapses at 10 s; the 1 s row keeps the key's interval.
  EXPECT_TRUE(f.org.expire(audience_at(10)).empty());
  EXPECT_EQ(f.org.live_rows(key, audience_at(10)), (std::vector<SensingTarget>{SensingTarget::peer(9)}));
  EXPECT_EQ(f.org.delivery_entries(key), 1u);
  EXPECT_EQ(f.org.continuity_phase(key), ContinuityPhase::kBroken);
  // The next sample is delivered to the row left, and confirms the stream again.
  const SensingSample next{"t", kSubject, kMemberP, 0, audience_secs(1), {}, 1, 2, kRoot, Verdict::kPositive};
  EXPECT_EQ(f.org.route_sample(audience_at(11), next, true).size(), 1u);
  EXPECT_EQ(f.org.continuity_phase(key), ContinuityPhase::kConfirmed);
}

}  // namespace
}  // namespace orv::sensing
