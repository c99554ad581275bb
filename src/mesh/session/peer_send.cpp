// Fire-and-forget sends: preparation on the caller's thread, the network
// wait on a detached task or on the queue's single sender.
#include "mesh/session/peer_send.h"

#include "mesh/mesh_node.h"
#include "wire/cached_clock.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

bool NodeSendQueue::enqueue(const std::shared_ptr<wire::Transport>& transport, wire::SendJob job) {
  std::shared_ptr<wire::SendQueue> queue;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !queue_) {
      Runtime* rt = Runtime::current();
      if (rt == nullptr) bug("the node's send queue starts inside its runtime");
      queue_ = std::make_shared<wire::SendQueue>(rt->io_context());
      abort_ = std::make_shared<CancellationSource>();
      sender_ = spawn(*rt, [](std::shared_ptr<wire::SendQueue> q, std::shared_ptr<wire::Transport> t,
                              CancellationToken stop) -> asio::awaitable<void> {
        auto tally = q->tally();
        (void)co_await with_cancel(stop, wire::transport_send_task(std::move(q), std::move(t), tally));
        tally->finished.store(true);
      }(queue_, transport, abort_->token()));
    }
    queue = queue_;
  }
  if (!queue) {
    if (job.permit) job.permit->release();
    return false;
  }
  return queue->push(std::move(job));
}

asio::awaitable<void> NodeSendQueue::stop(std::chrono::nanoseconds grace) {
  std::shared_ptr<wire::SendQueue> queue;
  JoinHandle sender;
  std::shared_ptr<CancellationSource> abort;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue = queue_;
    sender = sender_;
    abort = abort_;
  }
  if (!queue) co_return;
  queue->close();
  auto finished_within = [&](std::chrono::nanoseconds limit) -> asio::awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!sender.is_finished() && std::chrono::steady_clock::now() < deadline)
      co_await sleep_for(std::chrono::milliseconds(5));
    co_return sender.is_finished();
  };
  if (!co_await finished_within(grace)) {
    // Aborted, the sender ends at its pending wait; what it had queued or
    // was sending is counted once it has.
    abort->cancel();
    while (!sender.is_finished()) co_await sleep_for(std::chrono::milliseconds(5));
  }
  queue->discard();
}

void NodeSendQueue::close_now() {
  std::shared_ptr<wire::SendQueue> queue;
  std::shared_ptr<CancellationSource> abort;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue = queue_;
    abort = abort_;
  }
  if (!queue) return;
  queue->close();
  abort->cancel();
  queue->discard();
}

std::shared_ptr<wire::SendTally> NodeSendQueue::tally() const {
  std::lock_guard lock(mu_);
  return queue_ ? queue_->tally() : nullptr;
}

std::shared_ptr<wire::SendQueue> NodeSendQueue::queue() const {
  std::lock_guard lock(mu_);
  return queue_;
}

namespace {

std::optional<wire::SendJob> prepare(MeshNode& node, uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                                     wire::SharedBytes payload) {
  if (destination == node.node_id()) return std::nullopt;
  auto out = node.sessions().outbound_for(destination);
  if (!out) {
    // A destination without a session of its own goes to the next hop of
    // its best live route, on the session of the node at that address.
    auto hop = node.sessions().routes().best(destination);
    if (!hop) return std::nullopt;
    auto owner = node.sessions().peer_at(hop->next_hop);
    if (!owner || *owner == node.node_id()) return std::nullopt;
    out = node.sessions().outbound_for(*owner);
    if (!out) return std::nullopt;
  }
  if (node.sessions().is_blocked(out->destination)) return std::nullopt;
  wire::MeshPeerSession& session = *out->session;
  auto permit = session.streams().commit(stream_id, 0);
  wire::SharedBytes datagram;
  {
    auto builder = session.pool().acquire();
    const wire::SharedBytes events[1] = {std::move(payload)};
    datagram = builder.build_subprotocol(stream_id, permit.sequence(), events, 0, subprotocol);
  }
  if (out->route) datagram = route_wrapped(*out->route, datagram);
  return wire::SendJob{out->destination, std::move(datagram), std::move(permit)};
}

}  // namespace

bool spawn_peer_send(MeshNode& node, uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                     wire::SharedBytes payload) {
  auto job = prepare(node, destination, stream_id, subprotocol, std::move(payload));
  if (!job) return false;
  spawn([](std::shared_ptr<wire::Transport> t, wire::SendJob j) -> asio::awaitable<void> {
    auto sent = co_await t->send_to_peer(j.endpoint, j.bytes);
    if (!sent && j.permit) j.permit->release();
  }(node.transport(), std::move(*job)));
  return true;
}

bool queue_peer_send(MeshNode& node, uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                     wire::SharedBytes payload) {
  auto job = prepare(node, destination, stream_id, subprotocol, std::move(payload));
  if (!job) return false;
  return node.channels().send_queue().enqueue(node.transport(), std::move(*job));
}

asio::awaitable<bool> await_peer_send(MeshNode& node, uint64_t destination, uint64_t stream_id,
                                      uint16_t subprotocol, wire::SharedBytes payload) {
  auto job = prepare(node, destination, stream_id, subprotocol, std::move(payload));
  if (!job) co_return false;
  auto sent = co_await node.transport()->send_to_peer(job->endpoint, job->bytes);
  if (!sent && job->permit) job->permit->release();
  co_return bool(sent);
}

}  // namespace orv::mesh
