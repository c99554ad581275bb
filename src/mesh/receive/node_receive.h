// The receive path of one mesh node: every datagram from triage by length
// and leading bytes, through the session or routed packet opened under its
// session's key and replay window, to the dispatcher that hands the
// packet's events to the branch of its subprotocol id; and what that path
// hands events to for the host: the inbound shard queues the host polls,
// the branches of subprotocols the node does not serve itself, the inbound
// hook and the event observer.
//
// Holdings. The tables of ReceiveState (receive_state.h): the shard queues,
// the subprotocol branches, the hook slot and the observer slot with the
// flag that says whether it is filled; and the receive error a test injects
// for the socket receive loop. The sessions, routes, counters and every
// other area's branch are the node's, reached through it.
//
// Locks. Each shard queue has its own mutex, held for one push or one take.
// The branches are under handlers_mu_ (shared for the dispatcher's lookup,
// exclusive for a change); the observer slot under its own lock, with the
// flag read on every stream packet so that a node without an observer takes
// no lock; the hook slot under its own (inbound_hook.h); the injected error
// under injected_mu_, with a flag so that the receive loop takes no lock
// unless an error was injected. Each is held only for its lookup, push or
// swap, none across a suspension; a branch and the observer are called
// after the lock that found them is let go.
//
// Thread safety. The receive path (handle_datagrams, and every packet
// method under it) runs on the node's transport's own receive thread, one
// batch at a time, counted as one of the runtime's workers for what it
// starts; it never waits, and whatever it sends goes out from detached
// tasks. The one exception: a batch carrying enough session data has its
// packets decrypted by the runtime's workers beside the receive thread
// (decryption changes no state, so it runs while earlier packets are
// taken), and the thread waits only for the packet it needs next when a
// worker is in the middle of it. handle_datagram may also be called from
// another thread, as tests and benchmarks do on a node that is not started. The polls, the branch
// table, the hook and observer slots and the publisher view may be called
// from any host thread at any time. inject_receive_error_for_testing may be
// called from any thread; take_injected_receive_error is the receive
// loop's, before each batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/socket_addr.h"
#include "mesh/receive/receive_state.h"
#include "wire/packet_header.h"
#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"
#include "wire/transport.h"

namespace orv::behavior {
class CapabilitySet;
}  // namespace orv::behavior

namespace orv::wire {
class MeshPeerSession;
}  // namespace orv::wire

namespace orv::mesh {

class MeshNode;
class EventObserver;  // the observer slot: mesh/receive/event_observer.h

class NodeReceive {
 public:
  // Uses nothing of the node, which is still being built.
  explicit NodeReceive(MeshNode& node) : node_(node) {}
  NodeReceive(const NodeReceive&) = delete;
  NodeReceive& operator=(const NodeReceive&) = delete;

  // ---- receive path (receive_path.cpp; stream/stream_receive.cpp) ----
  // One datagram from `source`, run to completion on the calling task.
  void handle_datagram(wire::SharedBytes datagram, const SocketAddr& source);
  // Datagrams read with one call, in order; the acknowledgements they owe
  // go out from here, during the batch and after its last datagram.
  void handle_datagrams(std::vector<wire::Datagram>& batch);

  // ---- shard queues and branches (receive_path.cpp) ----
  ShardPage poll_shard(uint16_t shard, uint64_t limit) { return state_.shard_queues_->take(shard, limit); }
  // Events a poll took that its caller never received, back to the front.
  void give_back_polled(std::vector<ShardEvent> events) { state_.shard_queues_->give_back(std::move(events)); }
  const InboundShardQueues& shard_queues() const { return *state_.shard_queues_; }
  void set_subprotocol_handler(uint16_t id, std::shared_ptr<SubprotocolHandler> handler);
  // The installed branch of `id`, if there is one.
  std::shared_ptr<SubprotocolHandler> subprotocol_handler(uint16_t id) const;
  // Stream branch: queues the events for the host's polls, moving them out
  // of `events`; returns how many did not fit.
  uint64_t deliver_stream_events(const wire::PacketHeader& header, std::vector<wire::SharedBytes>& events);

  // ---- inbound event hook (inbound_hook.h) ----
  InboundHookSlot& inbound_hook() { return state_.inbound_hook_; }

  // ---- observer slot (event_observer_slot.cpp) ----
  // Replaces the observer (nullptr empties the slot).
  void set_event_observer(std::shared_ptr<EventObserver> observer);
  std::shared_ptr<EventObserver> event_observer() const;
  // Empties the slot when it still holds `observer`.
  void remove_event_observer(const EventObserver* observer);
  // The capability view of the node `publisher_node_id` as this node has
  // indexed it from its announcements: tags and metadata of its entries;
  // empty when none is indexed.
  std::shared_ptr<const behavior::CapabilitySet> publisher_view(uint64_t publisher_node_id) const;

