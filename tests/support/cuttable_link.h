// A UDP forwarder between one initiator and a responder that can be cut:
// afterwards nothing passes either way.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "common/socket_addr.h"
#include "p2p/test_support.h"

namespace orv::testing {

// One thread polls a single UDP socket and tells direction by sender: datagrams from the responder
// go to the last other address heard, everything else goes to the responder. Once cut, it still
// receives datagrams but drops them. The 20 ms receive timeout lets the destructor's stop flag be
// noticed, and thread_ is declared last so the loop starts with every other member built.
class CuttableLink {
 public:
  explicit CuttableLink(SocketAddr responder) : responder_(responder), thread_([this] { run(); }) {}
  ~CuttableLink() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr addr() const { return sock_.addr(); }
  uint16_t port() const { return sock_.addr().port(); }
  void cut() { cut_ = true; }

 private:
  void run() {
    std::optional<SocketAddr> initiator;
    while (!stop_) {
      auto got = sock_.recv(std::chrono::milliseconds(20));
      if (!got || cut_) continue;
      auto& [bytes, from] = *got;
      if (from == responder_) {
        if (initiator) sock_.send_to(bytes, *initiator);
      } else {
        initiator = from;
        sock_.send_to(bytes, responder_);
      }
    }
  }
  p2p::testing::UdpSocket sock_;
  const SocketAddr responder_;
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread thread_;
};

}  // namespace orv::testing
