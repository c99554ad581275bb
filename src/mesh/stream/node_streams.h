// The node's streams: opening, sending on and closing streams to peers, the
// inboxes their events go to, the receive side's ordered gate with the
// control records a sender gets back, the transfer sink, and the two
// reliability loops (the acknowledgement flush loop, which also drains the
// fair send scheduler, and the retransmit loop).
//
// Holdings. The stream state (stream_state.h: inbox registry, owed
// acknowledgements, reliability counters, fair send scheduler, the peers'
// capability tags with the cached ack-range answers, the loops' wake-ups),
// shared with the two loops, which keep it while they sleep without the
// node; and the transfer sink and publish gap slots. The per-stream tables (credit, sequence
// numbers, reliability modes) are the sessions'.
//
// Locks. The owed acknowledgements are under the state's acks_mu, the two
// slots under transfer_sink_mu_; each is held only for its own few lines
// and no other lock is taken under it. The receive side takes them under a
// stream's ordering lock (the stream entry's reorder_mu, which comes before
// the entry's mode_mu). No lock is held across a suspension.
//
// Thread safety. Every method may be called from any thread or task, at the
// same time as any other. The receive side's methods run on the receive
// path, several receive tasks at once; a stream's packets are ordered by
// the stream entry's locks, not by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "bus/adapter.h"
#include "common/error.h"
#include "mesh/stream/stream_state.h"
#include "wire/packet_header.h"
#include "wire/reliability.h"

namespace orv::mesh {

class MeshNode;
class TransferStreamSink;  // transfer streams: mesh/stream/transfer_stream.h
struct Outbound;           // the datagram of one packet on a peer's path: session/node_sessions.h

class NodeStreams {
 public:
  // Uses nothing of the node, which is still being built.
  explicit NodeStreams(MeshNode& node) : node_(node) {}
  NodeStreams(const NodeStreams&) = delete;
  NodeStreams& operator=(const NodeStreams&) = delete;

  // ---- streams (stream_send.cpp, stream_receive.cpp, stream_loops.cpp) ----
  // Local: registers (or finds) the stream on the peer's current session.
  Result<MeshStream, bus::AdapterError> open_stream(uint64_t peer_node_id, uint64_t stream_id,
                                                    const StreamOpenConfig& options);
  asio::awaitable<StreamResult> send_on_stream(MeshStream stream, std::vector<wire::SharedBytes> events);
  // The same over events the caller keeps until it returns; packets copy
  // references to them only where a reliable stream keeps them.
  asio::awaitable<StreamResult> send_events(MeshStream stream, std::span<const wire::SharedBytes> events);
  // Retries Backpressure with 5 ms doubling to 200 ms, max_retries + 1 attempts.
  asio::awaitable<StreamResult> send_with_retry(MeshStream stream, std::vector<wire::SharedBytes> events,
                                                uint64_t max_retries);
  // `keep_receive` false keeps nothing of what the stream received for an
  // entry the peer's packets make again: for an exchange whose peer starts
  // it over with a copy of its first packet (a transfer's request).
  CloseStreamOutcome close_stream(const MeshStream& stream, bool keep_receive = true);
  // Drops the stream on the peer's current session and tells the peer, with
  // the reset record the retransmit loop sends for packets it gave up, that
  // nothing (more) comes on it. False when the peer has no session.
  bool reset_stream(uint64_t peer_node_id, uint64_t stream_id);
  std::optional<StreamStats> stream_stats(uint64_t peer_node_id, uint64_t stream_id) const;
  // Nothing when the stream id already has an inbox.
  std::unique_ptr<StreamInbox> open_stream_inbox(uint64_t stream_id, uint64_t capacity);
  StreamInboxRegistry& stream_inboxes() { return state_->inboxes; }
  bool peer_supports_ack_ranges(uint64_t session_id);
  // The capability tags the node holds for a peer (what its announcements
  // carry); the ack-range check reads them.
  void index_peer_tags(uint64_t peer_node_id, std::vector<std::string> tags);
  const StreamReliabilityCounters& stream_counters() const { return state_->counters; }
  bool ack_range_answer_cached(uint64_t peer_node_id) const;
  // Drops a peer's cached ack-range answer (the peer was evicted, or its
  // tags were indexed by hand).
  void forget_ack_range_answer(uint64_t peer_node_id);
  const FairSendScheduler& fair_scheduler() const;

  // ---- transfer streams (transfer_stream_slot.cpp) ----
  std::shared_ptr<TransferStreamSink> transfer_sink() const;
  // Installs `sink` unless one is installed; returns the installed one.
  std::shared_ptr<TransferStreamSink> install_transfer_sink(std::shared_ptr<TransferStreamSink> sink);

