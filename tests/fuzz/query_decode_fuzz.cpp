// Sentinel payloads from outside (a result row's payload is whatever bytes
// the chain held): each decoder reads or refuses without throwing or
// reserving what the input cannot hold, and a decoded record re-encodes to
// bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "fuzz_target.h"
#include "query/sentinel.h"

using namespace orv::query;

namespace {

template <class T, class D>
void round_trip(const std::optional<T>& v, D decode) {
  if (!v) return;
  const auto bytes = encode(*v);
  auto again = decode(std::span<const uint8_t>(bytes));
  // Doubles compare as bytes: a NaN is never equal to itself.
  if (!again || encode(*again) != bytes) orv::bug("a decoded sentinel record does not survive re-encoding");
}

}  // namespace

ORV_FUZZ_TARGET(query_decode_fuzz, data, size) {
  const std::span<const uint8_t> in(data, size);
  round_trip(decode_window(in), decode_window);
  round_trip(decode_aggregate(in), decode_aggregate);
  round_trip(decode_joined(in), decode_joined);
  return 0;
}
