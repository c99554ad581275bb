// The engine's server of one unary service: decodes and admits each REQUEST,
// runs its handler in a task of its own and always ends the call with
// exactly one terminal response; CANCEL reaches a call in flight or is
// remembered for a REQUEST that has not landed yet.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/runtime.h"
#include "rpc/frame.h"
#include "rpc/frame_server.h"
#include "rpc/request_envelope.h"
#include "rpc/response.h"
#include "rpc/rpc_error.h"
#include "rpc/service_metrics.h"

namespace orv::rpc {

// What a handler sees of one admitted request.
struct HandlerContext {
  std::string service;
  uint64_t deadline_ns = 0;
  uint16_t flags = 0;
  std::vector<Header> headers;
  std::vector<uint8_t> body;
  uint64_t caller_origin = 0;
  // The node at the other end of the session the request came on.
  uint64_t caller_node = 0;
  uint64_t call_id = 0;
  std::optional<TraceContext> trace;
  std::shared_ptr<CallState> state;  // the handler's cancellation signal
  // The verified caller of an org-admitted call; none for a public one.
  std::shared_ptr<const OrgCaller> org_caller;
};

struct HandlerError {
  std::string message;
};
struct HandlerAppError {
  uint16_t code = 0;
  std::vector<uint8_t> body;
};
// A handler that throws has panicked: its exception becomes the reply.
using HandlerOutcome = std::variant<RpcResponse, HandlerError, HandlerAppError>;
using RpcHandler = std::function<asio::awaitable<HandlerOutcome>(HandlerContext&)>;
// The response an outcome stands for: errors as status 6, application codes
// below 0x8000 as status 6 too.
RpcResponse outcome_response(HandlerOutcome&& out);

// Takes each response the server emits to the caller of a call.
class ResponseSender {
 public:
  virtual ~ResponseSender() = default;
  virtual asio::awaitable<void> send_response(const CallKey& key, RpcResponse response) = 0;
  // A call's last response: `settled` runs once the response is on its way
  // (queued, or about to leave), before any wait for the send itself, so
  // the call stops counting in flight as soon as its answer is out of its
  // hands. Default: send_response, then `settled`.
  virtual asio::awaitable<void> send_final_response(const CallKey& key, RpcResponse response,
                                                    const std::function<void()>& settled);
};

// Takes over a response too large for one packet for a caller that
// reassembles; completes when the delivery has ended.
struct LargeResponseJob {
  CallKey key;
  uint64_t deadline_ns = 0;
  std::shared_ptr<CallState> state;
  RpcResponse response;
};
class LargeResponseSender {
 public:
  virtual ~LargeResponseSender() = default;
  virtual asio::awaitable<void> send_large(LargeResponseJob job) = 0;
};

// Sends `r` from a task of its own.
void spawn_response(Runtime& rt, std::shared_ptr<ResponseSender> sender, const CallKey& key, RpcResponse r);

// What a handler sees of the REQUEST of call `key` and `env`: its caller,
// service, flags, trace and headers (moved out of `env`; its body stays
// there), with `deadline_ns` and `state`.
HandlerContext request_context(const CallKey& key, RpcRequestEnvelope& env, uint64_t deadline_ns,
                               std::shared_ptr<CallState> state);

inline constexpr std::string_view kDeadlinePassed = "deadline already passed when request landed";
inline constexpr std::string_view kDuplicateRequest = "duplicate REQUEST for already-in-flight call_id";
inline constexpr std::string_view kServerObservedCancel = "server observed CANCEL during streaming handler execution";
inline constexpr std::string_view kUnaryServiceWithdrawn = "service withdrawn while the call was running";
inline constexpr std::string_view kPeerSessionReplaced = "peer session replaced";

// The end of an org-admitted call whose state was cancelled: status 9 with
// the class of its registry's end when the registry ended it (`admitted`
// still held), status 5 "peer session replaced" when the registry ended it
// for its caller's newer session, the server's cancel end otherwise.
RpcResponse org_cancelled_end(const AdmittedCall* admitted);

// The CANCELs that landed before their REQUEST, each kept for a while so the
// call it names starts cancelled; only the newest 1024 are kept, so a peer
// that cancels calls it never makes cannot grow it.
class PreCancels {
 public:
  static constexpr size_t kMax = 1024;
  static constexpr uint64_t kLifetimeNs = 30'000'000'000;
  void record(const CallKey& key, uint64_t now_ns);
  // Whether a cancel of `key` still stands; it is forgotten either way.
  bool take(const CallKey& key, uint64_t now_ns);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<CallKey, uint64_t, CallKeyHash> at_;
};

struct RpcServerOptions {
  std::shared_ptr<Clock> clock = Clock::system();
  std::shared_ptr<ServiceMetrics> metrics;
  std::shared_ptr<LargeResponseSender> large_sender;
};

class RpcServer final : public FrameServer, public std::enable_shared_from_this<RpcServer> {
 public:
  static constexpr size_t kMaxPreCancels = PreCancels::kMax;
  static constexpr uint64_t kPreCancelLifetimeNs = PreCancels::kLifetimeNs;
  static constexpr uint64_t kDeadlineGraceNs = 10'000'000'000;

