// The unary call's wait for its reply, which also watches the target's
// session: when the node shuts down or the session the request left on is
// gone, replaced or closing, the call's entry is removed and the wait ends
// without a reply instead of running into its deadline.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "rpc/pending_calls.h"
#include "rpc/transport.h"

namespace orv::rpc {

// What a call reports when its wait ended without a reply.
inline constexpr std::string_view kPendingSenderDropped = "rpc client pending sender dropped (no response will arrive)";

asio::awaitable<OneShot<RpcResponse>::Outcome> await_reply(const PendingReceiver& rx, const RpcTransport& transport,
                                                           uint64_t target, uint64_t session_id, PendingCalls& table,
                                                           uint64_t call_id,
                                                           std::chrono::nanoseconds check_period =
                                                               std::chrono::milliseconds(100));

}  // namespace orv::rpc
