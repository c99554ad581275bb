// The provider side of a payment: a presented quote and payload are checked,
// attached to the quote's record, verified and settled through the
// facilitator outside any lock, recorded with signed verification events,
// billed and published, each state change one transaction on the engine
// state file (shared by every process that names it).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "payments/asset_registry.h"
#include "payments/billing_log.h"
#include "payments/engine_state.h"
#include "payments/facilitator.h"
#include "payments/payment_error.h"
#include "payments/payment_quote.h"

namespace orv::payments {

struct EngineConfig {
  std::shared_ptr<const EntityKeypair> identity;
  AssetRegistry registry;
  std::shared_ptr<const Facilitator> facilitator;
  std::filesystem::path state_path;
  std::optional<std::filesystem::path> billing_log_path;
  std::optional<uint64_t> retention_ns = 21'600'000'000'000ULL;
  uint64_t expiry_grace_ns = 0;
  uint64_t in_flight_lease_ns = 300'000'000'000ULL;
};

class PaymentEngine {
 public:
  static Result<std::shared_ptr<PaymentEngine>, PaymentError> create(EngineConfig config);

  const RegistryRef& registry_ref() const { return registry_ref_; }
  const EngineConfig& config() const { return config_; }
  // The events this engine publishes from now on, each once it is in the
  // billing log.
  std::shared_ptr<BillingSubscription> subscribe_billing() const { return billing_broadcast_->subscribe(); }

  asio::awaitable<Result<SettleOutcome, PaymentError>> verify_and_settle(PaymentQuote quote,
                                                                         Carried<PaymentPayload> payload,
                                                                         VerificationTier required, uint64_t now_ns) const;
  // Drops a record with no events and no billing, and frees its payload.
  asio::awaitable<Result<void, PaymentError>> release_attempt(std::string quote_id, std::string replay_id) const;
  // Appends the event to the billing log, then marks the quote published.
  // Two presentations that both find the quote unpublished both append it;
  // reading the log drops the repeat.
  asio::awaitable<Result<void, PaymentError>> publish_billing(BillingEvent event, std::string quote_id) const;
  asio::awaitable<Result<void, PaymentError>> check_backend_settles(std::vector<PaymentRequirements> requirements) const;

 private:
  explicit PaymentEngine(EngineConfig c, RegistryRef ref) : config_(std::move(c)), registry_ref_(std::move(ref)) {}

  struct Attached;
  asio::awaitable<Result<SettleOutcome, PaymentError>> proceed(const PaymentQuote& quote,
                                                               const Carried<PaymentPayload>& payload,
                                                               const std::string& replay_id, VerificationTier required,
                                                               uint64_t now_ns) const;
  asio::awaitable<Result<SettleOutcome, PaymentError>> settle_step(const PaymentQuote& quote,
                                                                   const Carried<PaymentPayload>& payload,
                                                                   const std::string& replay_id,
                                                                   VerificationTier required, uint64_t now_ns) const;
  asio::awaitable<Result<SettleOutcome, PaymentError>> reverify(std::string quote_id, VerificationTier required,
                                                                uint64_t now_ns) const;
  asio::awaitable<Result<SettleOutcome, PaymentError>> resolve_unknown(const PaymentQuote& quote,
                                                                       const Carried<PaymentPayload>& payload,
                                                                       const std::string& replay_id,
                                                                       VerificationTier required,
                                                                       uint64_t now_ns) const;

  EngineConfig config_;
  RegistryRef registry_ref_;
  std::shared_ptr<BillingBroadcast> billing_broadcast_ = std::make_shared<BillingBroadcast>();
};

// The highest verified tier of a chain (an invalidation clears it);
// observed when none.
VerificationTier tier_reached(const std::vector<VerificationEvent>& chain);

// Issues the signed billing event of a served quote record.
Result<BillingEvent, PaymentError> issue_billing(const EntityKeypair& identity, const QuoteRecord& record,
                                                 const std::string& quote_id, std::optional<std::string> transaction,
                                                 u128 amount, uint64_t occurred_at_ns);

}  // namespace orv::payments