  // ---- gaps in channel publish streams (transfer_stream_slot.cpp) ----
  // Told that the peer's sender gave up events of a channel's publish stream
  // it sends this node: its reset, or the empty packet that closes a hole.
  // What waits for those events (an RPC call's reply) would otherwise wait
  // for good. (This node's own give-ups are not told: the peer may have the
  // packets, only their acknowledgements lost.) Called on the receive path,
  // under no lock of the node's but a stream's ordering lock: it must not
  // wait.
  using PublishGapHandler = std::function<void(uint64_t peer, uint64_t stream_id)>;
  void set_publish_gap_handler(std::shared_ptr<const PublishGapHandler> handler);
  void report_publish_gap(uint64_t peer, uint64_t stream_id) const;
  // Told, on the retransmit loop, of the packets this node gave up sending
  // the peer on a channel's publish stream, with their events: what sent
  // them (an RPC upload) must not end as if they had arrived. Those of the
  // migration stream go to the node's migrations instead. Called under
  // the stream's mode lock, before any empty packet can close their holes
  // on the peer: it must not wait, nor take a stream's lock.
  using GivenUpHandler =
      std::function<void(uint64_t peer, uint64_t stream_id, std::span<const wire::SentPacketRef> packets)>;
  void set_given_up_handler(std::shared_ptr<const GivenUpHandler> handler);
  void report_given_up(uint64_t peer, uint64_t stream_id, std::span<const wire::SentPacketRef> packets) const;
  // Whether packets given up on the stream are reported.
  static bool reports_given_up(uint64_t stream_id);

  // ---- what the node's receive path, loops and peer sends call ----
  void receive_stream_data(const wire::PacketHeader& header, const wire::SharedBytes& plaintext, uint64_t peer_node_id,
                           const std::shared_ptr<wire::MeshPeerSession>& session);
  // `source` is where the packet carrying the messages came from.
  void on_stream_control(uint16_t id, const std::vector<wire::SharedBytes>& events, uint64_t peer_node_id,
                         const std::shared_ptr<wire::MeshPeerSession>& session, const wire::PeerEndpoint& source);
  // Owes the peer an acknowledgement of `consumed` on the stream (the
  // receive path's stream gate). `taken`: the bytes of the packet that made
  // the debt (0 for a repeat); `entry`: the stream's entry, held until the
  // acknowledgement is sent.
  void owe_stream_ack(const std::shared_ptr<wire::MeshPeerSession>& session, uint64_t stream_id, uint64_t consumed,
                      uint64_t taken, const std::shared_ptr<wire::StreamEntry>& entry);
  // Stream bytes taken in since the owed acknowledgements last went.
  uint64_t owed_bytes() const { return state_->owed_bytes.load(std::memory_order_relaxed); }
  // The flush pass on the receive thread, sending without waiting.
  void flush_owed_acks_now();
  void forget_peer_streams(uint64_t peer_node_id);
  void wake_retransmit_loop();
  void wake_stream_loop();
  // Ends the stream send loop's wait for good (node shutdown).
  void end_stream_loop_wait();
  static asio::awaitable<void> stream_ack_flush_loop(std::weak_ptr<MeshNode> node);
  static asio::awaitable<void> stream_retransmit_loop(std::weak_ptr<MeshNode> node);

 private:
  // A sealed stream control packet and what its sending counts
  // (stream_loops.cpp).
  struct AckPacket;
  // Records in as few packets as the payload allows, appended to `into`.
  void control_packets(const Outbound& out, std::span<const wire::SharedBytes> records, uint16_t subprotocol,
                       std::vector<AckPacket>& into);
  void count_sent(const AckPacket& packet);
  asio::awaitable<void> send_ack_packets(std::vector<AckPacket> packets);
  asio::awaitable<void> send_control_records(const Outbound& out, std::vector<wire::SharedBytes> records,
                                             uint16_t subprotocol);
  asio::awaitable<void> resend_stream_packets(Outbound out, std::vector<wire::SentPacketRef> packets);
  // The copies a loss report asked for, sent from the thread that read the
  // report before any new packet its acknowledgements let the sender send;
  // what the socket cannot take at once goes on a task.
  void resend_stream_packets_now(Outbound out, std::vector<wire::SentPacketRef> packets);
  std::vector<wire::SharedBytes> stream_copies(const Outbound& out, const std::vector<wire::SentPacketRef>& packets);
  // Sends the copies a loss report asked for once their repeat pause ends
  // (the mode's kept repeats), for as long as the mode keeps any, while the
  // stream stays the same on its session.
  static asio::awaitable<void> repeat_when_due(std::weak_ptr<MeshNode> node, CancellationToken stop, Outbound out,
                                               uint64_t stream_id, std::shared_ptr<wire::StreamEntry> entry,
                                               uint64_t wait_ns);
  // The bodies of send_events and send_with_retry, run with cancellation met
  // by their waits as a value: nothing when the call was cancelled.
  asio::awaitable<std::optional<StreamResult>> send_packets(MeshStream stream,
                                                            std::span<const wire::SharedBytes> events);
  asio::awaitable<std::optional<StreamResult>> retry_packets(MeshStream stream,
                                                             std::span<const wire::SharedBytes> events,
                                                             uint64_t max_retries);
  // Takes every owed acknowledgement and seals what a flush pass sends.
  std::vector<AckPacket> owed_ack_packets();
  asio::awaitable<void> stream_ack_flush_pass();
  // One pass of the retransmit loop: retransmissions, resets, loss reports.
  asio::awaitable<void> stream_retransmit_pass();
  asio::awaitable<void> fair_send_pass();

  MeshNode& node_;
  mutable std::mutex transfer_sink_mu_;
  std::shared_ptr<TransferStreamSink> transfer_sink_;
  std::shared_ptr<const PublishGapHandler> publish_gap_handler_;  // under transfer_sink_mu_
  std::shared_ptr<const GivenUpHandler> given_up_handler_;        // under transfer_sink_mu_
  // Streams: inboxes, owed acknowledgements, reliability counters.
  std::shared_ptr<StreamNodeState> state_ = std::make_shared<StreamNodeState>();
};

}  // namespace orv::mesh
