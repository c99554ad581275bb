// The state an OrvAdapter shares with its receive and heartbeat tasks, and
// the helpers that run on it. Internal to the adapter's files.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "p2p/orv_adapter.h"
#include "p2p/receive_queues.h"
#include "wire/handshake_pacer.h"
#include "wire/noise_handshake.h"
#include "wire/peer_session.h"
#include "wire/shared_bytes.h"
#include "wire/transport.h"

namespace orv::p2p {

struct HandshakeOutcome {
  wire::SessionKeys keys;
  SocketAddr peer;
  // The responder's exchange, kept so a duplicate of message 1 gets the same answer.
  std::vector<uint8_t> message1;
  wire::SharedBytes reply;
};

// An initiator's handshake that replaces an expired session, driven by the
// heartbeat task's ticks and finished by the receive task.
struct Rehandshake {
  wire::NoiseHandshake state;
  wire::SharedBytes packet;  // message 1, resent unchanged by every attempt
  uint64_t attempt = 0;
  bool in_attempt = false;
  uint64_t attempt_deadline_ns = 0;  // monotonic
  uint64_t next_attempt_ns = 0;      // monotonic
};

struct OrvAdapter::Shared {
  Shared(OrvAdapterConfig c, Options o);

  const OrvAdapterConfig config;
  const Options options;
  ReceiveQueues queues;
  wire::HandshakePacer pacer;

  // Guards everything down to `pauses`; never held across a wait.
  std::mutex mu;
  std::shared_ptr<wire::Transport> socket;
  std::optional<SocketAddr> local;
  // The live session; empty before init, after expiry and after shutdown.
  std::shared_ptr<wire::MeshPeerSession> session;
  // The newest session, live or retired: what received packets are opened with.
  std::shared_ptr<wire::MeshPeerSession> rx_session;
  // An authentic packet has arrived on `session` since it was made.
  bool confirmed = false;
  // Responder: the message 1 that made `session` and the answer sent to it.
  std::vector<uint8_t> accepted_message1;
  wire::SharedBytes accepted_reply;
  std::optional<Rehandshake> rehandshake;
  std::vector<JoinHandle> tasks;
  CancellationSource stop;
  std::vector<std::chrono::milliseconds> pauses;

  std::atomic<bool> connected{false};
  std::atomic<bool> shutdown_flag{false};

  struct Counters {
    std::atomic<uint64_t> handshake_decrypt_failures{0};
    std::atomic<uint64_t> handshake_paced_drops{0};
    std::atomic<uint64_t> handshake_attempts{0};
    std::atomic<uint64_t> sessions_established{0};
    std::atomic<uint64_t> sessions_expired{0};
    std::atomic<uint64_t> packets_sent{0};
    std::atomic<uint64_t> packets_received{0};
    std::atomic<uint64_t> packets_rejected{0};
    std::atomic<uint64_t> packets_lost{0};
    std::atomic<uint64_t> events_sent{0};
    std::atomic<uint64_t> events_received{0};
    std::atomic<uint64_t> events_oversize_skipped{0};
  } counters;

  // The live session, after retiring it when nothing has arrived from the
  // peer for longer than session_timeout.
  std::shared_ptr<wire::MeshPeerSession> live_session();
  // Makes a session from a finished handshake and makes it current.
  void install_locked(const HandshakeOutcome& outcome, bool confirmed);
  // Marks `session` confirmed when it is the current one.
  void confirm(const wire::MeshPeerSession* session);
};

inline void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// A handshake packet: the header with only the handshake flag and the
// payload length, then the Noise message in clear.
wire::SharedBytes handshake_packet(std::span<const uint8_t> message);

// The handshake of init, with its attempts, pauses and timeouts.
asio::awaitable<bus::AdapterResult<std::unique_ptr<HandshakeOutcome>>> run_handshake(
    std::shared_ptr<OrvAdapter::Shared> s, std::shared_ptr<wire::Transport> t);

// The two background tasks; both end when `stop` fires or shutdown_flag is set.
asio::awaitable<void> receive_task(std::shared_ptr<OrvAdapter::Shared> s, std::shared_ptr<wire::Transport> t,
                                   CancellationToken stop);
asio::awaitable<void> heartbeat_task(std::shared_ptr<OrvAdapter::Shared> s, std::shared_ptr<wire::Transport> t,
                                     CancellationToken stop);

}  // namespace orv::p2p
