// What a service's request loop drives: one engine per served service, fed
// one frame at a time under the loop's lock, whatever the call shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <mutex>
#include <string_view>
#include <vector>

#include "rpc/frame.h"
#include "rpc/org_call.h"

namespace orv::rpc {

// The keys of the calls in `calls` (call key -> shared call with an `org`
// flag, guarded by `mu`) that `peer_node` made on session `session_id` and
// that no org admitted: the ones that end with that session. An org call
// ends through its registry, which the session's end also reaches.
template <class Calls>
std::vector<CallKey> public_calls_of_session(std::mutex& mu, const Calls& calls, uint64_t peer_node,
                                             uint64_t session_id) {
  std::vector<CallKey> keys;
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [key, call] : calls) {
    if (!call->org && key.peer_node == peer_node && key.session_id == session_id) keys.push_back(key);
  }
  return keys;
}

class FrameServer {
 public:
  virtual ~FrameServer() = default;
  // Both only under the server lock the request loop holds around each frame.
  virtual void set_current_session(uint64_t session_id) = 0;
  // One whole frame from `peer_node` on the current session; never waits.
  virtual void on_request(uint64_t peer_node, std::span<const uint8_t> frame) = 0;
  // Calls admitted and not yet ended.
  virtual size_t in_flight() const = 0;
  // Ends every call in flight with `reason` (a call keeps an earlier one);
  // engines whose calls outlive a withdrawal leave them alone.
  virtual void retire_all(std::string_view reason) { (void)reason; }
  // Ends every call whose upload is still open with `reason`: once the
  // service is withdrawn no further item can reach it.
  virtual void retire_open_uploads(std::string_view reason) { (void)reason; }
  // The caller's session `session_id` with `peer_node` is gone (replaced or
  // evicted): its calls can take no reply and grant no credit any more.
  // Safe to call under the caller's own locks: the work runs later.
  virtual void retire_caller_session(uint64_t peer_node, uint64_t session_id) {
    (void)peer_node;
    (void)session_id;
  }
  // One REQUEST that org admission let in, under the same lock: starts the
  // call and returns org_code::kAdmitted, or refuses with a code the org
  // request path answers (the admitted call is then dropped, which gives its
  // counts back). An engine without org entries refuses every such frame.
  virtual uint8_t on_admitted_request(uint64_t peer_node, std::span<const uint8_t> frame, OrgHandover handover) {
    (void)peer_node;
    (void)frame;
    (void)handover;
    return org_code::kNotRequest;
  }
};

}  // namespace orv::rpc
