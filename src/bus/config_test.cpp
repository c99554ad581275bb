/*
 * Checks how builders resolve into configurations: which defaults appear, how the scaling states
 * differ, and which text a broken rule gives. Everything goes through resolve_defaults, so
 * validation is tested together with the filling in of unset entries. The rule checks are table
 * driven, each row changing a fresh four-shard builder and naming the exact error or none.
 */
#include "bus/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace orv::bus {
namespace {

using namespace std::chrono_literals;

TEST(BusConfig, EmptyBuilderResolvesToDefaults) {
  auto c = EventBusConfig::resolve_defaults(EventBusConfigBuilder{});
  ASSERT_TRUE(c) << c.error();
  // The default depends on the machine, so the test compares with the function instead of a fixed
  // number.
  EXPECT_EQ(c->num_shards, default_num_shards());
  EXPECT_GE(c->num_shards, 1);
  EXPECT_EQ(c->ring_buffer_capacity, 1048576u);
  EXPECT_EQ(c->backpressure_mode, BackpressureMode::drop_oldest());
  // The numeric tag is pinned as well, because the tag values are fixed and a reordered enum would
  // still pass the comparison above.
  EXPECT_EQ(static_cast<int>(c->backpressure_mode.tag), 1);
  EXPECT_TRUE(std::holds_alternative<NoopAdapterConfig>(c->adapter));
  EXPECT_EQ(c->adapter_timeout, 30s);
  EXPECT_EQ(c->batch.min_size, 1000u);
  EXPECT_EQ(c->batch.max_size, 10000u);
  EXPECT_EQ(c->batch.max_delay, 10ms);
  EXPECT_TRUE(c->batch.adaptive);
  EXPECT_EQ(c->batch.velocity_window, 100ms);
  ASSERT_TRUE(c->scaling.has_value());
  // The policy follows the resolved shard count; the field default of max_shards alone would be 1.
  EXPECT_EQ(c->scaling->max_shards, c->num_shards);
  EXPECT_EQ(c->scaling->min_shards, 1);
  EXPECT_DOUBLE_EQ(c->scaling->fill_ratio_threshold, 0.7);
  EXPECT_DOUBLE_EQ(c->scaling->underutilized_threshold, 0.1);
  EXPECT_EQ(c->scaling->cooldown, 1s);
  EXPECT_EQ(c->scaling->metrics_window, 100ms);
  EXPECT_EQ(c->scaling->scale_down_delay, 10s);
  EXPECT_EQ(c->scaling->sustained_samples, 5u);
  EXPECT_EQ(c->scaling->sample_batch_events, 1000u);
  EXPECT_TRUE(c->scaling->auto_scale);
  EXPECT_FALSE(c->producer_nonce_path.has_value());
  EXPECT_EQ(c->max_batch_retries, 0u);
}

TEST(BusConfig, ScalingHasFourBuilderStates) {
  // A fixed count of 6 makes a derived policy recognisable by max_shards 6, whatever machine runs
  // the test.
  auto unset = EventBusConfig::resolve_defaults(EventBusConfigBuilder{}.num_shards(6));
  auto dflt = EventBusConfig::resolve_defaults(EventBusConfigBuilder{}.num_shards(6).default_scaling());
  auto off = EventBusConfig::resolve_defaults(EventBusConfigBuilder{}.num_shards(6).no_scaling());
  // Differs from the default for 6 shards in both limits: min_shards and max_shards are 2. Equal
  // limits are valid, since only a maximum below the minimum is refused.
  ScalingPolicy given = ScalingPolicy::defaults(2);
  given.min_shards = 2;
  auto custom = EventBusConfig::resolve_defaults(EventBusConfigBuilder{}.num_shards(6).scaling(given));
  // The four results are dereferenced below, so a failed one must end the test here.
  ASSERT_TRUE(unset && dflt && off && custom);
  EXPECT_EQ(unset->scaling, ScalingPolicy::defaults(6));
  EXPECT_EQ(dflt->scaling, ScalingPolicy::defaults(6));
  EXPECT_FALSE(off->scaling.has_value());
  EXPECT_EQ(custom->scaling, given);  // taken unchanged
}

TEST(BusConfig, NoScalingSkipsScalingRules) {
  // A broken policy cannot fail a configuration that has scaling off.
  auto b = EventBusConfigBuilder{}.num_shards(2).scaling(ScalingPolicy{}).no_scaling();
  // no_scaling clears the policy set just before it, so the last scaling call on a builder decides
  // and validate sees no policy.
  EXPECT_TRUE(EventBusConfig::resolve_defaults(b));
}

struct Case {
  const char* name;
  // Runs on a builder that already has its shard count, so a row states just what it changes.
  std::function<void(EventBusConfigBuilder&)> edit;
  const char* error;  // nullptr: valid
};

// Starts from a valid policy with min_shards 1 and max_shards 4, so one edit breaks one rule.
// Setting min_shards to 5 therefore fails the max_shards rule, as 4 is less than 5.
ScalingPolicy policy_with(std::function<void(ScalingPolicy&)> f) {
  ScalingPolicy p = ScalingPolicy::defaults(4);
  f(p);
  return p;
}

TEST(BusConfig, ValidationRulesInOrderWithExactTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Default batch limits of 1000 and 10000, captured by copy; each row edits its own copy, so rows
  // do not affect one another. A max_size of 999 is thus just below the minimum and 1000 just
  // meets it.
  BatchConfig b;
  // Several rows sit right at a limit. Capacities 1000 and 1536 fail because they are not powers
  // of two, while 512 is one and so gets as far as the minimum of 1024. Negative zero is refused
  // for fill_ratio_threshold, whose range excludes 0.0, and accepted for underutilized_threshold,
  // whose range includes it.
  const std::vector<Case> cases = {
      {"shards0", [](auto& x) { x.num_shards(0); }, "num_shards must be > 0"},
      {"shards0_wins_over_everything",
       [](auto& x) {
         // Four rules are broken at once; the shard count is checked first and its text is the one
         // returned.
         x.num_shards(0).ring_buffer_capacity(3).adapter_timeout(0s).backpressure_mode(BackpressureMode::sample(0));
       },
       "num_shards must be > 0"},
      {"cap0", [](auto& x) { x.ring_buffer_capacity(0); }, "ring_buffer_capacity must be a power of 2"},
      {"cap512", [](auto& x) { x.ring_buffer_capacity(512); }, "ring_buffer_capacity must be >= 1024"},
      {"cap1536", [](auto& x) { x.ring_buffer_capacity(1536); }, "ring_buffer_capacity must be a power of 2"},
      {"cap1000", [](auto& x) { x.ring_buffer_capacity(1000); }, "ring_buffer_capacity must be a power of 2"},
      {"cap1024", [](auto& x) { x.ring_buffer_capacity(1024); }, nullptr},
      {"timeout0", [](auto& x) { x.adapter_timeout(0s); }, "adapter_timeout must be > 0"},
      {"sample0", [](auto& x) { x.backpressure_mode(BackpressureMode::sample(0)); },
       "BackpressureMode::Sample.rate must be > 0"},
      {"sample1", [](auto& x) { x.backpressure_mode(BackpressureMode::sample(1)); }, nullptr},
      {"min0", [b](auto& x) { auto c = b; c.min_size = 0; x.batch(c); }, "min_size must be > 0"},
      {"max_below_min", [b](auto& x) { auto c = b; c.max_size = 999; x.batch(c); }, "max_size must be >= min_size"},
      {"max_eq_min", [b](auto& x) { auto c = b; c.max_size = 1000; x.batch(c); }, nullptr},
      {"max_1000000", [b](auto& x) { auto c = b; c.max_size = 1000000; x.batch(c); }, nullptr},
      {"max_1000001", [b](auto& x) { auto c = b; c.max_size = 1000001; x.batch(c); },
       "max_size must be <= 1000000 (hostile-config guard against `current_batch_size * 3 + target` overflow in "
       "adaptive batching)"},
      {"delay0", [b](auto& x) { auto c = b; c.max_delay = 0s; x.batch(c); }, "max_delay must be > 0"},
      {"window0", [b](auto& x) { auto c = b; c.velocity_window = 0s; x.batch(c); },
       "velocity_window must be > 0 when adaptive batching is enabled"},
      {"window0_not_adaptive", [b](auto& x) { auto c = b; c.velocity_window = 0s; c.adaptive = false; x.batch(c); },
       nullptr},
      {"fill_nan", [=](auto& x) { x.scaling(policy_with([=](auto& p) { p.fill_ratio_threshold = nan; })); },
       "scaling policy: invalid configuration: fill_ratio_threshold must be finite (NaN/±inf rejected)"},
      {"fill_inf", [=](auto& x) { x.scaling(policy_with([=](auto& p) { p.fill_ratio_threshold = inf; })); },
       "scaling policy: invalid configuration: fill_ratio_threshold must be finite (NaN/±inf rejected)"},
      {"fill0", [](auto& x) { x.scaling(policy_with([](auto& p) { p.fill_ratio_threshold = 0.0; })); },
       "scaling policy: invalid configuration: fill_ratio_threshold must be in (0.0, 1.0]"},
      {"fill_neg0", [](auto& x) { x.scaling(policy_with([](auto& p) { p.fill_ratio_threshold = -0.0; })); },
       "scaling policy: invalid configuration: fill_ratio_threshold must be in (0.0, 1.0]"},
      {"fill1", [](auto& x) { x.scaling(policy_with([](auto& p) { p.fill_ratio_threshold = 1.0; })); }, nullptr},
      {"under_nan", [=](auto& x) { x.scaling(policy_with([=](auto& p) { p.underutilized_threshold = nan; })); },
       "scaling policy: invalid configuration: underutilized_threshold must be finite (NaN/±inf rejected)"},
      {"under_neg", [](auto& x) { x.scaling(policy_with([](auto& p) { p.underutilized_threshold = -0.5; })); },
       "scaling policy: invalid configuration: underutilized_threshold must be in [0.0, 1.0]"},
      {"under0", [](auto& x) { x.scaling(policy_with([](auto& p) { p.underutilized_threshold = 0.0; })); }, nullptr},
      {"under_neg0", [](auto& x) { x.scaling(policy_with([](auto& p) { p.underutilized_threshold = -0.0; })); },
       nullptr},
      {"under1", [](auto& x) { x.scaling(policy_with([](auto& p) { p.underutilized_threshold = 1.0; })); }, nullptr},
      {"min_shards0", [](auto& x) { x.scaling(policy_with([](auto& p) { p.min_shards = 0; })); },
       "scaling policy: invalid configuration: min_shards must be > 0"},
      {"max_lt_min", [](auto& x) { x.scaling(policy_with([](auto& p) { p.min_shards = 5; })); },
       "scaling policy: invalid configuration: max_shards must be >= min_shards"},
      {"cooldown0", [](auto& x) { x.scaling(policy_with([](auto& p) { p.cooldown = 0s; })); },
       "scaling policy: invalid configuration: cooldown must be > 0"},
      {"metrics0", [](auto& x) { x.scaling(policy_with([](auto& p) { p.metrics_window = 0s; })); },
       "scaling policy: invalid configuration: metrics_window must be > 0"},
      {"delay_s0", [](auto& x) { x.scaling(policy_with([](auto& p) { p.scale_down_delay = 0s; })); },
       "scaling policy: invalid configuration: scale_down_delay must be > 0"},
      {"fill_before_under",
       [=](auto& x) {
         x.scaling(policy_with([=](auto& p) {
           // 2.0 is finite but out of range, so validation stops before the NaN in the second
           // threshold is looked at.
           p.fill_ratio_threshold = 2.0;
           p.underutilized_threshold = nan;
         }));
       },
       "scaling policy: invalid configuration: fill_ratio_threshold must be in (0.0, 1.0]"},
  };
  for (const auto& c : cases) {
    EventBusConfigBuilder builder;
    // Set before the edit, so a row can still replace it, as the zero-shard rows do.
    builder.num_shards(4);
    c.edit(builder);
    auto r = EventBusConfig::resolve_defaults(builder);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      // error() is read only on failure, since a successful result holds none.
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
  }
}

TEST(BusConfig, SetAdapterReplacesEntry) {
  // set_adapter works on its own copy of the builder, so the returned builder is the one to
  // resolve.
  auto b = EventBusConfig::set_adapter(EventBusConfigBuilder{}.num_shards(1), NoopAdapterConfig{});
  auto c = EventBusConfig::resolve_defaults(b);
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::holds_alternative<NoopAdapterConfig>(c->adapter));
}

}  // namespace
}  // namespace orv::bus
