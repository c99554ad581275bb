#include "redex/replication_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;

constexpr uint64_t kFollower = 7;
constexpr uint64_t kLease = 1'000'000;

// A manual clock that counts its monotonic reads, and can move its
// monotonic time forward at the next wall read of one thread: an append
// reads the wall clock for its stamp after its admission and before it
// takes the channel's state lock.
class GateClock final : public Clock {
 public:
  uint64_t monotonic_ns() const noexcept override {
    // Counted once read: a reader seen counted has its time already.
    const uint64_t t = inner_.monotonic_ns();
    reads_.fetch_add(1, std::memory_order_acq_rel);
    return t;
  }
  uint64_t wall_ns() const noexcept override {
    if (jump_on_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
      jump_on_.store(std::thread::id{}, std::memory_order_release);
      inner_.advance_ns(jump_);
    }
    return inner_.wall_ns();
  }
  void advance_ns(uint64_t ns) { inner_.advance_ns(ns); }
  uint64_t now() const { return inner_.monotonic_ns(); }
  uint64_t reads() const { return reads_.load(std::memory_order_acquire); }
  void jump_at_next_stamp(uint64_t ns) {
    jump_ = ns;
    jump_on_.store(std::this_thread::get_id(), std::memory_order_release);
  }

 private:
  mutable ManualClock inner_;
  mutable std::atomic<uint64_t> reads_{0};
  mutable std::atomic<std::thread::id> jump_on_{};
  uint64_t jump_ = 0;
};

ReplicationGateTimes gate_times() {
  ReplicationGateTimes t;
  t.confirm_wait = std::chrono::nanoseconds(0);  // refuse at once when the lease is out
  t.lag_bound_ns = 1;
  return t;
}

TEST(ReplicationGate, AnAppendHeldForALaggingFollowerIsAdmittedOnlyUnderALease) {
  struct Case {
    std::string name;
    bool renewed;  // the group confirms the leader again while the append waits
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"the lease ran out while it waited", false, false},
      {"the lease was renewed while it waited", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<GateClock>();
    ReplicationGate gate("g", clock, gate_times());
    gate.set_leading(true, clock->now() + kLease, 0);
    gate.appended(10);
    gate.follower_at(kFollower, 0, ~uint64_t{0});
    clock->advance_ns(10);  // the follower is now past the lag bound

    const uint64_t reads_before = clock->reads();
    Result<void, RedexError> outcome;
    std::thread writer([&] { outcome = gate.admit(1); });
    // Past the look at the lease: waiting for the follower.
    while (clock->reads() < reads_before + 3) std::this_thread::yield();
    if (c.renewed) gate.set_leading(true, clock->now() + 3 * kLease, 10);
    clock->advance_ns(2 * kLease);
    gate.follower_at(kFollower, 10, ~uint64_t{0});
    writer.join();
    EXPECT_EQ(bool(outcome), c.admitted);
    if (!c.admitted && !outcome) {
      EXPECT_EQ(outcome.error().to_string(), "channel error: " + ReplicationGate::unconfirmed_text("g"));
    }
  }
}

TEST(ReplicationGate, AnAppendWhoseLeaseRanOutBeforeItTookItsSeqIsRefused) {
  Env env;
  auto clock = std::make_shared<GateClock>();
  env.clock = clock;
  auto manager = env.manager(false);
  auto file = ok(manager->open_file(name("g"), RedexFileConfig{}));
  auto gate = std::make_shared<ReplicationGate>("g", clock, gate_times());
  file->set_append_gate(gate);
  gate->set_leading(true, clock->now() + kLease, 0);
  EXPECT_EQ(ok(file->append(b("a"))), 0u);

  // Admitted, then held up on the way to the state lock past the lease.
  clock->jump_at_next_stamp(2 * kLease);
  auto late = file->append(b("b"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "channel error: " + ReplicationGate::unconfirmed_text("g"));
  EXPECT_EQ(file->next_seq(), 1u);
  EXPECT_EQ(file->len(), 1u);

  // Confirmed again, it takes appends at the next seq.
  gate->set_leading(true, clock->now() + kLease, 1);
  EXPECT_EQ(ok(file->append(b("c"))), 1u);
  ASSERT_EQ(file->read_range(0, 2).size(), 2u);
  EXPECT_EQ(text(file->read_range(1, 2)[0].payload.span()), "c");
}

// Whether an append is still waiting after `ms` of real time; the writer is
// released (by `release`) and joined either way.
bool still_waiting_after(ReplicationGate& gate, int ms, const std::function<void()>& release) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    (void)gate.admit(1);
    gate.appended(0);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const bool waiting = !done;
  release();
  writer.join();
  return waiting;
}

TEST(ReplicationGate, ATailReadWhileAnAppendWasUnderWayDoesNotHoldTheWritersOnceItIsTakenBack) {
  // The leader's runtime renews the lease with the channel's tail, read
  // while an append had taken seq 5 and not yet found its lease run out;
  // the append gives seq 5 back. The follower holds all five events: it is
  // not behind, and the next append is admitted.
  auto clock = std::make_shared<GateClock>();
  ReplicationGate gate("g", clock, gate_times());
  gate.set_leading(true, ~uint64_t{0}, 0);
  gate.appended(5);
  gate.follower_at(kFollower, 5, ~uint64_t{0});
  gate.set_leading(true, ~uint64_t{0}, 6);
  clock->advance_ns(10);  // past the lag bound of anything not yet held
  EXPECT_FALSE(still_waiting_after(gate, 100, [&] { gate.set_leading(false, 0, 0); }))
      << "the follower holding every event held the writers";
}

