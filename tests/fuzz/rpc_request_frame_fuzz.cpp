// Frame header, request envelope and request chunk decoding: never crash,
// and whatever decodes encodes back to the same request.
#include <cstdint>
#include <cstdlib>

#include "fuzz_target.h"
#include "rpc/frame.h"
#include "rpc/request_envelope.h"

ORV_FUZZ_TARGET(rpc_request_frame_fuzz, data, size) {
  using namespace orv::rpc;
  std::span<const uint8_t> in(data, size);
  auto header = RpcFrameHeader::peek(in);
  if (!header) return 0;
  if (size < kFramePayloadOffset) return 0;
  auto payload = in.subspan(kFramePayloadOffset);
  if (auto env = decode_request_envelope(payload)) {
    std::vector<uint8_t> again;
    env->encode(again);
    if (again.size() != env->encoded_size() || !std::equal(again.begin(), again.end(), payload.begin())) std::abort();
    (void)trace_context_from_headers(env->headers);
    (void)stream_window_from_headers(env->headers);
    (void)find_request_window_header(env->headers);
    if (!check_wire_bounds(*env) || !org_request_digest(*env)) std::abort();
  } else {
    (void)env.error().message;
  }
  if (auto chunk = decode_request_chunk(payload)) {
    if (chunk->body.size() > kMaxBody) std::abort();
  }
  return 0;
}
