// A Redis client on the asio runtime: one multiplexed, pipelined connection
// per `Connection`, shared by every task that holds it, over TCP, TLS or a
// local socket.
//
// Requests from all callers are written to one socket in the order they
// arrive and matched to replies in that order; a transaction (MULTI, its
// commands, EXEC) is written as one unit so nothing interleaves with it.
// When the link breaks, the requests waiting on it fail with an Io error (they
// may or may not have been applied) and the next request connects again,
// authenticating and selecting the database first. Callers never see a
// half-set-up link.
//
// Thread safety: a Connection may be used from any thread and any number of
// tasks at once; its state lives on its own strand.
//
// Cancellation: an awaiting caller can be cancelled (asio per-operation
// cancellation, e.g. by a timeout race around it); it then ends with
// asio::error::operation_aborted. A request already written still takes its
// place in the reply order; its reply is dropped when it arrives (a
// transaction's outcome hook still hears what it said). A request not yet
// written when its caller is cancelled or times out is never sent.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "redis/redis_error.h"
#include "redis/redis_reply.h"
#include "redis/redis_url.h"
#include "redis/resp_reader.h"

namespace orv::redis {

using Duration = std::chrono::nanoseconds;

struct ClientOptions {
  // Bounds resolving, connecting, the TLS handshake and AUTH/SELECT of one
  // connection attempt.
  Duration connect_timeout = std::chrono::seconds(5);
  RespLimits limits;
};

class Connection;

// What a transaction did on the server, told even when its caller stopped
// waiting first (timed out or cancelled): its reply is still read in order.
enum class TransactionOutcome : uint8_t {
  Applied,         // EXEC answered every command without an error
  NotApplied,      // never written, or refused as a whole (a command refused while queuing, EXEC aborted)
  CommandsFailed,  // EXEC ran the commands and answered an error for some or all of them
  Unknown,         // written, but the link went before the whole reply, or EXEC answered in no known shape
};
struct TransactionReport {
  TransactionOutcome outcome = TransactionOutcome::Unknown;
  // CommandsFailed: the commands EXEC answered with an error, by index among
  // the transaction's commands (MULTI and EXEC not counted), ascending, and
  // the first one's error (failed_command set), the one the call fails with.
  // The others ran; whether a failed command changed anything before it
  // failed is for whoever knows the command to say.
  std::vector<size_t> failed;
  std::optional<RedisError> first_failure;
};
// Called exactly once, from whichever thread settles it; must not block.
using OutcomeHook = std::move_only_function<void(TransactionReport)>;

// A parsed URL and options; contacts nothing until connect().
class Client {
 public:
  // Errors: InvalidUrl.
  static Result<Client, RedisError> open(std::string_view url, ClientOptions options = {});
  static Client from_info(ConnectionInfo info, ClientOptions options = {});

  const ConnectionInfo& info() const noexcept { return *info_; }
  const ClientOptions& options() const noexcept { return options_; }

  // Opens a connection whose work runs on the calling coroutine's executor
  // and links it now. Errors: Io (resolve, connect, TLS, timeout), Server
  // (AUTH or SELECT refused), Protocol.
  asio::awaitable<Result<std::shared_ptr<Connection>, RedisError>> connect() const;

 private:
  Client(std::shared_ptr<const ConnectionInfo> info, ClientOptions options)
      : info_(std::move(info)), options_(options) {}
  std::shared_ptr<const ConnectionInfo> info_;
  ClientOptions options_;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Closes the link; requests still waiting fail with Closed.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One command. An error reply fails with Server. `timeout` (none: wait as
  // long as it takes) fails the call with Timeout and kCommandTimeout.
  asio::awaitable<Result<Reply, RedisError>> command(Command cmd, std::optional<Duration> timeout = std::nullopt);

  // Commands written together; one reply each, error replies kept as values.
  asio::awaitable<Result<std::vector<Reply>, RedisError>> pipeline(std::vector<Command> cmds,
                                                                   std::optional<Duration> timeout = std::nullopt);

  // MULTI, the commands, EXEC, written as one unit. Success gives EXEC's
  // replies, one per command, none of them an error. A command refused while
  // queuing or failing inside the transaction fails the call with that
  // command's Server error (failed_command set); EXEC answering nil fails with
  // ExecAborted. `on_outcome`, when given, hears what the server made of it.
  asio::awaitable<Result<std::vector<Reply>, RedisError>> transaction(
      std::vector<Command> cmds, std::optional<Duration> timeout = std::nullopt, OutcomeHook on_outcome = {});

  // Whether a link is up now.
  bool is_connected() const noexcept;
  // Links established so far (the first and every reconnection).
  uint64_t connect_count() const noexcept;
  // Fails every waiting request with Closed and refuses new ones.
  void close() noexcept;

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether a connected TCP socket's two ends are one address and port: a
// connect to a port with no listener can open onto itself.
bool socket_connected_to_itself(int fd) noexcept;

}  // namespace orv::redis
