// The consumer-side duplicate filter for entries read from the bus's Redis
// streams, as a C handle.
#include <memory>
#include <mutex>

#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/handle.h"
#include "capi/status.h"
#include "orv/orv.h"
#include "redis/redis_dedup.h"

// Never freed (see handle.h). `filter` is released by the free that drained
// the calls; every filter operation holds `mu`.
struct OrvRedisDedupHandle {
  orv::capi::HandleState state;
  std::mutex mu;
  std::unique_ptr<orv::redis::RedisStreamDedup> filter;
};

namespace orv::capi {
namespace {

size_t dedup_capacity(size_t requested) {
  if (requested == 0) return redis::RedisStreamDedup::kDefaultCapacity;
  return std::min(requested, redis::RedisStreamDedup::kMaxCapacity);
}

// Runs `op` on the filter under the lock; `closed` when the handle is null or
// closed.
template <class T, class Op>
T with_filter(OrvRedisDedupHandle* h, T closed, Op op) {
  if (h == nullptr) return closed;
  HandleEntry entry(h);
  if (!entry) return closed;
  std::lock_guard lock(h->mu);
  return op(*h->filter);
}

}  // namespace
}  // namespace orv::capi

extern "C" {

ORV_API OrvRedisDedupHandle* orv_redis_dedup_new(size_t capacity) {
  return orv::capi::ffi_boundary("orv_redis_dedup_new", [&] {
    auto* h = orv::capi::new_record<OrvRedisDedupHandle>();
    h->filter = std::make_unique<orv::redis::RedisStreamDedup>(orv::capi::dedup_capacity(capacity));
    return h;
  });
}

ORV_API int32_t orv_redis_dedup_is_duplicate(OrvRedisDedupHandle* handle, const char* dedup_id) {
  return orv::capi::ffi_boundary("orv_redis_dedup_is_duplicate", [&]() -> int32_t {
    using namespace orv::capi;
    if (handle == nullptr || dedup_id == nullptr) return kNullArgument;
    std::string_view id = c_text(dedup_id);
    if (!is_utf8(id)) return kNotUtf8;
    // A closed handle answers -1 here: this family has no "closed" code.
    return with_filter<int32_t>(handle, kNullArgument,
                                [&](orv::redis::RedisStreamDedup& f) { return f.is_duplicate(id) ? 1 : 0; });
  });
}

ORV_API size_t orv_redis_dedup_len(OrvRedisDedupHandle* handle) {
  return orv::capi::ffi_boundary("orv_redis_dedup_len", [&] {
    return orv::capi::with_filter<size_t>(handle, 0, [](orv::redis::RedisStreamDedup& f) { return f.len(); });
  });
}

ORV_API size_t orv_redis_dedup_capacity(OrvRedisDedupHandle* handle) {
  return orv::capi::ffi_boundary("orv_redis_dedup_capacity", [&] {
    return orv::capi::with_filter<size_t>(handle, 0, [](orv::redis::RedisStreamDedup& f) { return f.capacity(); });
  });
}

ORV_API int32_t orv_redis_dedup_is_empty(OrvRedisDedupHandle* handle) {
  return orv::capi::ffi_boundary("orv_redis_dedup_is_empty", [&] {
    return orv::capi::with_filter<int32_t>(handle, orv::capi::kNullArgument,
                                           [](orv::redis::RedisStreamDedup& f) { return f.is_empty() ? 1 : 0; });
  });
}

ORV_API void orv_redis_dedup_clear(OrvRedisDedupHandle* handle) {
  orv::capi::ffi_boundary("orv_redis_dedup_clear", [&] {
    (void)orv::capi::with_filter<int>(handle, 0, [](orv::redis::RedisStreamDedup& f) {
      f.clear();
      return 0;
    });
  });
}

ORV_API void orv_redis_dedup_free(OrvRedisDedupHandle* handle) {
  orv::capi::ffi_boundary("orv_redis_dedup_free", [&] {
    if (handle == nullptr) return;
    if (orv::capi::close_record(handle) != orv::capi::CloseOutcome::Drained) return;
    std::lock_guard lock(handle->mu);
    handle->filter.reset();
  });
}

}  // extern "C"
