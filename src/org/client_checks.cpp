#include "org/client_checks.h"

#include <cstdio>

#include "org/admission_proof.h"
#include "org/org_grants.h"

namespace orv::org {
namespace {

std::string hex_origin(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return v == 0 ? "0x0" : buf;
}

}  // namespace

Result<void, std::string> check_intent(std::string_view service, const Digest32& intent_capability,
                                       uint64_t ttl_secs) {
  if (capability_id(service) != intent_capability) {
    return fail("org admission: intent capability does not match the invoked service `" + std::string(service) + "`");
  }
  if (ttl_secs < 1 || ttl_secs > kMaxProofTtlSecs) {
    return fail("org admission: proof TTL " + std::to_string(ttl_secs) + "s out of range (1..=" +
                std::to_string(kMaxProofTtlSecs) + ")");
  }
  return {};
}

Result<void, std::string> check_provider_binding(const PinnedEntityLookup& pinned, uint64_t target_origin,
                                                 const EntityId& proof_provider) {
  auto entity = pinned ? pinned(target_origin) : std::nullopt;
  if (!entity) {
    return fail("org admission: target " + hex_origin(target_origin) + " has no pinned entity to bind the proof to");
  }
  if (*entity != proof_provider) {
    return fail("org admission: proof provider does not match the pinned entity of target " +
                hex_origin(target_origin));
  }
  return {};
}

}  // namespace orv::org
