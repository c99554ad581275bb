/*
 * verify_fact decodes a signed control fact, finds its authority, and applies it either to the
 * floor state or to one of the tables. A floor that takes effect then evicts the admissions it
 * overrules; the other facts need a listed root's signature and replace only a held fact with a
 * lower sequence. fact_result_word packs the outcome into 16 bits.
 */
#include "subnet/subnet_control.h"

#include <algorithm>
#include <cstring>

namespace orv::subnet {
namespace {

template <class Fact>
bool insert_if_newer(ShardedMap<FactTables::Key, Fact>& table, const Fact& fact) {
  bool created = false;
  return table.with_entry_locked(
      FactTables::key_of(fact.head),
      [&] {
        // A new entry is a copy of the fact and so has the same sequence; without this flag the
        // test below would report it as stale.
        created = true;
        return fact;
      },
      [&](Fact& held) {
        if (created) return true;
        // An equal sequence is stale too: with 5 held, another 5 changes nothing and 6 replaces
        // it.
        if (held.sequence >= fact.sequence) return false;
        held = fact;
        return true;
      });
}

template <class Fact>
std::optional<Fact> lookup(const ShardedMap<FactTables::Key, Fact>& table, const FactTables::Key& key) {
  return table.get(key);
}

}  // namespace

// Packs 32 + 4 + 4 bytes. The signer is left out, so facts from different roots for one scope and
// epoch compete for the same entry.
FactTables::Key FactTables::key_of(const FactHead& head) {
  Key k{};
  std::memcpy(k.data(), head.authority.data(), 32);
  store_le(k.data() + 32, head.topology_epoch);
  store_le(k.data() + 36, head.scope.value());
  return k;
}

bool FactTables::apply_descriptor(const Descriptor& f) { return insert_if_newer(descriptors_, f); }
bool FactTables::apply_gateway_advertisement(const GatewayAdvertisement& f) { return insert_if_newer(gateways_, f); }
bool FactTables::apply_export_policy(const ExportPolicy& f) { return insert_if_newer(export_policies_, f); }

std::optional<Descriptor> FactTables::descriptor(const Key& key) const { return lookup(descriptors_, key); }
std::optional<GatewayAdvertisement> FactTables::gateway_advertisement(const Key& key) const {
  return lookup(gateways_, key);
}
std::optional<ExportPolicy> FactTables::export_policy(const Key& key) const { return lookup(export_policies_, key); }

// The low byte is 0 for not applied, 1 for applied and 2 for an error; the high byte holds the
// kind or the error code. Kind 3 applied gives 0x0301, and error 5 gives 0x0502.
uint16_t fact_result_word(const Result<FactOutcome, SubnetError>& result) noexcept {
  if (!result) return static_cast<uint16_t>(code(result.error()) << 8 | 2);
  return static_cast<uint16_t>(static_cast<uint16_t>(result->kind) << 8 | (result->applied ? 1 : 0));
}

Result<FactOutcome, SubnetError> SubnetControl::verify_fact(std::span<const uint8_t> bytes,
                                                            std::span<const SubnetAuthority> authorities,
                                                            FactTables& tables, SubnetFloorState& floors,
                                                            AdmissionRecords& admissions, SubnetFloorStore* store,
                                                            uint64_t now) {
  auto decoded = decode_fact(bytes);
  if (!decoded) return fail(decoded.error());
  const SubnetControlFact& fact = *decoded;
  const FactKind kind = fact_kind(fact);
  const SubnetAuthority* authority = find_authority(authorities, fact_head(fact).authority);
  if (!authority) return fail(SubnetError::unknown_authority);

  // Floors return from this branch, so changes to the root and signature checks further down do
  // not affect them.
  if (kind == FactKind::RevocationFloor || kind == FactKind::SubjectFloor) {
    SubnetFloorState::Persist persist;
    // Appends the bytes as received, not a new encoding. The lambda captures by reference and must
    // not be kept beyond this call.
    if (store) persist = [&] { return store->append(bytes); };
    Result<bool, SubnetError> applied = kind == FactKind::RevocationFloor
                                            ? floors.apply_subnet_floor(std::get<SubnetFloor>(fact), *authority, persist)
                                            : floors.apply_subject_floor(std::get<SubjectFloor>(fact), *authority, persist);
    if (!applied) return fail(applied.error());
    if (!*applied) return FactOutcome{kind, false};
    if (kind == FactKind::RevocationFloor) {
      // Eviction follows the floor change. An admission stored after this sweep sees the changed
      // version in verify_presentation and checks itself again.
      admissions.evict_below_generation(authority->id, floors.floor_generation(authority->id));
    } else {
      const auto& f = std::get<SubjectFloor>(fact);
      admissions.evict_subject(authority->id, f.subject, floors);
    }
    return FactOutcome{kind, true};
  }

  if (authority->roots.empty()) return fail(SubnetError::unknown_authority);
  const FactHead& head = fact_head(fact);
  // The signature only proves that the named signer signed; this lookup makes that signer one of
  // the authority's roots.
  if (std::find(authority->roots.begin(), authority->roots.end(), head.signer) == authority->roots.end()) {
    return fail(SubnetError::issuer_not_authorized);
  }
  if (!fact_signature_valid(fact)) return fail(SubnetError::invalid_signature);
  if (auto* g = std::get_if<GatewayAdvertisement>(&fact)) {
    if (auto bad = check_window(now, g->not_before, g->not_after)) return fail(*bad);
    return FactOutcome{kind, tables.apply_gateway_advertisement(*g)};
  }
  if (auto* e = std::get_if<ExportPolicy>(&fact)) {
    if (auto bad = check_window(now, e->not_before, e->not_after)) return fail(*bad);
    return FactOutcome{kind, tables.apply_export_policy(*e)};
  }
  // Only a descriptor can be left here; a new kind without its own branch above would make
  // std::get throw.
  return FactOutcome{kind, tables.apply_descriptor(std::get<Descriptor>(fact))};
}

}  // namespace orv::subnet
