// The work behind CapabilityGateway's search, describe and invoke, free of
// Python: each operation takes owned inputs and ends with the method's JSON
// document (compact, keys in byte order at every level). An outcome of the
// work is a document, never an error.
#include "mcp/gateway_operations.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/async.h"
#include "mcp/tool_result.h"
#include "sdk/pin_store.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mcp {

namespace core = orv::mcp;
namespace flow = orv::payments::flow;
using orv::sdk::CapabilityId;

namespace {

// ---- documents ----

std::string written(const json::Value& doc) {
  // Key order is settled here at write time, so the order of the set calls in the builders does
  // not matter to the text.
  json::WriteOptions o;
  o.sorted_keys = true;
  return json::to_string(doc, o);
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a kind is added. Other, and a value outside the enum, fall out of the switch to "error".
std::string status_word(core::OrvDaemonErrorKind k) {
  switch (k) {
    case core::OrvDaemonErrorKind::NotFound:
      return "not_found";
    case core::OrvDaemonErrorKind::Denied:
      return "denied";
    case core::OrvDaemonErrorKind::NoDaemon:
      return "no_daemon";
    case core::OrvDaemonErrorKind::Transport:
      return "transport_error";
    case core::OrvDaemonErrorKind::Other:
      break;
  }
  return "error";
}

}  // namespace

// `field` has to differ from "status", since both keys go into one object. With
// ("validation_error", "error", "x") the result is {"error":"x","status":"validation_error"}.
std::string status_doc(std::string_view status, std::string_view field, std::string message) {
  json::Value doc(json::Object{});
  doc.set(std::string(field), std::move(message));
  doc.set("status", std::string(status));
  return written(doc);
}

namespace {

// The error document of a gateway failure; a denial's failure record rides
// along as `failure` when `with_failure`.
std::string gateway_error_doc(const core::OrvDaemonError& e, bool with_failure) {
  json::Value doc(json::Object{});
  doc.set("error", e.to_string());
  doc.set("status", status_word(e.kind));
  // The record is parsed back from its own JSON so that it nests as a value instead of a quoted
  // string. If that parse fails, `failure` is left out and the rest of the document still goes
  // out. describe_op passes false here, invoke_op true.
  if (with_failure && e.kind == core::OrvDaemonErrorKind::Denied && e.record) {
    auto record = json::parse(e.record->to_json());
    if (record) doc.set("failure", std::move(*record));
  }
  return written(doc);
}

}  // namespace

std::string capability_id_error_json(const orv::sdk::CapabilityIdError& e) {
  return status_doc("invalid_capability_id", "error", e.to_string());
}

namespace {

// An absent text becomes a default-built value, so its key is written either way and readers need
// not test for a missing one.
json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// ---- consent ----

// The pin store as this call sees it; none without a path or when the file
// cannot be read as a store (which is never reported).
asio::awaitable<std::optional<orv::sdk::PinMap>> load_consent_pins(std::optional<std::string> path) {
  if (!path) co_return std::nullopt;
  // The file read runs as a blocking job, so the coroutine's own thread is not held up by the
  // disk. Nothing is cached between calls: a change to the store is seen by the next call that
  // loads it.
  auto job = [p = std::move(*path)] { return orv::sdk::PinStore::load(p); };
  auto loaded = co_await spawn_blocking(std::move(job));
  if (!loaded) co_return std::nullopt;
  co_return std::move(loaded->pins);
}

// In-memory consent is asked first, so an exempt capability passes even without a store. After
// that the check fails closed: no store, no pin under this name, or a pin in a state other than
// Approved all mean approval is required.
bool requires_approval(const ConsentSets& consent, const std::optional<orv::sdk::PinMap>& pins,
                       const std::string& display) {
  if (consent.exempts(display)) return false;
  if (!pins) return true;
  auto it = pins->find(display);
  return it == pins->end() || it->second != orv::sdk::PinState::Approved;
}

// ---- search and describe ----

}  // namespace

asio::awaitable<std::string> search_op(Snapshot s, std::string query) {
  std::vector<core::CapabilityGroup> groups = co_await s.gateway->search(std::move(query));
  auto pins = co_await load_consent_pins(s.pin_store_path);
  json::Array rows;
  for (auto& g : groups) {
    // This joined text is what the client sees as the id. The consent lookup below goes by
    // display() of a CapabilityId instead, the form invoke_op also checks, so search and invoke
    // agree on whether approval is needed.
    const std::string cap = g.provider + "/" + g.capability;
    json::Value row(json::Object{});
    row.set("cap_id", cap);
    // The strings moved out of the group are those not read again; provider and capability stay
    // intact because the consent lookup further down still needs them.
    row.set("compat_tier", std::move(g.compat_tier));
    row.set("credential_status", std::move(g.credential_status));
    row.set("description", optional_text(g.description));
    row.set("name", std::move(g.name));
    json::Array providers;
    for (uint64_t p : g.providers) providers.emplace_back(p);
    row.set("providers", std::move(providers));
    row.set("requires_approval", requires_approval(*s.consent, pins, CapabilityId::make(g.provider, g.capability).display()));
    rows.push_back(std::move(row));
  }
  json::Value doc(json::Object{});
  doc.set("capabilities", std::move(rows));
  // A search without matches is a success too: the status is "ok" beside an empty array.
  doc.set("status", "ok");
  co_return written(doc);
}

asio::awaitable<std::string> describe_op(Snapshot s, CapabilityId id) {
  auto d = co_await s.gateway->describe(id.provider, id.capability);
  if (!d) co_return gateway_error_doc(d.error(), false);
  // The pins are loaded after the description has arrived, so a failed describe costs no file
  // read.
  auto pins = co_await load_consent_pins(s.pin_store_path);
  json::Value doc(json::Object{});
  doc.set("cap_id", d->provider + "/" + d->capability);
  doc.set("compat_tier", d->compat_tier);
  doc.set("credential_status", d->credential_status);
  doc.set("description", optional_text(d->description));
  doc.set("input_schema", d->input_schema);
  doc.set("name", d->name);
  doc.set("output_schema", d->output_schema ? *d->output_schema : json::Value());
  doc.set("pricing_terms", optional_text(d->pricing_terms));
  doc.set("requires_approval", requires_approval(*s.consent, pins, id.display()));
  doc.set("status", "ok");
  doc.set("substitutability", d->substitutability);
  doc.set("version", d->version);
  co_return written(doc);
}

// ---- invoke ----

// The arguments text as an object (null reads as the empty one), or the
// refusal's message.
Result<json::Value, std::string> parse_arguments_object(std::string_view text) {
  // Three outcomes: `null` becomes {}, an object passes through unchanged, and the rest is
  // refused. Text that does not parse gets the parser's message appended, while valid JSON of
  // another type, such as `[1]`, gets the bare sentence.
  auto parsed = json::parse(text);
  if (!parsed) return fail("arguments must be a JSON object: " + parsed.error().to_string());
  if (parsed->is_null()) return json::Value(json::Object{});
  if (!parsed->is_object()) return fail(std::string("arguments must be a JSON object"));
  return std::move(*parsed);
}

namespace {

// There is no "integer" answer: a 3 given for a string field is reported as "got number". An
// object is recognized by elimination, after the other kinds are ruled out.
std::string kind_of(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool non_empty_object(const json::Value& v) { return v.as_object() && !v.as_object()->empty(); }

// The first failure of `args` against an object schema, as "invalid
// argument `{field}`: {message}"; none when it passes or the schema
// declares nothing to check.
std::optional<std::string> validate_arguments(const json::Value& schema, const json::Value& args) {
  // A schema that is empty or not an object, such as `true`, restricts nothing, so the arguments
  // pass.
  if (!non_empty_object(schema)) return std::nullopt;
  const json::Value* type = schema.find("type");
  bool object_schema = false;
  if (type && type->as_string()) {
    object_schema = *type->as_string() == "object";
  } else if (type && type->as_array()) {
    for (const auto& t : *type->as_array()) {
      if (t.as_string() && *t.as_string() == "object") object_schema = true;
    }
  }
  // A schema that does not name "object" as a type still counts as an object schema when it has
  // `properties` or `required`. Thus {"required":["a"]} is checked, while {"type":"string"} alone
  // is not.
  if (!object_schema) object_schema = schema.find("properties") != nullptr || schema.find("required") != nullptr;
  if (!object_schema) return std::nullopt;
  auto failure = [](std::string_view field, std::string message) {
    return "invalid argument `" + std::string(field) + "`: " + message;
  };
  // Missing fields are reported before wrong types, in the order the schema lists them. Entries of
  // `required` that are not strings are skipped.
  if (const json::Value* required = schema.find("required"); required && required->as_array()) {
    for (const auto& r : *required->as_array()) {
      const std::string* name = r.as_string();
      if (name && args.find(*name) == nullptr) return failure(*name, "missing required field `" + *name + "`");
    }
  }
  const json::Value* properties = schema.find("properties");
  if (!properties || !non_empty_object(*properties)) return std::nullopt;
  // Sorting pointers by key makes the reported failure independent of how the schema is written:
  // if `b` and `a` both have the wrong type, `a` is named. The pointers refer into `schema`, which
  // must stay unchanged until the loop ends.
  std::vector<const json::Member*> ordered;
  for (const auto& m : *properties->as_object()) ordered.push_back(&m);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  for (const json::Member* m : ordered) {
    const json::Value* v = args.find(m->key);
    // An absent argument is fine at this point, since the required ones were checked above. A
    // property whose schema is `true` or {} declares no type to compare with.
    if (!v || !non_empty_object(m->value)) continue;
    const json::Value* declared = m->value.find("type");
    if (!declared) continue;
    // A declared type that is neither a string nor an array leaves this true, so a malformed
    // declaration does not block the call.
    bool passes = true;
    if (const std::string* t = declared->as_string()) {
      passes = core::json_value_matches_type(*t, *v);
    } else if (const json::Array* ts = declared->as_array()) {
      // An empty list accepts the value; otherwise one match is enough. An entry that is not a
      // string counts as a match: [7, "string"] accepts a 5 because of the 7, while ["string",
      // "boolean"] rejects it.
      passes = ts->empty();
      for (const auto& t : *ts) {
        if (!t.as_string() || core::json_value_matches_type(*t.as_string(), *v)) {
          passes = true;
          break;
        }
      }
    }
    if (!passes) {
      return failure(m->key, "field `" + m->key + "` must be of type " + core::describe_declared_types(*declared) +
                                 ", got " + kind_of(*v));
    }
  }
  return std::nullopt;
}

std::string ok_doc(core::CallToolResult r) {
  json::Value doc(json::Object{});
  // The text has to be joined before the next statement moves the content away.
  const std::string text = core::join_text_content(r.content);
  doc.set("content", json::Array(std::move(r.content)));
  doc.set("is_error", r.is_error);
  // "ok" says that the call reached the tool and came back. A failure reported by the tool itself
  // shows in `is_error`, so clients need to look at both.
  doc.set("status", "ok");
  doc.set("structured_content", r.structured_content ? std::move(*r.structured_content) : json::Value());
  doc.set("text", text);
  return written(doc);
}

// `cap` is the display form of the id, the same text requires_approval looks up, so the command
// names exactly the entry that was not found approved.
std::string requires_approval_doc(const std::string& cap) {
  json::Value doc(json::Object{});
  doc.set("approve_command", "orv mcp pin approve " + cap);
  doc.set("cap_id", cap);
  doc.set("message", "Capability `" + cap +
                         "` requires local approval before it can be invoked; a human approves it out of band via "
                         "`orv mcp pin approve " +
                         cap + "`.");
  doc.set("status", "requires_approval");
  return written(doc);
}

}  // namespace

asio::awaitable<std::string> invoke_op(Snapshot s, CapabilityId id, json::Value args) {
  const std::string cap = id.display();
  // Consent is judged by the store as it was before the describe; a change written while that call
  // is under way counts from the next invoke.
  auto pins = co_await load_consent_pins(s.pin_store_path);
  auto d = co_await s.gateway->describe(id.provider, id.capability);
  if (!d) co_return gateway_error_doc(d.error(), true);
  // Both this check and the consent check come before payment, so malformed arguments or a missing
  // approval end the call before the payment gate is asked.
  if (auto invalid = validate_arguments(d->input_schema, args)) {
    co_return status_doc("validation_error", "error", std::move(*invalid));
  }
  if (requires_approval(*s.consent, pins, cap)) co_return requires_approval_doc(cap);

  std::optional<core::PaymentQuote> proof;
  // The presence of terms makes a capability paid, whatever the text holds. For a free one the
  // block is skipped and `proof` stays empty.
  if (d->pricing_terms) {
    if (!s.payment_gate) {
      co_return gateway_error_doc(
          core::OrvDaemonError::denied("capability `" + cap +
                                       "` is paid but this caller has no payment flow configured (fail-closed: paid "
                                       "capabilities never serve unpaid)"),
          true);
    }
    flow::PayOutcome paid = co_await s.payment_gate->pay_for_tool(id.provider, id.capability, *d->pricing_terms);
    // Only Paid goes on past the switch; the other three kinds return. A priced capability that
    // reaches the invoke below therefore carries a proof.
    switch (paid.kind) {
      case flow::PayOutcome::Kind::Paid: {
        core::PaymentQuote q;
        q.quote = paid.quote_id.value_or("");
        // The signature bytes are copied as they are into the string, without a text encoding, so
        // it may hold zero bytes. Without a binding signature the field keeps its default.
        if (paid.binding_signature) q.signature = std::string(paid.binding_signature->begin(), paid.binding_signature->end());
        proof = std::move(q);
        break;
      }
      // This status differs from "requires_approval": there the capability lacks consent, here the
      // spending does. The quote id is written as an empty string when there is none, so the key
      // is present in both cases.
      case flow::PayOutcome::Kind::RequiresApproval: {
        json::Value doc(json::Object{});
        doc.set("approve_hint", paid.approve_hint);
        doc.set("cap_id", cap);
        doc.set("policy_reason", paid.policy_reason);
        doc.set("quote_id", paid.quote_id.value_or(""));
        doc.set("status", "requires_payment_approval");
        co_return written(doc);
      }
      case flow::PayOutcome::Kind::Denied:
        co_return gateway_error_doc(core::OrvDaemonError::denied(paid.message), true);
      // `retryable` has no key of its own in the document; it travels inside the message text.
      case flow::PayOutcome::Kind::Failed:
        co_return gateway_error_doc(
            core::OrvDaemonError::transport(std::string("payment flow unavailable (retryable=") +
                                            (paid.retryable ? "true" : "false") + "): " + paid.message),
            true);
    }
  }

  core::InvokeRequest request;
  request.provider = id.provider;
  request.capability = id.capability;
  // The arguments are moved only now, because validation needed them earlier and nothing below
  // reads them.
  request.arguments = std::move(args);
  // A priced, paid or credentialed tool must not run twice: only a call
  // that never left this node moves on to another provider.
  request.credentialed = d->pricing_terms.has_value() || proof.has_value() || d->credential_status != "none";
  request.payment_quote = std::move(proof);
  auto out = co_await s.gateway->invoke(std::move(request));
  if (!out) co_return gateway_error_doc(out.error(), true);
  co_return ok_doc(std::move(*out));
}

}  // namespace orv::py::mcp
