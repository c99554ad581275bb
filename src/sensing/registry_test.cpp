/*
 * Checks the producer side against instants built by hand from a fixed start, so that deadlines
 * and gaps can be compared exactly and no test has to sleep. The registry tests play installs,
 * processing passes and removals in order and look at the resulting schedule, stamps and
 * sequences. The throttle is tested at its gap and pruning limits and from several threads. The
 * clock test alone reads the real time, and as epoch seeding shares state across the process, it
 * compares seeded epochs only with each other.
 */
#include "sensing/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

Duration ms(uint64_t v) { return Duration::from_millis(v); }
Duration registry_secs(uint64_t s) { return Duration{s, 0}; }
const Instant t0{1000, 0};

// Equal names give equal digests, so a test can build the interest anew whenever it needs to look
// up its entry.
SensingInterest named(std::string name) {
  SensingInterest i;
  i.name = std::move(name);
  i.owner_root = filled(0x11);
  return i;
}

TEST(ContinuityRegistry, PeriodIsHalfTheIntervalAboveTheMinimum) {
  ContinuityRegistry r(ms(100), 42);
  EXPECT_EQ(r.install(named("a"), ms(99), t0).kind, InstallOutcome::Kind::kBelowMinimum);
  EXPECT_EQ(r.install(named("a"), ms(99), t0).minimum, ms(100));
  // Half of 100 ms would be 50 ms, so the minimum takes over and the period is the full 100 ms.
  ASSERT_EQ(r.install(named("a"), ms(100), t0).kind, InstallOutcome::Kind::kInstalled);
  EXPECT_EQ(r.find(named("a").digest())->period, ms(100));
  ASSERT_EQ(r.install(named("b"), registry_secs(10), t0).kind, InstallOutcome::Kind::kInstalled);
  EXPECT_EQ(r.find(named("b").digest())->period, registry_secs(5));
  EXPECT_EQ(r.find(named("b").digest())->request_tag, filled(0x11));
}

TEST(ContinuityRegistry, RefreshKeepsTheScheduleUnlessThePeriodChanges) {
  ContinuityRegistry r(ms(100), 42);
  auto a = named("a");
  r.install(a, registry_secs(10), t0);
  auto due = r.collect_due(t0, 7);
  ASSERT_EQ(due.size(), 1u);
  // The pointer is kept across the installs below, because a refresh changes the entry in place.
  const auto* e = r.find(a.digest());
  Instant next = e->next_deadline;
  uint64_t stamp = e->install_stamp;
  EXPECT_EQ(r.install(a, registry_secs(10), saturating_add(t0, registry_secs(1))).kind,
            InstallOutcome::Kind::kRefreshed);
  // The period is still 5 s, so the later start is ignored and the deadline stays at 5 s after t0.
  EXPECT_EQ(e->next_deadline, next);
  EXPECT_GT(e->install_stamp, stamp);
  // A shorter period: last fired + new period, but never before the start.
  r.install(a, registry_secs(4), saturating_add(t0, registry_secs(1)));
  // An interval of 4 s means a period of 2 s; counted from the firing at t0 this is later than the
  // start at 1 s.
  EXPECT_EQ(e->next_deadline, saturating_add(t0, registry_secs(2)));
  // Now the period is 1 s, and t0 + 1 s lies before the start at 3 s, so the start is used.
  r.install(a, registry_secs(2), saturating_add(t0, registry_secs(3)));
  EXPECT_EQ(e->next_deadline, saturating_add(t0, registry_secs(3)));
}

TEST(ContinuityRegistry, HoldsAtMost1024Live) {
  ContinuityRegistry r(ms(100), 42);
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(r.install(named("s" + std::to_string(i)), registry_secs(1), t0).ok());
  EXPECT_EQ(r.install(named("extra"), registry_secs(1), t0).kind, InstallOutcome::Kind::kFull);
  // The registry is full, yet a refresh passes because it adds no live entry.
  EXPECT_EQ(r.install(named("s5"), registry_secs(2), t0).kind, InstallOutcome::Kind::kRefreshed);
  // The current stamp is at or above every install stamp, so as a bound it removes without
  // exception.
  r.remove_unless_reinstalled(named("s5").digest(), r.stamp());
  EXPECT_EQ(r.live(), 1023u);
  // The slot of "s5" is still in the map, but only live entries count, so there is room for one
  // more.
  EXPECT_EQ(r.install(named("extra"), registry_secs(1), t0).kind, InstallOutcome::Kind::kInstalled);
}

