/*
 * Gives tests Redis endpoints on loopback: a real redis-server child process, an in-process server
 * that answers RESP commands through a handler, and a TLS front that decrypts to a backend port.
 * The real server is launched through spawn() and probed with redis-cli runs until it answers
 * under its own process id; it can then be paused, stopped and started again on the same port. The
 * two in-process servers each run an asio io_context on one thread of their own, so their
 * coroutines never run in parallel, and their destructors stop that context before joining the
 * thread.
 */
#include "support/redis_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
// Awaited operations hand back their error code as the first tuple element instead of throwing, so
// each loop below can end quietly when a socket fails or closes.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Resolving the path before the fork lets a missing program surface as an exception in the test
// rather than as an exit code of the child. A name containing a slash is returned unchecked.
std::string find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry means the current directory.
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  throw std::runtime_error("program not found in PATH: " + name);
}

// fork/exec with the child killed when the test process goes away, so a
// crashed test cannot leave servers behind. `out_fd` receives stdout (or
// /dev/null when -1); stderr always goes to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  const std::string exe = find_in_path(argv.at(0));
  // The argument array is built before the fork because the child of a multi-threaded process may
  // only make async-signal-safe calls until it execs, which rules out allocating. The pointers
  // borrow from argv, which outlives the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Its own process group: the kernel continues every stopped process of
    // a group that loses its last parent outside it (the shell that started
    // a run going away, say), and a server a test stopped would answer again.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would ever come;
    // a changed parent id reveals that. On Linux the signal is tied to the thread that forked, so
    // a server should be started from a thread that outlives it.
    if (::getppid() != parent) ::_exit(127);
    // dup2 copies do not inherit close-on-exec, so descriptors 0 to 2 survive the exec while a
    // pipe opened with O_CLOEXEC does not leak into the program.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out_fd >= 0 ? out_fd : devnull, 1);
    ::dup2(devnull, 2);
    ::execv(exe.c_str(), args.data());
    ::_exit(127);
  }
  return pid;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Returns everything the program wrote to standard output. `status` receives the raw wait status,
// not the exit code: an exit with 127, as after a failed exec, is stored as 127 * 256 = 32512.
std::string run_program(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid;
  try {
    pid = spawn(argv, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Our copy of the write end is closed by now, otherwise this read would never see the end of the
  // stream. Output is drained before waiting, since a child that fills the pipe blocks and would
  // never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (status) *status = st;
  return out;
}

namespace {

// Binds `fd` to 127.0.0.1:`port`; true on success.
bool bind_loopback(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is free at that moment but not reserved.
uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!bind_loopback(fd, 0)) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

// A free port below the kernel's ephemeral range, for a server that is
// killed and started again on it: while it is down no connection's local
// port (nor any socket bound to port 0) can take it over. `hold` gets a UDP
// socket bound to the same port, which keeps every test that picks ports
// this way (here and in the Python suites) off it while this one holds it.
uint16_t restartable_tcp_port(int& hold) {
  hold = -1;
  int first_ephemeral = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> first_ephemeral;
  // With the usual start of 32768 the candidates are 10000 to 32767. If the ephemeral range starts
  // at 10001 or lower, an ordinary free port is returned and `hold` stays -1.
  if (first_ephemeral <= 10001) return free_tcp_port();
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(10000, first_ephemeral - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = uint16_t(pick(rng));
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool free = bind_loopback(probe, port);
    ::close(probe);
    if (!free) continue;
    // TCP and UDP have separate port spaces, so holding the UDP port does not stop redis-server
    // from binding the TCP one. If another holder already has it, the bind fails and a new
    // candidate is drawn.
    const int reservation = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!bind_loopback(reservation, port)) {
      ::close(reservation);
      continue;
    }
    hold = reservation;
    return port;
  }
  return free_tcp_port();
}

}  // namespace

// ---------------------------------------------------------------------------
// RedisServer

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  // Each failed launch drops the old reservation and draws a new port, for at most 11 attempts.
  // The last failure closes the reservation by hand, because the destructor does not run for an
  // object whose constructor threw.
  for (int attempt = 0;; ++attempt) {
    if (port_hold_ >= 0) ::close(port_hold_);
    port_ = restartable_tcp_port(port_hold_);
    try {
      launch();
      return;
    } catch (const std::exception&) {
      // Another process may have taken the port between probe and bind.
      if (attempt >= 10) {
        if (port_hold_ >= 0) ::close(port_hold_);
        throw;
      }
    }
  }
}

RedisServer::~RedisServer() {
  if (running()) wait_stopped(SIGKILL);
  if (port_hold_ >= 0) ::close(port_hold_);
}

std::string RedisServer::url(std::optional<int> db) const {
  std::string u = "redis://";
  if (options_.requirepass) u += ":" + *options_.requirepass + "@";
  u += "127.0.0.1:" + std::to_string(port_);
  if (db) u += "/" + std::to_string(*db);
  return u;
}

