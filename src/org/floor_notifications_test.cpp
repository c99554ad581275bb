/*
 * Exercises how floor raises reach subscribers, using a store opened on a temporary file. `notify`
 * and `notify_reset` on the core run the callbacks registered with `subscribe`, and an empty span
 * is how a callback learns of a reset. The cancellation tests pin the rule that lets a subscriber
 * drop captured state: once `cancel` returns on another thread, the callback has finished. The
 * last test runs the sensing observer through the same path.
 */
#include "org/floor_notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::org {
namespace {

using namespace std::chrono_literals;

using testing::member_of;
using testing::org_of;

class FloorNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(tmp / "revocation-state.json", "{\"version\":1,\"floors\":[]}");
    core = *RevocationStore::open(tmp / "revocation-state.json");
  }
  // Declared before `core`, so the fixture lets go of the store before the directory is removed.
  orv::testing::TempDir tmp;
  std::shared_ptr<RevocationStoreCore> core;
};

TEST_F(FloorNotifications, EmptyRaiseListCallsNothingAndResetCallsEveryone) {
  int a = 0, b = 0;
  // Each callback adds 100 for a reset and 1 for a list of raises, so the totals tell the two
  // apart: b ends at 100 + 1, while a, cancelled in between, stays at 100.
  auto s1 = subscribe(core, [&](std::span<const FloorRaise> r) { a += r.empty() ? 100 : 1; });
  auto s2 = subscribe(core, [&](std::span<const FloorRaise> r) { b += r.empty() ? 100 : 1; });
  core->notify({});
  EXPECT_EQ(a + b, 0);
  core->notify_reset();
  EXPECT_EQ(a, 100);
  EXPECT_EQ(b, 100);
  s1.cancel();
  std::vector<FloorRaise> one{{org_of(1), member_of(1), 2}};
  core->notify(one);
  EXPECT_EQ(a, 100);
  EXPECT_EQ(b, 101);
}

TEST_F(FloorNotifications, CancelWaitsForARunningCallback) {
  std::promise<void> entered;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  std::atomic<bool> finished{false};
  auto sub = subscribe(core, [&](std::span<const FloorRaise>) {
    entered.set_value();
    release_f.wait();
    finished = true;
  });
  std::thread notifier([&] { core->notify_reset(); });
  entered.get_future().wait();
  auto cancelled = std::async(std::launch::async, [&] { sub.cancel(); });
  // The callback is parked on `release_f`, so `cancel` has to stay blocked until the promise is
  // set.
  EXPECT_EQ(cancelled.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  cancelled.get();
  EXPECT_TRUE(finished);
  notifier.join();
}

TEST_F(FloorNotifications, CancelFromInsideTheCallbackReturnsAtOnce) {
  FloorSubscription sub;
  int calls = 0;
  sub = subscribe(core, [&](std::span<const FloorRaise>) {
    ++calls;
    // Waiting for the running callback here would be waiting for itself. The second reset must
    // then find no subscriber.
    sub.cancel();
  });
  core->notify_reset();
  core->notify_reset();
  EXPECT_EQ(calls, 1);
}

TEST_F(FloorNotifications, ClosedGateSkipsACallbackStillInTheSnapshot) {
  CallbackGate gate;
  EXPECT_TRUE(gate.enter());
  EXPECT_EQ(gate.in_flight(), 1u);
  gate.exit();
  gate.close_and_drain();
  EXPECT_FALSE(gate.enter());
  EXPECT_EQ(gate.in_flight(), 0u);
}

TEST_F(FloorNotifications, SensingObserverMarksRowsBelowTheirFloor) {
  auto controller = std::make_shared<SensingControllerState>();
  auto authority = std::make_shared<int>(1);
  controller->installed_authority = authority;
  auto row = [](uint8_t id, uint8_t state, std::optional<SensingRow::OrgBinding> b, uint32_t gen) {
    SensingRow r;
    r.key.id.fill(id);
    r.state = state;
    r.binding = b;
    r.generation = gen;
    return r;
  };
  SensingRow::OrgBinding am{org_of(0xA), member_of(0xB)};
  SensingRow::OrgBinding other{org_of(0xA), member_of(0xC)};
  // Against a floor of 5 for member 0xB, only row 1 (generation 4) is marked: row 2 equals the
  // floor, row 3 belongs to another member, row 4 is in state 3 and row 5 has no binding.
  controller->rows = {row(1, 0, am, 4), row(2, 0, am, 5), row(3, 0, other, 1), row(4, 3, am, 1), row(5, 0, std::nullopt, 0)};
  auto sub = subscribe(core, sensing_floor_observer(controller, authority));
  std::vector<FloorRaise> raise{{org_of(0xA), member_of(0xB), 5}};
  core->notify(raise);
  EXPECT_EQ(controller->revocation_epoch, 1u);
  ASSERT_EQ(controller->marked.size(), 1u);
  EXPECT_EQ(controller->marked.begin()->first.id[0], 1);
  EXPECT_EQ(controller->marked.begin()->second, MarkReason::BelowFloor);
  // A reset names no member, so it marks rows without comparing generations and replaces the
  // reason row 1 already had.
  core->notify_reset();
  EXPECT_EQ(controller->marked.size(), 4u);  // every row but the one in state 3
  for (const auto& [key, reason] : controller->marked) EXPECT_EQ(reason, MarkReason::FloorsReset);
  // Another authority installed since: the old observer changes nothing.
  controller->installed_authority = std::make_shared<int>(2);
  controller->marked.clear();
  core->notify_reset();
  EXPECT_TRUE(controller->marked.empty());
  EXPECT_EQ(controller->revocation_epoch, 2u);
}

}  // namespace
}  // namespace orv::org
