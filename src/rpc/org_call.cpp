#include "rpc/org_call.h"

#include <algorithm>
#include <limits>

namespace orv::rpc {

uint8_t refusal_class(uint8_t code) noexcept {
  switch (code) {
    case 4: return 1;
    case 9:
    case 11:
    case 28:
    case 29:
    case 32:
    case 33:
    case 34:
    case 35:
    case 255: return 2;
    default: return 0;
  }
}

RpcResponse admission_refusal_response(uint8_t cls) {
  RpcResponse r;
  r.status = status::kAdmissionRefused;
  r.body = {cls};
  return r;
}

std::optional<OrgDeadline> org_effective_deadline(uint64_t requested, const OrgTimePolicy& p) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  OrgDeadline d;
  if (requested != 0) {
    if (p.now_ns > kMax - p.horizon_ns || requested > p.now_ns + p.horizon_ns) return std::nullopt;
    d.deadline_ns = requested;
  } else {
    if (p.now_ns > kMax - p.default_timeout_ns) return std::nullopt;
    d.deadline_ns = p.now_ns + p.default_timeout_ns;
  }
  for (const auto& [tag, value] : p.bounds) {
    if (tag != kBoundTagAbsolute) continue;
    if (value <= d.deadline_ns) {
      d.admission_bound = true;
      d.deadline_ns = value;
    }
  }
  if (d.deadline_ns <= p.now_ns) return std::nullopt;
  d.left_ns = d.deadline_ns - p.now_ns;
  return d;
}

void strip_org_admission_headers(std::vector<Header>& headers) {
  std::erase_if(headers, [](const Header& h) { return h.name == kOrgAdmissionHeader; });
}

std::optional<uint8_t> chunk_end_class(AdmittedCall& call, size_t bytes) {
  switch (call.revalidate()) {
    case AdmissionCheck::Unchanged:
    case AdmissionCheck::Refreshed:
      break;
    case AdmissionCheck::GrantRevoked:
    case AdmissionCheck::AdmissionInvalid:
      return 0;
  }
  // The chunk's bytes are reserved before it is queued for the handler.
  if (!call.reserve_chunk(0, bytes)) return 2;
  return std::nullopt;
}

}  // namespace orv::rpc
