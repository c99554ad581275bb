// GET a URL, paying an x402 v2 demand when the server answers 402. Between
// the demand and the payment stand the destination policy, the cleartext
// rule, the choice of a settleable offer and the caller's spend policy,
// which reserves the amount before anything is signed. Every ending is a
// FetchOutcome; nothing is thrown.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "payments/http_client.h"
#include "payments/payment_signer.h"
#include "payments/spend_policy.h"

namespace orv::payments {

inline constexpr uint64_t kPaidBodyCap = 33'554'432;

// How long each of a fetch's two requests may take, connect to last body
// byte, unless the caller says otherwise. Without a bound a server that
// takes the paid retry and never answers would hold the caller forever.
// The bound is generous on purpose: the server may settle on chain before it
// answers, and a paid retry cut short leaves a payment that may have gone
// through with nothing to show for it.
inline constexpr long kPaidFetchTimeoutMs = 300'000;

struct FetchOutcome {
  enum class Kind : uint8_t { Fetched, Paid, RequiresPaymentApproval, Denied, ProviderRefused, TransportError };
  Kind kind = Kind::TransportError;
  std::string body;
  long http_status = 0;
  std::optional<std::string> settlement;  // the settlement document's bytes
  std::string quote_id, policy_reason, approve_hint, error;
  bool retryable = false;

  // Compact JSON, keys in byte order.
  std::string status_json() const;
};

struct PaymentHttpClientConfig {
  std::filesystem::path policy_path;
  PaymentProfile profile = PaymentProfile::Production;
  bool unsafe_mock_auto_allow = false;
  std::shared_ptr<const EntityKeypair> identity;  // empty: a fresh one
  std::shared_ptr<Clock> clock;                   // empty: the system clock
  DestinationPolicy destination = DestinationPolicy::PublicOnly;
  std::map<std::string, std::shared_ptr<const PaymentSigner>> signers;
  Resolver resolver;  // empty: the system resolver
  long total_timeout_ms = kPaidFetchTimeoutMs;  // per request; 0: no bound
};

class PaymentHttpClient : public std::enable_shared_from_this<PaymentHttpClient> {
 public:
  static Result<std::shared_ptr<PaymentHttpClient>, std::string> create(PaymentHttpClientConfig config);

  asio::awaitable<FetchOutcome> fetch_paid(std::string url) const;

  const SpendPolicy& spend_policy() const { return policy_; }
  const EntityKeypair& identity() const { return *identity_; }
  const PolicedHttpClient& http() const { return *http_; }

  // "x402-http-attempt:{instance}:{pid}:{n}", n from this client's counter.
  std::string next_attempt_id() const;

 private:
  PaymentHttpClient(PaymentHttpClientConfig c, SpendPolicy p, std::shared_ptr<PolicedHttpClient> h, RegistryRef ref);
  asio::awaitable<void> release_spend(std::string quote_id, uint64_t now_ns) const;

  PaymentHttpClientConfig config_;
  std::shared_ptr<const EntityKeypair> identity_;
  SpendPolicy policy_;
  std::shared_ptr<PolicedHttpClient> http_;
  RegistryRef registry_ref_;
  mutable std::atomic<uint64_t> attempts_{0};
};

// The process instance tag of attempt ids: 12 hex digits, fixed per process.
const std::string& process_instance_tag();

}  // namespace orv::payments
