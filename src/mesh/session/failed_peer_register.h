// Peers the liveness table gave up on, each with the sequence number of its
// failure. Node ids are free to mint, so the register does not grow without
// bound: at 4096 entries it starts over, and its low-water mark tells that
// every failure numbered below it was forgotten.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace orv::mesh {

class FailedPeerRegister {
 public:
  static constexpr size_t kCapacity = 4096;

  // Records the failure of `peer` with the next sequence number (an earlier
  // failure of the same peer is replaced); returns that number.
  uint64_t record(uint64_t peer) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kCapacity) {
      low_water_ = next_++;
      entries_.clear();
    }
    const uint64_t seq = next_++;
    entries_.insert_or_assign(peer, seq);
    return seq;
  }
  std::optional<uint64_t> sequence_of(uint64_t peer) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(peer);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  uint64_t low_water() const {
    std::lock_guard lock(mu_);
    return low_water_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, uint64_t> entries_;
  uint64_t next_ = 0;
  uint64_t low_water_ = 0;
};

}  // namespace orv::mesh
