// What the provider engine answers: an outcome for every decided payment
// (refusals included), an error only for its stores, its billing log,
// stored state that no longer reads, and signing.
#pragma once

#include <optional>
#include <string>

#include "payments/billing_event.h"
#include "payments/json_store.h"
#include "payments/verification_event.h"

namespace orv::payments {

// The kind selects a fixed wording in to_string(), so text set on a kind such as Expired is never
// shown.
struct RejectReason {
  enum class Kind : uint8_t {
    Expired,
    Frozen,
    Invalid,
    RequirementsMismatch,
    PayloadConsumed,
    DifferentPaymentAttached,
    FacilitatorVerifyRejected,
    FacilitatorSettleFailed,
  };
  Kind kind = Kind::Invalid;
  std::string text;  // Frozen, Invalid, the facilitator's reasons
  std::string to_string() const;
};

// One flat record for all results. Read kind first: the other members keep their defaults when
// they do not apply, so exception says Overpayment even on a Served outcome.
struct SettleOutcome {
  enum class Kind : uint8_t { Served, PendingTier, Exception, Invalidated, InProgress, Rejected, Failure };
  Kind kind = Kind::Rejected;
  std::optional<BillingEvent> billing;
  VerificationTier reached;
  VerificationTier required;
  ExceptionKind exception = ExceptionKind::Overpayment;
  InvalidationReason invalidation = InvalidationReason::Rejected;
  RejectReason reject;
  bool retryable = false;
  std::string message;

  // Leaves billing empty and retryable false. For example, rejected(RejectReason::Kind::Expired)
  // yields kind Rejected and a reject text of "quote expired".
  static SettleOutcome rejected(RejectReason::Kind k, std::string text = {}) {
    SettleOutcome o;
    o.kind = Kind::Rejected;
    o.reject = {k, std::move(text)};
    return o;
  }
};

// Callers branch on kind; text is already complete, prefix included, so to_string() adds nothing.
struct PaymentError {
  enum class Kind : uint8_t {
    StoreIo,
    StoreCorrupt,
    Envelope,
    Registry,
    X402Document,
    AdmissionDenied,
    InputBindingMalformed,
    EngineStateInconsistent,
    BillingLogIo,
    BillingLogInvalidRecord,
  };
  Kind kind = Kind::EngineStateInconsistent;
  std::string text;  // the whole display text

  PaymentError() = default;
  PaymentError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  // Implicit, so a StoreError converts wherever a PaymentError is expected. Any store kind other
  // than Io maps to StoreCorrupt.
  PaymentError(StoreError e)  // NOLINT: carried unchanged
      : kind(e.kind == StoreError::Kind::Io ? Kind::StoreIo : Kind::StoreCorrupt), text(e.to_string()) {}
  static PaymentError inconsistent(std::string m) { return {Kind::EngineStateInconsistent, "engine state inconsistent: " + m}; }
  static PaymentError billing_io(const std::string& path, const std::string& m) {
    return {Kind::BillingLogIo, "billing log I/O error at " + path + ": " + m};
  }
  static PaymentError billing_invalid(const std::string& path, uint64_t line, const std::string& m) {
    return {Kind::BillingLogInvalidRecord,
            "billing log at " + path + " holds an invalid record (line " + std::to_string(line) + "): " + m};
  }
  const std::string& to_string() const { return text; }
};

}  // namespace orv::payments
