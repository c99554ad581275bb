#include "mcp/stdio/stdio_invoker.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "common/async.h"
#include "common/async_oneshot.h"
#include "common/runtime.h"
#include "mcp/stdio/message_reader.h"
#include "mcp/stdio/stderr_ring.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mcp {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// How long to wait, once the server's output has ended, for the process
// itself to end so that the error can say how it ended.
constexpr std::chrono::seconds kExitReasonWait{5};
// How long the output may stay open after the server has exited before
// the session ends without waiting for it: what the server wrote before it
// exited is read in that time; past it, the output is held only by
// something the server started.
constexpr std::chrono::seconds kOutputAfterExitWait{2};
constexpr const char* kAbandonedReason = "the caller abandoned the request";

using CallOutcome = Result<json::Value, McpClientError>;

// A closed descriptor on every path.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The program's path: itself when it names a path, else the first
// executable regular file of that name along `path_var`.
Result<std::string, McpClientError> resolve_program(const std::string& program, const std::string& path_var) {
  if (program.find('/') != std::string::npos) {
    // Checked here as well as by the spawn: where the spawn cannot report a
    // failed exec (a fork-based emulation), the caller would otherwise see
    // a server that died at once instead of the reason.
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return fail(McpClientError::spawn(os_error_text(errno)));
    if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
      return fail(McpClientError::spawn(os_error_text(EACCES)));
    }
    return program;
  }
  int last_err = ENOENT;
  std::size_t pos = 0;
  for (;;) {
    std::size_t colon = path_var.find(':', pos);
    std::string dir = path_var.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_err = EACCES;
    }
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return fail(McpClientError::spawn(os_error_text(last_err)));
}

// write() that cannot raise SIGPIPE in this process: the signal is blocked
// on this thread for the call, and one the call raised is taken back off
// the thread before unblocking. A library must not change the process's
// signal dispositions, and a pipe (unlike a socket) has no MSG_NOSIGNAL.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t n, int& err) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t w = ::write(fd, data, n);
  err = w < 0 ? errno : 0;
  if (w < 0 && err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return w;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "server exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "server was killed by signal " + std::to_string(WTERMSIG(status));
  return "server stopped";
}

std::string request_line(uint64_t id, std::string_view method, const json::Value& params) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("jsonrpc").value("2.0").key("id").value(id).key("method").value(method);
  if (!params.is_null()) w.key("params").value(params);
  w.end_object();
  out.push_back('\n');
  return out;
}

// The request id an answer names, when it can be one of ours: we send
// unsigned integers, and 1.0 is the same JSON number as 1 (but
// 1.00000000000000001 is not). A string "1" is another id (ids match as
// given).
std::optional<uint64_t> numeric_id(const StdioMessage& m) {
  if (auto u = m.id.as_u64()) return u;
  if (!m.id.is_float()) return std::nullopt;
  auto exact = exact_integer(m.id_text);
  const auto* v = std::get_if<ExactInteger>(&exact);
  if (!v || v->negative) return std::nullopt;
  return v->magnitude;
}

