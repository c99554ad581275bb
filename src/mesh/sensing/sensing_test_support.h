// Test helper for a node's sensing: hands encoded control-message bytes to
// it on its runtime, as the receive path does for a packet from `from`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mesh/sensing/sensing_node.h"
#include "mesh/test_support.h"

namespace orv::mesh::testing {

inline void deliver_control(TestRuntime& rt, NodeSensing& to, uint64_t from, std::vector<uint8_t> bytes) {
  rt.block_on([](NodeSensing& s, uint64_t peer, std::vector<uint8_t> b) -> asio::awaitable<void> {
    s.on_control(peer, {wire::SharedBytes::copy_of(std::span<const uint8_t>(b))});
    co_return;
  }(to, from, std::move(bytes)));
}

}  // namespace orv::mesh::testing
