#include "rpc/reply_wait.h"

#include "common/async.h"

namespace orv::rpc {

asio::awaitable<OneShot<RpcResponse>::Outcome> await_reply(const PendingReceiver& rx, const RpcTransport& transport,
                                                           uint64_t target, uint64_t session_id, PendingCalls& table,
                                                           uint64_t call_id, std::chrono::nanoseconds check_period) {
  for (;;) {
    // Removal closes the slot, so the next wait reports it at once.
    if (session_lost(transport, target, session_id)) table.remove(call_id);
    auto wait = rx.wait();
    auto got = co_await with_timeout(std::move(wait), check_period);
    if (got) co_return std::move(*got);
  }
}

}  // namespace orv::rpc
