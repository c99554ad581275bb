#include "dazade/admin_event.h"

#include <array>
#include <limits>

#include "common/json.h"
#include "dazade/json_out.h"

namespace orv::dazade {

uint64_t duration_ms(const Duration& d) noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (d.secs > kMax / 1000) return kMax;
  uint64_t ms = d.secs * 1000;
  uint64_t extra = d.nanos / 1'000'000;
  return ms > kMax - extra ? kMax : ms + extra;
}

uint64_t duration_ns(const Duration& d) noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (d.secs > kMax / 1'000'000'000) return kMax;
  uint64_t ns = d.secs * 1'000'000'000;
  return ns > kMax - d.nanos ? kMax : ns + d.nanos;
}

namespace {

constexpr std::array<std::string_view, 16> kVariantNames = {
    "EnterMaintenance", "ExitMaintenance",   "Drain",          "Cordon",
    "Uncordon",         "RestartAllDaemons", "ClearAvoidList", "DropReplicas",
    "InvalidatePlacement", "FreezeCluster",  "ThawCluster",    "FlushAvoidLists",
    "ForceEvictReplica", "ForceRestartDaemon", "ForceCutover", "KillMigration",
};
constexpr std::array<std::string_view, 16> kLabels = {
    "enter_maintenance", "exit_maintenance",    "drain",            "cordon",
    "uncordon",          "restart_all_daemons", "clear_avoid_list", "drop_replicas",
    "invalidate_placement", "freeze_cluster",   "thaw_cluster",     "flush_avoid_lists",
    "force_evict_replica", "force_restart_daemon", "force_cutover", "kill_migration",
};

bool node_only(AdminEventKind k) {
  switch (k) {
    case AdminEventKind::ExitMaintenance:
    case AdminEventKind::Cordon:
    case AdminEventKind::Uncordon:
    case AdminEventKind::RestartAllDaemons:
    case AdminEventKind::ClearAvoidList:
    case AdminEventKind::InvalidatePlacement:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view variant_name(AdminEventKind kind) noexcept { return kVariantNames[static_cast<uint8_t>(kind) & 15]; }
std::string_view event_kind_label(AdminEventKind kind) noexcept { return kLabels[static_cast<uint8_t>(kind) & 15]; }

AdminEvent AdminEvent::enter_maintenance(uint64_t node, std::optional<Duration> drain_for) {
  AdminEvent e;
  e.kind = AdminEventKind::EnterMaintenance;
  e.node = node;
  e.drain_for = drain_for;
  return e;
}
AdminEvent AdminEvent::drain(uint64_t node, Duration drain_for) {
  AdminEvent e;
  e.kind = AdminEventKind::Drain;
  e.node = node;
  e.drain_for = drain_for;
  return e;
}
AdminEvent AdminEvent::node_event(AdminEventKind kind, uint64_t node) {
  if (!node_only(kind)) bug("AdminEvent::node_event with a variant that carries more than a node");
  AdminEvent e;
  e.kind = kind;
  e.node = node;
  return e;
}
AdminEvent AdminEvent::drop_replicas(uint64_t node, std::vector<uint64_t> chains) {
  AdminEvent e;
  e.kind = AdminEventKind::DropReplicas;
  e.node = node;
  e.chains = std::move(chains);
  return e;
}
AdminEvent AdminEvent::freeze_cluster(Duration ttl) {
  AdminEvent e;
  e.kind = AdminEventKind::FreezeCluster;
  e.ttl = ttl;
  return e;
}
AdminEvent AdminEvent::thaw_cluster() { return AdminEvent{}; }
AdminEvent AdminEvent::flush_avoid_lists(FlushScope scope) {
  AdminEvent e;
  e.kind = AdminEventKind::FlushAvoidLists;
  e.scope = scope;
  return e;
}
AdminEvent AdminEvent::force_evict_replica(uint64_t chain, uint64_t victim) {
  AdminEvent e;
  e.kind = AdminEventKind::ForceEvictReplica;
  e.chain = chain;
  e.victim = victim;
  return e;
}
AdminEvent AdminEvent::force_restart_daemon(DaemonRef daemon) {
  AdminEvent e;
  e.kind = AdminEventKind::ForceRestartDaemon;
  e.daemon = std::move(daemon);
  return e;
}
AdminEvent AdminEvent::force_cutover(uint64_t chain, uint64_t target) {
  AdminEvent e;
  e.kind = AdminEventKind::ForceCutover;
  e.chain = chain;
  e.target = target;
  return e;
}
AdminEvent AdminEvent::kill_migration(uint64_t migration) {
  AdminEvent e;
  e.kind = AdminEventKind::KillMigration;
  e.migration = migration;
  return e;
}

void AdminEvent::encode(codec::Writer& w, uint8_t index_base) const {
  w.variant_index(index() - index_base);
  switch (kind) {
    case AdminEventKind::EnterMaintenance:
      w.u64(node);
      w.option(drain_for, [](codec::Writer& ww, const Duration& d) { ww.time_span(d); });
      break;
    case AdminEventKind::Drain:
      w.u64(node);
      w.time_span(drain_for.value_or(Duration{}));
      break;
    case AdminEventKind::DropReplicas:
      w.u64(node);
      w.seq(chains, [](codec::Writer& ww, uint64_t c) { ww.u64(c); });
      break;
    case AdminEventKind::FreezeCluster:
      w.time_span(ttl);
      break;
    case AdminEventKind::ThawCluster:
      break;
    case AdminEventKind::FlushAvoidLists:
      w.variant_index(static_cast<uint32_t>(scope.kind));
      if (scope.kind != FlushScopeKind::Global) w.u64(scope.id);
      break;
    case AdminEventKind::ForceEvictReplica:
      w.u64(chain);
      w.u64(victim);
      break;
    case AdminEventKind::ForceRestartDaemon:
      w.u64(daemon.id);
      w.str(daemon.name);
      break;
    case AdminEventKind::ForceCutover:
      w.u64(chain);
      w.u64(target);
      break;
    case AdminEventKind::KillMigration:
      w.u64(migration);
      break;
    default:  // the node-only variants
      w.u64(node);
      break;
  }
}

codec::CodecResult<AdminEvent> AdminEvent::decode(codec::Reader& r) {
  auto idx = r.u32();
  if (!idx) return std::unexpected(idx.error());
  if (*idx > 15) return std::unexpected(codec::make_error(codec::CodecErrorKind::kCustomRead));
  AdminEvent e;
  e.kind = static_cast<AdminEventKind>(*idx);
  auto u64 = [&](uint64_t& out) -> bool {
    auto v = r.u64();
    if (!v) return false;
    out = *v;
    return true;
  };
  auto span = [&](Duration& out) -> bool {
    auto v = r.time_span();
    if (!v) return false;
    out = *v;
    return true;
  };
  bool ok = true;
  switch (e.kind) {
    case AdminEventKind::EnterMaintenance: {
      ok = u64(e.node);
      if (!ok) break;
      auto tag = r.u8();
      if (!tag || *tag > 1) {
        ok = false;
        break;
      }
      if (*tag == 1) {
        Duration d;
        ok = span(d);
        e.drain_for = d;
      }
      break;
    }
    case AdminEventKind::Drain: {
      Duration d;
      ok = u64(e.node) && span(d);
      e.drain_for = d;
      break;
    }
    case AdminEventKind::DropReplicas: {
      ok = u64(e.node);
      if (!ok) break;
      auto n = r.length();
      if (!n || *n > r.remaining()) {
        ok = false;
        break;
      }
      for (uint64_t i = 0; i < *n && ok; ++i) {
        uint64_t c = 0;
        ok = u64(c);
        e.chains.push_back(c);
      }
      break;
    }
    case AdminEventKind::FreezeCluster:
      ok = span(e.ttl);
      break;
    case AdminEventKind::ThawCluster:
      break;
    case AdminEventKind::FlushAvoidLists: {
      auto s = r.u32();
      if (!s || *s > 2) {
        ok = false;
        break;
      }
      e.scope.kind = static_cast<FlushScopeKind>(*s);
      if (e.scope.kind != FlushScopeKind::Global) ok = u64(e.scope.id);
      break;
    }
    case AdminEventKind::ForceEvictReplica:
      ok = u64(e.chain) && u64(e.victim);
      break;
    case AdminEventKind::ForceRestartDaemon: {
      ok = u64(e.daemon.id);
      if (!ok) break;
      auto name = r.str();
      if (!name) {
        ok = false;
        break;
      }
      e.daemon.name = std::move(*name);
      break;
    }
    case AdminEventKind::ForceCutover:
      ok = u64(e.chain) && u64(e.target);
      break;
    case AdminEventKind::KillMigration:
      ok = u64(e.migration);
      break;
    default:
      ok = u64(e.node);
      break;
  }
  if (!ok) return std::unexpected(codec::make_error(codec::CodecErrorKind::kEndOfInput));
  return e;
}

void AdminEvent::write_json(std::string& out) const {
  JsonOut j(out);
  if (kind == AdminEventKind::ThawCluster) {
    j.str(variant_name(kind));
    return;
  }
  out += "{";
  j.key(variant_name(kind));
  out += "{";
  switch (kind) {
    case AdminEventKind::EnterMaintenance:
    case AdminEventKind::Drain:
      j.key("node").u64(node).comma().key("drain_for");
      if (drain_for) j.duration(*drain_for);
      else out += "null";
      break;
    case AdminEventKind::DropReplicas:
      j.key("node").u64(node).comma().key("chains").u64_list(chains);
      break;
    case AdminEventKind::FreezeCluster:
      j.key("ttl").duration(ttl);
      break;
    case AdminEventKind::FlushAvoidLists:
      j.key("scope");
      if (scope.kind == FlushScopeKind::Global) {
        j.str("Global");
      } else if (scope.kind == FlushScopeKind::Local) {
        out += "{";
        j.key("Local");
        out += "{";
        j.key("node").u64(scope.id);
        out += "}}";
      } else {
        out += "{";
        j.key("OnPeer");
        out += "{";
        j.key("peer").u64(scope.id);
        out += "}}";
      }
      break;
    case AdminEventKind::ForceEvictReplica:
      j.key("chain").u64(chain).comma().key("victim").u64(victim);
      break;
    case AdminEventKind::ForceRestartDaemon:
      j.key("daemon");
      out += "{";
      j.key("id").u64(daemon.id).comma().key("name").str(daemon.name);
      out += "}";
      break;
    case AdminEventKind::ForceCutover:
      j.key("chain").u64(chain).comma().key("target").u64(target);
      break;
    case AdminEventKind::KillMigration:
      j.key("migration").u64(migration);
      break;
    default:
      j.key("node").u64(node);
      break;
  }
  out += "}}";
}

std::string AdminEvent::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

std::optional<IceAction> IceAction::from_event(AdminEvent event) {
  if (!event.is_ice()) return std::nullopt;
  return IceAction(std::move(event));
}

}  // namespace orv::dazade
