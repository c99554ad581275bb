/*
 * Runs the provider side of a payment as two RPC services, one that issues signed quotes and one
 * that settles payments against them. A quote request is decoded, validated, admitted once by its
 * nonce and turned into a signed quote; if issuing fails, the nonce is released again. A payment
 * brings its quote back with the payload, and the payment engine's outcome is mapped to a wire
 * response. Both handlers share the provider state, while the replay guard serves the quote path
 * alone and is reached under the gate's mutex.
 */
#include "payments/flow/quote_service.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <limits>

#include "payments/canonical_json.h"
#include "payments/flow/payment_wire.h"
#include "payments/labelled_hash.h"

namespace orv::payments::flow {

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
// Tests against kMax64 - b, which cannot wrap, before adding. With a = kMax64 - 5 and b = 10, a
// exceeds kMax64 - 10, so the result is kMax64 and not 4.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// The view points into the vector, which must outlive it; callers that keep the text copy it into
// a string.
std::string_view text_of(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

rpc::HandlerOutcome refused(uint16_t status, std::string_view message) {
  return rpc::HandlerAppError{status, bytes_of(message)};
}
rpc::HandlerOutcome reply(std::string_view body) { return rpc::RpcResponse{rpc::status::kOk, {}, bytes_of(body)}; }

// Uppercase hex is refused, so one digest has just one accepted spelling and hashes can be
// compared as plain strings.
bool is_input_hash(std::string_view h) {
  return h.size() == kInputHashChars &&
         std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The meaning of value depends on the kind: a limit for an overlong nonce or a full guard, but the
// claimed lifetime for LifetimeTooLong, whose limit goes into ceiling.
QuoteRequestError refusal(QuoteRequestError::Kind k, uint64_t value = 0) {
  QuoteRequestError e;
  e.kind = k;
  e.value = value;
  return e;
}
QuoteRequestError envelope_refusal(EnvelopeError err) {
  QuoteRequestError e;
  e.kind = QuoteRequestError::Kind::Envelope;
  e.envelope = std::move(err);
  return e;
}

}  // namespace

std::string QuoteRequestError::to_string() const {
  using K = Kind;
  switch (kind) {
    case K::Envelope: return "quote request envelope invalid: " + envelope.to_string();
    case K::ProviderMismatch: return "quote request is addressed to a different provider";
    case K::CapabilityMismatch: return "quote request is for capability `" + requested + "`, not `" + served + "`";
    case K::TemplateNotBound: return "quote request does not bind the template it was sent with";
    case K::EmptyWindow: return "quote request validity window is empty or inverted";
    case K::LifetimeTooLong:
      return "quote request claims a " + std::to_string(value) + "ns lifetime, over the " + std::to_string(ceiling) +
             "ns ceiling — a long-lived signed request is a replayable credential";
    case K::Expired: return "quote request expired";
    case K::NotYetValid: return "quote request is not yet valid (issued in the future beyond tolerance)";
    case K::NonceReused:
      return "quote request nonce was already used — a signed quote request is single-use; derive a new one rather "
             "than re-sending this one";
    case K::NonceTooLong: return "quote request nonce is longer than the " + std::to_string(value) + "-byte limit";
    case K::GuardFull:
      return "the provider's quote-request replay guard is at capacity (" + std::to_string(value) +
             ") — refusing rather than forgetting a nonce that is still presentable";
    case K::CallerOverShare:
      return "this caller already holds its share (" + std::to_string(value) +
             ") of the provider's quote-request replay guard — refusing rather than letting one identity take "
             "issuance away from every other";
    case K::MalformedInputHash:
      return "quote request binds a malformed input hash — an input binding must be exactly one 32-byte blake3 "
             "digest as " +
             std::to_string(value) +
             " lowercase hex characters; an empty or off-shape value is indistinguishable from an unbound quote in "
             "the terms transcript";
  }
  // Reached only if kind holds a value outside the cases above.
  return {};
}

// ---------------------------------------------------------------------------
// Replay gate

Result<void, QuoteRequestError> QuoteReplayGate::admit(const EntityId& caller, std::string_view nonce,
                                                       uint64_t expires_at_ns, uint64_t now_ns) {
  // The nonce is remembered until the same moment at which validate_request starts to refuse the
  // request as expired. A shorter memory would let a request that still validates be admitted
  // twice.
  const uint64_t expiry = saturating_add(expires_at_ns, kClockToleranceNs);
  // Checked before the lock is taken and before the nonce is copied into a key, so an overlong
  // nonce costs neither.
  if (nonce.size() > kNonceLimit) return fail(refusal(QuoteRequestError::Kind::NonceTooLong, kNonceLimit));
  std::lock_guard lock(mu_);
  auto& g = guard_;
  // Routine cleanup, done once the guard has grown to its threshold and only if its earliest
  // expiry has passed; otherwise there would be nothing to drop.
  if (g.entries.size() >= g.sweep_threshold && g.earliest_expiry <= now_ns) g.sweep(now_ns);
  QuoteReplayGuard::Key key{caller, std::string(nonce)};
  // Only a live entry counts as reuse. An expired one that no sweep has dropped yet falls through
  // and is renewed below.
  if (auto found = g.entries.find(key); found != g.entries.end() && now_ns < found->second) {
    return fail(refusal(QuoteRequestError::Kind::NonceReused));
  }
  // At capacity, one more sweep may make room. If it does not, the newcomer is refused and no live
  // nonce is evicted.
  if (g.entries.size() >= g.capacity) {
    if (g.earliest_expiry <= now_ns) g.sweep(now_ns);
    if (g.entries.size() >= g.capacity) return fail(refusal(QuoteRequestError::Kind::GuardFull, g.capacity));
  }
  // A caller without a count holds no entries and is under its share. The lambda looks the count
  // up on each call because a sweep between the calls can change it.
  auto at_share = [&] {
    auto count = g.per_caller.find(caller);
    return count != g.per_caller.end() && count->second >= g.per_caller_share;
  };
  // A caller's share counts live nonces only: without this sweep a caller
  // alone at its share would stay refused long after its requests expired,
  // the guard never growing to the next sweep threshold.
  if (at_share() && g.earliest_expiry <= now_ns) g.sweep(now_ns);
  if (at_share()) return fail(refusal(QuoteRequestError::Kind::CallerOverShare, g.per_caller_share));
  // Looked up again: a sweep above may have dropped an expired entry of this key.
  if (auto found = g.entries.find(key); found != g.entries.end()) {
    found->second = expiry;  // an expired entry keeps its count and takes the new expiry
  } else {
    // The entry and its caller's count grow together. release lowers both again, so the two must
    // stay in step.
    g.entries.emplace(std::move(key), expiry);
    ++g.per_caller[caller];
  }
  // Keeps a lower bound over the held entries: with 500 stored, a new expiry of 300 lowers it to
  // 300, and one of 700 leaves it alone. The sweep conditions above rely on it never being later
  // than an actual expiry.
  g.earliest_expiry = std::min(g.earliest_expiry, expiry);
  return {};
}

// Undoes an admission so that the nonce can be used again. If the entry is already gone, the count
// is left alone, so a second release cannot lower it twice. earliest_expiry is not raised here and
// may then lie before the expiries that remain.
void QuoteReplayGate::release(const EntityId& caller, std::string_view nonce) {
  std::lock_guard lock(mu_);
  if (guard_.entries.erase(QuoteReplayGuard::Key{caller, std::string(nonce)}) == 0) return;
  auto it = guard_.per_caller.find(caller);
  if (it == guard_.per_caller.end()) return;
  // A count that reaches zero is erased, so the map does not keep callers who hold nothing.
  if (--it->second == 0) guard_.per_caller.erase(it);
}

// Takes the lock and delegates. admit, which already holds mu_, calls the guard's own sweep
// instead of this method.
void QuoteReplayGate::sweep(uint64_t now_ns) {
  std::lock_guard lock(mu_);
  guard_.sweep(now_ns);
}

// Counts the entries held, including expired ones that no sweep has dropped yet.
uint64_t QuoteReplayGate::live() const {
  std::lock_guard lock(mu_);
  return guard_.entries.size();
}

uint64_t QuoteReplayGate::live_of(const EntityId& caller) const {
  std::lock_guard lock(mu_);
  auto it = guard_.per_caller.find(caller);
  return it == guard_.per_caller.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Quote service

Result<QuoteRequest, QuoteRequestError> QuoteHandler::validate_request(std::string_view request_bytes,
                                                                       std::string_view expected_capability,
                                                                       std::string_view template_bytes,
                                                                       uint64_t now_ns, const EntityId& provider) {
  using K = QuoteRequestError::Kind;
  // The shape checks on tag, nonce and input hash come first, then the signature, and only then
  // are the signed fields compared with what this provider expects. The first failure decides the
  // error.
  auto parsed = QuoteRequest::deserialize(request_bytes);
  if (!parsed) return fail(envelope_refusal(std::move(parsed.error())));
  QuoteRequest& req = *parsed;
  if (auto t = check_envelope_object_tag(kQuoteRequestSchema, req.object); !t) {
    return fail(envelope_refusal(EnvelopeError::tag_mismatch(std::move(t.error()))));
  }
  if (req.nonce.size() > kNonceLimit) return fail(refusal(K::NonceTooLong, kNonceLimit));
  if (req.input_hash && !is_input_hash(*req.input_hash)) return fail(refusal(K::MalformedInputHash, kInputHashChars));
  // Unsigned, canonical bytes, then the signature against the named caller.
  if (auto v = req.verify_signature(); !v) return fail(envelope_refusal(std::move(v.error())));
  if (req.provider != provider) return fail(refusal(K::ProviderMismatch));
  if (req.capability != expected_capability) {
    QuoteRequestError e = refusal(K::CapabilityMismatch);
    e.requested = req.capability;
    e.served = std::string(expected_capability);
    return fail(std::move(e));
  }
  // The hash covers the template bytes exactly as they were sent, so a template that was
  // reformatted in transit no longer matches.
  if (req.template_hash != blake3_hex(template_bytes)) return fail(refusal(K::TemplateNotBound));
  // Must come before the subtraction below, which is unsigned and would wrap to a huge lifetime
  // for an inverted window.
  if (req.expires_at_ns <= req.issued_at_ns) return fail(refusal(K::EmptyWindow));
  const uint64_t lifetime = req.expires_at_ns - req.issued_at_ns;
  // Together with the checks below, this also bounds how long the replay gate holds a nonce. With
  // a ceiling of 100, a tolerance of 10 and now at 1000, for example, issue is at most 1010,
  // expiry at most 1110, and the entry ends by 1120.
  if (lifetime > kQuoteRequestCeilingNs) {
    QuoteRequestError e = refusal(K::LifetimeTooLong, lifetime);
    e.ceiling = kQuoteRequestCeilingNs;
    return fail(std::move(e));
  }
  // The tolerance widens the window at both ends. Were it 10, a request from 100 to 200 would pass
  // from 90 through 209 and be refused at 210.
  if (now_ns >= saturating_add(req.expires_at_ns, kClockToleranceNs)) return fail(refusal(K::Expired));
  if (req.issued_at_ns > saturating_add(now_ns, kClockToleranceNs)) return fail(refusal(K::NotYetValid));
  return std::move(req);
}

// Builds, signs and serializes a quote, with errors returned as plain text. It leaves the replay
// guard alone, so the caller has to admit the nonce beforehand and release it on failure.
Result<std::string, std::string> QuoteHandler::issue_quote(const EntityId& caller, const std::string& capability,
                                                           const Carried<PaymentRequirements>& requirements,
                                                           const std::optional<std::string>& input_hash) const {
  const PaymentEngine& engine = *state_->engine;
  const uint64_t now = state_->clock->wall_ns();
  // Tested here as well, so that the rule holds for this method by itself and not just behind
  // validate_request.
  if (input_hash && !is_input_hash(*input_hash)) {
    return fail("quote input binding is malformed — it must be exactly one 32-byte blake3 digest as " +
                std::to_string(kInputHashChars) + " lowercase hex characters, or absent for a capability-level quote");
  }
  // The hook is optional, and without one this step is skipped. A returned value is the reason for
  // a denial; an empty result admits the caller.
  if (state_->admission) {
    if (auto denied = state_->admission(caller, capability, requirements.raw)) {
      return fail("admission denied: " + *denied);
    }
  }
  // Requirements that the registry cannot resolve are refused before anything is signed.
  if (auto resolved = engine.config().registry.resolve_requirement(requirements.value); !resolved) {
    return fail(resolved.error().to_string());
  }
  const EntityKeypair& keypair = *engine.config().identity;
  PaymentQuote quote = build_quote(keypair.entity_id(), caller, capability, input_hash, requirements,
                                   engine.registry_ref(), now, saturating_add(now, state_->quote_lifetime_ns));
  // Signing comes before serializing, so that the text sent out carries the signature.
  if (auto s = quote.sign(keypair); !s) return fail(s.error().to_string());
  auto bytes = quote.to_canonical_text();
  if (!bytes) return fail(bytes.error().to_string());
  return std::move(*bytes);
}

// A body that does not parse as the wire request gets kStatusBadRequest; each later failure gets
// kStatusRefused with its own text.
rpc::HandlerOutcome QuoteHandler::serve_now(std::string_view body) const {
  auto wire = json::read<QuoteWireRequest>(body);
  if (!wire) return refused(kStatusBadRequest, bad_request_text(wire.error().to_string()));
  auto request_bytes = unb64(wire->request_b64);
  if (!request_bytes) return refused(kStatusRefused, "quote request is not base64: " + request_bytes.error());
  // validate_request parses the same bytes again. From admission on, only its validated result is
  // used, not this first reading.
  auto request = QuoteRequest::deserialize(*request_bytes);
  if (!request) {
    // The reader's own text: the envelope wording is the validation's.
    const EnvelopeError& e = request.error();
    return refused(kStatusRefused, "quote request is not a valid envelope: " +
                                       (e.kind == EnvelopeErrorKind::Canonicalize ? e.detail : e.to_string()));
  }
  auto template_bytes = unb64(wire->template_b64);
  if (!template_bytes) return refused(kStatusRefused, "template is not base64: " + template_bytes.error());
  auto requirements = PaymentRequirements::from_json(*template_bytes);
  if (!requirements) return refused(kStatusRefused, requirements.error().to_string());
  // One clock reading serves both validation and admission, so a request cannot pass the expiry
  // check and then reach the gate with a later time.
  const uint64_t now = state_->clock->wall_ns();
  const EntityId provider = state_->engine->config().identity->entity_id();
  auto valid = validate_request(*request_bytes, request->capability, *template_bytes, now, provider);
  if (!valid) return refused(kStatusRefused, valid.error().to_string());
  // Admission follows validation, so an invalid request takes no place in the guard. It precedes
  // issuing, so that of two concurrent copies only one goes on to a quote.
  if (auto admitted = guard_->admit(valid->caller, valid->nonce, valid->expires_at_ns, now); !admitted) {
    return refused(kStatusRefused, admitted.error().to_string());
  }
  auto quote = issue_quote(valid->caller, valid->capability, *requirements, valid->input_hash);
  if (!quote) {
    // Nothing was issued: the same signed request may be presented again.
    guard_->release(valid->caller, valid->nonce);
    return refused(kStatusRefused, quote.error());
  }
  // The nonce stays admitted after success, so sending the same request again is refused while it
  // is still valid.
  return reply(QuoteWireResponse{b64(*quote)}.to_json());
}

// Both parameters are taken by value: the coroutine frame owns the body that the text view points
// into and keeps the handler alive until it finishes.
asio::awaitable<rpc::HandlerOutcome> QuoteHandler::serve(std::shared_ptr<const QuoteHandler> self,
                                                         std::vector<uint8_t> body) {
  co_return self->serve_now(text_of(body));
}

// ---------------------------------------------------------------------------
// Pay service

namespace {

// Copies only the fields that belong to the outcome's kind. It fails only for a served payment
// whose billing event is absent or cannot be serialized.
Result<PayResponse, std::string> response_of(const SettleOutcome& o) {
  PayResponse r;
  switch (o.kind) {
    case SettleOutcome::Kind::Served: {
      r.kind = PayResponse::Kind::Served;
      if (!o.billing) return fail(std::string("payment served without a billing event"));
      auto text = o.billing->to_canonical_text();
      if (!text) return fail(text.error().to_string());
      r.billing_event = std::move(*text);
      r.transaction = o.billing->transaction;
      break;
    }
    case SettleOutcome::Kind::PendingTier:
      r.kind = PayResponse::Kind::PendingTier;
      r.reached = o.reached.text();
      r.required = o.required.text();
      break;
    case SettleOutcome::Kind::Rejected:
      r.kind = PayResponse::Kind::Rejected;
      r.reason = o.reject.to_string();
      break;
    case SettleOutcome::Kind::Invalidated:
      r.kind = PayResponse::Kind::Invalidated;
      r.reason = std::string(text_of(o.invalidation));
      break;
    case SettleOutcome::Kind::Exception:
      r.kind = PayResponse::Kind::Exception;
      r.exception_kind = std::string(text_of(o.exception));
      break;
    case SettleOutcome::Kind::InProgress:
      r.kind = PayResponse::Kind::InProgress;
      break;
    case SettleOutcome::Kind::Failure:
      r.kind = PayResponse::Kind::Failure;
      r.retryable = o.retryable;
      r.message = o.message;
      break;
  }
  return r;
}

}  // namespace

// Decodes both parts, verifies the quote and hands them to the engine. An undecodable part is
// refused before the engine is called.
asio::awaitable<rpc::HandlerOutcome> PayHandler::serve(std::shared_ptr<const PayHandler> self,
                                                       std::vector<uint8_t> body) {
  auto wire = json::read<PayWireRequest>(text_of(body));
  if (!wire) co_return refused(kStatusBadRequest, bad_request_text(wire.error().to_string()));
  auto quote_bytes = unb64(wire->quote_b64);
  if (!quote_bytes) co_return refused(kStatusRefused, "quote is not base64: " + quote_bytes.error());
  auto payload_bytes = unb64(wire->payload_b64);
  if (!payload_bytes) co_return refused(kStatusRefused, "payload is not base64: " + payload_bytes.error());
  // The payload is read before the quote is looked at.
  auto payload = PaymentPayload::deserialize(std::move(*payload_bytes));
  if (!payload) co_return refused(kStatusRefused, payload.error().to_string());
  auto quote = PaymentQuote::parse_and_verify(*quote_bytes);
  if (!quote) co_return refused(kStatusRefused, quote.error().to_string());
  const ProviderPaymentState& state = *self->state_;
  // The coroutine can suspend here. The state reference stays valid because self, held in the
  // frame, keeps the handler and its state pointer alive.
  auto outcome = co_await state.engine->verify_and_settle(std::move(*quote), std::move(*payload), state.required_tier,
                                                          state.clock->wall_ns());
  // Only an error from the engine becomes a refusal. Outcomes such as Rejected or Failure are sent
  // as a normal reply, so the payer has to read the kind and not just the status.
  if (!outcome) co_return refused(kStatusRefused, outcome.error().to_string());
  auto response = response_of(*outcome);
  if (!response) co_return refused(kStatusRefused, response.error());
  co_return reply(response->to_json());
}

// Registers the quote service first and the pay service second, and returns the handlers with both
// handles, or the first registration error.
Result<PaymentServices, rpc::ServeError> serve_payment_services(const mesh::MeshRpc& rpc,
                                                                std::shared_ptr<const ProviderPaymentState> state,
                                                                Runtime* runtime) {
  PaymentServices s;
  s.quotes = std::make_shared<QuoteHandler>(state, std::make_shared<QuoteReplayGate>());
  s.pays = std::make_shared<PayHandler>(state);
  auto quote_handle = rpc.serve(
      std::string(kQuoteService),
      [h = std::shared_ptr<const QuoteHandler>(s.quotes)](rpc::HandlerContext& ctx) {
        // The context arrives by reference, so the body is moved into the coroutine's own
        // parameter and does not depend on the context afterwards.
        return QuoteHandler::serve(h, std::move(ctx.body));
      },
      runtime);
  if (!quote_handle) return fail(std::move(quote_handle.error()));
  auto pay_handle = rpc.serve(
      std::string(kPayService),
      [h = std::shared_ptr<const PayHandler>(s.pays)](rpc::HandlerContext& ctx) {
        return PayHandler::serve(h, std::move(ctx.body));
      },
      runtime);
  if (!pay_handle) return fail(std::move(pay_handle.error()));
  // The handles are stored only once both registrations have succeeded, so a returned
  // PaymentServices has both.
  s.quote_handle = std::move(*quote_handle);
  s.pay_handle = std::move(*pay_handle);
  return s;
}

}  // namespace orv::payments::flow
