// The load balancer of a replica or fork group: picks one member for each
// event by one of eleven strategies, among the members that are enabled,
// healthy enough, not held back by their circuit breaker, below their
// in-flight limit, carrying the required tags and (with zone affinity) in
// the request's zone.
//
// A selection holds one in-flight slot of its member until it is released
// or dropped, so slots always come back, whether the call completes or is
// abandoned.
//
// Concurrency: select() takes no balancer-wide lock. The endpoint list and
// the ring are immutable snapshots swapped atomically; the node-id and
// origin maps sit behind a reader-writer lock that only registration takes
// exclusively; the breaker and probe instants sit under each endpoint's
// small mutexes; health, counters and flags are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "common/clock.h"
#include "common/error.h"

namespace orv::behavior {

enum class LoadBalanceStrategy : uint8_t {
  RoundRobin = 0,
  WeightedRoundRobin = 1,
  LeastConnections = 2,
  WeightedLeastConnections = 3,
  Random = 4,
  WeightedRandom = 5,
  ConsistentHash = 6,
  LeastLatency = 7,
  LeastLoaded = 8,
  PowerOfTwoChoices = 9,
  Adaptive = 10,
};

// The five strategies a group may name: "round-robin", "least-connections",
// "random", "consistent-hash", "least-load".
Result<LoadBalanceStrategy, std::string> parse_lb_strategy(std::string_view text);

using MemberNodeId = std::array<uint8_t, 32>;

// 0 healthy (weight x1), 1 degraded (x0.5), 2 unhealthy (x0), 3 (x0.25);
// only the first two are eligible.
enum class EndpointHealth : uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2, Suspect = 3 };

struct EndpointLoad {
  double load_a = 0, load_b = 0, latency_ms = 0, load_c = 0;
  uint32_t backlog = 0;
  double score() const;
};

struct EndpointConfig {
  MemberNodeId node_id{};
  std::vector<std::string> tags;
  std::optional<std::string> zone;
  uint32_t weight = 1;
  bool enabled = true;
};

class Endpoint {
 public:
  explicit Endpoint(EndpointConfig config) : config_(std::move(config)) {}

  const EndpointConfig& config() const noexcept { return config_; }

  EndpointHealth health() const;
  void set_health(EndpointHealth h);
  std::shared_ptr<const EndpointLoad> load() const { return load_.load(); }
  void set_load(EndpointLoad load) { load_.store(std::make_shared<const EndpointLoad>(load)); }
  // weight x health factor, or 0 when disabled.
  double effective_weight() const;

  // The breaker, as whoever decides it sets it.
  void open_breaker(uint64_t now_ns);
  void close_breaker();

  uint32_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }
  uint64_t selected() const noexcept { return selected_.load(std::memory_order_relaxed); }
  bool probe_in_flight() const noexcept { return probe_in_flight_.load(std::memory_order_acquire); }
  bool removed() const noexcept { return removed_.load(std::memory_order_acquire); }

 private:
  friend class LoadBalancer;
  friend class Selection;

  const EndpointConfig config_;
  std::atomic<EndpointHealth> health_{EndpointHealth::Healthy};
  AtomicSharedPtr<const EndpointLoad> load_{std::make_shared<const EndpointLoad>()};
  std::atomic<uint64_t> selected_{0};
  std::mutex breaker_lock_;
  std::optional<uint64_t> opened_at_ns_;
  std::mutex probe_lock_;
  std::optional<uint64_t> probe_started_at_ns_;
  std::atomic<uint32_t> in_flight_{0};
  std::atomic<bool> breaker_open_{false};
  std::atomic<bool> probe_in_flight_{false};
  std::atomic<bool> removed_{false};
};

// The chosen member and its in-flight slot, given back by release() or
// when the selection is dropped.
class Selection {
 public:
  Selection(uint64_t origin_hash, std::shared_ptr<Endpoint> endpoint)
      : origin_hash_(origin_hash), endpoint_(std::move(endpoint)) {}
  Selection(Selection&&) noexcept = default;
  Selection& operator=(Selection&& other) noexcept;
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  ~Selection() { release(); }

  uint64_t origin_hash() const noexcept { return origin_hash_; }
  const Endpoint& endpoint() const noexcept { return *endpoint_; }
  void release() noexcept;

 private:
  uint64_t origin_hash_ = 0;
  std::shared_ptr<Endpoint> endpoint_;
};

struct RouteContext {
  std::vector<std::string> required_tags;
  std::optional<std::string> request_id, session_id, zone, routing_key;
};

struct LoadBalancerSettings {
  bool zone_affinity = true;
  bool cross_zone_fallback = true;
  uint32_t max_in_flight = 10'000;
  uint64_t breaker_recovery_ms = 30'000;  // 0 counts as 1
  uint32_t virtual_nodes = 150;
};

// FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(std::string_view bytes) noexcept;

class LoadBalancer {
 public:
  explicit LoadBalancer(LoadBalanceStrategy strategy, LoadBalancerSettings settings = {},
                        std::shared_ptr<const Clock> clock = Clock::system());

  LoadBalanceStrategy strategy() const noexcept { return strategy_; }

  // Adds (or replaces) a member with its origin hash and ring points.
  std::shared_ptr<Endpoint> register_endpoint(EndpointConfig config, uint64_t origin_hash);
  // Marks a member removed and forgets it.
  void remove_endpoint(const MemberNodeId& node);
  // A failed member becomes unhealthy.
  void mark_failed(const MemberNodeId& node);
  std::shared_ptr<Endpoint> endpoint(const MemberNodeId& node) const;

  std::optional<Selection> select(const RouteContext& ctx);

  uint64_t selections() const noexcept { return selections_.load(std::memory_order_relaxed); }
  uint64_t exhausted() const noexcept { return exhausted_.load(std::memory_order_relaxed); }
  // The ring, ascending by point.
  std::vector<std::pair<uint64_t, MemberNodeId>> ring_points() const;

 private:
  using Snapshot = std::vector<std::shared_ptr<Endpoint>>;
  using Ring = std::vector<std::pair<uint64_t, MemberNodeId>>;
  struct NodeHash {
    std::size_t operator()(const MemberNodeId& n) const noexcept;
  };

  bool eligible(Endpoint& e, const RouteContext& ctx, uint64_t now);
  size_t pick(const std::vector<Endpoint*>& c, const RouteContext& ctx, uint64_t rr, uint32_t attempt);
  size_t weighted_round_robin(const std::vector<Endpoint*>& c, uint64_t a) const;
  size_t least_connections(const std::vector<Endpoint*>& c) const;
  size_t consistent_hash(const std::vector<Endpoint*>& c, const RouteContext& ctx);

  const LoadBalanceStrategy strategy_;
  const LoadBalancerSettings settings_;
  const std::shared_ptr<const Clock> clock_;

  AtomicSharedPtr<const Snapshot> endpoints_{std::make_shared<const Snapshot>()};
  AtomicSharedPtr<const Ring> ring_{std::make_shared<const Ring>()};
  mutable std::shared_mutex maps_lock_;  // by_node_, origins_; exclusive only to register and remove
  std::unordered_map<MemberNodeId, std::shared_ptr<Endpoint>, NodeHash> by_node_;
  std::unordered_map<MemberNodeId, uint64_t, NodeHash> origins_;
  std::mutex registration_lock_;

  std::atomic<uint64_t> rr_counter_{0};
  std::atomic<uint64_t> selections_{0};
  std::atomic<uint64_t> exhausted_{0};
};

}  // namespace orv::behavior
