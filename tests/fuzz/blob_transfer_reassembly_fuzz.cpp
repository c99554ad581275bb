// Feeds the requester's reassembly arbitrary lists of (sequence, events)
// from the holder and from a stranger. The entry must end at most once, with
// bytes that hash to what was asked for or with an error, and the engine's
// table must stay consistent.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/hash.h"
#include "fuzz_target.h"
#include "transfer/blob_transfer.h"

ORV_FUZZ_TARGET(blob_transfer_reassembly_fuzz, data, size) {
  using namespace orv;
  using namespace orv::transfer;
  constexpr uint64_t kHolder = 1, kStranger = 2, kStream = 0x2000000000000009ULL;
  auto clock = std::make_shared<ManualClock>();
  auto engine = std::make_shared<BlobTransfer>(std::weak_ptr<MeshNode>(), nullptr, clock, BlobTransferLimits{});
  // The first 8 bytes name the expected content: its BLAKE3 is the hash.
  size_t at = std::min<size_t>(size, 8);
  auto reply = engine->register_pending(kHolder, kStream, hash::blake3({data, at}));
  // Then frames: [peer bit + sequence byte][event count][per event: length byte, bytes].
  while (at + 2 <= size) {
    uint8_t tag = data[at++];
    uint8_t count = data[at++] % 4;
    std::vector<wire::SharedBytes> events;
    for (uint8_t i = 0; i < count && at < size; ++i) {
      const uint8_t want = data[at++];
      size_t len = std::min<size_t>(want, size - at);
      events.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(data + at, len)));
      at += len;
    }
    engine->on_frame(tag & 0x80 ? kStranger : kHolder, kStream, tag & 0x7F, events);
  }
  if (auto done = reply.try_take(); done && *done && **done) {
    if (engine->pending_count() != 0) std::abort();
    const BlobBytes& bytes = ***done;
    if (hash::blake3(*bytes) != hash::blake3({data, std::min<size_t>(size, 8)})) std::abort();
  } else if (!reply.is_ready() && engine->pending_count() != 1) {
    std::abort();
  }
  return 0;
}
