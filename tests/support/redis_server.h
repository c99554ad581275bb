// Redis peers for tests.
//
// RedisServer runs Debian's redis-server on 127.0.0.1 on a free port, in its
// own temporary directory, without persistence unless asked; it is ready when
// `redis-cli ping` answers, and is stopped by pid. It can be killed and
// started again on the same port.
//
// FakeRespServer answers what a real server cannot be made to answer on
// demand (LOADING, MOVED, silence): a TCP listener that parses each command
// and replies with the canned RESP text a handler returns.
//
// TlsFront puts TLS in front of a plain server (Debian's redis-server is built
// without TLS), with a fresh self-signed certificate (by default for
// localhost and 127.0.0.1).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orv::testing {

// Runs a program (looked up in PATH) and returns its standard output; the
// exit status goes to `status` when given.
std::string run_program(const std::vector<std::string>& argv, int* status = nullptr);

// A port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();

struct RedisServerOptions {
  std::optional<std::string> requirepass;
  // Append-only file synced on every write, so acknowledged writes survive a
  // kill and a start in the same directory.
  bool persistent = false;
  // Also listen on a local socket (socket_path()).
  bool unix_socket = false;
  std::vector<std::string> extra_args;
};

class RedisServer {
 public:
  // Starts the server; throws std::runtime_error when it cannot.
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string socket_path() const { return (dir_.path() / "redis.sock").string(); }
  // redis://[:password@]127.0.0.1:port[/db]
  std::string url(std::optional<int> db = std::nullopt) const;

  // SIGTERM and wait.
  void stop();
  // SIGKILL and wait: the server gets no chance to save or say goodbye.
  void kill();
  // Starts again on the same port and directory; throws on failure.
  void start();
  // SIGSTOP: the server keeps its connections but reads and answers nothing,
  // so the kernel's buffers fill up and a large write stalls. resume() sends
  // SIGCONT; stop(), kill() and the destructor resume a paused server first.
  void pause();
  void resume();
  // The password the readiness probe and cli() use from now on.
  void set_password(std::optional<std::string> password) { options_.requirepass = std::move(password); }

  // redis-cli against this server with `args`; its output, trailing newline removed.
  std::string cli(const std::vector<std::string>& args) const;

 private:
  void launch();
  void wait_stopped(int sig);

  RedisServerOptions options_;
  TempDir dir_;
  uint16_t port_ = 0;
  int port_hold_ = -1;  // a UDP socket on the same port, keeping other tests off it
  pid_t pid_ = -1;
  bool paused_ = false;
};

class FakeRespServer {
 public:
  // The command's arguments; return the RESP text to send, or nothing to stay silent.
  using Handler = std::function<std::optional<std::string>(const std::vector<std::string>& command)>;

  explicit FakeRespServer(Handler handler);
  ~FakeRespServer();
  FakeRespServer(const FakeRespServer&) = delete;
  FakeRespServer& operator=(const FakeRespServer&) = delete;

  uint16_t port() const;
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port()); }
  // Every command received so far, in order.
  std::vector<std::vector<std::string>> commands() const;
  size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class TlsFront {
 public:
  // Listens on 127.0.0.1 and forwards each TLS connection to
  // 127.0.0.1:backend_port. `names` is the certificate's subjectAltName.
  explicit TlsFront(uint16_t backend_port, std::string names = "DNS:localhost,IP:127.0.0.1");
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t port() const;
  // The self-signed certificate clients must trust (PEM).
  std::filesystem::path ca_file() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::testing
