/*
 * Turns the hex and text fields of configuration entries into typed subnet records and checks them
 * as a group. The parse functions convert one entry each and know nothing of its neighbours; the
 * validate and build functions take the converted list and catch what only shows across it, such
 * as repeats. Each stops at its first failure, so the order of the checks decides which code is
 * reported.
 */
#include "mesh/org/subnet_config.h"

#include <algorithm>
#include <set>

#include "subnet/provisioning.h"

namespace orv::mesh {

Result<subnet::SubnetAuthority, SubnetError> parse_subnet_authority(const SubnetAuthorityEntry& entry) {
  subnet::SubnetAuthority out;
  auto id = subnet::decode_id_hex(entry.authority_hex);
  if (!id) return fail(id.error());
  out.id = *id;
  for (const auto& root : entry.root_hexes) {
    auto key = subnet::decode_id_hex(root);
    if (!key) return fail(key.error());
    out.roots.push_back(*key);
  }
  out.maximum_grant_lifetime_secs = entry.maximum_grant_lifetime_secs;
  return out;
}

Result<void, SubnetError> validate_subnet_authorities(std::span<const subnet::SubnetAuthority> authorities) {
  std::set<subnet::Key32> seen;
  for (const auto& a : authorities) {
    // Comes before the root checks: a repeated id whose second entry also lacks roots is reported
    // as duplicate_authority.
    if (!seen.insert(a.id).second) return fail(SubnetError::duplicate_authority);
    if (a.roots.empty()) return fail(SubnetError::empty_authority_roots);
    // A set drops repeats, so roots A, B, A give 2 against a list of 3 and are refused.
    std::set<subnet::Key32> roots(a.roots.begin(), a.roots.end());
    if (roots.size() != a.roots.size()) return fail(SubnetError::duplicate_authority_root);
    if (a.maximum_grant_lifetime_secs == 0) return fail(SubnetError::zero_grant_lifetime);
  }
  return {};
}

Result<SubnetExport, SubnetError> parse_subnet_export(const SubnetExportEntry& entry) {
  SubnetExport out;
  if (entry.access == "same_org" || entry.access == "sameOrg") {
    out.access = SubnetExportAccess::SameOrg;
  } else if (entry.access == "granted") {
    out.access = SubnetExportAccess::Granted;
  } else {
    return fail(SubnetError::invalid_access);
  }
  out.name = entry.name;
  auto id = subnet::decode_id_hex(entry.authority_hex);
  if (!id) return fail(id.error());
  out.authority = *id;
  auto path = subnet::pack_path(entry.levels);
  if (!path) return fail(path.error());
  out.subnet = *path;
  out.topology_epoch = entry.topology_epoch;
  return out;
}

Result<SubnetExportMap, SubnetError> build_export_map(std::span<const SubnetExport> exports) {
  SubnetExportMap map;
  for (const auto& e : exports) {
    if (e.name.empty()) return fail(SubnetError::empty_export_name);
    // emplace leaves an existing name untouched and returns false, so a later export cannot
    // replace an earlier one.
    if (!map.emplace(e.name, e).second) return fail(SubnetError::duplicate_export_name);
  }
  return map;
}

}  // namespace orv::mesh
