/*
 * Builds a signed admission proof for one outgoing call and appends it to the request as its last
 * header. The order is fixed: digest the request, fill the proof, derive the intent from it, sign,
 * encode, append, then measure the result. A failure before the append returns with the request
 * untouched, and the two size checks after it take the header off again.
 */
#include "org/admission_header.h"

#include "org/client_checks.h"

namespace orv::org {

Result<void, std::string> OrgAdmissionHeader::attach(const AttachNode& node, uint64_t target_origin,
                                                     uint64_t call_id, const OrgCallCredentials& c,
                                                     rpc::RpcRequestEnvelope& request, uint8_t shape) {
  for (const rpc::Header& h : request.headers) {
    if (h.name == rpc::kOrgAdmissionHeader) {
      return fail(std::string("org admission: request already carries a orv-org-admission header"));
    }
  }
  if (auto ok = check_intent(request.service, c.capability, c.ttl_secs); !ok) return ok;
  // Has to come before the append: the signature inside the header covers this digest, so the
  // header cannot exist yet.
  auto digest = rpc::org_request_digest(request);
  if (!digest) return fail("org admission: request digest failed: " + digest.error().message);
  const uint64_t now_ns = node.clock ? node.clock->wall_ns() : unix_now_ns();
  const uint64_t ttl_ns = c.ttl_secs * 1'000'000'000ULL;  // ttl is at most 30 here
  OrgAdmissionProof proof;
  proof.membership = c.membership;
  proof.dispatcher = c.dispatcher;
  proof.grant = c.grant;
  // Saturates where the sum would wrap. With a ttl of 30 the addend is 30'000'000'000, and a clock
  // closer than that to UINT64_MAX gives UINT64_MAX, not a small value that reads as long expired.
  proof.expires_at_ns = now_ns > UINT64_MAX - ttl_ns ? UINT64_MAX : now_ns + ttl_ns;
  if (shape != 0) {
    auto hash = node.handshake_hash ? node.handshake_hash(target_origin) : std::nullopt;
    if (!hash) {
      return fail(std::string(
          "org admission: a streaming proof must bind the Noise handshake hash of the exact session it rides (§1.3)"));
    }
    // Must be set before intent_digest runs, which chooses the stream label and the longer
    // material by the presence of this field.
    proof.stream = StreamBinding{shape, *hash};
  }
  OrgCall intent = intent_for(proof, c.provider_org, c.provider, call_id, c.capability, *digest);
  auto signature = c.keypair->sign(intent_digest(proof, intent));
  proof.signature = signature;
  auto value = proof.encode();
  if (!value) return fail("org admission: proof encode failed: " + value.error().message);
  request.headers.push_back(rpc::Header{std::string(rpc::kOrgAdmissionHeader), std::move(*value)});
  // Popping the last header is correct only while nothing else is appended after the proof.
  auto undo = [&](std::string message) {
    request.headers.pop_back();
    return fail(std::move(message));
  };
  if (auto bounds = rpc::check_wire_bounds(request); !bounds) {
    return undo("org admission: finalized request exceeds wire bounds: " + bounds.error().message);
  }
  // Measured with the proof attached, so its bytes count. A total of 8108 passes and 8109 is
  // refused.
  const size_t total = rpc::kRequestPayloadOffset + request.encoded_size();
  if (total > kPacketBudget) {
    return undo("org admission: the finalized request is " + std::to_string(total) +
                " bytes with the signed admission proof on it, over the " + std::to_string(kPacketBudget) +
                "-byte per-packet budget; a frame that large is never delivered, so it is refused here");
  }
  return {};
}

}  // namespace orv::org
