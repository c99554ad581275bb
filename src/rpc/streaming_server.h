// The engine's server of one server-streaming or duplex service: admits
// each REQUEST, runs its handler with a response sink (and, for duplex, the
// request stream its chunks feed), and sends the chunks the handler pushes
// through a per-call pump that spends the caller's window (REQUEST_GRANT adds
// to it), then exactly one terminal response after the last chunk. CANCEL,
// the deadline and the service's withdrawal end a call; none of them leaves
// a call, a table entry or a pump behind.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/async_cancel.h"
#include "common/async_semaphore.h"
#include "common/channel.h"
#include "common/clock.h"
#include "common/runtime.h"
#include "rpc/client_stream_server.h"
#include "rpc/frame_server.h"
#include "rpc/served_call.h"
#include "rpc/server.h"

namespace orv::rpc {

inline constexpr size_t kStreamQueueCapacity = 1024;
inline constexpr std::string_view kStreamingFlagsRefused =
    "REQUEST on a server-streaming service must set FLAG_RPC_STREAMING_RESPONSE and must not set "
    "FLAG_RPC_CLIENT_STREAMING_REQUEST";
inline constexpr std::string_view kStreamDeadlineExceeded = "stream deadline_ns exceeded";
inline constexpr std::string_view kResponsePumpFailed = "response pump failed";
inline constexpr std::string_view kServiceWithdrawn = "service withdrawn while the call was streaming";
inline constexpr std::string_view kDuplexFlagsRefused =
    "REQUEST on a duplex service must set FLAG_RPC_CLIENT_STREAMING_REQUEST and FLAG_RPC_STREAMING_RESPONSE";
inline constexpr std::string_view kDuplexDeadlineAtSpawn = "duplex handler deadline_ns already expired at spawn";
inline constexpr std::string_view kDuplexDeadlineExceeded = "duplex handler deadline_ns exceeded";
inline constexpr std::string_view kDuplexCancel = "server observed CANCEL during duplex handler execution";

// The handler's way out: chunks go to the call's response queue without
// waiting. `send` returns false when the chunk was not queued (queue full,
// the caller cancelled, or the call has ended); each such chunk is counted
// as dropped, so a handler that cannot see the cancellation itself still
// learns that nobody takes its chunks any more.
// What a sink charges each chunk to before it is queued: the byte budget of
// an org-admitted call's response lane. Shared by every copy of the sink.
struct SinkBudget {
  std::function<bool(size_t)> charge;  // false: refused, and the call is ended
  std::function<void()> not_queued;    // the last charged chunk found no room
  std::mutex mu;                       // a charge and its queueing go together
};

class ResponseSink {
 public:
  ResponseSink(Channel<std::vector<uint8_t>> queue, std::shared_ptr<ServiceMetrics> metrics)
      : queue_(std::move(queue)), metrics_(std::move(metrics)) {}
  bool send(std::vector<uint8_t> chunk);
  void set_budget(std::shared_ptr<SinkBudget> budget) { budget_ = std::move(budget); }
  // The call no longer takes chunks.
  bool is_closed() const { return queue_.is_closed() || (state_ && state_->is_cancelled()); }
  void close() { queue_.close(); }
  // Chunks sent once the call is cancelled are refused.
  void watch(std::shared_ptr<const CallState> state) { state_ = std::move(state); }

 private:
  Channel<std::vector<uint8_t>> queue_;
  std::shared_ptr<ServiceMetrics> metrics_;
  std::shared_ptr<const CallState> state_;
  std::shared_ptr<SinkBudget> budget_;
};

// A streaming handler's normal end: the terminal is status 0 with "end".
struct StreamDone {};
using StreamOutcome = std::variant<StreamDone, HandlerError, HandlerAppError>;
using StreamingHandler = std::function<asio::awaitable<StreamOutcome>(HandlerContext&, ResponseSink&)>;
using DuplexHandler = std::function<asio::awaitable<StreamOutcome>(HandlerContext&, RequestStream&, ResponseSink&)>;

// The end a call's terminal response is made from: the handler's own end
// (pending) until something else records one first; once recorded, never
// changed, and the pump sends nothing more.
class TerminalSlot {
 public:
  void offer_handler_end(RpcResponse end);
  void record_end(RpcResponse end);
  // Records the pending end, or the pump-failed end when the handler gave none.
  bool take_pending();
  bool is_open() const;
  bool has_recorded() const;
  std::optional<RpcResponse> recorded() const;

 private:
  mutable std::mutex mu_;
  std::optional<RpcResponse> pending_;
  bool taken_ = false;
  std::optional<RpcResponse> recorded_;
};

// "handler panicked: {text}" for a handler's exception; rethrows the
// cancellation of the task that ran it.
std::string handler_panic_text(std::exception_ptr e);

// "orvrpc-streaming" = "continue" on every chunk; "end" only on the
// terminal of a stream that completed (status 0), never on an end by
// cancel, deadline, a failed pump or a refusal of the call registry.
RpcResponse stream_chunk_response(std::vector<uint8_t> body);
RpcResponse stream_end_response(uint16_t code, std::string_view message);
RpcResponse stream_completed_response();
// The answer to a REQUEST refused before any call began (undecodable,
// wrong flags, a duplicate): its status and text, marked "end".
RpcResponse stream_refusal_response(uint16_t code, std::string_view message);

class StreamingServer final : public FrameServer, public std::enable_shared_from_this<StreamingServer> {
 public:
  static std::shared_ptr<StreamingServer> create(Runtime& rt, StreamingHandler handler,
                                                 std::shared_ptr<ResponseSender> sender, RpcServerOptions options = {});
  static std::shared_ptr<StreamingServer> create_duplex(Runtime& rt, DuplexHandler handler,
                                                        std::shared_ptr<ResponseSender> sender,
                                                        std::shared_ptr<const RequestGrantSink> grants,
                                                        RpcServerOptions options = {});
  using Run = std::function<asio::awaitable<StreamOutcome>(HandlerContext&, RequestStream*, ResponseSink&)>;
  StreamingServer(Runtime& rt, Run run, bool duplex, std::shared_ptr<ResponseSender> sender,
                  std::shared_ptr<const RequestGrantSink> grants, RpcServerOptions options);