// How an unmatched answer is shown: its id as sent, and what it carried.
std::string describe_unmatched(const StdioMessage& m, std::string_view why) {
  std::string out = "answer with id " + (m.id_text.empty() ? json::to_string(m.id) : m.id_text);
  if (m.is_error) {
    out += " (error " + (m.unreadable_code ? m.error_code_text : std::to_string(m.error_code)) + ": " +
           m.error_message + ")";
  } else {
    out += " (result)";
  }
  out += ": ";
  out += why;
  // The server's own text may be long; the count is what matters.
  constexpr std::size_t kMaxText = 512;
  if (out.size() > kMaxText) {
    std::size_t cut = kMaxText;
    // Not inside a character: the text is the server's UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string notification_line(std::string_view method, const json::Value& params) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("jsonrpc").value("2.0").key("method").value(method);
  if (!params.is_null()) w.key("params").value(params);
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace

// Shared by the handle and the tasks that read and write the pipes.
// `mu` guards pending, next_id, terminal, the write queue and the writer
// flag; `reap_mu` guards the process id's validity (a reaped id may be
// reused, so no signal goes to it after the reap).
struct McpStdioInvoker::State : std::enable_shared_from_this<McpStdioInvoker::State> {
  Runtime* rt = nullptr;
  pid_t pid = -1;
  asio::posix::stream_descriptor to_child;
  asio::posix::stream_descriptor from_child;
  asio::posix::stream_descriptor child_stderr;
  std::optional<asio::posix::stream_descriptor> pidfd;
  // A second descriptor of the process, for the exit watch alone (the read
  // task waits on the first).
  std::optional<asio::posix::stream_descriptor> exit_pidfd;
  StderrRing ring;

  std::mutex mu;
  std::map<uint64_t, OneShot<CallOutcome>> pending;
  uint64_t next_id = 1;
  std::optional<McpClientError> terminal;
  // nullopt closes the server's input once the lines before it are written.
  std::deque<std::optional<std::string>> outgoing;
  bool writer_running = false;
  bool input_closed = false;

  std::mutex reap_mu;
  bool reaped = false;
  int wait_status = 0;

  std::atomic<uint64_t> cancelled{0};
  std::atomic<uint64_t> server_requests{0};
  std::atomic<uint64_t> unmatched{0};
  std::string last_unmatched;  // under mu

  State(Runtime& r, std::size_t stderr_cap)
      : rt(&r),
        to_child(r.io_context()),
        from_child(r.io_context()),
        child_stderr(r.io_context()),
        ring(stderr_cap) {}

  ~State() {
    kill_child();
    std::lock_guard<std::mutex> lock(reap_mu);
    if (!reaped && pid > 0) {
      while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
  }

  // The whole process group: a server started through a wrapper (a shell,
  // npx) has its real work in a grandchild that holds the pipes too.
  void kill_child() {
    std::lock_guard<std::mutex> lock(reap_mu);
    if (!reaped && pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }

  // The wait status once the process has ended and been reaped.
  std::optional<int> try_reap() {
    std::lock_guard<std::mutex> lock(reap_mu);
    if (!reaped && pid > 0) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        reaped = true;
        wait_status = st;
      }
    }
    if (reaped) return wait_status;
    return std::nullopt;
  }

  // Whether the process has ended, without reaping it: while it is an
  // unreaped zombie its id is still its group's, safe to signal.
  bool ended() {
    std::lock_guard<std::mutex> lock(reap_mu);
    if (reaped) return true;
    if (pid <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // Waits (up to `limit`) for the process to end, then reaps it.
  asio::awaitable<std::optional<int>> await_exit(std::chrono::nanoseconds limit) {
    if (auto st = try_reap()) co_return st;
    if (pidfd) {
      auto wait = [](asio::posix::stream_descriptor& d) -> asio::awaitable<void> {
        auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
        (void)ec;
      };
      (void)co_await with_timeout(wait(*pidfd), limit);
      co_return try_reap();
    }
    // No process descriptor (a kernel before 5.3): look now and then.
    for (std::chrono::nanoseconds waited{0}; waited < limit; waited += std::chrono::milliseconds(10)) {
      co_await sleep_for(std::chrono::milliseconds(10));
      if (auto st = try_reap()) co_return st;
    }
    co_return try_reap();
  }

  // Ends the session with `e` (the first error wins): every pending call
  // gets it, and later calls too.
  void fail_all(const McpClientError& e) {
    std::map<uint64_t, OneShot<CallOutcome>> taken;
    McpClientError final_error;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!terminal) terminal = e;
      final_error = *terminal;
      taken.swap(pending);
    }
    for (auto& [id, slot] : taken) slot.set(fail(final_error));
  }

  void enqueue(std::optional<std::string> line) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (input_closed) return;
      if (!line) input_closed = true;
      outgoing.push_back(std::move(line));
      if (!writer_running) {
        writer_running = true;
        start = true;
      }
    }
    if (start) spawn(*rt, write_loop(shared_from_this()));
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<State> self) {
    for (;;) {
      std::optional<std::string> line;
      {
        std::lock_guard<std::mutex> lock(self->mu);
        if (self->outgoing.empty()) {
          self->writer_running = false;
          co_return;
        }
        line = std::move(self->outgoing.front());
        self->outgoing.pop_front();
      }
      if (!line) {
        std::error_code ignored;
        self->to_child.close(ignored);
        continue;
      }
      if (!self->to_child.is_open()) continue;
      int err = co_await self->write_all(*line);
      if (err != 0) {
        std::error_code ignored;
        self->to_child.close(ignored);
        {
          std::lock_guard<std::mutex> lock(self->mu);
          self->input_closed = true;
          self->outgoing.clear();
        }
        if (err == EPIPE) {
          self->fail_all(McpClientError::closed("server closed its standard input"));
        } else {
          self->fail_all(McpClientError::io(os_error_text(err)));
        }
        self->kill_child();
      }
    }
  }

  // 0, or the errno that stopped the write.
  asio::awaitable<int> write_all(const std::string& bytes) {
    std::size_t off = 0;
    int fd = to_child.native_handle();
    while (off < bytes.size()) {
      int err = 0;
      ssize_t w = write_without_sigpipe(fd, bytes.data() + off, bytes.size() - off, err);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && err == EINTR) continue;
      if (w < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        auto [ec] = co_await to_child.async_wait(asio::posix::stream_descriptor::wait_write, kTuple);
        if (ec) co_return ec == asio::error::operation_aborted ? EPIPE : ec.value();
        continue;
      }
      co_return w < 0 ? err : EIO;
    }
    co_return 0;
  }

  static asio::awaitable<void> stderr_loop(std::shared_ptr<State> self) {
    std::string buf(16 * 1024, '\0');
    for (;;) {
      auto [ec, n] = co_await self->child_stderr.async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) self->ring.append(std::string_view(buf.data(), n));
      if (ec) co_return;
    }
  }

  // The server may exit while a process it started still holds its output
  // (a background job of a wrapper shell, a forked helper): the output
  // never ends, so the read task alone would leave every call waiting.
  static asio::awaitable<void> exit_watch(std::shared_ptr<State> self) {
    auto [ec] = co_await self->exit_pidfd->async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
    if (ec) co_return;
    for (std::chrono::nanoseconds waited{0}; waited < kOutputAfterExitWait; waited += std::chrono::milliseconds(10)) {
      {
        std::lock_guard<std::mutex> lock(self->mu);
        if (self->terminal) co_return;
      }
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    {
      std::lock_guard<std::mutex> lock(self->mu);
      if (self->terminal) co_return;
    }
    // Still unreaped, so the group id is still the server's: what it left
    // in its group goes with it, which also ends the output.
    self->kill_child();
    auto st = self->try_reap();
    self->fail_all(McpClientError::closed(st ? describe_wait_status(*st) : "server exited"));
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<State> self) {
    StdioMessageReader reader;
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto [ec, n] = co_await self->from_child.async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) {
        reader.feed(std::string_view(buf.data(), n));
        while (auto m = reader.next()) {
          if (!*m) {
            // The stream can no longer be trusted: end the session with the
            // reader's error and stop the server.
            self->fail_all(m->error());
            self->kill_child();
            (void)co_await self->await_exit(kExitReasonWait);
            co_return;
          }
          self->dispatch(std::move(**m));
        }
      }
      if (ec) {
        std::string reason;
        if (ec == asio::error::eof) {
          auto st = co_await self->await_exit(kExitReasonWait);
          if (st) {
            reason = describe_wait_status(*st);
          } else {
            // Still running with its output gone: nothing it does can reach
            // a caller again, so it must not outlive the session.
            reason = "server closed its standard output";
            self->kill_child();
            (void)co_await self->await_exit(kExitReasonWait);
          }
        } else {
          reason = "reading the server's output failed: " + os_error_text(ec.value());
          self->kill_child();
          (void)co_await self->await_exit(kExitReasonWait);
        }
        self->fail_all(McpClientError::closed(reason));
        co_return;
      }
    }
  }

  void dispatch(StdioMessage m) {
    switch (m.kind) {
      case StdioMessage::Kind::Response: {
        OneShot<CallOutcome> slot;
        {
          std::lock_guard<std::mutex> lock(mu);
          auto it = pending.end();
          std::string_view why;
          if (auto id = numeric_id(m)) {
            it = pending.find(*id);
            // A call already abandoned, answered, or never made.
            if (it == pending.end()) why = "no call of that id is waiting";
          } else if (m.id.is_null() && m.is_error) {
            // The server could not read a request. With one call waiting it
            // is that call's answer, and the only one it will get; with
            // more, which one is unknown and each keeps its deadline.
            if (pending.size() == 1) {
              it = pending.begin();
            } else {
              why = pending.empty() ? "no call is waiting" : "several calls are waiting";
            }
          } else {
            why = "not an id this client sent";
          }
          if (it == pending.end()) {
            unmatched.fetch_add(1, std::memory_order_relaxed);
            last_unmatched = describe_unmatched(m, why);
            return;
          }
          slot = it->second;
          pending.erase(it);
        }
        if (m.unreadable_code) {
          slot.set(fail(std::move(*m.unreadable_code)));
        } else if (m.is_error) {
          slot.set(fail(McpClientError::protocol(m.error_code, std::move(m.error_message))));
        } else {
          slot.set(std::move(m.result));
        }
        return;
      }
      case StdioMessage::Kind::Request: {
        server_requests.fetch_add(1, std::memory_order_relaxed);
        std::string out;
        json::Writer w(out);
        w.begin_object().key("jsonrpc").value("2.0").key("id").value(m.id);
        if (m.method == "ping") {
          w.key("result").begin_object().end_object();
        } else {
          w.key("error").begin_object().key("code").value(int64_t{-32601}).key("message").value("Method not found");
          w.end_object();
        }
        w.end_object();
        out.push_back('\n');
        enqueue(std::move(out));
        return;
      }
      case StdioMessage::Kind::Notification:
        return;
    }
  }

  asio::awaitable<CallOutcome> request(std::string method, json::Value params) {
    OneShot<CallOutcome> slot;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (terminal) co_return fail(*terminal);
      id = next_id++;
      pending.emplace(id, slot);
    }
    enqueue(request_line(id, method, params));
    try {
      auto out = co_await slot.wait();
      if (!out) co_return fail(McpClientError::closed("the client was closed"));
      co_return std::move(*out);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) abandon(id);
      throw;
    }
  }

  // The caller gave up on request `id`: forget it and tell the server.
  void abandon(uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (pending.erase(id) == 0 || terminal) return;
    }
    json::Value params = json::Object{};
    params.set("requestId", id);
    params.set("reason", kAbandonedReason);
    enqueue(notification_line("notifications/cancelled", params));
    cancelled.fetch_add(1, std::memory_order_relaxed);
  }
};

