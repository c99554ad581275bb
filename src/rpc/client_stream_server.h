// The engine's server of one client-streaming service: a REQUEST opens the
// call and the first item of its request stream, REQUEST_CHUNKs feed it,
// REQUEST_END (or a chunk flagged as the end) closes it; the handler reads
// the stream and its outcome becomes the one terminal response. A caller
// that asked for a request window gets one upload credit back, through the
// service's grant sink, for every item the handler takes.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "rpc/chunk_routes.h"
#include "rpc/frame_server.h"
#include "rpc/served_call.h"
#include "rpc/server.h"

namespace orv::rpc {

inline constexpr std::string_view kClientStreamFlagsRefused =
    "REQUEST on a client-streaming service must set FLAG_RPC_CLIENT_STREAMING_REQUEST";
inline constexpr std::string_view kDeadlineAtSpawn = "handler deadline_ns already expired at spawn";
inline constexpr std::string_view kHandlerDeadlineExceeded = "handler deadline_ns exceeded";
inline constexpr std::string_view kClientStreamCancel =
    "server observed CANCEL during client-streaming handler execution";
inline constexpr std::string_view kRequestStreamOverflow =
    "request stream overflowed: a chunk arrived while 1024 items were queued";

// One upload credit owed to a caller.
struct GrantRequest {
  uint64_t peer_node = 0;
  uint64_t origin = 0;
  uint64_t call_id = 0;
  uint32_t credits = 0;
};

// Takes credits without waiting; the service's grant pump sends them and
// ends once the last holder of the sink has let it go.
class RequestGrantSink {
 public:
  explicit RequestGrantSink(Channel<GrantRequest> queue) : queue_(std::move(queue)) {}
  ~RequestGrantSink() { queue_.close(); }
  RequestGrantSink(const RequestGrantSink&) = delete;
  RequestGrantSink& operator=(const RequestGrantSink&) = delete;
  void offer(const GrantRequest& g) const { (void)queue_.try_send(GrantRequest(g)); }

 private:
  Channel<GrantRequest> queue_;
};

// The handler's request stream: the items in the order they arrived, then
// the end (the caller's REQUEST_END, a CANCEL, or the end of the call).
class RequestStream {
 public:
  // `taken`, when set, runs once for each item the handler takes.
  RequestStream(Channel<std::vector<uint8_t>> items, std::shared_ptr<const RequestGrantSink> grants, CallKey key,
                std::function<void()> taken = {})
      : items_(std::move(items)), grants_(std::move(grants)), key_(key), taken_(std::move(taken)) {}
  // Nothing at the end. Several readers may wait at once; each item goes to one.
  asio::awaitable<std::optional<std::vector<uint8_t>>> next();

 private:
  Channel<std::vector<uint8_t>> items_;
  std::shared_ptr<const RequestGrantSink> grants_;
  CallKey key_;
  std::function<void()> taken_;
};

// The REQUEST's body is the upload's first item (unless it is empty and ends
// the upload at once); without the end flag the upload stays open for chunks.
void open_upload(ChunkRoutes& routes, const CallKey& key, RpcRequestEnvelope& env,
                 const std::shared_ptr<Upload>& upload);

using ClientStreamHandler = std::function<asio::awaitable<HandlerOutcome>(HandlerContext&, RequestStream&)>;

class ClientStreamServer final : public FrameServer, public std::enable_shared_from_this<ClientStreamServer> {
 public:
  static std::shared_ptr<ClientStreamServer> create(Runtime& rt, ClientStreamHandler handler,
                                                    std::shared_ptr<ResponseSender> sender,
                                                    std::shared_ptr<const RequestGrantSink> grants,
                                                    RpcServerOptions options = {});
  ClientStreamServer(Runtime& rt, ClientStreamHandler handler, std::shared_ptr<ResponseSender> sender,
                     std::shared_ptr<const RequestGrantSink> grants, RpcServerOptions options);

  void set_current_session(uint64_t session_id) override { current_session_ = session_id; }
  void on_request(uint64_t peer_node, std::span<const uint8_t> frame) override;
  // An org-admitted REQUEST: as a public one, with the deadline of the
  // handover's time policy (an admission bound that sets it ends the call
  // with status 9 body 0x00), the admission header stripped, the first body
  // and every later chunk passed by the admitted call first, and flags
  // other than exactly client-streaming refused (the proof binds the shape).
  // The admitted call is dropped when the call ends, or when its caller's
  // CANCEL is taken though the handler runs on.
  uint8_t on_admitted_request(uint64_t peer_node, std::span<const uint8_t> frame, OrgHandover handover) override;
  size_t in_flight() const override;
  void retire_all(std::string_view reason) override;
  void retire_open_uploads(std::string_view reason) override;
  // A public call of a gone session ends as its caller's CANCEL ends it:
  // no chunk and no CANCEL will come from that caller any more.
  void retire_caller_session(uint64_t peer_node, uint64_t session_id) override;
  // Calls whose upload is still open.
  size_t routes() const;

 private:
  // `stop` is raised by a withdrawal.
  struct Call : ServedCall {
    std::shared_ptr<Upload> upload = std::make_shared<Upload>();
    std::optional<std::string> stop_reason;  // the first reason wins
    // The handler answered before any withdrawal, or from the whole upload,
    // under `mu`: a withdrawal then leaves the answer standing.
    bool answered = false;
    std::optional<RpcResponse> org_end;        // an org end, under `mu`; the first wins
    bool org_first = false;                    // the org end came before the handler's answer, under `mu`
    std::optional<RpcResponse> deadline_end;   // an admission bound's end, not status 3
    bool org = false;                          // org-admitted; set before the call enters the table
    void end_org(RpcResponse end);
  };

  void retire(std::string_view reason, bool open_uploads_only);
  void answer(const CallKey& key, RpcResponse r);
  void on_open(const CallKey& key, std::span<const uint8_t> frame);
  // A REQUEST_CHUNK of `key`, through its call's admission when it holds one.
  void deliver_chunk(const CallKey& key, std::span<const uint8_t> payload);
  // Cancels the call of `key` as its caller's CANCEL does; a CANCEL that
  // finds no call changes nothing.
  void on_cancel(const CallKey& key);
  // Puts `call` in the table unless the key is taken.
  bool enter(const CallKey& key, const std::shared_ptr<Call>& call);
  static asio::awaitable<void> call_task(std::shared_ptr<ClientStreamServer> self, CallKey key,
                                         std::shared_ptr<Call> call, HandlerContext ctx, RequestStream stream);

  Runtime& rt_;
  ClientStreamHandler handler_;
  std::shared_ptr<ResponseSender> sender_;
  std::shared_ptr<const RequestGrantSink> grants_;
  RpcServerOptions options_;
  uint64_t current_session_ = 0;
  mutable std::mutex in_flight_mu_;
  std::unordered_map<CallKey, std::shared_ptr<Call>, CallKeyHash> in_flight_;
  ChunkRoutes routes_;
};

}  // namespace orv::rpc
