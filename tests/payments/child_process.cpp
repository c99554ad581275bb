/*
 * Runs a program as a child process and returns its standard output line by line through a pipe.
 * The constructor forks and executes; read_line collects bytes in a buffer and cuts whole lines
 * from it, and read_all repeats that until nothing comes. Output left in the pipe stays readable
 * after a kill. The exit status is collected once and kept, so wait can be repeated.
 */
#include "payments/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace orv::payments::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, bool keep_stdin, std::optional<std::string> workdir) {
  int out[2], in[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // hold back end of output. The dup2 copies lack the flag and survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    if (keep_stdin) ::dup2(in[0], 0);
    else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    if (workdir && ::chdir(workdir->c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  out_fd_ = out[0];
  if (keep_stdin) in_fd_ = in[1];
  else ::close(in[1]);
}

ChildProcess::~ChildProcess() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before eof_ is tested, so lines read earlier are still delivered
    // after the pipe ends.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) eof_ = true;
    else buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> ChildProcess::read_all() {
  std::vector<std::string> out;
  while (auto l = read_line(std::chrono::seconds(600))) out.push_back(std::move(*l));
  return out;
}

void ChildProcess::kill_now() { ::kill(pid_, SIGKILL); }

int ChildProcess::wait() {
  if (!reaped_) {
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return status_;
}

std::string tool_path() {
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  return (std::filesystem::path(self).parent_path() / "orv_payments_tool").string();
}

std::string x402_dir() { return ORV_X402_DIR; }

}  // namespace orv::payments::testing
