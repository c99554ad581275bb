// The upload credits a client-streaming or duplex service owes its callers,
// gathered and summed per call, then sent as one UPLOAD_GRANT per call on
// the caller's reply channel, one send at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "rpc/client_stream_server.h"
#include "rpc/transport.h"

namespace orv::rpc {

// Header (kind UPLOAD_GRANT, the server's origin, the call), then the call
// id again and the credits big-endian: 36 bytes before the channel word.
std::vector<uint8_t> upload_grant_frame(uint64_t server_origin, uint64_t call_id, uint32_t credits);

// Starts the pump on `rt`; it ends when the returned sink is gone and its
// queue drained.
std::shared_ptr<const RequestGrantSink> spawn_request_grant_pump(Runtime& rt, std::shared_ptr<RpcTransport> transport,
                                                                 std::string service, uint64_t server_origin);

asio::awaitable<void> request_grant_pump_task(Channel<GrantRequest> queue, std::shared_ptr<RpcTransport> transport,
                                              std::string service, uint64_t server_origin);

}  // namespace orv::rpc
