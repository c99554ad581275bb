/*
 * Reads, writes, derives and checks quotes. On the issuing side build_quote fills the parts and
 * then both derived members, after which sign() attaches a signature over the serialized form. On
 * the receiving side parse_and_verify decodes the text, then checks the object tag, the derived
 * members and the signature, stopping at the first failure. Changing a hashed field after
 * build_quote leaves the stored hashes stale, and check_ids then refuses the quote.
 */
#include "payments/payment_quote.h"

#include "common/base64.h"
#include "payments/canonical_json.h"
#include "payments/labelled_hash.h"
#include "payments/labels.h"

namespace orv::payments {

// Decodes in two steps, base64 text to bytes and bytes to requirements. A failure in either is
// reported on the node and leaves out untouched.
void decode_json(const json::Node& n, CarriedRequirementsField& out) {
  const std::string* s = n.value().as_string();
  if (s == nullptr) {
    n.invalid_type("a string");
    return;
  }
  auto bytes = decode_carry(*s);
  if (!bytes) {
    n.custom(X402DocumentError::base64(bytes.error()).to_string());
    return;
  }
  auto carried = PaymentRequirements::from_json(std::move(*bytes));
  if (!carried) {
    n.custom(carried.error().to_string());
    return;
  }
  out.value = std::move(*carried);
}

void decode_json(const json::Node& n, PaymentQuote& out) {
  if (!record_is_object(n, "struct PaymentQuote")) return;
  // The 12 equals the number of members read below; keep it, the reads and the name list for the
  // extras in step when adding a field.
  json::RecordReader r(n, "struct PaymentQuote", 12);
  out.object = r.required<std::string>("object");
  out.quote_id = r.required<std::string>("quote_id");
  out.provider = r.required<EntityId>("provider");
  out.caller = r.required<EntityId>("caller");
  out.capability = r.required<std::string>("capability");
  out.input_hash = r.optional<std::string>("input_hash");
  out.requirements = r.required<CarriedRequirementsField>("requirements").value;
  out.asset_registry = r.required<RegistryRef>("asset_registry");
  out.issued_at_ns = r.required<uint64_t>("issued_at_ns");
  out.expires_at_ns = r.required<uint64_t>("expires_at_ns");
  out.terms_hash = r.required<std::string>("terms_hash");
  // A missing signature is not a decode error, so an unsigned quote can still be read.
  out.signature = r.or_default<SignatureField>("signature").value;
  out.extras = collect_extras(n, {"object", "quote_id", "provider", "caller", "capability", "input_hash",
                                  "requirements", "asset_registry", "issued_at_ns", "expires_at_ns", "terms_hash",
                                  "signature"});
}

Result<PaymentQuote, EnvelopeError> PaymentQuote::deserialize(std::string_view json_text) {
  return read_envelope<PaymentQuote>(json_text);
}

json::Value PaymentQuote::serialize() const {
  json::Value v = json::Object{};
  v.set("object", object);
  v.set("quote_id", quote_id);
  v.set("provider", provider.to_hex());
  v.set("caller", caller.to_hex());
  v.set("capability", capability);
  if (input_hash) v.set("input_hash", *input_hash);
  // Written from the carried raw bytes, not re-encoded from the parsed requirements:
  // derive_terms_hash covers those exact bytes, and another spelling of the same JSON would change
  // the hash.
  v.set("requirements", base64_of(requirements.raw));
  v.set("asset_registry", asset_registry.to_json());
  v.set("issued_at_ns", issued_at_ns);
  v.set("expires_at_ns", expires_at_ns);
  v.set("terms_hash", terms_hash);
  if (signature) v.set("signature", hex_lower(*signature));
  add_extras(v, extras);
  return v;
}

Result<std::string, EnvelopeError> PaymentQuote::canonical_bytes() const { return envelope_signed_bytes(serialize()); }

Result<std::string, EnvelopeError> PaymentQuote::to_canonical_text() const { return canonical_json(serialize()); }

// An absent input_hash is hashed as an empty string, so absent and empty give the same result.
// Provider, caller and times are left out here.
std::string PaymentQuote::derive_terms_hash() const {
  return derive_labelled_hash(labels::kQuoteTerms, {kQuoteSchema, capability, input_hash.value_or(std::string()),
                                                    requirements.raw, asset_registry.version, asset_registry.hash});
}

// Uses the stored terms_hash, which must therefore be set first. Through it the id depends on the
// terms as well as on both parties and the issue time; expires_at_ns enters neither hash and is
// covered by the signature instead.
std::string PaymentQuote::derive_quote_id() const {
  std::string_view p(reinterpret_cast<const char*>(provider.data()), 32);
  std::string_view c(reinterpret_cast<const char*>(caller.data()), 32);
  return derive_labelled_hash(labels::kQuoteId, {p, c, terms_hash, le64(issued_at_ns)});
}

Result<void, EnvelopeError> PaymentQuote::check_ids() const {
  // Equal times are refused too: issued 100 with expiry 100 fails, expiry 101 passes.
  if (expires_at_ns <= issued_at_ns) return fail(EnvelopeError::field_invalid("quote expires before (or at) issuance"));
  std::string terms = derive_terms_hash();
  if (terms != terms_hash) {
    return fail(EnvelopeError::field_invalid("terms_hash mismatch: envelope says " + terms_hash + ", content derives " +
                                             terms));
  }
  // terms_hash is known to match the content by now, so a mismatch here points to the provider,
  // caller, issue time or the id itself.
  std::string id = derive_quote_id();
  if (id != quote_id) {
    return fail(EnvelopeError::field_invalid("quote_id mismatch: envelope says " + quote_id + ", content derives " + id));
  }
  return {};
}

Result<void, EnvelopeError> PaymentQuote::verify_signature() const {
  return verify_envelope(provider, signature, serialize());
}

// The stored signature is replaced only on success. Set all other members before calling, since
// the signature is made over serialize().
Result<void, EnvelopeError> PaymentQuote::sign(const EntityKeypair& keypair) {
  auto sig = sign_envelope(keypair, provider, serialize());
  if (!sig) return fail(std::move(sig.error()));
  signature = *sig;
  return {};
}

// No clock is read here, so a quote past its expires_at_ns still passes; only the order of its two
// times is checked.
Result<PaymentQuote, EnvelopeError> PaymentQuote::parse_and_verify(std::string_view json_text) {
  auto q = deserialize(json_text);
  if (!q) return fail(std::move(q.error()));
  if (auto t = check_envelope_object_tag(kQuoteSchema, q->object); !t) {
    return fail(EnvelopeError::tag_mismatch(std::move(t.error())));
  }
  if (auto c = q->check_ids(); !c) return fail(std::move(c.error()));
  if (auto s = q->verify_signature(); !s) return fail(std::move(s.error()));
  return std::move(*q);
}

PaymentQuote build_quote(const EntityId& provider, const EntityId& caller, std::string capability,
                         std::optional<std::string> input_hash, Carried<PaymentRequirements> requirements,
                         RegistryRef registry, uint64_t issued_at_ns, uint64_t expires_at_ns) {
  PaymentQuote q;
  q.provider = provider;
  q.caller = caller;
  q.capability = std::move(capability);
  q.input_hash = std::move(input_hash);
  q.requirements = std::move(requirements);
  q.asset_registry = std::move(registry);
  q.issued_at_ns = issued_at_ns;
  q.expires_at_ns = expires_at_ns;
  // This must precede derive_quote_id, which reads the member set here.
  q.terms_hash = q.derive_terms_hash();
  q.quote_id = q.derive_quote_id();
  return q;
}

// The signature goes out as an array of numbers, not as hex: bytes 0x01 and 0xff become [1,255],
// and an empty span becomes [].
json::Value task_payment_proof(std::string_view quote_id, std::span<const uint8_t> binding_sig) {
  json::Array sig;
  for (uint8_t b : binding_sig) sig.emplace_back(b);
  json::Value v = json::Object{};
  v.set("quote_id", quote_id);
  v.set("binding_sig", std::move(sig));
  return v;
}

}  // namespace orv::payments
