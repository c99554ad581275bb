// The JSON files of a node authority directory: the membership file and the
// revocation state file decode or are refused with a message, and the floors
// of a decoded state file render to a file that reads back to them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "fuzz_target.h"
#include "org/owner_membership.h"
#include "org/revocation_state_file.h"

ORV_FUZZ_TARGET(org_authority_files_fuzz, data, size) {
  using namespace orv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = json::read<org::NodeAuthorityConfig>(text)) {
    org::FloorsMap none;
    (void)org::OwnerMembership::validate_at(*m, m->owner_cert.member, none, m->owner_cert.not_before);
  } else if (m.error().message.empty()) {
    bug("refusal without a message");
  }
  auto state = json::read<org::PersistedStateFile>(text);
  if (!state) return 0;
  auto floors = org::floors_of(*state);
  if (!floors) return 0;
  auto back = json::read<org::PersistedStateFile>(org::render_state_file(*floors));
  if (!back || back->version != 1 || org::floors_of(*back).value() != *floors) bug("floors did not read back");
  return 0;
}
