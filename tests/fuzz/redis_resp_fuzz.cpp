// What a Redis server or a stream's writer hands us: RESP replies (fed in
// arbitrary pieces, under small limits), connection URLs and event records.
// None may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "fuzz_target.h"
#include "redis/event_record.h"
#include "redis/redis_url.h"
#include "redis/resp_reader.h"

ORV_FUZZ_TARGET(redis_resp_fuzz, data, size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t mode = data[0];

  orv::redis::RespLimits limits;
  limits.max_bulk_len = 64 + (mode & 0x3f) * 16;
  limits.max_array_len = 4 + (mode & 0x0f);
  orv::redis::RespReader reader(limits);
  // Split points come from the input too, so partial headers are exercised.
  const size_t step = 1 + (mode >> 4);
  for (size_t at = 0; at < all.size(); at += step) {
    if (!reader.feed(all.substr(at, step))) break;
    bool stop = false;
    for (;;) {
      auto r = reader.next();
      if (!r) {
        stop = true;
        break;
      }
      if (!*r) break;
    }
    if (stop) break;
  }

  (void)orv::redis::parse_url(all);
  // Reading a record of the writer's own layout takes a shortcut, which must
  // end where the full reader does.
  if (orv::redis::read_event_record(all) != orv::redis::detail::read_event_record_parsed(all)) __builtin_trap();
  // The fast JSON check may only say yes where the reader agrees.
  if (orv::redis::detail::certainly_one_json_value(all, 8)) {
    orv::json::ParseOptions o;
    o.duplicates = orv::json::DuplicateKeys::KeepAll;
    o.max_depth = 8;
    auto v = orv::json::parse(all, o);
    if (!v || v->span().begin != 0 || v->span().end != all.size()) __builtin_trap();
  }
  return 0;
}
