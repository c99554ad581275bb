/*
 * Checks adapter settings one rule after another and returns at the first that fails, so the order
 * of the tests decides which text a configuration with several faults gets. The role's key comes
 * first, then counts, timings and the receive queue. Nothing is changed or clamped, and success is
 * an empty result.
 */
#include "p2p/orv_adapter_config.h"

#include "wire/transport.h"

namespace orv::p2p {

std::string format_duration(Duration d) { return wire::format_deadline(d); }

Result<void, std::string> OrvAdapterConfig::validate() const {
  auto err = [](std::string text) -> Result<void, std::string> { return fail(std::move(text)); };
  if (role == AdapterRole::Responder && !static_keypair) return err("responder requires static_keypair");
  if (role == AdapterRole::Initiator && !peer_static_pubkey) return err("initiator requires peer_static_pubkey");
  if (num_shards == 0) return err("num_shards must be > 0");
  if (packet_pool_size == 0) return err("packet_pool_size must be > 0");
  if (packet_pool_size > kMaxPacketPoolSize)
    return err("packet_pool_size " + std::to_string(packet_pool_size) + " exceeds upper bound " +
               std::to_string(kMaxPacketPoolSize));
  if (handshake_retries > kMaxHandshakeRetries)
    return err("handshake_retries " + std::to_string(handshake_retries) + " exceeds upper bound " +
               std::to_string(kMaxHandshakeRetries));
  if (heartbeat_interval.count() <= 0) return err("heartbeat_interval must be > 0");
  if (heartbeat_interval < kMinHeartbeatInterval)
    return err("heartbeat_interval " + format_duration(heartbeat_interval) + " is below the 10ms minimum");
  // The heartbeat is at least 10ms by now, so a zero or negative timeout would also fail the next
  // rule; testing it first only gives it its own text.
  if (session_timeout.count() <= 0) return err("session_timeout must be > 0");
  if (session_timeout <= heartbeat_interval) return err("session_timeout must be > heartbeat_interval");
  // Not a face setting: a zero bound would drop every received event.
  if (receive_queue_capacity == 0) return err("receive_queue_capacity must be > 0");
  return {};
}

}  // namespace orv::p2p
