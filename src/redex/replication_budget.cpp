/*
 * Each admission first credits the time elapsed since the last refill, then applies its class's
 * rule, all under one lock so that two callers cannot spend the same tokens. A refused request
 * still keeps that refill. The three classes draw on one balance, so Normal and Bypass traffic can
 * push Background below its reserve.
 */
#include "redex/replication_budget.h"

#include <algorithm>
#include <limits>

namespace orv::redex {

ReplicationBudget::ReplicationBudget(float fraction, uint64_t now_ns)
    : rate_(double(fraction) * kLinkBytesPerSecond),
      capacity_(rate_),
      tokens_(rate_),
      last_refill_ns_(now_ns),
      last_background_ns_(now_ns) {}

double ReplicationBudget::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

bool ReplicationBudget::try_admit(uint64_t bytes, BudgetClass cls, uint64_t now_ns, float background_fraction) {
  if (bytes == 0) return true;
  const double b = double(bytes);
  std::lock_guard lock(mu_);
  // An earlier instant must not reach the unsigned subtraction, which would wrap to a huge elapsed
  // time and fill the bucket.
  if (now_ns > last_refill_ns_) {
    const double elapsed_s = double(now_ns - last_refill_ns_) / 1e9;
    last_refill_ns_ = now_ns;
    tokens_ = std::min(tokens_ + elapsed_s * rate_, capacity_);
  }
  switch (cls) {
    case BudgetClass::Normal:
      if (tokens_ >= b) {
        tokens_ -= b;
        return true;
      }
      if (bytes <= uint64_t(capacity_)) return false;
      // Larger than the whole bucket: it goes out only from a full bucket,
      // which it empties, so an oversized answer is paced, never refused
      // for good.
      if (tokens_ >= capacity_ - std::numeric_limits<double>::epsilon()) {
        tokens_ = 0;
        return true;
      }
      return false;
    case BudgetClass::Background: {
      const double reserve = std::max(1.0 - double(background_fraction), 0.0) * capacity_;
      if (tokens_ >= b && tokens_ - b >= reserve) {
        tokens_ -= b;
        last_background_ns_ = now_ns;
        return true;
      }
      // Counted from construction until a first background admission; exactly 60 s still refuses.
      const uint64_t since = now_ns > last_background_ns_ ? now_ns - last_background_ns_ : 0;
      if (since <= kStarvationWindowNs) return false;
      if (b <= 0.1 * capacity_) {
        // The balance stops at zero, so a starved transfer leaves no debt for later refills to
        // repay.
        tokens_ = std::max(tokens_ - b, 0.0);
        last_background_ns_ = now_ns;
        return true;
      }
      return false;
    }
    case BudgetClass::Bypass:
      // Measured against capacity, not the current tokens, so an empty bucket does not refuse it.
      if (b > 0.5 * capacity_) return false;
      tokens_ = std::max(tokens_ - b, 0.0);
      return true;
  }
  return false;
}

}  // namespace orv::redex
