// The provider's two payment services on the mesh: "orv.payments.quote.v1"
// issues signed, single-use quotes against a caller's signed request, and
// "orv.payments.pay.v1" hands a quote and the payload that pays it to the
// payment engine and answers its typed outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "mesh/rpc/mesh_rpc.h"
#include "payments/payment_engine.h"
#include "payments/quote_replay_guard.h"
#include "payments/quote_request.h"
#include "rpc/server.h"

namespace orv::payments::flow {

inline constexpr uint64_t kQuoteLifetimeNs = 60'000'000'000ULL;
inline constexpr uint64_t kQuoteRequestCeilingNs = 60'000'000'000ULL;
inline constexpr uint64_t kClockToleranceNs = 5'000'000'000ULL;
inline constexpr size_t kNonceLimit = 128;
inline constexpr size_t kInputHashChars = 64;
inline constexpr uint64_t kGuardCapacity = 100'000;
inline constexpr uint64_t kGuardCallerShare = 6'250;
inline constexpr uint64_t kGuardFirstSweep = 12'500;

struct QuoteRequestError {
  enum class Kind : uint8_t {
    Envelope,
    ProviderMismatch,
    CapabilityMismatch,
    TemplateNotBound,
    EmptyWindow,
    LifetimeTooLong,
    Expired,
    NotYetValid,
    NonceReused,
    NonceTooLong,
    GuardFull,
    CallerOverShare,
    MalformedInputHash,
  };
  Kind kind = Kind::Envelope;
  EnvelopeError envelope;         // Envelope
  std::string requested, served;  // CapabilityMismatch
  uint64_t value = 0;             // LifetimeTooLong: the claimed lifetime; limits otherwise
  uint64_t ceiling = 0;           // LifetimeTooLong

  std::string to_string() const;
};

// The replay guard behind its own lock; held only for one admission,
// release or sweep, never across issuance.
class QuoteReplayGate {
 public:
  QuoteReplayGate(uint64_t capacity = kGuardCapacity, uint64_t share = kGuardCallerShare,
                  uint64_t first_sweep = kGuardFirstSweep)
      : guard_(capacity, share, first_sweep) {}

  // Admits (caller, nonce) until the request's expiry plus the tolerance:
  // NonceTooLong, NonceReused, GuardFull or CallerOverShare otherwise.
  Result<void, QuoteRequestError> admit(const EntityId& caller, std::string_view nonce, uint64_t expires_at_ns,
                                        uint64_t now_ns);
  void release(const EntityId& caller, std::string_view nonce);
  void sweep(uint64_t now_ns);
  uint64_t live() const;
  uint64_t live_of(const EntityId& caller) const;

 private:
  mutable std::mutex mu_;
  QuoteReplayGuard guard_;
};

// What the provider's handlers share: the engine (its identity signs the
// quotes), the clock, the quote lifetime, the tier a payment must reach
// before it is served, and the admission policy of quote requests (none
// admits every request; a returned text refuses). The policy sees the
// template's bytes as received, so it can hold a quote to the terms the
// provider prices the capability at.
struct ProviderPaymentState {
  std::shared_ptr<const PaymentEngine> engine;
  std::shared_ptr<Clock> clock = Clock::system();
  uint64_t quote_lifetime_ns = kQuoteLifetimeNs;
  VerificationTier required_tier;
  std::function<std::optional<std::string>(const EntityId& caller, std::string_view capability,
                                           std::string_view template_bytes)>
      admission;
};

class QuoteHandler {
 public:
  QuoteHandler(std::shared_ptr<const ProviderPaymentState> state, std::shared_ptr<QuoteReplayGate> guard)
      : state_(std::move(state)), guard_(std::move(guard)) {}

  // One request body; the reply body or an application error.
  static asio::awaitable<rpc::HandlerOutcome> serve(std::shared_ptr<const QuoteHandler> self,
                                                    std::vector<uint8_t> body);
  rpc::HandlerOutcome serve_now(std::string_view body) const;

  static Result<QuoteRequest, QuoteRequestError> validate_request(std::string_view request_bytes,
                                                                  std::string_view expected_capability,
                                                                  std::string_view template_bytes, uint64_t now_ns,
                                                                  const EntityId& provider);
  // The signed quote's canonical bytes, or the issuance error's text.
  Result<std::string, std::string> issue_quote(const EntityId& caller, const std::string& capability,
                                               const Carried<PaymentRequirements>& requirements,
                                               const std::optional<std::string>& input_hash) const;

  const std::shared_ptr<QuoteReplayGate>& guard() const { return guard_; }

 private:
  std::shared_ptr<const ProviderPaymentState> state_;
  std::shared_ptr<QuoteReplayGate> guard_;
};

class PayHandler {
 public:
  explicit PayHandler(std::shared_ptr<const ProviderPaymentState> state) : state_(std::move(state)) {}
  static asio::awaitable<rpc::HandlerOutcome> serve(std::shared_ptr<const PayHandler> self,
                                                    std::vector<uint8_t> body);

 private:
  std::shared_ptr<const ProviderPaymentState> state_;
};

// Both services served on one node; closing the handles withdraws them.
struct PaymentServices {
  std::shared_ptr<QuoteHandler> quotes;
  std::shared_ptr<PayHandler> pays;
  mesh::ServeHandle quote_handle;
  mesh::ServeHandle pay_handle;
  void close() {
    quote_handle.close();
    pay_handle.close();
  }
};
Result<PaymentServices, rpc::ServeError> serve_payment_services(const mesh::MeshRpc& rpc,
                                                                std::shared_ptr<const ProviderPaymentState> state,
                                                                Runtime* runtime = nullptr);

}  // namespace orv::payments::flow
