/*
 * Signs attestations, converts them to and from their wire form, and checks where they came from.
 * Signing and verification both rebuild the same byte string from the fields and hash it under a
 * label; the signature covers that digest, not the wire record. A received record therefore goes
 * through decode() first and check_origin() after, since decoding looks at form only and never at
 * the signature.
 */
#include "sensing/attestation.h"

#include "identity/entity_keypair.h"
#include "sensing/wire_elements.h"

namespace orv::sensing {

// Field order and widths here are part of what is signed: changing them makes existing signatures
// fail. The name is preceded by its length, so its bytes cannot be mistaken for those of the
// generation that follows.
std::vector<uint8_t> SensingAttestation::signing_input() const {
  std::vector<uint8_t> in;
  in.reserve(32 + 8 + 8 + 8 + name.size() + 8 + 1 + 3 + 17 + 8 + 16 + 32);
  in.insert(in.end(), interest_digest.begin(), interest_digest.end());
  append_u64_le(in, producer);
  append_u64_le(in, epoch);
  append_u64_le(in, name.size());
  in.insert(in.end(), name.begin(), name.end());
  append_u64_le(in, generation);
  in.push_back(static_cast<uint8_t>(verdict));
  // The normalised status is signed, not the raw one: kind 9 with detail 7 contributes 4, 0, 0.
  // The wire form also carries kind 4 without a detail, so the receiver rebuilds the same bytes
  // and the signature still verifies.
  in.push_back(status.wire_kind());
  in.push_back(static_cast<uint8_t>(status.wire_detail()));
  in.push_back(static_cast<uint8_t>(status.wire_detail() >> 8));
  append_optional_duration(in, validity);
  append_u64_le(in, sequence);
  append_u128_le(in, interval.total_nanos());
  in.insert(in.end(), owner_root.begin(), owner_root.end());
  return in;
}

Digest32 SensingAttestation::signing_digest() const { return derive_digest(kAttestationLabel, signing_input()); }

Result<std::vector<uint8_t>, size_t> SignedSensingAttestation::encode() const {
  const auto& a = attestation;
  std::vector<uint8_t> out;
  out.reserve(64 + a.name.size() + 96);
  codec::Writer w(out);
  w.bytes(a.interest_digest);
  w.u64(a.producer);
  w.u64(a.epoch);
  w.str(a.name);
  w.u64(a.generation);
  w.variant_index(static_cast<uint32_t>(a.verdict));
  w.variant_index(a.status.wire_kind());
  // Unlike the signing input, which always has two detail bytes, the record holds a detail for
  // kind 1 only. decode() reads it under the same condition; if the two differed, every later
  // field would be misread.
  if (a.status.wire_kind() == 1) w.u16(a.status.detail);
  wire::write_optional_duration(w, a.validity);
  w.u64(a.sequence);
  wire::write_duration(w, a.interval);
  w.bytes(a.owner_root);
  w.bytes(signature);
  if (!w.ok()) return fail(size_t{0});
  if (out.size() > kMaxSensingMessageBytes) return fail(out.size());
  return out;
}

Result<SignedSensingAttestation, WireRefusal> SignedSensingAttestation::decode(std::span<const uint8_t> in) {
  if (in.size() > kMaxSensingMessageBytes) return fail(WireRefusal::kTooLong);
  codec::Reader r(in);
  SignedSensingAttestation s;
  auto& a = s.attestation;
  ORV_SENSING_TAKE(a.interest_digest, wire::fixed_string<32>(r));
  ORV_SENSING_TAKE(a.producer, wire::uint(r));
  ORV_SENSING_TAKE(a.epoch, wire::uint(r));
  ORV_SENSING_TAKE(a.name, wire::text(r));
  ORV_SENSING_TAKE(a.generation, wire::uint(r));
  uint32_t verdict = 0;
  // The bound matches the three Verdict values, as the 6 below matches status kinds 0 to 5; a new
  // value needs its bound raised too.
  ORV_SENSING_TAKE(verdict, wire::variant(r, 3));
  a.verdict = static_cast<Verdict>(verdict);
  uint32_t state = 0;
  ORV_SENSING_TAKE(state, wire::variant(r, 6));
  a.status.kind = static_cast<uint8_t>(state);
  if (state == 1) ORV_SENSING_TAKE(a.status.detail, wire::short_uint(r));
  ORV_SENSING_TAKE(a.validity, wire::optional_duration(r));
  ORV_SENSING_TAKE(a.sequence, wire::uint(r));
  ORV_SENSING_TAKE(a.interval, wire::duration(r));
  ORV_SENSING_TAKE(a.owner_root, wire::fixed_string<32>(r));
  ORV_SENSING_TAKE(s.signature, wire::fixed_string<64>(r));
  // The signature does not cover bytes after the record, so they are refused rather than ignored.
  if (r.remaining() != 0) return fail(WireRefusal::kTrailingBytes);
  return s;
}

bool SignedSensingAttestation::verify(const identity::EntityId& producer_key) const {
  Digest32 digest = attestation.signing_digest();
  return identity::verify_detached(producer_key, digest, signature).has_value();
}

std::string AttestationSignError::to_string() const {
  if (kind == Kind::kNoSigningKey) return "no signing key: the identity holds only its public half";
  return "attestation producer " + std::to_string(attestation_producer) + " is not this node (" +
         std::to_string(own_node_id) + ")";
}

OriginCheck check_origin(const SignedSensingAttestation& attestation, const identity::EntityId& producer_key) {
  // A good signature alone only shows that this key signed. If the key derives node 9 and the
  // record names producer 7, the result is kNodeIdMismatch and the signature is not checked.
  if (identity::derive_node_id(producer_key) != attestation.attestation.producer) return OriginCheck::kNodeIdMismatch;
  return attestation.verify(producer_key) ? OriginCheck::kOk : OriginCheck::kBadSignature;
}

Result<SignedSensingAttestation, AttestationSignError> sign_attestation(const SensingAttestation& attestation,
                                                                        uint64_t own_node_id,
                                                                        const identity::EntityKeypair& keypair) {
  // own_node_id comes from the caller and is not compared with the keypair here; it must be the id
  // derived from that key, or check_origin() will reject the result.
  if (attestation.producer != own_node_id) {
    return fail(AttestationSignError{AttestationSignError::Kind::kNotOwnProducer, attestation.producer, own_node_id});
  }
  if (keypair.is_read_only()) {
    return fail(AttestationSignError{AttestationSignError::Kind::kNoSigningKey, attestation.producer, own_node_id});
  }
  Digest32 digest = attestation.signing_digest();
  auto sig = keypair.try_sign(digest);
  if (!sig) return fail(AttestationSignError{AttestationSignError::Kind::kNoSigningKey, attestation.producer, own_node_id});
  return SignedSensingAttestation{attestation, *sig};
}

}  // namespace orv::sensing
