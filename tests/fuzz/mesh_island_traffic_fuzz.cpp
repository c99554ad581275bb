// Island traffic and raw frames from a session peer that has named its
// entity: the first byte picks 0x1000 or 0x0F00, the rest is the one event
// of a genuine packet, which the node opens and hands to the installed
// handler (the node's fold registry, or a raw-frame handler that counts).
// Records that pass the checks land in the node's folds; nothing may crash
// and every genuine packet must open.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "behavior/announcement.h"
#include "fuzz_target.h"
#include "mesh/discovery/announce.h"
#include "mesh/islands/fold_exchange.h"
#include "mesh_fuzz_fixture.h"

namespace {

struct CountingFrames final : orv::mesh::RawFrameHandler {
  void handle(uint64_t sender, std::span<const uint8_t>) override {
    if (sender == 0) std::abort();
    ++frames;
  }
  std::atomic<uint64_t> frames{0};
};

const orv::identity::EntityKeypair& peer_key() {
  static const auto kp = orv::identity::EntityKeypair::generate();
  return kp;
}

// The peer's signed announcement, through the node's receive path: the
// node then checks the peer's island records against its entity.
void announce_peer(orv::mesh::fuzzing::MeshFixture& fx) {
  orv::behavior::CapabilityAnnouncement a;
  a.node_id = peer_key().node_id();
  a.entity_id = peer_key().entity_id();
  a.version = 1;
  a.timestamp_ns = orv::Clock::system()->wall_ns();
  a.ttl_secs = 300;
  a.sign(peer_key());
  const std::string json = a.serialize();
  fx.deliver(fx.peer.packet(orv::mesh::kAnnouncement, orv::mesh::kAnnouncement, 0,
                            {std::vector<uint8_t>(json.begin(), json.end())}));
  if (!fx.node->discovery().announcements().bound_entity(a.node_id)) std::abort();
}

}  // namespace

ORV_FUZZ_TARGET(mesh_island_traffic_fuzz, data, size) {
  using namespace orv;
  static mesh::fuzzing::MeshFixture fx(peer_key().node_id());
  static auto frames = [] {
    auto h = std::make_shared<CountingFrames>();
    fx.node->islands().set_raw_frame_handler(h);
    announce_peer(fx);
    return h;
  }();
  static uint64_t sequence = 1;
  if (size < 1) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  if (body.size() > wire::kMaxChunkLen) return 0;
  const uint16_t sub = (data[0] & 1) ? mesh::kIslandMessages : mesh::kRawFrames;
  std::vector<std::vector<uint8_t>> events{std::vector<uint8_t>(body.begin(), body.end())};
  const uint64_t before = fx.node->counters().packets_opened.load();
  const uint64_t frames_before = frames->frames.load();
  const uint64_t island_before = fx.node->islands().island_counters().events.load();
  fx.deliver(fx.peer.packet(sub, sub, sequence++, events));
  if (fx.node->counters().packets_opened.load() != before + 1) std::abort();
  const bool reached = sub == mesh::kRawFrames ? frames->frames.load() == frames_before + 1
                                               : fx.node->islands().island_counters().events.load() == island_before + 1;
  if (!reached) std::abort();
  return 0;
}
