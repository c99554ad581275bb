// The clock readings of one received batch, taken when the receive thread
// starts the batch and shared by every packet in it.
//
// The stamps made from them (a peer's last-heard time, a session's and a
// stream's activity) are compared only against timers of half a second and
// more (the liveness sweep, route refresh, idle streams, silence limits),
// while a batch is one socket read's worth of datagrams handled without a
// pause: reading the clock per packet bought nothing but the read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "wire/packet_header.h"
#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"

namespace orv::wire {
class MeshPeerSession;
struct StreamEntry;
class StreamTable;
}

namespace orv::mesh {

// A stream packet ready for delivery: the one just opened, or one that
// waited behind a gap it closed.
struct ReadyStreamPacket {
  uint64_t sequence;
  wire::PacketHeader header;
  std::vector<wire::SharedBytes> events;
};

struct ReceiveBatchClock {
  const void* owner = nullptr;  // the NodeReceive running the batch on this thread
  uint64_t monotonic_ns = 0;    // the node's clock
  uint64_t unix_ns = 0;         // wire::cached_unix_nanos()
  // Stream tables whose waiting senders are woken once the batch ends.
  std::vector<std::shared_ptr<wire::StreamTable>>* room_wakes = nullptr;
  const void* streams = nullptr;  // the NodeStreams whose acks the batch sends at its end
  bool owes = false;              // an acknowledgement is owed since the last flush
  // The peer, session and address whose neighbour route this batch found
  // fresh (or refreshed): with the batch's one clock reading the answer
  // holds for the rest of the batch, so later packets of that session from
  // that address skip the look-up. No session: none found fresh yet.
  uint64_t route_fresh_peer = 0;
  const void* route_fresh_session = nullptr;
  wire::PeerEndpoint route_fresh_source{};
  // An emptied event list a delivered stream packet left, for the next
  // packet's events: a batch's packets take turns with one list's room
  // instead of one allocation each.
  std::vector<wire::SharedBytes> spare_events{};
  // The same for the list of a stream packet's ready packets.
  std::vector<ReadyStreamPacket> spare_ready{};

  // The session the batch's last session packet was found under, for the
  // packets after it from the same address with the same session id: kept
  // while the session tables it was found through have not changed since
  // (`session_index_writes`), so a session replaced or closed in the
  // meantime is looked up afresh, as it would be one packet at a time.
  std::shared_ptr<wire::MeshPeerSession> run_session{};
  uint64_t run_session_id = 0;
  wire::PeerEndpoint run_source{};
  uint64_t run_peer = 0;
  uint64_t run_index_writes = 0;
  // The stream entry the last stream packet went to, kept while its table
  // opened or closed no stream since (`run_stream_changes`).
  std::shared_ptr<wire::StreamTable> run_stream_table{};
  uint64_t run_stream_id = 0;
  uint64_t run_stream_changes = 0;
  std::shared_ptr<wire::StreamEntry> run_stream{};
  // Stream packets opened in a row for one peer, session and address: the
  // first is stamped into the liveness table as it comes, the rest once,
  // together, when the run ends: at a packet of another session or
  // address, at anything that is not stream data (which then sees the
  // stamp), and at the batch's end.
  bool heard_open = false;   // a run is under way
  uint64_t heard_times = 0;  // its packets after the first; 0: nothing owed
  uint64_t heard_peer = 0;
  const void* heard_session = nullptr;
  uint64_t heard_session_id = 0;
  wire::PeerEndpoint heard_source{};
};

// A pointer to the batch's own record on the receive thread's stack: the
// Python extension's thread-locals must stay within the loader's static
// reserve.
inline thread_local ReceiveBatchClock* tl_receive_batch_clock = nullptr;

}  // namespace orv::mesh