  static std::shared_ptr<RpcServer> create(Runtime& rt, RpcHandler handler, std::shared_ptr<ResponseSender> sender,
                                           RpcServerOptions options = {});

  // Both only under the server lock the request loop holds around each frame.
  void set_current_session(uint64_t session_id) override { current_session_ = session_id; }
  // One whole frame from `peer_node` on the current session; answers leave
  // through the response sender from tasks of their own.
  void on_request(uint64_t peer_node, std::span<const uint8_t> frame) override;
  uint8_t on_admitted_request(uint64_t peer_node, std::span<const uint8_t> frame, OrgHandover handover) override;

  size_t in_flight() const override;
  size_t pre_cancel_count() const { return pre_cancels_.size(); }
  // Ends the org-admitted calls in flight now, as a withdrawal does: each
  // call's admission counts are given back and its caller is answered at
  // once, the handler's run is cancelled and what it still returns is
  // dropped. Public calls run on and answer.
  void retire_all(std::string_view reason) override;

  RpcServer(Runtime& rt, RpcHandler handler, std::shared_ptr<ResponseSender> sender, RpcServerOptions options);

 private:
  void answer(const CallKey& key, RpcResponse r);
  // The admission of the running org call `state` of `key`, taken for its
  // caller's cancel (none for a public call, or one already ended or
  // retired); under in_flight_mu_. The caller drops it outside that lock.
  std::unique_ptr<AdmittedCall> take_cancelled_admission(const CallKey& key, const std::shared_ptr<CallState>& state);
  // Starts the call of a decoded REQUEST; false (nothing started) when a
  // call with the key is in flight.
  bool open_call(const CallKey& key, RpcRequestEnvelope& env,
                 std::unique_ptr<AdmittedCall> admitted);
  static asio::awaitable<void> request_task(std::shared_ptr<RpcServer> self, CallKey key, HandlerContext ctx,
                                            bool accepts_fragments, bool org);
  // Sends the call's answer; `settled` runs once it is on its way.
  asio::awaitable<void> emit(const CallKey& key, const HandlerContext& ctx, bool accepts_fragments, RpcResponse r,
                             const std::function<void()>& settled);

  Runtime& rt_;
  RpcHandler handler_;
  std::shared_ptr<ResponseSender> sender_;
  RpcServerOptions options_;
  uint64_t current_session_ = 0;
  mutable std::mutex in_flight_mu_;
  std::unordered_map<CallKey, std::shared_ptr<CallState>, CallKeyHash> in_flight_;
  // The org-admitted calls in flight: running, retired (answered by the
  // retirement), cancelled by its caller (its handler's cancelled reply
  // still to come) or answering (its handler's reply on its way, so no
  // longer retired); under in_flight_mu_ with the table above. The
  // admission is held here, not by the call's task, so that a retirement or
  // a cancel gives its counts back while a handler that cannot be stopped
  // still runs.
  enum class OrgCall : uint8_t { Running, Retired, Cancelled, Answering };
  struct OrgEntry {
    OrgCall state = OrgCall::Running;
    std::shared_ptr<CallState> call;  // whose entry it is
    std::unique_ptr<AdmittedCall> admitted;
  };
  std::unordered_map<CallKey, OrgEntry, CallKeyHash> org_calls_;
  PreCancels pre_cancels_;
};

}  // namespace orv::rpc
