/*
 * Turns a builder into a checked configuration. resolve_defaults copies each entry that was set
 * over the field defaults, derives the shard count and the scaling policy where they were left
 * open, and returns the result only after validate passes. The checks stop at the first broken
 * rule, so their order is part of the behaviour: moving one changes which text a caller gets when
 * several rules are broken.
 */
#include "bus/config.h"

#include <cmath>
#include <thread>

namespace orv::bus {
namespace {

// Durations are signed, so a negative one is refused along with zero.
bool is_zero(Duration d) { return d.count() <= 0; }

Result<void, std::string> err(std::string text) { return fail(std::move(text)); }

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; a bus needs at least one shard, so
// that becomes 1.
uint16_t default_num_shards() noexcept {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  if (n > 65535) return 65535;
  return static_cast<uint16_t>(n);
}

Result<void, std::string> ScalingPolicy::validate() const {
  // Plain IEEE comparisons: -0.0 counts as 0.0.
  if (!std::isfinite(fill_ratio_threshold)) return err("fill_ratio_threshold must be finite (NaN/±inf rejected)");
  // Both 0.0 and -0.0 fail here, as neither is greater than 0.0; the range check for
  // underutilized_threshold uses >= and lets both pass.
  if (!(fill_ratio_threshold > 0.0 && fill_ratio_threshold <= 1.0))
    return err("fill_ratio_threshold must be in (0.0, 1.0]");
  if (!std::isfinite(underutilized_threshold))
    return err("underutilized_threshold must be finite (NaN/±inf rejected)");
  if (!(underutilized_threshold >= 0.0 && underutilized_threshold <= 1.0))
    return err("underutilized_threshold must be in [0.0, 1.0]");
  if (min_shards == 0) return err("min_shards must be > 0");
  if (max_shards < min_shards) return err("max_shards must be >= min_shards");
  if (is_zero(cooldown)) return err("cooldown must be > 0");
  if (is_zero(metrics_window)) return err("metrics_window must be > 0");
  if (is_zero(scale_down_delay)) return err("scale_down_delay must be > 0");
  return {};
}

Result<void, std::string> EventBusConfig::validate() const {
  if (num_shards == 0) return err("num_shards must be > 0");
  // A power of two has one bit set, so clearing its lowest set bit leaves 0: 1024 & 1023 is 0, but
  // 1536 & 1535 is 1024. Zero would pass that test and is ruled out by itself.
  if (ring_buffer_capacity == 0 || (ring_buffer_capacity & (ring_buffer_capacity - 1)) != 0)
    return err("ring_buffer_capacity must be a power of 2");
  if (ring_buffer_capacity < 1024) return err("ring_buffer_capacity must be >= 1024");
  if (is_zero(adapter_timeout)) return err("adapter_timeout must be > 0");
  if (backpressure_mode.tag == BackpressureMode::Tag::Sample && backpressure_mode.rate == 0)
    return err("BackpressureMode::Sample.rate must be > 0");
  if (batch.min_size == 0) return err("min_size must be > 0");
  if (batch.max_size < batch.min_size) return err("max_size must be >= min_size");
  if (batch.max_size > kMaxBatchSize)
    return err("max_size must be <= " + std::to_string(kMaxBatchSize) +
               " (hostile-config guard against `current_batch_size * 3 + target` overflow in adaptive batching)");
  if (is_zero(batch.max_delay)) return err("max_delay must be > 0");
  if (batch.adaptive && is_zero(batch.velocity_window))
    return err("velocity_window must be > 0 when adaptive batching is enabled");
  if (scaling) {
    if (auto r = scaling->validate(); !r) return err("scaling policy: invalid configuration: " + r.error());
  }
  return {};
}

Result<EventBusConfig, std::string> EventBusConfig::resolve_defaults(Builder b) {
  EventBusConfig c;
  c.num_shards = b.num_shards_ ? *b.num_shards_ : default_num_shards();
  if (b.capacity_) c.ring_buffer_capacity = *b.capacity_;
  if (b.mode_) c.backpressure_mode = *b.mode_;
  if (b.batch_) c.batch = *b.batch_;
  if (b.adapter_) c.adapter = std::move(*b.adapter_);
  if (b.timeout_) c.adapter_timeout = *b.timeout_;
  switch (b.scaling_state_) {
    case Builder::Scaling::Given: c.scaling = *b.scaling_; break;
    case Builder::Scaling::Off: c.scaling.reset(); break;
    case Builder::Scaling::Unset:
    // Needs c.num_shards to be settled already: with 6 shards the default policy gets max_shards
    // 6.
    case Builder::Scaling::Default: c.scaling = ScalingPolicy::defaults(c.num_shards); break;
  }
  if (b.nonce_path_) c.producer_nonce_path = std::move(*b.nonce_path_);
  if (b.retries_) c.max_batch_retries = *b.retries_;
  if (auto r = c.validate(); !r) return fail(std::move(r.error()));
  return c;
}

EventBusConfig::Builder EventBusConfig::set_adapter(Builder builder, AdapterConfig adapter) {
  builder.adapter(std::move(adapter));
  return builder;
}

}  // namespace orv::bus
