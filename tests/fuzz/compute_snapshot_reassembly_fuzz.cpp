// Feeds the target's chunk reassembly a stream of chunks, clock steps,
// sweeps and removals for expected and unknown daemons. Memory held must
// stay under its caps, a completed snapshot must be the stored chunks in
// index order, and removing every daemon must leave nothing behind.
#include <cstdint>
#include <cstdlib>

#include "compute/migration_message.h"
#include "compute/snapshot_reassembly.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(compute_snapshot_reassembly_fuzz, data, size) {
  using namespace orv;
  using namespace orv::compute;
  auto clock = std::make_shared<ManualClock>();
  SnapshotReassemblyLimits limits;
  limits.max_pending_bytes = 20000;
  limits.max_total_pending_bytes = 30000;
  // Origins 0..3 are expected, 4..7 are strangers.
  SnapshotReassembler r([](uint64_t o) { return o < 4; }, clock, limits);
  size_t at = 0;
  while (at + 5 <= size) {
    const uint8_t op = data[at], a = data[at + 1], b = data[at + 2], c = data[at + 3], d = data[at + 4];
    at += 5;
    const uint64_t origin = a & 7;
    switch (op % 8) {
      case 0: clock->advance_ns(uint64_t{b} * 10'000'000'000ULL); break;
      case 1: r.sweep(); break;
      case 2: r.remove(origin); break;
      default: {
        const uint32_t total = (b % 5 == 4) ? kMaxTotalChunks + (b >> 4) : b % 5;
        const uint32_t index = c % 6;
        const size_t len = (d % 4 == 3) ? kMaxSnapshotChunkSize + (d >> 6) : size_t{d} * 31;
        std::vector<uint8_t> bytes(len, static_cast<uint8_t>(index));
        auto res = r.add(SnapshotChunk{origin, static_cast<uint64_t>(a >> 3), index, total, bytes});
        if (origin >= 4 && res) std::abort();
        if (res && *res) {
          // Every chunk of a test input is filled with its index, so the
          // whole snapshot must be non-decreasing.
          const auto& whole = **res;
          for (size_t i = 1; i < whole.size(); ++i) {
            if (whole[i] < whole[i - 1]) std::abort();
          }
        }
      }
    }
    if (r.pending_bytes() > limits.max_total_pending_bytes) std::abort();
  }
  for (uint64_t o = 0; o < 8; ++o) r.remove(o);
  if (r.pending_bytes() != 0 || r.daemon_count() != 0) std::abort();
  return 0;
}
