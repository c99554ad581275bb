#include "payments/flow/a2a_purchase_flow.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include "a2a/canonical_hash.h"
#include "a2a/service/client.h"
#include "a2a/service/service.h"
#include "common/async.h"
#include "common/base64.h"
#include "common/json_record.h"
#include "payments/billing_event.h"
#include "payments/flow/invocation_binding.h"
#include "payments/flow/payment_flow.h"
#include "payments/flow/payment_wire.h"
#include "payments/flow/quote_check.h"
#include "payments/pricing_terms.h"
#include "payments/replay_identity.h"

namespace orv::payments::flow {

namespace {

using K = PurchaseStateKind;
using E = PurchaseStoreError;
using O = PurchaseOutcome;

constexpr std::string_view kApprovalHeld = "this purchase is held for operator approval";
constexpr std::string_view kOperatorRejected = "the operator rejected this payment";
constexpr std::string_view kNoMoneyMoved = "operator established that no money moved";

bool is_mock(std::string_view network) { return network.starts_with("mock:"); }

// The states a write may start from (a function, not a braced list: GCC 12
// mishandles those inside a co_await expression).
std::vector<PurchaseStateKind> from(PurchaseStateKind k) { return std::vector<PurchaseStateKind>(1, k); }


O failed(std::string message, std::optional<std::string> quote_id, bool retryable) {
  O o;
  o.kind = O::Kind::Failed;
  o.message = std::move(message);
  o.quote_id = std::move(quote_id);
  o.retryable = retryable;
  return o;
}
O denied(std::string reason, std::optional<std::string> quote_id, bool funds_ambiguous) {
  O o;
  o.kind = O::Kind::Denied;
  o.policy_reason = std::move(reason);
  o.quote_id = std::move(quote_id);
  o.funds_ambiguous = funds_ambiguous;
  return o;
}
O unknown(std::string quote_id) {
  O o;
  o.kind = O::Kind::Unknown;
  o.quote_id = std::move(quote_id);
  return o;
}
O paid(const PurchaseAttempt& a, TaskPaymentProof proof, json::Value billing) {
  O o;
  o.kind = O::Kind::Paid;
  o.quote_id = proof.quote_id;
  o.proof = std::move(proof);
  o.billing = std::move(billing);
  o.task_id = a.key.task_id;
  return o;
}
O requires_approval(std::string quote_id, std::string reason, std::string hint) {
  O o;
  o.kind = O::Kind::RequiresApproval;
  o.quote_id = std::move(quote_id);
  o.policy_reason = std::move(reason);
  o.approve_hint = std::move(hint);
  return o;
}
std::string approve_hint(std::string_view quote_id) {
  return "approve quote " + std::string(quote_id) + " via the payments consent API (operator surface)";
}

PrepareError prepare_error(PrepareError::Kind k, std::string text = {}) {
  PrepareError e;
  e.kind = k;
  e.text = std::move(text);
  return e;
}
PrepareError store_error(PurchaseStoreError s) {
  PrepareError e;
  e.kind = PrepareError::Kind::Store;
  e.store = std::move(s);
  return e;
}

std::string offers_of(const PricingTerms& terms) {
  std::string out = "[";
  for (size_t i = 0; i < terms.accepts.size(); ++i) {
    if (i > 0) out += ", ";
    json::append_debug_quoted(out, "(" + terms.accepts[i].value.scheme + ", " + terms.accepts[i].value.network + ")");
  }
  return out + "]";
}

std::string bytes_text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }
std::vector<uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

bool holds_payload(const std::optional<PurchaseAttempt>& a) { return a && a->payload_bytes.has_value(); }

void write_optional(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.value(*s);
  else w.null();
}

class MeshTransport final : public A2aPurchaseTransport {
 public:
  explicit MeshTransport(a2a::A2aClient client) : client_(std::move(client)) {}
  asio::awaitable<Result<a2a::PrepareReply, a2a::A2aClientError>> prepare(a2a::TaskBrief brief,
                                                                           uint64_t provider_node) override {
    a2a::A2aClient client = client_;
    co_return co_await client.prepare(provider_node, brief);
  }
  asio::awaitable<Result<a2a::TaskAck, a2a::A2aClientError>> submit_task(PreparedTask prepared,
                                                                         TaskPaymentProof proof) override {
    a2a::A2aClient client = client_;
    a2a::TaskPaymentProof presented{proof.quote_id, proof.binding_sig};
    co_return co_await client.submit_paid_task(prepared.provider_node, prepared.brief, presented);
  }

 private:
  a2a::A2aClient client_;
};

}  // namespace

std::shared_ptr<A2aPurchaseTransport> mesh_purchase_transport(a2a::A2aClient client) {
  return std::make_shared<MeshTransport>(std::move(client));
}

std::string PrepareError::to_string() const {
  switch (kind) {
    case Kind::TransportFailed: return "a2a prepare transport failed: " + text;
    case Kind::BriefTooLarge:
      return "brief is " + std::to_string(size) + " bytes, over the " + std::to_string(bound) +
             "-byte A2A envelope bound — refused locally";
    case Kind::Rejected: return "provider rejected the brief: " + text;
    case Kind::Busy: return "provider is at capacity for this service";
    case Kind::AlreadyExists: return "task " + text + " already exists on the provider";
    case Kind::AwaitingReconciliation: return "task " + text + " is awaiting provider reconciliation";
    case Kind::Retired: return "task " + text + " has been retired by the provider";
    case Kind::FreeService: return "service " + text + " is free — submit it directly, there is nothing to purchase";
    case Kind::ReservationMismatch: return "provider reservation does not match this purchase: " + text;
    case Kind::QuoteFailed: return "quoting the reservation failed: " + text;
    case Kind::LeaseHeld: return "another caller holds the prepare lease for " + text;
    case Kind::Store: return store.to_string();
  }
  return {};
}

