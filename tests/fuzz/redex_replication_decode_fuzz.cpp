// Replication message decoding and routing: never crashes; whatever decodes
// encodes back to bytes that decode to the same message, and routing it to
// a node with one runtime queues it only for that runtime's channel.
#include <cstdint>
#include <cstdlib>

#include "fuzz_target.h"
#include "redex/replication_messages.h"
#include "redex/replication_routing.h"

ORV_FUZZ_TARGET(redex_replication_decode_fuzz, data, size) {
  using namespace orv::redex;
  static const ChannelId kKnown = derive_redex_channel_id("fuzz/known");
  static auto registry = [] {
    auto r = std::make_shared<ReplicationRuntimeRegistry>();
    r->insert(kKnown, std::make_shared<ReplicationRuntimeHandle>(RedexReplicationConfig{}, nullptr));
    return r;
  }();
  static ReplicationReceivers receivers;
  static const bool added = (receivers.install(registry), true);
  (void)added;

  auto m = decode_replication_message(7, std::span<const uint8_t>(data, size));
  if (!m) return 0;
  std::vector<uint8_t> bytes;
  if (auto* h = std::get_if<Heartbeat>(&m->body)) bytes = encode_heartbeat(*h);
  if (auto* q = std::get_if<SyncRequest>(&m->body)) bytes = encode_sync_request(*q);
  if (auto* r = std::get_if<SyncResponse>(&m->body)) bytes = encode_sync_response(*r);
  if (auto* e = std::get_if<SyncError>(&m->body)) bytes = encode_sync_error(*e);
  auto again = decode_replication_message(7, bytes);
  if (!again || !(again->body == m->body)) std::abort();

  const bool queued = receivers.route(*m);
  if (queued != (m->channel() == kKnown)) std::abort();
  // Keep the queues from filling so later inputs still exercise routing.
  auto handle = registry->find(kKnown);
  while (handle->requests.try_receive()) {
  }
  while (handle->answers.try_receive()) {
  }
  return 0;
}
