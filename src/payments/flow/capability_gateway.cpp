/*
 * Answers capability search, describe and invoke calls and paid-task calls by driving a mesh
 * gateway, a payment gate and a purchase flow. A core is built by create, which checks the
 * settings and then shares one identity, one pay client and one spend policy between tool payments
 * and task purchases. An invocation goes through describe, argument validation, local approval and
 * payment before its request is sent, and a stop at one of these stages is answered with a JSON
 * document carrying a status word. Task purchases reach the mesh through a transport that asks the
 * core for a new client per call, so a caller replaced by set_org_caller counts from the next call
 * on.
 */
#include "payments/flow/capability_gateway.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <set>

#include "a2a/service/service.h"
#include "a2a/task_id.h"
#include "common/async.h"
#include "common/fs.h"
#include "common/json_record.h"
#include "common/random.h"
#include "identity/delegation_chain.h"
#include "mcp/tool_result.h"
#include "mesh/mesh_node.h"
#include "payments/payment_quote.h"
#include "payments/spend_policy.h"
#include "sdk/org_client.h"
#include "sdk/pin_store.h"

namespace orv::payments::flow {

namespace {

using K = PurchaseStateKind;

constexpr std::string_view kPurchaseWithoutPolicy =
    "a2a_purchase_path requires payment_policy_path (the shared spend-policy store every outbound payment is reserved "
    "against) — a purchase store with no spend policy would record payments nothing ever authorized";
constexpr std::string_view kDelegationNonceFatal = "FATAL: capability gateway delegation nonce: {}";

// The switch has no default, so a compiler can warn when a new kind is added. The return after it
// covers a value outside the listed kinds.
std::string status_word(mcp::OrvDaemonErrorKind k) {
  switch (k) {
    case mcp::OrvDaemonErrorKind::NotFound: return "not_found";
    case mcp::OrvDaemonErrorKind::Denied: return "denied";
    case mcp::OrvDaemonErrorKind::NoDaemon: return "no_daemon";
    case mcp::OrvDaemonErrorKind::Transport: return "transport_error";
    case mcp::OrvDaemonErrorKind::Other: return "error";
  }
  return "error";
}

// {"error": <display text>, "status": <word>}; an invoke's denial that
// carries a failure document adds it as `failure`.
std::string error_document(const mcp::OrvDaemonError& e, bool with_failure) {
  // The record is serialised and parsed again so that it can be nested as JSON and not as a quoted
  // string. If that parse fails, `failure` is left out and the other two keys still go out.
  std::optional<json::Value> failure;
  if (with_failure && e.kind == mcp::OrvDaemonErrorKind::Denied && e.record) {
    if (auto parsed = json::parse(e.record->to_json())) failure = std::move(*parsed);
  }
  // Keys are written by hand in alphabetical order, here and in the other documents built below. A
  // new key belongs in its sorted place.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("error").value(e.to_string());
  if (failure) w.key("failure").value(*failure, true);
  w.key("status").value(status_word(e.kind));
  w.end_object();
  return out;
}

// Writes null for an absent text so that the key stays in the document. The caller must have
// written the key just before.
void put_optional(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.value(*s);
  else w.null();
}

// The type name of a JSON value as the validation message says it.
std::string_view kind_name(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Accepts null because find returns null for a missing key, so a lookup can be passed in without a
// test.
bool has_text(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && *v->as_string() == text;
}

// The arguments checked against the declared input schema: the message of
// the first failure.
std::optional<std::string> validate_arguments(const json::Value& schema, const json::Value& args) {
  // A schema that is not an object, or is an empty one, constrains nothing, and arguments pass
  // unchecked.
  const json::Object* s = schema.as_object();
  if (s == nullptr || s->empty()) return std::nullopt;
  const json::Value* type = schema.find("type");
  // Object schemas are recognised in three ways: type "object", a type list that contains it such
  // as ["object","null"], or no such type but a `properties` or `required` key. Other schemas are
  // not checked here.
  bool object_schema = has_text(type, "object");
  if (!object_schema && type != nullptr && type->is_array()) {
    for (const json::Value& t : *type->as_array()) object_schema = object_schema || has_text(&t, "object");
  }
  object_schema = object_schema || schema.find("properties") != nullptr || schema.find("required") != nullptr;
  if (!object_schema) return std::nullopt;
  auto invalid = [](std::string_view field, std::string message) {
    return "invalid argument `" + std::string(field) + "`: " + message;
  };
  // Missing fields are looked for before types and in the schema's own order. With required ["q"]
  // and arguments {}, the answer is "invalid argument `q`: missing required field `q`". Entries
  // that are not strings are skipped.
  if (const json::Value* required = schema.find("required"); required != nullptr && required->is_array()) {
    for (const json::Value& r : *required->as_array()) {
      if (!r.is_string()) continue;
      if (args.find(*r.as_string()) == nullptr) {
        return invalid(*r.as_string(), "missing required field `" + *r.as_string() + "`");
      }
    }
  }
  const json::Value* props = schema.find("properties");
  if (props == nullptr || !props->is_object()) return std::nullopt;
  // Sorting by key makes the reported failure independent of the order in the schema: if `z` and
  // `a` both have wrong types, `a` is named. The pointers refer into the schema, which outlives
  // this function's use of them.
  std::vector<const json::Member*> members;
  for (const json::Member& m : *props->as_object()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* m : members) {
    const json::Value* v = args.find(m->key);
    const json::Object* ps = m->value.as_object();
    // An absent field is fine here, since required ones were dealt with above. A property whose
    // own schema is empty or not an object sets no type to check.
    if (v == nullptr || ps == nullptr || ps->empty()) continue;
    const json::Value* t = m->value.find("type");
    if (t == nullptr) continue;
    // Starts as true so that a `type` which is neither a string nor a list rejects nothing.
    bool ok = true;
    if (t->is_string()) {
      ok = mcp::json_value_matches_type(*t->as_string(), *v);
    } else if (t->is_array()) {
      // An empty list accepts any value, and so does an entry that is not a string. Otherwise one
      // match is enough: for ["string","null"] the number 5 matches neither, ok stays false, and
      // the message ends in "got number".
      ok = t->as_array()->empty();
      for (const json::Value& e : *t->as_array()) {
        if (!e.is_string() || mcp::json_value_matches_type(*e.as_string(), *v)) {
          ok = true;
          break;
        }
      }
    }
    if (!ok) {
      return invalid(m->key, "field `" + m->key + "` must be of type " + mcp::describe_declared_types(*t) + ", got " +
                                 std::string(kind_name(*v)));
    }
  }
  return std::nullopt;
}

// An absent retryable or task_id drops its key altogether, where put_optional would write null.
// Callers can therefore tell "not retryable" from "retry does not apply".
std::string verb_document(std::string_view status, std::string_view message, std::optional<bool> retryable,
                          std::optional<std::string> task_id = std::nullopt) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("message").value(message);
  if (retryable) w.key("retryable").value(*retryable);
  w.key("status").value(status);
  if (task_id) w.key("task_id").value(*task_id);
  w.end_object();
  return out;
}

// The transport of the purchase flow over this gateway's node, each call
// signing as the org caller current when it starts.
class GatewayTransport final : public A2aPurchaseTransport {
 public:
  // Takes a factory in place of a client, because the org caller may change between two calls on
  // the same transport.
  explicit GatewayTransport(std::function<Result<a2a::A2aClient, a2a::A2aClientError>()> client)
      : client_(std::move(client)) {}
  asio::awaitable<Result<a2a::PrepareReply, a2a::A2aClientError>> prepare(a2a::TaskBrief brief, uint64_t n) override {
    // The client is a local of the coroutine, so it lives in the frame for as long as the awaited
    // call runs. A factory failure is returned before anything is sent.
    auto client = client_();
    if (!client) co_return fail(std::move(client.error()));
    co_return co_await client->prepare(n, brief);
  }
  asio::awaitable<Result<a2a::TaskAck, a2a::A2aClientError>> submit_task(PreparedTask t, TaskPaymentProof p) override {
    auto client = client_();
    if (!client) co_return fail(std::move(client.error()));
    // The flow's own proof type is converted to the a2a one of the same name. Like the brief, it
    // stays in this frame until the submission has finished.
    a2a::TaskPaymentProof presented{std::move(p.quote_id), std::move(p.binding_sig)};
    co_return co_await client->submit_paid_task(t.provider_node, t.brief, presented);
  }

