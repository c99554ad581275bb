// The caller's side of the A2A task services: typed calls to one provider
// node, each with its own 30-second deadline, and the catalog walk.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "a2a/brief.h"
#include "a2a/client_error.h"
#include "a2a/offer.h"
#include "a2a/prepare_reply.h"
#include "a2a/task_record.h"
#include "mesh/mesh_node.h"
#include "mesh/rpc/mesh_rpc.h"
#include "rpc/request_envelope.h"

namespace orv::sdk {
class OrgClient;
}  // namespace orv::sdk

namespace orv::a2a {

// What one A2A call goes out with: its 30-second deadline and, when the
// client signs as an org caller, the finalizer that attaches the admission
// proof minted for exactly that target and request.
using A2aCallOptions = mesh::RpcCallOptions;

// The payment a paid submission presents.
struct TaskPaymentProof {
  std::string quote_id;
  std::vector<uint8_t> binding_signature;
};

class A2aClient {
 public:
  explicit A2aClient(std::shared_ptr<mesh::MeshNode> node)
      : node_(std::move(node)), org_(std::make_shared<OrgCallerSlot>()) {}

  // Every later call signs as `caller` (null: plain calls, no proof). A call
  // already prepared keeps the caller it took. Copies of this client share
  // the setting.
  void set_org_caller(std::shared_ptr<sdk::OrgClient> caller);
  std::shared_ptr<sdk::OrgClient> org_caller() const;

  // The options of one call to `service` on `target`: the deadline, and with
  // an org caller the proof for that target, or OrgAdmissionUnavailable when
  // the caller's org view authorizes no direct provider with that node id.
  Result<A2aCallOptions, A2aClientError> call_with_org_admission(uint64_t target, std::string_view service) const;

  // Every offer of the provider, in catalog order.
  asio::awaitable<Result<std::vector<A2aOffer>, A2aClientError>> catalog(uint64_t target) const;
  asio::awaitable<Result<PrepareReply, A2aClientError>> prepare(uint64_t target, const TaskBrief& brief) const;
  // The acknowledgement as read, accepted or not.
  asio::awaitable<Result<TaskAck, A2aClientError>> submit_task(uint64_t target, const TaskBrief& brief) const;
  // A refusal of the payment is PaymentRefused carrying the provider's
  // failure document when it sent one.
  asio::awaitable<Result<TaskAck, A2aClientError>> submit_paid_task(uint64_t target, const TaskBrief& brief,
                                                                    const TaskPaymentProof& proof) const;
  asio::awaitable<Result<std::optional<TaskRecord>, A2aClientError>> status(uint64_t target,
                                                                            const std::string& task_id) const;
  asio::awaitable<Result<bool, A2aClientError>> cancel(uint64_t target, const std::string& task_id) const;

 private:
  // The call's reply bytes, the byte-array body read back.
  asio::awaitable<Result<std::vector<uint8_t>, A2aClientError>> typed_call(uint64_t target, std::string_view service,
                                                                           std::string_view document,
                                                                           std::vector<rpc::Header> headers = {},
                                                                           bool paid = false) const;
  struct OrgCallerSlot {
    mutable std::mutex mu;
    std::shared_ptr<sdk::OrgClient> caller;
  };
  std::shared_ptr<mesh::MeshNode> node_;
  std::shared_ptr<OrgCallerSlot> org_;
};

}  // namespace orv::a2a