TEST(ReplicationGate, AFollowerStillInTheGroupHoldsTheWritersHoweverLongItStalls) {
  struct Case {
    std::string name;
    bool heard;  // its heartbeats keep coming while it makes no progress
    bool held;
  };
  const std::vector<Case> cases = {
      {"heard but stalled: it holds the writers", true, true},
      {"no longer heard: it left the group", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<GateClock>();
    ReplicationGate gate("g", clock, gate_times());
    gate.set_leading(true, ~uint64_t{0}, 0);
    gate.appended(10);
    gate.follower_at(kFollower, 0, clock->now() + 1000);
    clock->advance_ns(500);  // past the lag bound, still in the group
    if (c.heard) {
      gate.follower_heard(kFollower, clock->now() + 1000);
    } else {
      clock->advance_ns(600);  // its last word is a leader timeout old
    }
    EXPECT_EQ(gate.in_group(kFollower), c.heard);
    const bool held = still_waiting_after(gate, 300, [&] { gate.follower_at(kFollower, 10, ~uint64_t{0}); });
    EXPECT_EQ(held, c.held);
  }
}

TEST(ReplicationGate, ANewLeadershipsWritersWaitForTheMembersItHeardUntilTheyConfirm) {
  auto clock = std::make_shared<GateClock>();
  ReplicationGate gate("g", clock, gate_times());
  gate.set_leading(true, ~uint64_t{0}, 10);
  gate.follower_expected(kFollower, clock->now() + 1'000'000'000);
  clock->advance_ns(10);
  EXPECT_TRUE(still_waiting_after(gate, 200, [&] { gate.follower_at(kFollower, 10, ~uint64_t{0}); }));
  // Confirmed at the leader's tail, it no longer holds anything back.
  EXPECT_TRUE(gate.admit(1));
  gate.appended(11);

  // One expected that never confirms holds the writers only until it
  // would have counted as gone.
  ReplicationGate other("h", clock, gate_times());
  other.set_leading(true, ~uint64_t{0}, 10);
  other.follower_expected(kFollower + 1, clock->now() + 50);
  clock->advance_ns(100);
  EXPECT_TRUE(other.admit(1));
  other.appended(11);
}

// The event bound holds on every append, however fast the writers come
// (no time passes here, so no once-a-millisecond look can catch them) and
// whatever their batches: the leader never gets more than the bound ahead
// of the slowest confirmed follower, and goes on as it confirms more.
TEST(ReplicationGate, TheEventBoundHoldsForEveryAppendAndBatch) {
  constexpr uint64_t kBound = 100;
  struct Case {
    std::string name;
    uint64_t batch;
    int writers;
  };
  const std::vector<Case> cases = {
      {"single appends", 1, 1},
      {"batches that do not divide the bound", 30, 1},
      {"writers side by side", 1, 3},
      {"batches side by side", 7, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<GateClock>();
    clock->advance_ns(1'000'000'000);
    ReplicationGateTimes times = gate_times();
    times.lag_bound_ns = 1'000'000'000'000;  // only the event bound applies
    times.lag_bound_events = kBound;
    ReplicationGate gate("g", clock, times);
    gate.set_leading(true, ~uint64_t{0}, 0);
    gate.follower_at(kFollower, 0, ~uint64_t{0});
    std::mutex mu;  // the channel's state lock: appends take their seqs one at a time
    uint64_t tail = 0;
    std::atomic<uint64_t> seen{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < c.writers; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          if (!gate.admit(c.batch)) return;
          std::lock_guard lock(mu);
          tail += c.batch;
          gate.appended(tail);
          seen.store(tail);
        }
      });
    }
    auto settle = [&] {
      // Until the writers stall (or run out of appends).
      uint64_t last = ~uint64_t{0};
      while (seen.load() != last) {
        last = seen.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return last;
    };
    EXPECT_LE(settle(), kBound);
    gate.follower_at(kFollower, 50, ~uint64_t{0});
    const uint64_t after = settle();
    EXPECT_GT(after, kBound) << "a follower that confirms more lets the writers on";
    EXPECT_LE(after, 50 + kBound);
    gate.set_leading(false, 0, 0);  // ends the writers
    for (auto& t : writers) t.join();
  }
}

// A batch larger than the bound waits until the followers hold everything
// before it, then goes in whole.
TEST(ReplicationGate, ABatchLargerThanTheBoundGoesInOnceTheFollowersHoldEverything) {
  auto clock = std::make_shared<GateClock>();
  ReplicationGateTimes times = gate_times();
  times.lag_bound_ns = 1'000'000'000'000;
  times.lag_bound_events = 10;
  ReplicationGate gate("g", clock, times);
  gate.set_leading(true, ~uint64_t{0}, 5);
  gate.follower_at(kFollower, 5, ~uint64_t{0});
  ASSERT_TRUE(gate.admit(50));
  gate.appended(55);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    (void)gate.admit(50);
    gate.appended(105);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done) << "taken while the follower holds 50 events less";
  gate.follower_at(kFollower, 55, ~uint64_t{0});
  writer.join();
  EXPECT_TRUE(done);
}

TEST(ReplicationGate, AReaderWaitsForTheAdmittedAppendWithoutSpinning) {
  auto clock = std::make_shared<GateClock>();
  ReplicationGate gate("g", clock, gate_times());
  gate.set_leading(true, ~uint64_t{0}, 0);
  ASSERT_TRUE(gate.admit(1));  // admitted, its append not yet done
  std::atomic<bool> read{false};
  std::thread reader([&] {
    ReplicationGate::ReadPriority first(&gate);
    read = true;
  });
  // The wait is bounded (a failed append never reports done), and it ends
  // as soon as the append does.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate.appended(1);
  reader.join();
  EXPECT_TRUE(read);
}

}  // namespace
}  // namespace orv::redex
