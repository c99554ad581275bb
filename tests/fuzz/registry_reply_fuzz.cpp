// Registry reply decoding: never crashes or allocates past what the bytes
// can hold; a decoded reply encodes to bytes that decode to the same reply,
// and its diagnostic text is stable across the round trip.
#include <cstdint>
#include <cstdlib>

#include "fuzz_target.h"
#include "rpc_clients/query_records.h"

ORV_FUZZ_TARGET(registry_reply_fuzz, data, size) {
  using namespace orv::rpc;
  auto r = orv::codec::decode<RegistryResponse>(std::span<const uint8_t>(data, size));
  if (!r) return 0;
  std::vector<uint8_t> again;
  if (!orv::codec::encode(*r, again)) std::abort();
  if (again.size() > size) std::abort();
  auto back = orv::codec::decode<RegistryResponse>(again);
  if (!back) std::abort();
  if (diagnostic_text(*back) != diagnostic_text(*r)) std::abort();
  std::vector<uint8_t> third;
  if (!orv::codec::encode(*back, third) || third != again) std::abort();
  return 0;
}
