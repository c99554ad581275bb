/*
 * Passes handshake messages to the coroutine awaiting them, through one closable queue per
 * endpoint. Delivery finds the inbox in the table and queues under that inbox's lock, while recv()
 * alternates between try_take() and waiting on the semaphore. Closing an inbox, by displacement or
 * release, is final.
 */
#include "mesh/handshake/pending_handshakes.h"

namespace orv::mesh {

bool HandshakeInbox::deliver(wire::SharedBytes message) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (queue_.size() >= kCapacity) queue_.pop_front();
    queue_.push_back(std::move(message));
  }
  wake_.release();
  return true;
}

void HandshakeInbox::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  wake_.close();
}

bool HandshakeInbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<wire::SharedBytes> HandshakeInbox::try_take(bool& closed) {
  std::lock_guard lock(mu_);
  // Read under the same lock as the queue, so recv() can tell an empty inbox from a closed one.
  closed = closed_;
  if (closed_ || queue_.empty()) return std::nullopt;
  auto m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

asio::awaitable<std::optional<wire::SharedBytes>> HandshakeInbox::recv() {
  for (;;) {
    bool is_closed = false;
    if (auto m = try_take(is_closed)) co_return m;
    if (is_closed) co_return std::nullopt;
    // Permits can outnumber messages, since try_take() uses none: after two messages taken without
    // waiting, a third recv() on an empty queue spends two leftover permits before it really
    // waits.
    auto permit = co_await wake_.acquire();
    // A wake-up is only a hint to look again; its permit is not given back.
    if (permit) permit->forget();
  }
}

std::shared_ptr<HandshakeInbox> PendingHandshakes::register_inbox(const wire::PeerEndpoint& endpoint) {
  auto inbox = std::make_shared<HandshakeInbox>();
  std::shared_ptr<HandshakeInbox> previous;
  table_.with_entry_locked(
      endpoint, [] { return std::shared_ptr<HandshakeInbox>(); },
      [&](std::shared_ptr<HandshakeInbox>& slot) { previous = std::exchange(slot, inbox); });
  if (previous) previous->close();
  return inbox;
}

void PendingHandshakes::release(const wire::PeerEndpoint& endpoint, const std::shared_ptr<HandshakeInbox>& inbox) {
  // Compared by pointer: after a displacement the slot holds a newer connect's inbox, which must
  // stay.
  table_.remove_if(endpoint, [&](const std::shared_ptr<HandshakeInbox>& held) { return held == inbox; });
  inbox->close();
}

bool PendingHandshakes::deliver(const wire::PeerEndpoint& endpoint, wire::SharedBytes message) const {
  bool taken = false;
  table_.read_locked(endpoint, [&](const std::shared_ptr<HandshakeInbox>& inbox) {
    taken = inbox && inbox->deliver(std::move(message));
  });
  return taken;
}

}  // namespace orv::mesh
