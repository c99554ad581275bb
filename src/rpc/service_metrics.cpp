/*
 * Keeps the per-service counters behind the metrics: it sorts durations into buckets, hands out
 * one shared counter set per service name, and accounts for each outgoing call through a guard
 * object. The registry's mutex covers only its map and overflow entry; the counters are relaxed
 * atomics updated without it, so a reader may catch a sum before its matching count.
 */
#include "rpc/service_metrics.h"

#include <algorithm>

namespace orv::rpc {

// Bounds are inclusive: 5'000'000 ns falls in bucket 0, 5'000'001 in bucket 1, and anything above
// 10 s in the last, index 11.
size_t latency_bucket(uint64_t ns) noexcept {
  for (size_t i = 0; i < kLatencyBoundsNs.size(); ++i) {
    if (ns <= kLatencyBoundsNs[i]) return i;
  }
  return kLatencyBuckets - 1;
}

// Ends a run whose start already raised handler_in_flight; call it once per run, or the gauge
// drifts.
void ServiceMetrics::record_handler_run(uint64_t elapsed_ns, bool panicked) noexcept {
  handler_in_flight.fetch_sub(1, std::memory_order_relaxed);
  handler_duration_sum_ns.fetch_add(elapsed_ns, std::memory_order_relaxed);
  handler_duration_count.fetch_add(1, std::memory_order_relaxed);
  handler_duration_buckets[latency_bucket(elapsed_ns)].fetch_add(1, std::memory_order_relaxed);
  if (panicked) handler_panics_total.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<ServiceMetrics> ServiceMetricsRegistry::get_or_create(std::string_view service) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = map_.find(service); it != map_.end()) return it->second;
  // Checked after the lookup, so known names keep their own counters when the map is full. The
  // overflow entry stays outside map_ and never adds to size().
  if (map_.size() >= kMaxEntries) {
    if (!overflow_) overflow_ = std::make_shared<ServiceMetrics>();
    return overflow_;
  }
  auto m = std::make_shared<ServiceMetrics>();
  map_.emplace(std::string(service), m);
  return m;
}

size_t ServiceMetricsRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

std::vector<std::pair<std::string, std::shared_ptr<ServiceMetrics>>> ServiceMetricsRegistry::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<ServiceMetrics>>> out;
  for (const auto& [name, m] : map_)
    if (m->called.load(std::memory_order_relaxed)) out.emplace_back(name, m);
  if (overflow_) out.emplace_back(std::string(kOverflowName), overflow_);
  // The overflow entry was appended last, so sorting also moves it to its place by name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The clock is kept by reference and read again in the destructor, so it must outlive the guard.
InFlightGuard::InFlightGuard(std::shared_ptr<ServiceMetrics> metrics, const Clock& clock)
    : metrics_(std::move(metrics)), clock_(clock), start_ns_(clock.monotonic_ns()) {
  metrics_->note_called();
  metrics_->in_flight.fetch_add(1, std::memory_order_relaxed);
}

InFlightGuard::~InFlightGuard() {
  ServiceMetrics& m = *metrics_;
  m.in_flight.fetch_sub(1, std::memory_order_relaxed);
  // The gauge is already lowered here, so an abandoned call leaves it balanced but adds no total
  // or latency.
  if (outcome_ == CallOutcome::Unset) return;
  m.calls_total.fetch_add(1, std::memory_order_relaxed);
  uint64_t now = clock_.monotonic_ns();
  // Unsigned subtraction would wrap to a huge latency if the clock read earlier than the start, so
  // that case counts as 0.
  uint64_t latency = now > start_ns_ ? now - start_ns_ : 0;
  m.latency_sum_ns.fetch_add(latency, std::memory_order_relaxed);
  m.latency_count.fetch_add(1, std::memory_order_relaxed);
  m.latency_buckets[latency_bucket(latency)].fetch_add(1, std::memory_order_relaxed);
  switch (outcome_) {
    case CallOutcome::Ok:
    case CallOutcome::Unset:
      break;
    case CallOutcome::NoRoute:
      m.errors_no_route.fetch_add(1, std::memory_order_relaxed);
      break;
    case CallOutcome::Timeout:
      m.errors_timeout.fetch_add(1, std::memory_order_relaxed);
      break;
    case CallOutcome::ServerStatus:
      m.errors_server.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      m.errors_transport.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

}  // namespace orv::rpc
