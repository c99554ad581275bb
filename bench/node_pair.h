// Two started nodes on loopback for the stream and transfer benchmarks:
// `dialer` has dialled `listener`, straight or through a relay in front of
// the listener that drops a share of what it carries (none at 0 %: what the
// relay's own hop costs, apart from the loss).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "mesh/test_support.h"

namespace orv::bench {

// What the plain UDP baselines ask of the system for each socket buffer.
inline constexpr uint64_t kBaselineSocketBuffer = 64u << 20;

// A relay plan that drops `percent` of the datagrams, the same ones every run.
inline p2p::testing::LossyProxy::Plan losing(uint32_t percent) {
  auto rng = std::make_shared<std::mt19937>(11);
  return [rng, percent](uint64_t, std::vector<uint8_t> p) -> std::vector<std::vector<uint8_t>> {
    if ((*rng)() % 100 < percent) return {};
    return {std::move(p)};
  };
}

// Sessions last a minute, so a long run meets no session timeout. Both
// nodes ask for socket buffers as large as the plain UDP baselines ask for
// (raw_udp.h): one node's socket carries every stream at once, where each
// baseline flow has a socket of its own, and with the default size the
// bursts of a few full windows overflow it.
struct NodePair {
  mesh::testing::TestRuntime rt;
  std::shared_ptr<mesh::MeshNode> dialer, listener;
  std::unique_ptr<p2p::testing::LossyProxy> proxy;
  // Through a relay losing `loss` percent when `relay` is set.
  explicit NodePair(uint32_t loss, bool relay) {
    using namespace mesh::testing;
    auto psk = random_psk();
    auto cd = test_config(psk), cl = test_config(psk);
    cd.session_timeout = cl.session_timeout = std::chrono::seconds(60);
    cd.recv_buffer_size = cl.recv_buffer_size = kBaselineSocketBuffer;
    cd.send_buffer_size = cl.send_buffer_size = kBaselineSocketBuffer;
    listener = build(rt, cl);
    dialer = build(rt, cd);
    std::optional<SocketAddr> via;
    if (relay) {
      proxy = std::make_unique<p2p::testing::LossyProxy>(loopback(listener), losing(loss));
      via = proxy->addr();
    }
    pair_up(rt, dialer, listener, via);
    listener->start(rt.runtime());
    dialer->start(rt.runtime());
  }
  ~NodePair() {
    rt.block_on(listener->shutdown());
    rt.block_on(dialer->shutdown());
  }
  explicit NodePair(uint32_t loss) : NodePair(loss, loss != 0) {}
  NodePair(const NodePair&) = delete;
  NodePair& operator=(const NodePair&) = delete;
};

}  // namespace orv::bench
