// The payer's mesh payment channel: one signed, single-use quote request
// and one pay call to the provider node a capability names. Neither retries
// nor interprets what the provider answers.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "mesh/mesh_node.h"
#include "payments/envelope.h"
#include "payments/flow/payment_wire.h"

namespace orv::payments::flow {

inline constexpr auto kPaymentCallTimeout = std::chrono::seconds(30);

struct PayClientError {
  std::string message;
  // Only a provider node that could not be reached, did not answer in time,
  // or whose session went while the call waited for its answer.
  bool retryable = false;
};

// The quote and pay calls to the provider node a capability names.
class PaymentChannel {
 public:
  virtual ~PaymentChannel() = default;
  // The provider's signed quote bytes, unparsed: checking them is the caller's.
  virtual asio::awaitable<Result<std::string, PayClientError>> request_quote(EntityId caller, EntityId provider,
                                                                             std::string capability,
                                                                             std::string template_bytes,
                                                                             std::optional<std::string> input_hash) = 0;
  virtual asio::awaitable<Result<PayResponse, PayClientError>> pay(std::string quote_bytes,
                                                                   std::string payload_bytes) = 0;
};

class PayClient final : public PaymentChannel {
 public:
  PayClient(std::shared_ptr<mesh::MeshNode> node, std::shared_ptr<const EntityKeypair> identity,
            std::shared_ptr<Clock> clock = Clock::system());

  const EntityId& identity() const { return identity_->entity_id(); }

  asio::awaitable<Result<std::string, PayClientError>> request_quote(EntityId caller, EntityId provider,
                                                                     std::string capability,
                                                                     std::string template_bytes,
                                                                     std::optional<std::string> input_hash) override;
  asio::awaitable<Result<PayResponse, PayClientError>> pay(std::string quote_bytes,
                                                           std::string payload_bytes) override;
  // Every call's deadline (tests of a lost reply shorten it).
  void set_call_timeout(std::chrono::nanoseconds t) { call_timeout_ = t; }

 private:
  std::shared_ptr<mesh::MeshNode> node_;
  std::shared_ptr<const EntityKeypair> identity_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<std::atomic<uint64_t>> nonce_counter_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::chrono::nanoseconds call_timeout_ = kPaymentCallTimeout;
};

}  // namespace orv::payments::flow
