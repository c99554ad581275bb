/*
 * Turns wire records and secret file paths into one credential set, or into the first error met.
 * OrgCredentials::from_wire decodes the records and reads the secrets, then passes ownership of
 * everything to verify, which checks each record alone before comparing records with one another.
 * The set is built only after the last check passes. On both paths a failure empties the list of
 * secrets before the error is returned.
 */
#include "sdk/org_credentials.h"

#include <algorithm>
#include <utility>

#include "org/owner_state.h"

namespace orv::sdk {
namespace {

using K = OrgCredentialsKind;

// Shared by the decode and the verify_structure failures, so a record of the wrong length also
// reads as an invalid signature, with the reason "invalid wire format" behind it.
OrgError signature_invalid(std::string_view object, const org::OrgCertError& e) {
  return OrgError::credentials_error(K::SignatureInvalid, org_text::signature_invalid(object, e.message));
}

}  // namespace

bool secret_matches_grant(const org::GrantAudienceSecret& secret, const org::OrgCapabilityGrant& grant) {
  // The binding is optional, so its presence must be settled here before the lines below
  // dereference it.
  if (grant.grant_id != secret.grant_id || !grant.discovery_binding) return false;
  if (grant.discovery_binding->discovery_id != secret.discovery_id) return false;
  // The grant holds a commitment and not the key, so the key is judged by deriving its commitment
  // again and comparing the two.
  return grant.discovery_binding->commitment == org::audience_commitment(secret.sealing_key.span());
}

void zero_credential_slots(std::vector<org::GrantAudienceSecret>& secrets) noexcept {
  // Each key wipes itself as it is destroyed; clear and release the storage.
  secrets.clear();
  secrets.shrink_to_fit();
}

Result<OrgCredentials, OrgError> OrgCredentials::from_wire(std::span<const uint8_t> membership_bytes,
                                                           std::span<const uint8_t> dispatcher_bytes,
                                                           const std::vector<std::vector<uint8_t>>& grant_bytes,
                                                           const std::vector<std::string>& secret_paths) {
  auto membership = org::OrgCert::decode(membership_bytes);
  if (!membership) return fail(signature_invalid("membership", membership.error()));
  auto dispatcher = org::OrgDispatcherGrant::decode(dispatcher_bytes);
  if (!dispatcher) return fail(signature_invalid("dispatcher grant", dispatcher.error()));
  std::vector<org::OrgCapabilityGrant> grants;
  grants.reserve(grant_bytes.size());
  // A grant that fails to decode has no id to show, so the error names its zero-based position;
  // verify, which has decoded grants, names them by id.
  for (size_t i = 0; i < grant_bytes.size(); ++i) {
    auto g = org::OrgCapabilityGrant::decode(grant_bytes[i]);
    if (!g) return fail(signature_invalid("capability grant #" + std::to_string(i), g.error()));
    grants.push_back(std::move(*g));
  }
  std::vector<org::GrantAudienceSecret> secrets;
  secrets.reserve(secret_paths.size());  // no reallocation copies of keys
  for (const auto& path : secret_paths) {
    auto s = org::AudienceSecret::read(path);
    if (!s) {
      zero_credential_slots(secrets);
      return fail(OrgError::credentials_error(
          K::AudienceSecretFile, "audience secret file " + path + " was refused: " + s.error().message));
    }
    secrets.push_back(std::move(*s));
  }
  // Nothing has compared the records up to here; decoding alone does not make a usable set.
  return verify(std::move(*membership), std::move(*dispatcher), std::move(grants), std::move(secrets));
}

Result<OrgCredentials, OrgError> OrgCredentials::verify(org::OrgCert membership, org::OrgDispatcherGrant dispatcher,
                                                        std::vector<org::OrgCapabilityGrant> grants,
                                                        std::vector<org::GrantAudienceSecret> secrets) {
  // Every refusal below goes through this lambda. It holds secrets by reference, so the list must
  // stay in place until the final return. The error is a finished value with its own text before
  // the list is cleared, which lets a message quote an id from a secret about to be destroyed.
  auto refuse = [&](OrgError e) -> Result<OrgCredentials, OrgError> {
    zero_credential_slots(secrets);
    return fail(std::move(e));
  };
  if (auto ok = membership.verify_structure(); !ok) return refuse(signature_invalid("membership", ok.error()));
  if (auto ok = dispatcher.verify_structure(); !ok) return refuse(signature_invalid("dispatcher grant", ok.error()));
  // Both signatures have been checked by now, so the members and orgs compared here and below come
  // from records that passed on their own.
  if (dispatcher.dispatcher != membership.member) {
    return refuse(OrgError::credentials_error(
        K::DispatcherBindingMismatch, "dispatcher grant empowers " + entity_form(dispatcher.dispatcher.span()) +
                                          " but the membership names " + entity_form(membership.member.span())));
  }
  if (dispatcher.org != membership.org) {
    return refuse(OrgError::credentials_error(K::ActingOrgMismatch, "membership org " +
                                                                        short_id(membership.org.span()) +
                                                                        " and dispatcher grant org " +
                                                                        short_id(dispatcher.org.span()) + " disagree"));
  }
  // Each grant gets both of its checks before the next one is looked at, so the earliest failing
  // grant decides the error, whichever check it fails.
  for (const auto& g : grants) {
    if (auto ok = g.verify_structure(); !ok) {
      return refuse(signature_invalid("capability grant " + id_hex(g.grant_id), ok.error()));
    }
    if (g.grantee_org != membership.org) {
      return refuse(OrgError::credentials_error(K::GrantNotForActingOrg, "capability grant " + id_hex(g.grant_id) +
                                                                             " is issued to " +
                                                                             short_id(g.grantee_org.span()) +
                                                                             ", not the acting org"));
    }
  }
  // Compares each grant with those before it, which is quadratic in the number of grants. For ids
  // 1, 2, 1 the match is found at i = 2, j = 0. An empty list or a single grant skips the loop.
  for (size_t i = 1; i < grants.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (grants[j].grant_id == grants[i].grant_id) {
        return refuse(
            OrgError::credentials_error(K::DuplicateGrant, "duplicate capability grant id " + id_hex(grants[i].grant_id)));
      }
    }
  }
  // The check runs from secrets to grants only: a secret without its grant is refused, while a
  // bound grant without a secret passes.
  for (const auto& s : secrets) {
    const bool held = std::any_of(grants.begin(), grants.end(),
                                  [&](const org::OrgCapabilityGrant& g) { return secret_matches_grant(s, g); });
    if (!held) {
      return refuse(OrgError::credentials_error(
          K::AudienceSecretMismatch, "audience secret for grant " + id_hex(s.grant_id) + " matches no held grant"));
    }
  }
  return OrgCredentials{std::move(membership), std::move(dispatcher), std::move(grants), std::move(secrets)};
}

}  // namespace orv::sdk
