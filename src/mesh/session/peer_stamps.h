// Per-peer stamps: a value and the monotonic instant it was taken, keyed by
// node id. The heartbeat tick drops every stamp 40 whole seconds old or
// older (a stamp from the future counts as fresh); an evicted peer's stamp
// goes with it.
#pragma once

#include <cstdint>
#include <optional>

#include "wire/sharded_map.h"

namespace orv::mesh {

class PeerStamps {
 public:
  static constexpr uint64_t kMaxAgeNs = 40'000'000'000ULL;
  struct Stamp {
    uint64_t value = 0;
    uint64_t at_ns = 0;
  };

  void put(uint64_t peer, uint64_t value, uint64_t at_ns) { stamps_.insert(peer, Stamp{value, at_ns}); }
  std::optional<Stamp> get(uint64_t peer) const { return stamps_.get(peer); }
  void remove(uint64_t peer) { stamps_.remove(peer); }
  size_t size() const { return stamps_.size(); }

  // Removes the stamps at least 40 s old at `now_ns`; how many.
  size_t expire(uint64_t now_ns) {
    return stamps_.retain_not([&](const uint64_t&, const Stamp& s) {
      const uint64_t age = now_ns > s.at_ns ? now_ns - s.at_ns : 0;
      return age >= kMaxAgeNs;
    });
  }

 private:
  wire::ShardedMap<uint64_t, Stamp> stamps_;
};

}  // namespace orv::mesh
