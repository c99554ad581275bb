// The caller's side of a paid A2A task: prepare (a reservation and a quote
// bound to it, no money), purchase (the spend authorized, one payload
// authored, stored and settled) and submit (the stored brief with the
// stored proof), all over one durable attempt per (caller, provider, task
// id) in the purchase store, so a lost reply or a crashed caller is
// resumed, never paid twice.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "a2a/brief.h"
#include "a2a/client_error.h"
#include "a2a/offer.h"
#include "a2a/prepare_reply.h"
#include "a2a/task_record.h"
#include "common/clock.h"
#include "payments/envelope.h"
#include "payments/flow/pay_client.h"
#include "payments/flow/purchase_store.h"
#include "payments/payment_signer.h"
#include "payments/spend_policy.h"

namespace orv::a2a {
class A2aClient;
}  // namespace orv::a2a

namespace orv::payments::flow {

// How the flow reaches a provider's A2A services. Shared by concurrent
// calls; holds no per-call state.
class A2aPurchaseTransport {
 public:
  virtual ~A2aPurchaseTransport() = default;
  virtual asio::awaitable<Result<a2a::PrepareReply, a2a::A2aClientError>> prepare(a2a::TaskBrief brief,
                                                                                   uint64_t provider_node) = 0;
  // To the provider the prepared task names, the proof in the payment headers.
  virtual asio::awaitable<Result<a2a::TaskAck, a2a::A2aClientError>> submit_task(PreparedTask prepared,
                                                                                 TaskPaymentProof proof) = 0;
};

// Over the A2A client: its org caller, when one is installed, signs both.
std::shared_ptr<A2aPurchaseTransport> mesh_purchase_transport(a2a::A2aClient client);

struct PrepareError {
  enum class Kind : uint8_t {
    TransportFailed,
    BriefTooLarge,
    Rejected,
    Busy,
    AlreadyExists,
    AwaitingReconciliation,
    Retired,
    FreeService,
    ReservationMismatch,
    QuoteFailed,
    LeaseHeld,
    Store,
  };
  Kind kind = Kind::Store;
  std::string text;  // the kind's placeholder: a reason, task id, service id, key text
  std::size_t size = 0, bound = 0;  // BriefTooLarge
  bool retryable = false;           // QuoteFailed
  PurchaseStoreError store;         // Store

  std::string to_string() const;
};

struct PrepareResult {
  PreparedTask prepared;
  std::vector<uint8_t> quote_bytes;  // empty when the stored attempt holds none
  bool existing = false;
};

struct PurchaseOutcome {
  enum class Kind : uint8_t { Paid, RequiresApproval, Denied, Unknown, Failed };
  Kind kind = Kind::Failed;
  std::optional<std::string> quote_id;
  TaskPaymentProof proof;       // Paid
  json::Value billing;          // Paid
  std::string task_id;          // Paid: the purchase's task id
  std::string policy_reason;    // RequiresApproval, Denied
  std::string approve_hint;     // RequiresApproval
  bool funds_ambiguous = false; // Denied
  std::string message;          // Failed
  bool retryable = false;       // Failed

  // The purchase verb's answer: keys in byte order, `task_id` the brief's.
  std::string to_json(std::string_view task_id) const;
};

struct SubmitOutcome {
  enum class Kind : uint8_t { Accepted, Retry, Unexecutable };
  Kind kind = Kind::Retry;
  std::string task_id;                  // Accepted: the provider's task id
  std::string message;                  // Retry, Unexecutable
  std::optional<RefusalRecord> refusal;  // Unexecutable

