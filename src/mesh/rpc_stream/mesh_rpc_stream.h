// The caller's handle of a server-streaming call (and the receive half of a
// duplex call): reads the server's chunks in order, then its end; grants the
// server more of the response window as the chunks are consumed; watches
// the session the call went out on; and, when closed or dropped, ends the
// call locally and tells the server with one CANCEL (a duplex call only
// when its REQUEST went out and the server has not ended it).
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/async_cancel.h"
#include "mesh/rpc_stream/mesh_rpc_client_stream.h"
#include "mesh/rpc/mesh_rpc_host.h"
#include "rpc/call_stream.h"
#include "rpc/rpc_error.h"

namespace orv::mesh {

// What one read of a stream gives: a chunk, nothing at the end of a stream
// the server completed, or the error that ended the call.
using StreamRead = Result<std::optional<std::vector<uint8_t>>, rpc::RpcError>;

inline constexpr std::string_view kStreamWindowZero =
    "stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump";

// The 36-byte REQUEST_GRANT: header, channel word, count big-endian.
std::vector<uint8_t> request_grant_frame(uint64_t origin, uint64_t call_id, uint64_t request_hash, uint32_t credits);

// The caller-side error of a terminal response: status 3 the time-out, 5
// the cancel, anything else the server's status and body, with the
// terminal's headers.
rpc::RpcError error_from_terminal(const rpc::RpcResponse& terminal, uint64_t elapsed_ms);

class RpcStream {
 public:
  struct State;
  RpcStream() = default;
  explicit RpcStream(std::shared_ptr<State> s) : s_(std::move(s)) {}
  RpcStream(RpcStream&&) noexcept = default;
  RpcStream& operator=(RpcStream&& o) noexcept;
  ~RpcStream() { close(); }

  // Reads are made by one task at a time.
  asio::awaitable<StreamRead> next();
  // Without waiting: nothing when no item is ready.
  std::optional<StreamRead> try_next();
  // More response credit for the server; nothing for 0, a closed stream or
  // a call opened without a window.
  void grant(uint32_t credits);
  // Once; later calls do nothing.
  void close();

  bool is_open() const { return s_ != nullptr; }
  uint64_t call_id() const;
  // Opened with a response window.
  bool flow_controlled() const;
  // Sum of the chunk lengths handed out, wrapping at 2^32.
  uint32_t received_bytes() const;

 private:
  StreamRead take(rpc::CallStreamQueue::Item item);
  std::shared_ptr<State> s_;
};

struct RpcStream::State : CallSetup {
  std::shared_ptr<rpc::CallStreamQueue> queue;
  std::shared_ptr<const bool> entry_token;
  std::optional<uint32_t> window;
  uint32_t consumed = 0;  // chunks since the last grant
  bool done = false;
  // A duplex call's upload half: the call is the server's to end only once
  // its REQUEST has gone out, and is not once the server has ended it.
  std::shared_ptr<ClientStreamCall::State> upload;
  std::atomic<bool> server_finished{false};
  std::atomic<uint32_t> received{0};
  CancellationSource closed;  // stops the cancel watcher
  std::atomic<bool> cancel_sent{false};  // the server hears of the end once
  std::shared_ptr<StreamCallRecord> record;
};

inline bool RpcStream::flow_controlled() const { return s_ && s_->window.has_value(); }

inline constexpr std::string_view kSendAfterFinishSending = "send() called after finish_sending()";
inline constexpr std::string_view kFinishSendingTwice = "finish_sending() called twice";

// Both directions of a duplex call: items up (nothing leaves before the
// first item or the end), chunks down. The upload and the reads may run on
// two tasks at once; each direction is used by one task at a time.
class DuplexCall {
 public:
  DuplexCall() = default;
  DuplexCall(std::shared_ptr<ClientStreamCall::State> up, RpcStream down)
      : up_(std::move(up)), down_(std::move(down)) {}
  DuplexCall(DuplexCall&&) noexcept = default;
  DuplexCall& operator=(DuplexCall&& o) noexcept;
  ~DuplexCall() { close(); }

  asio::awaitable<Result<void, rpc::RpcError>> send(std::vector<uint8_t> item) {
    return upload_item(up_, std::move(item), kSendAfterFinishSending);
  }
  // Ends the upload; reading goes on.
  asio::awaitable<Result<void, rpc::RpcError>> finish_sending() { return upload_end(up_, kFinishSendingTwice); }
  asio::awaitable<StreamRead> next() { return down_.next(); }
  void grant(uint32_t credits) { down_.grant(credits); }
  void close();
  uint64_t call_id() const { return down_.call_id(); }
  // The upload waits for credit: the call asked for a request window.
  bool flow_controlled() const { return up_ && up_->credit.has_value(); }
  // The server has ended its response stream: the reads give what it sent.
  bool answered() const { return up_ && up_->queue && up_->queue->answered(); }
  // The two directions apart: the upload's state (letting it go does not end
  // the call) and the receiving stream (closing it does). The call is spent.
  std::pair<std::shared_ptr<ClientStreamCall::State>, RpcStream> split() && {
    return {std::move(up_), std::move(down_)};
  }

 private:
  std::shared_ptr<ClientStreamCall::State> up_;
  RpcStream down_;
};

}  // namespace orv::mesh
