/*
 * Builds each kind of RpcError so that its display text and its fields agree, and gives a call's
 * cancel state its awaitable form. The factories share make for kind and text, then set just the
 * fields that kind uses; the others keep their defaults.
 */
#include "rpc/rpc_error.h"

#include <cstdio>

#include "common/async.h"
#include "common/hex.h"

namespace orv::rpc {
namespace {

RpcError make(RpcErrorKind kind, std::string message) {
  RpcError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace

std::string hex_id(uint64_t v) { return hex::id(v); }

RpcError RpcError::no_route(uint64_t target, std::string_view message) {
  RpcError e = make(RpcErrorKind::NoRoute, "no route to target " + hex_id(target) + ": " + std::string(message));
  e.target = target;
  e.detail = message;
  return e;
}

RpcError RpcError::timeout(uint64_t elapsed_ms) {
  RpcError e = make(RpcErrorKind::Timeout, "timeout after " + std::to_string(elapsed_ms) + "ms");
  e.elapsed_ms = elapsed_ms;
  return e;
}

// The status is padded to four hex digits, unlike the ids from hex_id: status 3 reads 0x0003.
// reply_headers stays empty here, so whoever holds the reply has to add them.
RpcError RpcError::server_error(uint16_t status, std::string_view message) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(status));
  RpcError e = make(RpcErrorKind::ServerError, "server returned status " + std::string(code) + ": " + std::string(message));
  e.status = status;
  e.detail = message;
  return e;
}

RpcError RpcError::transport(std::string_view cause) {
  RpcError e = make(RpcErrorKind::Transport, "transport: " + std::string(cause));
  e.detail = cause;
  return e;
}

RpcError RpcError::codec(CodecDirection direction, std::string_view message) {
  RpcError e = make(RpcErrorKind::Codec, std::string("codec (") + (direction == CodecDirection::Encode ? "Encode" : "Decode") +
                                             "): " + std::string(message));
  e.direction = direction;
  e.detail = message;
  return e;
}

RpcError RpcError::capability_denied(uint64_t target, std::string_view service) {
  RpcError e = make(RpcErrorKind::CapabilityDenied, "capability denied: target " + hex_id(target) +
                                                        " does not authorize orvrpc:" + std::string(service));
  e.target = target;
  // The bare service name; the orvrpc: prefix is only in the text.
  e.detail = service;
  return e;
}

RpcError RpcError::cancelled() { return make(RpcErrorKind::Cancelled, "call cancelled by caller"); }

// Qualified because inside the class plain cancelled names this very member. The coroutine reads
// source_ only once it is awaited, so the CallState has to live until then.
asio::awaitable<void> CallState::cancelled() const { co_await orv::cancelled(source_.token()); }

}  // namespace orv::rpc
