/*
 * Drives the heat registry with a hand-moved clock and an emitter that records each batch, so most
 * tests set the elapsed time and run single ticks themselves. The checks cover the order of
 * configuration errors, decay down to withdrawal, the emission ratio, retry after a failed
 * announcement, and normalization. The last test starts the real background task through the
 * manager and waits for it in real time.
 */
#include "redex/gravity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;
using namespace std::chrono_literals;

// Stands in for the mesh and keeps each batch in order of arrival. The mutex is needed because the
// background task calls in while the test thread reads.
struct Recording : HeatEmitter {
  std::mutex mu;
  std::vector<std::vector<HeatItem>> calls;
  bool failing = false;

  asio::awaitable<Result<void, std::string>> announce_heat(std::vector<HeatItem> items) override {
    std::lock_guard<std::mutex> lock(mu);
    // Stored before the failure check, so refused batches count too; the retry test relies on
    // this.
    calls.push_back(std::move(items));
    if (failing) co_return fail(std::string("mesh down"));
    co_return Result<void, std::string>();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
  std::vector<HeatItem> at(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return calls.at(i);
  }
  std::vector<HeatItem> last() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.back();
  }
};

// The runtime shares this clock, so heat decays only when a test advances it.
struct Gravity : ::testing::Test {
  Env env;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<GreedyRuntime> greedy = std::make_shared<GreedyRuntime>(clock);
  std::shared_ptr<Recording> emitter = std::make_shared<Recording>();

  void install(GravityConfig c = {}) { greedy->set_gravity(std::make_shared<GravityState>(c, emitter)); }
  // Blocks until one whole tick, announcement included, has finished.
  void tick() { env.rt.block_on(gravity_tick(greedy)); }
  // Needs an installed state, since the pointer is used without a check.
  size_t registry_size() {
    auto s = greedy->gravity();
    std::lock_guard<std::mutex> lock(s->mu);
    return s->heat.size();
  }
};

TEST_F(Gravity, EnableChecksInOrder) {
  auto redex = env.manager(false);
  auto refuse = [&](GravityConfig c, Duration tick = 500ms) {
    auto r = redex->enable_gravity_for_greedy(emitter, c, tick);
    return r ? std::string("ok") : r.error().to_string();
  };
  GravityConfig c;
  // Ratio and half-life are both wrong here, and the ratio must be the one reported. Each later
  // step repairs one field to uncover the next error.
  c.emit_threshold_ratio = 1.0f;
  c.decay_half_life = 0s;
  EXPECT_EQ(refuse(c), "data-gravity emit_threshold_ratio 1 outside [1.01, 10] or non-finite");
  c.emit_threshold_ratio = 10.5f;
  EXPECT_EQ(refuse(c), "data-gravity emit_threshold_ratio 10.5 outside [1.01, 10] or non-finite");
  c.emit_threshold_ratio = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(refuse(c), "data-gravity emit_threshold_ratio NaN outside [1.01, 10] or non-finite");
  c.emit_threshold_ratio = 2.0f;
  EXPECT_EQ(refuse(c), "data-gravity decay_half_life must be non-zero");
  c.decay_half_life = 1800s;
  c.normalization_reference_rate = 1.49f;
  EXPECT_EQ(refuse(c), "data-gravity normalization_reference_rate 1.49 below floor 1.5 or non-finite");
  c.normalization_reference_rate = 1.5f;
  EXPECT_EQ(refuse(c, 0ms), "data-gravity tick_interval must be non-zero");
  // The configuration is valid by now, so only the absent greedy runtime is left to report; that
  // check comes after all the others.
  EXPECT_EQ(refuse(c), "data-gravity requires greedy to be enabled first");
  redex->install_greedy(greedy);
  EXPECT_EQ(refuse(c), "ok");
  // Both ends of the ratio range are allowed.
  for (float ratio : {1.01f, 10.0f}) {
    c.emit_threshold_ratio = ratio;
    EXPECT_EQ(refuse(c), "ok");
  }
  redex->disable_gravity_for_greedy();
  EXPECT_FALSE(greedy->gravity());
}

