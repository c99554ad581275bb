/*
 * Packs and unpacks subnet grants and decides whether a credential set proves its holder's place
 * under an authority. decode checks lengths, versions, rights and windows without looking at
 * signatures; verify then covers identity, signatures, delegation limits, time and revocation. The
 * signing code signs a written block up to its trailing signature, so moving a field in write
 * changes the signed bytes as well as the layout.
 */
#include "subnet/credential_set.h"

#include <algorithm>
#include <cstring>

#include "common/hash.h"
#include "subnet/bytes.h"

namespace orv::subnet {
namespace {

constexpr std::string_view kGrantLabel = "orv-subnet-grant-v1";
constexpr std::string_view kIssuerGrantLabel = "orv-subnet-issuer-grant-v1";
constexpr std::string_view kCredentialSetLabel = "orv-subnet-credset-v1";
static_assert(kGrantLabel.size() == 19 && kIssuerGrantLabel.size() == 26 && kCredentialSetLabel.size() == 21);

std::vector<uint8_t> labelled(std::string_view label, const uint8_t* body, size_t n) {
  std::vector<uint8_t> m(label.size() + n);
  std::memcpy(m.data(), label.data(), label.size());
  std::memcpy(m.data() + label.size(), body, n);
  return m;
}

bool rights_valid(uint8_t r) { return r >= 1 && r <= 7; }

// The per-block decode checks: version, rights, window.
std::optional<SubnetError> grant_fields_bad(uint8_t version, uint8_t rights, uint64_t nb, uint64_t na) {
  // The order decides which error is reported when several fields are bad.
  if (version != 1) return SubnetError::invalid_format;
  if (!rights_valid(rights)) return SubnetError::invalid_rights;
  if (nb >= na) return SubnetError::invalid_validity_window;
  return std::nullopt;
}

}  // namespace

std::string_view grant_label() noexcept { return kGrantLabel; }
std::string_view issuer_grant_label() noexcept { return kIssuerGrantLabel; }
std::string_view credential_set_label() noexcept { return kCredentialSetLabel; }

// The caller must supply kSize bytes. The signature goes last, at 134, so the signed part is one
// unbroken prefix.
void SubnetGrant::write(uint8_t* p) const {
  p[0] = version;
  std::memcpy(p + 1, authority.data(), 32);
  store_le(p + 33, scope.value());
  store_le(p + 37, topology_epoch);
  std::memcpy(p + 41, issuer_key.data(), 32);
  std::memcpy(p + 73, subject.data(), 32);
  p[105] = rights;
  store_le(p + 106, serial);
  store_le(p + 110, not_before);
  store_le(p + 118, not_after);
  store_le(p + 126, opaque);
  std::memcpy(p + 134, signature.data(), 64);
}

SubnetGrant SubnetGrant::read(const uint8_t* p) {
  SubnetGrant g;
  g.version = p[0];
  g.authority = load_array<32>(p + 1);
  g.scope = SubnetId(load_le<uint32_t>(p + 33));
  g.topology_epoch = load_le<uint32_t>(p + 37);
  g.issuer_key = load_array<32>(p + 41);
  g.subject = load_array<32>(p + 73);
  g.rights = p[105];
  g.serial = load_le<uint32_t>(p + 106);
  g.not_before = load_le<uint64_t>(p + 110);
  g.not_after = load_le<uint64_t>(p + 118);
  g.opaque = load_le<uint64_t>(p + 126);
  g.signature = load_array<64>(p + 134);
  return g;
}

// Covers the 134 bytes before the signature, so the other fields must be final before this is
// called. The result is 19 + 134 = 153 bytes.
std::vector<uint8_t> SubnetGrant::message() const {
  uint8_t block[kSize];
  write(block);
  return labelled(kGrantLabel, block, 134);
}

Result<void, SubnetError> SubnetGrant::verify_signature() const {
  // The window order is tested first so that the subtraction below cannot wrap. Both tests come
  // before the costlier signature check.
  if (not_before >= not_after) return fail(SubnetError::invalid_validity_window);
  if (not_after - not_before > kMaxSubnetGrantSecs) return fail(SubnetError::lifetime_too_wide);
  uint8_t block[kSize];
  write(block);
  if (!signature_valid(issuer_key, kGrantLabel, std::span<const uint8_t>(block, 134), signature)) {
    return fail(SubnetError::invalid_signature);
  }
  return {};
}

void SubnetIssuerGrant::write(uint8_t* p) const {
  p[0] = version;
  std::memcpy(p + 1, authority.data(), 32);
  store_le(p + 33, scope.value());
  store_le(p + 37, topology_epoch);
  std::memcpy(p + 41, grantee.data(), 32);
  p[73] = rights;
  store_le(p + 74, serial);
  store_le(p + 78, not_before);
  store_le(p + 86, not_after);
  std::memcpy(p + 94, signature.data(), 64);
}

SubnetIssuerGrant SubnetIssuerGrant::read(const uint8_t* p) {
  SubnetIssuerGrant g;
  g.version = p[0];
  g.authority = load_array<32>(p + 1);
  g.scope = SubnetId(load_le<uint32_t>(p + 33));
  g.topology_epoch = load_le<uint32_t>(p + 37);
  g.grantee = load_array<32>(p + 41);
  g.rights = p[73];
  g.serial = load_le<uint32_t>(p + 74);
  g.not_before = load_le<uint64_t>(p + 78);
  g.not_after = load_le<uint64_t>(p + 86);
  g.signature = load_array<64>(p + 94);
  return g;
}

std::vector<uint8_t> SubnetIssuerGrant::message() const {
  uint8_t block[kSize];
  write(block);
  return labelled(kIssuerGrantLabel, block, 94);
}

Result<SubnetCredentialSet, SubnetError> SubnetCredentialSet::decode(std::span<const uint8_t> b) {
  if (b.empty()) return fail(SubnetError::invalid_format);
  SubnetCredentialSet set;
  if (b[0] == 1) {
    // Sizes are exact: 1 + 198 = 199 here, and 1 + 158 + 198 = 357 for a delegated set.
    if (b.size() != kDirectSize) return fail(SubnetError::invalid_format);
    set.grant = SubnetGrant::read(b.data() + 1);
  } else if (b[0] == 2) {
    if (b.size() != kDelegatedSize) return fail(SubnetError::invalid_format);
    set.issuer = SubnetIssuerGrant::read(b.data() + 1);
    const SubnetIssuerGrant& i = *set.issuer;
    // Judged before the grant is read, so a bad issuer block decides the error even when the grant
    // is bad too.
    if (auto bad = grant_fields_bad(i.version, i.rights, i.not_before, i.not_after)) return fail(*bad);
    set.grant = SubnetGrant::read(b.data() + 1 + SubnetIssuerGrant::kSize);
  } else {
    return fail(SubnetError::invalid_format);
  }
  const SubnetGrant& g = set.grant;
  if (auto bad = grant_fields_bad(g.version, g.rights, g.not_before, g.not_after)) return fail(*bad);
  return set;
}

std::vector<uint8_t> SubnetCredentialSet::encode() const {
  // The presence of the issuer block picks both size and tag, so the two agree as decode requires.
  std::vector<uint8_t> out(issuer ? kDelegatedSize : kDirectSize);
  out[0] = issuer ? 2 : 1;
  size_t at = 1;
  if (issuer) {
    issuer->write(&out[at]);
    at += SubnetIssuerGrant::kSize;
  }
  grant.write(&out[at]);
  return out;
}

std::array<uint8_t, 32> credential_digest(std::span<const uint8_t> encoded) {
  return hash::blake2s_keyed(label_bytes(kCredentialSetLabel), encoded);
}

std::array<uint8_t, 32> SubnetCredentialSet::digest() const { return credential_digest(encode()); }

// The first failing check decides the error, and cheap identity comparisons come before signature
// work. A delegated set adds a chain: a root signs the issuer block, its grantee signs the grant,
// and the grant must stay within the block's scope, rights and window. The checks after the branch
// apply to both forms.
Result<VerifiedCredential, SubnetError> SubnetCredentialSet::verify(const Key32& expected_subject,
                                                                    const SubnetAuthority& a, uint32_t epoch,
                                                                    const SubnetFloorState& floors,
                                                                    uint64_t now) const {
  using E = SubnetError;
  const SubnetGrant& g = grant;
  if (g.authority != a.id) return fail(E::wrong_authority);
  if (a.roots.empty()) return fail(E::unknown_authority);
  if (g.subject != expected_subject) return fail(E::wrong_subject);
  if (g.topology_epoch != epoch) return fail(E::wrong_topology_epoch);
  if (!issuer) {
    // Membership is settled before the signature, since a valid signature by a key outside the
    // roots proves nothing here.
    if (std::find(a.roots.begin(), a.roots.end(), g.issuer_key) == a.roots.end()) {
      return fail(E::issuer_not_authorized);
    }
    if (auto ok = g.verify_signature(); !ok) return fail(ok.error());
  } else {
    const SubnetIssuerGrant& i = *issuer;
    if (i.authority != a.id) return fail(E::wrong_authority);
    if (i.topology_epoch != epoch) return fail(E::wrong_topology_epoch);
    // A bad issuer window is reported as issuer_not_authorized, unlike a bad grant window, and
    // before any root is tried.
    if (i.not_before >= i.not_after || i.not_after - i.not_before > kMaxSubnetGrantSecs) {
      return fail(E::issuer_not_authorized);
    }
    uint8_t block[SubnetIssuerGrant::kSize];
    i.write(block);
    auto signed_part = std::span<const uint8_t>(block, 94);
    // The issuer block has no field naming its signer, so the roots are tried in turn until one
    // verifies.
    bool vouched = std::any_of(a.roots.begin(), a.roots.end(), [&](const Key32& root) {
      return signature_valid(root, kIssuerGrantLabel, signed_part, i.signature);
    });
    if (!vouched) return fail(E::issuer_not_authorized);
    // Ties the two signatures together: the key a root vouched for must be the key that signs the
    // grant.
    if (i.grantee != g.issuer_key) return fail(E::issuer_not_authorized);
    if (auto ok = g.verify_signature(); !ok) return fail(ok.error());
    if (!i.scope.is_global() && !i.scope.contains(g.scope)) return fail(E::scope_not_ancestor);
    // A right the issuer lacks survives the mask: grant 3 under issuer 1 gives 3 & ~1 = 2 and is
    // refused. Equal window bounds pass.
    if ((g.rights & ~i.rights) != 0 || g.not_before < i.not_before || g.not_after > i.not_after) {
      return fail(E::issuer_attenuation_broadened);
    }
    if (auto bad = check_window(now, i.not_before, i.not_after)) return fail(*bad);
    // A serial equal to the floor still passes: floor 5 revokes 4 but not 5. The issuer block is
    // tested at its own scope, so revoking it also stops the grants made under it.
    if (floors.effective_subnet_floor(a.id, epoch, i.scope) > i.serial) return fail(E::revoked);
  }
  if (auto bad = check_window(now, g.not_before, g.not_after)) return fail(*bad);
  // The authority's own cap, on top of the fixed one in verify_signature. That call also proved
  // not_before < not_after, so the subtraction cannot wrap.
  if (g.not_after - g.not_before > a.maximum_grant_lifetime_secs) return fail(E::lifetime_too_wide);
  if (floors.effective_subnet_floor(a.id, epoch, g.scope) > g.serial) return fail(E::revoked);
  VerifiedCredential v;
  v.authority = a.id;
  v.subject = g.subject;
  v.credential_digest = digest();
  // In a delegated set the attenuation check has already kept this no later than the issuer's
  // not_after.
  v.not_after = g.not_after;
  v.floor_generation = floors.floor_generation(a.id);
  v.scope = g.scope;
  v.topology_epoch = epoch;
  v.serial = g.serial;
  v.rights = g.rights;
  return v;
}

}  // namespace orv::subnet
