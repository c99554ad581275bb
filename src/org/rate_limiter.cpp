/*
 * Holds a token bucket per origin under one mutex: check reports whether a bucket is empty, and
 * charge takes tokens out. Both refill first from the time passed in, so no timer runs. Only
 * charge creates buckets, so an origin that is merely checked takes no room in the table.
 */
#include "org/rate_limiter.h"

#include <algorithm>

namespace orv::org {

AdmissionRateLimit AdmissionRateLimit::bounded() const {
  AdmissionRateLimit b;
  b.capacity = std::clamp<uint32_t>(capacity, 1, kMaxCapacity);
  // Uses the capacity already clamped above, which is at least 1, so the range is valid: capacity
  // 10 with refill 50 keeps 10.
  b.refill_per_sec = std::clamp<uint32_t>(refill_per_sec, 1, b.capacity);
  b.max_callers = std::clamp<size_t>(max_callers, 1, kMaxCallers);
  return b;
}

size_t AdmissionRateLimiter::tracked() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void AdmissionRateLimiter::refill(Bucket& b, uint64_t now_ns) const {
  uint64_t secs = now_ns > b.refilled_ns ? (now_ns - b.refilled_ns) / 1'000'000'000ULL : 0;
  // Leaving refilled_ns alone lets short gaps add up: with calls every 0.4 s, the third, at 1.2 s,
  // brings the first refill. A time earlier than the last refill also lands here.
  if (secs == 0) return;
  uint64_t added = secs * limit_.refill_per_sec;
  // A gap too long for 32-bit arithmetic simply fills the bucket.
  bool fits = secs <= UINT32_MAX && (limit_.refill_per_sec == 0 || added / limit_.refill_per_sec == secs) &&
              added <= UINT32_MAX;
  uint64_t sum = fits ? std::min<uint64_t>(uint64_t{b.tokens} + added, UINT32_MAX) : limit_.capacity;
  b.tokens = static_cast<uint32_t>(std::min<uint64_t>(sum, limit_.capacity));
  b.refilled_ns = now_ns;
}

bool AdmissionRateLimiter::check(uint64_t origin, uint64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(origin);
  if (it == buckets_.end()) return false;
  refill(it->second, now_ns);
  it->second.seen_ns = now_ns;
  if (it->second.tokens > 0) return false;
  ++rate_limited_;
  return true;
}

void AdmissionRateLimiter::charge(uint64_t origin, uint64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(origin);
  if (it == buckets_.end()) {
    // Evicting before the insertion holds the table at max_callers; the search scans every bucket.
    if (buckets_.size() >= limit_.max_callers && !buckets_.empty()) {
      auto oldest = std::min_element(buckets_.begin(), buckets_.end(),
                                     [](const auto& a, const auto& b) { return a.second.seen_ns < b.second.seen_ns; });
      buckets_.erase(oldest);
    }
    it = buckets_.emplace(origin, Bucket{limit_.capacity, now_ns, now_ns}).first;
  }
  refill(it->second, now_ns);
  it->second.seen_ns = now_ns;
  // A new bucket starts full and pays at once: capacity 2 leaves 1.
  if (it->second.tokens > 0) --it->second.tokens;
}

uint64_t AdmissionRateLimiter::rate_limited() const {
  std::lock_guard lock(mu_);
  return rate_limited_;
}

}  // namespace orv::org
