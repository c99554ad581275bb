// The C mesh node of tests/c/mesh_peer_c11.c as a child process, driven
// one line at a time, for the multi-process tests.
#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/socket_addr.h"
#include "mesh/test_support.h"
#include "support/line_child.h"

namespace orv::mesh::testing {

class CMeshPeer {
 public:
  // Whether the child's first answer says its port was taken before it could
  // bind it. A C node then cannot be built (-110).
  using PortTaken = bool (*)(const std::string& answer);
  static bool c_node_port_taken(const std::string& answer) { return answer == "error -110"; }

  CMeshPeer(const char* program, const std::string& psk_hex, std::chrono::milliseconds heartbeat,
            std::chrono::milliseconds session_timeout, PortTaken port_taken = c_node_port_taken) {
    std::string first;
    for (int attempt = 1;; ++attempt) {
      // The port is released before the child binds it, and any process's
      // socket may take it in between; the child then says so and starts
      // again on a fresh port. Any other answer, a crash's silence included,
      // is the child's own.
      port_ = UdpSocket().addr().port();
      const std::string document = "{\"bind_addr\":\"127.0.0.1:" + std::to_string(port_) + "\",\"psk_hex\":\"" +
                                   psk_hex + "\",\"heartbeat_ms\":" + std::to_string(heartbeat.count()) +
                                   ",\"session_timeout_ms\":" + std::to_string(session_timeout.count()) +
                                   ",\"num_shards\":2}";
      child_ = std::make_unique<orv::testing::LineChild>(std::vector<std::string>{program, document});
      first = answer();
      if (!port_taken(first) || attempt == kStartAttempts) break;
    }
    std::istringstream ready(first);
    std::string word;
    ready >> word >> node_id_ >> public_key_hex_;
    if (word != "ready") throw std::runtime_error("child did not start: " + first);
  }

  void send(const std::string& line) { child_->send(line); }
  std::string answer() { return child_->answer(); }
  std::string ask(const std::string& line) { return child_->ask(line); }
  void kill() { child_->kill(); }

  uint64_t node_id() const { return node_id_; }
  crypto::Key32 public_key() const {
    crypto::Key32 k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(std::stoul(public_key_hex_.substr(2 * i, 2), nullptr, 16));
    return k;
  }
  SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }

 private:
  static constexpr int kStartAttempts = 20;
  uint16_t port_ = 0;
  std::unique_ptr<orv::testing::LineChild> child_;
  uint64_t node_id_ = 0;
  std::string public_key_hex_;
};

}  // namespace orv::mesh::testing
