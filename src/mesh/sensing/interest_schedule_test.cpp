// The sensing interest schedule on its own: installation modes, generations,
// capacity, the order of equal instants and what one turn of the task takes.
#include <gtest/gtest.h>

#include "mesh/sensing/interest_schedule.h"

namespace orv::mesh {
namespace {

using SDur = sensing::Duration;
using sensing::SensingInterestKey;

SensingInterestKey key_of(uint8_t n, uint64_t holder = 7) {
  sensing::Digest32 d{};
  d[0] = n;
  return SensingInterestKey::remote(holder, d, sensing::Digest32{});
}

constexpr SDur kRefresh = SDur::from_secs(30);
const SDur kNow = SDur::from_secs(1000);
SDur operator+(SDur a, SDur b) { return sensing::saturating_add(a, b); }
SDur operator-(SDur a, SDur b) { return sensing::saturating_sub(a, b); }

TEST(SensingInterestSchedule, InstallModesAndGenerations) {
  SensingInterestSchedule s(8, 4);
  const auto k = key_of(1);
  const SDur period = SDur::from_secs(10);
  // Fresh twice with one generation keeps the earlier instant.
  auto first = s.install(k, 1, period, InstallMode::kFresh, std::nullopt, kNow, kRefresh);
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(first.wake);
  auto again = s.install(k, 1, period, InstallMode::kFresh, std::nullopt, kNow + SDur::from_secs(1), kRefresh);
  EXPECT_TRUE(again.ok);
  EXPECT_FALSE(again.written);
  EXPECT_EQ(s.entries.at(k).refresh_at, kNow + period);
  EXPECT_EQ(s.entries.at(k).expiry, kNow + kRefresh);
  // An older generation is refused and changes nothing.
  EXPECT_FALSE(s.install(k, 0, period, InstallMode::kImmediate, std::nullopt, kNow, kRefresh).ok);
  EXPECT_EQ(s.entries.at(k).generation, 1u);
  // A newer one replaces it even when later; the timeline holds only it.
  EXPECT_TRUE(s.install(k, 2, period, InstallMode::kFresh, std::nullopt, kNow + SDur::from_secs(5), kRefresh).ok);
  EXPECT_EQ(s.entries.at(k).generation, 2u);
  EXPECT_EQ(s.timeline.size(), 1u);
  EXPECT_EQ(s.timeline.begin()->first.first, kNow + SDur::from_secs(15));
  // Immediate with the same generation changes nothing; with another it is
  // due at once, with no expiry.
  EXPECT_TRUE(s.install(k, 2, period, InstallMode::kImmediate, std::nullopt, kNow, kRefresh).ok);
  EXPECT_EQ(s.entries.at(k).refresh_at, kNow + SDur::from_secs(15));
  EXPECT_TRUE(s.install(k, 3, period, InstallMode::kImmediate, std::nullopt, kNow, kRefresh).ok);
  EXPECT_EQ(s.entries.at(k).refresh_at, kNow);
  EXPECT_FALSE(s.entries.at(k).expiry);
}

TEST(SensingInterestSchedule, RetryDelays) {
  struct Case {
    SDur period;
    std::optional<SDur> expiry_in;
    SDur delay;
  };
  const std::vector<Case> cases = {
      {SDur::from_secs(60), SDur::from_millis(10), SDur::from_millis(5)},
      {SDur::from_secs(60), std::nullopt, SDur::from_secs(30)},
      {SDur::from_secs(3), SDur::from_secs(60), SDur::from_millis(1500)},
      {SDur::from_millis(1), std::nullopt, SDur::from_millis(1)},
      {SDur::from_millis(2), std::nullopt, SDur::from_millis(1)},
  };
  for (const auto& c : cases) {
    SensingInterestSchedule s(8, 4);
    std::optional<sensing::Instant> expiry;
    if (c.expiry_in) expiry = kNow + *c.expiry_in;
    ASSERT_TRUE(s.install(key_of(1), 1, c.period, InstallMode::kRetry, expiry, kNow, kRefresh).ok);
    EXPECT_EQ(s.entries.at(key_of(1)).refresh_at, kNow + c.delay);
    EXPECT_EQ(s.entries.at(key_of(1)).expiry, expiry);
  }
  // An expiry already passed: half the period.
  SensingInterestSchedule s(8, 4);
  ASSERT_TRUE(s.install(key_of(1), 1, SDur::from_secs(60), InstallMode::kRetry, kNow - SDur::from_secs(1), kNow,
                        kRefresh)
                  .ok);
  EXPECT_EQ(s.entries.at(key_of(1)).refresh_at, kNow + SDur::from_secs(30));
}

TEST(SensingInterestSchedule, CapacityOrderAndClosing) {
  SensingInterestSchedule s(2, 4);
  ASSERT_TRUE(s.install(key_of(1), 1, SDur::from_secs(1), InstallMode::kImmediate, std::nullopt, kNow, kRefresh).ok);
  ASSERT_TRUE(s.install(key_of(2), 1, SDur::from_secs(1), InstallMode::kImmediate, std::nullopt, kNow, kRefresh).ok);
  // Full: a new key is refused, an existing one can still be re-installed.
  EXPECT_FALSE(s.install(key_of(3), 1, SDur::from_secs(1), InstallMode::kImmediate, std::nullopt, kNow, kRefresh).ok);
  EXPECT_TRUE(s.install(key_of(2), 2, SDur::from_secs(1), InstallMode::kImmediate, std::nullopt, kNow, kRefresh).ok);
  // Equal instants are served in installation order.
  auto a = s.plan(kNow);
  ASSERT_EQ(a.kind, InterestTaskAction::Kind::kResend);
  EXPECT_EQ(a.key, key_of(1));
  auto b = s.plan(kNow);
  ASSERT_EQ(b.kind, InterestTaskAction::Kind::kResend);
  EXPECT_EQ(b.key, key_of(2));
  EXPECT_EQ(b.entry.generation, 2u);
  EXPECT_EQ(s.plan(kNow).kind, InterestTaskAction::Kind::kIdle);
  // A later entry: the task sleeps until it.
  ASSERT_TRUE(s.install(key_of(1), 1, SDur::from_secs(1), InstallMode::kFresh, std::nullopt, kNow, kRefresh).ok);
  auto sleep = s.plan(kNow);
  ASSERT_EQ(sleep.kind, InterestTaskAction::Kind::kSleepUntil);
  EXPECT_EQ(sleep.until, kNow + SDur::from_secs(1));
  // An earlier one wakes the task; one later than what it waits for does not.
  EXPECT_FALSE(s.install(key_of(2), 3, SDur::from_secs(5), InstallMode::kFresh, std::nullopt, kNow, kRefresh).wake);
  EXPECT_TRUE(s.install(key_of(2), 4, SDur::from_secs(5), InstallMode::kImmediate, std::nullopt, kNow, kRefresh).wake);
  // Closed: emptied, nothing installed, the task ends.
  s.close();
  EXPECT_TRUE(s.entries.empty());
  EXPECT_TRUE(s.timeline.empty());
  const auto closed = s.install(key_of(1), 9, SDur::from_secs(1), InstallMode::kImmediate, std::nullopt, kNow, kRefresh);
  EXPECT_FALSE(closed.ok);
  EXPECT_FALSE(closed.wake);
  EXPECT_EQ(s.plan(kNow).kind, InterestTaskAction::Kind::kClosed);
}

TEST(SensingInterestSchedule, HalvesAndFarInstants) {
  EXPECT_EQ(half_at_least_1ms(SDur::from_millis(2)), SDur::from_millis(1));
  EXPECT_EQ(half_at_least_1ms(SDur::from_secs(3)), SDur::from_millis(1500));
  EXPECT_EQ(instant_after(kNow, SDur::max()), kNow + SDur::from_secs(31'536'000));
}

}  // namespace
}  // namespace orv::mesh