std::string PurchaseOutcome::to_json(std::string_view task) const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  switch (kind) {
    case Kind::Paid:
      w.key("billing").value(billing, true);
      w.key("proof");
      write_json(w, proof);
      w.key("quote_id").value(proof.quote_id);
      w.key("status").value("paid");
      w.key("task_id").value(task_id.empty() ? std::string(task) : task_id);
      break;
    case Kind::RequiresApproval:
      w.key("approve_hint").value(approve_hint);
      w.key("policy_reason").value(policy_reason);
      w.key("quote_id").value(quote_id.value_or(""));
      w.key("status").value("requires_payment_approval");
      w.key("task_id").value(task);
      break;
    case Kind::Denied:
      w.key("funds_ambiguous").value(funds_ambiguous);
      w.key("policy_reason").value(policy_reason);
      w.key("quote_id");
      write_optional(w, quote_id);
      w.key("status").value("denied");
      w.key("task_id").value(task);
      break;
    case Kind::Unknown:
      w.key("quote_id").value(quote_id.value_or(""));
      w.key("status").value("unknown");
      w.key("task_id").value(task);
      break;
    case Kind::Failed:
      w.key("message").value(message);
      w.key("quote_id");
      write_optional(w, quote_id);
      w.key("retryable").value(retryable);
      w.key("status").value("failed");
      w.key("task_id").value(task);
      break;
  }
  w.end_object();
  return out;
}

std::string SubmitOutcome::to_json(std::string_view task) const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  switch (kind) {
    case Kind::Accepted:
      w.key("status").value("accepted");
      w.key("task_id").value(task_id);
      break;
    case Kind::Retry:
      w.key("message").value(message);
      w.key("status").value("retry");
      w.key("task_id").value(task);
      break;
    case Kind::Unexecutable:
      w.key("message").value(message);
      w.key("schematic");
      if (refusal && refusal->reason) {
        w.begin_object();
        w.key("reason").value(*refusal->reason);
        w.key("safe_to_requote").value(refusal->safe_to_requote);
        w.key("safe_to_retry").value(refusal->safe_to_retry);
        w.end_object();
      } else {
        w.null();
      }
      w.key("status").value("unexecutable");
      w.key("task_id").value(task);
      break;
  }
  w.end_object();
  return out;
}

// ---------------------------------------------------------------------------
// Documents handed back by the host.

namespace {

constexpr std::string_view kNeedsResolution =
    R"(outcome_json needs a "resolution": {"resolution":"paid","proof":<proof>,"billing":{...}} | )"
    R"({"resolution":"not_paid","reason":"..."} | {"resolution":"closed","outcome":"refunded","evidence":{...}})";

}  // namespace

Result<AttemptResolution, std::string> parse_outcome_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail("outcome_json is not JSON: " + doc.error().to_string());
  const json::Value* resolution = doc->find("resolution");
  if (!doc->is_object() || resolution == nullptr || !resolution->is_string()) return fail(std::string(kNeedsResolution));
  const std::string& kind = *resolution->as_string();
  AttemptResolution r;
  if (kind == "paid") {
    const json::Value* proof = doc->find("proof");
    if (proof == nullptr) return fail(std::string(R"(resolution=paid needs the "proof" the payment produced)"));
    auto p = json::decode<TaskPaymentProof>(*proof);
    if (!p) return fail("resolution=paid proof is not a TaskPaymentProof: " + p.error().to_string());
    r.kind = AttemptResolution::Kind::Paid;
    r.proof = std::move(*p);
    if (const json::Value* b = doc->find("billing")) r.billing = *b;
    return r;
  }
  if (kind == "not_paid") {
    r.kind = AttemptResolution::Kind::NotPaid;
    const json::Value* reason = doc->find("reason");
    r.reason = reason != nullptr && reason->is_string() ? *reason->as_string() : std::string(kNoMoneyMoved);
    return r;
  }
  if (kind == "closed") {
    const json::Value* outcome = doc->find("outcome");
    if (outcome == nullptr || !outcome->is_string()) {
      return fail(std::string(
          R"(resolution=closed needs an "outcome" naming what the operator established (e.g. "refunded", "written_off", "executed_elsewhere"))"));
    }
    r.kind = AttemptResolution::Kind::Closed;
    r.outcome = *outcome->as_string();
    if (const json::Value* e = doc->find("evidence")) r.evidence = *e;
    return r;
  }
  std::string quoted;
  json::append_debug_quoted(quoted, kind);
  return fail("outcome_json resolution " + quoted + " is not one of paid / not_paid / closed");
}

Result<AttemptGeneration, std::string> parse_generation_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail("generation is not a JSON document: " + doc.error().to_string());
  auto g = json::read<AttemptGeneration>(text);
  if (!g) {
    return fail(
        R"(generation is not an attempt generation (the {"seq": <int>, "incarnation": "<hex>"} object on an a2a_attempts() row): )" +
        g.error().to_string());
  }
  return std::move(*g);
}

Result<PreparedTask, std::string> parse_prepared_task(std::string_view text) {
  auto p = json::read<PreparedTask>(text);
  if (!p) return fail(p.error().to_string());
  return std::move(*p);
}

// ---------------------------------------------------------------------------

A2aPurchaseFlow::A2aPurchaseFlow(Parts parts)
    : parts_(std::move(parts)),
      waiters_(std::make_shared<PurchaseKeyWaiters>()),
      store_(parts_.store_path, waiters_) {}

