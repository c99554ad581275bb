/*
 * Turns the bodies of the quote and pay calls into JSON text and back, and holds the small text
 * conversions both ends need. Each to_json has a decode_json partner that reads the same keys, so
 * a key changed in one must change in the other. Pay outcomes are tagged by a status string found
 * by enum position, and the tag alone decides which other fields are written or read. Carried
 * bytes pass through b64 and unb64, which the records themselves do not call: they hold text that
 * is already encoded.
 */
#include "payments/flow/payment_wire.h"

#include <array>
#include <limits>

#include "common/base64.h"
#include "common/json.h"

namespace orv::payments::flow {

namespace {

std::string object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Object{};
  for (const auto& [k, val] : members) v.set(std::string(k), val);
  return json::to_string(v);
}

// Indexed by the numeric value of PayResponse::Kind, both when writing and when reading, so the
// order must match the enum. A new kind needs its string at the same position and a case in both
// switches below.
constexpr std::array<std::string_view, 7> kPayStatuses = {"served",    "pending_tier", "rejected", "invalidated",
                                                          "exception", "in_progress",  "failure"};

}  // namespace

std::string QuoteWireRequest::to_json() const {
  return object_of({{"request_b64", request_b64}, {"template_b64", template_b64}});
}
void decode_json(const json::Node& n, QuoteWireRequest& out) {
  // The number equals the count of fields read below; here and in the other decoders the two
  // change together.
  json::RecordReader r(n, "struct QuoteWireRequest", 2);
  out.request_b64 = r.required<std::string>("request_b64");
  out.template_b64 = r.required<std::string>("template_b64");
}

std::string QuoteWireResponse::to_json() const { return object_of({{"quote_b64", quote_b64}}); }
void decode_json(const json::Node& n, QuoteWireResponse& out) {
  json::RecordReader r(n, "struct QuoteWireResponse", 1);
  out.quote_b64 = r.required<std::string>("quote_b64");
}

std::string PayWireRequest::to_json() const {
  return object_of({{"quote_b64", quote_b64}, {"payload_b64", payload_b64}});
}
void decode_json(const json::Node& n, PayWireRequest& out) {
  json::RecordReader r(n, "struct PayWireRequest", 2);
  out.quote_b64 = r.required<std::string>("quote_b64");
  out.payload_b64 = r.required<std::string>("payload_b64");
}

// The index is not range-checked, so `k` must be one of the seven enumerators.
std::string_view status_text(PayResponse::Kind k) { return kPayStatuses[static_cast<size_t>(k)]; }

std::string PayResponse::to_json() const {
  json::Value v = json::Object{};
  v.set("status", status_text(kind));
  switch (kind) {
    case Kind::Served:
      v.set("billing_event", billing_event);
      // A missing transaction is written as an explicit null, so a served body has the key either
      // way; the decoder reads it as optional.
      v.set("transaction", transaction ? json::Value(*transaction) : json::Value(nullptr));
      break;
    case Kind::PendingTier:
      v.set("reached", reached);
      v.set("required", required);
      break;
    case Kind::Rejected:
    case Kind::Invalidated:
      v.set("reason", reason);
      break;
    case Kind::Exception:
      // The wire key "kind" carries exception_kind here, not the enum member `kind`, which travels
      // as "status".
      v.set("kind", exception_kind);
      break;
    case Kind::InProgress:
      break;
    case Kind::Failure:
      v.set("retryable", retryable);
      v.set("message", message);
      break;
  }
  return json::to_string(v);
}

void decode_json(const json::Node& n, PayResponse& out) {
  auto t = n.tagged("status", "internally tagged enum PayResponse", kPayStatuses);
  // Without a readable tag `out` keeps its former contents, since the reset comes only after this
  // check.
  if (!t) return;
  // Clears what an earlier variant left behind. Otherwise a reused object could keep an old
  // `reason`, and the defaulted operator== compares every field whatever the kind.
  out = PayResponse{};
  // The variant number is a position in kPayStatuses: "rejected" is at 2, which is Kind::Rejected.
  out.kind = static_cast<PayResponse::Kind>(t->variant);
  switch (out.kind) {
    case PayResponse::Kind::Served: {
      json::RecordReader r(t->content, "struct variant PayResponse::Served", 2);
      out.billing_event = r.required<std::string>("billing_event");
      out.transaction = r.optional<std::string>("transaction");
      break;
    }
    case PayResponse::Kind::PendingTier: {
      json::RecordReader r(t->content, "struct variant PayResponse::PendingTier", 2);
      out.reached = r.required<std::string>("reached");
      out.required = r.required<std::string>("required");
      break;
    }
    case PayResponse::Kind::Rejected: {
      json::RecordReader r(t->content, "struct variant PayResponse::Rejected", 1);
      out.reason = r.required<std::string>("reason");
      break;
    }
    case PayResponse::Kind::Invalidated: {
      json::RecordReader r(t->content, "struct variant PayResponse::Invalidated", 1);
      out.reason = r.required<std::string>("reason");
      break;
    }
    case PayResponse::Kind::Exception: {
      json::RecordReader r(t->content, "struct variant PayResponse::Exception", 1);
      out.exception_kind = r.required<std::string>("kind");
      break;
    }
    case PayResponse::Kind::InProgress:
      break;
    case PayResponse::Kind::Failure: {
      json::RecordReader r(t->content, "struct variant PayResponse::Failure", 2);
      out.retryable = r.required<bool>("retryable");
      out.message = r.required<std::string>("message");
      break;
    }
  }
}

std::string b64(std::string_view bytes) {
  // Pointer and size go together, so bytes with embedded zeros are encoded in full.
  return base64::encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

Result<std::string, std::string> unb64(std::string_view text) {
  auto d = base64::decode(text);
  if (!d) return fail(std::move(d.error()));
  // The result is raw bytes held in a string; it may contain zeros and is not checked to be UTF-8.
  return std::string(d->begin(), d->end());
}

Result<uint64_t, std::string> provider_node_of(std::string_view capability) {
  auto refuse = [&] {
    return fail("capability `" + std::string(capability) +
                "` has no resolvable provider node id — the mesh payment channel needs `<node_id>/<capability>`");
  };
  // With no slash find gives npos and substr takes the whole text, so a bare "42" names node 42
  // just as "42/echo" does.
  std::string_view id = capability.substr(0, capability.find('/'));
  unsigned base = 10;
  if (id.starts_with("0x")) {
    base = 16;
    id.remove_prefix(2);
  }
  // The plus is looked for after the prefix is gone: "0x+1f" reads as 31, while "+0x1f" stays
  // decimal and is refused at the 'x'.
  if (id.starts_with('+')) id.remove_prefix(1);
  // Catches "", "/echo", "+" and "0x/echo"; without it the loop would not run and they would all
  // name node 0.
  if (id.empty()) return refuse();
  uint64_t value = 0;
  for (char c : id) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return refuse();
    // Tests before multiplying, so the value cannot wrap round to another node's id. In decimal,
    // 1844674407370955161 followed by 5 gives exactly the 64-bit maximum and passes; followed by 6
    // the limit drops to 1844674407370955160 and it is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) return refuse();
    value = value * base + d;
  }
  return value;
}

std::string bad_request_text(std::string_view json_error) {
  return "typed handler: bad request body: invalid configuration: rpc codec decode: " + std::string(json_error);
}

std::string client_decode_text(std::string_view json_error) {
  return "client decode: invalid configuration: rpc codec decode: " + std::string(json_error);
}

}  // namespace orv::payments::flow
