// Sensing constraints parsing: never crashes, and the form it accepts is the
// canonical one, so accepted bytes are exactly what the map writes back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "sensing/interest.h"

ORV_FUZZ_TARGET(sensing_constraints_fuzz, data, size) {
  using namespace orv::sensing;
  std::span<const uint8_t> in(data, size);
  auto c = SensingConstraints::parse(in);
  if (!c) {
    if (c.error().code > 5) std::abort();
    return 0;
  }
  auto back = c->canonical_bytes();
  if (back != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  return 0;
}
