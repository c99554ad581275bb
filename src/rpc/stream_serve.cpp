#include "rpc/stream_serve.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::rpc {

asio::awaitable<void> StreamReplySender::send_response(const CallKey& key, RpcResponse response) {
  // The call's route stays until its terminal response has taken it.
  auto reply = make_service_reply(service_, local_origin_, *routes_, key, response,
                                  !is_terminal_stream_item(response), false);
  if (!reply) co_return;
  auto sent = co_await queue_.send(std::move(*reply));
  if (!sent) metrics_->response_queue_dropped_total.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace orv::rpc
