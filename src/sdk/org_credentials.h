// A node's org credential set: the membership in which its org vouches for
// the node's entity, the dispatcher grant that lets the entity act for the
// org, the capability grants other orgs issued to this org, and the audience
// secrets of grants that carry a discovery binding. Built from wire bytes
// and secret files, checked as a whole before use; every secret byte is
// wiped when the set (or any partial list of secrets) goes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "org/grant_audience_secret.h"
#include "org/org_cert.h"
#include "org/org_grants.h"
#include "sdk/org_error.h"

namespace orv::sdk {

struct OrgCredentials {
  org::OrgCert membership;
  org::OrgDispatcherGrant dispatcher;
  std::vector<org::OrgCapabilityGrant> grants;
  std::vector<org::GrantAudienceSecret> secrets;  // wiped on drop

  const org::OrgId& acting_org() const { return membership.org; }

  // From the host's inputs: decodes the membership (exactly 156 bytes), the
  // dispatcher grant (185 bytes, a valid scope), each grant in order, reads
  // each audience secret file in order, then `verify`. The first failure
  // wins; secrets read so far are wiped.
  static Result<OrgCredentials, OrgError> from_wire(std::span<const uint8_t> membership,
                                                    std::span<const uint8_t> dispatcher,
                                                    const std::vector<std::vector<uint8_t>>& grants,
                                                    const std::vector<std::string>& secret_paths);

  // The whole-set checks, in order, first failure wins; the clock is not
  // consulted (calls check validity when they are planned). Takes both
  // lists; on failure the secrets are wiped.
  static Result<OrgCredentials, OrgError> verify(org::OrgCert membership, org::OrgDispatcherGrant dispatcher,
                                                 std::vector<org::OrgCapabilityGrant> grants,
                                                 std::vector<org::GrantAudienceSecret> secrets);
};

// Whether `secret` belongs to `grant`: same grant id, a discovery binding
// with the secret's discovery id, and a commitment the key derives.
bool secret_matches_grant(const org::GrantAudienceSecret& secret, const org::OrgCapabilityGrant& grant);

// Wipes and frees every secret of the list.
void zero_credential_slots(std::vector<org::GrantAudienceSecret>& secrets) noexcept;

}  // namespace orv::sdk
