// Parses arbitrary text as a capability id. A parsed id's provider is
// canonical (canonicalising it again changes nothing), its display form
// holds the capability verbatim, and a refusal names the input unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "sdk/capability_id.h"

ORV_FUZZ_TARGET(capability_id_fuzz, data, size) {
  using orv::sdk::CapabilityId;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = CapabilityId::parse(text);
  if (!id) {
    if (id.error().input != text) std::abort();
    (void)id.error().to_string();
  } else {
    if (orv::sdk::canonical_provider(id->provider) != id->provider) std::abort();
    std::string shown = id->display();
    if (shown.size() < id->capability.size() ||
        shown.compare(shown.size() - id->capability.size(), std::string::npos, id->capability) != 0) {
      std::abort();
    }
    // The canonical provider holds no slash when the input's provider half
    // held none, so the display form parses back to the same id.
    auto again = CapabilityId::parse(shown);
    if (!again || *again != *id) std::abort();
  }
  (void)orv::sdk::stable_hash(CapabilityId::make(text, text));
  return 0;
}
