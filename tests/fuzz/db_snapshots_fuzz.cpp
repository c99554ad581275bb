// Snapshots, bundles and checkpoints come from hosts and disks: any bytes
// are decoded or refused, and a count read from them never makes a decoder
// reserve more than its cap.
#include <cstddef>
#include <cstdint>
#include <span>

#include "db/checkpoint.h"
#include "db/memories.h"
#include "db/orvdb.h"
#include "db/tasks.h"
#include "db/workflow.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(db_snapshots_fuzz, data, size) {
  std::span<const uint8_t> in(data, size);
  (void)orv::db::TasksTraits::decode_state(in);
  (void)orv::db::MemoriesTraits::decode_state(in);
  (void)orv::db::WorkflowTraits::decode_state(in);
  if (auto b = orv::db::OrvDbBundle::decode(in); b) {
    // What decodes survives an encode and a decode unchanged (the input
    // itself may spell a varint in more bytes than needed).
    auto again = orv::db::OrvDbBundle::decode(b->encode());
    if (!again || again->encode() != b->encode()) __builtin_trap();
  }
  (void)orv::db::DaduzoCheckpoint::decode(in, 5);
  return 0;
}
