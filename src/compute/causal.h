// Hosted daemons and their causal chains: each output a daemon produces is
// linked to the one before it by sequence and parent hash, and carries a
// small Bloom filter of the origins the daemon has heard from.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "behavior/capability_filter.h"
#include "common/atomic_shared_ptr.h"
#include "common/error.h"
#include "compute/compute_error.h"
#include "identity/entity_keypair.h"
#include "wire/channel_name.h"

namespace orv::compute {

struct CausalLink {
  uint64_t origin_hash = 0;
  uint64_t horizon_encoded = 0;
  uint64_t sequence = 0;
  uint64_t parent_hash = 0;
  // The four words little-endian, in field order: what parent hashes cover.
  std::array<uint8_t, 32> bytes() const;
  friend bool operator==(const CausalLink&, const CausalLink&) = default;
};

struct CausalEvent {
  CausalLink link;
  std::vector<uint8_t> payload;
  uint64_t received_at = 0;  // Unix ns
};

// XXH3-64 of a link's 32 bytes followed by its payload.
uint64_t parent_hash_of(const CausalLink& link, std::span<const uint8_t> payload);
// Three bits per observed origin in a 64-bit filter.
uint64_t horizon_of(const std::vector<uint64_t>& origins);

// What the runtime tells a hosted daemon: shut down, start or finish
// draining, back-pressure on or off.
enum class ControlKind : uint32_t { Shutdown = 0, DrainStart = 1, DrainFinish = 2, BackpressureOn = 3, BackpressureOff = 4 };
std::string_view control_kind_name(ControlKind k) noexcept;

struct ControlEvent {
  ControlKind kind = ControlKind::Shutdown;
  float level = 0;               // BackpressureOn
  uint64_t grace_period_ms = 0;  // Shutdown, DrainStart
  friend bool operator==(const ControlEvent&, const ControlEvent&) = default;
};

enum class DaemonHealthKind : uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2 };
struct DaemonHealth {
  DaemonHealthKind kind = DaemonHealthKind::Healthy;
  std::string reason;  // Degraded only
  friend bool operator==(const DaemonHealth&, const DaemonHealth&) = default;
};

// A daemon hosted on this node. Every operation may be called from any
// thread of the host.
class MeshDaemon {
 public:
  virtual ~MeshDaemon() = default;
  virtual std::string name() const = 0;
  // What a node must offer to host this daemon; groups place members by it.
  virtual behavior::CapabilityFilter requirements() const { return {}; }
  virtual std::set<std::string> required_capabilities() const { return {}; }
  virtual std::set<std::string> optional_capabilities() const { return {}; }
  // The outputs of one event, or the daemon's error text.
  virtual Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent& event) = 0;
  virtual std::optional<std::vector<uint8_t>> snapshot() const { return std::nullopt; }
  virtual Result<void, std::string> restore(std::span<const uint8_t>) { return {}; }
  virtual DaemonHealth health() const { return {}; }
  // From 0.0 (idle) to 1.0 (saturated).
  virtual float saturation() const { return 0.0f; }
  virtual void on_control(const ControlEvent&) {}
};

// One channel a hosted daemon subscribes to: at which publisher, and the
// stored permission token it subscribed with, if any.
struct SubscriptionBinding {
  wire::ChannelName channel{std::string_view("x")};
  uint64_t publisher = 0;
  std::optional<std::vector<uint8_t>> token;
  friend bool operator==(const SubscriptionBinding&, const SubscriptionBinding&) = default;
};

// The ledger as it travels in a snapshot: a u32 count, then per entry the
// publisher (u64), the channel name (u16 length) and a token flag with an
// optional u16-length token. No entries: no bytes at all.
std::vector<uint8_t> encode_bindings(const std::vector<SubscriptionBinding>& bindings);
// Empty bytes: no bindings. A later entry for the same publisher and
// channel replaces the earlier one. Any defect gives nullopt.
std::optional<std::vector<SubscriptionBinding>> decode_bindings(std::span<const uint8_t> bytes);
inline constexpr std::string_view kBindingsDecodeFailed =
    "snapshot bindings_bytes failed to decode \xE2\x80\x94 tampered or corrupt snapshot";

struct DaemonHostConfig {
  uint64_t auto_snapshot_interval = 0;
  uint32_t max_log_entries = 10000;
};

