/*
 * Converts admission proofs to and from their header value and computes the digest that a proof's
 * signature covers. Both public decoders run through one local decode, which reads fields in
 * exactly the order encode writes them. For signing or verifying, intent_for collects a proof and
 * the call's details into an OrgCall, material lays that out at fixed offsets, and intent_digest
 * hashes it in unary or stream form. The functions share no mutable state.
 */
#include "org/admission_proof.h"

#include <cstring>

#include "common/codec.h"
#include "common/hash.h"
#include "identity/entity_keypair.h"
#include "subnet/bytes.h"

namespace orv::org {
namespace {

using subnet::store_le;

// The label is the key-derivation context, so a unary and a stream digest come from separate
// domains. Editing either string changes the digests made under it, and signatures over the old
// ones stop verifying.
constexpr std::string_view kOrgCallLabel = "orv-org-call-v1";
constexpr std::string_view kOrgStreamCallLabel = "orv-org-stream-call-v1";
static_assert(kOrgCallLabel.size() == 15 && kOrgStreamCallLabel.size() == 22);

OrgCertError malformed() { return OrgCertError(OrgCertErrorKind::InvalidWireFormat); }

// Each step returns at the first failure. Framing errors become InvalidWireFormat, while an error
// from a record's own decoder is passed on unchanged.
Result<OrgAdmissionProof, OrgCertError> decode(std::span<const uint8_t> value, bool stream_form) {
  codec::Reader r(value);
  OrgAdmissionProof p;
  auto m = r.bytes_view();
  if (!m) return fail(malformed());
  auto membership = OrgCert::decode(*m);
  if (!membership) return fail(membership.error());
  p.membership = *membership;
  auto d = r.bytes_view();
  if (!d) return fail(malformed());
  auto dispatcher = OrgDispatcherGrant::decode(*d);
  if (!dispatcher) return fail(dispatcher.error());
  p.dispatcher = *dispatcher;
  auto tag = r.u8();
  // The tag decides whether a grant record follows, so a value above 1 leaves the rest of the
  // layout undefined and is refused.
  if (!tag || *tag > 1) return fail(malformed());
  if (*tag == 1) {
    auto g = r.bytes_view();
    if (!g) return fail(malformed());
    auto grant = OrgCapabilityGrant::decode(*g);
    if (!grant) return fail(grant.error());
    p.grant = *grant;
  }
  auto expires = r.u64();
  if (!expires) return fail(malformed());
  p.expires_at_ns = *expires;
  auto sig = r.bytes_view();
  // The signature is length-prefixed on the wire although its size is fixed; the check has to
  // precede the 64-byte copy below.
  if (!sig || sig->size() != 64) return fail(malformed());
  std::memcpy(p.signature.data(), sig->data(), 64);
  if (!stream_form) return p;
  auto shape = r.u8();
  if (!shape) return fail(malformed());
  StreamBinding b;
  b.shape = *shape;
  if (auto ok = r.fixed(b.session_binding); !ok) return fail(malformed());
  // Refusing leftovers gives the stream form one exact end: a single byte after the 32-byte
  // binding fails here.
  if (r.remaining() != 0) return fail(malformed());
  p.stream = b;
  return p;
}

}  // namespace

std::string_view org_call_label() noexcept { return kOrgCallLabel; }
std::string_view org_stream_call_label() noexcept { return kOrgStreamCallLabel; }

Result<std::vector<uint8_t>, OrgCertError> OrgAdmissionProof::encode() const {
  std::vector<uint8_t> out;
  // The longest value with the documented record sizes is 158 + 187 + 1 + 320 + 10 + 65 + 33 = 774
  // bytes, so this one reservation covers it.
  out.reserve(kMaxProofLen);
  {
    codec::Writer w(out);
    w.bytes(membership.encode());
    w.bytes(dispatcher.encode());
    if (grant) {
      w.u8(1);
      w.bytes(grant->encode());
    } else {
      w.u8(0);
    }
    w.u64(expires_at_ns);
    w.bytes(signature);
    if (stream) {
      w.u8(stream->shape);
      w.fixed(stream->session_binding);
    }
  }
  if (out.size() > kMaxProofLen) return fail(malformed());
  return out;
}

Result<OrgAdmissionProof, OrgCertError> OrgAdmissionProof::decode_unary(std::span<const uint8_t> value) {
  return decode(value, false);
}

Result<OrgAdmissionProof, OrgCertError> OrgAdmissionProof::decode_stream(std::span<const uint8_t> value) {
  return decode(value, true);
}

// Every field has a fixed width and offset, so no length prefixes are needed to keep two different
// calls from giving the same bytes. Moving a field changes the digest and must be done by signer
// and verifier together.
std::array<uint8_t, 304> OrgCall::material() const {
  std::array<uint8_t, 304> m{};
  uint8_t* p = m.data();
  std::memcpy(p, acting_org.data(), 32);
  std::memcpy(p + 32, entity.data(), 32);
  std::memcpy(p + 64, provider_org.data(), 32);
  std::memcpy(p + 96, provider.data(), 32);
  store_le(p + 128, call_id);
  std::memcpy(p + 136, capability.data(), 32);
  store_le(p + 168, expires_at_ns);
  std::memcpy(p + 176, membership_hash.data(), 32);
  std::memcpy(p + 208, dispatcher_hash.data(), 32);
  std::memcpy(p + 240, grant_hash.data(), 32);
  std::memcpy(p + 272, request_digest.data(), 32);
  return m;
}

Digest32 OrgCall::digest() const { return subnet::derive_key(kOrgCallLabel, material()); }

std::array<uint8_t, 337> OrgStreamCall::material() const {
  std::array<uint8_t, 337> m{};
  auto head = call.material();
  // The unary material fills bytes 0 to 303 unchanged; the shape takes byte 304 and the binding
  // bytes 305 to 336.
  std::memcpy(m.data(), head.data(), head.size());
  m[304] = binding.shape;
  std::memcpy(m.data() + 305, binding.session_binding.data(), 32);
  return m;
}

Digest32 OrgStreamCall::digest() const { return subnet::derive_key(kOrgStreamCallLabel, material()); }

OrgCall intent_for(const OrgAdmissionProof& proof, const OrgId& provider_org, const EntityId& provider,
                   uint64_t call_id, const Digest32& capability, const Digest32& request_digest) {
  OrgCall c;
  // The acting org is read from the dispatcher grant and the entity from the membership, so
  // neither is a separate argument.
  c.acting_org = proof.dispatcher.org;
  c.entity = proof.membership.member;
  c.provider_org = provider_org;
  c.provider = provider;
  c.call_id = call_id;
  c.capability = capability;
  c.expires_at_ns = proof.expires_at_ns;
  c.membership_hash = hash::blake3(proof.membership.encode());
  c.dispatcher_hash = hash::blake3(proof.dispatcher.encode());
  // Without a grant the hash keeps its zero default, which is signed too; adding or dropping a
  // grant later changes the digest.
  if (proof.grant) c.grant_hash = hash::blake3(proof.grant->encode());
  c.request_digest = request_digest;
  return c;
}

Digest32 intent_digest(const OrgAdmissionProof& proof, const OrgCall& call) {
  if (proof.stream) return OrgStreamCall{call, *proof.stream}.digest();
  return call.digest();
}

bool verify_signature(const EntityId& entity, const Digest32& digest, const Signature& signature) {
  return identity::verify_detached(entity, digest, signature).has_value();
}

}  // namespace orv::org