TEST(ContinuityRegistry, RemovalSparesReinstalledEntries) {
  ContinuityRegistry r(ms(100), 42);
  auto a = named("a");
  r.install(a, registry_secs(1), t0);
  auto due = r.collect_due(t0, 1);
  ASSERT_EQ(due.size(), 1u);
  r.install(a, registry_secs(1), t0);  // reinstalled after the firing decided to remove it
  // The install took stamp 1, the pass 2 and the second install 3, so a bound of 2 spares the
  // entry.
  r.remove_unless_reinstalled(a.digest(), due[0].fire_stamp);
  EXPECT_EQ(r.live(), 1u);
  r.remove_unless_reinstalled(a.digest(), r.stamp());
  EXPECT_EQ(r.live(), 0u);
  EXPECT_FALSE(r.next_deadline().has_value());
  // The old deadline has long passed, but a vacant entry does not fire.
  EXPECT_TRUE(r.collect_due(saturating_add(t0, registry_secs(100)), 1).empty());
}

TEST(ContinuityRegistry, ProcessingPass) {
  ContinuityRegistry r(ms(100), 42);
  r.install(named("a"), registry_secs(2), t0);
  r.install(named("b"), registry_secs(4), t0);
  auto due = r.collect_due(t0, 9);
  ASSERT_EQ(due.size(), 2u);
  // The map has no fixed order, so the checks on due[0] use values that hold for both "a" and "b".
  EXPECT_EQ(due[0].fire_stamp, due[1].fire_stamp);
  EXPECT_EQ(due[0].sequence, 0u);
  EXPECT_EQ(due[0].epoch, 9u);
  EXPECT_EQ(due[0].instance_word, 42u);
  // "a" runs every 1 s and "b" every 2 s, so the earliest deadline is that of "a".
  EXPECT_EQ(r.next_deadline(), saturating_add(t0, registry_secs(1)));
  // One millisecond short of the deadline nothing is due; exactly on it, the entry fires.
  EXPECT_TRUE(r.collect_due(saturating_add(t0, ms(999)), 9).empty());
  auto again = r.collect_due(saturating_add(t0, registry_secs(1)), 9);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].name, "a");
  EXPECT_EQ(again[0].sequence, 1u);

  ContinuityRegistry huge(ms(100), 1);
  // Half the largest interval, fired late enough that now + period overflows.
  Instant late{UINT64_MAX / 2 + 10, 0};
  // The period is about UINT64_MAX / 2 seconds, and adding it to a start just above that same
  // value does not fit, so the deadline falls back to 365 days later.
  huge.install(named("h"), Duration::max(), late);
  ASSERT_EQ(huge.collect_due(late, 1).size(), 1u);
  EXPECT_EQ(huge.next_deadline(), saturating_add(late, registry_secs(31'536'000)));
}

TEST(ContinuityRegistry, AnInterestInstalledAgainCountsOnFromItsLastFiring) {
  ContinuityRegistry r(ms(100), 42);
  const auto a = named("a");
  r.install(a, registry_secs(2), t0);
  ASSERT_EQ(r.collect_due(t0, 9).size(), 1u);
  ASSERT_EQ(r.collect_due(saturating_add(t0, registry_secs(1)), 9).size(), 1u);
  r.remove_unless_reinstalled(a.digest(), r.stamp());
  ASSERT_EQ(r.live(), 0u);
  const Instant later = saturating_add(t0, registry_secs(5));
  EXPECT_EQ(r.install(a, registry_secs(2), later).kind, InstallOutcome::Kind::kInstalled);
  auto due = r.collect_due(later, 9);
  ASSERT_EQ(due.size(), 1u);
  // The two firings before the removal took 0 and 1.
  EXPECT_EQ(due[0].sequence, 2u);
  // A new interest still starts at 0.
  r.install(named("b"), registry_secs(2), later);
  // "a" fired at this same instant and was re-armed for 1 s later, which leaves only "b" due.
  auto first = r.collect_due(later, 9);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "b");
  EXPECT_EQ(first[0].sequence, 0u);
}