std::shared_ptr<A2aPurchaseFlow> A2aPurchaseFlow::create(Parts parts) {
  return std::make_shared<A2aPurchaseFlow>(std::move(parts));
}

PurchaseKey A2aPurchaseFlow::key_for(uint64_t provider_node, std::string task_id) const {
  return PurchaseKey{parts_.identity->entity_id().to_hex(), provider_node, std::move(task_id)};
}

asio::awaitable<void> A2aPurchaseFlow::wait_slice(KeyNotification::Ticket ticket) const {
  auto woken = ticket.wait();
  (void)co_await with_timeout(std::move(woken), parts_.wait_slice);
}

asio::awaitable<void> A2aPurchaseFlow::release_spend(std::string quote_id) const {
  auto self = shared_from_this();
  if (parts_.policy) (void)co_await parts_.policy->release_reservation(std::move(quote_id), parts_.clock->wall_ns());
}

asio::awaitable<void> A2aPurchaseFlow::discard_approval(std::string quote_id) const {
  auto self = shared_from_this();
  if (parts_.policy) (void)co_await parts_.policy->discard_approval(std::move(quote_id));
}

asio::awaitable<Result<std::optional<PurchaseAttempt>, PurchaseStoreError>> A2aPurchaseFlow::attempt_for_intent(
    uint64_t provider_node, std::string task_id) const {
  auto self = shared_from_this();
  co_return co_await store_.get_attempt(key_for(provider_node, std::move(task_id)));
}

// ---------------------------------------------------------------------------
// Prepare.

asio::awaitable<Result<PrepareResult, PrepareError>> A2aPurchaseFlow::prepare(uint64_t provider_node,
                                                                              a2a::A2aOffer offer,
                                                                              a2a::TaskBrief brief) const {
  using PK = PrepareError::Kind;
  auto self = shared_from_this();
  const Parts& p = parts_;
  if (brief.service != offer.service_id || brief.revision != offer.revision) {
    co_return fail(prepare_error(PK::Rejected, "brief names service " + brief.service.value_or("") + "/" +
                                                   brief.revision.value_or("") + " but this offer is " +
                                                   offer.service_id + "/" + offer.revision));
  }
  if (!offer.pricing_terms) co_return fail(prepare_error(PK::FreeService, offer.service_id));

  const std::string commitment = a2a::compute_commitment(offer, brief);
  const PurchaseKey key = key_for(provider_node, brief.task_id);
  const std::string text = key.text();
  auto entry = waiters_->entry(text);
  int waits = 0;
  std::string lease;
  for (;;) {
    KeyNotification::Ticket ticket = entry->ticket();
    const uint64_t now = p.clock->wall_ns();
    lease = a2a_lease_id(text, now);
    auto claim = co_await store_.claim_prepare_lease(key, commitment, lease, now);
    if (!claim) co_return fail(store_error(std::move(claim.error())));
    if (claim->kind == ClaimOutcome::Kind::Existing) {
      if (!claim->attempt.prepared) co_return fail(prepare_error(PK::LeaseHeld, text));
      co_return PrepareResult{*claim->attempt.prepared, claim->attempt.quote_bytes.value_or(std::vector<uint8_t>{}),
                              true};
    }
    if (claim->kind == ClaimOutcome::Kind::LivePrepare) {
      if (waits > 7) co_return fail(prepare_error(PK::LeaseHeld, text));
      ++waits;
      co_await wait_slice(std::move(ticket));
      continue;
    }
    if (claim->replaced_quote_id) co_await discard_approval(*claim->replaced_quote_id);
    break;
  }

  // From here on a failure gives the lease back first.
  auto work = [&]() -> asio::awaitable<Result<PrepareResult, PrepareError>> {
    auto reply = co_await p.transport->prepare(brief, provider_node);
    if (!reply) {
      if (reply.error().kind == a2a::A2aClientErrorKind::BriefTooLarge) {
        PrepareError e = prepare_error(PK::BriefTooLarge);
        e.size = reply.error().length;
        e.bound = reply.error().limit;
        co_return fail(std::move(e));
      }
      co_return fail(prepare_error(PK::TransportFailed, reply.error().message));
    }
    using RK = a2a::PrepareReply::Kind;
    switch (reply->kind) {
      case RK::Rejected: co_return fail(prepare_error(PK::Rejected, reply->reason));
      case RK::Busy: co_return fail(prepare_error(PK::Busy));
      case RK::Existing: co_return fail(prepare_error(PK::AlreadyExists, reply->task_id));
      case RK::Reconciliation: co_return fail(prepare_error(PK::AwaitingReconciliation, reply->task_id));
      case RK::Retired: co_return fail(prepare_error(PK::Retired, reply->task_id));
      case RK::Reservation: break;
    }
    const a2a::AdmissionReservation& r = reply->reservation;
    if (r.task_id != brief.task_id) {
      co_return fail(prepare_error(PK::ReservationMismatch,
                                   "reservation is for task " + r.task_id + ", this brief is " + brief.task_id));
    }
    if (r.commitment != commitment) {
      co_return fail(
          prepare_error(PK::ReservationMismatch, "the provider admitted a different commitment than this offer + brief"));
    }
    if (r.purchase_hash != a2a::compute_purchase_hash(r.admission_id, commitment)) {
      co_return fail(prepare_error(PK::ReservationMismatch,
                                   "the reservation's purchase hash is not the one its admission id and commitment "
                                   "imply"));
    }
    const std::string suffix = "/" + std::string(a2a::kTaskService) + "/" + offer.service_id;
    auto cap_node = provider_node_of(r.capability);
    if (!cap_node || *cap_node != provider_node || !r.capability.ends_with(suffix)) {
      co_return fail(prepare_error(PK::ReservationMismatch, "reservation capability " + r.capability +
                                                                " is not node " + std::to_string(provider_node) +
                                                                "'s " + std::string(a2a::kTaskService) + "/" +
                                                                offer.service_id));
    }
    PreparedTask prepared{provider_node, brief, a2a::compute_offer_hash(offer), r};

    auto terms = PricingTerms::parse_and_validate(*offer.pricing_terms);
    if (!terms) {
      co_return fail(prepare_error(PK::QuoteFailed, "announced pricing terms are invalid: " + terms.error().to_string()));
    }
    const Carried<PaymentRequirements>* entry = nullptr;
    for (const auto& e : terms->accepts) {
      if (network_is_settleable(p.signers, e.value)) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) {
      co_return fail(prepare_error(PK::QuoteFailed, "no settleable accepts[] entry: terms offer " + offers_of(*terms) +
                                                        "; this caller settles mock:* always and exact/eip155 when a "
                                                        "signer is configured"));
    }

    const EntityId caller = p.identity->entity_id();
    const std::optional<std::string> input = r.purchase_hash;
    std::optional<std::string> quote_bytes;
    auto approved = co_await p.policy->approval_state(r.capability, std::optional<std::optional<std::string>>(input));
    if (!approved) co_return fail(prepare_error(PK::QuoteFailed, approved.error().to_string()));
    if (*approved) {
      auto q = PaymentQuote::parse_and_verify((*approved)->quote_bytes);
      if (q && p.clock->wall_ns() < q->expires_at_ns) quote_bytes = (*approved)->quote_bytes;
      else co_await discard_approval((*approved)->quote_id);
    }
    if (!quote_bytes) {
      auto asked = co_await p.payments->request_quote(caller, terms->provider, r.capability, entry->raw, input);
      if (!asked) {
        PrepareError e = prepare_error(PK::QuoteFailed, asked.error().message);
        e.retryable = asked.error().retryable;
        co_return fail(std::move(e));
      }
      quote_bytes = std::move(*asked);
    }
    auto checked = check_quote(*quote_bytes, caller, r.capability, terms->provider, entry->raw, input,
                               p.clock->wall_ns());
    if (!checked) co_return fail(prepare_error(PK::QuoteFailed, checked.error().message));

    UpdateRequest req;
    req.key = key;
    req.guard = UpdateGuard::lease(lease);
    req.allowed = {K::Preparing};
    req.new_state = PurchaseState::quoted();
    req.now_ns = p.clock->wall_ns();
    req.changes = [prepared, bytes = text_bytes(*quote_bytes), qid = checked->quote_id,
                   expires = checked->expires_at_ns](PurchaseAttempt& a) {
      a.prepared = prepared;
      a.quote_bytes = bytes;
      a.quote_id = qid;
      a.quote_expires_at_ns = expires;
    };
    auto stored = co_await store_.update_attempt(std::move(req));
    if (!stored) co_return fail(store_error(std::move(stored.error())));
    co_return PrepareResult{std::move(prepared), text_bytes(*quote_bytes), false};
  };
  auto result = co_await work();
  if (!result) (void)co_await store_.release_prepare_lease(key, lease);
  co_return result;
}

