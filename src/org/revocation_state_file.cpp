/*
 * Converts revocation floors between the JSON state file and the in-memory map. Reading goes from
 * decode_json to floors_of, which turns the entry list into a map; render_state_file goes the
 * other way. Both directions share the 64-byte key, org bytes first, that floor_key builds and
 * floor_org and floor_member split.
 */
#include "org/revocation_state_file.h"

#include <cstring>

#include "identity/entity_id_json.h"

namespace orv::org {

FloorKey floor_key(const OrgId& org, const EntityId& member) {
  FloorKey k;
  std::memcpy(k.data(), org.data(), 32);
  std::memcpy(k.data() + 32, member.data(), 32);
  return k;
}

OrgId floor_org(const FloorKey& key) { return OrgId(std::span<const uint8_t, 32>(key.data(), 32)); }
EntityId floor_member(const FloorKey& key) { return EntityId(std::span<const uint8_t, 32>(key.data() + 32, 32)); }

uint32_t floor_of(const FloorsMap& floors, const OrgId& org, const EntityId& member) {
  auto it = floors.find(floor_key(org, member));
  return it == floors.end() ? 0 : it->second;
}

void decode_json(const json::Node& n, PersistedFloor& out) {
  json::RecordReader r(n, "struct PersistedFloor", 3);
  out.org = r.required<OrgId>("org");
  out.member = r.required<EntityId>("member");
  out.floor = r.required<uint32_t>("floor");
  r.deny_unknown();
}

void decode_json(const json::Node& n, PersistedStateFile& out) {
  json::RecordReader r(n, "struct PersistedStateFile", 2);
  out.version = r.required<uint32_t>("version");
  out.floors = r.required<std::vector<PersistedFloor>>("floors");
  r.deny_unknown();
}

Result<FloorsMap, std::string> floors_of(const PersistedStateFile& file) {
  FloorsMap floors;
  for (const PersistedFloor& f : file.floors) {
    if (f.floor == 0) continue;
    // emplace never overwrites, so a repeated pair is refused even when both floors are equal.
    if (!floors.emplace(floor_key(f.org, f.member), f.floor).second) return fail(std::string(kDuplicateFloorEntry));
  }
  return floors;
}

std::string render_state_file(const FloorsMap& floors) {
  std::string out = "{\"version\":1,\"floors\":[";
  bool first = true;
  // Map order makes equal maps render to identical text. An empty map gives an empty floors array.
  for (const auto& [key, floor] : floors) {
    if (!first) out += ',';
    first = false;
    // Hex and decimal digits need no JSON escaping.
    out += "{\"org\":\"" + floor_org(key).to_hex() + "\",\"member\":\"" + floor_member(key).to_hex() +
           "\",\"floor\":" + std::to_string(floor) + "}";
  }
  out += "]}\n";
  return out;
}

}  // namespace orv::org
