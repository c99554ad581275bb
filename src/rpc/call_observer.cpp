#include "rpc/call_observer.h"

#include <cxxabi.h>

namespace orv::rpc {

std::string_view status_kind_name(CallStatusKind k) {
  switch (k) {
    case CallStatusKind::Ok:
      return "ok";
    case CallStatusKind::Error:
      return "error";
    case CallStatusKind::Timeout:
      return "timeout";
    case CallStatusKind::Canceled:
      return "canceled";
  }
  return "error";
}

namespace {

// False when the callback failed. A forced end of the thread (an embedding
// interpreter finishing) is no failure of the callback: it must go on.
ORV_CATCHES_FORCED_UNWIND bool deliver_one(const QueuedCallObserver::Callback& callback, const RpcCallEvent& event) {
  try {
    callback(event);
    return true;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;
  }
}

}  // namespace

QueuedCallObserver::QueuedCallObserver(Runtime& rt, Callback callback, size_t capacity) : queue_(capacity) {
  task_ = spawn(rt, deliver(queue_, std::move(callback), counters_));
}

QueuedCallObserver::~QueuedCallObserver() { queue_.close(); }

void QueuedCallObserver::offer(RpcCallEvent event) {
  if (!queue_.try_send(std::move(event))) counters_->dropped.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> QueuedCallObserver::deliver(Channel<RpcCallEvent> queue, Callback callback,
                                                  std::shared_ptr<Counters> counters) {
  for (;;) {
    auto next = co_await queue.receive();
    if (!next) co_return;
    // The callback may block (a host interpreter lock, a slow sink): keep it
    // off the runtime's workers.
    auto run = [&callback, event = std::move(*next)]() -> bool { return deliver_one(callback, event); };
    const bool ok = co_await spawn_blocking(std::move(run));
    (ok ? counters->delivered : counters->failures).fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace orv::rpc
