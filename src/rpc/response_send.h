// Putting one response frame on the caller's way back: its session, or, for
// whole responses of a caller without one, its reply channel.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "rpc/transport.h"

namespace orv::rpc {

struct ResponseRoute {
  std::optional<uint64_t> caller_node;  // from the route recorded on arrival
  uint64_t caller_origin = 0;
  uint64_t session_id = 0;  // the session the request arrived on
  bool session_only = false;
};

// `frame` is header and record without channel word. Applies the
// single-packet limit, inserts the channel word and sends. A fragment must
// travel on the request's own session ("RPC response session retired"
// otherwise); a whole response goes to the caller's current session, is
// published on the reply channel, or (session-only) silently dropped.
// `fragment`, when the caller knows it, says whether the record is a
// fragment (else the frame is read to find out).
asio::awaitable<Result<void, RpcError>> send_response_on_session(RpcTransport& transport, const ResponseRoute& route,
                                                                 const wire::ChannelName& reply_channel,
                                                                 std::vector<uint8_t> frame,
                                                                 std::optional<bool> fragment = std::nullopt);

}  // namespace orv::rpc
