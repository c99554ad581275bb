/*
 * Carries out one purchase from the payer's side, from announced terms to a proof of payment. The
 * flow picks an offer it can settle, reuses an approved quote or asks for a new one, checks it,
 * and has the spending policy authorize it before any payload is signed. The signed payload then
 * goes to the provider, whose answer is mapped to an outcome. Budget reserved by the policy is
 * given back only where the code can tell that no funds moved. The tool gate is a thin wrapper
 * that forms the capability and trims failed outcomes.
 */
#include "payments/flow/payment_flow.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "common/json_record.h"
#include "payments/billing_event.h"
#include "payments/flow/invocation_binding.h"
#include "payments/flow/quote_check.h"
#include "payments/labelled_hash.h"
#include "payments/payload_authoring.h"
#include "payments/pricing_terms.h"
#include "payments/replay_identity.h"

namespace orv::payments::flow {

namespace {

constexpr std::string_view kMockNonceLabel = "orv.payments.mock.payload_nonce@1";
static_assert(kMockNonceLabel.size() == 33);

using PayKind = PayOutcome::Kind;

PayOutcome refused(std::string m) {
  PayOutcome o;
  o.kind = PayKind::Denied;
  o.message = std::move(m);
  return o;
}
// The quote id is empty for failures that happen before a quote has been checked, unless the
// refused quote supplied one.
PayOutcome failure(std::string m, std::optional<std::string> quote_id, bool retryable) {
  PayOutcome o;
  o.kind = PayKind::Failed;
  o.message = std::move(m);
  o.quote_id = std::move(quote_id);
  o.retryable = retryable;
  return o;
}

bool mock_net(std::string_view network) { return network.starts_with("mock:"); }
// "eip155:1" gives "eip155". With no colon, find returns npos and the whole string is the
// namespace.
std::string_view namespace_of(std::string_view network) { return network.substr(0, network.find(':')); }

// The tool a capability names: after its first slash, or all of it.
std::string_view tool_of(std::string_view capability) {
  // Must cut the capability as invocation_of does, since the provider compares that result with
  // the tool id the signature covers. Just the first slash counts: "p1/orv.a2a.task/7" gives
  // "orv.a2a.task/7".
  auto slash = capability.find('/');
  return slash == std::string_view::npos ? capability : capability.substr(slash + 1);
}

std::string offer_list(const PricingTerms& terms) {
  std::string out = "[";
  for (size_t i = 0; i < terms.accepts.size(); ++i) {
    if (i > 0) out += ", ";
    json::append_debug_quoted(out, "(" + terms.accepts[i].value.scheme + ", " + terms.accepts[i].value.network + ")");
  }
  return out + "]";
}

}  // namespace

// The nonce is derived, not random, so the same quote and caller give the same payload on every
// attempt. The caller's 32 raw bytes come last and have a fixed length, so the variable-length
// quote id needs no length prefix.
json::Value mock_payment_payload(std::string_view quote_id, const EntityId& caller) {
  std::string input(kMockNonceLabel);
  input += quote_id;
  input.append(reinterpret_cast<const char*>(caller.data()), 32);
  json::Value p = json::Object{};
  p.set("mock_authorization", caller.to_hex());
  p.set("nonce", blake3_hex(input));
  return p;
}

// The arguments are taken by value because the coroutine suspends while signing: req and ns refer
// into its own copy of the quote and must outlive that wait.
asio::awaitable<Result<Carried<PaymentPayload>, std::string>> author_payment_payload(
    PaymentQuote quote, EntityId caller, std::map<std::string, std::shared_ptr<const PaymentSigner>> signers) {
  const std::string qid = quote.quote_id;
  const PaymentRequirements& req = quote.requirements.value;
  const std::string_view ns = namespace_of(req.network);
  // A placeholder failure that each branch below replaces.
  Result<json::Value, std::string> authored = fail(std::string());
  if (mock_net(req.network)) {
    authored = mock_payment_payload(qid, caller);
  } else if (network_is_settleable(signers, req) && ns == "eip155") {
    // at() throws on a missing key, so this relies on network_is_settleable having established
    // that a signer exists for the namespace.
    const auto& signer = signers.at("eip155");
    // The same authorization is signed and then placed in the payload. Building it a second time
    // could give values that the signature does not cover.
    auto auth = exact_evm_authorization(quote, signer->address());
    auto typed = author_exact_evm(req, auth);
    if (!typed) {
      authored = fail(typed.error().to_string());
    } else {
      auto sig = co_await signer->sign_eip712(std::move(*typed));
      if (!sig) authored = fail("settlement signer: " + sig.error());
      else authored = exact_evm_payload(auth, *sig);
    }
  } else if (network_is_settleable(signers, req) && (ns == "solana" || ns == "xrpl")) {
    authored = co_await author_opaque_blob_payload(std::string(ns), req, signers.at(std::string(ns)));
  } else {
    authored = fail("no payload author for scheme `" + req.scheme + "` on `" + req.network + "` (fail-closed)");
  }
  if (!authored) co_return fail(std::move(authored.error()));
  PaymentPayload p;
  p.accepted = req;
  p.payload = std::move(*authored);
  // Turns the assembled payload into its carried form, whose raw bytes are what pay() sends.
  auto written = PaymentPayload::recheck(p);
  if (!written) co_return fail(written.error().to_string());
  co_return std::move(*written);
}

asio::awaitable<PayOutcome> PaymentFlow::pay(std::string capability, std::string terms_json) const {
  // Everything the call uses stays alive with it.
  auto identity = this->identity;
  auto client = pay_client;
  auto clock = this->clock;
  auto signers = this->signers;
  auto policy = this->policy;
  const EntityId caller = identity->entity_id();

  auto terms = PricingTerms::parse_and_validate(terms_json);
  if (!terms) co_return refused("announced pricing terms are invalid: " + terms.error().to_string());
  // The first settleable offer in the provider's order wins. With offers on eip155:1 and then a
  // mock network, a caller without signers takes the second. The pointer refers into terms, which
  // stays alive in this coroutine.
  const Carried<PaymentRequirements>* entry = nullptr;
  for (const auto& e : terms->accepts) {
    if (network_is_settleable(signers, e.value)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    co_return refused("no settleable accepts[] entry: terms offer " + offer_list(*terms) +
                      "; this caller settles mock:* always and exact/eip155 when a signer is configured");
  }

  // An operator-approved quote of this capability, still current, is paid
  // instead of asking for another.
  std::optional<std::string> quote_bytes;
  // Set only when the approved quote is the one being paid, so that the approval can be used up at
  // the end.
  std::optional<std::string> used_approval;
  auto approved = co_await policy->approval_state(capability, std::optional<std::optional<std::string>>(std::nullopt));
  if (!approved) co_return failure(approved.error().to_string(), std::nullopt, false);
  if (*approved) {
    auto q = PaymentQuote::parse_and_verify((*approved)->quote_bytes);
    // Expiry is exclusive: with expires_at_ns 1000, the quote is usable at 999 and discarded at
    // 1000. A current quote that carries an input hash matches neither branch; its approval is
    // kept and a new quote is requested, because this flow binds no input.
    if (q && clock->wall_ns() < q->expires_at_ns && !q->input_hash) {
      quote_bytes = (*approved)->quote_bytes;
      used_approval = (*approved)->quote_id;
    } else if (!q || clock->wall_ns() >= q->expires_at_ns) {
      (void)co_await policy->discard_approval((*approved)->quote_id);
    }
  }
  if (!quote_bytes) {
    auto asked = co_await client->request_quote(caller, terms->provider, capability, entry->raw, std::nullopt);
    if (!asked) co_return failure(asked.error().message, std::nullopt, asked.error().retryable);
    quote_bytes = std::move(*asked);
  }
  // Approved and fresh quotes both pass this check, against the offer chosen from the current
  // terms. An approval given earlier therefore gets no exemption.
  auto checked = check_quote(*quote_bytes, caller, capability, terms->provider, entry->raw, std::nullopt,
                             clock->wall_ns());
  if (!checked) {
    const QuoteRefusal& r = checked.error();
    co_return r.denied ? refused(r.message) : failure(r.message, r.quote_id, r.retryable);
  }
  const PaymentQuote quote = std::move(*checked);
  const std::string qid = quote.quote_id;

  // This flow's authorization fails, rather than denies, on a requirement
  // the registry cannot resolve (the amount was validated with the quote).
  if (auto entry = policy->registry().resolve_requirement(quote.requirements.value); !entry) {
    co_return failure(entry.error().to_string(), qid, false);
  }
  // From here on the policy may hold budget under this quote id, so each later exit has to decide
  // whether to release it.
  auto decision = co_await policy->authorize_spend(quote, clock->wall_ns());
  if (!decision) co_return failure(decision.error().to_string(), qid, false);
  switch (decision->kind) {
    // For every decision but Allow the flow ends before a payload is signed or sent.
    case SpendDecision::Kind::RequireApproval:
      co_return approval_outcome<PayOutcome>(*decision, PayKind::RequiresApproval);
    case SpendDecision::Kind::Deny:
    case SpendDecision::Kind::ApprovalUnavailable:
      co_return refused(decision->policy_reason);
    case SpendDecision::Kind::Allow:
      break;
  }

  auto authored = co_await author_payment_payload(quote, caller, signers);
  // Nothing has reached the provider yet, so the reservation can be released on any network.
  if (!authored) {
    (void)co_await policy->release_reservation(qid, clock->wall_ns());
    co_return failure(authored.error(), qid, false);
  }
  const Carried<PaymentPayload>* payload = &*authored;
  const PaymentRequirements& req = quote.requirements.value;

  auto answer = co_await client->pay(*quote_bytes, payload->raw);
  // The reservation stays held here: a call that timed out or lost its session may still have been
  // acted on by the provider.
  if (!answer) co_return failure(answer.error().message, qid, answer.error().retryable);
  const PayResponse& r = *answer;
  switch (r.kind) {
    case PayResponse::Kind::Served:
      break;
    // The payment has settled, so the budget stays held. The outcome is retryable because
    // confidence may still rise to the required level.
    case PayResponse::Kind::PendingTier:
      co_return failure("settled but confidence pending (reached " + r.reached + ", provider requires " + r.required +
                           ")",
                       qid, true);
    case PayResponse::Kind::Rejected:
      // Nothing can have moved on a mock network; elsewhere the signed
      // authorization may be with the provider, so the budget stays held.
      if (mock_net(req.network)) (void)co_await policy->release_reservation(qid, clock->wall_ns());
      co_return refused("provider rejected the payment: " + r.reason);
    case PayResponse::Kind::Invalidated:
      co_return failure("payment invalidated: " + r.reason, qid, false);
    case PayResponse::Kind::Exception:
      co_return failure("verification exception (" + r.exception_kind + ") — provider policy handles manually", qid,
                        false);
    case PayResponse::Kind::InProgress:
      co_return failure("another attempt on this quote is in flight", qid, true);
    // Releases budget by the same rule as a rejection, but passes on the provider's own word on
    // whether a retry makes sense.
    case PayResponse::Kind::Failure:
      if (mock_net(req.network)) (void)co_await policy->release_reservation(qid, clock->wall_ns());
      co_return failure(r.message, qid, r.retryable);
  }

  // A billing event is passed on only if it verifies and names this quote, this caller and this
  // provider. Otherwise the proof carries null and the outcome is still Paid, since the provider
  // has already reported the payment served.
  json::Value billing = nullptr;
  if (auto event = BillingEvent::parse_and_verify(r.billing_event);
      event && event->quote_id == qid && event->payer == caller && event->payee == quote.provider) {
    billing = r.billing_event;
  }
  PayOutcome o;
  o.kind = PayKind::Paid;
  o.quote_id = qid;
  const std::string message = invocation_binding_message(qid, tool_of(quote.capability));
  // A signing failure does not turn a completed payment into a failed one; the outcome is returned
  // without a signature being set.
  if (auto sig = identity->try_sign({reinterpret_cast<const uint8_t*>(message.data()), message.size()})) {
    o.binding_signature = *sig;
  }
  o.proof = json::Object{};
  o.proof.set("quote_id", qid);
  // A missing transaction is written as null, so the key is present either way.
  o.proof.set("transaction", r.transaction ? json::Value(*r.transaction) : json::Value(nullptr));
  o.proof.set("billing_event", std::move(billing));
  // The approval is used up only after payment. Any earlier exit past the quote check leaves it in
  // place, so a retry can pay the same quote while it is current.
  if (used_approval) (void)co_await policy->discard_approval(*used_approval);
  co_return o;
}

// Provider "p1" and tool "echo" become "p1/echo", from which tool_of recovers "echo" for the
// binding. The cut is at the first slash, so the tool name may contain slashes but the provider
// part must not.
asio::awaitable<PayOutcome> McpPaymentGate::pay_for_tool(std::string provider, std::string tool,
                                                         std::string terms_json) const {
  auto flow = flow_;
  PayOutcome o = co_await flow->pay(provider + "/" + tool, std::move(terms_json));
  // Failed outcomes leave the gate without a quote id; other kinds pass through unchanged.
  if (o.kind == PayOutcome::Kind::Failed) o.quote_id.reset();
  co_return o;
}

}  // namespace orv::payments::flow
