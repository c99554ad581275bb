// One mesh node with one session, for the mesh fuzz targets: a test peer
// runs the handshake against the node's accept over loopback and then holds
// the session keys, so targets can hand the node forged datagrams as well as
// genuine packets sealed with those keys (mutated or carrying fuzzed
// events). The node is not started: every datagram goes through
// handle_datagram on a runtime thread (the branches that answer spawn their
// sends there), and the shard queues are drained after each input so memory
// stays flat.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mesh/test_support.h"

namespace orv::mesh::fuzzing {

struct MeshFixture {
  explicit MeshFixture(uint64_t peer_node_id = random::u64()) : peer(peer_node_id) {
    psk = testing::random_psk();
    MeshConfig c = testing::test_config(psk);
    c.num_shards = 2;
    node = testing::build(rt, std::move(c));
    peer_addr = testing::accept_test_peer(rt, node, peer, psk);
  }

  // The node's receive path over one datagram from the peer's address.
  void deliver(std::span<const uint8_t> bytes) {
    rt.block_on([](MeshNode* n, wire::SharedBytes d, SocketAddr from) -> asio::awaitable<void> {
      n->receive().handle_datagram(std::move(d), from);
      co_return;
    }(node.get(), wire::SharedBytes::copy_of(bytes), peer_addr));
    for (uint16_t s = 0; s < node->num_shards(); ++s) (void)node->receive().poll_shard(s, 1 << 20);
  }

  testing::TestRuntime rt;
  SecretKey32 psk;
  std::shared_ptr<MeshNode> node;
  testing::TestPeer peer;
  SocketAddr peer_addr;
};

}  // namespace orv::mesh::fuzzing
