/*
 * Builds, signs, reads and writes quote requests. build() fills every member before signing the
 * serialized form, and verify_signature() serializes again to check against the caller named in
 * the request. Decoding and signature checking are separate calls, so a request from deserialize()
 * has not been verified yet.
 */
#include "payments/quote_request.h"

#include "payments/labelled_hash.h"
#include "payments/labels.h"

namespace orv::payments {

void decode_json(const json::Node& n, QuoteRequest& out) {
  if (!record_is_object(n, "struct QuoteRequest")) return;
  // The 10 equals the number of members read below.
  json::RecordReader r(n, "struct QuoteRequest", 10);
  out.object = r.required<std::string>("object");
  out.provider = r.required<EntityId>("provider");
  out.caller = r.required<EntityId>("caller");
  out.capability = r.required<std::string>("capability");
  out.template_hash = r.required<std::string>("template_hash");
  out.issued_at_ns = r.required<uint64_t>("issued_at_ns");
  out.expires_at_ns = r.required<uint64_t>("expires_at_ns");
  out.nonce = r.required<std::string>("nonce");
  out.input_hash = r.optional<std::string>("input_hash");
  out.signature = r.or_default<SignatureField>("signature").value;
  out.extras = collect_extras(n, {"object", "provider", "caller", "capability", "template_hash", "issued_at_ns",
                                  "expires_at_ns", "nonce", "input_hash", "signature"});
}

json::Value QuoteRequest::serialize() const {
  json::Value v = json::Object{};
  v.set("object", object);
  v.set("provider", provider.to_hex());
  v.set("caller", caller.to_hex());
  v.set("capability", capability);
  v.set("template_hash", template_hash);
  v.set("issued_at_ns", issued_at_ns);
  v.set("expires_at_ns", expires_at_ns);
  v.set("nonce", nonce);
  // An absent input_hash is left out rather than written as null.
  if (input_hash) v.set("input_hash", *input_hash);
  if (signature) v.set("signature", hex_lower(*signature));
  add_extras(v, extras);
  return v;
}

Result<std::string, EnvelopeError> QuoteRequest::canonical_bytes() const { return envelope_signed_bytes(serialize()); }
Result<void, EnvelopeError> QuoteRequest::verify_signature() const { return verify_envelope(caller, signature, serialize()); }
Result<QuoteRequest, EnvelopeError> QuoteRequest::deserialize(std::string_view text) {
  return read_envelope<QuoteRequest>(text);
}

Result<QuoteRequest, EnvelopeError> QuoteRequest::build(const EntityKeypair& caller, const EntityId& provider,
                                                        std::string capability, std::string_view template_bytes,
                                                        uint64_t now_ns, std::atomic<uint64_t>& counter,
                                                        std::optional<std::string> input_hash) {
  QuoteRequest q;
  q.provider = provider;
  q.caller = caller.entity_id();
  q.capability = std::move(capability);
  // Only the hash of the template travels in the request; the bytes themselves also feed the
  // nonce.
  q.template_hash = blake3_hex(template_bytes);
  q.issued_at_ns = now_ns;
  // Tests before adding, so the sum cannot wrap: a now_ns of 1,000 gives 30,000,001,000, and one
  // within 30 s of the maximum gives UINT64_MAX.
  q.expires_at_ns = now_ns > UINT64_MAX - kQuoteRequestLifetimeNs ? UINT64_MAX : now_ns + kQuoteRequestLifetimeNs;
  // Relaxed order is enough because only the distinctness of the values matters. Two requests
  // built from one counter at the same now_ns still hash different input.
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string_view id(reinterpret_cast<const char*>(q.caller.data()), 32);
  q.nonce = derive_labelled_hash(labels::kQuoteRequestNonce, {id, q.capability, template_bytes, le64(now_ns), le64(n)});
  q.input_hash = std::move(input_hash);
  // Signing comes last, since nonce, times and input_hash must already be in the serialized form.
  // On failure the error is returned and no unsigned request gets out.
  auto sig = sign_envelope(caller, q.caller, q.serialize());
  if (!sig) return fail(std::move(sig.error()));
  q.signature = *sig;
  return q;
}

}  // namespace orv::payments
