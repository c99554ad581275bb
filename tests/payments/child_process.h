// Child processes for the payment tests: started with a pipe on their
// standard output, read line by line, killed by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orv::payments::testing {

class ChildProcess {
 public:
  // Runs argv[0] with its arguments; `keep_stdin` gives it a pipe that stays
  // open as long as this object (closing it tells the child to stop).
  explicit ChildProcess(std::vector<std::string> argv, bool keep_stdin = false,
                        std::optional<std::string> workdir = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next whole line (without '\n'), or nullopt at end of output or when
  // `timeout` passes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Every line until end of output.
  std::vector<std::string> read_all();
  void kill_now();
  // Exit status as waitpid reports it.
  int wait();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

// The build's helper program, found beside the test binary.
std::string tool_path();
// The directory with the x402 test peers (tests/x402).
std::string x402_dir();

}  // namespace orv::payments::testing
