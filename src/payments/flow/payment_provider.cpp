/*
 * Sets up the provider's side of paid calls: it picks a settlement backend, starts the payment
 * engine and its mesh services, authors pricing terms and serves priced A2A tasks. The engine, the
 * tool gate and the A2A gate meet in one store file, whose path create fixes once. QuotedTerms
 * holds the published prices: serve_a2a_configured fills it, and the admission callback handed to
 * the payment services consults it. The free functions at the end turn operator JSON into journal
 * owners and task states, and journal rows and errors into text.
 */
#include "payments/flow/payment_provider.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdio>

#include "common/async.h"
#include "common/fs.h"
#include "common/hex.h"
#include "common/json_record.h"
#include "payments/amount.h"
#include "payments/billing_log.h"
#include "payments/canonical_json.h"
#include "payments/destination_policy.h"
#include "payments/facilitator_client.h"
#include "payments/flow/invocation_binding.h"
#include "payments/flow/provider_gate.h"
#include "payments/http_client.h"
#include "payments/mock_facilitator.h"
#include "payments/pricing_terms.h"
#include "payments/spend_policy.h"
#include "a2a/journal/journal_codec.h"
#include "payments/url.h"

namespace orv::payments::flow {

namespace {

namespace j = a2a::journal;

constexpr std::string_view kNoBackend =
    "PaymentProvider: no settlement backend configured. Pass facilitator_url=\"https://...\" to settle for real (build "
    "with --features payments-http), or unsafe_dev_mock_facilitator=True to settle against the in-process mock, which "
    "moves no value. There is no default: a provider that publishes priced tools without a real facilitator serves "
    "for free.";
constexpr std::string_view kBothBackends =
    "PaymentProvider: pass either facilitator_url or unsafe_dev_mock_facilitator=True, not both — the mock settles "
    "nothing, so pairing it with a real facilitator URL is ambiguous about which one you meant";
constexpr std::string_view kFacilitatorPrefix = "PaymentProvider facilitator: ";

// The flag separates settings the caller can correct from failures at run time. create uses
// value_error for the backend settings and runtime_error when the engine or the services do not
// start.
ProviderError value_error(std::string text) { return {true, std::move(text)}; }
ProviderError runtime_error(std::string text) { return {false, std::move(text)}; }

// Checks the URL in stages so that each refusal names its own cause: the endpoint rules, the
// parse, the host against the destination policy, then the client. Trailing slashes are dropped
// first, so a URL ending in two of them is checked and kept without either. Without a token the
// client sends no authorization.
Result<std::shared_ptr<const Facilitator>, ProviderError> real_facilitator(std::string url,
                                                                           std::optional<std::string> token) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (auto e = check_endpoint(url); !e) {
    return fail(value_error(std::string(kFacilitatorPrefix) + "facilitator " + e.error()));
  }
  auto parsed = parse_url(url);
  if (!parsed) {
    return fail(value_error(std::string(kFacilitatorPrefix) + "facilitator endpoint `" + url + "`: " + parsed.error()));
  }
  if (auto h = check_url_host(DestinationPolicy::AllowPrivate, *parsed); !h) {
    return fail(value_error(std::string(kFacilitatorPrefix) + "facilitator endpoint: " + h.error()));
  }
  PolicedHttpClient::Options options;
  // The client must run under the policy the host was checked with; a stricter one would refuse
  // hosts that passed above.
  options.policy = DestinationPolicy::AllowPrivate;
  auto client = PolicedHttpClient::build(std::move(options));
  if (!client) return fail(value_error(std::string(kFacilitatorPrefix) + client.error()));
  return std::shared_ptr<const Facilitator>(std::make_shared<FacilitatorClient>(
      std::move(url), std::move(*client), token ? bearer_auth(std::move(*token)) : no_auth()));
}

// The carried requirements of a terms document, or the refusal.
Result<std::vector<Carried<PaymentRequirements>>, std::string> parse_requirements_json(std::string_view text) {
  auto list = json::read<std::vector<PaymentRequirements>>(text);
  if (!list) {
    return fail("requirements_json must be a JSON array of x402 PaymentRequirements objects: " +
                list.error().to_string());
  }
  // An empty array is valid JSON and reads without error, so it needs a refusal of its own.
  if (list->empty()) return fail(std::string("at least one payment requirement is required — an empty accepts[] prices nothing"));
  std::vector<Carried<PaymentRequirements>> out;
  for (const auto& r : *list) {
    // One bad entry refuses the whole list, so terms are not published with some of their entries
    // silently missing.
    auto carried = PaymentRequirements::recheck(r);
    if (!carried) return fail("author payment requirement: " + carried.error().to_string());
    out.push_back(std::move(*carried));
  }
  return out;
}

// Optional fields are left out when unset and not written as null. The amount goes out as a
// decimal string, so a reader that keeps JSON numbers as doubles loses no digits.
void write_billing_event(json::Writer& w, const BillingEvent& e) {
  w.begin_object();
  w.key("object").value(e.object);
  w.key("billing_event_id").value(e.billing_event_id);
  w.key("idempotency_key").value(e.idempotency_key);
  w.key("capability").value(e.capability);
  if (e.invocation_id) w.key("invocation_id").value(*e.invocation_id);
  w.key("quote_id").value(e.quote_id);
  if (e.transaction) w.key("transaction").value(*e.transaction);
  if (e.verification_ref) w.key("verification_ref").value(*e.verification_ref);
  w.key("payer").value(e.payer.to_hex());
  w.key("payee").value(e.payee.to_hex());
  w.key("network").value(e.network);
  w.key("asset").value(e.asset);
  w.key("amount").value(amount_to_decimal_string(e.amount));
  w.key("occurred_at_ns").value(e.occurred_at_ns);
  if (e.signature) w.key("signature").value(hex::encode(std::span<const uint8_t>(e.signature->data(), e.signature->size())));
  for (const auto& [k, v] : e.extras) w.key(k).value(v);
  w.end_object();
}

}  // namespace

