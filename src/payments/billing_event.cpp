/*
 * Derives the identifiers of a billing event, maps it to and from JSON, and signs and verifies it
 * with the payee as signer. Signing, verifying and the canonical text all start from serialize, so
 * its output decides which content counts. The decoder accepts identifiers as given;
 * parse_and_verify recomputes both of them and then checks the signature.
 */
#include "payments/billing_event.h"

#include "payments/canonical_json.h"
#include "payments/labelled_hash.h"
#include "payments/labels.h"

namespace orv::payments {

// Hashes the raw 32-byte ids, not their hex form. Amount, network and time take no part, so two
// events for one quote that differ only in amount share a key and an event id, and
// BillingLog::read_events keeps the first.
std::string idempotency_key_for(const EntityId& payer, const EntityId& payee, std::string_view capability,
                                std::string_view quote_id) {
  std::string_view a(reinterpret_cast<const char*>(payer.data()), 32);
  std::string_view b(reinterpret_cast<const char*>(payee.data()), 32);
  return derive_labelled_hash(labels::kIdempotency, {a, b, capability, quote_id});
}

std::string billing_event_id_for(std::string_view idempotency_key) {
  std::string input(labels::kBillingEventId);
  input += idempotency_key;
  return blake3_hex(input);
}

void decode_json(const json::Node& n, BillingEvent& out) {
  if (!record_is_object(n, "struct BillingEvent")) return;
  json::RecordReader r(n, "struct BillingEvent", 15);
  out.object = r.required<std::string>("object");
  out.billing_event_id = r.required<std::string>("billing_event_id");
  out.idempotency_key = r.required<std::string>("idempotency_key");
  out.capability = r.required<std::string>("capability");
  out.invocation_id = r.optional<std::string>("invocation_id");
  out.quote_id = r.required<std::string>("quote_id");
  out.transaction = r.optional<std::string>("transaction");
  out.verification_ref = r.optional<std::string>("verification_ref");
  out.payer = r.required<EntityId>("payer");
  out.payee = r.required<EntityId>("payee");
  out.network = r.required<std::string>("network");
  out.asset = r.required<std::string>("asset");
  out.amount = r.required<Amount>("amount").value;
  out.occurred_at_ns = r.required<uint64_t>("occurred_at_ns");
  out.signature = r.or_default<SignatureField>("signature").value;
  // Repeats the names read above. A new member belongs in the reads, in this list and in
  // serialize.
  out.extras = collect_extras(n, {"object", "billing_event_id", "idempotency_key", "capability", "invocation_id",
                                  "quote_id", "transaction", "verification_ref", "payer", "payee", "network", "asset",
                                  "amount", "occurred_at_ns", "signature"});
}

json::Value BillingEvent::serialize() const {
  json::Value v = json::Object{};
  v.set("object", object);
  v.set("billing_event_id", billing_event_id);
  v.set("idempotency_key", idempotency_key);
  v.set("capability", capability);
  if (invocation_id) v.set("invocation_id", *invocation_id);
  v.set("quote_id", quote_id);
  if (transaction) v.set("transaction", *transaction);
  if (verification_ref) v.set("verification_ref", *verification_ref);
  v.set("payer", payer.to_hex());
  v.set("payee", payee.to_hex());
  v.set("network", network);
  v.set("asset", asset);
  // A decimal string, because many JSON readers hold numbers as doubles and lose digits above
  // 2^53.
  v.set("amount", amount_to_decimal_string(amount));
  v.set("occurred_at_ns", occurred_at_ns);
  if (signature) v.set("signature", hex_lower(*signature));
  add_extras(v, extras);
  return v;
}

Result<std::string, EnvelopeError> BillingEvent::canonical_bytes() const { return envelope_signed_bytes(serialize()); }
Result<std::string, EnvelopeError> BillingEvent::to_canonical_text() const { return canonical_json(serialize()); }
Result<void, EnvelopeError> BillingEvent::verify_signature() const { return verify_envelope(payee, signature, serialize()); }

// The id and key are not derived here: set them and the other members first, since a later change
// leaves a signature over the old content. On failure the previous signature stays in place.
Result<void, EnvelopeError> BillingEvent::sign(const EntityKeypair& keypair) {
  auto sig = sign_envelope(keypair, payee, serialize());
  if (!sig) return fail(std::move(sig.error()));
  signature = *sig;
  return {};
}

Result<BillingEvent, EnvelopeError> BillingEvent::deserialize(std::string_view text) {
  return read_envelope<BillingEvent>(text);
}

Result<BillingEvent, EnvelopeError> BillingEvent::parse_and_verify(std::string_view text) {
  auto e = deserialize(text);
  if (!e) return fail(std::move(e.error()));
  if (auto t = check_envelope_object_tag(kBillingSchema, e->object); !t) {
    return fail(EnvelopeError::tag_mismatch(std::move(t.error())));
  }
  // The id must follow from the key, and below the key from the event's own scope. Without the
  // second test, a matching id and key could be taken over from another quote's event.
  if (billing_event_id_for(e->idempotency_key) != e->billing_event_id) {
    return fail(EnvelopeError::field_invalid("billing_event_id does not derive from the idempotency key"));
  }
  if (idempotency_key_for(e->payer, e->payee, e->capability, e->quote_id) != e->idempotency_key) {
    return fail(EnvelopeError::field_invalid(
        "idempotency_key does not derive from the event's own {payer, payee, capability, quote} scope"));
  }
  if (auto s = e->verify_signature(); !s) return fail(std::move(s.error()));
  return std::move(*e);
}

}  // namespace orv::payments