  void set_current_session(uint64_t session_id) override { current_session_ = session_id; }
  void on_request(uint64_t peer_node, std::span<const uint8_t> frame) override;
  // The deadline follows the handover's time policy (an admission bound
  // that sets it ends the call with status 9 body 0x00), the admission
  // header never reaches the handler, each later request chunk first asks
  // the admitted call whether it still stands, and the admitted call is
  // dropped when the call ends, or when its caller's CANCEL is taken though
  // the handler runs on.
  uint8_t on_admitted_request(uint64_t peer_node, std::span<const uint8_t> frame, OrgHandover handover) override;
  size_t in_flight() const override;
  void retire_all(std::string_view reason) override;
  // Duplex calls whose upload is still open; server-streaming calls have
  // their whole input in the REQUEST.
  void retire_open_uploads(std::string_view reason) override;
  // A public call of a gone session ends as its caller's CANCEL ends it: a
  // pump waiting for credit from that caller would wait for ever. An org
  // call ends through its registry, which the session's end also reaches.
  void retire_caller_session(uint64_t peer_node, uint64_t session_id) override;
  // Calls whose window is still registered.
  size_t windows() const;
  // Duplex calls whose upload is still open.
  size_t routes() const { return routes_.size(); }

  // How long a handler may run on after its pump has ended.
  static constexpr auto kHandlerGrace = std::chrono::seconds(1);

 private:
  // `stop` is raised by the deadline's timer, a retirement or shutdown of
  // the call.
  struct Call : ServedCall {
    std::optional<RpcResponse> stop_end;  // the first reason wins
    // An org-admitted call: its caller's CANCEL ends it at once, as its
    // registry does. A public call's CANCEL only cancels its state: the
    // handler runs on and what it queued still leaves.
    bool org = false;
    // A public call's CANCEL took its window away: no grant can come, so
    // its pump spends the credit it holds and waits for no more.
    CancellationSource window_gone;
    // An org call's caller went, or the service was withdrawn: nothing
    // more leaves for it, not even what a call past its deadline still had
    // queued.
    std::atomic<bool> cut{false};
    // True when this end was the first.
    bool stop_with(RpcResponse end);
  };
  struct CallInputs;
  struct OrgStart {
    std::unique_ptr<AdmittedCall> admitted;
    OrgDeadline deadline;
  };

  void retire(std::string_view reason, bool open_uploads_only);
  void answer(const CallKey& key, RpcResponse r);
  void on_cancel(const CallKey& key);
  // Cancels the call of `key` as its caller's CANCEL does; a CANCEL that
  // finds no call changes nothing.
  void cancel_call(const CallKey& key);
  void on_grant(const CallKey& key, std::span<const uint8_t> frame);
  void on_open(const CallKey& key, std::span<const uint8_t> frame);
  // Starts a decoded, checked call; the code of a refusal (nothing started).
  uint8_t start_call(const CallKey& key, RpcRequestEnvelope& env,
                     std::optional<OrgStart> org);
  // A request chunk of `key`: an org-admitted call whose admission no longer
  // stands, whose budget refuses the chunk or whose queue is full is ended
  // instead of taking it.
  void deliver_chunk(const CallKey& key, std::span<const uint8_t> payload);
  // A status 9 end with the class byte, in the form this server's terminals take.
  RpcResponse org_end(uint8_t refusal_class) const;
  std::optional<Semaphore> take_window(const CallKey& key);
  // Closes and drops the window of `key` when it is `owner`'s.
  void close_window(const CallKey& key, const std::shared_ptr<Call>& owner);
  void end_call(const CallKey& key, const std::shared_ptr<Call>& call, const Upload* upload);
  static asio::awaitable<void> call_task(std::shared_ptr<StreamingServer> self, std::shared_ptr<CallInputs> in);
  static asio::awaitable<void> pump_task(std::shared_ptr<StreamingServer> self, std::shared_ptr<CallInputs> in);

  // A terminal the server makes itself; only the normal end is marked.
  RpcResponse end_response(uint16_t code, std::string_view text) const;

  Runtime& rt_;
  Run run_;
  const bool duplex_;
  std::shared_ptr<ResponseSender> sender_;
  std::shared_ptr<const RequestGrantSink> grants_;
  ChunkRoutes routes_;
  RpcServerOptions options_;
  uint64_t current_session_ = 0;
  mutable std::mutex in_flight_mu_;
  std::unordered_map<CallKey, std::shared_ptr<Call>, CallKeyHash> in_flight_;
  mutable std::mutex windows_mu_;
  struct Window {
    std::shared_ptr<Call> owner;
    Semaphore credit;
  };
  std::unordered_map<CallKey, Window, CallKeyHash> windows_;
};

}  // namespace orv::rpc
