/*
 * Reads, checks and writes the x402 documents. Reading goes through read_doc, which names the
 * document in its error, and then through validation steps whose order decides what is reported
 * when several things are wrong. Functions that return Carried keep the input text beside the
 * parsed value. Writers put keys in a fixed order and sort the members of free-form values;
 * recheck sends their output through the same reader, so values built in code meet the same rules
 * as received ones.
 */
#include "payments/x402_documents.h"

#include "common/base64.h"
#include "common/hash.h"
#include "payments/amount.h"

namespace orv::payments {

std::string X402DocumentError::to_string() const {
  switch (kind) {
    case Kind::Json:
      return "x402 document is not UTF-8 JSON: " + detail;
    case Kind::Validation:
      return "x402 document failed validation: " + detail;
    case Kind::UnsupportedVersion:
      return "unsupported x402Version " + std::to_string(read_version) + " (this build speaks " +
             std::to_string(kX402Version) + ")";
    case Kind::Base64:
      // Leaves the switch so that the return below serves this kind.
      break;
  }
  return "x402 carry is not valid base64: " + detail;
}

std::string base64_of(std::string_view bytes) { return base64::encode(hash::as_bytes(bytes)); }

Result<std::string, std::string> decode_carry(std::string_view b64) {
  auto r = base64::decode(b64);
  if (!r) return fail(std::move(r.error()));
  return std::string(r->begin(), r->end());
}

namespace {

// The document name is put before the parser's text, giving messages such as "x402 document is not
// UTF-8 JSON: PaymentPayload: missing field ...".
template <class T>
Result<T, X402DocumentError> read_doc(std::string_view bytes, std::string_view name) {
  auto r = json::read<T>(bytes);
  if (!r) return fail(X402DocumentError::json(std::string(name) + ": " + r.error().to_string()));
  return std::move(*r);
}

void write_optional_value(json::Writer& w, std::string_view key, const std::optional<json::Value>& v) {
  if (!v) return;
  w.key(key);
  // Free-form values have no prescribed key order; sorting makes equal values give equal text.
  w.value(*v, /*sorted_keys=*/true);
}

void write_requirements(json::Writer& w, const PaymentRequirements& r) {
  w.begin_object();
  w.key("scheme").value(r.scheme);
  w.key("network").value(r.network);
  // Written as amount even if the value was read from maxAmountRequired.
  w.key("amount").value(r.amount);
  w.key("asset").value(r.asset);
  w.key("payTo").value(r.pay_to);
  w.key("maxTimeoutSeconds").value(r.max_timeout_seconds);
  write_optional_value(w, "extra", r.extra);
  w.end_object();
}

}  // namespace

void decode_json(const json::Node& n, PaymentRequirements& out) {
  // One JSON object; the positional array form of other records is refused.
  if (!n.value().is_object()) {
    n.invalid_type("struct PaymentRequirements");
    return;
  }
  json::RecordReader r(n, "struct PaymentRequirements", 7);
  out.scheme = r.required<std::string>("scheme");
  out.network = r.required<std::string>("network");
  // Either name fills this field; a document with both is refused as a duplicate of amount.
  if (auto f = r.field("amount", json::Presence::Required, {"maxAmountRequired"})) out.amount = f->as<std::string>();
  out.asset = r.required<std::string>("asset");
  out.pay_to = r.required<std::string>("payTo");
  out.max_timeout_seconds = r.required<uint64_t>("maxTimeoutSeconds");
  // A null reads as absent, whereas an empty object is kept as a value.
  out.extra = r.optional<json::Value>("extra");
}

Result<Caip2Id, std::string> validate_network_caip2(std::string_view network) {
  auto r = parse_caip2(network);
  if (!r) return fail("PaymentRequirements.network: " + r.error().to_string());
  return std::move(*r);
}

// Stops at the first failure. Scheme, asset and payTo are tested for emptiness only, so a payTo of
// one space passes, and the timeout must be at least 1.
Result<void, std::string> PaymentRequirements::validate(const PaymentRequirements& r) {
  if (r.scheme.empty()) return fail(std::string("PaymentRequirements.scheme is empty"));
  if (auto n = validate_network_caip2(r.network); !n) return fail(std::move(n.error()));
  if (auto a = validate_amount_field(r.amount, "PaymentRequirements.amount"); !a) return fail(std::move(a.error()));
  if (r.asset.empty()) return fail(std::string("PaymentRequirements.asset is empty"));
  if (r.pay_to.empty()) return fail(std::string("PaymentRequirements.payTo is empty"));
  if (r.max_timeout_seconds == 0) return fail(std::string("PaymentRequirements.maxTimeoutSeconds must be positive"));
  return {};
}

Result<Carried<PaymentRequirements>, X402DocumentError> PaymentRequirements::from_json(std::string bytes) {
  auto r = read_doc<PaymentRequirements>(bytes, "PaymentRequirements");
  if (!r) return fail(std::move(r.error()));
  if (auto v = validate(*r); !v) return fail(X402DocumentError::validation(std::move(v.error())));
  // bytes is moved only here, after the reader, which saw it as a view, has finished.
  return Carried<PaymentRequirements>{std::move(bytes), std::move(*r)};
}

std::string PaymentRequirements::to_json() const {
  std::string out;
  json::Writer w(out);
  write_requirements(w, *this);
  return out;
}

// The carried bytes are the ones to_json writes, not those of a document the value may once have
// come from.
Result<Carried<PaymentRequirements>, X402DocumentError> PaymentRequirements::recheck(const PaymentRequirements& r) {
  return from_json(r.to_json());
}

void decode_json(const json::Node& n, PaymentPayload& out) {
  // No object check comes first, so the array form is accepted: [2,null,accepted,{}] reads with
  // extensions left off the end.
  json::RecordReader r(n, "struct PaymentPayload", 5);
  out.x402_version = r.required<uint64_t>("x402Version");
  out.resource = r.optional<json::Value>("resource");
  out.accepted = r.required<PaymentRequirements>("accepted");
  out.payload = r.required<json::Value>("payload");
  // Default presence is what allows the array form to stop after four elements; a null gives an
  // empty optional.
  if (auto f = r.field("extensions", json::Presence::Default)) {
    out.extensions = f->as<std::optional<json::Value>>();
  }
}

Result<Carried<PaymentPayload>, X402DocumentError> PaymentPayload::deserialize(std::string bytes) {
  auto r = read_doc<PaymentPayload>(bytes, "PaymentPayload");
  if (!r) return fail(std::move(r.error()));
  // The version is checked before the contents, so a version 1 document is reported as unsupported
  // even if its payload is also wrong.
  if (r->x402_version != kX402Version) return fail(X402DocumentError::version(r->x402_version));
  if (auto v = PaymentRequirements::validate(r->accepted); !v) {
    return fail(X402DocumentError::validation(std::move(v.error())));
  }
  if (!r->payload.is_object()) {
    return fail(X402DocumentError::validation("PaymentPayload.payload must be a scheme-specific object"));
  }
  return Carried<PaymentPayload>{std::move(bytes), std::move(*r)};
}

std::string PaymentPayload::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Writes the member as it stands, so recheck rejects a value whose version is not 2.
  w.key("x402Version").value(x402_version);
  write_optional_value(w, "resource", resource);
  w.key("accepted");
  write_requirements(w, accepted);
  w.key("payload").value(payload, /*sorted_keys=*/true);
  write_optional_value(w, "extensions", extensions);
  w.end_object();
  return out;
}