struct DaemonHost {
  DaemonHost(std::unique_ptr<MeshDaemon> daemon, std::shared_ptr<const identity::EntityKeypair> keypair,
             DaemonHostConfig config = {});

  std::unique_ptr<MeshDaemon> daemon;
  std::shared_ptr<const identity::EntityKeypair> keypair;
  DaemonHostConfig config;
  CausalLink head;
  std::vector<uint8_t> head_payload;
  std::unordered_map<uint64_t, uint64_t> observed;  // origin -> highest sequence received
  uint64_t observed_advances = 0;
  uint64_t processed = 0, outputs = 0, failures = 0;
  std::vector<SubscriptionBinding> bindings;
  bool stopped = false;

  uint64_t origin() const noexcept { return head.origin_hash; }
};

struct LifecycleEvent {
  uint8_t kind = 0;  // 0 added, 1 removed
  uint64_t origin = 0;
  uint64_t at_ns = 0;
  std::string name;
};

// Origin hash -> host, in shards behind read-write locks. Each host sits
// behind its own mutex: one event at a time per daemon.
class DaemonRegistry {
 public:
  struct Cell {
    std::mutex mu;
    DaemonHost host;
    explicit Cell(DaemonHost h) : host(std::move(h)) {}
  };
  using Observer = std::function<void(const LifecycleEvent&)>;

  void set_observer(Observer o) { observer_.store(o ? std::make_shared<const Observer>(std::move(o)) : nullptr); }
  // Inserts or replaces; a replaced host is reported removed first.
  void register_host(DaemonHost host);
  // Refuses an origin in use: "daemon {:#x} already registered".
  Result<void, DaemonHostError> register_new(DaemonHost host);
  // Never waits for the daemon: an event it is processing finishes against
  // the host it found.
  Result<void, DaemonHostError> unregister(uint64_t origin);
  // Unregisters and hands back the daemon's cell, host and all; nothing
  // when it is not registered.
  std::shared_ptr<Cell> take(uint64_t origin);
  // Registers a cell `take` gave out again, as it was; refuses an origin in
  // use as register_new does.
  Result<void, DaemonHostError> reinstate(std::shared_ptr<Cell> cell);
  std::shared_ptr<Cell> get(uint64_t origin) const;
  // A daemon busy with an event is listed without its name.
  std::vector<std::pair<uint64_t, std::string>> origins() const;
  size_t size() const;
  std::shared_ptr<const identity::EntityKeypair> keypair_of(uint64_t origin) const;
  // The daemon's subscription ledger, in order; nothing when it is not
  // registered (or was replaced while being read).
  std::optional<std::vector<SubscriptionBinding>> bindings_of(uint64_t origin) const;
  // Adds a subscription to the ledger; one for the same publisher and
  // channel is replaced in place.
  Result<void, DaemonHostError> add_binding(uint64_t origin, SubscriptionBinding binding);

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<Cell>> hosts;
  };
  Shard& shard(uint64_t origin) const { return shards_[origin % kShards]; }
  void report(uint8_t kind, uint64_t origin, std::string name) const;

  mutable std::array<Shard, kShards> shards_;
  AtomicSharedPtr<const Observer> observer_;
};

// What a caller may run under the daemon's host lock around one event: a
// gate before it (false: the event is refused as "daemon not found") and a
// tap after a successful one, given the host's processed count.
struct AppendGuard {
  std::function<bool()> admit;
  std::function<void(const CausalEvent&, uint64_t processed)> after;
};

// Gives a registered daemon `state` (its restore) and, when that succeeds,
// the chain position, head payload and horizon that go with it. The host
// keeps its own origin: its later outputs stay on its own chain.
Result<void, DaemonHostError> restore_host(const DaemonRegistry& registry, uint64_t origin,
                                           std::span<const uint8_t> state, const CausalLink& head,
                                           std::span<const uint8_t> head_payload,
                                           const std::unordered_map<uint64_t, uint64_t>& observed);

// Hands one event to a registered daemon and chains its outputs.
Result<std::vector<CausalEvent>, DaemonHostError> causal_append(const DaemonRegistry& registry, uint64_t origin,
                                                                const CausalEvent& event,
                                                                const AppendGuard* guard = nullptr);

}  // namespace orv::compute