// ---------------------------------------------------------------------------
// Purchase.

asio::awaitable<PurchaseOutcome> A2aPurchaseFlow::purchase(PreparedTask prepared) const {
  auto self = shared_from_this();
  const Parts& p = parts_;
  const PurchaseKey key = key_for(prepared.provider_node, prepared.brief.task_id);
  auto entry = waiters_->entry(key.text());
  int waits = 0;
  for (;;) {
    KeyNotification::Ticket ticket = entry->ticket();
    auto read = co_await store_.get_attempt(key);
    if (!read) co_return failed(read.error().to_string(), std::nullopt, true);
    if (!*read) {
      co_return failed("no prepared purchase for task " + key.task_id + "; prepare first", std::nullopt, false);
    }
    PurchaseAttempt a = std::move(**read);
    const std::optional<std::string> qid = a.quote_id;
    switch (a.state.kind) {
      case K::Preparing:
        if (waits > 7) co_return failed("the purchase is still being prepared", std::nullopt, true);
        ++waits;
        co_await wait_slice(std::move(ticket));
        continue;
      case K::Quoted: {
        auto o = co_await pay_stage(std::move(a), from(K::Quoted));
        if (!o) continue;
        co_return std::move(*o);
      }
      case K::AwaitingApproval: {
        if (!qid) co_return failed("the stored attempt carries no quote id", std::nullopt, false);
        auto policy = co_await load_store_async<SpendPolicyFile>(p.policy->path());
        if (!policy) co_return failed(SpendPolicyError(std::move(policy.error())).to_string(), qid, true);
        auto rec = policy->approvals.find(*qid);
        if (rec == policy->approvals.end()) {
          co_return co_await finish_purchase(std::move(a), from(K::AwaitingApproval), std::string(kOperatorRejected));
        }
        if (rec->second.state == ApprovalState::Approved) {
          auto o = co_await pay_stage(std::move(a), from(K::AwaitingApproval));
          if (!o) continue;
          co_return std::move(*o);
        }
        co_return requires_approval(*qid, std::string(kApprovalHeld), approve_hint(*qid));
      }
      case K::Paying: {
        if (lease_stale(a.state.since_ns, p.clock->wall_ns())) {
          if (a.payload_bytes) co_return co_await settle_stored_attempt(std::move(a), from(K::Paying));
          auto o = co_await pay_stage(std::move(a), from(K::Paying));
          if (!o) continue;
          co_return std::move(*o);
        }
        if (waits < 8) {
          ++waits;
          co_await wait_slice(std::move(ticket));
          continue;
        }
        if (a.payload_bytes) co_return co_await settle_stored_attempt(std::move(a), from(K::Paying));
        co_return failed("another caller is authoring this purchase", qid, true);
      }
      case K::Paid: co_return paid(a, a.state.proof, a.state.billing);
      case K::Unknown:
        if (a.payload_bytes) co_return co_await settle_stored_attempt(std::move(a), from(K::Unknown));
        co_return unknown(qid.value_or(""));
      case K::RefusedUnexposed: co_return denied(a.state.reason, qid, false);
      case K::RefusedExposed: co_return denied(a.state.reason, qid, a.state.reservation_kept);
      case K::Submitted: co_return failed("task " + a.state.task_id + " was already submitted", qid, false);
      case K::PaidUnexecutable:
        co_return failed("this purchase was paid and the provider will not execute it (" + a.state.refusal.message +
                             "); operator resolution is the exit",
                         qid, false);
      case K::Resolved: co_return failed("this attempt was resolved: " + a.state.outcome, qid, false);
    }
    co_return failed("unreachable purchase state", qid, false);
  }
}

