// The caller's handle of a client-streaming call: nothing leaves until the
// first item (or the end); the first item goes out as the REQUEST, later
// ones as REQUEST_CHUNKs, each waiting for upload credit when the call asked
// for a request window; `finish` ends the upload and waits for the one
// terminal response. Closing a started call that has no answer yet sends
// one CANCEL; a call that never started sends nothing.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async_cancel.h"
#include "common/async_semaphore.h"
#include "mesh/rpc/mesh_rpc_host.h"
#include "rpc/call_stream.h"
#include "rpc/request_envelope.h"
#include "rpc/rpc_error.h"

namespace orv::mesh {

inline constexpr std::string_view kRequestWindowZero =
    "request_window_initial must be None or >= 1; Some(0) deadlocks send";
inline constexpr std::string_view kSendAfterFinish = "send() called after finish()";
inline constexpr std::string_view kFinishTwice = "finish() called twice";
inline constexpr std::string_view kCreditClosed = "credit semaphore closed";

// The caller's account of one streaming call: in flight from its opening;
// when it ends (the first end wins) its outcome goes to the service's
// metrics and one event to the node's observer. A call let go before its
// end counts as cancelled.
class StreamCallRecord {
 public:
  StreamCallRecord(std::shared_ptr<MeshRpcHost> host, uint64_t target, std::string service, uint64_t request_bytes);
  ~StreamCallRecord() { finish_cancelled(); }
  StreamCallRecord(const StreamCallRecord&) = delete;
  StreamCallRecord& operator=(const StreamCallRecord&) = delete;
  // Both counts wrap at 2^32, as the event's 32-bit fields do.
  void add_request_bytes(uint64_t n) { request_bytes_.fetch_add(uint32_t(n), std::memory_order_relaxed); }
  void add_response_bytes(uint64_t n) { response_bytes_.fetch_add(uint32_t(n), std::memory_order_relaxed); }
  void finish_ok();
  void finish_error(const rpc::RpcError& e);
  void finish_cancelled();

 private:
  void finish(rpc::CallOutcome outcome, rpc::CallStatusKind status, std::string message);
  std::shared_ptr<MeshRpcHost> host_;
  uint64_t target_;
  std::string service_;
  uint64_t start_ns_;
  std::atomic<uint32_t> request_bytes_;
  std::atomic<uint32_t> response_bytes_{0};
  std::mutex mu_;
  std::optional<rpc::InFlightGuard> guard_;
};

// What every streaming call has from its opening: the target and the
// session the call is bound to, its request channel, its identity.
struct CallSetup {
  std::shared_ptr<MeshRpcHost> host;
  Runtime* runtime = nullptr;
  uint64_t target = 0;
  uint64_t session_id = 0;
  uint64_t request_hash = 0;
  uint64_t reply_hash = 0;
  uint64_t origin = 0;
  uint64_t call_id = 0;
  uint64_t opened_ns = 0;
  // The call's deadline on the host clock's monotonic scale; 0 for none.
  // The caller's own waits end there even when the server has gone silent.
  uint64_t deadline_at_ns = 0;

  rpc::CallChannels channels() const { return {reply_hash, opened_ns}; }
  // Nothing without a deadline; otherwise the time left, zero once passed.
  std::optional<std::chrono::nanoseconds> deadline_left() const;
  uint64_t elapsed_ms() const;
};

// A steady-clock deadline on `clock`'s monotonic scale (0: none; a deadline
// already passed gives the present, never 0).
uint64_t monotonic_deadline(std::optional<std::chrono::steady_clock::time_point> deadline, const Clock& clock);

// The service's channels, the reply subscription, the target's session and
// a fresh call id; the errors a unary call gives for each.
asio::awaitable<Result<CallSetup, rpc::RpcError>> open_stream_call(std::shared_ptr<MeshRpcHost> host, uint64_t target,
                                                                   const std::string& service);

class ClientStreamCall {
 public:
  struct State;
  ClientStreamCall() = default;
  explicit ClientStreamCall(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ClientStreamCall(ClientStreamCall&&) noexcept = default;
  ClientStreamCall& operator=(ClientStreamCall&& o) noexcept;
  ~ClientStreamCall() { close(); }

  // One task at a time uses a call.
  asio::awaitable<Result<void, rpc::RpcError>> send(std::vector<uint8_t> item);
  // Ends the upload and waits for the terminal: status 0 comes back as the
  // response, anything else as the error it stands for.
  asio::awaitable<Result<rpc::RpcResponse, rpc::RpcError>> finish();
  // Once; later calls do nothing.
  void close();

  bool is_open() const { return s_ != nullptr; }
  uint64_t call_id() const;
  // Opened with a request window.
  bool flow_controlled() const;
  // The server has answered: `finish` gives that answer.
  bool answered() const;

 private:
  std::shared_ptr<State> s_;
};

// The send layer's text for a target the node has no session with:
// "connection error: publish: no session for subscriber {:#x}".
std::string no_session_text(uint64_t target);

// Sends one frame to `target` from a task of its own; the outcome is dropped.
void send_detached(Runtime& rt, std::shared_ptr<MeshRpcHost> host, uint64_t target, std::vector<uint8_t> frame);
// Ends the call locally when its cancel token fires, then runs `on_fire`
// (which tells the server); stops once `closed` fires.
void spawn_cancel_watcher(Runtime& rt, std::shared_ptr<MeshRpcHost> host, uint64_t token, uint64_t call_id,
                          CancellationToken closed, std::function<void()> on_fire = nullptr);

// The upload steps a client-streaming call and a duplex call share: one
// item (the REQUEST first, REQUEST_CHUNKs after it, each after its credit),
// and the end of the upload. The texts name the misuse in the caller's terms.
asio::awaitable<Result<void, rpc::RpcError>> upload_item(const std::shared_ptr<ClientStreamCall::State>& s,
                                                         std::vector<uint8_t> item, std::string_view after_end);
asio::awaitable<Result<void, rpc::RpcError>> upload_end(const std::shared_ptr<ClientStreamCall::State>& s,
                                                        std::string_view twice);

struct ClientStreamCall::State : CallSetup {
  enum Upload : uint8_t { NotStarted = 0, Started = 1, Finished = 2, Closed = 3 };
  rpc::RpcRequestEnvelope first;  // service, deadline, flags and headers of the REQUEST
  // Signs the REQUEST once its body is known (see RpcCallOptions).
  std::function<Result<void, std::string>(uint64_t call_id, rpc::RpcRequestEnvelope& request)> finalize;
  std::optional<Semaphore> credit;
  std::atomic<uint8_t> upload{NotStarted};
  std::shared_ptr<rpc::CallStreamQueue> queue;
  std::shared_ptr<const bool> entry_token;
  CancellationSource closed;
  std::atomic<bool> cancel_sent{false};  // the server hears of the end once
  std::shared_ptr<StreamCallRecord> record;
};

inline bool ClientStreamCall::flow_controlled() const { return s_ && s_->credit.has_value(); }
inline bool ClientStreamCall::answered() const { return s_ && s_->queue && s_->queue->answered(); }

}  // namespace orv::mesh
