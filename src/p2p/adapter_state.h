// The state an OrvAdapter shares with its receive and heartbeat tasks, and
// the helpers that run on it. Internal to the adapter's files.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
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
#include "wire/packet_header.h"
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

// One handshake's session as the adapter uses it. Shared by the adapter's
// state and whoever sends or receives on it; the flags and counters are
// atomic, the rest fixed at creation.
struct Link {
  std::shared_ptr<wire::MeshPeerSession> session;
  std::vector<uint8_t> message1;  // responder: the message 1 that made it
  wire::SharedBytes reply;        // responder: the message 2 it was answered with
  // The peer has sent an authentic packet on it: it holds these keys.
  std::atomic<bool> confirmed{false};
  // Events sent on it since the peer's last authentic packet. If the session
  // is given up (the peer went silent for good, or restarted and joined
  // again), these may never have reached it and are counted as lost.
  std::atomic<uint64_t> unheard{0};
};

// An initiator's handshake that replaces an expired session, or probes a
// silent one, driven by the heartbeat task's ticks and finished by the
// receive task.
struct Rehandshake {
  wire::NoiseHandshake state;
  wire::SharedBytes packet;  // message 1, resent unchanged by every attempt
  uint64_t attempt = 0;
  bool in_attempt = false;
  uint64_t attempt_deadline_ns = 0;  // monotonic
  uint64_t next_attempt_ns = 0;      // monotonic
};

// Sessions made by a handshake while another is live, waiting for the peer's
// first authentic packet on them; beyond this many the oldest is forgotten.
inline constexpr size_t kMaxPendingLinks = 4;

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
  std::shared_ptr<Link> current;
  // The newest session made current, live or retired: received packets of
  // its id are opened with it.
  std::shared_ptr<Link> rx;
  // The session `rx` replaced: packets it carried may still be on the way.
  std::shared_ptr<Link> previous;
  // Sessions made while `current` was live. A valid message 1 (responder) or
  // a probe's message 2 (initiator) never replaces a live session: the new
  // one waits here until the peer sends an authentic packet on it, which
  // proves the peer holds it and now uses it. A replayed or abandoned message
  // 1 therefore displaces nothing.
  std::deque<std::shared_ptr<Link>> pending;
  std::optional<Rehandshake> rehandshake;
  // Initiator: no probe of a silent session starts before this (monotonic).
  uint64_t next_probe_ns = 0;
  std::vector<JoinHandle> tasks;
  CancellationSource stop;
  std::vector<std::chrono::milliseconds> pauses;

  std::atomic<bool> connected{false};
  std::atomic<bool> shutdown_flag{false};

  struct Counters {
    std::atomic<uint64_t> handshake_decrypt_failures{0};
    std::atomic<uint64_t> handshake_paced_drops{0};
    std::atomic<uint64_t> handshake_attempts{0};
    std::atomic<uint64_t> handshake_replies_unsent{0};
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
  std::atomic<uint64_t> events_unconfirmed{0};
  // What the bus counts as dropped: the events unconfirmed, and the peer's
  // events that did not fit their receive queue, which no poll will see.
  // Shared so the count outlives the adapter (the bus keeps reading it).
  std::shared_ptr<std::atomic<uint64_t>> events_lost = std::make_shared<std::atomic<uint64_t>>(0);
  void note_unconfirmed(uint64_t n) {
    if (n == 0) return;
    events_unconfirmed.fetch_add(n, std::memory_order_relaxed);
    events_lost->fetch_add(n, std::memory_order_relaxed);
  }

  // The live session, after retiring it when nothing has arrived from the
  // peer for longer than session_timeout.
  std::shared_ptr<Link> live_link();
  std::shared_ptr<Link> live_link_locked();
  // Nothing has come on `link` for longer than two heartbeat intervals:
  // the peer may be gone (a live one would have been heard).
  bool quiet(const Link& link) const;
  // A session from a finished handshake, toward `outcome.peer`.
  std::shared_ptr<Link> make_link(const HandshakeOutcome& outcome) const;
  // Makes `link` the current session: what it replaces is retired (its
  // unheard events counted as lost) but still opens late packets; pending
  // sessions are forgotten.
  void make_current_locked(std::shared_ptr<Link> link);
  // A session made by a handshake: current when none is live, else pending.
  void add_link_locked(std::shared_ptr<Link> link);
  // An authentic packet arrived on `link`: the peer holds it. A pending
  // session becomes current. True when `link` is the newest current one.
  bool heard(const std::shared_ptr<Link>& link);
  // The session that opens packets of `session_id`.
  std::shared_ptr<Link> link_for(uint64_t session_id);
};

inline void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// The handshake of init, with its attempts, pauses and timeouts.
asio::awaitable<bus::AdapterResult<std::unique_ptr<HandshakeOutcome>>> run_handshake(
    std::shared_ptr<OrvAdapter::Shared> s, std::shared_ptr<wire::Transport> t);

// The two background tasks; both end when `stop` fires or shutdown_flag is set.
asio::awaitable<void> receive_task(std::shared_ptr<OrvAdapter::Shared> s, std::shared_ptr<wire::Transport> t,
                                   CancellationToken stop);
asio::awaitable<void> heartbeat_task(std::shared_ptr<OrvAdapter::Shared> s, std::shared_ptr<wire::Transport> t,
                                     CancellationToken stop);

}  // namespace orv::p2p