 private:
  std::function<Result<a2a::A2aClient, a2a::A2aClientError>()> client_;
};

}  // namespace

// Only stores its arguments. The mesh gateway, payment gate and purchase flow are filled in by
// create, so a core built directly is not ready for use.
CapabilityGatewayCore::CapabilityGatewayCore(std::shared_ptr<mesh::MeshNode> node, GatewaySettings settings)
    : node_(std::move(node)), settings_(std::move(settings)) {}

// Copies the shared pointer under the lock and builds the client after releasing it. The copy
// keeps the caller alive even if set_org_caller swaps it meanwhile; with no caller set, the client
// is returned without one.
a2a::A2aClient CapabilityGatewayCore::client_for_call() const {
  std::shared_ptr<sdk::OrgClient> caller;
  {
    std::lock_guard lock(org_->mu);
    caller = org_->caller;
  }
  a2a::A2aClient client(node_);
  if (caller) client.set_org_caller(std::move(caller));
  return client;
}

Result<std::optional<mcp::GatewayDelegation>, std::string> CapabilityGatewayCore::delegation(
    const identity::EntityKeypair* leaf, std::optional<std::vector<uint8_t>> chain) {
  // Giving neither part is a valid choice and yields success with an empty optional. Giving just
  // one is an error, so a half-configured delegation is not silently ignored.
  if (leaf == nullptr && !chain) return std::optional<mcp::GatewayDelegation>();
  if (leaf == nullptr || !chain) return fail(std::string("delegation_leaf and delegation_chain must be provided together"));
  auto decoded = identity::DelegationChain::from_bytes(*chain);
  if (!decoded) return fail(std::string("delegation_chain is not a valid chain: InvalidFormat"));
  // The headers are signed with the leaf key, so the chain must end in that same entity; otherwise
  // the signature would belong to a key the chain does not name.
  if (!(decoded->leaf() == leaf->entity_id())) {
    return fail(std::string("delegation_chain's leaf does not match delegation_leaf's entity id"));
  }
  auto secret = leaf->try_secret_bytes();
  if (!secret) {
    return fail(std::string("delegation_leaf must hold its secret key: the delegation headers are signed with it"));
  }
  // The delegation gets its own keypair, rebuilt from the secret, so it does not depend on how
  // long the caller's pointer stays valid. The chain bytes are moved only after the checks that
  // read them.
  mcp::GatewayDelegation d;
  d.chain = std::move(*chain);
  d.leaf = std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::from_seed(*secret));
  return std::optional<mcp::GatewayDelegation>(std::move(d));
}

