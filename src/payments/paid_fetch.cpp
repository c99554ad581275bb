/*
 * Fetches a URL and, if the server answers 402, pays within the spend policy and sends the request
 * once more with a signed payload. The first request goes out unpaid; a demand is then validated,
 * turned into a quote (a new one or one approved earlier), authorised, signed and sent. Up to the
 * authorisation a failure just returns; after it, each exit must also settle what becomes of the
 * reserved spend. Results and failures alike come back as one FetchOutcome, which status_json
 * renders. Calls on one client share its configuration, spend policy, HTTP client and attempt
 * counter.
 */
#include "payments/paid_fetch.h"

#include <unistd.h>

#include "common/hex.h"
#include "common/hash.h"
#include "payments/facilitator_client.h"
#include "payments/replay_identity.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

namespace {

using K = FetchOutcome::Kind;

FetchOutcome denied(std::string reason) {
  FetchOutcome o;
  o.kind = K::Denied;
  o.policy_reason = std::move(reason);
  return o;
}

FetchOutcome transport(std::string error, bool retryable) {
  FetchOutcome o;
  o.kind = K::TransportError;
  o.error = std::move(error);
  o.retryable = retryable;
  return o;
}

// Worth trying again: the request timed out or no connection could be
// made. A request the server took and then hung up on is not: it may have
// been acted on, and after the paid retry that means the payment may have
// been settled, so a second try could pay twice.
bool retryable_failure(const HttpError& e) {
  return e.kind == HttpError::Kind::Timeout || e.kind == HttpError::Kind::Connect;
}

// The URL as a refusal shows it: a password written into it is a secret,
// and the texts end up in logs and in front of the operator who approves.
// Read off the text itself, so an unparseable URL is masked too.
std::string shown_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t from = scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const size_t at = url.substr(from, end - from).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userinfo = url.substr(from, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, from + colon + 1)) + "****" + std::string(url.substr(from + at));
}

// Decides more than the payload's form: when the server refuses a paid request, the reservation is
// given back on these networks alone.
bool is_mock(std::string_view network) { return network.size() >= 5 && network.starts_with("mock:"); }