asio::awaitable<Result<std::shared_ptr<McpStdioInvoker>, McpClientError>> McpStdioInvoker::start(
    Runtime& rt, McpServerCommand command) {
  if (command.program.empty()) co_return fail(McpClientError::spawn("no program given"));
  if (has_nul(command.program) || has_nul(command.working_dir)) {
    co_return fail(McpClientError::spawn("the program or working directory contains a NUL byte"));
  }
  for (const auto& a : command.args) {
    if (has_nul(a)) co_return fail(McpClientError::spawn("an argument contains a NUL byte"));
  }
  // The child's environment: exactly the named variables, plus the host's
  // PATH unless PATH is among them.
  std::vector<std::string> env_strings;
  std::string path_var;
  bool path_named = false;
  for (const auto& [k, v] : command.env) {
    if (k.empty() || k.find('=') != std::string::npos || has_nul(k) || has_nul(v)) {
      co_return fail(McpClientError::spawn("invalid environment variable name or value: \"" + k + "\""));
    }
    if (k == "PATH") {
      path_named = true;
      path_var = v;
    }
    env_strings.push_back(k + "=" + v);
  }
  if (!path_named) {
    const char* host_path = ::getenv("PATH");
    path_var = host_path ? host_path : "/usr/local/bin:/usr/bin:/bin";
    env_strings.push_back("PATH=" + path_var);
  }
  auto program = resolve_program(command.program, path_var);
  if (!program) co_return fail(program.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Every pipe end at 3 or above: a host that runs with its own standard
  // descriptors closed would get 0-2 from pipe2, and the child's dup2 onto
  // 0, 1, 2 would then overwrite one end with another.
  Fd ends[6];
  for (int i = 0; i < 3; ++i) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) co_return fail(McpClientError::spawn(os_error_text(errno)));
    for (int j = 0; j < 2; ++j) {
      Fd raw(p[j]);
      if (raw.fd < 3) {
        int moved = ::fcntl(raw.fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) co_return fail(McpClientError::spawn(os_error_text(errno)));
        raw = Fd(moved);
      }
      ends[2 * i + j] = std::move(raw);
    }
  }
  Fd& in_r = ends[0];
  Fd& in_w = ends[1];
  Fd& out_r = ends[2];
  Fd& out_w = ends[3];
  Fd& err_r = ends[4];
  Fd& err_w = ends[5];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  if (!command.working_dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, command.working_dir.c_str());
  // The server starts with no signal blocked and SIGPIPE at its default,
  // whatever the host (a Python host ignores SIGPIPE) has set for itself.
  sigset_t empty_mask, default_set;
  sigemptyset(&empty_mask);
  sigemptyset(&default_set);
  sigaddset(&default_set, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &empty_mask);
  ::posix_spawnattr_setsigdefault(&attr, &default_set);
  // A process group of its own, so that stopping the server stops what it
  // started, and the host's terminal signals reach only the host.
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) co_return fail(McpClientError::spawn(os_error_text(rc)));
  in_r.reset();
  out_w.reset();
  err_w.reset();

  auto state = std::make_shared<State>(rt, command.stderr_capacity);
  state->pid = pid;
  for (int fd : {in_w.fd, out_r.fd, err_r.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  state->to_child.assign(in_w.release());
  state->from_child.assign(out_r.release());
  state->child_stderr.assign(err_r.release());
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    state->pidfd.emplace(rt.io_context(), pidfd);
    int watch_fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
    if (watch_fd >= 0) state->exit_pidfd.emplace(rt.io_context(), watch_fd);
  }
  spawn(rt, State::read_loop(state));
  spawn(rt, State::stderr_loop(state));
  if (state->exit_pidfd) spawn(rt, State::exit_watch(state));

  std::shared_ptr<McpStdioInvoker> invoker(new McpStdioInvoker(state));
  json::Value params = json::Object{};
  params.set("protocolVersion", kProtocolVersion);
  params.set("capabilities", json::Object{});
  json::Value client_info = json::Object{};
  client_info.set("name", "orv");
  client_info.set("version", "1");
  params.set("clientInfo", std::move(client_info));
  auto init = co_await state->request("initialize", std::move(params));
  if (!init) co_return fail(init.error());
  if (!init->is_object()) co_return fail(McpClientError::decode("the initialize result is not an object"));
  if (const auto* v = init->find("protocolVersion"); v && v->as_string()) {
    invoker->info_.protocol_version = *v->as_string();
  }
  if (const auto* v = init->find("serverInfo")) invoker->info_.server_info = *v;
  if (const auto* v = init->find("capabilities")) invoker->info_.capabilities = *v;
  state->enqueue(notification_line("notifications/initialized", json::Value()));
  co_return invoker;
}