Result<std::shared_ptr<CapabilityGatewayCore>, std::string> CapabilityGatewayCore::create(
    std::shared_ptr<mesh::MeshNode> node, GatewaySettings settings) {
  // Settings are refused before any object is built. This check also guarantees that purchase_path
  // is set only together with payments, which the nested block further down relies on.
  if (settings.purchase_path && !settings.payments) return fail(std::string(kPurchaseWithoutPolicy));
  std::optional<PaymentProfile> profile;
  if (settings.payments) {
    auto p = parse_payment_profile(settings.payments->profile);
    if (!p) return fail(unknown_profile_message(p.error()));
    profile = *p;
    // Both store paths are replaced before the settings move into the core, so the spend policy
    // and operator_context later read the same value.
    settings.payments->policy_path = fixed_store_path(settings.payments->policy_path);
  }
  if (settings.purchase_path) settings.purchase_path = fixed_store_path(*settings.purchase_path);
  auto core = std::make_shared<CapabilityGatewayCore>(node, std::move(settings));
  // `settings` has been moved from at this point, so the rest of the function must read and change
  // the core's copy through this reference.
  GatewaySettings& s = core->settings_;
  // Resolved once here; pin_snapshot then uses this stored path on each read of the pin file.
  if (s.pin_store_path) core->pin_file_ = orv::fs::absolute_now(*s.pin_store_path);
  mcp::GatewayOptions options;
  options.call_timeout = std::chrono::seconds(120);
  if (s.delegation) {
    // A predictable nonce would let a recorded invocation be replayed.
    s.delegation->first_nonce = random::u64(kDelegationNonceFatal);
    // Copied after the nonce is set, so the mesh gateway starts from the random value.
    options.delegation = s.delegation;
  }
  auto gateway = mcp::MeshGateway::create(node, std::move(options));
  if (!gateway) return fail(std::move(gateway.error()));
  core->mesh_gateway_ = std::move(*gateway);
  if (s.payments) {
    core->profile_ = s.payments->profile;
    // One identity object serves the pay client, the payment flow and the purchase flow, so they
    // all act as the node's own entity.
    auto identity = std::make_shared<const EntityKeypair>(node->identity());
    auto client = std::make_shared<PayClient>(node, identity);
    // This one policy object goes to both the tool payment gate and the purchase flow, so both
    // kinds of spending are held to the same store and profile. `profile` is known to hold a value
    // here, because it was parsed under the same payments condition.
    auto policy = std::make_shared<SpendPolicy>(s.payments->policy_path, *profile, s.payments->unsafe_mock_auto_allow,
                                                AssetRegistry::builtin(identity->entity_id()));
    auto pay = std::make_shared<PaymentFlow>();
    pay->identity = identity;
    pay->pay_client = client;
    pay->signers = s.payments->signers;
    pay->policy = policy;
    core->payment_gate_ = std::make_shared<McpPaymentGate>(pay);
    if (s.purchase_path) {
      A2aPurchaseFlow::Parts parts;
      parts.identity = identity;
      // The core owns the purchase flow, which is handed the transport and with it this callback.
      // A strong pointer here would close a cycle and the core would never be freed.
      std::weak_ptr<CapabilityGatewayCore> weak = core;
      parts.transport = std::make_shared<GatewayTransport>([weak]() -> Result<a2a::A2aClient, a2a::A2aClientError> {
        auto gateway = weak.lock();
        // Reached if the transport outlives the core; the call then ends as an ordinary transport
        // error.
        if (!gateway) return fail(a2a::A2aClientError::transport("the gateway is gone"));
        return gateway->client_for_call();
      });
      parts.payments = client;
      parts.store_path = *s.purchase_path;
      parts.policy = policy;
      parts.signers = s.payments->signers;
      core->purchases_ = A2aPurchaseFlow::create(std::move(parts));
    }
  }
  return core;
}

