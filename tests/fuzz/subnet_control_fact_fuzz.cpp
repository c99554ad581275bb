// Subnet control facts from the control channel: decode or refuse with a
// code, re-encode a decoded fact to its bytes, and verify and apply it
// against a fixed authority without crashing or lowering anything.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "fuzz_target.h"
#include "subnet/subnet_control.h"

ORV_FUZZ_TARGET(subnet_control_fact_fuzz, data, size) {
  using namespace orv::subnet;
  std::span<const uint8_t> in(data, size);
  auto fact = decode_fact(in);
  if (!fact) {
    if (fact.error() != SubnetError::invalid_format && fact.error() != SubnetError::invalid_rights &&
        fact.error() != SubnetError::invalid_validity_window) {
      orv::bug("unexpected decode refusal");
    }
    return 0;
  }
  auto again = encode_fact(*fact);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) orv::bug("fact re-encoding differs");
  static FactTables tables;
  static SubnetFloorState floors;
  static AdmissionRecords admissions;
  SubnetAuthority authority;
  authority.id = fact_head(*fact).authority;
  authority.roots.push_back(fact_head(*fact).signer);
  authority.maximum_grant_lifetime_secs = 1;
  std::vector<SubnetAuthority> authorities{authority};
  const uint32_t before = floors.effective_subnet_floor(authority.id, fact_head(*fact).topology_epoch,
                                                        fact_head(*fact).scope);
  (void)SubnetControl::verify_fact(in, authorities, tables, floors, admissions, nullptr, 1'700'000'000);
  if (floors.effective_subnet_floor(authority.id, fact_head(*fact).topology_epoch, fact_head(*fact).scope) < before) {
    orv::bug("a floor went down");
  }
  return 0;
}