// Publishes the accepted entries of each invocation and returns what they replaced, for restore.
// An invocation not named in terms keeps its entries.
QuotedTerms::Prices QuotedTerms::price(const std::map<std::string, std::string>& terms) {
  std::map<std::string, std::vector<std::string>> accepted;
  for (const auto& [invocation, text] : terms) {
    // The list is created before the parse, so terms that do not validate publish an empty list,
    // and refusal then turns down each template for that invocation.
    auto& entries = accepted[invocation];
    if (auto parsed = PricingTerms::parse_and_validate(text)) {
      for (auto& entry : parsed->accepts) entries.push_back(std::move(entry.raw));
    }
  }
  Prices previous;
  // Parsing is done by now, so the lock covers only the swap, and a quote request sees either the
  // entries from before this call or the ones after it.
  std::lock_guard lock(mu_);
  for (auto& [invocation, entries] : accepted) {
    auto it = entries_.find(invocation);
    if (it == entries_.end()) {
      // No value means that the invocation was not there before, which is not the same as an empty
      // list. After a first pricing of `s/a`, previous holds `s/a` without a value, and restore
      // erases it.
      previous.emplace(invocation, std::nullopt);
      entries_.emplace(invocation, std::move(entries));
    } else {
      previous.emplace(invocation, std::move(it->second));
      it->second = std::move(entries);
    }
  }
  return previous;
}

// Undoes the price call that returned previous: replaced lists go back, and invocations that the
// call added are removed.
void QuotedTerms::restore(Prices previous) {
  std::lock_guard lock(mu_);
  for (auto& [invocation, entries] : previous) {
    if (entries) entries_.insert_or_assign(invocation, std::move(*entries));
    else entries_.erase(invocation);
  }
}

// Returns no value when the template may be quoted, else the refusal text. The comparison is on
// bytes: an entry published as {"a":1} does not match {"a": 1}. An invocation with nothing
// published is refused just like a wrong template.
std::optional<std::string> QuotedTerms::refusal(std::string_view capability, std::string_view template_bytes) const {
  const std::string_view invocation = invocation_of(capability);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(invocation);
    if (it != entries_.end()) {
      for (const auto& entry : it->second) {
        if (entry == template_bytes) return std::nullopt;
      }
    }
  }
  std::string text = "the template is not an accepts[] entry of the pricing terms this provider published for ";
  json::append_debug_quoted(text, invocation);
  return text;
}

