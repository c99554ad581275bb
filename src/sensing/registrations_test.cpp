#include "sensing/registrations.h"

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

SensingInterestKey interest_key_of(uint8_t b) { return SensingInterestKey::local(filled(b), filled(0)); }

TEST(SensingRegistrationTable, KeysAndLookups) {
  SensingRegistrationTable table;
  EXPECT_FALSE(table.get(interest_key_of(1)));
  auto data = std::make_shared<const SensingRegistrationData>();
  table.put(interest_key_of(1), {Duration::from_secs(3), data, 7, true});
  auto got = table.get(interest_key_of(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->generation, 7u);
  EXPECT_TRUE(got->audience_restricted);
  EXPECT_EQ(got->data, data);
  auto handle = table.handle(interest_key_of(1));
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->first, data);
  EXPECT_EQ(handle->second, Duration::from_secs(3));
  // The form takes part in equality: a remote key of holder 0 is another key.
  EXPECT_FALSE(table.get(SensingInterestKey::remote(0, filled(1), filled(0))));
  EXPECT_FALSE(table.handle(interest_key_of(2)));
  EXPECT_TRUE(table.remove(interest_key_of(1)));
  EXPECT_FALSE(table.handle(interest_key_of(1)));
}

struct QueueFixture {
  SensingRegistrationTable registrations;
  std::set<std::pair<SensingInterestKey, uint64_t>> admitted;
  AudienceQueue queue{2, [this](const SensingInterestKey& k, uint64_t m) { return admitted.contains({k, m}); }};
  OrgAudienceJob job(uint8_t key, uint64_t generation) {
    admitted.insert({interest_key_of(key), 1});
    return {interest_key_of(key), 1, generation, 0};
  }
  AudienceQueue::Push push(const OrgAudienceJob& j, Instant now, bool skip = false,
                           std::optional<Instant> earliest = std::nullopt) {
    return queue.refresh(j, skip, now, Duration::from_secs(10), registrations, earliest);
  }
};

TEST(AudienceQueue, DueInstantsAndWakeups) {
  QueueFixture f;
  auto first = f.push(f.job(1, 0), Duration::from_secs(100));
  EXPECT_EQ(first.outcome, AudienceQueueOutcome::kQueued);
  EXPECT_TRUE(first.wake);
  EXPECT_EQ(f.queue.due(), Duration::from_secs(105));
  // Later than the queue's due instant: unchanged, and the task is waiting
  // for something earlier already.
  auto later = f.push(f.job(2, 0), Duration::from_secs(110), true, Duration::from_secs(105));
  EXPECT_FALSE(later.wake);
  EXPECT_EQ(f.queue.due(), Duration::from_secs(105));
  auto earlier = f.push(f.job(3, 0), Duration::from_secs(90), true, Duration::from_secs(105));
  EXPECT_TRUE(earlier.wake);
  EXPECT_EQ(f.queue.due(), Duration::from_secs(95));
  // Earlier than the queue but a timeline entry is due earlier still.
  auto shadowed = f.push(f.job(4, 0), Duration::from_secs(80), true, Duration::from_secs(50));
  EXPECT_FALSE(shadowed.wake);
  EXPECT_EQ(f.queue.due(), Duration::from_secs(85));
  EXPECT_EQ(f.queue.drain().size(), 4u);
  EXPECT_FALSE(f.queue.due());
}

TEST(AudienceQueue, HalfPeriodAtLeastOneMillisecond) {
  for (auto [period, half] : {std::pair{Duration{0, 2'000'000}, Duration::from_millis(1)},
                              std::pair{Duration{0, 1'000}, Duration::from_millis(1)},
                              std::pair{Duration{0, 3'000'000}, Duration{0, 1'500'000}},
                              std::pair{Duration::from_secs(30), Duration::from_secs(15)}}) {
    EXPECT_EQ(AudienceQueue::half_period(period), half);
  }
}

TEST(AudienceQueue, RefusesUnadmittedAndClosed) {
  QueueFixture f;
  OrgAudienceJob stranger{interest_key_of(9), 5, 0, 0};
  EXPECT_EQ(f.push(stranger, Duration::from_secs(1)).outcome, AudienceQueueOutcome::kNotAdmitted);
  EXPECT_EQ(f.queue.size(), 0u);
  EXPECT_FALSE(f.queue.due());
  f.queue.close();
  EXPECT_EQ(f.push(f.job(1, 0), Duration::from_secs(1)).outcome, AudienceQueueOutcome::kClosed);
  EXPECT_EQ(f.queue.size(), 0u);
}

TEST(AudienceQueue, PurgeDropsStaleJobsAtTheSoftCap) {
  QueueFixture f;
  f.registrations.put(interest_key_of(1), {Duration::from_secs(1), nullptr, 4, false});
  f.registrations.put(interest_key_of(2), {Duration::from_secs(1), nullptr, 4, false});
  // Below the cap nothing is looked at; skip_purge never purges.
  f.push(f.job(1, 4), Duration::from_secs(100));
  f.push(f.job(2, 4), Duration::from_secs(100));
  f.push(f.job(3, 1), Duration::from_secs(100), true);  // no registration: stale
  EXPECT_EQ(f.queue.size(), 3u);
  // All current but one: only the stale job goes, the order of the rest stays.
  f.push(f.job(1, 4), Duration::from_secs(200));
  auto jobs = f.queue.drain();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].key, interest_key_of(1));
  EXPECT_EQ(jobs[1].key, interest_key_of(2));
  EXPECT_EQ(jobs[2].key, interest_key_of(1));

  // A purge that removes every job clears the due instant; the pushed job then sets its own.
  f.push(f.job(5, 0), Duration::from_secs(10), true);
  f.push(f.job(6, 0), Duration::from_secs(10), true);
  EXPECT_EQ(f.queue.due(), Duration::from_secs(15));
  f.push(f.job(1, 4), Duration::from_secs(500));
  EXPECT_EQ(f.queue.size(), 1u);
  EXPECT_EQ(f.queue.due(), Duration::from_secs(505));

  // A purge that finds every job current leaves the due instant alone.
  f.push(f.job(2, 4), Duration::from_secs(600), true);
  f.push(f.job(2, 4), Duration::from_secs(700));
  EXPECT_EQ(f.queue.size(), 3u);
  EXPECT_EQ(f.queue.due(), Duration::from_secs(505));
}

}  // namespace
}  // namespace orv::sensing
