// The admission rate limiter of a node: a token bucket per caller origin,
// refilled in whole seconds. Admission only looks (a caller with an empty
// bucket is rate-limited); the dispatch takes a token for each refusal it
// sends. When the table is full, the caller seen longest ago gives way.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "subnet/bytes.h"

namespace orv::org {

struct AdmissionRateLimit {
  uint32_t capacity = 64;     // tokens a bucket holds
  uint32_t refill_per_sec = 8;
  size_t max_callers = 4096;  // buckets kept

  // The bounds every limiter keeps to, whatever it was given:
  // - a bucket holds 1 to 1024 tokens: an empty bucket would throttle every
  //   caller at its first refusal, and a deeper one lets a caller spend
  //   minutes of refusals before it is slowed at all;
  // - 1 to `capacity` tokens come back per second: none would throttle a
  //   caller for ever, more than a full bucket per second is no throttle;
  // - 1 to 65536 callers are tracked: the table stays a few MiB at most,
  //   and the caller charged longest ago gives way to a new one.
  static constexpr uint32_t kMaxCapacity = 1024;
  static constexpr size_t kMaxCallers = 65536;
  AdmissionRateLimit bounded() const;
};

class AdmissionRateLimiter {
 public:
  explicit AdmissionRateLimiter(AdmissionRateLimit limit) : limit_(limit.bounded()) {}
  const AdmissionRateLimit& limit() const { return limit_; }

  // Refills the caller's bucket and stamps it seen; true when the caller is
  // rate-limited (a bucket with no token). A caller without a bucket passes.
  bool check(uint64_t origin, uint64_t now_ns);
  // Takes one token for a refusal (never below zero), after the same
  // refill; a caller without a bucket gets a full one first.
  void charge(uint64_t origin, uint64_t now_ns);

  uint64_t rate_limited() const;
  size_t tracked() const;

 private:
  struct Bucket {
    uint32_t tokens = 0;
    uint64_t refilled_ns = 0;
    uint64_t seen_ns = 0;
  };
  void refill(Bucket& b, uint64_t now_ns) const;

  const AdmissionRateLimit limit_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Bucket, subnet::KeyedHasher> buckets_;
  uint64_t rate_limited_ = 0;
};

}  // namespace orv::org