McpStdioInvoker::~McpStdioInvoker() {
  // The tasks that read the pipes keep the state until the server's output
  // ends, which killing the server brings about at once.
  s_->fail_all(McpClientError::closed("the client was closed"));
  s_->kill_child();
}

asio::awaitable<Result<json::Value, McpClientError>> McpStdioInvoker::request(std::string method,
                                                                             json::Value params) {
  return s_->request(std::move(method), std::move(params));
}

asio::awaitable<Result<std::vector<json::Value>, McpClientError>> McpStdioInvoker::list_tools() {
  std::vector<json::Value> tools;
  std::vector<std::string> cursors;
  json::Value params = json::Object{};
  for (;;) {
    auto page = co_await s_->request("tools/list", params);
    if (!page) co_return fail(page.error());
    const json::Array* list = page->is_object() && page->find("tools") ? page->find("tools")->as_array() : nullptr;
    if (!list) co_return fail(McpClientError::decode("the tools/list result has no \"tools\" array"));
    for (const auto& t : *list) tools.push_back(t);
    const json::Value* next = page->find("nextCursor");
    if (!next || next->is_null()) break;
    const std::string* cursor = next->as_string();
    if (!cursor) co_return fail(McpClientError::decode("the tools/list \"nextCursor\" is not a string"));
    // A server that hands out a cursor twice would page forever.
    for (const auto& seen : cursors) {
      if (seen == *cursor) co_return fail(McpClientError::decode("tools/list repeated the cursor \"" + seen + "\""));
    }
    cursors.push_back(*cursor);
    params = json::Object{};
    params.set("cursor", *cursor);
  }
  co_return tools;
}

