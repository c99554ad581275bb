// The manager's replication wiring: enabling it with a mesh, attaching a
// runtime to each replicated channel at its first open, the reopen check of
// a channel's replication configuration, and the counts and metrics text
// the faces read.
#include <mutex>

#include "common/async.h"
#include "mesh/mesh_node.h"
#include "redex/channel_id.h"
#include "redex/manager.h"
#include "redex/replication_mesh.h"
#include "redex/replication_runtime.h"

namespace orv::redex {

// Keeps the manager's replication state in one shared wiring, published once under
// replication_mu_; callers copy the pointer and work on it after the lock is released. The first
// open of a replicated channel registers a handle under the id derived from its name and starts a
// runtime that shares state with that handle. Status reads and reopen checks later find the
// channel through the same handle. Replication must be enabled before the first replicated open:
// open_file refuses such a config until then.
struct ReplicationWiring {
  std::shared_ptr<mesh::MeshNode> mesh;
  std::shared_ptr<MeshReplicationLink> link;
  std::shared_ptr<ReplicationRuntimeRegistry> registry = std::make_shared<ReplicationRuntimeRegistry>();
  ReplicationMetricsMap metrics;
};

std::shared_ptr<ReplicationWiring> Redex::wiring() const {
  std::shared_lock lock(replication_mu_);
  return replication_;
}

bool Redex::replication_enabled() const { return wiring() != nullptr; }

void Redex::enable_replication(std::shared_ptr<mesh::MeshNode> mesh) {
  std::unique_lock lock(replication_mu_);
  // A null mesh changes nothing, so a later call with a real node still takes effect.
  if (replication_ || !mesh) return;
  auto w = std::make_shared<ReplicationWiring>();
  // The link is built before the next line moves the mesh away; in the other order it would be
  // given a null pointer.
  w->link = std::make_shared<MeshReplicationLink>(mesh);
  w->mesh = std::move(mesh);
  // The node's one receiver: a manager enabled on it later takes its place.
  replication_receivers(w->mesh)->install(w->registry);
  replication_ = std::move(w);
}

uint64_t Redex::replication_runtime_count() const {
  auto w = wiring();
  return w ? w->registry->count() : 0;
}

std::string Redex::replication_prometheus_text() const {
  auto w = wiring();
  return w ? w->metrics.prometheus_text() : std::string();
}

std::optional<Redex::ReplicationStatus> Redex::replication_status(std::string_view name) const {
  auto w = wiring();
  auto handle = w ? w->registry->find(derive_redex_channel_id(name)) : nullptr;
  if (!handle) return std::nullopt;
  // A coordinator state of leader does not by itself show that the lease still runs, so the lease
  // end and the current monotonic time are passed along with it.
  const ChainState role = reported_role(handle->coordinator->state(),
                                       handle->lease_end->load(std::memory_order_acquire), options_.clock->monotonic_ns());
  return ReplicationStatus{uint8_t(role), handle->diverged->load()};
}

// A registered handle means the channel was opened with replication. With neither handle nor
// request the reopen passes, with just one of them it fails, and with both the configs must
// compare equal.
Result<void, RedexError> Redex::replication_reopen_check(const std::string& name,
                                                         const std::optional<RedexReplicationConfig>& requested) const {
  auto w = wiring();
  auto handle = w ? w->registry->find(derive_redex_channel_id(name)) : nullptr;
  if (!handle) {
    if (!requested) return {};
    return fail(RedexError::channel("reopen of '" + name +
                                    "' specified a replication config; the original opened without replication"));
  }
  if (!requested) {
    return fail(RedexError::channel("reopen of '" + name +
                                    "' omitted the replication config; the original opened with replication"));
  }
  if (*requested == handle->config) return {};
  return fail(RedexError::channel("reopen of '" + name + "' supplied a replication config different from the original"));
}

// Runs under the shard's write lock, before open_file registers the channel, so nothing called
// here may open a channel of this manager.
void Redex::attach_replication(const std::string& name, const std::shared_ptr<RedexFile>& file,
                               const RedexReplicationConfig& config) {
  auto w = wiring();
  const ChannelId id = derive_redex_channel_id(name);
  auto metrics = w->metrics.record_for(name);
  auto coordinator = std::make_shared<ChainCoordinator>(config, subject_.value, w->link, metrics, options_.clock);
  auto handle = std::make_shared<ReplicationRuntimeHandle>(config, coordinator);

  ReplicationSetup s;
  s.channel_id = id;
  s.name = name;
  s.local_node = w->mesh->node_id();
  s.config = config;
  s.file = file;
  s.transport = w->link;
  s.coordinator = coordinator;
  // Each channel gets a budget of its own, not a share of a common one.
  s.budget = std::make_shared<ReplicationBudget>(config.replication_budget_fraction, options_.clock->monotonic_ns());
  s.metrics = metrics;
  s.clock = options_.clock;
  // Holding the link weakly keeps this callback from prolonging its life; once the link is gone,
  // no round trip is reported.
  s.round_trip_ns = [link = std::weak_ptr<MeshReplicationLink>(w->link)](uint64_t node) -> std::optional<uint64_t> {
    auto l = link.lock();
    return l ? l->round_trip_ns(node) : std::nullopt;
  };
  s.requests = handle->requests;
  s.answers = handle->answers;
  s.doorbell = handle->doorbell;
  // replication_status reads this counter and the lease end through the handle, so the runtime
  // must work on the same objects.
  s.diverged = handle->diverged;
  s.lease_end = handle->lease_end;
  s.detached_sends = true;
  s.node_down = w->mesh->shutdown_token();
  s.ended = handle->ended;
  auto runtime = std::make_shared<ReplicationRuntime>(std::move(s));
  if (!w->registry->insert(id, handle)) return;  // a racing first open attached it already
  // Shut until this node leads under a confirmed lease, before the opener
  // hands the channel out.
  runtime->install_gate();
  // Moves the runtime into its task, so the gate has to be installed before this. A manager
  // without a task runtime ends in bug() here.
  spawn(task_runtime(), ReplicationRuntime::run(std::move(runtime)));
}

}  // namespace orv::redex