// The error is already a complete JSON document with status "invalid_capability_id", so a caller
// can return it as the answer unchanged.
Result<sdk::CapabilityId, std::string> CapabilityGatewayCore::parse_capability(std::string_view cap_id) {
  auto id = sdk::CapabilityId::parse(cap_id);
  if (id) return std::move(*id);
  std::string out;
  json::Writer w(out);
  w.begin_object().key("error").value(id.error().to_string()).key("status").value("invalid_capability_id").end_object();
  return fail(std::move(out));
}

Result<json::Value, std::string> CapabilityGatewayCore::parse_arguments(std::string_view arguments_json) {
  auto v = json::parse(arguments_json);
  // As in parse_capability, the failure text is a finished answer and needs no further wrapping.
  if (!v) return fail(spend_result_json("invalid_arguments", "arguments must be a JSON object: " + v.error().to_string()));
  // JSON null stands for "no arguments" and becomes {}. The test has to come before the object
  // check, which would turn null away as it does [1].
  if (v->is_null()) return json::Value(json::Object{});
  if (!v->is_object()) return fail(spend_result_json("invalid_arguments", "arguments must be a JSON object"));
  return std::move(*v);
}

// Without payment settings the context keeps its defaults. Otherwise the path is the one create
// already replaced.
OperatorContext CapabilityGatewayCore::operator_context() const {
  OperatorContext ctx;
  if (settings_.payments) {
    ctx.policy_path = settings_.payments->policy_path;
    ctx.profile = settings_.payments->profile;
  }
  return ctx;
}

// Calls already running keep the caller they copied in client_for_call; the new one applies to
// clients built afterwards. Passing null removes the caller.
void CapabilityGatewayCore::set_org_caller(std::shared_ptr<sdk::OrgClient> caller) {
  std::shared_ptr<sdk::OrgClient> old;
  {
    std::lock_guard lock(org_->mu);
    old = std::exchange(org_->caller, std::move(caller));
  }
  // The previous caller state is released outside the lock.
}

// ---------------------------------------------------------------------------
// Search, describe, invoke.

asio::awaitable<std::shared_ptr<const sdk::PinStore>> CapabilityGatewayCore::pin_snapshot() const {
  // A null result means no pins could be had, either because no file is configured or because
  // loading failed. requires_approval reads that as nothing being approved.
  if (!pin_file_) co_return nullptr;
  // The file is read anew for each answer, so an approval written by a separate command counts
  // from the next call without a restart. Loading blocks, so it runs through spawn_blocking, and
  // the job owns a copy of the path and does not touch this object.
  auto job = [path = *pin_file_]() -> std::shared_ptr<const sdk::PinStore> {
    auto store = sdk::PinStore::load(path);
    // An unreadable store grants nothing.
    if (!store) return nullptr;
    return std::make_shared<const sdk::PinStore>(std::move(*store));
  };
  co_return co_await spawn_blocking(std::move(job));
}

// The consent exemption is tested first and works even with no pin store. Everything else needs an
// explicit pin, so a null store leads to true.
bool CapabilityGatewayCore::requires_approval(const sdk::PinStore* pins, const sdk::CapabilityId& id) const {
  if (consent_->exempts(id.display())) return false;
  return pins == nullptr || !pins->is_approved(id);
}