asio::awaitable<Result<json::Value, McpClientError>> McpStdioInvoker::call_tool(std::string name,
                                                                               json::Value arguments) {
  json::Value params = json::Object{};
  params.set("name", std::move(name));
  if (!arguments.is_null()) params.set("arguments", std::move(arguments));
  auto r = co_await s_->request("tools/call", std::move(params));
  if (!r) co_return fail(r.error());
  if (!r->is_object()) co_return fail(McpClientError::decode("the tools/call result is not an object"));
  co_return std::move(*r);
}

asio::awaitable<void> McpStdioInvoker::close(std::chrono::milliseconds grace) {
  auto self = s_;
  self->fail_all(McpClientError::closed("the client was closed"));
  self->enqueue(std::nullopt);
  // The read task may be waiting on the process descriptor; this task only
  // looks at the process now and then, so the two never share a wait.
  auto until = [](std::shared_ptr<State> st, std::chrono::nanoseconds limit, bool reap) -> asio::awaitable<bool> {
    for (std::chrono::nanoseconds waited{0};; waited += std::chrono::milliseconds(10)) {
      if (reap ? st->try_reap().has_value() : st->ended()) co_return true;
      if (waited >= limit) co_return false;
      co_await sleep_for(std::chrono::milliseconds(10));
    }
  };
  (void)co_await until(self, grace, false);
  // Whether or not the server ended by itself, what it left in its group
  // (a background job holding its output) ends with the session; the
  // server is not reaped before this, so the group id is still its own.
  self->kill_child();
  (void)co_await until(self, kExitReasonWait, true);
}

uint64_t McpStdioInvoker::cancelled_calls() const { return s_->cancelled.load(std::memory_order_relaxed); }
uint64_t McpStdioInvoker::server_requests() const { return s_->server_requests.load(std::memory_order_relaxed); }
uint64_t McpStdioInvoker::unmatched_answers() const { return s_->unmatched.load(std::memory_order_relaxed); }
std::string McpStdioInvoker::last_unmatched_answer() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->last_unmatched;
}
std::string McpStdioInvoker::stderr_tail() const { return s_->ring.tail(); }
int McpStdioInvoker::pid() const { return s_->pid; }

}  // namespace orv::mcp
