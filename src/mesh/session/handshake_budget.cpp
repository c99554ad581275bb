/*
 * Sorts each handshake attempt into ordinary, burst or refused, counting per source address and
 * across all sources over windows of window_ns. Attempts themselves roll expired windows over, so
 * no timer is needed, and one mutex guards the table and the shared counts. A refusal spends
 * nothing of the shared counts but still raises the source's own.
 */
#include "mesh/session/handshake_budget.h"

#include <limits>

namespace orv::mesh {

HandshakePacingBudget::HandshakePacingBudget(std::shared_ptr<const Clock> clock, HandshakeBudgetLimits limits)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock::system()) {
  table_start_ = count_start_ = clock_->monotonic_ns();
}

Admission HandshakePacingBudget::admit(const SocketAddr& source) {
  std::lock_guard lock(mu_);
  const uint64_t now = clock_->monotonic_ns();
  const uint64_t w = limits_.window_ns;
  if (now - table_start_ >= w || table_.size() >= limits_.table_limit) {
    std::erase_if(table_, [&](const auto& kv) { return now - kv.second.start_ns >= 2 * w; });
    // If dropping stale entries frees no room, the whole table goes, which keeps its size bounded.
    if (table_.size() >= limits_.table_limit) table_.clear();
    table_start_ = now;
  }
  if (now - count_start_ > w) {
    admissions_ = 0;
    bursts_ = 0;
    count_start_ = now;
  }
  auto [it, fresh] = table_.try_emplace(source, Entry{0, now});
  Entry& e = it->second;
  if (now - e.start_ns > w) {
    e.count = 0;
    e.start_ns = now;
  }
  // Stops at the maximum, because wrapping to 0 would give the source a new allowance.
  if (e.count != std::numeric_limits<uint32_t>::max()) ++e.count;
  // With total_limit 10 and new_source_reserve 3, a source already in the table is refused after 7
  // admissions, a fresh one after 10.
  const uint32_t ceiling = fresh ? limits_.total_limit : limits_.total_limit - limits_.new_source_reserve;
  if (admissions_ >= ceiling) return Admission::Refused;
  Admission kind = Admission::Ordinary;
  if (e.count > limits_.endpoint_allowance) {
    if (bursts_ >= limits_.burst_limit) return Admission::Refused;
    ++bursts_;
    kind = Admission::Burst;
  }
  ++admissions_;
  return kind;
}

size_t HandshakePacingBudget::tracked() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace orv::mesh
