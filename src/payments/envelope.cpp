/*
 * Signs and verifies payment records, and helps their decoders with the signature and with members
 * they do not know. sign_envelope and verify_envelope both take their bytes from
 * envelope_signed_bytes, so the two cannot disagree on what is covered. collect_extras sets
 * unknown members aside on reading and add_extras puts them back on writing, which has to happen
 * before signing or verifying for the signature to cover them.
 */
#include "payments/envelope.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/hash.h"
#include "common/hex.h"
#include "payments/canonical_json.h"

namespace orv::payments {

std::string hex_lower(std::span<const uint8_t> bytes) { return hex::encode(bytes); }

Result<std::string, EnvelopeError> envelope_signed_bytes(json::Value serialized) {
  json::Object* obj = serialized.as_object();
  if (obj == nullptr) return fail(EnvelopeError::canonicalize(kNotAnObject));
  // The value is this function's own copy, so the caller's record keeps its signature. A member of
  // that name deeper in the record is not removed and is signed.
  std::erase_if(*obj, [](const json::Member& m) { return m.key == "signature"; });
  return canonical_json(serialized);
}

Result<Signature64, EnvelopeError> sign_envelope(const EntityKeypair& keypair, const EntityId& signer,
                                                 const json::Value& serialized) {
  // Checked before the record is canonicalized, so a wrong keypair is reported even for a record
  // that could not be encoded.
  if (keypair.entity_id() != signer) return fail(EnvelopeError::signing_failed(kKeypairMismatch));
  auto bytes = envelope_signed_bytes(serialized);
  if (!bytes) return fail(std::move(bytes.error()));
  if (keypair.is_read_only()) return fail(EnvelopeError::signing_failed(kPublicOnly));
  auto sig = keypair.try_sign(hash::as_bytes(*bytes));
  if (!sig) return fail(EnvelopeError::signing_failed(sig.error().message));
  return *sig;
}

Result<void, EnvelopeError> verify_envelope(const EntityId& signer, const std::optional<Signature64>& signature,
                                            const json::Value& serialized) {
  if (!signature) return fail(EnvelopeError::unsigned_());
  auto bytes = envelope_signed_bytes(serialized);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!crypto::ed25519_public_key_valid(signer.bytes)) return fail(EnvelopeError::bad_signature());
  if (!crypto::ed25519_verify_strict(signer.bytes, hash::as_bytes(*bytes), *signature)) {
    return fail(EnvelopeError::bad_signature());
  }
  return {};
}

void decode_json(const json::Node& n, SignatureField& out) {
  if (n.value().is_null()) {
    out.value.reset();
    return;
  }
  const std::string* s = n.value().as_string();
  if (s == nullptr) {
    n.invalid_type("a string");
    return;
  }
  auto bytes = hex::decode(*s);
  if (!bytes) {
    n.custom(bytes.error());
    return;
  }
  // 64 bytes are 128 hex digits. The check must precede the copy, which would run past the fixed
  // array on longer input.
  if (bytes->size() != 64) {
    n.custom("signature must be 64 bytes");
    return;
  }
  Signature64 sig{};
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  out.value = sig;
}

bool record_is_object(const json::Node& n, std::string_view expecting) {
  if (n.value().is_object()) return true;
  n.invalid_type(expecting);
  return false;
}

ExtraMembers collect_extras(const json::Node& n, std::initializer_list<std::string_view> known) {
  ExtraMembers out;
  for (std::size_t i = 0; i < n.member_count(); ++i) {
    std::string_view key = n.member_key(i);
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    // If an unknown key occurs twice, the later value wins.
    out.insert_or_assign(std::string(key), n.member(i).as<json::Value>());
  }
  return out;
}

void add_extras(json::Value& object, const ExtraMembers& extras) {
  for (const auto& [k, v] : extras) {
    // A known member wins over an extra of the same name.
    if (object.find(k) == nullptr) object.set(k, v);
  }
}

}  // namespace orv::payments
