// "revocation-state.json": the persisted revocation floors of a node, one per
// (org, member) pair: the lowest certificate generation still honoured.
//
//   {"version": 1, "floors": [{"org": "<64 hex>", "member": "<64 hex>",
//                              "floor": <u32>}, ...]}
//
// Both records are also read in array form; unknown, repeated and missing
// fields and trailing text are refused with the reader's texts. Floor 0 means
// no floor and is skipped before the duplicate check; two non-zero entries
// for one pair make the file corrupt.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_record.h"
#include "identity/entity_id.h"

namespace orv::org {

using identity::EntityId;
using identity::OrgId;

// org id bytes then member id bytes, compared bytewise.
using FloorKey = std::array<uint8_t, 64>;
// Only non-zero floors; a published map is never changed in place.
using FloorsMap = std::map<FloorKey, uint32_t>;

FloorKey floor_key(const OrgId& org, const EntityId& member);
OrgId floor_org(const FloorKey& key);
EntityId floor_member(const FloorKey& key);
// The floor of the pair, 0 when none.
uint32_t floor_of(const FloorsMap& floors, const OrgId& org, const EntityId& member);

struct PersistedFloor {
  OrgId org;
  EntityId member;
  uint32_t floor = 0;
};

struct PersistedStateFile {
  uint32_t version = 0;
  std::vector<PersistedFloor> floors;
};

void decode_json(const json::Node& n, PersistedFloor& out);
void decode_json(const json::Node& n, PersistedStateFile& out);

inline constexpr uint32_t kStateFileVersion = 1;
inline constexpr std::string_view kDuplicateFloorEntry = "duplicate (org, member) floor entry";

// The floors of a parsed file in file order, zero floors skipped; a second
// non-zero entry for one pair gives kDuplicateFloorEntry.
Result<FloorsMap, std::string> floors_of(const PersistedStateFile& file);

// The file's text for a floors map: version 1, floors in key order.
std::string render_state_file(const FloorsMap& floors);

}  // namespace orv::org