// Starts the server on the current port_ and returns once it answers. On either failure, an early
// exit or 15 seconds without an answer, the child has been reaped and pid_ is -1 before the
// exception leaves, so callers can simply launch again.
void RedisServer::launch() {
  std::vector<std::string> argv = {"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_),
                                   "--save", "", "--dir", dir_.path().string(), "--daemonize", "no",
                                   "--logfile", (dir_.path() / "redis.log").string()};
  // Restart tests that expect their data back need the persistent option: snapshots are off in
  // both cases, so the append-only file, synced on every write, is what carries data over a
  // restart.
  if (options_.persistent) {
    argv.insert(argv.end(), {"--appendonly", "yes", "--appendfsync", "always"});
  } else {
    argv.insert(argv.end(), {"--appendonly", "no"});
  }
  if (options_.requirepass) argv.insert(argv.end(), {"--requirepass", *options_.requirepass});
  if (options_.unix_socket) argv.insert(argv.end(), {"--unixsocket", socket_path(), "--unixsocketperm", "700"});
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());

  pid_ = spawn(argv, -1);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited at start: " + read_file(dir_.path() / "redis.log"));
    }
    // The answering server must be ours, not another test's on a reused port.
    std::string info = cli({"INFO", "server"});
    // The line ending is part of the match so that pid 123 does not match a server reporting 1234.
    if (info.find("process_id:" + std::to_string(pid_) + "\r") != std::string::npos ||
        info.find("process_id:" + std::to_string(pid_) + "\n") != std::string::npos) {
      // INFO is answered even while Redis is still loading its data, but PING gets an error then,
      // so PONG shows that loading is over.
      if (cli({"PING"}) == "PONG") return;
    }
    std::this_thread::sleep_for(20ms);
  }
  wait_stopped(SIGKILL);
  throw std::runtime_error("redis-server did not answer ping");
}

// Sends `sig` and blocks until the child is reaped. Does nothing without a child, which pid_ <= 0
// stands for.
void RedisServer::wait_stopped(int sig) {
  if (pid_ <= 0) return;
  // A stopped process does not act on SIGTERM until it is continued, so without this the wait
  // below would hang.
  if (paused_) resume();
  ::kill(pid_, sig);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void RedisServer::stop() { wait_stopped(SIGTERM); }

void RedisServer::pause() {
  if (pid_ <= 0 || paused_) return;
  ::kill(pid_, SIGSTOP);
  // Returns once the server has really stopped.
  int st = 0;
  // SIGSTOP takes effect asynchronously; WUNTRACED makes waitpid report the stop as well as an
  // exit. If the child had ended instead, this call has reaped it, so its pid must not be used
  // again.
  while (::waitpid(pid_, &st, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) || WIFSIGNALED(st)) {
    pid_ = -1;  // it had ended already; nothing left to pause
    return;
  }
  paused_ = true;
}

void RedisServer::resume() {
  if (pid_ <= 0 || !paused_) return;
  ::kill(pid_, SIGCONT);
  paused_ = false;
}

void RedisServer::kill() { wait_stopped(SIGKILL); }

// Starts again on the same port_, so clients keep their address, and does nothing while the server
// runs. Up to 51 launches are tried, 100 ms apart, before the last error is passed on.
void RedisServer::start() {
  if (running()) return;
  for (int attempt = 0;; ++attempt) {
    try {
      launch();
      return;
    } catch (const std::exception&) {
      if (attempt >= 50) throw;
      std::this_thread::sleep_for(100ms);
    }
  }
}

// Runs a fresh redis-cli process per call and strips the trailing line ends, so that "PONG\n"
// compares equal to "PONG". Error text on stderr is discarded; if nothing reaches standard output
// the result is empty.
std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (options_.requirepass) argv.insert(argv.end(), {"--no-auth-warning", "-a", *options_.requirepass});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = run_program(argv);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------
// FakeRespServer

namespace {

// One command of a RESP array of bulk strings at the start of `buf`, with the
// bytes it took; nothing while incomplete.
std::optional<std::pair<std::vector<std::string>, size_t>> parse_command(const std::string& buf) {
  // The position is local and the buffer is left untouched, so an incomplete command is parsed
  // again from its start after the next read. For "*1\r\n$4\r\nPING\r\n" the result is {"PING"}
  // and 14 bytes.
  size_t pos = 0;
  auto line = [&]() -> std::optional<std::string> {
    size_t e = buf.find("\r\n", pos);
    if (e == std::string::npos) return std::nullopt;
    std::string l = buf.substr(pos, e - pos);
    pos = e + 2;
    return l;
  };
  auto head = line();
  if (!head || head->empty() || (*head)[0] != '*') return std::nullopt;
  long n = std::strtol(head->c_str() + 1, nullptr, 10);
  std::vector<std::string> args;
  for (long i = 0; i < n; ++i) {
    auto l = line();
    if (!l || l->empty() || (*l)[0] != '$') return std::nullopt;
    size_t len = std::strtoul(l->c_str() + 1, nullptr, 10);
    // The two extra bytes are the CRLF after the payload. Payloads are cut by length, not searched
    // for a line end, so they may contain CRLF themselves.
    if (buf.size() < pos + len + 2) return std::nullopt;
    args.push_back(buf.substr(pos, len));
    pos += len + 2;
  }
  return std::make_pair(std::move(args), pos);
}

}  // namespace

// State shared between the io thread and the test's threads: `log` is guarded by mu and `conns` is
// atomic. The acceptor is bound in the constructor, so the port is known before the thread starts.
struct FakeRespServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++conns;
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket sock) {
    std::string buf;
    char chunk[16384];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return;
      buf.append(chunk, n);
      std::string out;
      // One read may carry several pipelined commands or part of one. Every complete command is
      // taken, and the replies go out in order in a single write.
      while (auto cmd = parse_command(buf)) {
        buf.erase(0, cmd->second);
        {
          // Logged before the handler runs, so a test that has seen a reply also finds its command
          // in commands(). The lock is released first, which lets a handler call commands()
          // without deadlock.
          std::lock_guard lock(mu);
          log.push_back(cmd->first);
        }
        // A handler that returns nothing leaves the client waiting on an open connection. Handlers
        // run on the io thread, so one that blocks holds up every connection.
        if (auto reply = handler(cmd->first)) out += *reply;
      }
      if (!out.empty()) {
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), kTuple);
        if (wec) co_return;
      }
    }
  }

  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::vector<std::string>> log;
  std::atomic<size_t> conns{0};
};

