/*
 * Drops or reads a streaming call's admission under its lock, and vets an org-admitted REQUEST
 * before a server opens a call for it.
 */
#include "rpc/served_call.h"

#include "rpc/server.h"

namespace orv::rpc {

void ServedCall::release_admission() {
  // Declared outside the block so that it is destroyed after the lock is gone; a second call finds
  // null and gives nothing back twice.
  std::unique_ptr<AdmittedCall> held;
  {
    std::lock_guard<std::mutex> lock(mu);
    held = std::move(admitted);
  }
}

RpcResponse ServedCall::cancelled_end() {
  // Held while the admission is read, because release_admission may move it away; once it has, the
  // end is the caller's cancel.
  std::lock_guard<std::mutex> lock(mu);
  return org_cancelled_end(admitted.get());
}

Result<AdmittedRequest, uint8_t> check_admitted_request(uint64_t peer_node, uint64_t session_id,
                                                        std::span<const uint8_t> frame, const OrgHandover& handover,
                                                        uint16_t wanted_flags,
                                                        const std::function<bool(const CallKey&)>& in_flight) {
  auto header = RpcFrameHeader::peek(frame);
  if (!header) return fail(org_code::kMalformed);
  if (!header->is(FrameKind::Request)) return fail(org_code::kNotRequest);
  const CallKey key{peer_node, session_id, header->origin, header->call_id};
  if (in_flight(key)) return fail(org_code::kDuplicate);
  if (frame.size() < kFramePayloadOffset) return fail(org_code::kMalformed);
  auto env = decode_request_envelope(frame.subspan(kFramePayloadOffset));
  if (!env) return fail(org_code::kMalformed);
  const uint16_t both = FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
  // Compared for equality: a server wanting only FLAG_RPC_STREAMING_RESPONSE refuses a request
  // with both flags as well as one with neither.
  if ((env->flags & both) != wanted_flags) return fail(org_code::kFlags);
  auto deadline = org_effective_deadline(env->deadline_ns, handover.policy);
  if (!deadline) return fail(org_code::kDeadline);
  strip_org_admission_headers(env->headers);
  return AdmittedRequest{*header, key, std::move(*env), *deadline};
}

}  // namespace orv::rpc