TEST_F(Gravity, SixtyFiveHalfLivesClearAndForgetAKey) {
  install();
  greedy->record_heat(42, 10.0, 1s);
  tick();
  ASSERT_EQ(emitter->count(), 1u);
  EXPECT_EQ(emitter->last()[0].key, 42u);
  EXPECT_NEAR(*emitter->last()[0].heat, std::log1p(10.0) / std::log1p(1000.0), 1e-12);
  // 65 half-lives of one second is just past the limit of 64, so the heat drops to exactly zero.
  clock->advance_ns(65'000'000'000ull);
  tick();
  ASSERT_EQ(emitter->count(), 2u);
  EXPECT_EQ(emitter->last(), (std::vector<HeatItem>{{42, std::nullopt}}));
  // The withdrawal succeeded, so the same tick that announced it also removed the entry.
  EXPECT_EQ(registry_size(), 0u);
  // With the entry gone, a further tick has nothing to announce.
  tick();
  EXPECT_EQ(emitter->count(), 2u);
}

TEST_F(Gravity, PublishesOnlySignificantChanges) {
  install();
  greedy->record_heat(1, 3.0, 0s);  // no decay
  tick();
  ASSERT_EQ(emitter->count(), 1u);
  // 5 / 3 is about 1.67, under the default ratio of 2. The last announced value stays 3, so small
  // rises add up until they matter.
  greedy->record_heat(1, 2.0, 0s);  // 5 vs 3: below the ratio
  tick();
  EXPECT_EQ(emitter->count(), 1u);
  // 6 / 3 reaches the ratio exactly, which is enough.
  greedy->record_heat(1, 1.0, 0s);  // 6 vs 3
  tick();
  EXPECT_EQ(emitter->count(), 2u);

  // Columns are the present heat, the last announced heat and the expected decision at ratio 2.
  // The rows take in both exact boundaries, first announcements, zeros, values too small to divide
  // by, and invalid heat.
  struct Row {
    double h;
    std::optional<double> l;
    Emission e;
  } rows[] = {
      {5, 3, Emission::None},       {6, 3, Emission::Update},  {1.5, 3, Emission::Update},
      {2, 3, Emission::None},       {0, std::nullopt, Emission::None}, {1, std::nullopt, Emission::Update},
      {0, 1, Emission::Clear},      {0, 0, Emission::None},    {1e-300, 1, Emission::Update},
      {1, 1e-17, Emission::Update}, {-1, 1, Emission::None},   {std::nan(""), 1, Emission::None},
  };
  for (const auto& r : rows) EXPECT_EQ(decide_emission(r.h, r.l, 2.0f), r.e) << r.h;
}

TEST_F(Gravity, AFailingEmitterIsOfferedTheSameKeysAgain) {
  install();
  greedy->record_heat(7, 5.0, 0s);
  emitter->failing = true;
  tick();
  tick();
  ASSERT_EQ(emitter->count(), 2u);
  // Identical batches show that the failed call recorded nothing; the half-life of zero keeps the
  // heat itself from moving.
  EXPECT_EQ(emitter->at(0), emitter->at(1));
  emitter->failing = false;
  tick();
  tick();
  EXPECT_EQ(emitter->count(), 3u);  // recorded at the third, nothing new at the fourth
}

// With publishing off the entry still cools to zero, but it is never announced, and removal
// requires an announced withdrawal, so it stays in the registry.
TEST_F(Gravity, DisabledPublishingStillDecaysAndKeepsEntries) {
  GravityConfig c;
  c.enabled = false;
  install(c);
  greedy->record_heat(3, 8.0, 1s);
  clock->advance_ns(65'000'000'000ull);
  tick();
  EXPECT_EQ(emitter->count(), 0u);
  auto s = greedy->gravity();
  std::lock_guard<std::mutex> lock(s->mu);
  ASSERT_EQ(s->heat.size(), 1u);
  EXPECT_EQ(s->heat.begin()->second.heat, 0.0);
}

TEST_F(Gravity, Normalization) {
  EXPECT_EQ(normalize_heat(1000, 1000), 1.0);
  // Heat above the reference rate is capped at 1.
  EXPECT_EQ(normalize_heat(1e9, 1000), 1.0);
  double small = normalize_heat(0.0001, 1000);
  EXPECT_GT(small, 0.0);
  EXPECT_LT(small, 0.001);
  EXPECT_EQ(normalize_heat(-1, 1000), 0.0);
  // Infinity is treated as invalid and gives 0, not the cap.
  EXPECT_EQ(normalize_heat(std::numeric_limits<double>::infinity(), 1000), 0.0);
}

TEST_F(Gravity, EnablingAgainReplacesTheTaskAndEmptiesTheRegistry) {
  auto redex = env.manager(false);
  redex->disable_gravity_for_greedy();  // nothing installed: nothing happens
  redex->install_greedy(greedy);
  redex->disable_gravity_for_greedy();
  // The task's 5 ms pace runs on real time; the manual clock governs only the decay.
  ASSERT_TRUE(redex->enable_gravity_for_greedy(emitter, GravityConfig{}, 5ms));
  greedy->record_heat(9, 1.0, 0s);
  auto handle = redex->greedy();
  // A copy of the source, so the first task's cancellation can still be observed after the slot
  // holds another.
  CancellationSource first = *handle->task;
  // The first task may have published key 9 before it was replaced; what the
  // second one publishes goes to an emitter of its own.
  auto second = std::make_shared<Recording>();
  ASSERT_TRUE(redex->enable_gravity_for_greedy(second, GravityConfig{}, 5ms));
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(handle->task->is_cancelled());
  // Key 9 went away with the old state; enabling again installs a fresh one.
  EXPECT_EQ(registry_size(), 0u);
  // The running task ticks: a new key is published without a manual tick.
  greedy->record_heat(10, 1.0, 0s);
  // Bounds the wait only if the task never ticks; normally the loop ends after a few intervals.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (second->count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_GE(second->count(), 1u);
  ASSERT_EQ(second->at(0).size(), 1u);
  EXPECT_EQ(second->at(0).at(0).key, 10u);
  redex->remove_greedy();
  handle.reset();
  EXPECT_TRUE(first.is_cancelled());
}

}  // namespace
}  // namespace orv::redex
