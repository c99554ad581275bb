// The point-to-point storage adapter: instead of storing batches it seals
// them into encrypted packets, one stream per shard, and sends them over UDP
// to its one peer; a receive task opens the peer's packets and queues their
// events per shard for polls. A Noise handshake (initiator or responder)
// makes the session; heartbeats keep it alive both ways and a session that
// hears nothing from the peer for `session_timeout` expires. After expiry
// batches fail instead of vanishing, the initiator runs the handshake again
// in the background and the responder accepts a new one in its place.
//
// A handshake completed while a session is live does not replace it: the new
// session waits until the peer sends an authentic packet on it, so a replayed
// or abandoned message 1 displaces nothing. The initiator also handshakes
// again while its peer has been silent for two heartbeat intervals; a peer
// restarted at the same address (initiator or responder) thereby rejoins
// within one handshake. Events sent to a peer after its last word, on a
// session then given up (expired, replaced, or ended by shutdown), are
// counted as possibly lost.
//
// Shared state: the sessions, socket and handshake-in-progress under one
// mutex (held for pointer swaps only, never across a wait); flags and
// counters atomic; receive queues with their own locks (receive_queues.h).
// The receive task and the heartbeat task hold the shared state, not the
// adapter, and end on shutdown. The receive work itself runs on the socket's
// own receive thread (out of the runtime's reactor), which shutdown ends and
// joins; no call of it runs once the receive task has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/adapter.h"
#include "bus/config.h"
#include "common/clock.h"
#include "common/socket_addr.h"
#include "p2p/orv_adapter_config.h"
#include "wire/udp_offload.h"

namespace orv::p2p {

inline constexpr std::string_view kAdapterName = "orv";

struct OrvAdapterStats {
  uint64_t handshake_decrypt_failures = 0;  // handshake datagrams Noise refused
  uint64_t handshake_paced_drops = 0;       // handshake datagrams over the pacing budget
  uint64_t handshake_attempts = 0;          // attempts started by init or re-handshakes
  // Handshake replies (a responder's message 2, an initiator's first
  // heartbeat) the receive loop gave up: no room to send within 100 ms, or
  // the send failed. The peer asks again.
  uint64_t handshake_replies_unsent = 0;
  uint64_t sessions_established = 0;
  uint64_t sessions_expired = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;      // authentic data packets whose events were queued
  uint64_t packets_rejected = 0;      // datagrams dropped: malformed, forged, replayed, other session
  uint64_t packets_lost = 0;          // sequences below the highest received that never arrived
  uint64_t events_sent = 0;
  uint64_t events_received = 0;       // queued for polls
  uint64_t events_queue_dropped = 0;  // did not fit their receive queue
  uint64_t events_oversize_skipped = 0;  // too large for one packet, not sent
  // Sent on a session after the peer's last authentic packet on it, when that
  // session was then given up (expired, or replaced after the peer made a
  // new one: it restarted). They may never have arrived.
  uint64_t events_unconfirmed = 0;
};

// Test settings; the defaults are the real thing.
struct OrvAdapterOptions {
  std::shared_ptr<const Clock> pacer_clock;  // the handshake pacer's time
  uint64_t pause_divisor = 1;                // handshake retry pauses last pause / divisor
  bool udp_offload = true;                   // false: no GSO/GRO even where the kernel has them
};

class OrvAdapter final : public bus::Adapter {
 public:
  using Options = OrvAdapterOptions;

  // Checks the configuration ("invalid config: {rule}", fatal) and builds the
  // adapter; nothing is bound, sent or spawned.
  static bus::AdapterResult<std::shared_ptr<OrvAdapter>> create(OrvAdapterConfig config, Options options = {});
  ~OrvAdapter() override;

  asio::awaitable<bus::AdapterResult<void>> init() override;
  asio::awaitable<bus::AdapterResult<void>> on_batch(std::shared_ptr<const bus::Batch> batch) override;
  // Packs, seals and sends on the calling thread until the socket is full;
  // only the rest after that (if any) waits on the runtime.
  bus::Begun<bus::AdapterResult<void>> on_batch_inline(std::shared_ptr<const bus::Batch> batch) override;
  bool polls_inline() const noexcept override { return true; }
  bus::AdapterResult<bus::ShardPollResult> poll_shard_inline(uint16_t shard_id, const std::optional<std::string>& from_id,
                                                            size_t limit) override;
  asio::awaitable<bus::AdapterResult<void>> flush() override;
  asio::awaitable<bus::AdapterResult<void>> shutdown() override;
  asio::awaitable<bus::AdapterResult<bus::ShardPollResult>> poll_shard(uint16_t shard_id,
                                                                       std::optional<std::string> from_id,
                                                                       size_t limit) override;
  std::string_view name() const noexcept override { return kAdapterName; }
  asio::awaitable<bool> is_healthy() override;
  std::shared_ptr<const std::atomic<uint64_t>> events_lost_later() const override;

  OrvAdapterStats stats() const;
  const OrvAdapterConfig& config() const;
  // The bound socket's address (port 0 resolved), once init has bound it.
  std::optional<SocketAddr> local_addr() const;
  // The UDP offloads the bound socket uses; none before init.
  wire::UdpOffload udp_offload() const;
  // Test setting: the bound socket's batch sends and the receive loop's
  // handshake replies stop once `packets` more packets went, as at a full
  // socket (no `error`) or a failing one; faults queue up and are met in
  // order. Needs a bound socket.
  void stop_next_send_for_testing(size_t packets, std::error_code error = {});
  // The pauses taken between handshake attempts, in order (for tests).
  std::vector<std::chrono::milliseconds> handshake_pauses() const;

  struct Shared;

 private:
  explicit OrvAdapter(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> s_;
};

// The bus configuration entry for this adapter; also makes sure buses can
// build it from that entry.
bus::AdapterConfig orv_adapter_config(OrvAdapterConfig config);

}  // namespace orv::p2p
