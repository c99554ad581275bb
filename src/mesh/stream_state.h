// What the node keeps for its streams besides the sessions' stream tables:
// the inbox registry, the acknowledgements owed to senders (filled by the
// receive path, emptied by the flush loop), the reliability counters, and
// the peers' capability tags with the cached ack-range answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mesh/stream_inbox.h"
#include "mesh/stream_types.h"
#include "wire/peer_session.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

struct OwedStreamAck {
  std::shared_ptr<wire::MeshPeerSession> session;
  uint64_t consumed = 0;
};

struct AckRangeSupport {
  bool supported = false;
  uint64_t stored_ns = 0;  // monotonic
};

struct StreamNodeState {
  StreamInboxRegistry inboxes;
  StreamReliabilityCounters counters;
  std::mutex acks_mu;
  // (session id, stream id) -> the newest owed acknowledgement.
  std::map<std::pair<uint64_t, uint64_t>, OwedStreamAck> owed_acks;  // under acks_mu
  wire::ShardedMap<uint64_t, AckRangeSupport> ack_ranges_support;
  wire::ShardedMap<uint64_t, std::vector<std::string>> peer_tags;
  // Sequence numbers of control packets, which carry no stream.
  std::atomic<uint64_t> control_sequence{0};
};

}  // namespace orv::mesh
