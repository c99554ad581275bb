// The C mesh node of tests/c/mesh_peer_c11.c as a child process, driven
// one line at a time, for the multi-process tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/socket_addr.h"
#include "mesh/test_support.h"

namespace orv::mesh::testing {

class CMeshPeer {
 public:
  CMeshPeer(const char* program, const std::string& psk_hex, std::chrono::milliseconds heartbeat,
            std::chrono::milliseconds session_timeout) {
    port_ = UdpSocket().addr().port();  // released before the child binds it
    const std::string document = "{\"bind_addr\":\"127.0.0.1:" + std::to_string(port_) + "\",\"psk_hex\":\"" +
                                 psk_hex + "\",\"heartbeat_ms\":" + std::to_string(heartbeat.count()) +
                                 ",\"session_timeout_ms\":" + std::to_string(session_timeout.count()) +
                                 ",\"num_shards\":2}";
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execl(program, program, document.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    std::istringstream ready(answer());
    std::string word;
    ready >> word >> node_id_ >> public_key_hex_;
    if (word != "ready") throw std::runtime_error("child did not start: " + ready.str());
  }
  ~CMeshPeer() {
    kill();
    std::fclose(in_);
    std::fclose(out_);
  }

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
  }
  std::string answer() {
    static thread_local char buf[65536];
    if (!std::fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string ask(const std::string& line) {
    send(line);
    return answer();
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  uint64_t node_id() const { return node_id_; }
  crypto::Key32 public_key() const {
    crypto::Key32 k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(std::stoul(public_key_hex_.substr(2 * i, 2), nullptr, 16));
    return k;
  }
  SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }

 private:
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  uint64_t node_id_ = 0;
  std::string public_key_hex_;
};

}  // namespace orv::mesh::testing
