// What the engine knows of org-admitted calls. Admission itself lives in the
// org layer above the engine; it hands each admitted REQUEST over with an
// `AdmittedCall` (the caller's verified ids and the hold on the call's
// active-call counts) and the time policy the call's deadline follows. The
// engine's org entries never answer the caller themselves: they return a
// one-byte refusal code which the org request path answers with status 9
// and the code's class.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rpc/chunk_routes.h"
#include "rpc/request_envelope.h"
#include "rpc/response.h"

namespace orv::rpc {

// Call shapes as org admission binds them.
inline constexpr uint8_t kShapeUnary = 0;
inline constexpr uint8_t kShapeServerStreaming = 1;
inline constexpr uint8_t kShapeClientStreaming = 2;
inline constexpr uint8_t kShapeDuplex = 3;

// Refusal codes of the engine's org entries (they share the numbering of
// org admission's own refusals).
namespace org_code {
inline constexpr uint8_t kNotRequest = 0;
inline constexpr uint8_t kMalformed = 3;
inline constexpr uint8_t kStreamingUnsupported = 4;
inline constexpr uint8_t kFlags = 5;
inline constexpr uint8_t kDeadline = 7;
inline constexpr uint8_t kDuplicate = 8;
inline constexpr uint8_t kOverBudget = 11;
inline constexpr uint8_t kBindFailed = 29;
inline constexpr uint8_t kRateLimited = 255;
inline constexpr uint8_t kAdmitted = 255;  // an entry's success
}  // namespace org_code

// The one-byte body of a status 9 refusal: 0 denied, 1 not supported,
// 2 unavailable (try again later). Codes past the known ones are denials.
uint8_t refusal_class(uint8_t code) noexcept;
// Status 9 with the class byte as its whole body.
RpcResponse admission_refusal_response(uint8_t refusal_class);

inline constexpr uint64_t kOrgDefaultTimeoutNs = 300'000'000'000ULL;
inline constexpr uint64_t kOrgDeadlineHorizonNs = 3'600'000'000'000ULL;
// Admission bounds with this tag are absolute Unix-ns ends of the call.
inline constexpr uint8_t kBoundTagAbsolute = 1;

struct OrgTimePolicy {
  uint64_t default_timeout_ns = kOrgDefaultTimeoutNs;
  uint64_t horizon_ns = kOrgDeadlineHorizonNs;
  std::vector<std::pair<uint8_t, uint64_t>> bounds;  // (tag, value)
  uint64_t now_ns = 0;   // Unix ns when the request path took the request
  uint64_t mono_ns = 0;  // the matching monotonic instant
};

struct OrgDeadline {
  uint64_t deadline_ns = 0;     // absolute, Unix ns
  bool admission_bound = false; // an admission bound set or met it
  uint64_t left_ns = 0;         // from the policy's instant
};

// The call's deadline under the policy, or none (code 7) for a deadline past
// the horizon, an overflow, or a deadline not after now.
std::optional<OrgDeadline> org_effective_deadline(uint64_t requested_ns, const OrgTimePolicy& policy);

// Removes every header named exactly "orv-org-admission"; the rest keep
// their order.
void strip_org_admission_headers(std::vector<Header>& headers);

// The verified caller a handler of an org-admitted call sees.
struct OrgCaller {
  std::array<uint8_t, 32> entity{};
  std::array<uint8_t, 32> acting_org{};
  std::array<uint8_t, 32> provider_org{};
  std::array<uint8_t, 32> provider{};
  std::array<uint8_t, 32> capability{};
  bool same_org = false;
};

// Whether an admitted call still stands on the authority it was admitted
// under.
enum class AdmissionCheck : uint8_t {
  Unchanged,
  Refreshed,         // a newer authority of the same identity still admits it
  GrantRevoked,      // a floor above the caller's epoch was installed
  AdmissionInvalid,  // no authority, or one of another identity
};

// One admitted call as the engine holds it: dropping it gives the call's
// active-call counts back. The engine drops it exactly once, when the call
// has ended (or was refused after admission).
class AdmittedCall {
 public:
  virtual ~AdmittedCall() = default;
  virtual const OrgCaller& caller() const = 0;
  // The call's cancellation signal as the call registry holds it: the
  // registry cancels it when it ends the call itself (an authority of
  // another identity installed, a grant revoked, the byte budget spent).
  // The engine makes it the call's own state; null when there is none, and
  // the engine then makes a fresh one.
  virtual std::shared_ptr<CallState> call_state() { return nullptr; }
  // The refusal class of the end the registry recorded for the call: 0 when
  // its admission no longer holds, 2 when it ran out of budget; none while
  // the call stands (or when only its caller ended it).
  virtual std::optional<uint8_t> end_class() const { return std::nullopt; }
  // Whether the registry ended the call because the caller's session was
  // replaced by a newer one.
  virtual bool session_replaced() const { return false; }
  // Asked before each request chunk of the call is delivered.
  virtual AdmissionCheck revalidate() = 0;
  // The byte budget's hook: whether a request body or chunk of `bytes` on
  // `lane` may be queued (lane 0: for the handler). Refused chunks end the call with
  // status 9 body 0x02. The bytes stay charged until the handler takes the
  // chunk (the hook below) or the call ends.
  virtual bool reserve_chunk(uint32_t lane, size_t bytes) = 0;
  // Called once for each chunk the handler takes, oldest first; gives the
  // oldest reserved chunk's bytes back. It may outlive the call.
  virtual std::function<void()> chunk_taken_hook() { return {}; }
  // The response lane (lane 1): a chunk the handler sends is charged before
  // it is queued for the response pump (false: over budget, and the call is
  // ended); given back at once when it found no room after all, and oldest
  // first as the pump takes chunks (the hook, which may outlive the call).
  virtual bool reserve_response_chunk(size_t bytes) { return reserve_chunk(1, bytes); }
  virtual void response_chunk_not_queued() {}
  virtual std::function<void()> response_taken_hook() { return {}; }
};

// What a later request chunk of an admitted call does to the call: nothing
// (the chunk may be queued for the handler), or the refusal class that ends
// it: 0 when the admission no longer holds, 2 when the chunk's `bytes` are
// over budget. Asked only of a chunk that is to be queued.
std::optional<uint8_t> chunk_end_class(AdmittedCall& call, size_t bytes);

// The same for a served call holding its admission in `admitted` under its
// `mu`; a public call (none) is never ended here.
template <class Call>
std::optional<uint8_t> served_chunk_end_class(Call& call, size_t bytes) {
  std::lock_guard lock(call.mu);
  if (!call.admitted) return std::nullopt;
  return chunk_end_class(*call.admitted, bytes);
}

// What the chunks of a served call pass while it holds its admission;
// `end(refusal class)` ends the call.
template <class Call, class End>
ChunkAdmission served_chunk_admission(Call& call, End end) {
  return ChunkAdmission{[&call, end](size_t bytes) {
                          const auto end_class = served_chunk_end_class(call, bytes);
                          if (!end_class) return true;
                          end(*end_class);
                          return false;
                        },
                        [&call, end] {
                          // A public call's overflow is told by its own end.
                          bool org = false;
                          {
                            std::lock_guard lock(call.mu);
                            org = call.admitted != nullptr;
                          }
                          if (org) end(uint8_t{2});
                        }};
}

// An admitted request on its way into the engine.
struct OrgHandover {
  std::unique_ptr<AdmittedCall> call;
  OrgTimePolicy policy;
};

}  // namespace orv::rpc
