// The node's proximity graph: which nodes it has heard of through
// pingwaves, over which neighbour and how many hops away, with one-way
// latency estimates per link. `observe` records one pingwave (or a new
// neighbour) and says whether it goes further; `expire` drops what has
// fallen silent. Every table is capped: pingwaves come from the network.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "wire/peer_endpoint.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

using NodeKey = std::array<uint8_t, 32>;

// A node key built from a node id: the id little-endian, then zeros.
NodeKey node_key(uint64_t node_id);

struct PingwaveRecord {
  NodeKey origin{};
  uint64_t sequence = 0;
  uint64_t sent_at_us = 0;
  uint64_t summary_word = 0;
  uint32_t epoch = 0;
  std::array<uint8_t, 8> summary_packed{};  // bytes 64..71 as carried
  uint8_t ttl = 0;
  uint8_t hops = 0;
  uint8_t tag_a = 0;
  uint8_t tag_b = 0;
  uint64_t origin_id() const;
  // The 72 bytes; nothing when the length, hop count (above 15) or kind
  // byte (4 or more) says it is no pingwave.
  static std::optional<PingwaveRecord> read(std::span<const uint8_t> bytes);
  void write(uint8_t* out) const;  // 72 bytes
};

struct ProximityNode {
  uint64_t last_seen_ns = 0;
  uint64_t latency_us = 0;
  uint64_t highest_sequence = 0;
  uint64_t summary_word = 0;
  std::array<uint8_t, 8> summary_packed{};
  wire::PeerEndpoint best_endpoint;
  uint32_t epoch = 0;
  uint8_t best_hops = 0;
  uint8_t tag_a = 0;
  uint8_t tag_b = 0;
};

struct ProximityEdge {
  uint64_t last_seen_ns = 0;
  uint64_t latency_us = 0;
  float quality = 1.0f;
};

struct ProximityLimits {
  size_t nodes = 10'000;
  size_t seen = 40'000;
  size_t edges = 40'000;
};

class ProximityGraph {
 public:
  enum class Outcome : uint8_t { Forward, Dropped, Expired, Full };
  explicit ProximityGraph(NodeKey own, ProximityLimits limits = {}) : own_(own), limits_(limits) {}

  // `record` becomes the forwarded form (ttl one less, hops one more) when
  // the outcome is Forward.
  Outcome observe(PingwaveRecord& record, const NodeKey& neighbour, const wire::PeerEndpoint& endpoint,
                  uint64_t now_ns, uint64_t now_us);
  // Drops seen entries, nodes and links last refreshed before `cutoff_ns`.
  void expire(uint64_t cutoff_ns);
  // Forgets the link from `from` to `to`; whether there was one.
  bool remove_edge(const NodeKey& from, const NodeKey& to);
  // The fewest-hop path from `from` to `to` (both ends included) over the
  // links, never using the link `ignored` names; empty when there is none.
  // Ties go to the lower node key, so the answer is stable.
  std::vector<NodeKey> shortest_path(const NodeKey& from, const NodeKey& to,
                                     std::optional<std::pair<NodeKey, NodeKey>> ignored = std::nullopt) const;

  std::optional<ProximityNode> node(const NodeKey& key) const { return nodes_.get(key); }
  std::optional<ProximityEdge> edge(const NodeKey& from, const NodeKey& to) const { return edges_.get({from, to}); }
  size_t node_count() const { return node_count_.load(std::memory_order_relaxed); }
  size_t seen_count() const { return seen_count_.load(std::memory_order_relaxed); }
  size_t edge_count() const { return edge_count_.load(std::memory_order_relaxed); }
  uint64_t observations() const { return observations_.load(std::memory_order_relaxed); }
  uint64_t forwarded() const { return forwarded_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t new_nodes() const { return new_nodes_.load(std::memory_order_relaxed); }

 private:
  // Keyed per process: origins are chosen by whoever sends.
  struct KeyHash {
    size_t operator()(const NodeKey& k) const noexcept;
  };
  struct SeenKey {
    NodeKey origin;
    uint64_t sequence;
    bool operator==(const SeenKey&) const = default;
  };
  struct SeenHash {
    size_t operator()(const SeenKey& k) const noexcept;
  };
  struct EdgeKey {
    NodeKey from, to;
    bool operator==(const EdgeKey&) const = default;
  };
  struct EdgeHash {
    size_t operator()(const EdgeKey& k) const noexcept;
  };
  void touch_edge(const NodeKey& from, const NodeKey& to, uint64_t sample, uint64_t now_ns, bool only_if_stale);

  // Counts kept beside the tables, so a capacity check costs no walk.
  std::atomic<size_t> seen_count_{0}, node_count_{0}, edge_count_{0};

  const NodeKey own_;
  const ProximityLimits limits_;
  wire::ShardedMap<SeenKey, uint64_t, SeenHash> seen_;
  wire::ShardedMap<NodeKey, ProximityNode, KeyHash> nodes_;
  wire::ShardedMap<EdgeKey, ProximityEdge, EdgeHash> edges_;
  std::atomic<uint64_t> observations_{0}, forwarded_{0}, dropped_{0}, new_nodes_{0};
};

}  // namespace orv::mesh