FakeRespServer::FakeRespServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  // The accept loop is queued before the thread starts, because run() returns at once when the
  // context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeRespServer::~FakeRespServer() {
  // stop() makes run() return without waiting for open connections; the join then ensures that
  // nothing uses impl_ while it is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeRespServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::vector<std::string>> FakeRespServer::commands() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

size_t FakeRespServer::connections() const { return impl_->conns.load(); }

// ---------------------------------------------------------------------------
// TlsFront

struct TlsFront::Impl {
  Impl(uint16_t backend, const std::string& names) : backend_port(backend), ctx(asio::ssl::context::tls_server), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    cert = dir.path() / "cert.pem";
    key = dir.path() / "key.pem";
    int st = 0;
    run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=" + names},
                &st);
    if (st != 0) throw std::runtime_error("openssl could not make a certificate");
    ctx.use_certificate_chain_file(cert.string());
    ctx.use_private_key_file(key.string(), asio::ssl::context::pem);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }

  // The two sockets of one proxied connection, shared by both copy loops so that neither socket is
  // destroyed while the other loop still uses it.
  struct Pair {
    Pair(tcp::socket s, asio::ssl::context& c, asio::io_context& io) : tls(std::move(s), c), plain(io) {}
    asio::ssl::stream<tcp::socket> tls;
    tcp::socket plain;
    // Closing both sides makes the other loop's pending operation fail, so that it ends too. The
    // second call, from that loop, is harmless because its errors go into an ignored code.
    void close() {
      std::error_code ec;
      tls.lowest_layer().close(ec);
      plain.close(ec);
    }
  };

  asio::awaitable<void> session(tcp::socket sock) {
    auto p = std::make_shared<Pair>(std::move(sock), ctx, io);
    // The backend is contacted only after the handshake, so a client that rejects the certificate
    // never appears there. On failure the last reference to the pair goes away and its sockets
    // close.
    auto [hec] = co_await p->tls.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    auto [cec] = co_await p->plain.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_port), kTuple);
    if (cec) co_return;
    // Each direction has its own loop, so either side can send at any time. The TLS stream is then
    // read and written by two coroutines, which its single io thread keeps from running at once.
    asio::co_spawn(io, to_backend(p), asio::detached);
    asio::co_spawn(io, to_client(p), asio::detached);
  }

  static asio::awaitable<void> to_backend(std::shared_ptr<Pair> p) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await p->tls.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(p->plain, asio::buffer(buf, n), kTuple);
      if (wec) break;
    }
    p->close();
  }

  static asio::awaitable<void> to_client(std::shared_ptr<Pair> p) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await p->plain.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(p->tls, asio::buffer(buf, n), kTuple);
      if (wec) break;
    }
    p->close();
  }

  TempDir dir;
  std::filesystem::path cert, key;
  uint16_t backend_port;
  asio::io_context io;
  asio::ssl::context ctx;
  tcp::acceptor acceptor;
  std::thread thread;
};

TlsFront::TlsFront(uint16_t backend_port, std::string names)
    : impl_(std::make_unique<Impl>(backend_port, names)) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TlsFront::~TlsFront() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t TlsFront::port() const { return impl_->acceptor.local_endpoint().port(); }

// The certificate is self-signed, so it serves as its own authority: a client that trusts this
// file accepts the front.
std::filesystem::path TlsFront::ca_file() const { return impl_->cert; }

}  // namespace orv::testing
