// The floor store file ("enrollment.snapshot"): decode or refuse as corrupt;
// the entries of a decoded file encode back to the same file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "fuzz_target.h"
#include "subnet/floor_store.h"

ORV_FUZZ_TARGET(subnet_floor_store_fuzz, data, size) {
  using namespace orv::subnet;
  auto facts = decode_floor_store(std::span<const uint8_t>(data, size));
  if (!facts) {
    if (facts.error().message != "subnet floor store is corrupt") orv::bug("unexpected refusal");
    return 0;
  }
  auto again = encode_floor_store(*facts);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) orv::bug("store re-encoding differs");
  return 0;
}
