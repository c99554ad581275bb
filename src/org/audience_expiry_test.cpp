#include "org/audience_expiry.h"

#include <gtest/gtest.h>

#include "org/test_support.h"

#include <thread>

namespace orv::org {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kExpirySec = 1'000'000'000ULL;
constexpr uint64_t kT = 1'800'000'000;

using testing::eventually;
Digest32 digest(uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

void store(OrgAudienceRegistry& registry, uint8_t member, uint64_t expires) {
  AudienceEntry e;
  e.body = std::vector<uint8_t>{1};
  e.capabilities = std::make_shared<const std::vector<Digest32>>(std::vector<Digest32>{digest(0x77)});
  e.version = 1;
  e.expires_at = expires;
  const Digest32 audience = digest(1);
  registry.store(audience_entry_key(AudienceKind::OwnerAudience, std::span(audience), digest(2),
                                    EntityId(digest(member))),
                 std::move(e), 0, nullptr);
}

struct Loop {
  // On the system clock when `system_wall`, else on the manual one.
  explicit Loop(std::chrono::nanoseconds cap = kMaxExpirySleep, bool system_wall = false) {
    const Clock* used = system_wall ? static_cast<const Clock*>(&system) : &clock;
    runner = std::thread([this, cap, used] { run_audience_expiry_loop(registry, changes, shutdown, *used, cap); });
  }
  ~Loop() {
    shutdown.trigger();
    runner.join();
  }
  std::shared_ptr<WakeHub> hub = std::make_shared<WakeHub>();
  std::shared_ptr<AudienceChanges> changes = std::make_shared<AudienceChanges>(hub);
  ShutdownSignal shutdown{hub};
  ManualClock clock{1, (kT - 5) * kExpirySec};
  SystemClock system;
  OrgAudienceRegistry registry;
  std::thread runner;
};

TEST(AudienceExpiry, ARowIsGoneAtItsSecondAndPublishedOnce) {
  Loop loop;
  store(loop.registry, 1, kT);
  store(loop.registry, 2, kT + 1);
  loop.changes->publish(loop.registry.first_version());  // the writer's own publish
  const uint64_t version = loop.changes->version();
  loop.clock.set_wall_ns(kT * kExpirySec - 1);
  loop.hub->notify();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loop.registry.rows().size(), 2u);
  loop.clock.set_wall_ns(kT * kExpirySec);
  loop.hub->notify();
  ASSERT_TRUE(eventually([&] { return loop.registry.rows().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return loop.changes->version() == version + 2; }));
  EXPECT_EQ(loop.changes->value(), loop.registry.first_version());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loop.changes->version(), version + 2);
}

// The sleep is armed for the time the wall clock gave when the loop read
// it; a step of the wall clock alone wakes nothing, the next change does.
// (The short pace given here is for a closed channel only; this one stays
// open.)
TEST(AudienceExpiry, ASteppedWallClockIsReadAgainAtTheNextChange) {
  Loop loop(5ms);
  loop.clock.set_wall_ns((kT - 100'000) * kExpirySec);  // stepped far back
  store(loop.registry, 1, kT);
  loop.hub->notify();
  std::this_thread::sleep_for(20ms);
  loop.clock.set_wall_ns(kT * kExpirySec);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loop.registry.rows().size(), 1u);
  loop.changes->publish(loop.registry.first_version());
  ASSERT_TRUE(eventually([&] { return loop.registry.rows().empty(); }));
}

// The sleep runs on the monotonic clock, so this one reads the system wall
// clock: once the channel is closed nothing wakes the loop but its own
// sleep, which must end at the next row's due time and not at the cap.
TEST(AudienceExpiry, AClosedChannelStillPurgesARowAtItsDueTime) {
  Loop loop(kMaxExpirySleep, true);
  // Due one to two seconds from now, so the loop reads it before it is due.
  store(loop.registry, 1, loop.system.wall_ns() / kExpirySec + 2);
  loop.changes->close();  // the last wake the loop gets from the channel
  ASSERT_TRUE(eventually([&] { return loop.registry.rows().empty(); }));
}

TEST(AudienceExpiry, ShutdownEndsAnIdleLoop) {
  auto loop = std::make_unique<Loop>();
  loop.reset();  // joins; a hang fails the test by its timeout
  SUCCEED();
}

TEST(AudienceExpiry, PublishOnlyOnChange) {
  AudienceChanges changes(std::make_shared<WakeHub>());
  publish_if_changed(changes, 4, 4);
  EXPECT_EQ(changes.version(), 0u);
  publish_if_changed(changes, 4, 5);
  EXPECT_EQ(changes.version(), 2u);
  EXPECT_EQ(changes.value(), 5u);
  changes.close();
  EXPECT_TRUE(changes.closed());
  EXPECT_EQ(changes.version(), 2u);
}

TEST(AudienceExpiry, PendingSetsTurnIntoEverythingPast256) {
  std::set<Digest32> many;
  for (int i = 0; i < 257; ++i) {
    Digest32 d{};
    d[0] = uint8_t(i);
    d[1] = uint8_t(i >> 8);
    many.insert(d);
  }
  ChangeAccumulator at_once;
  at_once.merge(many);
  EXPECT_EQ(at_once.state, ChangeAccumulator::State::All);

  std::set<Digest32> first(many.begin(), std::prev(many.end()));
  ChangeAccumulator in_two;
  in_two.merge(first);
  EXPECT_EQ(in_two.state, ChangeAccumulator::State::Set);
  in_two.merge(first);  // repeats count once
  EXPECT_EQ(in_two.state, ChangeAccumulator::State::Set);
  in_two.merge({*many.rbegin()});
  EXPECT_EQ(in_two.state, ChangeAccumulator::State::All);
  EXPECT_TRUE(in_two.hashes.empty());
}

TEST(AudienceExpiry, GenerationSaturatesWithTheOverflowFlag) {
  struct Case {
    uint64_t from, to;
    bool saturated;
  } cases[] = {{UINT64_MAX - 2, UINT64_MAX - 1, false}, {UINT64_MAX - 1, UINT64_MAX, true}};
  for (const Case& c : cases) {
    OrgAudienceRegistry registry;
    registry.set_versions(c.from, 0);
    store(registry, 1, kT);
    EXPECT_EQ(registry.first_version(), c.to) << c.from;
    EXPECT_EQ(registry.saturated(), c.saturated) << c.from;
  }
}

}  // namespace
}  // namespace orv::org
