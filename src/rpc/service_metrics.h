// Per-service counters of the serving side (handler runs, gate denials,
// dropped frames) and of the calling side (calls by outcome, latency), and
// the guard that keeps the calling side's in-flight count honest.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "rpc/service_name.h"

namespace orv::rpc {

inline constexpr size_t kLatencyBuckets = 12;
// Upper bounds of the first eleven buckets; the twelfth has none.
inline constexpr std::array<uint64_t, kLatencyBuckets - 1> kLatencyBoundsNs = {
    5'000'000,   10'000'000,    25'000'000,    50'000'000,    100'000'000,   250'000'000,
    500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

// The first bucket whose bound the latency does not exceed.
size_t latency_bucket(uint64_t ns) noexcept;

// Every counter is atomic and only grows, except the two in-flight gauges
// and the gauge of handler threads still running after their time-out.
struct ServiceMetrics {
  using Counter = std::atomic<uint64_t>;

  // Serving side.
  Counter handler_invocations_total{0};
  std::atomic<int64_t> handler_in_flight{0};
  Counter handler_duration_sum_ns{0};
  Counter handler_duration_count{0};
  std::array<Counter, kLatencyBuckets> handler_duration_buckets{};
  Counter handler_panics_total{0};
  Counter capability_denied_total{0};
  // Frames whose claimed origin differs from the one the mesh stamped.
  Counter origin_mismatch_total{0};
  // Remote frames that carry no sender node id (never taken for local ones).
  Counter unattributed_frames_total{0};
  // Client-streaming and duplex REQUESTs asking for a request window whose
  // claimed origin is not the sender's proven one, dropped unanswered.
  Counter window_requests_refused_total{0};
  // Inbound requests dropped on a full or closed request queue.
  Counter request_queue_dropped_total{0};
  // Replies and refusals dropped on a full or closed response queue.
  Counter response_queue_dropped_total{0};
  // Status 9 refusals of an org-protected service, and those of them that
  // found the response queue full or closed (also in the count above).
  Counter admission_refusals_total{0};
  Counter admission_refusals_dropped_total{0};
  // Synchronous handlers that outlived their time-out and still hold a
  // blocking thread.
  std::atomic<int64_t> stuck_handler_threads{0};
  // Response chunks of streaming calls sent, and those a full or closed
  // response queue turned away (the handler's sink reports each).
  Counter streaming_chunks_emitted_total{0};
  Counter streaming_chunks_dropped_total{0};

  // Calling side.
  Counter calls_total{0};
  Counter errors_no_route{0};
  Counter errors_timeout{0};
  Counter errors_server{0};
  Counter errors_transport{0};
  std::atomic<int64_t> in_flight{0};
  Counter latency_sum_ns{0};
  Counter latency_count{0};
  std::array<Counter, kLatencyBuckets> latency_buckets{};

  void record_handler_run(uint64_t elapsed_ns, bool panicked) noexcept;
  // Set by the first call in either direction, whatever became of it:
  // a call made here, or a frame reaching the served service.
  std::atomic<bool> called{false};
  void note_called() noexcept {
    if (!called.load(std::memory_order_relaxed)) called.store(true, std::memory_order_relaxed);
  }
};

// Node-wide map from service name to its counters. Once it holds 4096
// names, a new name shares the entry "__overflow__".
class ServiceMetricsRegistry {
 public:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr std::string_view kOverflowName = "__overflow__";

  std::shared_ptr<ServiceMetrics> get_or_create(std::string_view service);
  size_t size() const;
  // Every entry of a service called at least once (the overflow entry
  // under its name), by name: serving a service makes its entry, but
  // lists nothing until a call comes.
  std::vector<std::pair<std::string, std::shared_ptr<ServiceMetrics>>> entries() const;

 private:
  mutable std::mutex mu_;
  ServiceNameMap<std::shared_ptr<ServiceMetrics>> map_;
  std::shared_ptr<ServiceMetrics> overflow_;
};

// How a call ended, for its guard.
enum class CallOutcome : uint8_t {
  Ok = 0,
  NoRoute = 1,
  Timeout = 2,
  ServerStatus = 3,
  Transport = 4,  // and any other failure
  Unset = 255,    // ended before an outcome was decided: not counted as a call
};

// Raises in_flight when made; when it goes, lowers it, counts the call by
// outcome and records its latency.
class InFlightGuard {
 public:
  InFlightGuard(std::shared_ptr<ServiceMetrics> metrics, const Clock& clock);
  ~InFlightGuard();
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  void set_outcome(CallOutcome o) noexcept { outcome_ = o; }

 private:
  std::shared_ptr<ServiceMetrics> metrics_;
  const Clock& clock_;
  uint64_t start_ns_;
  CallOutcome outcome_ = CallOutcome::Unset;
};

}  // namespace orv::rpc
