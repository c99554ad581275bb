/*
 * Delivers one reply frame to its caller, directly to the caller's node where that is known and
 * through the reply channel otherwise. The frame first passes the packet limit, then is classed as
 * fragment or whole reply, and that class decides which sessions and fallbacks are open to it.
 */
#include "rpc/response_send.h"

#include "rpc/response.h"

namespace orv::rpc {

asio::awaitable<Result<SendOutcome, RpcError>> RpcTransport::send_events(uint64_t node_id,
                                                                         std::optional<uint64_t> required_session,
                                                                         std::span<const wire::SharedBytes> events) {
  Result<SendOutcome, RpcError> last = SendOutcome::Sent;
  // Stops at the first event that fails or is not sent, so later pieces never overtake a missing
  // one. Events before it have gone out already. An empty span reports Sent.
  for (const wire::SharedBytes& e : events) {
    last = co_await send_event(node_id, required_session, e.span());
    if (!last || *last != SendOutcome::Sent) break;
  }
  co_return last;
}

asio::awaitable<Result<void, RpcError>> send_response_on_session(RpcTransport& transport, const ResponseRoute& route,
                                                                 const wire::ChannelName& reply_channel,
                                                                 std::vector<uint8_t> frame,
                                                                 std::optional<bool> known_fragment) {
  const size_t original = frame.size();
  auto limited = enforce_single_packet_limit(std::move(frame));
  if (!limited) co_return fail(std::move(limited.error()));
  // A frame the limit replaced holds a whole response of its own.
  bool fragment = false;
  // The caller's answer describes the frame it passed in, so it counts only if the size is
  // unchanged; otherwise the record is decoded to find out.
  if (known_fragment && limited->size() == original) {
    fragment = *known_fragment;
  } else if (limited->size() >= kFrameHeaderLen && (*limited)[0] == static_cast<uint8_t>(FrameKind::Response)) {
    auto record = RpcResponse::decode(std::span<const uint8_t>(*limited).subspan(kFrameHeaderLen));
    fragment = record && has_fragment_header(*record);
  }
  const wire::SharedBytes event = shared_event(*limited, reply_channel.hash());
  std::optional<uint64_t> peer = route.caller_node;
  if (!peer) peer = transport.node_for_origin(route.caller_origin);
  if (peer) {
    std::optional<uint64_t> required;
    // A fragment must go out on the session recorded in the route, while a whole reply leaves the
    // session open.
    if (fragment) required = route.session_id;
    auto sent = co_await transport.send_events(*peer, required, std::span<const wire::SharedBytes>(&event, 1));
    if (!sent) co_return fail(std::move(sent.error()));
    // When the direct send did not happen, a fragment fails as session retired, a session-only
    // reply ends quietly as success, and any other reply falls through to the publish below.
    if (*sent == SendOutcome::Sent) co_return Result<void, RpcError>{};
    if (fragment) co_return fail(RpcError::transport(kSessionRetired));
    if (route.session_only) co_return Result<void, RpcError>{};
  } else if (fragment) {
    co_return fail(RpcError::transport(kSessionRetired));
  } else if (route.session_only) {
    co_return Result<void, RpcError>{};
  }
  co_return co_await transport.publish_event(reply_channel, event.span());
}

}  // namespace orv::rpc
