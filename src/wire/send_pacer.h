// Spacing of a reliable stream's sends over its round trip.
//
// A window that opens at once (a grant for all of it, the first send of a
// call) would otherwise leave in back-to-back bursts as fast as the socket
// takes them, which a shallow queue on the path meets as a burst of drops.
// The pacer lets a stream send at most kGain times what its window lets
// through per smoothed round trip, with at most half a window ahead. It
// never holds a stream with nothing in flight, nor one with no round-trip
// sample yet: the first packets go at once, and a held stream always has a
// packet out whose acknowledgement brings it back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

namespace orv::wire {

// Thread-safe: a stream's senders look at it and charge it under its own
// lock, which is never held while another is taken.
class SendPacer {
 public:
  // Twice the window's rate: the pacer spreads bursts, it does not lower
  // what the window lets through.
  static constexpr double kGain = 2.0;

  // The stream's window lets `window_bytes` through per `srtt_ns` (none
  // before its first round-trip sample).
  void observe(std::optional<uint64_t> srtt_ns, uint64_t window_bytes) {
    std::lock_guard lock(mu_);
    const bool paced = srtt_ns && *srtt_ns > 0 && window_bytes > 0;
    // A stream paced from now on starts with a full bucket.
    if (paced && rate_ <= 0) tokens_ = std::max(double(window_bytes) / 2, 1.0);
    rate_ = paced ? kGain * double(window_bytes) / double(*srtt_ns) : 0;
    depth_ = paced ? std::max(double(window_bytes) / 2, 1.0) : 0;
  }

  // Whether a burst may start at `now_ns`. A burst may take the bucket
  // below empty: a stream is never held for good by one larger than the
  // bucket.
  bool allows(uint64_t now_ns, bool in_flight) {
    std::lock_guard lock(mu_);
    if (rate_ <= 0 || !in_flight) {
      tokens_ = depth_;
      at_ns_ = now_ns;
      return true;
    }
    if (now_ns > at_ns_) tokens_ = std::min(depth_, tokens_ + double(now_ns - at_ns_) * rate_);
    at_ns_ = std::max(at_ns_, now_ns);
    return tokens_ > 0;
  }

  // A packet of `bytes` left.
  void sent(uint64_t bytes) {
    std::lock_guard lock(mu_);
    tokens_ -= double(bytes);
  }

  // How long from the last look until the bucket holds credit again; 0
  // when it holds some.
  uint64_t wait_ns() const {
    std::lock_guard lock(mu_);
    if (tokens_ > 0 || rate_ <= 0) return 0;
    return uint64_t(-tokens_ / rate_) + 1;
  }

 private:
  mutable std::mutex mu_;
  double tokens_ = 0;
  double rate_ = 0;   // bytes per ns; 0: not paced
  double depth_ = 0;  // the most the bucket holds
  uint64_t at_ns_ = 0;
};

}  // namespace orv::wire
