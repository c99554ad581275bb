// The state two nodes share for as long as they talk over one set of keys:
// receive cipher and replay window, the packet pool that seals with the send
// key, the stream table, route-hop keys and hop window, the peer's endpoint
// and activity stamps. Shared by reference counting between its owner and
// every task that sends or receives on it: the replay window only under the
// replay lock, stamps and counters as atomics, the stream table through its
// shard locks, the stream id list under its own mutex, the hop window under
// its try-lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "wire/noise_handshake.h"
#include "wire/packet_header.h"
#include "wire/packet_pool.h"
#include "wire/peer_endpoint.h"
#include "wire/replay_window.h"
#include "wire/session_cipher.h"
#include "wire/stream_table.h"

namespace orv::wire {

// The per-session window of route-hop counters: the highest accepted and a
// bitmap of the 128 below it (bit i: highest - 1 - i seen).
struct HopWindow {
  uint64_t highest = 0;
  uint64_t bits[2] = {0, 0};
  bool initialized = false;
  std::atomic_flag lock = ATOMIC_FLAG_INIT;
};

class MeshPeerSession {
 public:
  // Pool capacity 0 stops the process ("capacity must be non-zero").
  static std::shared_ptr<MeshPeerSession> make(const SessionKeys& keys, PeerEndpoint endpoint,
                                               uint64_t pool_capacity, bool reliable,
                                               std::shared_ptr<const Clock> clock = nullptr);

  // An authentic, fresh heartbeat (flags 0x20, exactly the 16-byte tag after
  // the header) refreshes both activity stamps. `unix_now`: the wall
  // reading to stamp them with (a receive batch reads it once for all its
  // packets); read here when not given.
  bool verify_heartbeat(const ParsedPacket& packet, std::optional<uint64_t> unix_now = std::nullopt);
  // Opens a data packet of this session: exact length, tag, then the replay
  // window; refreshes both stamps. The plaintext, or nothing (dropped).
  std::optional<SharedBytes> open_data_packet(const ParsedPacket& packet,
                                              std::optional<uint64_t> unix_now = std::nullopt);
  // The same, decrypting into `out` (at least the payload length) instead of
  // a fresh buffer: the plaintext's length, or nothing (dropped).
  std::optional<size_t> open_data_packet_into(const ParsedPacket& packet, std::span<uint8_t> out);
  // open_data_packet in its two halves, for a receive path that decrypts a
  // batch's packets on several threads and accepts them one by one in
  // arrival order. decrypt_data_packet makes the same checks and decrypts,
  // and changes nothing: any thread may call it, at the same time as
  // others. accept_decrypted is the rest, for a packet whose decryption
  // passed: the replay window, then the stamps; false: refused as a replay.
  std::optional<SharedBytes> decrypt_data_packet(const ParsedPacket& packet);
  bool accept_decrypted(const ParsedPacket& packet, std::optional<uint64_t> unix_now = std::nullopt);

  void register_stream_id(uint64_t id);
  std::vector<uint64_t> stream_ids() const;

  uint64_t session_id() const { return session_id_; }
  uint32_t nonce_prefix() const { return nonce_prefix_; }
  const PeerEndpoint& endpoint() const { return endpoint_; }
  bool default_reliable() const { return reliable_; }
  SessionCipher& receive_cipher() { return receive_cipher_; }
  std::mutex& replay_lock() { return replay_mu_; }
  ReplayWindow& replay_window() { return replay_; }  // only under replay_lock()
  PacketPool& pool() { return *pool_; }
  const std::shared_ptr<PacketPool>& shared_pool() const { return pool_; }
  StreamTable& streams() { return *streams_; }
  const std::shared_ptr<StreamTable>& shared_streams() const { return streams_; }

  std::atomic<uint64_t> last_activity{0};
  std::atomic<uint64_t> last_received{0};
  // Whether any authenticated packet came in on the session: the wall
  // stamps above are cached to the millisecond, too coarse to tell a session
  // that carried traffic right after it began from one that did not.
  std::atomic<bool> received_authenticated{false};
  std::atomic<bool> active{true};
  // The node keeps what its peer's failure withdrew, for this session: the
  // receive path then tells the liveness table of a packet before handling
  // it, so the recovery gives it back first.
  std::atomic<bool> peer_withdrawn{false};

  const SecretKey32& route_hop_send_key() const { return rh_send_; }
  const SecretKey32& route_hop_receive_key() const { return rh_receive_; }
  std::atomic<uint64_t> hop_send_counter{0};
  // Sequence numbers of the session's control packets, which carry no
  // stream (the all-ones stream id).
  std::atomic<uint64_t> control_sequence{0};
  HopWindow hop_window;

 private:
  MeshPeerSession(const SessionKeys& keys, PeerEndpoint endpoint, uint64_t pool_capacity, bool reliable,
                  std::shared_ptr<const Clock> clock);
  bool open_and_check(const ParsedPacket& packet, std::span<uint8_t> plain);
  bool decrypt_to(const ParsedPacket& packet, std::span<uint8_t> plain);
  bool check_replay(uint64_t nonce_counter);
  void touch(std::optional<uint64_t> unix_now = std::nullopt);

  SessionCipher receive_cipher_;
  std::mutex replay_mu_;
  ReplayWindow replay_;
  const uint32_t nonce_prefix_;
  std::shared_ptr<StreamTable> streams_;
  std::shared_ptr<PacketPool> pool_;
  const uint64_t session_id_;
  mutable std::mutex ids_mu_;
  std::vector<uint64_t> stream_ids_;
  SecretKey32 rh_send_;
  SecretKey32 rh_receive_;
  const PeerEndpoint endpoint_;
  const bool reliable_;
};

// Splits a data packet's plaintext into its `event_count` u32-length-prefixed
// events; nothing unless the records fill the plaintext exactly.
std::optional<std::vector<SharedBytes>> split_events(const SharedBytes& plaintext, uint16_t event_count);

}  // namespace orv::wire
