// A routed connect across three node processes in a line, A - B - C, each
// link through a recording UDP forwarder in this process: A reaches C through
// B. The frame B receives is message 1 behind a fresh route header (ttl 16,
// no hops, A's low 32 bits, C's id), 142 bytes in all; the copy B forwards
// has one hop more and one ttl less. Then two ends routed-connecting to each
// other through B at the same moment both succeed.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/le.h"
#include "mesh/test_support.h"
#include "support/line_child.h"

namespace orv::mesh {
namespace {

using namespace testing;

constexpr const char* kPskHex = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

class RoutedPeer {
 public:
  RoutedPeer() {
    child_ = std::make_unique<orv::testing::LineChild>(std::vector<std::string>{ORV_ROUTED_PEER, kPskHex});
    std::istringstream ready(child_->answer());
    std::string word;
    ready >> word >> node_id_ >> key_hex_ >> port_;
    if (word != "ready") throw std::runtime_error("child did not start: " + ready.str());
  }
  ~RoutedPeer() { child_->quit(); }

  void send(const std::string& line) { child_->send(line); }
  std::string answer() { return child_->answer(); }
  std::string ask(const std::string& line) { return child_->ask(line); }
  uint64_t node_id() const { return node_id_; }
  SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }
  // "<addr> <key hex> <id>": this node's key and id, with `at` as the address.
  std::string target(const SocketAddr& at) const { return at.to_string() + " " + key_hex_ + " " + std::to_string(node_id_); }

 private:
  std::unique_ptr<orv::testing::LineChild> child_;
  uint64_t node_id_ = 0;
  std::string key_hex_;
  uint16_t port_ = 0;
};

// A forwarder in front of one node that keeps a copy of every routed frame
// it passes on to that node.
struct Recorder {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> routed;
  std::unique_ptr<LossyProxy> proxy;
  explicit Recorder(const SocketAddr& to) {
    proxy = std::make_unique<LossyProxy>(to, [this](uint64_t, std::vector<uint8_t> p) {
      if (p.size() >= 2 && p[0] == 'R' && p[1] == 'T') {
        std::lock_guard lock(mu);
        routed.push_back(p);
      }
      return std::vector<std::vector<uint8_t>>{std::move(p)};
    });
  }
  std::vector<std::vector<uint8_t>> frames() {
    std::lock_guard lock(mu);
    return routed;
  }
};

// `connector` connects to `acceptor` at `at`, while `acceptor` accepts.
void link(RoutedPeer& acceptor, RoutedPeer& connector, const SocketAddr& at) {
  acceptor.send("accept " + std::to_string(connector.node_id()));
  ASSERT_EQ(connector.ask("connect " + acceptor.target(at)), "connected");
  ASSERT_EQ(acceptor.answer(), "accepted");
}

// A routed connect to `to` through the node at `via`.
std::string through(const SocketAddr& via, const RoutedPeer& to) {
  return "via " + to.target(via);
}

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

TEST(RoutedProcesses, MessageOneCrossesTheMiddleNodeWithItsRouteHeader) {
  RoutedPeer a, b, c;
  Recorder at_b(b.addr()), at_c(c.addr());
  link(b, a, at_b.proxy->addr());
  link(c, b, at_c.proxy->addr());
  for (RoutedPeer* p : {&a, &b, &c}) ASSERT_EQ(p->ask("start"), "started");

  ASSERT_EQ(a.ask(through(at_b.proxy->addr(), c)), "connected");

  auto received = at_b.frames();
  ASSERT_FALSE(received.empty());
  const auto& frame = received.front();
  EXPECT_EQ(frame.size(), 142u);
  std::vector<uint8_t> head{0x52, 0x54, 0x10, 0x00, 0x00, 0x00};
  for (uint8_t x : le32(uint32_t(a.node_id()))) head.push_back(x);
  for (int i = 0; i < 8; ++i) head.push_back(uint8_t(c.node_id() >> (8 * i)));
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 18), head);

  auto forwarded = at_c.frames();
  ASSERT_FALSE(forwarded.empty());
  EXPECT_EQ(std::vector<uint8_t>(forwarded.front().begin(), forwarded.front().begin() + 4),
            (std::vector<uint8_t>{0x52, 0x54, 0x0F, 0x01}));
  // Everything after the ttl and hop count is carried unchanged.
  EXPECT_EQ(std::vector<uint8_t>(forwarded.front().begin() + 4, forwarded.front().end()),
            std::vector<uint8_t>(frame.begin() + 4, frame.end()));
}

TEST(RoutedProcesses, TwoEndsConnectingToEachOtherAtOnceBothSucceed) {
  RoutedPeer a, b, c;
  Recorder at_b_from_a(b.addr());
  link(b, a, at_b_from_a.proxy->addr());
  link(b, c, b.addr());
  for (RoutedPeer* p : {&a, &b, &c}) ASSERT_EQ(p->ask("start"), "started");
  a.send(through(at_b_from_a.proxy->addr(), c));
  c.send(through(b.addr(), a));
  EXPECT_EQ(a.answer(), "connected");
  EXPECT_EQ(c.answer(), "connected");
}

}  // namespace
}  // namespace orv::mesh