  // ---- test settings (receive_path.cpp) ----
  // The socket receive loop reports `error` from its next receive instead
  // of reading.
  void inject_receive_error_for_testing(std::error_code error);
  // The receive loop's side of that: true (and counted) when an error was
  // injected since the last call.
  bool take_injected_receive_error();
  void note_receive_error();

 private:
  friend class MeshNode;  // construction fills the shard queues

  // receive_path.cpp
  void handle_packet(wire::SharedBytes datagram, const wire::PeerEndpoint& source);
  void handle_routed(wire::SharedBytes datagram, const wire::PeerEndpoint& source);
  void triage(wire::SharedBytes datagram, const wire::PeerEndpoint& from);
  // `stream_data`: the packet was stream data, whose stamp a batch makes
  // once for the run of them (end_receive_run).
  void note_peer_activity(uint64_t peer_node_id, const wire::PeerEndpoint& source,
                          const wire::MeshPeerSession& session, bool stream_data = false);
  // Stamps the liveness of the batch's run of stream packets, if one is
  // owed; before anything else is handled, and when the batch ends.
  void end_receive_run() const;
  // The readings of the batch this thread is handling for this node
  // (receive_batch_clock.h); nothing outside a batch, where the caller
  // reads the clock itself.
  std::optional<uint64_t> batch_monotonic_ns() const;
  std::optional<uint64_t> batch_unix_ns() const;
  // `decrypted`: the packet's plaintext (nothing: its tag failed) when it
  // was decrypted ahead under this session; else it is decrypted here.
  bool open_session_packet(const wire::ParsedPacket& packet, uint64_t peer_node_id,
                           const std::shared_ptr<wire::MeshPeerSession>& session,
                           const std::optional<wire::SharedBytes>* decrypted = nullptr);
  // A batch's session data packet decrypted before its turn, on one of
  // several threads (receive_path.cpp); its turn then runs the rest of the
  // receive path on it as handle_datagram would, the replay window first.
  struct DecryptedAhead {
    std::optional<wire::ParsedPacket> packet;          // empty: the datagram takes the usual path
    std::shared_ptr<wire::MeshPeerSession> session;    // the session it was decrypted under
    std::optional<wire::SharedBytes> plaintext;        // empty: the tag did not match
    size_t claim = 0;                                  // its place in the order helpers take them
  };
  // The decryptions of one batch, shared with the runtime's workers. The
  // receive thread takes each packet in its turn as soon as it is
  // decrypted, while the helpers go on with the ones after it; it decrypts
  // one itself only when the packet it needs is not decrypted yet and
  // another is still unclaimed. Closing (also on destruction) lets no
  // helper start another packet and waits for the ones in hand, so what a
  // packet holds (the receive block among it) is let go on this thread.
  class AheadBatch {
   public:
    AheadBatch() = default;
    ~AheadBatch() { close(); }
    AheadBatch(const AheadBatch&) = delete;
    AheadBatch& operator=(const AheadBatch&) = delete;
    // Datagram i's packet once it is decrypted; nullptr when it was not
    // taken to be decrypted ahead.
    DecryptedAhead* ready(size_t i);
    void close();

   private:
    friend class NodeReceive;
    struct Claims;
    std::vector<DecryptedAhead> items_;  // one per datagram, or none
    std::shared_ptr<Claims> claims_;
  };
  // Fills `ahead` and starts its helpers when the batch carries enough
  // session data to share its decryption with the runtime's workers; else
  // leaves it empty. Changes no state.
  void decrypt_ahead(const std::vector<wire::Datagram>& batch, AheadBatch& ahead);
  void handle_decrypted(DecryptedAhead& item);
  // Within a batch, the session found for the packet before is kept for
  // one from the same address with the same session id while the session
  // tables have not changed (receive_batch_clock.h).
  std::shared_ptr<wire::MeshPeerSession> find_session(const wire::PeerEndpoint& source, uint64_t session_id,
                                                      uint64_t& peer_node_id) const;
  std::shared_ptr<wire::MeshPeerSession> look_up_session(const wire::PeerEndpoint& source, uint64_t session_id,
                                                         uint64_t& peer_node_id) const;
  // `source`: where the datagram came from (a forwarder for a routed one).
  void dispatch_inbound(const wire::PacketHeader& header, const wire::SharedBytes& plaintext, uint64_t peer_node_id,
                        const std::shared_ptr<wire::MeshPeerSession>& session, const wire::PeerEndpoint& source);
  // The stream gate of a packet of `size` bytes (plaintext and framing);
  // `ordered` is false for the stream control ids. False: the packet is
  // refused.
  bool stream_receive_gate(const wire::PacketHeader& header, size_t size, bool ordered,
                           const std::shared_ptr<wire::MeshPeerSession>& session);

  MeshNode& node_;
  ReceiveState state_;
  std::mutex injected_mu_;
  std::optional<std::error_code> injected_receive_error_;
  std::atomic<bool> receive_error_injected_{false};
};

}  // namespace orv::mesh