bool valid_header_text(std::string_view v) {
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative and be refused
  // as control characters. Tab is the one control character let through.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// The response body is not part of this JSON; a caller takes it from the outcome itself.
std::string FetchOutcome::status_json() const {
  json::Value v = json::Object{};
  switch (kind) {
    case K::Fetched:
      v.set("status", "fetched");
      v.set("http_status", static_cast<uint64_t>(http_status));
      break;
    case K::Paid:
      v.set("status", "paid");
      v.set("http_status", static_cast<uint64_t>(http_status));
      // Null tells a paid fetch without a readable settlement header from one that carries a
      // receipt.
      if (settlement) v.set("settlement", base64_of(*settlement));
      else v.set("settlement", nullptr);
      break;
    case K::RequiresPaymentApproval:
      v.set("status", "requires_payment_approval");
      v.set("quote_id", quote_id);
      v.set("policy_reason", policy_reason);
      v.set("approve_hint", approve_hint);
      break;
    case K::Denied:
      v.set("status", "denied");
      v.set("policy_reason", policy_reason);
      break;
    case K::ProviderRefused:
      v.set("status", "provider_refused");
      v.set("http_status", static_cast<uint64_t>(http_status));
      v.set("error", error);
      break;
    case K::TransportError:
      v.set("status", "transport_error");
      v.set("error", error);
      v.set("retryable", retryable);
      break;
  }
  return json::to_string(v, {json::Style::Compact, true});
}

const std::string& process_instance_tag() {
  // Computed once per process, on first use, from the pid and the time; 6 digest bytes give 12 hex
  // digits. A child forked after that inherits the same tag, which is why next_attempt_id adds the
  // current pid as well.
  static const std::string tag = [] {
    std::string seed = std::to_string(::getpid()) + ":" + std::to_string(unix_now_ns());
    auto d = hash::blake3(hash::as_bytes(seed));
    return hex::encode(std::span<const uint8_t>(d.data(), 6));
  }();
  return tag;
}

// identity_ is read from config_, as the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so config_ must stay declared ahead of identity_.
PaymentHttpClient::PaymentHttpClient(PaymentHttpClientConfig c, SpendPolicy p, std::shared_ptr<PolicedHttpClient> h,
                                     RegistryRef ref)
    : config_(std::move(c)), identity_(config_.identity), policy_(std::move(p)), http_(std::move(h)),
      registry_ref_(std::move(ref)) {}

Result<std::shared_ptr<PaymentHttpClient>, std::string> PaymentHttpClient::create(PaymentHttpClientConfig config) {
  // The identity must be set before the registry is built from its entity id. Without one in the
  // configuration, each client gets a fresh key pair.
  if (!config.identity) config.identity = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
  if (!config.clock) config.clock = Clock::system();
  // Done before the path is handed to SpendPolicy, so the policy and the stored configuration name
  // the same file.
  config.policy_path = fixed_store_path(config.policy_path);
  AssetRegistry registry = AssetRegistry::builtin(config.identity->entity_id());
  // Taken while the registry is still here; it moves into the policy below.
  auto ref = registry.registry_ref();
  if (!ref) return fail(ref.error().to_string());
  PolicedHttpClient::Options options;
  options.policy = config.destination;
  options.resolver = config.resolver;
  options.total_timeout_ms = config.total_timeout_ms;
  auto http = PolicedHttpClient::build(std::move(options));
  if (!http) return fail(std::move(http.error()));
  // Reads config, so it has to come before the return statement that moves config away.
  SpendPolicy policy(config.policy_path, config.profile, config.unsafe_mock_auto_allow, std::move(registry));
  return std::shared_ptr<PaymentHttpClient>(
      new PaymentHttpClient(std::move(config), std::move(policy), std::move(*http), std::move(*ref)));
}

std::string PaymentHttpClient::next_attempt_id() const {
  // Relaxed is enough: the counter only has to hand out distinct numbers and orders no other
  // memory.
  uint64_t n = attempts_.fetch_add(1, std::memory_order_relaxed);
  return "x402-http-attempt:" + process_instance_tag() + ":" + std::to_string(::getpid()) + ":" + std::to_string(n);
}

// The result is dropped on purpose: the caller is already reporting an outcome, and a failed
// release does not change it.
asio::awaitable<void> PaymentHttpClient::release_spend(std::string quote_id, uint64_t now_ns) const {
  (void)co_await policy_.release_reservation(std::move(quote_id), now_ns);
}

asio::awaitable<FetchOutcome> PaymentHttpClient::fetch_paid(std::string url_text) const {
  // Keeps the client alive across every suspension below. It also means the client must be owned
  // by a shared_ptr, as create returns it; otherwise this throws.
  auto self = shared_from_this();
  DestinationPolicy dp = config_.destination;
  std::string dp_name(display_name(dp));
  auto url = parse_url(url_text);
  if (!url) co_return denied("refusing to fetch an unparseable URL `" + shown_url(url_text) + "`: " + url.error());
  if (!url->has_host()) co_return denied("refusing to fetch a URL with no host: `" + shown_url(url_text) + "`");
  std::string intended_host = url->host;
  if (auto h = check_url_host(dp, *url); !h) {
    co_return denied("refusing to fetch `" + shown_url(url_text) + "`: " + h.error());
  }

  HttpRequest first;
  first.url = url_text;
  first.body_cap = kPaidBodyCap;
  // These answers are judged by their headers alone: the demand of a 402 and the target of a
  // redirect both stand there.
  first.discard_body_of = [](long s) { return s == 402 || (s >= 300 && s <= 399); };
  auto resp = co_await http_->send(first);
  if (!resp) {
    const HttpError& e = resp.error();
    // Status 0 means the failure came before the response headers.
    if (e.status == 0) {
      if (e.kind == HttpError::Kind::Policy) {
        co_return transport(e.message + " (destination policy admits " + dp_name + " — a refused address surfaces here)",
                            false);
      }
      co_return transport(e.message, retryable_failure(e));
    }
    // Nothing has been paid yet, so a broken read may be tried again. A body over the cap would
    // most likely be over it the next time too.
    co_return transport("reading the response body: " + e.message, e.kind != HttpError::Kind::TooLarge);
  }
  if (resp->status >= 300 && resp->status <= 399) {
    auto location = resp->header("location");
    std::string where = location && valid_header_text(*location) ? *location : "<none>";
    co_return transport("refusing to follow a " + std::to_string(resp->status) + " redirect to `" + where +
                            "` on a paid fetch",
                        false);
  }
  // Any other status, a 404 or 500 included, is a plain unpaid fetch and leaves the judgement to
  // the caller.
  if (resp->status != 402) {
    FetchOutcome o;
    o.kind = K::Fetched;
    o.http_status = resp->status;
    o.body = std::move(resp->body);
    co_return o;
  }

  auto answered = parse_url(resp->effective_url);
  // The demand must come from the host the caller named. An effective URL that cannot be parsed
  // yields the placeholder and is refused as a mismatch.
  std::string origin = answered && answered->has_host() ? answered->host : "<none>";
  if (origin != intended_host) {
    co_return transport("402 demand origin `" + origin + "` does not match the intended host `" + intended_host + "`",
                        false);
  }
  // Checked only now, because a resource that asks for no payment carries no signature and has
  // already been returned above.
  if (!check_endpoint(url_text)) {
    co_return denied("refusing to send a signed payment over cleartext to `" + shown_url(url_text) + "` — use https");
  }
  auto header = resp->header("payment-required");
  if (!header) co_return transport("402 without a PAYMENT-REQUIRED header is not x402 v2", false);
  auto demand = validate_payment_required(decode_carry(*header));
  if (!demand) co_return transport("PAYMENT-REQUIRED header: " + demand.error(), false);

  std::map<std::string, bool> namespaces;
  for (const auto& [ns, s] : config_.signers) namespaces.emplace(ns, true);
  const PaymentRequirements* chosen = nullptr;
  // The first entry that the configured signers can settle wins, in the server's order; amounts
  // are not compared. The pointer refers into demand, which stays in the coroutine frame.
  for (const auto& entry : demand->accepts) {
    if (network_is_settleable_with(namespaces, entry)) {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr) {
    std::string offers = "[";
    for (std::size_t i = 0; i < demand->accepts.size(); ++i) {
      if (i > 0) offers += ", ";
      offers += "\"(" + demand->accepts[i].scheme + ", " + demand->accepts[i].network + ")\"";
    }
    co_return denied("no settleable accepts[] entry: the server offers " + offers + "]");
  }
  auto requirements = PaymentRequirements::recheck(*chosen);
  if (!requirements) co_return transport(requirements.error().to_string(), false);

  uint64_t now = config_.clock->wall_ns();
  // A timeout of 0 counts as one second, so a new quote never expires at the moment it is made.
  uint64_t timeout_s = std::max<uint64_t>(requirements->value.max_timeout_seconds, 1);
  // 60 s become 60,000,000,000 ns. Above 18,446,744,073 s the product would wrap around to a short
  // validity, so it is clamped to the maximum instead.
  uint64_t timeout_ns = timeout_s > UINT64_MAX / 1'000'000'000ULL ? UINT64_MAX : timeout_s * 1'000'000'000ULL;
  // Names the host and not the path, so an approval is looked up for the host as a whole; the
  // comparison of the requirements below narrows it.
  std::string capability = "x402-http/" + intended_host;

  std::optional<PaymentQuote> quote;
  bool reused = false;
  auto approved = co_await policy_.approval_state(capability);
  if (approved && *approved) {
    // An earlier approval is used only if its quote still decodes, carries the approved id, has
    // not expired and demands byte for byte the same as the server does now. A changed price or
    // payee therefore needs a new decision, and the stale approval is discarded. A failed lookup
    // is treated like no approval.
    auto q = PaymentQuote::deserialize((*approved)->quote_bytes);
    if (q && q->quote_id == (*approved)->quote_id && now < q->expires_at_ns &&
        q->requirements.raw == requirements->raw) {
      quote = std::move(*q);
      reused = true;
    } else {
      (void)co_await policy_.discard_approval((*approved)->quote_id);
    }
  }
  auto build = [&] {
    // Each call draws a new attempt id, so the quote rebuilt after a lost approval is a separate
    // attempt and not the approved one again.
    return build_quote(identity_->entity_id(), identity_->entity_id(), capability, next_attempt_id(), *requirements,
                       registry_ref_, now, saturating_add(now, timeout_ns));
  };
  if (!quote) quote = build();

  // Consume spends the approval that came with the reused quote; a new quote is judged by the
  // ordinary rules.
  auto decision = co_await policy_.authorize_spend(*quote, now, reused ? ApprovalUse::Consume : ApprovalUse::Normal);
  if (decision && decision->kind == SpendDecision::Kind::ApprovalUnavailable) {
    // Another payer took this approval first: go on as if there was none.
    quote = build();
    decision = co_await policy_.authorize_spend(*quote, now, ApprovalUse::Normal);
  }
  if (!decision) co_return transport(decision.error().to_string(), false);
  switch (decision->kind) {
    case SpendDecision::Kind::RequireApproval:
      co_return approval_outcome<FetchOutcome>(*decision, K::RequiresPaymentApproval);
    case SpendDecision::Kind::Deny:
    // The fallback above runs once; if the approval is still unavailable, the fetch ends as a
    // denial and does not loop.
    case SpendDecision::Kind::ApprovalUnavailable:
      co_return denied(decision->policy_reason);
    case SpendDecision::Kind::Allow:
      break;
  }

  // From here on the spend is reserved under this quote id. An exit that knows the payment never
  // left gives it back; one after which the server may hold a signed payment leaves it counted.
  const std::string qid = quote->quote_id;
  const PaymentRequirements& req = requirements->value;
  std::string_view ns = network_namespace(req.network);
  // Starts as a failure and is replaced in every branch below, so the empty text does not reach
  // the caller.
  Result<json::Value, std::string> authored = fail(std::string());
  if (is_mock(req.network)) {
    json::Value p = json::Object{};
    p.set("mock_authorization", identity_->entity_id().to_hex());
    // The quote id ties the payload to this quote. The mock facilitator settles the same payload
    // bytes once, so the payload has to differ from one quote to the next.
    p.set("nonce", qid);
    authored = std::move(p);
  } else if (ns == "eip155") {
    auto it = config_.signers.find("eip155");
    if (it == config_.signers.end()) {
      authored = fail(std::string("no eip155 signer configured"));
    } else {
      // The same authorization is signed and then placed in the payload; building it a second time
      // could send values the signature does not cover.
      auto auth = exact_evm_authorization(*quote, it->second->address());
      auto typed = author_exact_evm(req, auth);
      if (!typed) {
        authored = fail(typed.error().to_string());
      } else {
        auto sig = co_await it->second->sign_eip712(std::move(*typed));
        if (!sig) authored = fail("settlement signer: " + sig.error());
        else authored = exact_evm_payload(auth, *sig);
      }
    }
  } else if (ns == "solana" || ns == "xrpl") {
    auto it = config_.signers.find(std::string(ns));
    if (it == config_.signers.end()) authored = fail("no " + std::string(ns) + " signer configured");
    else authored = co_await author_opaque_blob_payload(std::string(ns), req, it->second);
  } else {
    authored = fail("no payload author for scheme `" + req.scheme + "` on `" + req.network + "`");
  }
  std::optional<Carried<PaymentPayload>> payload;
  if (authored) {
    PaymentPayload p;
    // The facilitator compares this copy with the requirements it is given, and the mock one
    // answers payload_requirements_mismatch if they differ.
    p.accepted = req;
    p.payload = std::move(*authored);
    auto checked = PaymentPayload::recheck(p);
    if (checked) payload = std::move(*checked);
    else authored = fail(checked.error().to_string());
  }
  if (!payload) {
    // Nothing has been sent yet, so the reservation can go back whichever step failed.
    co_await release_spend(qid, now);
    co_return transport(authored.error(), false);
  }

  HttpRequest paid;
  // No discard_body_of here: if the server refuses the payment, the start of its body becomes the
  // error text.
  paid.url = url_text;
  paid.body_cap = kPaidBodyCap;
  // The checked raw bytes are sent as they are, not serialised anew.
  paid.headers.emplace_back("payment-signature", base64_of(payload->raw));
  auto answer = co_await http_->send(std::move(paid));
  if (!answer && answer.error().status == 0) {
    const HttpError& e = answer.error();
    // The policy refused the address before the request went out, so the server never saw the
    // payment and the spend is released.
    if (e.kind == HttpError::Kind::Policy) {
      co_await release_spend(qid, now);
      co_return denied("destination policy refused the paid retry (admits " + dp_name + "): " + e.message);
    }
    co_return transport(e.message, retryable_failure(e));
  }
  if (!answer) {
    long status = answer.error().status;
    // The status arrived but the body did not. A 2xx may mean the payment was taken, so the spend
    // stays counted. After any other status it is released on mock networks only: elsewhere the
    // server still holds a signed payload that could be settled later.
    if ((status < 200 || status > 299) && is_mock(req.network)) co_await release_spend(qid, now);
    co_return transport("reading the paid response body: " + answer.error().message, false);
  }
  std::optional<std::string> settlement;
  if (auto h = answer->header("payment-response"); h && valid_header_text(*h)) {
    if (auto bytes = decode_carry(*h)) {
      // A receipt that is missing or does not decode leaves settlement empty and does not turn a
      // 2xx answer into a failure.
      if (auto s = SettlementResponse::deserialize(*bytes)) settlement = std::move(s->raw);
    }
  }
  if (answer->status >= 200 && answer->status <= 299) {
    FetchOutcome o;
    o.kind = K::Paid;
    o.http_status = answer->status;
    o.body = std::move(answer->body);
    o.settlement = std::move(settlement);
    co_return o;
  }
  // Reached by every status outside 2xx, also by a redirect or a second 402. The spend is released
  // under the same rule as after a failed body read.
  if (is_mock(req.network)) co_await release_spend(qid, now);
  FetchOutcome o;
  o.kind = K::ProviderRefused;
  o.http_status = answer->status;
  o.error = lossy_prefix(answer->body, 256);
  co_return o;
}

}  // namespace orv::payments