Result<Carried<PaymentPayload>, X402DocumentError> PaymentPayload::recheck(const PaymentPayload& p) {
  return deserialize(p.to_json());
}

void decode_json(const json::Node& n, PaymentRequired& out) {
  json::RecordReader r(n, "struct PaymentRequired", 5);
  out.x402_version = r.required<uint64_t>("x402Version");
  out.error = r.optional<std::string>("error");
  out.resource = r.optional<json::Value>("resource");
  if (auto f = r.field("accepts", json::Presence::Required)) {
    out.accepts = f->as<std::vector<PaymentRequirements>>();
    // Copies each entry's own text into a string, since the decoded input is gone once
    // validate_payment_required returns. accepts_raw[i] belongs to accepts[i], so code that
    // changes one list must change the other.
    for (std::size_t i = 0; i < f->size(); ++i) out.accepts_raw.emplace_back(f->element(i).source());
  }
  out.extensions = r.optional<json::Value>("extensions");
}

Result<PaymentRequired, std::string> validate_payment_required(Result<std::string, std::string> decoded) {
  if (!decoded) return fail(std::move(decoded.error()));
  auto r = read_doc<PaymentRequired>(*decoded, "PaymentRequired");
  if (!r) return fail(r.error().to_string());
  if (r->x402_version != kX402Version) return fail(X402DocumentError::version(r->x402_version).to_string());
  // Needs its own check, because the loop below would let an empty list pass.
  if (r->accepts.empty()) {
    return fail(X402DocumentError::validation("PaymentRequired with an empty accepts[] demands nothing payable")
                    .to_string());
  }
  for (const auto& entry : r->accepts) {
    // One bad entry rejects the whole demand, even if others could be paid.
    if (auto v = PaymentRequirements::validate(entry); !v) {
      return fail(X402DocumentError::validation(std::move(v.error())).to_string());
    }
  }
  return std::move(*r);
}

