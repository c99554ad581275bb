// Start, shutdown and final release.
//
// Start runs once: it sets `started` (so accepts begun afterwards refuse),
// and when accepts are still in flight it leaves the spawning to a task that
// waits for them, instead of starting nothing. The background tasks start
// in a fixed order and their handles are kept for shutdown; the direct-path
// upgrade loop starts after them and runs detached. A node that was shut down is
// never started: the spawn and shutdown's taking of the task list happen
// under one lock, and the spawn first looks at the shutdown flag.
//
// Shutdown raises the flag, ends the calls still running, then wakes the
// notification every loop waits on (a cancellation: a loop that only starts
// waiting afterwards sees it at once), stops the router, closes every
// session and gives each background task 2 s
// to end, then aborts it and waits 2 s more. Org routing, when a node has
// it, runs as one more task in its own slot: told to stop first, then
// waited for.
#include <chrono>

#include "common/async.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/org/org_scoped_branch.h"
#include "wire/router_loop.h"

namespace orv::mesh {
namespace {

constexpr std::chrono::seconds kTaskGrace{2};
constexpr std::chrono::milliseconds kPollStep{5};

asio::awaitable<bool> finished_within(JoinHandle handle, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!handle.is_finished()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(kPollStep);
  }
  co_return true;
}

}  // namespace

size_t MeshNode::background_task_count() const {
  std::lock_guard lock(lifecycle_mu_);
  return background_.size();
}

void MeshNode::spawn_kept(Runtime& runtime, std::vector<BackgroundTask>& kept, asio::awaitable<void> task) {
  auto abort = std::make_shared<CancellationSource>();
  auto guarded = [](CancellationToken token, asio::awaitable<void> t) -> asio::awaitable<void> {
    co_await with_cancel(std::move(token), std::move(t));
  }(abort->token(), std::move(task));
  kept.push_back(BackgroundTask{spawn(runtime, std::move(guarded)), std::move(abort)});
}

StartOutcome MeshNode::start(Runtime& runtime) {
  if (is_shut_down()) return StartOutcome::ShutDown;
  if (started_.exchange(true, std::memory_order_seq_cst)) return StartOutcome::AlreadyStarted;
  started_runtime_.store(&runtime, std::memory_order_release);
  if (handshakes_.accepts_in_flight() != 0) {
    spawn(runtime, deferred_start(weak_from_this(), &runtime));
    return StartOutcome::Deferred;
  }
  return start_task_set(runtime);
}

StartOutcome MeshNode::start_task_set(Runtime& runtime) {
  const StartOutcome spawned = spawn_background_tasks(runtime);
  if (spawned != StartOutcome::Started) return spawned;
  // Detached: it ends on its own (shutdown, the node gone, or the upgrade
  // switched off), and shutdown does not wait for it.
  (void)spawn(runtime, NodeTraversal::direct_upgrade_loop(weak_from_this()));
  return StartOutcome::Started;
}

asio::awaitable<void> MeshNode::deferred_start(std::weak_ptr<MeshNode> weak, Runtime* runtime) {
  for (;;) {
    {
      auto node = weak.lock();
      if (!node || node->is_shut_down()) co_return;
      if (node->handshakes_.accepts_in_flight() == 0) {
        node->start_task_set(*runtime);
        co_return;
      }
    }
    co_await sleep_for(kPollStep);
  }
}

StartOutcome MeshNode::spawn_background_tasks(Runtime& runtime) {
  std::lock_guard lock(lifecycle_mu_);
  if (is_shut_down()) return StartOutcome::ShutDown;
  std::vector<BackgroundTask> kept;
  spawn_kept(runtime, kept, socket_receive_loop(weak_from_this()));
  spawn_kept(runtime, kept, heartbeat_loop(weak_from_this()));
  // Stream acknowledgements and retransmissions.
  spawn_kept(runtime, kept, NodeStreams::stream_ack_flush_loop(weak_from_this()));
  spawn_kept(runtime, kept, NodeStreams::stream_retransmit_loop(weak_from_this()));
  bool expected = false;
  if (!router_running_->compare_exchange_strong(expected, true)) {
    // Someone else runs the router: what was started runs on unobserved,
    // and nothing more starts.
    return StartOutcome::AlreadyStarted;
  }
  spawn_kept(runtime, kept,
             wire::router_loop(router_running_, router_, router_drop_every_, router_dropped_, transport_,
                               router_unroutable_));
  spawn_kept(runtime, kept, NodeDiscovery::gc_loop(weak_from_this()));
  spawn_kept(runtime, kept, NodeOrg::audience_expiry_loop(weak_from_this()));  // node_authority.cpp
  if (auto host = org().org_routing()) {
    // The org router, in a slot of its own.
    std::vector<BackgroundTask> org;
    spawn_kept(runtime, org, OrgRoutingHost::run(std::move(host)));
    org_routing_slot_ = std::move(org.front());
  }
  spawn_kept(runtime, kept,  // announcements
             AnnouncementService::reannounce_loop(
                 weak_from_this(), config_.reannounce_interval,
                 AnnouncementService::reannounce_ttl(config_.reannounce_interval, config_.reannounce_min_interval),
                 shutdown_flag_, shutdown_notify_->token()));
  spawn_kept(runtime, kept,
             AnnouncementService::liveness_loop(weak_from_this(), discovery_.announcements().trigger_receiver(),
                                                config_.liveness_debounce,
                                                AnnouncementService::liveness_ttl(config_.reannounce_interval,
                                                                                  config_.reannounce_min_interval),
                                                shutdown_flag_, shutdown_notify_->token()));
  spawn_kept(runtime, kept,  // fold_exchange.cpp
             NodeIslands::sequence_sweep_loop(shutdown_flag_, shutdown_notify_->token(), islands_.sequence_counters(),
                                              clock_));
  if (sensing_) spawn_kept(runtime, kept, NodeSensing::run(weak_from_this()));  // sensing_node.cpp
  spawn_kept(runtime, kept, channel_upkeep_loop(weak_from_this()));  // channel_ops.cpp
  for (auto& t : kept) background_.push_back(std::move(t));
  return StartOutcome::Started;
}