Result<std::shared_ptr<PaymentProviderCore>, ProviderError> PaymentProviderCore::create(
    std::shared_ptr<mesh::MeshNode> node, ProviderSettings settings, Runtime* runtime) {
  auto core = std::make_shared<PaymentProviderCore>();
  auto identity = std::make_shared<const EntityKeypair>(node->identity());
  core->entity_id_ = identity->entity_id();
  std::shared_ptr<const Facilitator> backend;
  bool production = false;
  // Exactly one of the two backend settings must be given. The choice also selects the registry
  // below: production for a real facilitator, builtin for the mock.
  if (!settings.facilitator_url) {
    if (!settings.unsafe_dev_mock_facilitator) return fail(value_error(std::string(kNoBackend)));
    std::fputs(std::string(kMockFacilitatorWarning).c_str(), stderr);
    std::fflush(stderr);
    backend = std::make_shared<MockFacilitator>();
  } else {
    if (settings.unsafe_dev_mock_facilitator) return fail(value_error(std::string(kBothBackends)));
    auto real = real_facilitator(*settings.facilitator_url, settings.facilitator_auth_token);
    if (!real) return fail(std::move(real.error()));
    backend = std::move(*real);
    production = true;
  }
  AssetRegistry registry =
      production ? AssetRegistry::production(core->entity_id_) : AssetRegistry::builtin(core->entity_id_);
  // Read before the registry is moved into the config. pricing_terms uses the version later to
  // choose the same registry again.
  core->registry_version_ = registry.version;
  // Both paths are settled before anything uses them: the engine gets them here, while the gates
  // and read_billing take them later from settings_. Resolved at different times, a relative path
  // could name different files.
  settings.state_path = fixed_store_path(settings.state_path);
  if (settings.billing_log_path) settings.billing_log_path = orv::fs::absolute_now(*settings.billing_log_path);
  EngineConfig ec;
  ec.identity = identity;
  ec.registry = std::move(registry);
  ec.facilitator = std::move(backend);
  ec.state_path = settings.state_path;
  ec.billing_log_path = settings.billing_log_path;
  auto engine = PaymentEngine::create(std::move(ec));
  if (!engine) return fail(runtime_error("payment engine: " + engine.error().to_string()));
  core->engine_ = std::move(*engine);
  auto state = std::make_shared<ProviderPaymentState>();
  state->engine = core->engine_;
  // The closure holds the shared QuotedTerms and not the core, which owns the services in turn, so
  // no ownership cycle arises. Prices published later take effect without new services.
  state->admission = [quoted = core->quoted_](const EntityId&, std::string_view capability,
                                              std::string_view template_bytes) {
    return quoted->refusal(capability, template_bytes);
  };
  // Requests may arrive as soon as this returns, so the engine and the admission check are already
  // in place. node is copied here and moved into the core afterwards.
  auto served = serve_payment_services(mesh::MeshRpc(node), state, runtime);
  if (!served) return fail(runtime_error("serve payments: " + served.error().to_string()));
  core->services_ = std::move(*served);
  core->node_ = std::move(node);
  core->settings_ = std::move(settings);
  return core;
}

// Works from the arguments alone and needs no engine. Each requirement must resolve in the
// selected registry; a single unknown asset refuses the whole document.
Result<std::string, std::string> PaymentProviderCore::author_pricing_terms(const EntityId& provider,
                                                                           std::string_view capability,
                                                                           std::string_view requirements_json,
                                                                           bool production) {
  auto carried = parse_requirements_json(requirements_json);
  if (!carried) return fail(std::move(carried.error()));
  AssetRegistry registry = production ? AssetRegistry::production(provider) : AssetRegistry::builtin(provider);
  for (const auto& c : *carried) {
    if (auto r = registry.resolve_requirement(c.value); !r) {
      return fail("payment requirement is not in the selected registry: " + r.error().to_string());
    }
  }
  // The terms carry a reference to the same registry their entries were just checked against.
  auto ref = registry.registry_ref();
  if (!ref) return fail("registry reference: " + ref.error().to_string());
  PricingTerms terms;
  terms.provider = provider;
  terms.capability = std::string(capability);
  terms.accepts = std::move(*carried);
  terms.asset_registry = std::move(*ref);
  // The canonical form gives equal terms equal text.
  auto text = canonical_json(terms.serialize());
  if (!text) return fail("canonicalize terms: " + text.error().to_string());
  return std::move(*text);
}

