// The signed-record convention every payment record follows: the record
// names itself in "object", carries an Ed25519 signature in "signature", and
// is signed over the canonical JSON of its serialized form without that
// top-level member. Unknown members are kept, written back and signed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_record.h"
#include "identity/entity_id.h"
#include "identity/entity_id_json.h"
#include "identity/entity_keypair.h"
#include "payments/envelope_error.h"

namespace orv::payments {

using identity::EntityId;
using identity::EntityKeypair;
using Signature64 = std::array<uint8_t, 64>;

// Members a reader does not know, by name, written back beside the known ones.
using ExtraMembers = std::map<std::string, json::Value>;

// The signed bytes: `serialized` must be an object; its top-level
// "signature" is dropped and the rest written canonically.
Result<std::string, EnvelopeError> envelope_signed_bytes(json::Value serialized);

// Signs for `signer`: the keypair must be the signer's, and hold its secret.
Result<Signature64, EnvelopeError> sign_envelope(const EntityKeypair& keypair, const EntityId& signer,
                                                 const json::Value& serialized);

// Unsigned, then the bytes' own failures, then BadSignature for a signer
// that is no curve point or a signature that fails strict verification.
Result<void, EnvelopeError> verify_envelope(const EntityId& signer, const std::optional<Signature64>& signature,
                                            const json::Value& serialized);

// Reads one record of type T from JSON text (whitespace around it only);
// reader failures become Canonicalize with the reader's positioned message.
template <class T>
Result<T, EnvelopeError> read_envelope(std::string_view text) {
  auto r = json::read<T>(text);
  if (!r) return fail(EnvelopeError::canonicalize(r.error().to_string()));
  return std::move(*r);
}

// The optional signature member: null or absent gives none; hex (either
// case) of exactly 64 bytes, else "signature must be 64 bytes".
struct SignatureField {
  std::optional<Signature64> value;
};
void decode_json(const json::Node& n, SignatureField& out);

// Signed records and pricing terms are JSON objects only (no array form):
// anything else is the reader's type error naming `expecting`; false then.
bool record_is_object(const json::Node& n, std::string_view expecting);

// Collects the members of an object node that are not in `known`.
ExtraMembers collect_extras(const json::Node& n, std::initializer_list<std::string_view> known);

// Writes `extras` into `object` (keys not already there).
void add_extras(json::Value& object, const ExtraMembers& extras);

std::string hex_lower(std::span<const uint8_t> bytes);

}  // namespace orv::payments
