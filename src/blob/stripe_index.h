// Side tables about Reed-Solomon stripes: which stripes each chunk belongs
// to (so a lost chunk can be traced to the mates that rebuild it), and when a
// degraded stripe was last handed over for repair.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "blob/stripe.h"
#include "common/clock.h"

namespace orv::blob {

struct StripeMembership {
  std::vector<Hash> chunks;  // the whole stripe, data then parity
  uint8_t k = 0;
};

// Not synchronised: its owner keeps it behind a mutex.
class StripeIndex {
 public:
  // Registers a coded stripe once; k 0 (replicated) or an empty list does
  // nothing.
  void record_stripe(std::span<const Hash> chunks, uint8_t k);

  const std::vector<StripeMembership>* memberships(const Hash& chunk) const;
  uint64_t stripes_indexed() const noexcept { return stripes_indexed_; }

  // BLAKE3 over the chunk hashes in order, then the byte k.
  static Hash stripe_key(std::span<const Hash> chunks, uint8_t k);

 private:
  std::map<Hash, std::vector<StripeMembership>> members_by_chunk_;
  std::set<Hash> seen_stripes_;
  uint64_t stripes_indexed_ = 0;
};

// Lets a stripe through for repair at most once a minute.
class RepairThrottle {
 public:
  explicit RepairThrottle(std::shared_ptr<const Clock> clock = Clock::system()) : clock_(std::move(clock)) {}
  bool admit(std::span<const TreeChunk> stripe_chunks);

  // BLAKE3 over the chunk hashes in order.
  static Hash stripe_digest(std::span<const TreeChunk> stripe_chunks);

 private:
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  std::map<Hash, uint64_t> last_admitted_ns_;
};

}  // namespace orv::blob
