// Reads arbitrary bytes as a pin file. Whatever is accepted must write back
// to a text that reads to the same map (and writes the same text again);
// whatever is refused must carry the reader's message and position.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "sdk/pin_store.h"

ORV_FUZZ_TARGET(pin_file_fuzz, data, size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pins = orv::sdk::parse_pin_file(text);
  if (!pins) {
    if (pins.error().empty()) std::abort();
    return 0;
  }
  std::string written = orv::sdk::serialize_pin_file(*pins);
  auto again = orv::sdk::parse_pin_file(written);
  if (!again || *again != *pins) std::abort();
  if (orv::sdk::serialize_pin_file(*again) != written) std::abort();
  for (const auto& [key, state] : *pins) (void)orv::sdk::CapabilityId::parse(key);
  return 0;
}
