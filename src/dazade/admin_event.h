// The admin vocabulary of a DazaDE cluster: every operator change is one
// AdminEvent; the seven forceful ones also exist as IceAction.
//
// The variant order is part of the signed bytes and of the freeze gate, so it
// never changes. Events are plain values; one flat record carries the fields
// of every variant and `kind` says which of them are meaningful.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"

namespace orv::dazade {

using Duration = codec::TimeSpan;

// Milliseconds as whole seconds and the remaining nanoseconds.
inline Duration duration_from_ms(uint64_t ms) {
  return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
}
// Whole milliseconds, saturating.
uint64_t duration_ms(const Duration& d) noexcept;
uint64_t duration_ns(const Duration& d) noexcept;  // saturating

enum class AdminEventKind : uint8_t {
  EnterMaintenance = 0,
  ExitMaintenance = 1,
  Drain = 2,
  Cordon = 3,
  Uncordon = 4,
  RestartAllDaemons = 5,
  ClearAvoidList = 6,
  DropReplicas = 7,
  InvalidatePlacement = 8,
  FreezeCluster = 9,
  ThawCluster = 10,
  FlushAvoidLists = 11,
  ForceEvictReplica = 12,
  ForceRestartDaemon = 13,
  ForceCutover = 14,
  KillMigration = 15,
};
inline constexpr uint8_t kFirstIceIndex = 9;

enum class FlushScopeKind : uint8_t { Local = 0, OnPeer = 1, Global = 2 };

struct FlushScope {
  FlushScopeKind kind = FlushScopeKind::Global;
  uint64_t id = 0;  // node for Local, peer for OnPeer
  friend bool operator==(const FlushScope&, const FlushScope&) = default;
};

struct DaemonRef {
  uint64_t id = 0;
  std::string name;
  friend bool operator==(const DaemonRef&, const DaemonRef&) = default;
  friend auto operator<=>(const DaemonRef&, const DaemonRef&) = default;
};

struct AdminEvent {
  AdminEventKind kind = AdminEventKind::ThawCluster;
  uint64_t node = 0;                  // node-scoped events
  std::optional<Duration> drain_for;  // EnterMaintenance (optional), Drain (always set)
  std::vector<uint64_t> chains;       // DropReplicas
  Duration ttl;                       // FreezeCluster
  FlushScope scope;                   // FlushAvoidLists
  uint64_t chain = 0;                 // ForceEvictReplica, ForceCutover
  uint64_t victim = 0;                // ForceEvictReplica
  uint64_t target = 0;                // ForceCutover
  DaemonRef daemon;                   // ForceRestartDaemon
  uint64_t migration = 0;             // KillMigration

  uint8_t index() const noexcept { return static_cast<uint8_t>(kind); }
  // Events 9..15 are forceful: a cluster freeze never refuses them.
  bool is_ice() const noexcept { return index() >= kFirstIceIndex; }

  static AdminEvent enter_maintenance(uint64_t node, std::optional<Duration> drain_for);
  static AdminEvent drain(uint64_t node, Duration drain_for);
  static AdminEvent node_event(AdminEventKind kind, uint64_t node);  // the node-only variants
  static AdminEvent drop_replicas(uint64_t node, std::vector<uint64_t> chains);
  static AdminEvent freeze_cluster(Duration ttl);
  static AdminEvent thaw_cluster();
  static AdminEvent flush_avoid_lists(FlushScope scope);
  static AdminEvent force_evict_replica(uint64_t chain, uint64_t victim);
  static AdminEvent force_restart_daemon(DaemonRef daemon);
  static AdminEvent force_cutover(uint64_t chain, uint64_t target);
  static AdminEvent kill_migration(uint64_t migration);

  // Compact binary form: variant index, then the fields in order. With
  // `index_base` the index written is index() - index_base (the IceAction form).
  void encode(codec::Writer& w, uint8_t index_base = 0) const;
  static codec::CodecResult<AdminEvent> decode(codec::Reader& r);
  // Externally tagged JSON: "ThawCluster", {"Cordon":{"node":7}}, ...
  void write_json(std::string& out) const;
  std::string to_json() const;

  friend bool operator==(const AdminEvent&, const AdminEvent&) = default;
};

std::string_view variant_name(AdminEventKind kind) noexcept;
// The command's own name ("enter_maintenance", ..., "kill_migration").
std::string_view event_kind_label(AdminEventKind kind) noexcept;

// One of the seven forceful actions. Holds the AdminEvent of the same name;
// the action's own index is the event's index minus 9.
class IceAction {
 public:
  // Refuses ordinary events: they are not ICE actions.
  static std::optional<IceAction> from_event(AdminEvent event);
  const AdminEvent& event() const noexcept { return event_; }
  uint8_t index() const noexcept { return event_.index() - kFirstIceIndex; }
  std::string_view label() const noexcept { return event_kind_label(event_.kind); }
  void encode(codec::Writer& w) const { event_.encode(w, kFirstIceIndex); }
  friend bool operator==(const IceAction&, const IceAction&) = default;

 private:
  explicit IceAction(AdminEvent e) : event_(std::move(e)) {}
  AdminEvent event_;
};

}  // namespace orv::dazade