asio::awaitable<std::optional<PurchaseOutcome>> A2aPurchaseFlow::pay_stage(
    PurchaseAttempt snapshot, std::vector<PurchaseStateKind> expected) const {
  auto self = shared_from_this();
  const Parts& p = parts_;
  if (!snapshot.quote_bytes) {
    co_return failed("the stored attempt carries no quote; prepare again", snapshot.quote_id, false);
  }
  auto quote = PaymentQuote::parse_and_verify(bytes_text(*snapshot.quote_bytes));
  if (!quote) co_return failed("stored quote failed verification: " + quote.error().to_string(), snapshot.quote_id, false);
  const IntentKey intent = snapshot.intent();
  const std::string qid = quote->quote_id;
  if (p.clock->wall_ns() >= quote->expires_at_ns) {
    co_return co_await finish_purchase(std::move(snapshot), std::move(expected),
                                       std::string("the stored quote expired before it was paid; prepare again"));
  }
  auto decision = co_await p.policy->authorize_spend(*quote, p.clock->wall_ns());
  if (!decision) co_return failed(decision.error().to_string(), snapshot.quote_id, false);
  switch (decision->kind) {
    case SpendDecision::Kind::Deny:
    case SpendDecision::Kind::ApprovalUnavailable:
      co_return co_await finish_purchase(std::move(snapshot), std::move(expected), decision->policy_reason);
    case SpendDecision::Kind::RequireApproval: {
      if (std::find(expected.begin(), expected.end(), K::AwaitingApproval) == expected.end()) {
        UpdateRequest req;
        req.key = snapshot.key;
        req.guard = UpdateGuard::of_intent(intent);
        req.allowed = expected;
        req.new_state = PurchaseState::awaiting_approval();
        req.now_ns = p.clock->wall_ns();
        auto moved = co_await store_.update_attempt(std::move(req));
        if (!moved) co_return failed(moved.error().to_string(), snapshot.quote_id, true);
      }
      co_return requires_approval(qid, decision->policy_reason, decision->approve_hint);
    }
    case SpendDecision::Kind::Allow: break;
  }

  // A spend reservation is held for the quote from here on.
  auto authored = co_await author_payment_payload(*quote, p.identity->entity_id(), p.signers);
  if (!authored) {
    co_await release_spend(qid);
    co_return co_await finish_purchase(std::move(snapshot), std::move(expected), std::move(authored.error()));
  }

  const uint64_t now = p.clock->wall_ns();
  UpdateRequest req;
  req.key = snapshot.key;
  const bool take_over = snapshot.state.kind == K::Paying;
  // Two callers that found the same lease stale: the write names the lease
  // it replaces, so only one of them lands.
  req.guard = take_over ? UpdateGuard::take_over(snapshot.state.lease_id, intent) : UpdateGuard::of_intent(intent);
  req.allowed = expected;
  req.new_state = PurchaseState::paying(a2a_lease_id(snapshot.key.text(), now), p.clock->wall_ns());
  req.now_ns = now;
  req.changes = [bytes = text_bytes(authored->raw)](PurchaseAttempt& a) { a.payload_bytes = bytes; };
  auto claimed = co_await store_.update_attempt(std::move(req));
  if (claimed) co_return co_await settle_stored_attempt(std::move(*claimed), from(K::Paying));

  const PurchaseStoreError& e = claimed.error();
  switch (e.kind) {
    case E::Kind::WrongState:
    case E::Kind::LeasedElsewhere:
    case E::Kind::AuthoringElsewhere:
    case E::Kind::PayloadStored: {
      co_await release_spend(qid);
      auto again = co_await store_.get_attempt(snapshot.key);
      // The winner's payload is the only one ever sent: follow its attempt
      // (wait for its settlement, or settle the stored payload once the
      // waits are spent) rather than meet its send in flight.
      if (again && holds_payload(*again)) co_return std::nullopt;
      co_return failed("another caller claimed this purchase", snapshot.quote_id, true);
    }
    case E::Kind::StaleIncarnation:
      co_await release_spend(qid);
      co_return failed("this purchase was authorized for " + e.expected + ", and the key now holds " + e.current +
                           "; a replacement quote needs its own authorization",
                       snapshot.quote_id, true);
    default: co_return failed(e.to_string(), snapshot.quote_id, true);
  }
}