void MeshNode::add_background_task_for_testing(asio::awaitable<void> task, Runtime& runtime) {
  std::lock_guard lock(lifecycle_mu_);
  std::vector<BackgroundTask> kept;
  spawn_kept(runtime, kept, std::move(task));
  for (auto& t : kept) background_.push_back(std::move(t));
}

asio::awaitable<void> MeshNode::stop_task(JoinHandle handle, std::shared_ptr<CancellationSource> abort) {
  const bool ended = co_await finished_within(handle, kTaskGrace);
  if (ended) co_return;
  abort->cancel();
  co_await finished_within(handle, kTaskGrace);
}

asio::awaitable<void> MeshNode::shutdown() {
  auto self = shared_from_this();
  std::vector<BackgroundTask> tasks;
  std::optional<BackgroundTask> org_routing;
  {
    std::lock_guard lock(lifecycle_mu_);
    shutdown_flag_->store(true, std::memory_order_release);
    tasks = std::move(background_);
    background_.clear();
    org_routing = std::move(org_routing_slot_);
    org_routing_slot_.reset();
  }
  // Calls still running end now, before any task is woken or waited for; a
  // later shutdown ends those admitted since.
  if (const auto& calls = sessions_.call_registry()) calls->end_all(org::CallEnd::NodeShutdown);
  // The process-wide table of call registries keeps no entry for a node that
  // is gone; calls still held release into the registry they came from.
  org::forget_call_registry(instance_);
  // Woken tasks already see the flag.
  shutdown_notify_->cancel();
  streams().end_stream_loop_wait();
  router_running_->store(false, std::memory_order_release);
  router_->wake();
  // Org routing ends on its stop signal and is waited for without a limit.
  if (auto host = org().org_routing()) host->request_stop();
  if (org_routing) (void)co_await org_routing->handle.join();
  // The sensing interest schedule closes for good; its task gets 1 s.
  if (sensing_) co_await sensing_->close_interest_schedule(std::chrono::seconds(1));
  // Queued peer sends get 1 s, then go (counted): nothing leaves on a
  // session after it is closed, whatever the background tasks still take.
  co_await channels_.send_queue().stop(std::chrono::seconds(1));
  sessions_.for_each_peer([](const uint64_t&, const PeerEntry& e) {
    if (e.session) e.session->active.store(false, std::memory_order_release);
  });
  for (auto& t : tasks) co_await stop_task(t.handle, t.abort);
  // Nothing resends any more: what reliable streams sent and never had
  // acknowledged is given up, and counted where their statistics show it.
  sessions_.for_each_peer([](const uint64_t&, const PeerEntry& e) {
    if (e.session) e.session->streams().give_up_unsettled();
  });
  // Nothing is received any more: inbox receivers stop waiting.
  streams().stream_inboxes().detach_all();
}

void MeshNode::final_release() noexcept {
  shutdown_flag_->store(true, std::memory_order_release);
  if (const auto& calls = sessions_.call_registry()) calls->end_all(org::CallEnd::NodeShutdown);
  shutdown_notify_->cancel();
  streams().end_stream_loop_wait();
  router_running_->store(false, std::memory_order_release);
  if (router_) router_->wake();
  std::lock_guard lock(lifecycle_mu_);
  // Released without waiting: each task ends at its next wake-up.
  background_.clear();
  if (org_routing_slot_) org_routing_slot_->abort->cancel();
  org_routing_slot_.reset();
  if (sensing_) sensing_->close_interest_schedule_now();
  channels_.send_queue().close_now();
}

MeshNode::~MeshNode() { final_release(); }

}  // namespace orv::mesh