// Adds to author_pricing_terms the question whether the backend settles these requirements; the
// terms are returned only if it does.
asio::awaitable<Result<std::string, std::string>> PaymentProviderCore::pricing_terms(
    std::string capability, std::string requirements_json) const {
  // The local copy keeps the engine alive across the co_await, even if the core goes away in the
  // meantime.
  auto engine = engine_;
  auto terms = author_pricing_terms(entity_id_, capability, requirements_json,
                                    registry_version_ == "orv-production-1");
  if (!terms) co_return fail(std::move(terms.error()));
  // author_pricing_terms keeps its parsed list to itself, so the text is read a second time to get
  // the plain values the engine asks for.
  auto carried = parse_requirements_json(requirements_json);
  if (!carried) co_return fail(std::move(carried.error()));
  std::vector<PaymentRequirements> requirements;
  for (auto& c : *carried) requirements.push_back(std::move(c.value));
  auto settles = co_await engine->check_backend_settles(std::move(requirements));
  if (!settles) co_return fail(settles.error().to_string());
  co_return std::move(*terms);
}

asio::awaitable<Result<std::vector<std::string>, std::string>> PaymentProviderCore::read_billing() const {
  const std::filesystem::path path = settings_.billing_log_path.value_or(std::filesystem::path());
  // The job owns a copy of the path and runs through spawn_blocking, because reading the log in
  // the coroutine would hold up other work on its executor. With no log configured the path is
  // empty and is passed on as it is. Each event becomes one JSON string, in the order read.
  auto job = [path]() -> Result<std::vector<std::string>, std::string> {
    auto events = BillingLog::read_events(path);
    if (!events) return fail(events.error().to_string());
    std::vector<std::string> out;
    out.reserve(events->size());
    for (const auto& e : *events) {
      std::string text;
      json::Writer w(text);
      write_billing_event(w, e);
      out.push_back(std::move(text));
    }
    return out;
  };
  co_return co_await spawn_blocking(std::move(job));
}

// Keeps a tool from going out free by mistake. Only missing prices are refused; a pricing entry
// that matches no tool passes.
Result<void, std::string> PaymentProviderCore::check_paid_publication(const std::vector<std::string>& tool_names,
                                                                      const std::map<std::string, std::string>& pricing) {
  if (pricing.empty()) {
    return fail(std::string(
        "publish_paid_tools requires a non-empty pricing map (tool name -> orv.pricing.terms@1 JSON from "
        "build_pricing_terms); use OrvMesh.publish_tools for free tools"));
  }
  // For tools a, b and c with a price for b alone, this grows from ["a" to ["a", "c" and the
  // message adds the closing bracket. The opening bracket comes with the first name, so an empty
  // string means that no price is missing.
  std::string unpriced;
  for (const auto& name : tool_names) {
    if (pricing.contains(name)) continue;
    unpriced += unpriced.empty() ? "[" : ", ";
    json::append_debug_quoted(unpriced, name);
  }
  if (unpriced.empty()) return {};
  return fail("publish_paid_tools: " + unpriced +
              "] have no pricing entry (would publish free) — every tool needs a orv.pricing.terms@1 entry keyed by "
              "its name, or use OrvMesh.publish_tools for free tools");
}

// Each call makes a new gate. It shares no object with the engine, just the state path, which must
// therefore be the one the engine was created with.
std::shared_ptr<mcp::McpPaymentGate> PaymentProviderCore::tool_gate() const {
  ProviderGateConfig c;
  c.engine_state_path = settings_.state_path;
  c.require_invocation_binding = settings_.require_invocation_binding;
  return std::make_shared<ProviderPaymentGate>(std::move(c));
}