asio::awaitable<PurchaseOutcome> A2aPurchaseFlow::finish_purchase(PurchaseAttempt snapshot,
                                                                  std::vector<PurchaseStateKind> expected,
                                                                  std::string reason) const {
  auto self = shared_from_this();
  const IntentKey intent = snapshot.intent();
  UpdateRequest req;
  req.key = snapshot.key;
  req.guard = UpdateGuard::of_intent(intent);
  req.allowed = std::move(expected);
  req.new_state = PurchaseState::refused_unexposed(reason);
  req.now_ns = parts_.clock->wall_ns();
  auto written = co_await store_.update_attempt(std::move(req));
  if (written) co_return denied(std::move(reason), snapshot.quote_id, false);
  auto again = co_await store_.get_attempt(snapshot.key);
  if (again && *again && (*again)->intent() == intent && (*again)->state.kind == K::Paid) {
    co_return paid(**again, (*again)->state.proof, (*again)->state.billing);
  }
  co_return failed(written.error().to_string(), snapshot.quote_id, true);
}

// ---------------------------------------------------------------------------
// Settlement of a stored payload.

asio::awaitable<PurchaseOutcome> A2aPurchaseFlow::settle_stored_attempt(PurchaseAttempt snapshot,
                                                                        std::vector<PurchaseStateKind> expected) const {
  auto self = shared_from_this();
  const Parts& p = parts_;
  if (!snapshot.quote_bytes || !snapshot.payload_bytes) {
    co_return failed("the stored attempt is missing its quote or payload", snapshot.quote_id, false);
  }
  const std::string quote_bytes = bytes_text(*snapshot.quote_bytes);
  auto quote = PaymentQuote::parse_and_verify(quote_bytes);
  if (!quote) co_return failed("stored quote failed verification: " + quote.error().to_string(), snapshot.quote_id, false);
  const std::string qid = quote->quote_id;
  const std::string network = quote->requirements.value.network;
  const IntentKey intent = snapshot.intent();

  auto payload = PaymentPayload::deserialize(bytes_text(*snapshot.payload_bytes));
  if (!payload) {
    co_await release_spend(qid);
    co_return co_await refuse_after_exposure(
        std::move(snapshot), std::move(expected),
        "stored payment payload is not a valid x402 payload: " + payload.error().to_string(), *quote);
  }

  enum class Class { Settled, Unresolved, Refused };
  Class cls = Class::Refused;
  std::string reason;
  auto reply = co_await p.payments->pay(quote_bytes, payload->raw);
  if (!reply) {
    cls = reply.error().retryable ? Class::Unresolved : Class::Refused;
    reason = reply.error().message;
  } else {
    const PayResponse& r = *reply;
    switch (r.kind) {
      case PayResponse::Kind::Served: cls = Class::Settled; break;
      case PayResponse::Kind::PendingTier:
        cls = Class::Unresolved;
        reason = "settled but confidence pending (reached " + r.reached + ", provider requires " + r.required + ")";
        break;
      case PayResponse::Kind::Rejected:
        cls = Class::Refused;
        reason = "provider rejected the payment: " + r.reason;
        if (is_mock(network)) co_await release_spend(qid);
        break;
      case PayResponse::Kind::Invalidated:
        cls = Class::Refused;
        reason = "payment invalidated: " + r.reason;
        break;
      case PayResponse::Kind::Exception:
        cls = Class::Refused;
        reason = "verification exception (" + r.exception_kind + ") — provider policy handles manually";
        break;
      case PayResponse::Kind::InProgress:
        cls = Class::Unresolved;
        reason = "another attempt on this quote is in flight";
        break;
      case PayResponse::Kind::Failure:
        cls = r.retryable ? Class::Unresolved : Class::Refused;
        reason = r.message;
        if (is_mock(network)) co_await release_spend(qid);
        break;
    }
  }

  if (cls == Class::Refused) {
    co_return co_await refuse_after_exposure(std::move(snapshot), std::move(expected), std::move(reason), *quote);
  }
  if (cls == Class::Unresolved) {
    UpdateRequest req;
    req.key = snapshot.key;
    req.guard = UpdateGuard::of_intent(intent);
    req.allowed = expected;
    req.new_state = PurchaseState::unknown(reason);
    req.now_ns = p.clock->wall_ns();
    auto written = co_await store_.update_attempt(std::move(req));
    if (!written && (written.error().kind == E::Kind::NotFound || written.error().kind == E::Kind::StaleIncarnation)) {
      co_return co_await record_refusal(std::move(snapshot), std::string("this payment may have landed"), PurchaseState::unknown(reason));
    }
    co_return unknown(qid);
  }

  // Settled: the evidence, then paid.
  const PayResponse& r = *reply;
  json::Value billing_event = nullptr;
  if (auto event = BillingEvent::parse_and_verify(r.billing_event);
      event && event->quote_id == qid && event->payer == p.identity->entity_id() && event->payee == quote->provider) {
    billing_event = r.billing_event;
  }
  json::Value billing = json::Object{};
  billing.set("billing_event", std::move(billing_event));
  billing.set("quote_id", qid);
  billing.set("transaction", r.transaction ? json::Value(*r.transaction) : json::Value(nullptr));
  TaskPaymentProof proof;
  proof.quote_id = qid;
  const std::string message = invocation_binding_message(qid, invocation_of(quote->capability));
  if (auto sig = p.identity->try_sign({reinterpret_cast<const uint8_t*>(message.data()), message.size()})) {
    proof.binding_sig.assign(sig->begin(), sig->end());
  }

  const uint64_t now = p.clock->wall_ns();
  UpdateRequest req;
  req.key = snapshot.key;
  req.guard = UpdateGuard::of_intent(intent);
  req.allowed = {K::Paying, K::Unknown};
  req.new_state = PurchaseState::paid(proof, billing);
  req.now_ns = now;
  auto written = co_await store_.update_attempt(std::move(req));
  if (written) {
    co_await discard_approval(qid);
    co_return paid(snapshot, std::move(proof), std::move(billing));
  }
  if (written.error().kind == E::Kind::Store) {
    co_return failed("the payment landed but recording it failed (" + written.error().to_string() +
                         "); the stored attempt is still resumable",
                     qid, true);
  }
  co_await discard_approval(qid);
  auto live = co_await store_.get_attempt(snapshot.key);
  if (live && *live && (*live)->intent() == intent) {
    const PurchaseAttempt& a = **live;
    if (a.state.kind == K::Paid) co_return paid(a, a.state.proof, a.state.billing);
    if (a.state.kind == K::Submitted || a.state.kind == K::PaidUnexecutable) {
      co_return failed("this payment settled and its attempt has already moved on (" + std::string(a.state.name()) +
                           ")",
                       qid, false);
    }
  }
  RefusalRecord refusal;
  refusal.at_ns = now;
  refusal.message = "this purchase settled and the live attempt under its key did not accept the result (" +
                    written.error().to_string() + ")";
  refusal.reason = "superseded_attempt";
  co_return co_await record_refusal(std::move(snapshot), std::string("this payment settled"),
                                    PurchaseState::paid_unexecutable(std::move(proof), std::move(billing), refusal));
}