asio::awaitable<GatewayAnswer> CapabilityGatewayCore::search(std::string query) const {
  // Keeps the core alive while the coroutine is suspended, even if the caller drops its last
  // reference. It needs a core owned by a shared_ptr, and takes hold when the body starts to run,
  // so the core must live until then. The verbs below do the same.
  auto self = shared_from_this();
  std::vector<mcp::CapabilityGroup> groups = co_await mesh_gateway_->search(std::move(query));
  // Loaded once and before the loop, so all rows of an answer are judged against the same set of
  // pins.
  const auto pins = co_await pin_snapshot();
  std::string out;
  json::Writer w(out);
  w.begin_object().key("capabilities").begin_array();
  for (const auto& g : groups) {
    const sdk::CapabilityId id = sdk::CapabilityId::make(g.provider, g.capability);
    const bool approval = requires_approval(pins.get(), id);
    w.begin_object();
    w.key("cap_id").value(id.display());
    w.key("compat_tier").value(g.compat_tier);
    w.key("credential_status").value(g.credential_status);
    w.key("description");
    put_optional(w, g.description);
    w.key("name").value(g.name);
    w.key("providers").begin_array();
    for (uint64_t p : g.providers) w.value(p);
    w.end_array();
    w.key("requires_approval").value(approval);
    w.end_object();
  }
  w.end_array().key("status").value("ok").end_object();
  co_return out;
}

asio::awaitable<GatewayAnswer> CapabilityGatewayCore::describe(sdk::CapabilityId id) const {
  auto self = shared_from_this();
  auto d = co_await mesh_gateway_->describe(id.provider, id.capability);
  // The false flag leaves the failure record out of a describe denial; invoke passes true to
  // include it.
  if (!d) co_return error_document(d.error(), false);
  const auto pins = co_await pin_snapshot();
  const bool approval = requires_approval(pins.get(), id);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("cap_id").value(sdk::CapabilityId::make(d->provider, d->capability).display());
  w.key("compat_tier").value(d->compat_tier);
  w.key("credential_status").value(d->credential_status);
  w.key("description");
  put_optional(w, d->description);
  w.key("input_schema").value(d->input_schema, true);
  w.key("name").value(d->name);
  w.key("output_schema");
  if (d->output_schema) w.value(*d->output_schema, true);
  else w.null();
  w.key("pricing_terms");
  put_optional(w, d->pricing_terms);
  w.key("requires_approval").value(approval);
  w.key("status").value("ok");
  w.key("substitutability").value(d->substitutability);
  w.key("version").value(d->version);
  w.end_object();
  co_return out;
}

asio::awaitable<GatewayAnswer> CapabilityGatewayCore::invoke(sdk::CapabilityId id, json::Value arguments) const {
  auto self = shared_from_this();
  const std::string cap = id.display();
  // Pins are read before the provider is asked, so an approval granted while describe is running
  // counts from the next invocation.
  const auto pins = co_await pin_snapshot();
  const bool approval = requires_approval(pins.get(), id);
  auto d = co_await mesh_gateway_->describe(id.provider, id.capability);
  if (!d) co_return error_document(d.error(), true);
  // Arguments are checked before approval and payment, so a malformed call neither asks a human
  // for a pin nor spends money.
  if (auto invalid = validate_arguments(d->input_schema, arguments)) co_return spend_result_json("validation_error", *invalid);
  // Returns before the payment step, so a capability without local approval costs nothing. The
  // caller has to invoke again once the pin exists, as no request is kept.
  if (approval) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("approve_command").value("orv mcp pin approve " + cap);
    w.key("cap_id").value(cap);
    w.key("message").value("Capability `" + cap +
                           "` requires local approval before it can be invoked; a human approves it out of band via "
                           "`orv mcp pin approve " +
                           cap + "`.");
    w.key("status").value("requires_approval");
    w.end_object();
    co_return out;
  }
  // Stays empty for a free capability and is filled only in the Paid case below.
  std::optional<mcp::PaymentQuote> proof;
  if (d->pricing_terms) {
    // Priced capabilities are refused when create built no payment gate, which happens when the
    // settings hold no payments.
    if (!payment_gate_) {
      co_return error_document(mcp::OrvDaemonError::denied(
          "capability `" + cap +
          "` is paid but this caller has no payment flow configured (fail-closed: paid capabilities never serve "
          "unpaid)"), true);
    }
    // Payment is settled before the tool request is sent, on the pricing terms just returned by
    // describe. Outcomes other than Paid return from inside the switch, so the request below is
    // not reached without a proof.
    PayOutcome paid = co_await payment_gate_->pay_for_tool(id.provider, id.capability, *d->pricing_terms);
    switch (paid.kind) {
      case PayOutcome::Kind::RequiresApproval: {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("approve_hint").value(paid.approve_hint);
        w.key("cap_id").value(cap);
        w.key("policy_reason").value(paid.policy_reason);
        w.key("quote_id").value(paid.quote_id.value_or(""));
        w.key("status").value("requires_payment_approval");
        w.end_object();
        co_return out;
      }
      case PayOutcome::Kind::Denied: co_return error_document(mcp::OrvDaemonError::denied(paid.message), true);
      // A failed payment flow is reported with status "transport_error". Whether a retry makes
      // sense is given only inside the message text, as "retryable=true" or "retryable=false".
      case PayOutcome::Kind::Failed:
        co_return error_document(mcp::OrvDaemonError::transport(std::string("payment flow unavailable (retryable=") +
                                                                (paid.retryable ? "true" : "false") +
                                                                "): " + paid.message),
                                  true);
      case PayOutcome::Kind::Paid: {
        mcp::PaymentQuote q;
        q.quote = paid.quote_id.value_or("");
        // The signature is copied byte for byte by iterators, so a zero byte inside it does not
        // cut it short.
        if (paid.binding_signature) {
          q.signature = std::string(paid.binding_signature->begin(), paid.binding_signature->end());
        }
        proof = std::move(q);
        break;
      }
    }
  }
  mcp::InvokeRequest req;
  req.provider = id.provider;
  req.capability = id.capability;
  req.arguments = std::move(arguments);
  // A priced, paid-for or credentialed call may have run at the provider:
  // only a call that never left this node moves on to another provider.
  req.credentialed = d->pricing_terms.has_value() || proof.has_value() || d->credential_status != "none";
  req.payment_quote = std::move(proof);
  auto reply = co_await mesh_gateway_->invoke(std::move(req));
  if (!reply) co_return error_document(reply.error(), true);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("content").begin_array();
  for (const json::Value& c : reply->content) w.value(c, true);
  w.end_array();
  // Status "ok" below means that the call got a reply. A failure reported by the tool itself shows
  // in is_error, so callers need to look at both.
  w.key("is_error").value(reply->is_error);
  w.key("status").value("ok");
  w.key("structured_content");
  if (reply->structured_content) w.value(*reply->structured_content, true);
  else w.null();
  w.key("text").value(mcp::join_text_content(reply->content));
  w.end_object();
  co_return out;
}

