// The node's long-lived loops: the socket receive loop (it hands the socket
// to the socket's own thread once the node runs) and the heartbeat loop,
// whose tick sends heartbeats and pingwaves, expires routes and discovered
// nodes, and ends in the liveness sweep: idle streams closed, the failure
// detector's pass, and the eviction of peers dead for thirty session
// timeouts.
//
// Each loop holds a weak reference to the node, the shutdown flag and the
// shutdown notification; it tests the flag at the top of every pass and
// waits on the notification together with its own input.
#include <algorithm>
#include <chrono>

#include "common/async.h"
#include "mesh/discovery/announce.h"
#include "mesh/session/heartbeat_fanout.h"
#include "mesh/mesh_node.h"
#include "mesh/sensing/sensing_node.h"
#include "wire/cached_clock.h"
#include "common/le.h"

namespace orv::mesh {

namespace {

// Credit waits whose next burst a receive batch sends on its own thread.
constexpr size_t kCreditStepsPerBatch = 4;

// Takes the receive path off the socket however the loop's frame ends (a
// runtime that shuts down drops unfinished frames): once this has run, no
// call of it runs or will start.
struct ReceiverInstalled {
  wire::Transport& transport;
  ~ReceiverInstalled() { (void)transport.set_receiver(nullptr); }
};

}  // namespace

asio::awaitable<void> MeshNode::socket_receive_loop(std::weak_ptr<MeshNode> weak) {
  std::shared_ptr<wire::Transport> transport;
  ShutdownWatch watch;
  Semaphore reader(0);
  {
    auto node = weak.lock();
    if (!node) co_return;
    transport = node->transport_;
    watch = node->shutdown_watch();
    reader = node->socket_reader_;
  }
  // The socket is this loop's from now on; a connect begun before start
  // finishes the datagram it is reading first.
  auto permit = co_await with_cancel(watch.token, reader.acquire());
  if (!permit || !*permit) co_return;
  // The socket's own thread reads every datagram waiting with one call and
  // runs the receive path on the whole batch there, with no hand-off between
  // reading and handling. It counts as one of the runtime's workers for what
  // the receive path starts. Every receive error (a connection reset among
  // them) is passed over. The node is held only for a batch; the transport
  // outlives every call, since this frame keeps it until the receiver is off.
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) bug("the node's receive loop runs outside a runtime");
  wire::Transport::Receiver receiver = [weak, flag = watch.flag, runtime](std::vector<wire::Datagram>& batch) {
    if (flag->load(std::memory_order_acquire)) return;
    auto node = weak.lock();
    if (!node) return;
    WorkerScope scope(*runtime);
    // Ends after the batch, with no lock held: a sender that waited for the
    // credit the batch brought has its next burst sealed and sent right
    // here, its task left asleep unless that step leaves it something. Up
    // to four a batch (each seals and sends up to half a window), so that a
    // batch freeing many senders does not hold up the receive path; the
    // others' tasks wake and send for themselves.
    detail::WakeStepScope credit_steps(kCreditStepsPerBatch);
    (void)node->receive_.take_injected_receive_error();
    node->receive_.handle_datagrams(batch);
  };
  if (!transport->set_receiver(std::move(receiver))) bug("the node's transport has no receive thread");
  ReceiverInstalled installed{*transport};
  co_await cancelled(std::move(watch.token));
}

asio::awaitable<void> MeshNode::heartbeat_loop(std::weak_ptr<MeshNode> weak) {
  ShutdownWatch watch;
  Duration period;
  {
    auto node = weak.lock();
    if (!node) co_return;
    watch = node->shutdown_watch();
    period = node->config_.heartbeat_interval;
  }
  for (;;) {
    if (watch.raised()) co_return;
    auto slept = co_await with_cancel(watch.token, sleep_for(period));
    if (!slept) co_return;
    auto node = weak.lock();
    if (!node) co_return;
    co_await node->heartbeat_tick();
  }
}


asio::awaitable<void> MeshNode::heartbeat_tick() {
  auto self = shared_from_this();
  const auto pingwave = discovery_.build_pingwave();
  // Collected first: no table lock is held while sending.
  auto targets = std::make_shared<std::vector<Outbound>>();
  for (uint64_t id : sessions_.peer_ids()) {
    if (auto out = sessions_.outbound_for(id);
        out && out->session->active.load(std::memory_order_acquire) && !sessions_.is_blocked(out->destination))
      targets->push_back(std::move(*out));
  }
  // Each peer gets its heartbeat, then the pingwave; peers are served side
  // by side and every send is bounded, so a stalled one delays no other
  // peer and the tick ends within its period.
  auto transport = transport_;
  auto send = [self, targets, transport, pingwave](size_t i, size_t k) -> asio::awaitable<bool> {
    const Outbound& out = (*targets)[i];
    if (k == 0) {
      wire::SharedBytes heartbeat = out.session->pool().build_heartbeat();
      if (out.route) heartbeat = route_wrapped(*out.route, heartbeat);
      const bool ok = bool(co_await transport->send_to_peer(out.destination, std::move(heartbeat)));
      if (ok) self->counters_.heartbeats_sent.fetch_add(1, std::memory_order_relaxed);
      co_return ok;
    }
    co_return bool(co_await transport->send_to_peer(out.destination, pingwave));
  };
  const FanOutStats sent = co_await fan_out_sends(targets->size(), 2, send,
                                                  FanOutLimits::for_period(config_.heartbeat_interval), clock_);
  counters_.heartbeat_sends_timed_out.fetch_add(sent.timed_out, std::memory_order_relaxed);
  counters_.heartbeat_peers_skipped.fetch_add(sent.skipped, std::memory_order_relaxed);
  const uint64_t age = to_ns(saturating_mul(config_.session_timeout, 3));
  sessions_.routes().expire(age);
  const uint64_t now = clock_->monotonic_ns();
  if (now >= age) {
    const uint64_t cutoff = now - age;
    discovery_.forget_heard_before(cutoff);
  }
  const uint64_t graph_age = to_ns(config_.session_timeout);
  if (now >= graph_age) discovery_.proximity().expire(now - graph_age);
  // Sensing leases and the node's own sensing streams age with the tick.
  if (sensing_) sensing_->heartbeat_pass();
  sessions_.peer_stamps().expire(now);
  sessions_.liveness_sweep();
}

}  // namespace orv::mesh