asio::awaitable<PurchaseOutcome> A2aPurchaseFlow::refuse_after_exposure(PurchaseAttempt snapshot,
                                                                        std::vector<PurchaseStateKind> expected,
                                                                        std::string reason,
                                                                        PaymentQuote quote) const {
  auto self = shared_from_this();
  const Parts& p = parts_;
  // A purchase holds its spend under the id of the quote it paid.
  bool kept = !is_mock(quote.requirements.value.network);
  auto policy = co_await load_store_async<SpendPolicyFile>(p.policy->path());
  if (policy) kept = policy->reservations.contains(quote.quote_id);
  PurchaseState state = PurchaseState::refused_exposed(reason, kept);
  UpdateRequest req;
  req.key = snapshot.key;
  req.guard = UpdateGuard::of_intent(snapshot.intent());
  req.allowed = std::move(expected);
  req.new_state = state;
  req.now_ns = p.clock->wall_ns();
  auto written = co_await store_.update_attempt(std::move(req));
  if (written) co_return denied(std::move(reason), snapshot.quote_id, kept);
  const E::Kind k = written.error().kind;
  if (k == E::Kind::NotFound || k == E::Kind::StaleIncarnation) {
    co_return co_await record_refusal(std::move(snapshot), "this payment was refused after exposure (" + reason + ")",
                                      std::move(state));
  }
  co_return failed(written.error().to_string(), snapshot.quote_id, true);
}

asio::awaitable<PurchaseOutcome> A2aPurchaseFlow::record_refusal(PurchaseAttempt snapshot, std::string label,
                                                                 PurchaseState evidence_state) const {
  auto self = shared_from_this();
  const std::string generation = snapshot.generation.render();
  const std::optional<std::string> qid = snapshot.quote_id;
  PurchaseAttempt evidence = snapshot;
  evidence.state = std::move(evidence_state);
  auto kept = co_await store_.archive_attempt(std::move(evidence));
  if (kept) {
    co_return failed(label +
                         ", and its intent key no longer holds the attempt it was bought for; the evidence is retained "
                         "as superseded attempt " +
                         generation + " — close it with resolve_superseded_attempt, never by buying again",
                     qid, false);
  }
  co_return failed(label + ", its intent key no longer holds the attempt it was bought for, and retaining that "
                           "evidence failed (" +
                       kept.error().to_string() + "); superseded attempt " + generation +
                       " must be reconciled from the billing log",
                   qid, true);
}

// ---------------------------------------------------------------------------
// Submit.

