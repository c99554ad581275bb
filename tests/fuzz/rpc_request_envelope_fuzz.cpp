// Request envelopes as a REQUEST frame carries them: decode or refuse
// cleanly; a decoded envelope re-encodes to the bytes it consumed, its org
// digest never fails, and the digest ignores admission headers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "fuzz_target.h"
#include "rpc/request_envelope.h"

ORV_FUZZ_TARGET(rpc_request_envelope_fuzz, data, size) {
  using namespace orv::rpc;
  auto r = decode_request_envelope(std::span<const uint8_t>(data, size));
  if (!r) return 0;
  std::vector<uint8_t> again;
  r->encode(again);
  if (again.size() > size || !std::equal(again.begin(), again.end(), data)) orv::bug("envelope re-encoding differs");
  auto digest = org_request_digest(*r);
  if (!digest) orv::bug("a decoded envelope has no digest");
  RpcRequestEnvelope stripped = *r;
  std::erase_if(stripped.headers, [](const Header& h) { return h.name == kOrgAdmissionHeader; });
  if (*org_request_digest(stripped) != *digest) orv::bug("admission headers changed the digest");
  return 0;
}
