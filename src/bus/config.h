// The bus configuration: what a bus is built from, its defaults and the rules
// a configuration must pass before a bus starts. Every rule has one fixed text;
// the first rule that fails decides the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"

namespace orv::p2p {
struct OrvAdapterConfig;
}  // namespace orv::p2p

namespace orv::bus {

using Duration = std::chrono::nanoseconds;

// What a push into a full ring does. Tags are fixed: 0 DropNewest,
// 1 DropOldest, 2 FailProducer, 3 Sample (carrying `rate`).
struct BackpressureMode {
  enum class Tag : uint8_t { DropNewest = 0, DropOldest = 1, FailProducer = 2, Sample = 3 };
  Tag tag = Tag::DropOldest;
  uint32_t rate = 0;  // only meaningful for Sample

  static constexpr BackpressureMode drop_newest() { return {Tag::DropNewest, 0}; }
  static constexpr BackpressureMode drop_oldest() { return {Tag::DropOldest, 0}; }
  static constexpr BackpressureMode fail_producer() { return {Tag::FailProducer, 0}; }
  static constexpr BackpressureMode sample(uint32_t rate) { return {Tag::Sample, rate}; }
  bool operator==(const BackpressureMode&) const = default;
};

struct BatchConfig {
  uint64_t min_size = 1000;
  uint64_t max_size = 10000;
  Duration max_delay = std::chrono::milliseconds(10);
  bool adaptive = true;
  Duration velocity_window = std::chrono::milliseconds(100);
  bool operator==(const BatchConfig&) const = default;
};

// Kept, validated and handed to the shard manager; the shard set itself never
// changes for a bus's life.
struct ScalingPolicy {
  double fill_ratio_threshold = 0.7;
  double underutilized_threshold = 0.1;
  uint16_t min_shards = 1;
  uint16_t max_shards = 1;
  Duration cooldown = std::chrono::seconds(1);
  Duration metrics_window = std::chrono::milliseconds(100);
  Duration scale_down_delay = std::chrono::seconds(10);
  uint64_t sustained_samples = 5;
  uint64_t sample_batch_events = 1000;
  bool auto_scale = true;

  // The default policy for a bus of `num_shards` shards.
  static ScalingPolicy defaults(uint16_t num_shards) {
    ScalingPolicy p;
    p.max_shards = num_shards;
    return p;
  }
  Result<void, std::string> validate() const;
  bool operator==(const ScalingPolicy&) const = default;
};

// Which storage adapter the bus builds. The Redis variant joins this list
// when its adapter exists.
struct NoopAdapterConfig {
  bool operator==(const NoopAdapterConfig&) const = default;
};
// The point-to-point adapter's settings, owned by that adapter's area and
// held here by pointer (see p2p/orv_adapter_config.h; p2p::orv_adapter_config
// makes this entry). They are checked when the adapter is built, not by
// EventBusConfig::validate.
struct OrvAdapterConfigRef {
  std::shared_ptr<const p2p::OrvAdapterConfig> config;
  bool operator==(const OrvAdapterConfigRef&) const = default;
};
using AdapterConfig = std::variant<NoopAdapterConfig, OrvAdapterConfigRef>;

struct EventBusConfig {
  uint16_t num_shards = 1;
  uint64_t ring_buffer_capacity = 1u << 20;
  BackpressureMode backpressure_mode = BackpressureMode::drop_oldest();
  BatchConfig batch;
  AdapterConfig adapter = NoopAdapterConfig{};
  Duration adapter_timeout = std::chrono::seconds(30);
  std::optional<ScalingPolicy> scaling;
  std::optional<std::filesystem::path> producer_nonce_path;
  uint32_t max_batch_retries = 0;

  class Builder;
  // Fills every unset entry with its default, then validates.
  static Result<EventBusConfig, std::string> resolve_defaults(Builder builder);
  // Replaces the adapter entry of a builder.
  static Builder set_adapter(Builder builder, AdapterConfig adapter);
  Result<void, std::string> validate() const;
};

// Every entry may be left unset. Scaling has four states: unset and
// explicitly-default both give the default policy.
class EventBusConfig::Builder {
 public:
  Builder& num_shards(uint16_t v) { num_shards_ = v; return *this; }
  Builder& ring_buffer_capacity(uint64_t v) { capacity_ = v; return *this; }
  Builder& backpressure_mode(BackpressureMode v) { mode_ = v; return *this; }
  Builder& batch(BatchConfig v) { batch_ = v; return *this; }
  Builder& adapter(AdapterConfig v) { adapter_ = std::move(v); return *this; }
  Builder& adapter_timeout(Duration v) { timeout_ = v; return *this; }
  Builder& default_scaling() { scaling_state_ = Scaling::Default; scaling_.reset(); return *this; }
  Builder& no_scaling() { scaling_state_ = Scaling::Off; scaling_.reset(); return *this; }
  Builder& scaling(ScalingPolicy p) { scaling_state_ = Scaling::Given; scaling_ = p; return *this; }
  Builder& producer_nonce_path(std::filesystem::path v) { nonce_path_ = std::move(v); return *this; }
  Builder& max_batch_retries(uint32_t v) { retries_ = v; return *this; }

 private:
  friend struct EventBusConfig;
  enum class Scaling { Unset, Default, Off, Given };
  std::optional<uint16_t> num_shards_;
  std::optional<uint64_t> capacity_;
  std::optional<BackpressureMode> mode_;
  std::optional<BatchConfig> batch_;
  std::optional<AdapterConfig> adapter_;
  std::optional<Duration> timeout_;
  Scaling scaling_state_ = Scaling::Unset;
  std::optional<ScalingPolicy> scaling_;
  std::optional<std::filesystem::path> nonce_path_;
  std::optional<uint32_t> retries_;
};

using EventBusConfigBuilder = EventBusConfig::Builder;

// The logical-processor count saturated to 1..65535.
uint16_t default_num_shards() noexcept;

inline constexpr uint64_t kMaxBatchSize = 1'000'000;

}  // namespace orv::bus
