// The org admission proof: the value of a request's "orv-org-admission"
// header, and the signed intents it carries a signature over.
//
// Value, in the compact encoding (byte strings LEB128-length-prefixed):
// membership (156), dispatcher grant (185), optional capability grant
// (0, or 1 and 318 bytes), expires_at_ns (LEB128 u64), signature (64); the
// stream form adds the call shape (one raw byte, 1..3) and the 32-byte
// Noise handshake hash of the session the call rides. At most 1024 bytes.
// The unary decoder stops after the signature and ignores what follows; the
// stream decoder refuses any byte after the session binding.
//
// Intent digest material (304 bytes; 337 for streams): acting_org, entity,
// provider_org, provider, call_id (u64 LE), capability, expires_at_ns (u64
// LE), BLAKE3 of the membership, dispatcher grant and capability grant wire
// forms (zeros without a grant), the request digest; streams add shape and
// session binding. The digest is BLAKE3 key derivation over it under the
// org-call (15-byte) or org-stream-call (22-byte) label; the proof signature
// is ed25519 by the membership's member over that 32-byte digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "org/org_cert.h"
#include "org/org_grants.h"

namespace orv::org {

inline constexpr size_t kMaxProofLen = 1024;
inline constexpr uint64_t kMaxProofTtlSecs = 30;

struct StreamBinding {
  uint8_t shape = 0;            // 1..3
  Digest32 session_binding{};  // the session's Noise handshake hash
  friend bool operator==(const StreamBinding&, const StreamBinding&) = default;
};

struct OrgAdmissionProof {
  OrgCert membership;
  OrgDispatcherGrant dispatcher;
  std::optional<OrgCapabilityGrant> grant;
  uint64_t expires_at_ns = 0;
  Signature signature{};
  std::optional<StreamBinding> stream;  // present in the stream form

  // InvalidWireFormat when the value would exceed 1024 bytes.
  Result<std::vector<uint8_t>, OrgCertError> encode() const;
  // Any malformation (truncation, bad LEB128, a record of the wrong length
  // or refused by its decoder, an option tag other than 0/1, a shape outside
  // 1..3 is still decoded for the caller to judge) is an error.
  static Result<OrgAdmissionProof, OrgCertError> decode_unary(std::span<const uint8_t> value);
  static Result<OrgAdmissionProof, OrgCertError> decode_stream(std::span<const uint8_t> value);

  friend bool operator==(const OrgAdmissionProof&, const OrgAdmissionProof&) = default;
};

struct OrgCall {
  OrgId acting_org;
  EntityId entity;
  OrgId provider_org;
  EntityId provider;
  uint64_t call_id = 0;
  Digest32 capability{};
  uint64_t expires_at_ns = 0;
  Digest32 membership_hash{};
  Digest32 dispatcher_hash{};
  Digest32 grant_hash{};  // zeros without a capability grant
  Digest32 request_digest{};

  std::array<uint8_t, 304> material() const;
  Digest32 digest() const;
};

struct OrgStreamCall {
  OrgCall call;
  StreamBinding binding;

  std::array<uint8_t, 337> material() const;
  Digest32 digest() const;
};

// The intent a proof signs for a call: the three credential hashes come from
// the proof, the rest from the call and the provider.
OrgCall intent_for(const OrgAdmissionProof& proof, const OrgId& provider_org, const EntityId& provider,
                   uint64_t call_id, const Digest32& capability, const Digest32& request_digest);
// The unary or stream digest, by the proof's form.
Digest32 intent_digest(const OrgAdmissionProof& proof, const OrgCall& call);
// ed25519 by `entity` over the 32-byte digest; an unparsable key is invalid.
bool verify_signature(const EntityId& entity, const Digest32& digest, const Signature& signature);

std::string_view org_call_label() noexcept;
std::string_view org_stream_call_label() noexcept;

}  // namespace orv::org