  std::string to_json(std::string_view task_id) const;
};

// What the operator established about an attempt the automatic path cannot
// close.
struct AttemptResolution {
  enum class Kind : uint8_t { Paid, NotPaid, Closed };
  Kind kind = Kind::NotPaid;
  TaskPaymentProof proof;  // Paid
  json::Value billing;     // Paid
  std::string reason;      // NotPaid
  std::string outcome;     // Closed
  json::Value evidence;    // Closed
};
// The operator's outcome document, or the refusal text.
Result<AttemptResolution, std::string> parse_outcome_json(std::string_view text);
// A row's `generation` object given back, or the refusal text.
Result<AttemptGeneration, std::string> parse_generation_json(std::string_view text);
// A `prepared` member given back, or the reader's message.
Result<PreparedTask, std::string> parse_prepared_task(std::string_view text);

class A2aPurchaseFlow : public std::enable_shared_from_this<A2aPurchaseFlow> {
 public:
  struct Parts {
    std::shared_ptr<const EntityKeypair> identity;  // the caller half of every key; signs bindings
    std::shared_ptr<A2aPurchaseTransport> transport;
    std::shared_ptr<PaymentChannel> payments;  // quotes and pay calls
    std::shared_ptr<Clock> clock = Clock::system();
    std::filesystem::path store_path;
    std::shared_ptr<const SpendPolicy> policy;
    // By CAIP-2 namespace: "eip155", "solana", "xrpl".
    std::map<std::string, std::shared_ptr<const PaymentSigner>> signers;
    // One wait for another caller on the same key, at most eight per call.
    std::chrono::nanoseconds wait_slice = std::chrono::milliseconds(250);
  };

  static std::shared_ptr<A2aPurchaseFlow> create(Parts parts);

  const EntityKeypair& identity() const { return *parts_.identity; }
  const PurchaseStore& store() const { return store_; }
  const std::shared_ptr<const SpendPolicy>& policy() const { return parts_.policy; }
  PurchaseKey key_for(uint64_t provider_node, std::string task_id) const;

  asio::awaitable<Result<PrepareResult, PrepareError>> prepare(uint64_t provider_node, a2a::A2aOffer offer,
                                                               a2a::TaskBrief brief) const;
  asio::awaitable<PurchaseOutcome> purchase(PreparedTask prepared) const;
  asio::awaitable<SubmitOutcome> submit(PreparedTask prepared) const;

  // The live attempt of this caller's key; the archive is not searched.
  asio::awaitable<Result<std::optional<PurchaseAttempt>, PurchaseStoreError>> attempt_for_intent(
      uint64_t provider_node, std::string task_id) const;
  // The operator's resolution of the live attempt, or of the retained
  // incarnation `generation` names (only the archive is written then). A
  // `not_paid` resolution gives the attempt's spend hold back.
  asio::awaitable<Result<void, PurchaseStoreError>> resolve_attempt(PurchaseKey key, AttemptResolution resolution) const;
  asio::awaitable<Result<void, PurchaseStoreError>> resolve_superseded_attempt(PurchaseKey key,
                                                                               AttemptGeneration generation,
                                                                               AttemptResolution resolution) const;

  // The steps of a purchase, exposed for the tests of their edge cases.
  asio::awaitable<PurchaseOutcome> settle_stored_attempt(PurchaseAttempt snapshot,
                                                         std::vector<PurchaseStateKind> expected) const;
  asio::awaitable<PurchaseOutcome> record_refusal(PurchaseAttempt snapshot, std::string label,
                                                  PurchaseState evidence_state) const;

  explicit A2aPurchaseFlow(Parts parts);

 private:
  struct Waiting;
  // None: another caller recorded its payload first; the purchase follows
  // that attempt instead.
  asio::awaitable<std::optional<PurchaseOutcome>> pay_stage(PurchaseAttempt snapshot,
                                                            std::vector<PurchaseStateKind> expected) const;
  asio::awaitable<PurchaseOutcome> finish_purchase(PurchaseAttempt snapshot, std::vector<PurchaseStateKind> expected,
                                                   std::string reason) const;
  asio::awaitable<PurchaseOutcome> refuse_after_exposure(PurchaseAttempt snapshot,
                                                         std::vector<PurchaseStateKind> expected, std::string reason,
                                                         PaymentQuote quote) const;
  // Stamped `now`, when the provider's answer arrived.
  asio::awaitable<SubmitOutcome> keep_paid_for_retry(std::string message, PurchaseKey key, IntentKey intent,
                                                     uint64_t now) const;
  asio::awaitable<Result<void, PurchaseStoreError>> resolve(PurchaseKey key,
                                                            std::optional<AttemptGeneration> generation,
                                                            AttemptResolution resolution) const;
  asio::awaitable<void> release_spend(std::string quote_id) const;
  asio::awaitable<void> discard_approval(std::string quote_id) const;
  asio::awaitable<void> wait_slice(KeyNotification::Ticket ticket) const;

  Parts parts_;
  std::shared_ptr<PurchaseKeyWaiters> waiters_;
  PurchaseStore store_;
};

}  // namespace orv::payments::flow
