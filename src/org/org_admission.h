// Admission of org-protected RPC calls on the provider: the caller's proof
// (the "orv-org-admission" header) is checked against this node's installed
// org authority, the revocation floors, the clock, the session the request
// arrived on and the replay guard, and the call is registered in the node's
// call registry. The result is a verified attribution, a refusal (whose
// reply bucket is all the caller learns) or rate-limited.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "common/clock.h"

#include "org/admission_proof.h"
#include "org/admission_refusal.h"
#include "org/call_registry.h"
#include "org/installed_state.h"
#include "org/rate_limiter.h"
#include "org/replay_guard.h"
#include "org/subnet_exports.h"

namespace orv::org {

enum class OrgAccess : uint8_t { None, SameOrg, Granted };

struct ServiceRegistration {
  OrgAccess access = OrgAccess::None;
  // Set for a service exported to other subnets: admission checks the
  // node's export state for it at every request.
  std::optional<SubnetExportBinding> export_binding;
  // The service's own admission policy, asked last.
  std::function<bool(const OrgAdmissionProof&)> policy;
};

// The session a request arrived on.
struct CallerSession {
  SessionKey session_key{};
  EntityId peer_entity;  // the entity the session is pinned to
  bool current = true;   // still the peer's current session
  std::optional<Digest32> handshake_hash;
  uint64_t origin_hash = 0;
};

struct AdmissionRequest {
  std::span<const uint8_t> envelope;  // the REQUEST payload from offset 32
  uint64_t call_id = 0;
  uint8_t expected_shape = 0;  // 0 unary, 1..3 the streaming paths
};

// What admission reads of the node.
struct OrgAdmissionNode {
  EntityId entity;  // this node's entity id
  OrgAuthoritySlots* slots = nullptr;
  std::shared_ptr<CallRegistry> registry;
  AdmissionRateLimiter* rate_limiter = nullptr;
  AdmissionReplayGuard* replay_guard = nullptr;
  const SubnetExports* exports = nullptr;  // null: the node exports nothing
  // Read again when the call is committed: its registration window bounds
  // the time admission itself took. None: the instant admission began.
  const Clock* clock = nullptr;
};

struct OrgAttribution {
  EntityId entity;
  OrgId acting_org;
  OrgId provider_org;
  EntityId provider;
  Digest32 capability{};
  bool is_same_org = false;
  uint32_t generation = 0;
  CallRegistration registration;
  // Credential expiries in Unix nanoseconds; none where the conversion
  // overflows (the entry is unusable).
  std::optional<uint64_t> membership_not_after_ns;
  std::optional<uint64_t> dispatcher_not_after_ns;
  bool grant_used = false;
  std::optional<uint64_t> grant_not_after_ns;
  std::optional<uint64_t> provider_cert_not_after_ns;
};

struct RateLimited {};

using AdmissionOutcome = std::variant<OrgAttribution, OrgAdmissionRefusal, RateLimited>;

struct OrgAdmission {
  // `wall_ns` Unix nanoseconds, `mono_ns` the monotonic clock.
  static AdmissionOutcome verify_request(const OrgAdmissionNode& node, const ServiceRegistration& registration,
                                         const AdmissionRequest& request, const CallerSession& session,
                                         uint64_t wall_ns, uint64_t mono_ns);
  // The stream form of a proof, or none when it is malformed.
  static std::optional<OrgAdmissionProof> decode_credentials(std::span<const uint8_t> value);
};

}  // namespace orv::org
