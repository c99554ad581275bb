// The caller's side of org admission: finalizing an outgoing request with
// the "orv-org-admission" header, a proof bound to this exact request (its
// digest), this provider, this call id and, for streaming calls, the session
// it rides; then refusing a request that could never be delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "identity/entity_keypair.h"
#include "org/admission_proof.h"
#include "rpc/request_envelope.h"

namespace orv::org {

// A member's credentials for calling one provider's service.
struct OrgCallCredentials {
  OrgCert membership;
  OrgDispatcherGrant dispatcher;
  std::optional<OrgCapabilityGrant> grant;
  OrgId provider_org;
  EntityId provider;
  Digest32 capability{};  // the intent's capability
  uint64_t ttl_secs = 0;
  std::shared_ptr<const identity::EntityKeypair> keypair;  // the member's
};

// What attaching reads of the caller's node.
struct AttachNode {
  const Clock* clock = nullptr;
  // The Noise handshake hash of the current session to a target, by the
  // target's origin hash.
  std::function<std::optional<Digest32>(uint64_t target_origin)> handshake_hash;
};

// One frame's payload limit: the encoded request plus its 32-byte frame
// header must fit one mesh packet.
inline constexpr size_t kPacketBudget = 8108;

struct OrgAdmissionHeader {
  // Appends the header to `request`. On failure the request is left as it
  // was and nothing may be sent; the error is the message the caller shows.
  // `shape` is 0 for unary calls and 1..3 for the streaming kinds.
  static Result<void, std::string> attach(const AttachNode& node, uint64_t target_origin, uint64_t call_id,
                                          const OrgCallCredentials& credentials, rpc::RpcRequestEnvelope& request,
                                          uint8_t shape);
};

}  // namespace orv::org
