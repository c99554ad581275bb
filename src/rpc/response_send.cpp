#include "rpc/response_send.h"

#include "rpc/response.h"

namespace orv::rpc {

asio::awaitable<Result<void, RpcError>> send_response_on_session(RpcTransport& transport, const ResponseRoute& route,
                                                                 const wire::ChannelName& reply_channel,
                                                                 std::vector<uint8_t> frame,
                                                                 std::optional<bool> known_fragment) {
  const size_t original = frame.size();
  auto limited = enforce_single_packet_limit(std::move(frame));
  if (!limited) co_return fail(std::move(limited.error()));
  // A frame the limit replaced holds a whole response of its own.
  bool fragment = false;
  if (known_fragment && limited->size() == original) {
    fragment = *known_fragment;
  } else if (limited->size() >= kFrameHeaderLen && (*limited)[0] == static_cast<uint8_t>(FrameKind::Response)) {
    auto record = RpcResponse::decode(std::span<const uint8_t>(*limited).subspan(kFrameHeaderLen));
    fragment = record && has_fragment_header(*record);
  }
  std::vector<uint8_t> event = insert_channel_hash(*limited, reply_channel.hash());
  std::optional<uint64_t> peer = route.caller_node;
  if (!peer) peer = transport.node_for_origin(route.caller_origin);
  if (peer) {
    std::optional<uint64_t> required;
    if (fragment) required = route.session_id;
    auto sent = co_await transport.send_event(*peer, required, event);
    if (!sent) co_return fail(std::move(sent.error()));
    if (*sent == SendOutcome::Sent) co_return Result<void, RpcError>{};
    if (fragment) co_return fail(RpcError::transport(kSessionRetired));
    if (route.session_only) co_return Result<void, RpcError>{};
  } else if (fragment) {
    co_return fail(RpcError::transport(kSessionRetired));
  } else if (route.session_only) {
    co_return Result<void, RpcError>{};
  }
  co_return co_await transport.publish_event(reply_channel, event);
}

}  // namespace orv::rpc