TEST(ContinuityRegistry, AttestationOfAFiring) {
  // Fields go in declaration order: instance word 42, epoch 9, sequence 3, fire stamp 1. The null
  // request does no harm, as building an attestation does not read it.
  DueRecord due{"t", filled(1), registry_secs(1), nullptr, filled(0x11), 42, 9, 3, 1};
  auto reading = attestation_for(due, 5, ProviderAnswer{ProviderAnswer::Kind::kReading, ms(1500), 0});
  EXPECT_EQ(reading.verdict, Verdict::kPositive);
  EXPECT_EQ(reading.validity, ms(1500));
  EXPECT_EQ(reading.status, (AttestationStatus{0, 0}));
  EXPECT_EQ(reading.generation, 42u);
  EXPECT_EQ(reading.epoch, 9u);
  EXPECT_EQ(reading.sequence, 3u);
  EXPECT_EQ(reading.owner_root, filled(0x11));
  auto degraded = attestation_for(due, 5, ProviderAnswer{ProviderAnswer::Kind::kDegraded, {}, 300});
  EXPECT_EQ(degraded.verdict, Verdict::kNegative);
  EXPECT_EQ(degraded.status, (AttestationStatus{1, 300}));
  auto missing = attestation_for(due, 5, std::nullopt);
  EXPECT_EQ(missing.verdict, Verdict::kUnknown);
  EXPECT_EQ(missing.status.kind, 3);
  EXPECT_FALSE(missing.validity.has_value());
  // A sensor answering a code above 4, 5 included, never answers with a
  // withdrawal: the code goes out as 4.
  for (uint8_t code : {5, 6, 255}) {
    // The enum has a fixed underlying type, so the cast is well defined even for codes without an
    // enumerator.
    auto odd = attestation_for(due, 5, ProviderAnswer{static_cast<ProviderAnswer::Kind>(code), {}, 0});
    EXPECT_EQ(odd.status.kind, 4) << int(code);
    EXPECT_FALSE(odd.is_withdrawal()) << int(code);
  }
}

TEST(ReplyThrottle, GapAndPruning) {
  ReplyThrottle th;
  Instant t = t0;
  EXPECT_TRUE(th.admit(1, filled(1), 50'000'000, t));
  EXPECT_FALSE(th.admit(1, filled(1), 50'000'000, saturating_add(t, ms(10))));
  // The gap runs from the admission at t, not from the refusal at 10 ms: 60 ms have passed, which
  // is more than 50.
  EXPECT_TRUE(th.admit(1, filled(1), 50'000'000, saturating_add(t, ms(60))));
  // Another peer with the same digest has its own gap.
  EXPECT_TRUE(th.admit(2, filled(1), 50'000'000, saturating_add(t, ms(61))));

  ReplyThrottle big;
  // The last of these calls brings the count above 4096 and starts a sweep, but all entries have
  // age 0 and stay.
  for (uint64_t i = 0; i < 4097; ++i) big.admit(i, filled(2), 0, t0);
  EXPECT_EQ(big.size(), 4097u);
  // The old entries are now exactly 100 ms old, which is enough to be dropped; the one just added
  // remains.
  big.admit(99'999, filled(3), 0, saturating_add(t0, ms(100)));
  EXPECT_EQ(big.size(), 1u);
}

TEST(ReplyThrottle, SharedBetweenThreads) {
  ReplyThrottle th;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The digest byte wraps after 255, but the node differs for each i, so there are still 500
      // distinct keys.
      for (uint64_t i = 0; i < 500; ++i) {
        // Every thread asks for the same 500 keys once: each key is admitted
        // exactly once among them, the rest are within the gap.
        if (th.admit(i, filled(static_cast<uint8_t>(i)), 1'000'000'000, t0)) admitted.fetch_add(1);
      }
      (void)t;
    });
  }
  for (auto& th_ : threads) th_.join();
  EXPECT_EQ(admitted.load(), 500);
  EXPECT_EQ(th.size(), 500u);
}

TEST(SensingClock, UnixMillisAndEpoch) {
  // Any time before 1970 gives 0, whatever its nanoseconds.
  EXPECT_EQ(unix_ms_from(-1, 999'999'999), 0u);
  EXPECT_EQ(unix_ms_from(0, 0), 0u);
  EXPECT_EQ(unix_ms_from(1, 0), 1000u);
  // The 2.5 ms are cut to 2 ms, not rounded.
  EXPECT_EQ(unix_ms_from(1, 2'500'000), 1002u);
  EXPECT_GT(clock_unix_ms(), 1'600'000'000'000u);

  EXPECT_EQ(AttestationEpoch(500, 0).value(), 500u);
  EXPECT_EQ(AttestationEpoch(500, 900).value(), 901u);  // a clock stepped back never lowers it
  // At the top of the range there is no larger value, so the epoch stays equal instead of wrapping
  // to 0.
  EXPECT_EQ(AttestationEpoch(0, UINT64_MAX).value(), UINT64_MAX);
  // Two producers started one after the other: the later epoch is larger.
  auto first = AttestationEpoch::from_wall_clock();
  auto second = AttestationEpoch::from_wall_clock(first.value());
  EXPECT_GT(second.value(), first.value());
  // Without a persisted value too: each seeding in this process is above
  // the one before, however fast they follow each other.
  uint64_t before = AttestationEpoch::from_wall_clock().value();
  // Seedings may fall within one microsecond; each then takes the previous value plus one.
  for (int i = 0; i < 1000; ++i) {
    const uint64_t next = AttestationEpoch::from_wall_clock().value();
    ASSERT_GT(next, before) << i;
    before = next;
  }
}

}  // namespace
}  // namespace orv::sensing
