// What the streaming servers (server-streaming, duplex and client-streaming)
// share of a call: the admission an org-admitted call holds, the lookup of a
// call in flight, and the first checks of an org-admitted REQUEST.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "common/async_cancel.h"
#include "common/error.h"
#include "rpc/frame.h"
#include "rpc/org_call.h"
#include "rpc/request_envelope.h"
#include "rpc/response.h"
#include "rpc/rpc_error.h"

namespace orv::rpc {

// The part of a streaming server's call in flight that its caller's CANCEL,
// its registry and its chunks reach.
struct ServedCall {
  // The handler's cancellation signal; an admitted call's is the one its
  // registry ends it through.
  std::shared_ptr<CallState> state = CallState::create();
  CancellationSource stop;
  std::mutex mu;
  std::unique_ptr<AdmittedCall> admitted;  // org-admitted calls, under `mu`
  // Drops the admission, which gives its counts back, outside `mu`.
  void release_admission();
  // The end of an org call whose state was cancelled: status 9 with the
  // class when its registry ended it, its caller's cancel otherwise.
  RpcResponse cancelled_end();
};

// The call of `key` in `table` (guarded by `mu`); null when there is none.
template <class Call>
std::shared_ptr<Call> find_call(std::mutex& mu,
                                const std::unordered_map<CallKey, std::shared_ptr<Call>, CallKeyHash>& table,
                                const CallKey& key) {
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = table.find(key); it != table.end()) return it->second;
  return nullptr;
}

// An org-admitted REQUEST that passed a streaming server's first checks.
struct AdmittedRequest {
  RpcFrameHeader header;
  CallKey key;
  RpcRequestEnvelope env;  // its admission headers stripped
  OrgDeadline deadline;
};

// Checks, in this order, that `frame`
// is a REQUEST whose key no call `in_flight` holds, that its envelope
// decodes, that of the two streaming flags it sets exactly `wanted_flags`,
// and that the handover's time policy gives it a deadline; the org code of
// the first that fails otherwise.
Result<AdmittedRequest, uint8_t> check_admitted_request(uint64_t peer_node, uint64_t session_id,
                                                        std::span<const uint8_t> frame, const OrgHandover& handover,
                                                        uint16_t wanted_flags,
                                                        const std::function<bool(const CallKey&)>& in_flight);

}  // namespace orv::rpc
