// The caller-side error of a failed call, and a call's cancel state on the
// server side.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async_cancel.h"
#include "common/error.h"

namespace orv::rpc {

enum class RpcErrorKind { NoRoute, Timeout, ServerError, Transport, Codec, CapabilityDenied, Cancelled };
enum class CodecDirection { Encode, Decode };

// `message` is the display text; the fields are what code switches on.
struct RpcError : AreaError<RpcErrorKind> {
  uint64_t target = 0;       // NoRoute, CapabilityDenied
  uint64_t elapsed_ms = 0;   // Timeout
  uint16_t status = 0;       // ServerError
  std::string detail;        // NoRoute/ServerError message, Transport cause, Codec message, service name
  CodecDirection direction = CodecDirection::Encode;
  // ServerError: the refusing reply's headers (name, value), in order; a
  // refusal may carry a machine-readable record beside its text.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> reply_headers;

  // "no route to target {:#x}: {}"
  static RpcError no_route(uint64_t target, std::string_view message);
  // "timeout after {}ms"
  static RpcError timeout(uint64_t elapsed_ms);
  // "server returned status {:#06x}: {}"
  static RpcError server_error(uint16_t status, std::string_view message);
  // "transport: {}", the cause being the sending layer's own error text.
  static RpcError transport(std::string_view cause);
  // "codec (Encode|Decode): {}"
  static RpcError codec(CodecDirection direction, std::string_view message);
  // "capability denied: target {:#x} does not authorize orvrpc:{}"
  static RpcError capability_denied(uint64_t target, std::string_view service);
  // "call cancelled by caller"
  static RpcError cancelled();
};

// "0x" then lower-case hex without leading zeros ("0x0" for zero).
std::string hex_id(uint64_t v);

// Cancellation of one call on the server: set once, never cleared; every
// waiter wakes. Shared between the in-flight map, the request task and the
// handler; thread-safe.
class CallState {
 public:
  static std::shared_ptr<CallState> create() { return std::make_shared<CallState>(); }
  void cancel() const { source_.cancel(); }
  bool is_cancelled() const noexcept { return source_.is_cancelled(); }
  // Completes when the call is cancelled (at once when it already is).
  asio::awaitable<void> cancelled() const;
  CancellationToken token() const { return source_.token(); }

 private:
  CancellationSource source_;
};

}  // namespace orv::rpc
