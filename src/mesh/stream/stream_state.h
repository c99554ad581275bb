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

#include "common/channel.h"
#include "mesh/stream/fair_scheduler.h"
#include "mesh/stream/stream_inbox.h"
#include "mesh/stream/stream_types.h"
#include "wire/peer_session.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

struct OwedStreamAck {
  std::shared_ptr<wire::MeshPeerSession> session;
  uint64_t consumed = 0;
  // Held so that a stream closed as soon as its last packet arrived still
  // acknowledges it: the sender would otherwise retransmit into the closed
  // stream until it gives up.
  std::shared_ptr<wire::StreamEntry> entry;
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
  // Stream bytes taken in since owed_acks was last emptied; written under
  // acks_mu, read without it.
  std::atomic<uint64_t> owed_bytes{0};
  // Wakes the stream send loop when acknowledgements become owed or a
  // packet is fair-queued; the flag keeps a busy path from knocking once
  // per packet.
  Channel<uint8_t> stream_wake{1};
  std::atomic<bool> stream_wake_pending{false};
  // Wakes the retransmit loop from its idle sleep.
  Channel<uint8_t> retransmit_wake{1};
  std::atomic<bool> retransmit_wake_pending{true};
  wire::ShardedMap<uint64_t, AckRangeSupport> ack_ranges_support;
  wire::ShardedMap<uint64_t, std::vector<std::string>> peer_tags;
  FairSendScheduler fair;
};

// Turns what the peer reported consumed, plus what was written off, into
// send credit, never beyond what was charged.
void settle_stream_credit(wire::StreamEntry& e);
// Gives back the credit of packets given up as lost: the peer will never
// report them consumed, and the window would shrink for good.
void write_off_stream_credit(wire::StreamEntry& e, uint64_t charge);

// How long after a fire-and-forget packet left the peer must have been
// heard from before the packet's charge is presumed settled: consumed if it
// arrived (the peer's report covers it by then), lost if not. A peer that
// says nothing (stopped, or cut off) settles nothing.
inline constexpr uint64_t kUnconfirmedGraceNs = 500'000'000;
// Notes a fire-and-forget packet that just left on a stream with a window.
void note_unconfirmed_send(wire::StreamEntry& e);
// Settles the charges of the fire-and-forget packets that left at least the
// grace before `heard_ns`, when the peer was last heard from (cached wall
// clock); true when that gave credit back.
bool presume_settled_before(wire::StreamEntry& e, uint64_t heard_ns);

}  // namespace orv::mesh
