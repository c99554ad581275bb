// What a sensing registration made at a remote holder carries, and the proof
// that lets it stand for the org's audience.
//
// A registration of the org's audience is routed only with
// an audience proof: the audience it binds, the root the rows are filed
// under and the authority state it was made under. The proof goes stale
// once another authority is installed, the floors move, or the installed
// org's audience is no longer the one it binds.
#pragma once

#include <cstdint>
#include <memory>

#include "org/installed_state.h"
#include "sensing/interest.h"
#include "sensing/registrations.h"
#include "sensing/org_audience.h"

namespace orv::sensing {

struct AudienceProof {
  Digest32 audience_digest{};
  Digest32 root{};
  org::AuthorityFingerprint authority;
  // The owner membership the audience-bound message is certified with.
  AttestationRef attestation;
};

// The proof for a registration of the installed org's audience at `holder`:
// none unless org sensing is on, the registration's audience digest is the
// installed org's, the holder may receive it and this node's own membership
// checks out.
std::optional<AudienceProof> prove_audience(const OrgSensingNode& node, const SensingRegistrationData& registration,
                                            uint64_t holder, uint64_t now_secs);

// Whether `proof` still stands for the authority installed in `slots`: the
// same authority state, and the installed org's audience is the one it binds
// with the root it names.
bool audience_proof_current(const AudienceProof& proof, org::OrgAuthoritySlots& slots);

}  // namespace orv::sensing