// ---------------------------------------------------------------------------
// Paid A2A.

asio::awaitable<GatewayAnswer> CapabilityGatewayCore::prepare_task(uint64_t target, std::string service,
                                                                   a2a::TaskBrief brief) const {
  // The task verbs from here on dereference purchases_, which create sets only when purchase_path
  // is configured. That setting is a precondition for calling them.
  auto self = shared_from_this();
  using PK = PrepareError::Kind;
  a2a::A2aClient client = client_for_call();
  // The catalogue is fetched on each prepare, so the brief carries the revision offered now.
  // Failing to get it is answered as "busy" and retryable, while a missing service is "rejected"
  // and not retryable.
  auto offers = co_await client.catalog(target);
  if (!offers) co_return verb_document("busy", "describe_a2a: " + offers.error().message, true);
  // Points into `offers`, which must therefore stay alive until the purchase flow has been given
  // the offer. If a service id is listed twice, the first entry wins.
  const a2a::A2aOffer* offer = nullptr;
  for (const auto& o : *offers) {
    if (o.service_id == service) {
      offer = &o;
      break;
    }
  }
  if (offer == nullptr) {
    co_return verb_document("rejected", "provider " + std::to_string(target) + " serves no service named " + service,
                            false);
  }
  // Whatever service and revision the caller put in the brief is overwritten with the values from
  // the offer.
  brief.service = offer->service_id;
  brief.revision = offer->revision;
  // Copied out because the brief is moved into the purchase flow on the next step, and the error
  // documents and the attempt lookup still need the id.
  const std::string task_id = brief.task_id;
  auto prepared = co_await purchases_->prepare(target, *offer, std::move(brief));
  if (!prepared) {
    const PrepareError& e = prepared.error();
    // Kinds are grouped by what the caller can do. "busy" invites a retry and "rejected" rules it
    // out, while an existing or retired attempt has no retryable key and names the task, so that
    // its attempt can be looked up.
    switch (e.kind) {
      case PK::TransportFailed:
      case PK::Busy:
      case PK::LeaseHeld: co_return verb_document("busy", e.to_string(), true);
      case PK::BriefTooLarge:
      case PK::Rejected:
      case PK::FreeService:
      case PK::ReservationMismatch: co_return verb_document("rejected", e.to_string(), false);
      // The one kind whose status depends on the error itself: a retryable quote failure is
      // "busy", any other is "rejected".
      case PK::QuoteFailed: co_return verb_document(e.retryable ? "busy" : "rejected", e.to_string(), e.retryable);
      case PK::AlreadyExists:
      case PK::AwaitingReconciliation: co_return verb_document("conflict", e.to_string(), std::nullopt, task_id);
      case PK::Retired: co_return verb_document("retired", e.to_string(), std::nullopt, task_id);
      case PK::Store: co_return verb_document("conflict", e.to_string(), std::nullopt);
    }
  }
  // The quote shown is the one stored with the attempt now.
  auto attempt = co_await purchases_->attempt_for_intent(target, task_id);
  // Preparation has already succeeded here, so a failed read is marked retryable.
  if (!attempt) co_return verb_document("conflict", "purchase store: " + attempt.error().to_string(), true);
  // Stays empty if there is no attempt, no stored quote bytes, or bytes that do not deserialize.
  // The answer then carries a null quote but still returns the prepared task with status "ok".
  std::optional<PaymentQuote> quote;
  if (*attempt && (*attempt)->quote_bytes) {
    const std::vector<uint8_t>& b = *(*attempt)->quote_bytes;
    auto read = PaymentQuote::deserialize(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (read) quote = std::move(*read);
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("prepared");
  write_json(w, prepared->prepared);
  w.key("quote");
  if (quote) {
    const PaymentRequirements& r = quote->requirements.value;
    w.begin_object();
    w.key("amount").value(r.amount);
    w.key("asset").value(r.asset);
    w.key("expires_at_ns").value(quote->expires_at_ns);
    w.key("network").value(r.network);
    w.key("quote_id").value(quote->quote_id);
    w.end_object();
  } else {
    w.null();
  }
  w.key("status").value("ok");
  w.end_object();
  co_return out;
}

asio::awaitable<GatewayAnswer> CapabilityGatewayCore::purchase_task(PreparedTask prepared) const {
  auto self = shared_from_this();
  // Taken before `prepared` is moved into the flow, because the outcome is rendered with the task
  // id afterwards. submit_task does the same.
  const std::string task_id = prepared.brief.task_id;
  PurchaseOutcome o = co_await purchases_->purchase(std::move(prepared));
  co_return o.to_json(task_id);
}

asio::awaitable<GatewayAnswer> CapabilityGatewayCore::submit_task(PreparedTask prepared) const {
  auto self = shared_from_this();
  const std::string task_id = prepared.brief.task_id;
  SubmitOutcome o = co_await purchases_->submit(std::move(prepared));
  co_return o.to_json(task_id);
}

asio::awaitable<Result<std::vector<PurchaseAttempt>, GatewayVerbError>> CapabilityGatewayCore::own_attempts() const {
  auto self = shared_from_this();
  auto doc = co_await purchases_->store().snapshot();
  // The leading flag of GatewayVerbError is false for store and resolve failures, as here, and
  // true where the caller's own arguments name nothing or are ambiguous.
  if (!doc) co_return fail(GatewayVerbError{false, "a2a purchase store: " + doc.error().to_string()});
  // The store may hold attempts of several identities, and the hex form of this entity id is what
  // sets ours apart.
  const std::string me = purchases_->identity().entity_id().to_hex();
  std::vector<PurchaseAttempt> out;
  // Live attempts come first, then superseded ones, and a2a_attempts builds its key order on that.
  // Entries can be moved out because the document is a local snapshot.
  for (auto* map : {&doc->attempts, &doc->superseded}) {
    for (auto& [key, a] : *map) {
      if (a.key.caller_hex == me) out.push_back(std::move(a));
    }
  }
  co_return out;
}

asio::awaitable<Result<std::string, GatewayVerbError>> CapabilityGatewayCore::a2a_attempts() const {
  auto self = shared_from_this();
  auto store_failure = [](const PurchaseStoreError& e) {
    return GatewayVerbError{false, "a2a purchase store: " + e.to_string()};
  };
  // The keys this identity holds attempts under, live or archived, in the
  // order the store keeps them; each key's live attempt is then read afresh.
  std::vector<std::pair<uint64_t, std::string>> keys;
  {
    // Duplicates are dropped by a linear search to keep first-seen order, which a sorted set would
    // lose. A live attempt and two archived ones for task "t" on provider 7 give the single key
    // (7, "t"). The block lets the attempts go before the next await.
    auto own = co_await own_attempts();
    if (!own) co_return fail(std::move(own.error()));
    for (auto& a : *own) {
      std::pair<uint64_t, std::string> k{a.key.provider_node, std::move(a.key.task_id)};
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
    }
  }
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_array();
  for (auto& [node, task] : keys) {
    auto live = co_await purchases_->attempt_for_intent(node, task);
    if (!live) co_return fail(store_failure(live.error()));
    // A key known only from archived attempts has no live one and adds no row here; the same holds
    // for one that went away since the keys were collected.
    if (*live) write_row(w, **live, false);
  }
  // Another identity's attempts sharing the file are not this gateway's.
  auto doc = co_await purchases_->store().snapshot();
  // The archive is read after the live rows, so an incarnation superseded while those were being
  // read still appears in the list.
  if (!doc) co_return fail(store_failure(doc.error()));
  const std::string me = purchases_->identity().entity_id().to_hex();
  for (const auto& [key, a] : doc->superseded) {
    // The last argument marks the row as superseded; live rows above pass false.
    if (a.key.caller_hex == me) write_row(w, a, true);
  }
  w.end_array();
  co_return out;
}

asio::awaitable<Result<void, GatewayVerbError>> CapabilityGatewayCore::a2a_resolve_attempt(
    std::string task_id, AttemptResolution resolution, std::optional<uint64_t> provider_node,
    std::optional<AttemptGeneration> generation) const {
  auto self = shared_from_this();
  const std::string quoted_task = quoted_literal(task_id);
  uint64_t provider = 0;
  // A provider given by the caller is used as it stands. Otherwise it is inferred from this
  // identity's attempts, which works only if they all lie with one provider.
  if (provider_node) {
    provider = *provider_node;
  } else {
    auto own = co_await own_attempts();
    if (!own) co_return fail(std::move(own.error()));
    // A set, so several attempts with the same provider count once and the list in the message is
    // sorted. Providers 9 and 3 are shown as "[3, 9]", and the caller is asked to pick one.
    std::set<uint64_t> providers;
    for (const auto& a : *own) {
      if (a.key.task_id == task_id) providers.insert(a.key.provider_node);
    }
    // Archived attempts were searched too, so a task with nothing but superseded incarnations gets
    // past this point and meets the more specific message further down.
    if (providers.empty()) co_return fail(GatewayVerbError{true, "no purchase attempt for task " + quoted_task});
    if (providers.size() > 1) {
      std::string list = "[";
      for (uint64_t p : providers) list += (list.size() > 1 ? ", " : "") + std::to_string(p);
      list += "]";
      co_return fail(GatewayVerbError{true, "task " + quoted_task + " names attempts on providers " + list +
                                                "; pass provider_node=<one of them> to name the purchase to resolve"});
    }
    provider = *providers.begin();
  }
  const PurchaseKey key = purchases_->key_for(provider, task_id);
  // A generation selects one superseded incarnation, and this branch returns either way, so it
  // does not fall back to the live attempt.
  if (generation) {
    auto r = co_await purchases_->resolve_superseded_attempt(key, std::move(*generation), std::move(resolution));
    if (!r) co_return fail(GatewayVerbError{false, "resolve_superseded_attempt: " + r.error().to_string()});
    co_return Result<void, GatewayVerbError>{};
  }
  auto live = co_await purchases_->attempt_for_intent(provider, task_id);
  if (!live) co_return fail(GatewayVerbError{false, "a2a purchase store: " + live.error().to_string()});
  // With no live attempt and no generation given, the retained incarnations are looked up, so that
  // the caller learns which generations could be named instead.
  if (!*live) {
    auto doc = co_await purchases_->store().snapshot();
    if (!doc) co_return fail(GatewayVerbError{false, "a2a purchase store: " + doc.error().to_string()});
    std::string retained;
    for (const auto& [k, a] : doc->superseded) {
      // The provider and the task id name the purchase; every retained
      // incarnation of it is listed, whoever bought it.
      if (a.key.provider_node != key.provider_node || a.key.task_id != key.task_id) continue;
      if (!retained.empty()) retained += ", ";
      retained += a.generation.render();
    }
    // Stops here so that archived evidence is not resolved by accident; the caller must name a
    // generation. If nothing is retained either, control goes on to resolve_attempt.
    if (!retained.empty()) {
      co_return fail(GatewayVerbError{true, "task " + quoted_task + " on provider " + std::to_string(provider) +
                                                " has no live attempt; what is left is retained evidence of superseded "
                                                "incarnations (" +
                                                retained +
                                                ") — pass the `generation` object off the row you mean in "
                                                "a2a_attempts()"});
    }
  }
  // Reached with a live attempt, or with neither a live nor a retained one. In the second case the
  // outcome is whatever resolve_attempt reports for the key.
  auto r = co_await purchases_->resolve_attempt(key, std::move(resolution));
  if (!r) co_return fail(GatewayVerbError{false, "resolve_attempt: " + r.error().to_string()});
  co_return Result<void, GatewayVerbError>{};
}

}  // namespace orv::payments::flow
