/*
 * Takes a signed quote and a payment payload through verification, settlement and billing, with
 * progress kept in a state store that is changed through transactions. verify_and_settle claims
 * the quote in one transaction, and only then are the facilitator's verify and settle called,
 * outside any transaction; a second transaction records the result as an event on the quote's
 * chain. A quote that already has events goes to reverify and is not settled again, and one whose
 * settle call ended unclear goes through resolve_unknown. Billing events are saved in the state
 * first and written to the billing log afterwards, so an interrupted publish can be repeated.
 */
#include "payments/payment_engine.h"

#include "common/base64.h"
#include "common/hex.h"
#include "payments/replay_identity.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

namespace {

using Ext = std::vector<std::pair<std::string, json::Value>>;
using Change = std::move_only_function<Result<SettleOutcome, PaymentError>(EngineState&, bool&)>;

// The verdict reached inside the attach transaction. It is only a label there; verify_and_settle
// acts on it after the transaction, because several of the actions call the facilitator.
enum class Decision : uint8_t {
  Proceed,
  Reverify,
  AlreadyServed,
  InProgress,
  Frozen,
  PayloadConsumed,
  DifferentPaymentAttached,
  Expired,
  ResolveUnknown,
};

// Carries copies out of the attach transaction, since references into the state would not outlive
// it. `frozen` is filled only for Frozen, and `billing`, `tier` and `published` only for
// AlreadyServed.
struct AttachResult {
  Decision decision = Decision::InProgress;
  std::string frozen;
  std::optional<BillingEvent> billing;
  VerificationTier tier;
  bool published = false;
};

std::string reason_or_default(const std::optional<std::string>& r) { return r ? *r : std::string("unspecified"); }

// Used on text read back from a quote record. The engine wrote that text as base64 itself, so a
// decoding failure is reported as inconsistent state and not as a bad request.
Result<std::string, PaymentError> decode_b64(const std::string& text) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(PaymentError::inconsistent(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

Result<u128, PaymentError> engine_amount(std::string_view text) {
  auto a = parse_amount_u128(text);
  if (!a) return fail(PaymentError::inconsistent(a.error().to_string()));
  return *a;
}

// The order matters: "reorg" is searched for anywhere in the text and wins, while the other
// reasons must match exactly. "deep reorg seen" gives Reorg, "wrong_amount" gives AmountMismatch,
// and "Wrong_amount" falls through to Rejected.
InvalidationReason classify(std::string_view reason) {
  if (reason.find("reorg") != std::string_view::npos) return InvalidationReason::Reorg;
  if (reason == "expired_requirements") return InvalidationReason::Expired;
  if (reason == "payload_replayed") return InvalidationReason::Replay;
  if (reason == "wrong_amount") return InvalidationReason::AmountMismatch;
  return InvalidationReason::Rejected;
}

SettleOutcome outcome(SettleOutcome::Kind k) {
  SettleOutcome o;
  o.kind = k;
  return o;
}

SettleOutcome invalidated(InvalidationReason r) {
  SettleOutcome o = outcome(SettleOutcome::Kind::Invalidated);
  o.invalidation = r;
  return o;
}

// Facilitator trouble is returned as an ordinary outcome, with the retry hint passed on, so that
// PaymentError stays reserved for failures of the engine itself.
SettleOutcome failure(const FacilitatorError& e) {
  SettleOutcome o = outcome(SettleOutcome::Kind::Failure);
  o.retryable = e.retryable;
  o.message = e.message;
  return o;
}

// Decisions of one /settle failure: a definite refusal frees the quote;
// anything else may have moved money and keeps the claim.
bool definite_refusal(const FacilitatorError& e) { return e.kind == FacilitatorError::Kind::Rejected; }

}  // namespace

// Walks the chain in order and keeps the highest verified tier. An invalidation discards
// everything gained before it, so only later verifications count, and exception events change
// nothing. A chain that is empty or ends in an invalidation yields observed(), which callers
// cannot tell apart from a verified observed tier.
VerificationTier tier_reached(const std::vector<VerificationEvent>& chain) {
  std::optional<VerificationTier> best;
  for (const auto& e : chain) {
    if (e.status.kind == VerificationStatus::Kind::Verified) {
      if (!best || e.tier.ranks_above(*best)) best = e.tier;
    } else if (e.status.kind == VerificationStatus::Kind::Invalidated) {
      best.reset();
    }
  }
  return best.value_or(VerificationTier::observed());
}

// Builds the bill from what the record stored at attach time, so reverify can issue it without the
// caller presenting the quote again. Network and asset come from the stored requirements; the
// amount and time come from the caller.
Result<BillingEvent, PaymentError> issue_billing(const EntityKeypair& identity, const QuoteRecord& record,
                                                 const std::string& quote_id, std::optional<std::string> transaction,
                                                 u128 amount, uint64_t occurred_at_ns) {
  auto req_bytes = decode_b64(record.requirements_b64);
  if (!req_bytes) return fail(std::move(req_bytes.error()));
  auto req = PaymentRequirements::from_json(std::move(*req_bytes));
  if (!req) return fail(PaymentError(PaymentError::Kind::X402Document, req.error().to_string()));
  auto caller = EntityId::from_hex(record.caller_hex);
  if (!caller) return fail(PaymentError::inconsistent("caller identity corrupt in record"));
  BillingEvent e;
  // Ties the bill to the newest event of the chain. The event that justifies the bill must
  // therefore be appended first, as verified_outcome does.
  if (!record.chain.empty()) {
    auto h = record.chain.back().event_hash();
    if (!h) return fail(PaymentError(PaymentError::Kind::Envelope, h.error().to_string()));
    e.verification_ref = std::move(*h);
  }
  e.idempotency_key = record.idempotency_key;
  // The id is derived from the idempotency key alone, so it does not depend on the amount, the
  // time or the transaction.
  e.billing_event_id = billing_event_id_for(e.idempotency_key);
  e.capability = record.capability;
  e.quote_id = quote_id;
  e.transaction = std::move(transaction);
  e.payer = *caller;
  e.payee = identity.entity_id();
  e.network = req->value.network;
  e.asset = req->value.asset;
  e.amount = amount;
  e.occurred_at_ns = occurred_at_ns;
  // Signing comes last, after the fields above have been filled in.
  if (auto s = e.sign(identity); !s) return fail(PaymentError(PaymentError::Kind::Envelope, s.error().to_string()));
  return e;
}

namespace {

using Append = std::function<Result<void, PaymentError>(VerificationStatus, Ext)>;

// A delivered amount other than the required one: an amount-mismatch event
// that freezes the quote, or an overpayment exception that does not.
std::optional<Result<SettleOutcome, PaymentError>> amount_outcome(u128 delivered, u128 needed, Ext ext,
                                                                  const Append& append, QuoteRecord& rec) {
  // An empty result means the amounts agree and the caller goes on to verified_outcome. With 1000
  // needed, 999 appends an invalidation and freezes the quote, while 1001 appends an exception and
  // leaves it unfrozen but unbilled.
  if (delivered == needed) return std::nullopt;
  // Stored as a decimal string because reverify reads this entry back from the first event of the
  // chain and parses it.
  ext.emplace_back("delivered", amount_to_decimal_string(delivered));
  if (delivered < needed) {
    auto a = append({VerificationStatus::Kind::Invalidated, InvalidationReason::AmountMismatch, ExceptionKind::Overpayment},
                    std::move(ext));
    if (!a) return fail(std::move(a.error()));
    rec.frozen = "amount_mismatch";
    return invalidated(InvalidationReason::AmountMismatch);
  }
  auto a = append({VerificationStatus::Kind::Exception, InvalidationReason::Rejected, ExceptionKind::Overpayment},
                  std::move(ext));
  if (!a) return fail(std::move(a.error()));
  SettleOutcome o = outcome(SettleOutcome::Kind::Exception);
  o.exception = ExceptionKind::Overpayment;
  return o;
}

// A verified event, then the quote is served (billed) or waits for the
// tier it requires.
Result<SettleOutcome, PaymentError> verified_outcome(const EntityKeypair& identity, QuoteRecord& rec,
                                                     const std::string& qid, std::optional<std::string> transaction,
                                                     u128 amount, uint64_t now_ns, VerificationTier required, Ext ext,
                                                     const Append& append, std::optional<BillingEvent>& to_publish) {
  // The event has to be appended before the tier is read, since the next line takes the tier from
  // the end of the chain. It also stays on the chain when the tier falls short, which is what
  // later sends the quote to reverify.
  if (auto a = append({}, std::move(ext)); !a) return fail(std::move(a.error()));
  VerificationTier reached = rec.chain.back().tier;
  if (!reached.satisfies(required)) {
    SettleOutcome o = outcome(SettleOutcome::Kind::PendingTier);
    o.reached = reached;
    o.required = required;
    return o;
  }
  auto bill = issue_billing(identity, rec, qid, std::move(transaction), amount, now_ns);
  if (!bill) return fail(std::move(bill.error()));
  // The bill enters the record within the running transaction, and the copy in `to_publish` tells
  // the caller to write the log once that transaction is saved. billing_published is left alone
  // here; publish_billing sets it.
  rec.billing = *bill;
  rec.served = true;
  to_publish = *bill;
  SettleOutcome o = outcome(SettleOutcome::Kind::Served);
  o.billing = std::move(*bill);
  o.reached = reached;
  return o;
}

}  // namespace

// The registry reference is worked out before the config is moved into the engine. It is kept so
// that verify_and_settle can refuse quotes pinned to another revision.
Result<std::shared_ptr<PaymentEngine>, PaymentError> PaymentEngine::create(EngineConfig config) {
  auto ref = config.registry.registry_ref();
  if (!ref) return fail(PaymentError(PaymentError::Kind::Registry, ref.error().to_string()));
  return std::shared_ptr<PaymentEngine>(new PaymentEngine(std::move(config), std::move(*ref)));
}

// Undoes an attach: it removes both the quote record and the mark on its payload, so the same
// payment can be presented again. Callers use it only when the facilitator did not accept the
// payment or definitely refused to settle it.
asio::awaitable<Result<void, PaymentError>> PaymentEngine::release_attempt(std::string quote_id,
                                                                           std::string replay_id) const {
  std::move_only_function<Result<bool, PaymentError>(EngineState&, bool&)> change =
      [quote_id, replay_id](EngineState& s, bool&) -> Result<bool, PaymentError> {
    auto it = s.quotes.find(quote_id);
    // A record with events or a bill is evidence of a settlement and is left in place. That case,
    // like a missing record, still counts as success for the caller.
    if (it == s.quotes.end() || !it->second.chain.empty() || it->second.billing) return false;
    s.quotes.erase(it);
    s.consumed.erase(replay_id);
    return true;
  };
  // The closure ignores its bool& parameter and true is passed last, where the transactions that
  // report through `changed` pass false.
  auto r = co_await store_transaction<EngineState, bool, PaymentError>(config_.state_path, std::move(change), true);
  if (!r) co_return fail(std::move(r.error()));
  co_return Result<void, PaymentError>{};
}

// The log is written before the flag is set. If the second step fails, billing_published stays
// false and the next presentation of the quote publishes the same event again, so the log can be
// handed one event twice.
asio::awaitable<Result<void, PaymentError>> PaymentEngine::publish_billing(BillingEvent event,
                                                                           std::string quote_id) const {
  // Without a configured log there is nothing to publish, and billing_published stays false.
  if (!config_.billing_log_path) co_return Result<void, PaymentError>{};
  BillingLog log(*config_.billing_log_path, billing_broadcast_);
  auto appended = co_await log.append(event);
  if (!appended) co_return fail(std::move(appended.error()));
  std::move_only_function<Result<bool, PaymentError>(EngineState&, bool&)> change =
      [quote_id](EngineState& s, bool&) -> Result<bool, PaymentError> {
    auto it = s.quotes.find(quote_id);
    // The record may have gone since the bill was issued; the event is in the log by then, so this
    // is not an error.
    if (it != s.quotes.end()) it->second.billing_published = true;
    return true;
  };
  auto r = co_await store_transaction<EngineState, bool, PaymentError>(config_.state_path, std::move(change), true);
  if (!r) co_return fail(std::move(r.error()));
  co_return Result<void, PaymentError>{};
}

// Checks that each requirement's exact pair of scheme and network is on offer and stops at the
// first one that is not. Offering (exact, solana:x) does not cover (exact, eip155:8453).
asio::awaitable<Result<void, PaymentError>> PaymentEngine::check_backend_settles(
    std::vector<PaymentRequirements> requirements) const {
  auto kinds = co_await config_.facilitator->supported();
  if (!kinds) co_return fail(PaymentError::inconsistent("facilitator /supported: " + kinds.error().to_string()));
  // No list at all is accepted, because there is nothing to compare against. An empty list is
  // different: it covers no pair, so the first requirement is refused.
  if (!*kinds) co_return Result<void, PaymentError>{};
  for (const auto& r : requirements) {
    bool covered = false;
    for (const auto& k : **kinds) covered = covered || (k.scheme == r.scheme && k.network == r.network);
    if (covered) continue;
    std::string offers;
    for (std::size_t i = 0; i < (*kinds)->size(); ++i) {
      if (i > 0) offers += ", ";
      offers += "(" + (**kinds)[i].scheme + ", " + (**kinds)[i].network + ")";
    }
    co_return fail(PaymentError::inconsistent("the settlement backend does not settle (" + r.scheme + ", " + r.network +
                                              ") — refusing to announce a price it cannot honour. It offers: [" +
                                              offers + "]"));
  }
  co_return Result<void, PaymentError>{};
}

// Runs the checks that need no stored state, claims the quote in one transaction, then acts on the
// decision. A refusal is a successful Result holding a rejected outcome; PaymentError means the
// engine could not do its work.
asio::awaitable<Result<SettleOutcome, PaymentError>> PaymentEngine::verify_and_settle(PaymentQuote quote,
                                                                                      Carried<PaymentPayload> payload,
                                                                                      VerificationTier required,
                                                                                      uint64_t now_ns) const {
  using RK = RejectReason::Kind;
  // Ids and signature are checked before the quote's other fields are relied on.
  if (auto c = quote.check_ids(); !c) co_return SettleOutcome::rejected(RK::Invalid, c.error().to_string());
  if (auto s = quote.verify_signature(); !s) co_return SettleOutcome::rejected(RK::Invalid, s.error().to_string());
  if (quote.provider != config_.identity->entity_id()) {
    co_return SettleOutcome::rejected(RK::Invalid, "quote issued by another provider");
  }
  if (!(quote.asset_registry == registry_ref_)) {
    co_return SettleOutcome::rejected(RK::Invalid, "quote pinned to a different registry revision");
  }
  if (auto e = config_.registry.resolve_requirement(quote.requirements.value); !e) {
    co_return SettleOutcome::rejected(RK::Invalid, e.error().to_string());
  }
  // The payload must have accepted exactly the requirements in the quote, otherwise a payment made
  // for other terms could be attached to it.
  if (!(payload.value.accepted == quote.requirements.value)) co_return SettleOutcome::rejected(RK::RequirementsMismatch);
  auto replay = replay_identity(payload.value);
  if (!replay) co_return SettleOutcome::rejected(RK::Invalid, replay.error());
  // Only computed here; the attach step decides where it matters, so a settled quote can still be
  // re-verified or served after expiry. The sum saturates, so a very late expiry does not wrap
  // round into the past. With expiry 100 and grace 5, 104 is in time and 105 is expired.
  bool expired = now_ns >= saturating_add(quote.expires_at_ns, config_.expiry_grace_ns);

  std::string qid = quote.quote_id;
  std::string rid = *replay;
  QuoteRecord fresh;
  fresh.idempotency_key = idempotency_key_for(quote.caller, quote.provider, quote.capability, qid);
  fresh.payload_hash = rid;
  fresh.capability = quote.capability;
  fresh.caller_hex = quote.caller.to_hex();
  fresh.input_hash = quote.input_hash;
  // The raw bytes are kept, not a re-serialised form, so reverify can later parse what was
  // originally received.
  fresh.requirements_b64 = base64_of(quote.requirements.raw);
  fresh.payload_b64 = base64_of(payload.raw);
  fresh.expires_at_ns = quote.expires_at_ns;
  fresh.in_flight = true;
  fresh.in_flight_since_ns = now_ns;
  // Decides and claims in one transaction, so of two presentations of a quote the later one sees
  // the first one's claim. The values are captured by copy, but `cfg` points into this engine,
  // which has to stay alive until the transaction ends.
  std::move_only_function<Result<AttachResult, PaymentError>(EngineState&, bool&)> attach =
      [qid, rid, fresh, expired, now_ns, cfg = &config_](EngineState& s, bool& changed) -> Result<AttachResult, PaymentError> {
    // Must run before the lookups below, since it can erase records and so invalidate iterators to
    // them. A quote retired here is then treated as unknown.
    if (retire_settled_quotes(s, now_ns, cfg->retention_ns, cfg->expiry_grace_ns) > 0) changed = true;
    AttachResult out;
    auto c = s.consumed.find(rid);
    // A payload already marked for this same quote is no conflict; only a mark that names another
    // quote is.
    bool consumed_elsewhere = c != s.consumed.end() && c->second != qid;
    auto it = s.quotes.find(qid);
    if (it == s.quotes.end()) {
      if (expired) out.decision = Decision::Expired;
      else if (consumed_elsewhere) out.decision = Decision::PayloadConsumed;
      else {
        s.quotes.emplace(qid, fresh);
        // The record and the payload mark are written together. Without the mark, the same payload
        // could be attached to a second quote.
        s.consumed[rid] = qid;
        changed = true;
        out.decision = Decision::Proceed;
      }
      return out;
    }
    QuoteRecord& rec = it->second;
    // Checked first, so a frozen quote gives the same answer whichever payload is presented.
    if (rec.frozen) {
      out.decision = Decision::Frozen;
      out.frozen = *rec.frozen;
      return out;
    }
    bool same = rec.payload_hash == rid;
    // Must come before the chain test: a billed quote also has events, and would otherwise be sent
    // to reverify instead of being served from its stored bill.
    if (rec.billing) {
      if (!same) {
        out.decision = Decision::DifferentPaymentAttached;
        return out;
      }
      out.decision = Decision::AlreadyServed;
      out.billing = rec.billing;
      out.tier = tier_reached(rec.chain);
      out.published = rec.billing_published;
      return out;
    }
    // Events without a bill mean a settlement was already recorded, for example one still waiting
    // for its tier. Only the attached payload may go on, and it is re-verified, not settled a
    // second time.
    if (!rec.chain.empty()) {
      out.decision = same ? Decision::Reverify : Decision::DifferentPaymentAttached;
      return out;
    }
    // The age of the claim is held at 0 when the clock is behind its start, so such a claim counts
    // as live. With a lease of 30 and a start of 100, the claim is live at 129 and has lapsed at
    // 130.
    bool live = rec.in_flight && rec.in_flight_since_ns &&
                (now_ns > *rec.in_flight_since_ns ? now_ns - *rec.in_flight_since_ns : 0) < cfg->in_flight_lease_ns;
    if (rec.settle_unknown) {
      // Money may have moved for the attached payload: only that payload,
      // re-verified first, goes further.
      if (!same) out.decision = Decision::DifferentPaymentAttached;
      else if (live) out.decision = Decision::InProgress;
      else {
        // Renewing the claim makes other presentations wait while this one asks the facilitator.
        // Expiry is not consulted on this path.
        rec.in_flight_since_ns = now_ns;
        changed = true;
        out.decision = Decision::ResolveUnknown;
      }
      return out;
    }
    if (rec.in_flight) {
      // A lapsed claim is taken over only while the quote has not expired; after that the answer
      // stays InProgress.
      if (live || expired) {
        out.decision = Decision::InProgress;
        return out;
      }
      if (same) {
        rec.in_flight_since_ns = now_ns;
      } else if (consumed_elsewhere) {
        out.decision = Decision::PayloadConsumed;
        return out;
      } else {
        // The old mark must be erased before payload_hash is overwritten, since that hash is the
        // key under which it is found.
        s.consumed.erase(rec.payload_hash);
        rec.payload_hash = rid;
        rec.payload_b64 = fresh.payload_b64;
        rec.in_flight_since_ns = now_ns;
        s.consumed[rid] = qid;
      }
      changed = true;
      out.decision = Decision::Proceed;
      return out;
    }
    if (expired) {
      out.decision = Decision::Expired;
      return out;
    }
    rec.in_flight = true;
    rec.in_flight_since_ns = now_ns;
    changed = true;
    out.decision = Decision::Proceed;
    return out;
  };
  // The claim is stored before the facilitator is contacted. The final false means that saving
  // depends on `changed`, so decisions that alter nothing leave it unset.
  auto attached =
      co_await store_transaction<EngineState, AttachResult, PaymentError>(config_.state_path, std::move(attach), false);
  if (!attached) co_return fail(std::move(attached.error()));
  switch (attached->decision) {
    case Decision::Expired:
      co_return SettleOutcome::rejected(RK::Expired);
    case Decision::Frozen:
      co_return SettleOutcome::rejected(RK::Frozen, attached->frozen);
    case Decision::PayloadConsumed:
      co_return SettleOutcome::rejected(RK::PayloadConsumed);
    case Decision::DifferentPaymentAttached:
      co_return SettleOutcome::rejected(RK::DifferentPaymentAttached);
    case Decision::InProgress:
      co_return outcome(SettleOutcome::Kind::InProgress);
    case Decision::Reverify:
      co_return co_await reverify(qid, required, now_ns);
    case Decision::ResolveUnknown:
      co_return co_await resolve_unknown(quote, payload, rid, required, now_ns);
    case Decision::AlreadyServed: {
      // The bill was saved but the log step did not finish earlier, so it is completed before the
      // quote is reported as served.
      if (!attached->published) {
        auto p = co_await publish_billing(*attached->billing, qid);
        if (!p) co_return fail(std::move(p.error()));
      }
      SettleOutcome o = outcome(SettleOutcome::Kind::Served);
      o.billing = std::move(attached->billing);
      o.reached = attached->tier;
      co_return o;
    }
    case Decision::Proceed:
      break;
  }
  co_return co_await proceed(quote, payload, rid, required, now_ns);
}

// Runs with the claim already saved. No settlement has been requested yet, so both an unreachable
// facilitator and an invalid payment give the claim back.
asio::awaitable<Result<SettleOutcome, PaymentError>> PaymentEngine::proceed(const PaymentQuote& quote,
                                                                            const Carried<PaymentPayload>& payload,
                                                                            const std::string& rid,
                                                                            VerificationTier required,
                                                                            uint64_t now_ns) const {
  auto v = co_await config_.facilitator->verify(payload, quote.requirements);
  if (!v || !v->is_valid) {
    auto rel = co_await release_attempt(quote.quote_id, rid);
    // A failed release takes precedence over the facilitator's answer, because the claim is then
    // still in the store.
    if (!rel) co_return fail(std::move(rel.error()));
    if (!v) co_return failure(v.error());
    co_return SettleOutcome::rejected(RejectReason::Kind::FacilitatorVerifyRejected, reason_or_default(v->invalid_reason));
  }
  co_return co_await settle_step(quote, payload, rid, required, now_ns);
}

// Expects a saved claim and an empty chain, which both callers, proceed and resolve_unknown,
// provide. It ends in one of three ways: outcome unknown, refused and released, or settled and
// recorded.
asio::awaitable<Result<SettleOutcome, PaymentError>> PaymentEngine::settle_step(const PaymentQuote& quote,
                                                                                const Carried<PaymentPayload>& payload,
                                                                                const std::string& rid,
                                                                                VerificationTier required,
                                                                                uint64_t now_ns) const {
  std::string qid = quote.quote_id;
  auto s = co_await config_.facilitator->settle(payload, quote.requirements);
  if (!s && !definite_refusal(s.error())) {
    std::move_only_function<Result<bool, PaymentError>(EngineState&, bool&)> mark =
        [qid](EngineState& st, bool& changed) -> Result<bool, PaymentError> {
      auto it = st.quotes.find(qid);
      if (it == st.quotes.end()) return false;
      // Keeps the record and its payload mark. From now on attach turns away other payloads and
      // sends this one through resolve_unknown.
      it->second.settle_unknown = true;
      it->second.in_flight = true;
      // The claim is over; the next presentation may take it at once.
      it->second.in_flight_since_ns = 0;
      changed = true;
      return true;
    };
    auto m = co_await store_transaction<EngineState, bool, PaymentError>(config_.state_path, std::move(mark), false);
    if (!m) co_return fail(std::move(m.error()));
    co_return failure(s.error());
  }
  if (!s || !s->success) {
    auto rel = co_await release_attempt(qid, rid);
    if (!rel) co_return fail(std::move(rel.error()));
    if (!s) co_return failure(s.error());
    co_return SettleOutcome::rejected(RejectReason::Kind::FacilitatorSettleFailed, reason_or_default(s->error_reason));
  }
  auto req_amount = engine_amount(quote.requirements.value.amount);
  if (!req_amount) co_return fail(std::move(req_amount.error()));
  u128 needed = *req_amount;
  // A settlement that reports no amount is taken to have delivered the required one. `delivered`
  // is empty only when a reported amount could not be parsed, and `unparsed` then holds the
  // reason.
  std::optional<u128> delivered = needed;
  std::optional<std::string> unparsed;
  if (s->amount) {
    auto d = parse_amount_u128(*s->amount);
    if (d) delivered = *d;
    else {
      delivered.reset();
      unparsed = d.error().to_string();
    }
  }
  SettlementResponse settlement = std::move(*s);
  const std::string& req_network = quote.requirements.value.network;
  std::shared_ptr<const EntityKeypair> identity = config_.identity;
  VerifierRef verifier = config_.facilitator->verifier();
  std::optional<BillingEvent> to_publish;
  std::string state_path = config_.state_path.string();
  // Captures the locals of this coroutine by reference. That holds because the transaction is
  // awaited below, before any of them goes out of scope.
  Change change = [&, qid](EngineState& st, bool& changed) -> Result<SettleOutcome, PaymentError> {
    auto it = st.quotes.find(qid);
    if (it == st.quotes.end()) return fail(PaymentError::inconsistent("record vanished mid-settle"));
    QuoteRecord& rec = it->second;
    changed = true;
    rec.in_flight = false;
    auto payer_ext = [&](Ext ext) {
      if (settlement.payer) ext.emplace_back("payer", *settlement.payer);
      return ext;
    };
    // Each event is issued against the chain as it stands and then pushed onto it, so the order of
    // calls is the order of the chain. The helpers receive this function and need not know about
    // the settlement or the verifier.
    Append append = [&](VerificationStatus status, Ext ext) -> Result<void, PaymentError> {
      auto e = VerificationEvent::issue(*identity, rec.chain, qid, settlement.transaction, VerificationTier::observed(),
                                        status, verifier, now_ns, std::move(ext));
      if (!e) return fail(PaymentError(PaymentError::Kind::Envelope, e.error().to_string()));
      rec.chain.push_back(std::move(*e));
      return {};
    };
    VerificationStatus inv{VerificationStatus::Kind::Invalidated, InvalidationReason::Rejected, ExceptionKind::Overpayment};
    // Comes before the transaction is marked as used: the key below is built from the quote's
    // network, and a transaction reported on another network must not be entered under it.
    if (settlement.network != req_network) {
      Ext ext;
      ext.emplace_back("network_mismatch", settlement.network);
      if (auto a = append(inv, std::move(ext)); !a) return fail(std::move(a.error()));
      rec.frozen = "settlement reported on `" + settlement.network + "`, quote is on `" + req_network + "`";
      return invalidated(InvalidationReason::Rejected);
    }
    // The network is part of the key, as in "eip155:8453|0xabc", so equal transaction ids on two
    // networks do not collide.
    std::string key = req_network + "|" + settlement.transaction;
    // An entry that names this same quote is allowed; only another quote's entry counts as a
    // replay.
    if (auto t = st.consumed_transactions.find(key); t != st.consumed_transactions.end() && t->second != qid) {
      Ext ext;
      ext.emplace_back("transaction_already_satisfies", t->second);
      inv.reason = InvalidationReason::Replay;
      if (auto a = append(inv, std::move(ext)); !a) return fail(std::move(a.error()));
      rec.frozen = "settlement transaction replayed across quotes";
      return invalidated(InvalidationReason::Replay);
    }
    // Recorded before the amount is judged, so a transaction that paid too little or an unreadable
    // amount is also used up and cannot satisfy another quote.
    st.consumed_transactions[key] = qid;
    if (!delivered) {
      // The raw text is kept in the record because no event is appended on this path.
      rec.unparsed_settlement = *settlement.amount;
      rec.frozen = "settled amount is not an atomic-unit amount: " + *unparsed;
      return fail(PaymentError::inconsistent(*unparsed));
    }
    if (auto o = amount_outcome(*delivered, needed, payer_ext({}), append, rec)) return std::move(*o);
    return verified_outcome(*identity, rec, qid, settlement.transaction, *delivered, now_ns, required, payer_ext({}),
                            append, to_publish);
  };
  // An unparsed amount freezes the record and must be saved although the
  // change reports an error: run it as a success and rethrow the error
  // afterwards.
  std::optional<PaymentError> deferred;
  Change wrapped = [&change, &deferred](EngineState& st, bool& changed) -> Result<SettleOutcome, PaymentError> {
    auto r = change(st, changed);
    // An error raised before `changed` is set, such as the vanished record, passes through as it
    // is. Other inconsistency errors after that point are deferred too: if issue_billing cannot
    // decode the stored requirements, the verified event just appended is still saved. Errors of
    // other kinds are returned unchanged.
    if (!r && r.error().kind == PaymentError::Kind::EngineStateInconsistent && changed) {
      deferred = std::move(r.error());
      return SettleOutcome{};
    }
    return r;
  };
  auto r = co_await store_transaction<EngineState, SettleOutcome, PaymentError>(config_.state_path, std::move(wrapped), false);
  if (!r) co_return fail(std::move(r.error()));
  // Must be tested before `r` is used, since `r` then holds only an empty outcome.
  if (deferred) co_return fail(std::move(*deferred));
  // Publishing waits until the state is saved, so the log does not receive a bill that the store
  // knows nothing about.
  if (to_publish) {
    auto p = co_await publish_billing(*to_publish, qid);
    if (!p) co_return fail(std::move(p.error()));
  }
  co_return std::move(*r);
}

// Asks the facilitator to verify the payload again before a second settle attempt is made. A valid
// answer restores the claim and goes on to settle_step; an invalid one freezes the quote, since it
// leaves open whether the first attempt moved money.
asio::awaitable<Result<SettleOutcome, PaymentError>> PaymentEngine::resolve_unknown(const PaymentQuote& quote,
                                                                                    const Carried<PaymentPayload>& payload,
                                                                                    const std::string& rid,
                                                                                    VerificationTier required,
                                                                                    uint64_t now_ns) const {
  std::string qid = quote.quote_id;
  auto v = co_await config_.facilitator->verify(payload, quote.requirements);
  // Nothing is written here: settle_unknown stays set, and the claim renewed by attach makes
  // further presentations wait until its lease runs out.
  if (!v) co_return failure(v.error());
  bool valid = v->is_valid;
  std::string reason = reason_or_default(v->invalid_reason);
  std::move_only_function<Result<bool, PaymentError>(EngineState&, bool&)> change =
      [qid, valid, reason, now_ns](EngineState& st, bool& changed) -> Result<bool, PaymentError> {
    auto it = st.quotes.find(qid);
    if (it == st.quotes.end()) return fail(PaymentError::inconsistent("record vanished mid-verify"));
    changed = true;
    if (valid) {
      // The flag is cleared and a new claim started in the same transaction. If the next settle
      // call ends unclear as well, settle_step sets the flag again.
      it->second.settle_unknown = false;
      it->second.in_flight = true;
      it->second.in_flight_since_ns = now_ns;
    } else {
      it->second.in_flight = false;
      it->second.frozen = "settlement outcome unknown and the facilitator now rejects the payment: " + reason;
    }
    return true;
  };
  auto r = co_await store_transaction<EngineState, bool, PaymentError>(config_.state_path, std::move(change), false);
  if (!r) co_return fail(std::move(r.error()));
  if (!valid) {
    // The same text is stored in the record, so later presentations are refused as Frozen with the
    // same message.
    co_return SettleOutcome::rejected(RejectReason::Kind::Frozen,
                                      "settlement outcome unknown and the facilitator now rejects the payment: " + reason);
  }
  co_return co_await settle_step(quote, payload, rid, required, now_ns);
}

// Works from the requirements and payload stored in the record, not from what the caller
// presented. It asks only for verification, so it moves no money, and it can raise a pending quote
// to served or freeze it.
asio::awaitable<Result<SettleOutcome, PaymentError>> PaymentEngine::reverify(std::string qid, VerificationTier required,
                                                                             uint64_t now_ns) const {
  // This is a snapshot read outside any transaction. The record may change while the facilitator
  // is being asked, so the transaction below looks it up again and repeats the frozen check.
  auto state = co_await load_store_async<EngineState>(config_.state_path);
  if (!state) co_return fail(PaymentError(std::move(state.error())));
  auto it = state->quotes.find(qid);
  if (it == state->quotes.end()) co_return SettleOutcome::rejected(RejectReason::Kind::Invalid, "unknown quote");
  if (it->second.frozen) co_return SettleOutcome::rejected(RejectReason::Kind::Frozen, *it->second.frozen);
  if (it->second.chain.empty()) {
    co_return SettleOutcome::rejected(RejectReason::Kind::Invalid, "quote has no settlement to re-verify");
  }
  auto req_bytes = decode_b64(it->second.requirements_b64);
  if (!req_bytes) co_return fail(std::move(req_bytes.error()));
  auto req = PaymentRequirements::from_json(std::move(*req_bytes));
  if (!req) co_return fail(PaymentError(PaymentError::Kind::X402Document, req.error().to_string()));
  auto pay_bytes = decode_b64(it->second.payload_b64);
  if (!pay_bytes) co_return fail(std::move(pay_bytes.error()));
  auto pay = PaymentPayload::deserialize(std::move(*pay_bytes));
  if (!pay) co_return fail(PaymentError(PaymentError::Kind::X402Document, pay.error().to_string()));
  auto v = co_await config_.facilitator->verify(*pay, *req);
  if (!v) co_return failure(v.error());
  auto needed = engine_amount(req->value.amount);
  if (!needed) co_return fail(std::move(needed.error()));
  std::shared_ptr<const EntityKeypair> identity = config_.identity;
  VerifierRef verifier = config_.facilitator->verifier();
  VerifyResponse verdict = std::move(*v);
  u128 need = *needed;
  std::optional<BillingEvent> to_publish;
  Change change = [&, qid](EngineState& st, bool& changed) -> Result<SettleOutcome, PaymentError> {
    auto rit = st.quotes.find(qid);
    if (rit == st.quotes.end()) return fail(PaymentError::inconsistent("record vanished mid-verify"));
    QuoteRecord& rec = rit->second;
    if (rec.frozen) return SettleOutcome::rejected(RejectReason::Kind::Frozen, *rec.frozen);
    changed = true;
    // New events carry the transaction of the latest one, because verification produces none of
    // its own.
    std::optional<std::string> tx = rec.chain.empty() ? std::nullopt : rec.chain.back().transaction;
    Append append = [&](VerificationStatus status, Ext ext) -> Result<void, PaymentError> {
      auto e = VerificationEvent::issue(*identity, rec.chain, qid, tx, VerificationTier::observed(), status, verifier,
                                        now_ns, std::move(ext));
      if (!e) return fail(PaymentError(PaymentError::Kind::Envelope, e.error().to_string()));
      rec.chain.push_back(std::move(*e));
      return {};
    };
    if (!verdict.is_valid) {
      std::string reason = reason_or_default(verdict.invalid_reason);
      InvalidationReason cls = classify(reason);
      Ext ext;
      ext.emplace_back("facilitator_reason", reason);
      if (auto a = append({VerificationStatus::Kind::Invalidated, cls, ExceptionKind::Overpayment}, std::move(ext)); !a) {
        return fail(std::move(a.error()));
      }
      // The facilitator's own wording becomes the freeze text, while its classification goes into
      // the event and the outcome. For "payload_replayed" the quote is frozen with that text and
      // the outcome says Replay.
      rec.frozen = reason;
      return invalidated(cls);
    }
    // A bill may have been issued in the meantime. The new event is still added, but the existing
    // bill is returned and `to_publish` stays empty, so the quote is not billed twice.
    if (rec.billing) {
      if (auto a = append({}, {}); !a) return fail(std::move(a.error()));
      SettleOutcome o = outcome(SettleOutcome::Kind::Served);
      o.billing = rec.billing;
      o.reached = tier_reached(rec.chain);
      return o;
    }
    u128 billed = need;
    // The first event holds "delivered" only if the settled amount differed from the required one.
    // With "1001" recorded against 1000, amount_outcome appends another overpayment exception and
    // returns, so a valid verification alone does not get an overpaid quote billed.
    const json::Value* recorded = rec.chain.front().extras.contains("delivered") ? &rec.chain.front().extras.at("delivered") : nullptr;
    if (recorded != nullptr && recorded->is_string()) {
      auto d = engine_amount(*recorded->as_string());
      if (!d) return fail(std::move(d.error()));
      if (auto o = amount_outcome(*d, need, {}, append, rec)) return std::move(*o);
      billed = *d;
    }
    // No "delivered" entry means the amounts agreed at settlement, so the required amount is
    // billed if the tier now suffices.
    return verified_outcome(*identity, rec, qid, rec.chain.back().transaction, billed, now_ns, required, {}, append,
                            to_publish);
  };
  auto r = co_await store_transaction<EngineState, SettleOutcome, PaymentError>(config_.state_path, std::move(change), false);
  if (!r) co_return fail(std::move(r.error()));
  // As in settle_step, the log is written only after the bill has been saved; if this fails, a
  // later presentation finds the bill unpublished and tries again.
  if (to_publish) {
    auto p = co_await publish_billing(*to_publish, qid);
    if (!p) co_return fail(std::move(p.error()));
  }
  co_return std::move(*r);
}

}  // namespace orv::payments
