/*
 * Moves upload credits from a service's handlers to its callers through a queue drained by one
 * coroutine. Each round waits for one grant, takes whatever else is already queued, sums per call
 * and sends the totals one after another. Grants queued during those sends wait for the next
 * round, so a slow network leads to fewer, larger grants.
 */
#include "rpc/grant_pump.h"

#include <limits>
#include <unordered_map>

#include "common/async.h"
#include "rpc/response_send.h"
#include "rpc/service_name.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::rpc {
namespace {

// The session is not part of the key: grants are summed by node, origin and call alone.
struct GrantKey {
  uint64_t peer_node, origin, call_id;
  bool operator==(const GrantKey&) const = default;
};
struct GrantKeyHash {
  size_t operator()(const GrantKey& k) const noexcept {
    // The session slot is a constant zero, so equal keys still hash alike.
    return CallKeyHash{}(CallKey{k.peer_node, 0, k.origin, k.call_id});
  }
};

}  // namespace

std::vector<uint8_t> upload_grant_frame(uint64_t server_origin, uint64_t call_id, uint32_t credits) {
  std::vector<uint8_t> f;
  f.reserve(kFrameHeaderLen + 12);
  RpcFrameHeader{static_cast<uint8_t>(FrameKind::UploadGrant), server_origin, call_id}.encode(f);
  append_le(f, call_id);
  // Credits go high byte first, unlike the call id before them: 258 is written as 0, 1, 2 after a
  // leading 0.
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(uint8_t(credits >> shift));
  return f;
}

std::shared_ptr<const RequestGrantSink> spawn_request_grant_pump(Runtime& rt, std::shared_ptr<RpcTransport> transport,
                                                                 std::string service, uint64_t server_origin) {
  // Unbounded: a handler handing back credits never waits on the network.
  Channel<GrantRequest> queue(std::numeric_limits<size_t>::max());
  // The task gets its own copy of the channel handle, so this must come before the move into the
  // sink below.
  spawn(rt, request_grant_pump_task(queue, std::move(transport), std::move(service), server_origin));
  return std::make_shared<const RequestGrantSink>(std::move(queue));
}

// Parameters are taken by value because the coroutine outlives the call that spawned it.
asio::awaitable<void> request_grant_pump_task(Channel<GrantRequest> queue, std::shared_ptr<RpcTransport> transport,
                                              std::string service, uint64_t server_origin) {
  for (;;) {
    auto first = co_await queue.receive();
    if (!first) break;
    std::unordered_map<GrantKey, uint32_t, GrantKeyHash> batch;
    auto add = [&batch](const GrantRequest& g) {
      uint32_t& sum = batch[GrantKey{g.peer_node, g.origin, g.call_id}];
      // The sum saturates instead of wrapping: at 4294967290 only 5 more fit, so adding 10 gives
      // 4294967295, not 4.
      sum = g.credits > std::numeric_limits<uint32_t>::max() - sum ? std::numeric_limits<uint32_t>::max()
                                                                   : sum + g.credits;
    };
    add(*first);
    while (auto more = queue.try_receive()) add(*more);
    for (const auto& [key, credits] : batch) {
      auto channel = wire::ChannelName::parse(reply_channel_name(service, key.origin));
      // A reply channel name that does not parse drops this call's credits; the rest of the batch
      // still goes out.
      if (!channel) continue;
      ResponseRoute route;
      // Node 0 means no known caller node: the route then carries only the origin and is not
      // limited to a session. The send's result is ignored, and this loop does not queue the
      // credits again.
      if (key.peer_node != 0) route.caller_node = key.peer_node;
      route.caller_origin = key.origin;
      route.session_only = key.peer_node != 0;
      (void)co_await send_response_on_session(*transport, route, *channel,
                                              upload_grant_frame(server_origin, key.call_id, credits));
    }
  }
}

}  // namespace orv::rpc
