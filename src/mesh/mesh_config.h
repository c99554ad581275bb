// The configuration record a mesh node is built from and keeps for its whole
// life. The faces fill the fields that have face keys; everything else keeps
// the defaults below.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/secret.h"
#include "common/socket_addr.h"
#include "mesh/duration.h"
#include "mesh/org/subnet_config.h"
#include "mesh/traversal/traversal.h"
#include "org/replay_guard.h"
#include "subnet/authority.h"
#include "subnet/subnet_id.h"
#include "subnet/subnet_policy.h"

namespace orv::mesh {

using namespace std::chrono_literals;

struct MeshConfig {
  // Addresses, keys and identity.
  SocketAddr bind_addr;
  SecretKey32 psk;
  bool identity_seeded = false;
  std::optional<SecretKey32> static_secret;
  std::optional<SocketAddr> reflex_override;
  uint64_t recv_buffer_size = 262'144;
  uint64_t send_buffer_size = 262'144;

  // Sessions, handshakes and timers.
  Duration heartbeat_interval = 5s;
  Duration session_timeout = 30s;
  Duration handshake_timeout = 5s;
  uint64_t handshake_retries = 3;
  Duration membership_timeout = 5s;
  uint32_t membership_attempts = 3;
  Duration capability_gc_interval = 60s;
  uint32_t identity_proof_attempts = 3;
  Duration nat_reprobe_interval = 150s;
  Duration announce_min_interval = 10s;
  // Announcements: the node re-announces itself every interval, with a
  // lifetime of twice the larger of the two (at least 1 s); never disables it.
  Duration reannounce_interval = 150s;
  Duration reannounce_min_interval = 10s;
  // A burst of announcement-trigger changes settles this long before one
  // rebroadcast; never switches the re-announcing on changes off.
  Duration liveness_debounce = 100ms;
  Duration identity_proof_timeout = 2s;
  Duration long_sweep_interval = 300s;  // also the idle limit of a stream
  Duration liveness_tick = 100ms;
  Duration relay_upkeep_timeout = 250ms;
  // Least time between two triggered pingwave broadcasts (after a session
  // came up, on liveness refreshes); never sends none. No face key.
  Duration pingwave_spacing = 250ms;
  Duration channel_upkeep_interval = 30s;
  Duration membership_refresh_interval = 60s;
  Duration routed_send_timeout = 30s;
  TraversalSettings traversal;  // NAT traversal: no face key sets these

  // Router, pools and admission limits.
  uint64_t packet_pool_size = 64;
  uint64_t router_limit = 1024;
  uint64_t router_max_hops = 16;
  org::AdmissionReplayConfig admission_replay;
  uint64_t admission_rate_capacity = 4096;
  uint32_t admission_rate_burst = 64;
  uint32_t admission_rate_refill = 8;
  uint64_t max_streams_per_session = 4096;

  // Behaviour switches, shards and subnets.
  uint16_t num_shards = 4;
  bool require_signed_capabilities = true;
  bool auto_direct_upgrade = true;
  subnet::SubnetId subnet;
  std::optional<subnet::SubnetId> subnet_attachment;
  std::shared_ptr<const subnet::SubnetPolicy> subnet_policy;
  std::vector<SubnetExport> subnet_exports;
  std::vector<subnet::SubnetAuthority> subnet_authorities;
  std::optional<std::string> subnet_control_channel;  // a valid channel name
  std::optional<std::string> subnet_floor_dir;
  std::optional<std::string> node_authority_dir;
  bool emit_owner_cert = false;
  bool relay_cleanup = true;      // a lost peer is withdrawn from the other peers' routes (0x0C01)
  bool peer_loss_enabled = true;  // received 0x0C01 withdrawals are acted on
  bool sensing_enabled = false;  // the 0x0C02/0x0C03 branches and the sensing loop
  // Org-scoped sensing rows: audience attestations, and sensed planning for
  // the org clients bound to this node. Off, org rows are never attested.
  bool org_sensing_enabled = false;
  std::optional<std::array<uint8_t, 32>> sensing_owner_root;
  // How long a holder keeps this node's sensing registrations; each is sent
  // again every half of it. Also the longest interval one may ask for.
  Duration sensing_refresh_period = 30s;
  bool default_stream_reliable = false;
  bool announce_noise_pubkey = false;
  bool stream_ack_ranges = true;

  // Settings of the receive path.
  // Routed re-registration from another neighbour, and through the same
  // one; unset, they follow session_timeout and handshake_timeout.
  std::optional<Duration> address_change_idle_limit;
  std::optional<Duration> rehandshake_guard_time;
  uint64_t admission_serving_permits = 64;   // subnet admission requests served at once
  uint16_t auth_failure_limit = 16;          // 0xFFFF switches the limiter off
  Duration auth_failure_window = 60s;
  Duration auth_block_duration = 30s;
  // Each inbound shard queue holds at most this many events and payload
  // bytes; what does not fit is dropped and counted.
  uint64_t shard_queue_events = 65'536;
  uint64_t shard_queue_bytes = 64ull << 20;
  Duration subnet_admission_timeout = 5s;  // a request this node sends waits this long for its answer

  // Time source of pacing, liveness and expiry (tests drive a manual clock).
  std::shared_ptr<const Clock> clock = Clock::system();

  MeshConfig() = default;
  MeshConfig(SocketAddr bind, SecretKey32 key) : bind_addr(bind), psk(std::move(key)) {}
};

// Rules the faces cannot break but the core checks all the same: a zero
// heartbeat, session timeout, handshake attempt time or shard count would
// make a zero-period timer or a division by zero. "{field} must be > 0".
Result<void, std::string> check_config(const MeshConfig& config);

}  // namespace orv::mesh
