// Route withdrawals (subprotocol 0x0C01): a node that loses a peer tells its
// other peers that the lost node can no longer be reached through it, and a
// receiver that has no other way to the lost node passes the news on.
//
// Two bounded tables keep the flood in check: the forward times limit each
// (lost node, sender) pair to one flood per second, and the seen table keeps
// per (sender, lost node) the highest sequence received, so a repeated or
// older withdrawal is ignored. The wire record carries no hop count; the
// spread ends where a node still reaches the lost node another way, where
// the pair was flooded less than a second ago, or where no peer is left.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "wire/sharded_map.h"

namespace orv::mesh {

inline constexpr uint16_t kRouteWithdrawal = 0x0C01;

// The 16-byte payload, little-endian: lost node id, then the sender's
// withdrawal sequence.
struct RouteWithdrawal {
  static constexpr size_t kLen = 16;
  uint64_t lost_node = 0;
  uint64_t sequence = 0;

  // Nothing unless exactly 16 bytes.
  static std::optional<RouteWithdrawal> read(std::span<const uint8_t> bytes);
  std::array<uint8_t, kLen> bytes() const;
};

struct WithdrawalKey {
  uint64_t lost_node = 0;
  std::optional<uint64_t> sender;  // none: the node's own withdrawal
  bool operator==(const WithdrawalKey&) const = default;
};

struct WithdrawalKeyHash {
  size_t operator()(const WithdrawalKey& k) const noexcept;
};

// When each (lost node, sender) pair was last flooded.
class WithdrawalForwardTimes {
 public:
  static constexpr uint64_t kMinGapNs = 1'000'000'000;
  static constexpr size_t kPruneAbove = 1024;

  // Whether a flood for `key` may go now; if so `now_ns` is stored for it.
  // A stored instant later than now counts as no age. Past 1,024 entries
  // every entry at least a second old is dropped; fresh ones always stay.
  bool admit(const WithdrawalKey& key, uint64_t now_ns);
  size_t size() const { return times_.size(); }

 private:
  wire::ShardedMap<WithdrawalKey, uint64_t, WithdrawalKeyHash> times_;
};

// The highest withdrawal sequence received per (sender, lost node), with a
// recency tick; trimmed to the 6,144 most recently touched past 8,192.
class WithdrawalSeenTable {
 public:
  static constexpr size_t kTrimAbove = 8192;
  static constexpr size_t kKeep = 6144;

  // Whether the withdrawal is new: the first of the pair, or a sequence
  // above the highest seen (which it then becomes).
  bool fresh(uint64_t sender, uint64_t lost_node, uint64_t sequence);
  size_t size() const { return seen_.size(); }

 private:
  struct Seen {
    uint64_t sequence = 0;
    uint64_t tick = 0;
  };
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const noexcept;
  };
  void trim();

  wire::ShardedMap<std::pair<uint64_t, uint64_t>, Seen, PairHash> seen_;
  std::atomic<uint64_t> ticks_{0};
};

}  // namespace orv::mesh
