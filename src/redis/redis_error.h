// Failures of the Redis client: a kind for code to switch on, the server's
// error code where the server refused, and a display text.
//
// No text made here ever carries a password: messages name hosts, ports,
// socket paths and what went wrong, never the URL itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::redis {

enum class RedisErrorKind : uint8_t {
  InvalidUrl,       // the connection URL was refused; nothing was contacted
  Io,               // connecting, the handshake's transport, reading or writing failed
  Timeout,          // no answer within the command's deadline
  Server,           // the server answered with an error reply
  Protocol,         // the bytes received are not RESP, or a reply broke a size limit
  UnexpectedReply,  // a well-formed reply of a shape the request cannot use
  ExecAborted,      // EXEC answered nil: the transaction was not run
  Closed,           // the connection was closed by its owner
};

inline constexpr const char* kCommandTimeout = "Redis command timeout";

struct RedisError {
  RedisErrorKind kind = RedisErrorKind::Io;
  // Server errors: the first word of the error reply ("ERR", "LOADING", ...).
  std::string code;
  // Server errors: the text after the code. Other kinds: the whole description.
  std::string detail;
  // Set when a command inside a transaction failed: its index among the
  // transaction's commands (MULTI and EXEC not counted).
  std::optional<size_t> failed_command;

  static RedisError make(RedisErrorKind kind, std::string detail) { return {kind, {}, std::move(detail), {}}; }
  // Splits an error reply's text ("LOADING Redis is loading ...") into code
  // and detail.
  static RedisError from_server(std::string_view text);

  std::string to_string() const;
  std::string what() const { return to_string(); }
  bool operator==(const RedisError&) const = default;
};

// Whether a write that failed with `e` may succeed when tried again later:
// connection loss, a busy, loading or failing-over server, cluster
// redirections. Authentication failures, refused commands, protocol faults
// and aborted transactions are not.
bool is_transient(const RedisError& e) noexcept;

}  // namespace orv::redis
