// The subnet entries of a node's configuration as both faces write them,
// and their conversion into the node's records: authority entries, named
// exports and the export map construction builds from them. Every failure
// is one subnet refusal code ("subnet:" + its name when shown).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "subnet/authority.h"
#include "subnet/subnet_error.h"
#include "subnet/subnet_id.h"

namespace orv::mesh {

using subnet::SubnetError;

struct SubnetAuthorityEntry {
  std::string authority_hex;
  std::vector<std::string> root_hexes;
  uint64_t maximum_grant_lifetime_secs = 0;
};

enum class SubnetExportAccess : uint8_t { SameOrg = 0, Granted = 1 };

// One named export entry; `levels` already checked to be 0..255 by the face.
struct SubnetExportEntry {
  std::string name;
  std::string access;
  std::string authority_hex;
  std::vector<uint8_t> levels;
  uint32_t topology_epoch = 0;
};

struct SubnetExport {
  std::string name;
  subnet::Key32 authority{};
  subnet::SubnetId subnet;
  uint32_t topology_epoch = 0;
  SubnetExportAccess access = SubnetExportAccess::SameOrg;
  bool operator==(const SubnetExport&) const = default;
};

using SubnetExportMap = std::map<std::string, SubnetExport>;

// invalid_id_hex for an authority or root that is not 64 hex digits.
Result<subnet::SubnetAuthority, SubnetError> parse_subnet_authority(const SubnetAuthorityEntry& entry);
// Per entry, in list order: duplicate_authority, empty_authority_roots,
// duplicate_authority_root, zero_grant_lifetime.
Result<void, SubnetError> validate_subnet_authorities(std::span<const subnet::SubnetAuthority> authorities);
// invalid_access, then invalid_id_hex, then path_too_deep.
Result<SubnetExport, SubnetError> parse_subnet_export(const SubnetExportEntry& entry);
// The exports by name, in list order: empty_export_name, duplicate_export_name.
Result<SubnetExportMap, SubnetError> build_export_map(std::span<const SubnetExport> exports);

}  // namespace orv::mesh
