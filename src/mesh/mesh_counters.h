// The node's counters, raised by whichever area meets the event and read
// through the faces' stats.
#pragma once

#include <atomic>
#include <cstdint>

namespace orv::mesh {

struct MeshCounters {
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> packets_opened{0};
  std::atomic<uint64_t> packets_refused{0};  // failed length, tag or replay checks
  std::atomic<uint64_t> heartbeats_received{0};
  std::atomic<uint64_t> forwarded{0};
  std::atomic<uint64_t> handshake_paced_drops{0};
  std::atomic<uint64_t> handshake_decrypt_failures{0};
  std::atomic<uint64_t> responder_noise_reads{0};  // message-1 reads: one X25519 each
  std::atomic<uint64_t> initiator_noise_reads{0};  // message-2 reads: one X25519 each
  std::atomic<uint64_t> sessions_registered{0};
  std::atomic<uint64_t> routed_registrations_refused{0};
  std::atomic<uint64_t> heartbeats_sent{0};
  std::atomic<uint64_t> heartbeat_sends_timed_out{0};  // cut off at their bound
  std::atomic<uint64_t> heartbeat_peers_skipped{0};    // not reached within a tick's send phase
  std::atomic<uint64_t> evictions{0};
  std::atomic<uint64_t> stream_gate_rejects{0};
  std::atomic<uint64_t> receive_errors{0};
  std::atomic<uint64_t> pingwaves_accepted{0};      // new pingwaves recorded in the proximity graph
  std::atomic<uint64_t> pingwaves_unauthenticated{0};  // from an address that is no known peer's
  std::atomic<uint64_t> discovered_evictions{0};       // discovered nodes aged out by the GC loop
  std::atomic<uint64_t> gc_passes{0};
  std::atomic<uint64_t> withdrawals_accepted{0};       // new 0x0C01 withdrawals believed
  std::atomic<uint64_t> withdrawals_not_passed_on{0};  // all pass-on slots were busy
  std::atomic<uint64_t> withdrawals_repaired{0};      // a route found over the proximity graph
  std::atomic<uint64_t> pingwaves_built{0};           // this node's own pingwaves, every sender's
};

}  // namespace orv::mesh