Result<a2a::A2aServeHandle, ProviderError> PaymentProviderCore::serve_a2a_configured(
    a2a::A2aCatalog catalog, a2a::A2aPrincipal principal, std::shared_ptr<j::JournalBackend> journal,
    std::shared_ptr<a2a::TaskExecutor> executor, std::shared_ptr<a2a::TaskPreflight> preflight, Runtime* runtime) {
  std::map<std::string, std::string> priced;
  for (const auto& [id, entry] : catalog) {
    // Free entries and paid ones without terms publish no price. The terms are copied out now
    // because the catalog is moved into the config below.
    if (entry.paid && entry.offer.pricing_terms) {
      priced.emplace(std::string(a2a::kTaskService) + "/" + id, *entry.offer.pricing_terms);
    }
  }
  // Prices go in before the service starts, so that a quote asked for right after the start is not
  // refused. If the start fails, restore brings the earlier prices back.
  auto previous = quoted_->price(priced);
  a2a::A2aServiceConfig config;
  config.catalog = std::move(catalog);
  config.gate = std::make_shared<A2aPaymentGate>(settings_.state_path);
  config.principal = principal;
  config.journal = journal;
  config.preflight = std::move(preflight);
  auto served = a2a::A2aService::serve(node_, std::make_shared<a2a::A2aTaskTable>(), std::move(executor),
                                       std::move(config), runtime);
  if (!served) {
    quoted_->restore(std::move(previous));
    return fail(value_error("serve_a2a_configured refused to start: " + served.error().to_string()));
  }
  // Recorded only after a successful start, so a refused one leaves the earlier journal in place.
  std::lock_guard lock(journal_mu_);
  journal_ = journal;
  return std::move(*served);
}

// Returns null before the first successful serve, and again once nothing else holds the journal,
// because the core keeps only a weak reference.
std::shared_ptr<j::JournalBackend> PaymentProviderCore::journal() const {
  std::lock_guard lock(journal_mu_);
  return journal_.lock();
}

// With no records the result is an empty array and not an empty string.
std::string unresolved_rows_json(const std::vector<j::AdmissionRecord>& records) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& r : records) j::write_json(w, r);
  w.end_array();
  return out;
}

// Accepts the owner as it appears in an unresolved row. A local owner needs nothing beyond its
// kind, a peer needs an unsigned node number, and an entity needs 32 bytes as hex.
Result<j::AdmissionOwner, std::string> parse_owner_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail("owner_json is not JSON: " + doc.error().to_string());
  const json::Value* kind = doc->find("kind");
  if (!doc->is_object() || kind == nullptr || !kind->is_string()) {
    return fail(std::string(
        "owner_json needs a \"kind\" of \"local\", \"peer\" or \"entity\" — pass the `owner` field of an "
        "a2a_unresolved() row verbatim"));
  }
  const std::string& k = *kind->as_string();
  if (k == "local") return j::AdmissionOwner::local();
  if (k == "peer") {
    const json::Value* node = doc->find("node");
    // A negative number or one in quotes is refused here, so as_u64 has a value to give below.
    if (node == nullptr || !node->is_unsigned()) return fail(std::string("owner_json kind=peer needs a numeric \"node\""));
    return j::AdmissionOwner::peer(*node->as_u64());
  }
  if (k == "entity") {
    const json::Value* entity = doc->find("entity");
    if (entity == nullptr || !entity->is_string()) return fail(std::string("owner_json kind=entity needs a hex \"entity\""));
    // The hex reader names a bad byte as a character literal, so a stray
    // byte of a multi-byte character never goes into the message raw.
    auto bytes = hex::decode(*entity->as_string());
    if (!bytes) return fail("owner_json entity is not hex: " + bytes.error());
    // 32 bytes are 64 hex digits. The check must come before the copy, which would otherwise write
    // past the end of id or leave part of it zero.
    if (bytes->size() != 32) return fail(std::string("owner_json entity must be 32 hex-encoded bytes"));
    std::array<uint8_t, 32> id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return j::AdmissionOwner::of_entity(id);
  }
  return fail("owner_json kind " + quoted_literal(k) + " is not one of local / peer / entity");
}

Result<a2a::TaskState, std::string> parse_resolution_state_json(std::string_view text) {
  auto state = a2a::parse_task_state(text);
  if (!state) {
    return fail(
        std::string(R"(state_json is not a TaskState document (e.g. {"state":"completed","result_ref":"blob://x"} or )"
                    R"({"state":"failed","error":"..."}): )") +
        state.error());
  }
  // A well-formed state may still be one that a running task passes through, so it needs this
  // second check before it can stand as a resolution.
  if (!state->terminal()) {
    return fail("state_json names `" + std::string(state->tag()) +
                "`, which is not how a task ends — a resolution records completed, failed, cancelled or "
                "interrupted");
  }
  return std::move(*state);
}

// The OwnedElsewhere text goes out bare; the other kinds get a prefix that names the journal.
std::string journal_error_text(const j::JournalError& e) {
  if (e.kind == j::JournalError::Kind::OwnedElsewhere) return e.to_string();
  return "a2a admission journal: " + e.to_string();
}

}  // namespace orv::payments::flow
