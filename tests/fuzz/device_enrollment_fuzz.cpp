// Arbitrary text as a device enrollment file: parsing either fails with its
// own detail or gives an enrollment whose written form parses back to the
// same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "sdk/device_enrollment.h"

ORV_FUZZ_TARGET(device_enrollment_fuzz, data, size) {
  using namespace orv::sdk;
  auto parsed = parse_device_enrollment(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  auto again = parse_device_enrollment(device_enrollment_text(*parsed));
  if (!again || again->device_seed != parsed->device_seed || !(again->chain == parsed->chain) ||
      again->rendezvous != parsed->rendezvous || again->enrolled_at != parsed->enrolled_at) {
    std::abort();
  }
  return 0;
}
