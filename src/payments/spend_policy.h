// The payer's spend policy: whether a quote may be paid now, reserved
// against the machine-shared day counters in one locked transaction; the
// approvals an operator grants; the release of reservations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "payments/asset_registry.h"
#include "payments/json_store.h"
#include "payments/payment_quote.h"
#include "payments/spend_policy_file.h"

namespace orv::payments {

enum class PaymentProfile : uint8_t { Production, DevTest };

// "production"; "dev_test", "dev-test", "devtest"; the text back otherwise.
Result<PaymentProfile, std::string> parse_payment_profile(std::string_view text);
// "unknown payment profile \"x\" (expected \"production\" or \"dev_test\")"
std::string unknown_profile_message(std::string_view text);
// The text as a double-quoted literal with backslash escapes.
std::string quoted_literal(std::string_view text);

struct SpendPolicyError {
  enum class Kind : uint8_t { Io, Corrupt, Malformed };
  Kind kind = Kind::Malformed;
  StoreError store;
  std::string message;

  SpendPolicyError() = default;
  SpendPolicyError(StoreError e)  // NOLINT: carried unchanged
      : kind(e.kind == StoreError::Kind::Io ? Kind::Io : Kind::Corrupt), store(std::move(e)) {}
  static SpendPolicyError malformed(std::string m) {
    SpendPolicyError e;
    e.message = std::move(m);
    return e;
  }
  std::string to_string() const;
};

struct SpendDecision {
  enum class Kind : uint8_t {
    Allow,
    RequireApproval,
    Deny,
    // Only with ApprovalUse::Consume: the quote's approval was no longer
    // there to take (another payer took it); nothing was reserved.
    ApprovalUnavailable,
  };
  Kind kind = Kind::Deny;
  std::string quote_id;
  std::string policy_reason;
  std::string approve_hint;
};

// A payer's outcome of `kind` for a spend that waits for approval: the
// quote, reason and hint of `decision`.
template <class Outcome>
Outcome approval_outcome(const SpendDecision& decision, decltype(Outcome::kind) kind) {
  Outcome o;
  o.kind = kind;
  o.quote_id = decision.quote_id;
  o.policy_reason = decision.policy_reason;
  o.approve_hint = decision.approve_hint;
  return o;
}

enum class ApprovalUse : uint8_t {
  Normal,
  // The quote is being paid on the strength of its approval: the approval is
  // required and is removed in the same transaction that reserves the spend,
  // so one approval pays once however many payers race for it.
  Consume,
};

class SpendPolicy {
 public:
  SpendPolicy(std::filesystem::path path, PaymentProfile profile, bool unsafe_mock_auto_allow, AssetRegistry registry);

  const std::filesystem::path& path() const { return path_; }
  const AssetRegistry& registry() const { return registry_; }

  asio::awaitable<Result<SpendDecision, SpendPolicyError>> authorize_spend(const PaymentQuote& quote, uint64_t now_ns,
                                                                           ApprovalUse use = ApprovalUse::Normal) const;

  // The first approved record of `capability` (by quote id) with its
  // decoded quote bytes. With `binding`, the stored quote must verify and
  // carry exactly that input binding. Reads without the lock.
  struct Approved {
    std::string quote_id;
    std::string quote_bytes;
  };
  asio::awaitable<Result<std::optional<Approved>, SpendPolicyError>> approval_state(
      std::string capability, std::optional<std::optional<std::string>> binding = std::nullopt) const;

  // Removes the quote's approval record (saved even when there was none).
  asio::awaitable<Result<void, SpendPolicyError>> discard_approval(std::string quote_id) const;
  // Gives back one hold of the quote's reservation; the last one refunds
  // the counter of the reservation's own day. Prunes reservations older
  // than two days.
  asio::awaitable<Result<void, SpendPolicyError>> release_reservation(std::string quote_id, uint64_t now_ns) const;

 private:
  std::filesystem::path path_;
  PaymentProfile profile_;
  bool unsafe_mock_auto_allow_;
  AssetRegistry registry_;
};

// The decision inside the locked transaction (exposed for benchmarks and
// tests that drive the document directly).
Result<SpendDecision, SpendPolicyError> decide_spend(SpendPolicyFile& doc, bool& changed, const PaymentQuote& quote,
                                                     u128 amount, const std::string& asset_id, uint64_t now_ns,
                                                     bool mock_auto_allow, ApprovalUse use);

// The operator verbs: compact JSON documents with sorted keys, never an
// error. `policy_path` empty: the "no_payment_policy" document.
struct OperatorContext {
  std::optional<std::filesystem::path> policy_path;
  std::optional<std::string> profile;  // None: production
};
asio::awaitable<std::string> approve_payment(OperatorContext ctx, std::string quote_id);
asio::awaitable<std::string> reject_payment(OperatorContext ctx, std::string quote_id);
asio::awaitable<std::string> pending_payments(OperatorContext ctx);
asio::awaitable<std::string> spent_today(OperatorContext ctx, std::string network, std::string asset, uint64_t now_ns);

std::string spend_result_json(std::string_view status, std::string_view message);

}  // namespace orv::payments
