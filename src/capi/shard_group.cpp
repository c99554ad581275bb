/*
 * Copies the caller's ids into a heap record, handing it out through `out` only after the argument
 * checks have passed, and deletes it when the caller gives it back.
 */
#include "capi/shard_group.h"

#include <cstdint>

#include "capi/boundary.h"
#include "capi/status.h"
#include "orv/orv.h"

extern "C" {

ORV_API int32_t orv_shard_group_new(const uint64_t* shard_task_ids, size_t count, uint64_t reduce_task_id,
                                    ShardGroup** out) {
  return orv::capi::ffi_boundary("orv_shard_group_new", [&]() -> int32_t {
    if (out == nullptr) return orv::capi::kNullArgument;
    if (shard_task_ids == nullptr && count != 0) return orv::capi::kNullArgument;
    // No array of that many ids exists: a count past it is a wrapped one.
    if (count > static_cast<size_t>(PTRDIFF_MAX) / sizeof(uint64_t)) return orv::capi::kNullArgument;
    auto* group = orv::capi::new_plain_record<ShardGroup>();
    // Order and repeats are kept, and the caller may release its array once this call returns; a
    // null array with count 0 gives an empty group.
    if (count != 0) group->shard_task_ids.assign(shard_task_ids, shard_task_ids + count);
    group->reduce_task_id = reduce_task_id;
    *out = group;
    return orv::capi::kOk;
  });
}

ORV_API void orv_shard_group_free(ShardGroup* group) {
  if (!orv::capi::handle_of_kind(group)) return;
  orv::capi::untag_record(*group);
  delete group;
}

}  // extern "C"