void decode_json(const json::Node& n, SettlementResponse& out) {
  if (!n.value().is_object()) {
    n.invalid_type("struct SettlementResponse");
    return;
  }
  json::RecordReader r(n, "struct SettlementResponse", 7);
  out.success = r.required<bool>("success");
  out.transaction = r.required<std::string>("transaction");
  out.network = r.required<std::string>("network");
  out.amount = r.optional<std::string>("amount");
  out.payer = r.optional<std::string>("payer");
  out.extensions = r.optional<json::Value>("extensions");
  out.error_reason = r.optional<std::string>("errorReason");
}

Result<void, std::string> SettlementResponse::validate(const SettlementResponse& r) {
  if (auto n = parse_caip2(r.network); !n) return fail("SettlementResponse.network: " + n.error().to_string());
  // A failed settle may have no transaction; network is checked in both cases and comes first.
  if (r.success && r.transaction.empty()) {
    return fail(std::string("SettlementResponse.transaction is empty on a successful settle"));
  }
  if (r.amount) {
    if (auto a = validate_amount_field(*r.amount, "SettlementResponse.amount"); !a) return fail(std::move(a.error()));
  }
  return {};
}

Result<Carried<SettlementResponse>, X402DocumentError> SettlementResponse::deserialize(std::string text) {
  auto r = read_doc<SettlementResponse>(text, "SettlementResponse");
  if (!r) return fail(std::move(r.error()));
  if (auto v = validate(*r); !v) return fail(X402DocumentError::validation(std::move(v.error())));
  return Carried<SettlementResponse>{std::move(text), std::move(*r)};
}

std::string SettlementResponse::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("success").value(success);
  // A failed response always carries errorReason, as null when no reason is set; a successful one
  // drops it even if set.
  if (!success) {
    w.key("errorReason");
    if (error_reason) w.value(*error_reason);
    else w.null();
  }
  w.key("transaction").value(transaction);
  w.key("network").value(network);
  // payer and extensions are read but not written, so this text does not stand in for the bytes
  // held in Carried.
  if (amount) w.key("amount").value(*amount);
  w.end_object();
  return out;
}

}  // namespace orv::payments
