// The C record of a map-reduce fan-out description, built by
// orv_shard_group_new and read by the workflow exports. A plain record: no
// call holds it for long, so it has no in-flight counter and its free
// releases it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capi/handle.h"

struct ShardGroup {
  orv::capi::HandleTag tag;  // first, as in every handle record
  // When present, fan-out links every shard task under it. Groups built
  // through the C face have none.
  std::optional<uint64_t> parent_task_id;
  std::vector<uint64_t> shard_task_ids;  // in the order given
  uint64_t reduce_task_id = 0;
};
