// Decodes arbitrary bytes as a migration message. A decoded message must
// encode back to exactly the bytes it was read from (trailing bytes are
// ignored by the reader, so the encoding is a prefix of the input).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compute/migration_message.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(compute_migration_message_fuzz, data, size) {
  using namespace orv::compute;
  auto m = decode_migration_message({data, size});
  if (!m) {
    if (m.error().text.empty()) std::abort();
    return 0;
  }
  auto bytes = encode_migration_message(*m);
  if (!bytes || bytes->size() > size || std::memcmp(bytes->data(), data, bytes->size()) != 0) std::abort();
  if (debug_migration_message(*m).empty()) std::abort();
  if (auto* ready = std::get_if<SnapshotReady>(&*m)) {
    if (ready->total_chunks == 0 || ready->total_chunks > kMaxTotalChunks || ready->chunk_index >= ready->total_chunks ||
        ready->snapshot_bytes.size() > kMaxSnapshotChunkSize) {
      std::abort();
    }
  }
  return 0;
}
