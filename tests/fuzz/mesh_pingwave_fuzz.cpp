// Pingwaves: the 72-byte record from arbitrary bytes (a record read back
// writes the same bytes), then the datagram through the node's receive path
// from a peer with a session, so the proximity graph, the route table and
// the forward see every field value. Nothing may crash, and the graph stays
// within its limits however many origins the input invents.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "mesh/discovery/proximity_graph.h"
#include "mesh_fuzz_fixture.h"

ORV_FUZZ_TARGET(mesh_pingwave_fuzz, data, size) {
  using namespace orv;
  static mesh::fuzzing::MeshFixture fx;
  const std::span<const uint8_t> bytes(data, size);
  if (auto r = mesh::PingwaveRecord::read(bytes)) {
    std::vector<uint8_t> again(mesh::kPingwaveLen);
    r->write(again.data());
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  }
  std::vector<uint8_t> d(bytes.begin(), bytes.end());
  if (d.size() >= 2 && d[0] == 0x52 && d[1] == 0x4F) d[0] = 0;  // not the packet magic
  fx.deliver(d);
  const auto& g = fx.node->discovery().proximity();
  if (g.node_count() > 10'000 || g.seen_count() > 40'000) std::abort();
  return 0;
}
