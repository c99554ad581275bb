/*
 * Decides per datagram whether it fits the current window, charging the source's entry first, then
 * the global count and, beyond the source's own allowance, the shared overflow.
 */
#include "wire/handshake_pacer.h"

#include <limits>

namespace orv::wire {

HandshakePacer::HandshakePacer(Config config, std::shared_ptr<const Clock> clock)
    : cfg_(config), clock_(clock ? std::move(clock) : Clock::system()) {
  table_start_ = count_start_ = clock_->monotonic_ns();
}

HandshakeAdmission HandshakePacer::admit(const SocketAddr& source) {
  std::lock_guard lock(mu_);
  const uint64_t now = clock_->monotonic_ns();
  const uint64_t w = cfg_.window_ns;
  if (now - table_start_ >= w || table_.size() >= cfg_.table_capacity) {
    // Entries idle for two windows go first; if the table is still full, it is emptied, which also
    // makes every source count as new again.
    std::erase_if(table_, [&](const auto& kv) { return now - kv.second.start_ns >= 2 * w; });
    if (table_.size() >= cfg_.table_capacity) table_.clear();
    table_start_ = now;
    if (generation_ != std::numeric_limits<uint64_t>::max()) ++generation_;
  }
  if (now - count_start_ > w) {
    global_ = 0;
    overflow_ = 0;
    count_start_ = now;
  }
  auto [it, fresh] = table_.try_emplace(source, Entry{0, now});
  Entry& e = it->second;
  if (now - e.start_ns > w) {
    e.count = 0;
    e.start_ns = now;
  }
  // Counts refused datagrams too, and stops at the maximum instead of wrapping back to a small
  // number.
  if (e.count != std::numeric_limits<uint32_t>::max()) ++e.count;
  // With a ceiling of 256 and a reserve of 64, known sources are refused from 192 admissions on,
  // new ones from 256.
  const uint32_t ceiling = fresh ? cfg_.global_ceiling : cfg_.global_ceiling - cfg_.new_source_reserve;
  if (global_ >= ceiling) return HandshakeAdmission::Refused;
  HandshakeAdmission kind = HandshakeAdmission::Ordinary;
  if (e.count > cfg_.per_source) {
    if (overflow_ >= cfg_.overflow) return HandshakeAdmission::Refused;
    ++overflow_;
    kind = HandshakeAdmission::Burst;
  }
  ++global_;
  return kind;
}

uint64_t HandshakePacer::prune_generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

size_t HandshakePacer::table_size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace orv::wire
