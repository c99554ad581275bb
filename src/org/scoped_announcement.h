// Org-scoped announcements: signed records whose capability set is sealed
// (XChaCha20-Poly1305) to one audience, so that any peer can check who
// signed it, for which org and until when, and only holders of the
// audience's sealing key can read what it offers.
//
// Record (integers little-endian): 0 version (1), 1 signer (32),
// 33 owner_org (32), 65 owner_cert (156), 221 discovery_id (32),
// 253 grant_id (32, zero for the owner audience), 285 version (u64),
// 293 expires_at (u64, Unix seconds), 301 nonce (24), 325 ciphertext length
// (u16), 327 ciphertext. A frame is the record followed by the signer's
// ed25519 signature over the 21-byte scoped-announcement label and the
// record. The associated data of the seal (144 bytes) is signer, owner_org,
// discovery_id, grant_id, version and expires_at.
//
// Sealed plaintext: the body's length (u16), the body, zeros up to a
// multiple of 256 bytes; at most 5737 bytes framed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "identity/entity_keypair.h"
#include "org/org_cert.h"

namespace orv::org {

inline constexpr size_t kMaxFramedPlaintext = 5737;
inline constexpr size_t kMinCiphertext = 16;
inline constexpr size_t kMaxCiphertext = 5753;
inline constexpr std::string_view kNonceFatal =
    "FATAL: scoped-announcement nonce getrandom failure ({}); aborting to avoid nonce reuse";

enum class ScopedAnnouncementErrorKind : uint8_t { BodyTooLarge, SealFailed, NoSigningKey };

struct ScopedAnnouncementError : AreaError<ScopedAnnouncementErrorKind> {
  size_t framed = 0;  // BodyTooLarge
};

struct OrgScopedAnnouncement {
  std::vector<uint8_t> ciphertext;
  EntityId signer;
  OrgId owner_org;
  OrgCert owner_cert;
  Digest32 discovery_id{};
  Digest32 grant_id{};
  uint64_t version = 0;
  uint64_t expires_at = 0;
  std::array<uint8_t, 24> nonce{};
  Signature signature{};

  // Seals `body` to the audience and signs the record.
  static Result<OrgScopedAnnouncement, ScopedAnnouncementError> sign(
      const identity::EntityKeypair& keypair, const OrgId& owner_org, const OrgCert& owner_cert,
      const Digest32& discovery_id, const Digest32& grant_id, const SecretKey32& sealing_key, uint64_t version,
      uint64_t expires_at, std::span<const uint8_t> body);

  // A frame (record and signature): version 1, a ciphertext of 16..5753
  // bytes matching its length field; none otherwise.
  static std::optional<OrgScopedAnnouncement> decode_frame(std::span<const uint8_t> frame);
  std::vector<uint8_t> encode_frame() const;
  // The record bytes, without the signature.
  std::vector<uint8_t> write_fields() const;
  // The label followed by the record bytes.
  std::vector<uint8_t> signing_payload() const;
  bool signature_valid() const;
  std::array<uint8_t, 144> associated_data() const;
  // The body, when the key opens the ciphertext and the framing holds.
  std::optional<std::vector<uint8_t>> open(const SecretKey32& sealing_key) const;
};

std::string_view scoped_announcement_label() noexcept;

}  // namespace orv::org
