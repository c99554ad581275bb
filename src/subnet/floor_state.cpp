/*
 * Checks signed floor facts and folds them into in-memory tables that answer revocation queries.
 * Both apply methods follow one path: verify, take apply_mu_, compare with the held entry, persist
 * if the fact applies, change the table, then advance version_. Queries don't take apply_mu_; they
 * look up a scope and then its parents in the sharded maps. replay_fact sends stored bytes through
 * the same apply methods to rebuild the tables.
 */
#include "subnet/floor_state.h"

#include <algorithm>
#include <cstring>

namespace orv::subnet {

Result<void, SubnetError> verify_floor_fact(const SubnetControlFact& fact, const SubnetAuthority& authority) {
  const FactHead& head = fact_head(fact);
  if (head.authority != authority.id) return fail(SubnetError::wrong_authority);
  if (authority.roots.empty()) return fail(SubnetError::unknown_authority);
  // The signature check below is given only the fact, so this lookup is what ties the signer to
  // the authority.
  if (std::find(authority.roots.begin(), authority.roots.end(), head.signer) == authority.roots.end()) {
    return fail(SubnetError::issuer_not_authorized);
  }
  if (!fact_signature_valid(fact)) return fail(SubnetError::invalid_signature);
  return {};
}

// Fixed layout: authority in bytes 0-31, epoch in 32-35, scope in 36-39, the integers
// little-endian. The parts fill all 40 bytes, so different inputs can't share a key.
SubnetFloorState::ScopeKey SubnetFloorState::scope_key(const Key32& authority, uint32_t epoch, SubnetId scope) {
  ScopeKey k{};
  std::memcpy(k.data(), authority.data(), 32);
  store_le(k.data() + 32, epoch);
  store_le(k.data() + 36, scope.value());
  return k;
}

SubnetFloorState::SubjectKey SubnetFloorState::subject_key(const Key32& authority, uint32_t epoch, SubnetId scope,
                                                           const Key32& subject) {
  SubjectKey k{};
  ScopeKey s = scope_key(authority, epoch, scope);
  std::memcpy(k.data(), s.data(), s.size());
  // The subject follows the 40-byte scope key and fills the key to its 72 bytes.
  std::memcpy(k.data() + 40, subject.data(), 32);
  return k;
}

Result<bool, SubnetError> SubnetFloorState::apply_subnet_floor(const SubnetFloor& f, const SubnetAuthority& authority,
                                                               const Persist& persist) {
  if (auto ok = verify_floor_fact(SubnetControlFact(f), authority); !ok) return fail(ok.error());
  std::lock_guard apply(apply_mu_);
  const ScopeKey key = scope_key(f.head.authority, f.head.topology_epoch, f.head.scope);
  // Only this lock's holder writes the table, so the decision stays true
  // until the change below.
  enum class Decision { Stale, StoreOnly, Apply };
  const std::optional<ScopeFloor> held = subnet_floors_.get(key);
  // Both numbers must grow. With sequence 5 and floor 10 held, a fact with sequence 6 and floor 10
  // is stale and its sequence isn't recorded, while sequence 6 with floor 12 applies.
  Decision d = held ? (f.sequence > held->sequence && f.floor > held->floor ? Decision::Apply : Decision::Stale)
                    : (f.floor != 0 ? Decision::Apply : Decision::StoreOnly);
  if (d == Decision::Stale) return false;
  // Must precede the insert, so a failed write leaves memory as it was. A first zero floor revokes
  // nothing and is stored without being persisted.
  if (d == Decision::Apply && persist && !persist()) return fail(SubnetError::state_not_persisted);
  subnet_floors_.insert(key, ScopeFloor{f.sequence, f.floor});
  if (d == Decision::StoreOnly) return false;
  generations_.with_entry_locked(f.head.authority, [] { return uint64_t{0}; }, [](uint64_t& n) { ++n; });
  // Comes after the table change, so a reader that loads the new version also sees the floor
  // behind it.
  version_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

Result<bool, SubnetError> SubnetFloorState::apply_subject_floor(const SubjectFloor& f,
                                                                const SubnetAuthority& authority,
                                                                const Persist& persist) {
  if (auto ok = verify_floor_fact(SubnetControlFact(f), authority); !ok) return fail(ok.error());
  std::lock_guard apply(apply_mu_);
  const SubjectKey key = subject_key(f.head.authority, f.head.topology_epoch, f.head.scope, f.subject);
  const std::optional<SubjectFloors> held = subject_floors_.get(key);
  if (held && f.sequence <= held->sequence) return false;
  SubjectFloors next = held ? *held : SubjectFloors{};
  next.sequence = f.sequence;
  bool raises = false;
  for (int i = 0; i < 3; ++i) {
    // Bit i of rights selects floors[i], and a floor is only ever raised. Rights 0b101 with floor
    // 7 turn held floors {3, 9, 8} into {7, 9, 8}, which counts as a raise.
    if ((f.rights & (1u << i)) && next.floors[i] < f.floor) {
      next.floors[i] = f.floor;
      raises = true;
    }
  }
  if (raises && persist && !persist()) return fail(SubnetError::state_not_persisted);
  // A newer fact that raises nothing still records its sequence here, in memory only, so later
  // facts must exceed that sequence.
  subject_floors_.insert(key, next);
  // Set after the insert, so a reader that sees true can also find the entry. While it is false,
  // subject_revoked skips the walk up the scopes.
  any_subject_floor_.store(true, std::memory_order_release);
  if (raises) version_.fetch_add(1, std::memory_order_acq_rel);
  return raises;
}

uint32_t SubnetFloorState::effective_subnet_floor(const Key32& authority, uint32_t epoch, SubnetId scope) const {
  uint32_t result = 0;
  for (std::optional<SubnetId> s = scope; s; s = s->parent()) {
    // A child's lower floor can't weaken its parent's: 3 on the scope and 8 on an ancestor give 8.
    if (auto held = subnet_floors_.get(scope_key(authority, epoch, *s))) result = std::max(result, held->floor);
  }
  return result;
}

bool SubnetFloorState::subject_revoked(const Key32& authority, uint32_t epoch, SubnetId scope, const Key32& subject,
                                       uint8_t requested_rights, uint32_t serial, bool through_issuer) const {
  if (!any_subject_floor_.load(std::memory_order_acquire)) return false;
  for (std::optional<SubnetId> s = scope; s; s = s->parent()) {
    auto e = subject_floors_.get(subject_key(authority, epoch, *s, subject));
    if (!e) continue;
    for (int i = 0; i < 3; ++i) {
      uint32_t floor = e->floors[i];
      // With floor 5, serial 4 is revoked and serial 5 is not. A credential that came through an
      // issuer is revoked by any non-zero floor, whatever its serial. One requested right that
      // matches is enough.
      if ((requested_rights & (1u << i)) && floor != 0 && (through_issuer || serial < floor)) return true;
    }
  }
  return false;
}

uint64_t SubnetFloorState::floor_generation(const Key32& authority) const {
  return generations_.get(authority).value_or(0);
}

Result<void, SubnetError> replay_fact(std::span<const uint8_t> fact_bytes,
                                      std::span<const SubnetAuthority> authorities, SubnetFloorState& state) {
  auto fact = decode_fact(fact_bytes);
  if (!fact) return fail(fact.error());
  const SubnetAuthority* authority = find_authority(authorities, fact_head(*fact).authority);
  if (!authority) return {};
  if (auto* f = std::get_if<SubnetFloor>(&*fact)) {
    // No persist callback is passed, because the fact already comes from the store. A false
    // result, such as a stale fact, is not an error; only a failed apply is.
    auto r = state.apply_subnet_floor(*f, *authority);
    if (!r) return fail(r.error());
    return {};
  }
  if (auto* f = std::get_if<SubjectFloor>(&*fact)) {
    auto r = state.apply_subject_floor(*f, *authority);
    if (!r) return fail(r.error());
    return {};
  }
  return fail(SubnetError::invalid_format);
}

}  // namespace orv::subnet
