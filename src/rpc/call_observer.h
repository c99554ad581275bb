// Observing completed calls: one event per finished outbound call, handed
// without waiting to a bounded queue whose delivery task calls the host's
// observer one event at a time. A slow or failing observer costs dropped
// events (counted), never a slower call.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/async.h"
#include "common/channel.h"
#include "common/runtime.h"

namespace orv::rpc {

enum class CallStatusKind : uint8_t { Ok = 0, Error = 1, Timeout = 2, Canceled = 3 };

struct RpcCallEvent {
  uint64_t caller = 0;
  uint64_t callee = 0;
  std::string method;
  uint32_t latency_ms = 0;
  CallStatusKind status = CallStatusKind::Ok;
  std::string status_message;  // Error only
  uint32_t request_bytes = 0;
  uint32_t response_bytes = 0;
  bool outbound = true;
  uint64_t ts_unix_ms = 0;
};

// "ok", "error", "timeout", "canceled".
std::string_view status_kind_name(CallStatusKind k);

class QueuedCallObserver {
 public:
  static constexpr size_t kQueueCapacity = 1024;
  using Callback = std::function<void(const RpcCallEvent&)>;

  // Starts the delivery task on `rt`. An exception from the callback is
  // dropped and counted; the task goes on with the next event.
  QueuedCallObserver(Runtime& rt, Callback callback, size_t capacity = kQueueCapacity);
  // Closes the queue: the delivery task hands over what is queued, then ends.
  ~QueuedCallObserver();
  QueuedCallObserver(const QueuedCallObserver&) = delete;
  QueuedCallObserver& operator=(const QueuedCallObserver&) = delete;

  // Never waits: a full queue drops the event and counts it.
  void offer(RpcCallEvent event);
  uint64_t dropped() const { return counters_->dropped.load(std::memory_order_relaxed); }
  uint64_t delivered() const { return counters_->delivered.load(std::memory_order_relaxed); }
  uint64_t callback_failures() const { return counters_->failures.load(std::memory_order_relaxed); }

 private:
  struct Counters {
    std::atomic<uint64_t> dropped{0}, delivered{0}, failures{0};
  };
  static asio::awaitable<void> deliver(Channel<RpcCallEvent> queue, Callback callback,
                                       std::shared_ptr<Counters> counters);

  Channel<RpcCallEvent> queue_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  JoinHandle task_;
};

}  // namespace orv::rpc