asio::awaitable<SubmitOutcome> A2aPurchaseFlow::submit(PreparedTask prepared) const {
  using SK = SubmitOutcome::Kind;
  auto self = shared_from_this();
  const Parts& p = parts_;
  auto retry = [](std::string m) {
    SubmitOutcome o;
    o.kind = SK::Retry;
    o.message = std::move(m);
    return o;
  };
  auto unexecutable = [](std::string m, std::optional<RefusalRecord> r) {
    SubmitOutcome o;
    o.kind = SK::Unexecutable;
    o.message = std::move(m);
    o.refusal = std::move(r);
    return o;
  };
  const PurchaseKey key = key_for(prepared.provider_node, prepared.brief.task_id);
  auto read = co_await store_.get_attempt(key);
  if (!read) co_return retry(read.error().to_string());
  if (!*read) co_return retry("no purchase attempt for task " + key.task_id + "; prepare and purchase first");
  PurchaseAttempt a = std::move(**read);
  switch (a.state.kind) {
    case K::Submitted: {
      SubmitOutcome o;
      o.kind = SK::Accepted;
      o.task_id = a.state.task_id;
      co_return o;
    }
    case K::PaidUnexecutable: co_return unexecutable(a.state.refusal.message, a.state.refusal);
    case K::RefusedExposed: co_return unexecutable("this attempt was never paid for: " + a.state.reason, std::nullopt);
    case K::Resolved: co_return unexecutable("this attempt was never paid for: " + a.state.outcome, std::nullopt);
    case K::Paid: break;
    default:
      co_return retry("task " + key.task_id + " is `" + std::string(a.state.name()) +
                      "`, not paid — purchase it before submitting");
  }
  if (!a.prepared) co_return retry("the stored attempt carries no prepared task");
  const IntentKey intent = a.intent();
  const TaskPaymentProof proof = a.state.proof;
  const json::Value billing = a.state.billing;
  auto answer = co_await p.transport->submit_task(*a.prepared, proof);
  const uint64_t now = p.clock->wall_ns();
  if (answer && answer->accepted) {
    UpdateRequest req;
    req.key = key;
    req.guard = UpdateGuard::of_intent(intent);
    req.allowed = {K::Paid};
    req.new_state = PurchaseState::submitted(answer->task_id);
    req.now_ns = now;
    (void)co_await store_.update_attempt(std::move(req));
    SubmitOutcome o;
    o.kind = SK::Accepted;
    o.task_id = answer->task_id;
    co_return o;
  }
  if (answer) co_return co_await keep_paid_for_retry(answer->reason.value_or("the provider refused the brief"), key, intent, now);
  const a2a::A2aClientError& err = answer.error();
  if (!err.failure) co_return co_await keep_paid_for_retry(err.message, key, intent, now);
  const a2a::FailureSchematic& f = *err.failure;
  // A provider's admission refusals all carry the code "payment" and name
  // the refusal in their reason.
  const std::string& word = f.code == "payment" && !f.reason.empty() ? f.reason : f.code;
  const bool final_code =
      word == "retired" || word == "no_reservation" || word == "admission_revoked" || word == "input_binding_mismatch";
  const bool final = final_code || !(f.recovery.safe_to_retry || f.recovery.safe_to_requote);
  if (!final) co_return co_await keep_paid_for_retry(err.message, key, intent, now);
  RefusalRecord refusal;
  refusal.at_ns = now;
  refusal.message = err.message;
  refusal.reason = word;
  refusal.safe_to_retry = f.recovery.safe_to_retry;
  refusal.safe_to_requote = f.recovery.safe_to_requote;
  UpdateRequest req;
  req.key = key;
  req.guard = UpdateGuard::of_intent(intent);
  req.allowed = {K::Paid};
  req.new_state = PurchaseState::paid_unexecutable(proof, billing, refusal);
  // The refusal keeps the time its answer arrived; the record is stamped when it is written.
  req.now_ns = p.clock->wall_ns();
  auto written = co_await store_.update_attempt(std::move(req));
  if (written) co_return unexecutable(refusal.message, refusal);
  co_return retry("the provider refused to execute this paid purchase (" + refusal.message +
                  "), and recording that failed (" + written.error().to_string() + ") — the attempt is still Paid");
}

asio::awaitable<SubmitOutcome> A2aPurchaseFlow::keep_paid_for_retry(std::string message, PurchaseKey key,
                                                                    IntentKey intent, uint64_t now) const {
  auto self = shared_from_this();
  auto read = co_await store_.get_attempt(key);
  if (read && *read && (*read)->state.kind == K::Paid) {
    UpdateRequest req;
    req.key = key;
    req.guard = UpdateGuard::of_intent(std::move(intent));
    req.allowed = {K::Paid};
    req.new_state = PurchaseState::paid((*read)->state.proof, (*read)->state.billing);
    req.now_ns = now;
    (void)co_await store_.update_attempt(std::move(req));
  }
  SubmitOutcome o;
  o.kind = SubmitOutcome::Kind::Retry;
  o.message = std::move(message);
  co_return o;
}

// ---------------------------------------------------------------------------
// Operator resolution.

asio::awaitable<Result<void, PurchaseStoreError>> A2aPurchaseFlow::resolve_attempt(PurchaseKey key,
                                                                                   AttemptResolution resolution) const {
  auto self = shared_from_this();
  co_return co_await resolve(std::move(key), std::nullopt, std::move(resolution));
}

asio::awaitable<Result<void, PurchaseStoreError>> A2aPurchaseFlow::resolve_superseded_attempt(
    PurchaseKey key, AttemptGeneration generation, AttemptResolution resolution) const {
  auto self = shared_from_this();
  co_return co_await resolve(std::move(key), std::move(generation), std::move(resolution));
}

asio::awaitable<Result<void, PurchaseStoreError>> A2aPurchaseFlow::resolve(PurchaseKey key,
                                                                           std::optional<AttemptGeneration> generation,
                                                                           AttemptResolution resolution) const {
  auto self = shared_from_this();
  using RK = AttemptResolution::Kind;
  UpdateRequest req;
  req.key = std::move(key);
  req.archive = generation.has_value();
  req.archive_generation = std::move(generation);
  req.now_ns = parts_.clock->wall_ns();
  switch (resolution.kind) {
    case RK::Paid:
      req.allowed = {K::Unknown};
      req.new_state = PurchaseState::paid(std::move(resolution.proof), std::move(resolution.billing));
      break;
    case RK::NotPaid:
      req.allowed = {K::Unknown};
      req.new_state = PurchaseState::refused_unexposed(std::move(resolution.reason));
      break;
    case RK::Closed:
      req.allowed = {K::RefusedExposed, K::PaidUnexecutable};
      req.new_state = PurchaseState::resolved(std::move(resolution.outcome), std::move(resolution.evidence));
      break;
  }
  auto written = co_await store_.update_attempt(std::move(req));
  if (!written) co_return fail(std::move(written.error()));
  // Nothing was paid: the hold the payment took on the day's budget goes back.
  if (resolution.kind == RK::NotPaid && written->quote_id) co_await release_spend(*written->quote_id);
  co_return Result<void, PurchaseStoreError>{};
}

}  // namespace orv::payments::flow
