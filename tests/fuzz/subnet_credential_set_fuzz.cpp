// Presented credential sets: decode or refuse with a decode code, re-encode
// to the same bytes, and verify against a fixed authority without crashing.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "fuzz_target.h"
#include "subnet/credential_set.h"

ORV_FUZZ_TARGET(subnet_credential_set_fuzz, data, size) {
  using namespace orv::subnet;
  auto set = SubnetCredentialSet::decode(std::span<const uint8_t>(data, size));
  if (!set) return 0;
  auto again = set->encode();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) orv::bug("set re-encoding differs");
  if (set->grant.rights < 1 || set->grant.rights > 7 || set->grant.not_before >= set->grant.not_after) {
    orv::bug("decode accepted a bad grant");
  }
  static SubnetFloorState floors;
  SubnetAuthority authority;
  authority.id = set->grant.authority;
  authority.roots = {set->grant.issuer_key, set->grant.subject};
  authority.maximum_grant_lifetime_secs = UINT64_MAX;
  (void)set->verify(set->grant.subject, authority, set->grant.topology_epoch, floors, set->grant.not_before);
  (void)set->digest();
  return 0;
}
