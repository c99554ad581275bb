/*
 * Seals a capability body to one audience, signs the result, and turns records into frames and
 * back. On the way out, sign fills the fields, encrypts the padded body under associated_data, and
 * signs the label plus write_fields; encode_frame then appends the signature. On the way in,
 * decode_frame checks only version and lengths, so a receiver still has to call signature_valid
 * and, if it holds the key, open. The byte offsets in write_fields and decode_frame must stay in
 * step, because the signature covers the re-encoded record.
 */
#include "org/scoped_announcement.h"

#include <cstring>

#include "common/crypto.h"
#include "common/random.h"
#include "subnet/bytes.h"

namespace orv::org {
namespace {

using subnet::load_array;
using subnet::load_le;
using subnet::store_le;

constexpr std::string_view kScopedLabel = "orv-org-scoped-ann-v1";
// The label is part of the signed bytes, so changing it would invalidate every signature already
// made.
static_assert(kScopedLabel.size() == 21);
// Where the ciphertext starts: 1 + 32 + 32 + 156 + 32 + 32 + 8 + 8 + 24 bytes of fields, then the
// 2-byte length at 325.
constexpr size_t kRecordHead = 327;
// Padding to this block means the ciphertext's size tells an outsider only a range for the body's
// length.
constexpr size_t kBlock = 256;

ScopedAnnouncementError scoped_error(ScopedAnnouncementErrorKind kind, std::string message) {
  ScopedAnnouncementError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace

std::string_view scoped_announcement_label() noexcept { return kScopedLabel; }

// Binds the ciphertext to these fields: changing one of them makes open fail. The nonce and the
// certificate are left out here and are covered by the signature instead.
std::array<uint8_t, 144> OrgScopedAnnouncement::associated_data() const {
  std::array<uint8_t, 144> ad{};
  std::memcpy(ad.data(), signer.data(), 32);
  std::memcpy(ad.data() + 32, owner_org.data(), 32);
  std::memcpy(ad.data() + 64, discovery_id.data(), 32);
  std::memcpy(ad.data() + 96, grant_id.data(), 32);
  store_le(ad.data() + 128, version);
  store_le(ad.data() + 136, expires_at);
  return ad;
}

std::vector<uint8_t> OrgScopedAnnouncement::write_fields() const {
  std::vector<uint8_t> b(kRecordHead + ciphertext.size());
  uint8_t* p = b.data();
  p[0] = 1;
  std::memcpy(p + 1, signer.data(), 32);
  std::memcpy(p + 33, owner_org.data(), 32);
  auto cert = owner_cert.encode();
  // The encoded certificate must be exactly 156 bytes, since 65 + 156 = 221 is where discovery_id
  // begins.
  std::memcpy(p + 65, cert.data(), cert.size());
  std::memcpy(p + 221, discovery_id.data(), 32);
  std::memcpy(p + 253, grant_id.data(), 32);
  store_le(p + 285, version);
  store_le(p + 293, expires_at);
  std::memcpy(p + 301, nonce.data(), 24);
  store_le(p + 325, static_cast<uint16_t>(ciphertext.size()));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!ciphertext.empty()) std::memcpy(p + kRecordHead, ciphertext.data(), ciphertext.size());
  return b;
}

std::vector<uint8_t> OrgScopedAnnouncement::signing_payload() const { return labelled(kScopedLabel, write_fields()); }

std::vector<uint8_t> OrgScopedAnnouncement::encode_frame() const {
  auto b = write_fields();
  b.resize(b.size() + 64);
  // b.size() is already the enlarged size here, so subtracting 64 gives the end of the record.
  std::memcpy(b.data() + b.size() - 64, signature.data(), 64);
  return b;
}

bool OrgScopedAnnouncement::signature_valid() const {
  return identity::verify_detached(signer, signing_payload(), signature).has_value();
}

std::optional<OrgScopedAnnouncement> OrgScopedAnnouncement::decode_frame(std::span<const uint8_t> f) {
  // At least 327 + 16 + 64 = 407 bytes, checked first so that reading the length at 325 stays
  // within the frame.
  if (f.size() < kRecordHead + kMinCiphertext + 64 || f[0] != 1) return std::nullopt;
  const uint8_t* p = f.data();
  const size_t n = load_le<uint16_t>(p + 325);
  // The total must match exactly, so a frame with trailing bytes is refused as well as a short
  // one.
  if (n < kMinCiphertext || n > kMaxCiphertext || f.size() != kRecordHead + n + 64) return std::nullopt;
  OrgScopedAnnouncement a;
  a.signer = EntityId(load_array<32>(p + 1));
  a.owner_org = OrgId(load_array<32>(p + 33));
  a.owner_cert = *OrgCert::decode(f.subspan(65, OrgCert::kSize));
  a.discovery_id = load_array<32>(p + 221);
  a.grant_id = load_array<32>(p + 253);
  a.version = load_le<uint64_t>(p + 285);
  a.expires_at = load_le<uint64_t>(p + 293);
  a.nonce = load_array<24>(p + 301);
  a.ciphertext.assign(p + kRecordHead, p + kRecordHead + n);
  a.signature = load_array<64>(p + kRecordHead + n);
  return a;
}

Result<OrgScopedAnnouncement, ScopedAnnouncementError> OrgScopedAnnouncement::sign(
    const identity::EntityKeypair& keypair, const OrgId& owner_org, const OrgCert& owner_cert,
    const Digest32& discovery_id, const Digest32& grant_id, const SecretKey32& sealing_key, uint64_t version,
    uint64_t expires_at, std::span<const uint8_t> body) {
  OrgScopedAnnouncement a;
  a.signer = keypair.entity_id();
  a.owner_org = owner_org;
  a.owner_cert = owner_cert;
  a.discovery_id = discovery_id;
  a.grant_id = grant_id;
  a.version = version;
  a.expires_at = expires_at;
  // A fresh nonce for each record, because many records are sealed under one audience key and
  // repeating a nonce under it would break the cipher.
  random::fill(a.nonce, kNonceFatal);
  // Rounds the body and its 2-byte length up to whole blocks: a 254-byte body gives 256, a
  // 255-byte body gives 512.
  const size_t framed = (body.size() + 2 + kBlock - 1) / kBlock * kBlock;
  // The limit is no multiple of 256, so the largest frame that passes is 22 blocks, 5632 bytes,
  // with a body of 5630. It also keeps the length within 16 bits for the cast below.
  if (framed > kMaxFramedPlaintext) {
    auto e = scoped_error(ScopedAnnouncementErrorKind::BodyTooLarge,
                          "scoped announcement body frames to " + std::to_string(framed) + " bytes, over the " +
                              std::to_string(kMaxFramedPlaintext) + "-byte limit");
    e.framed = framed;
    return fail(std::move(e));
  }
  // Zero-filled, which supplies the padding that open insists on.
  std::vector<uint8_t> plain(framed, 0);
  store_le(plain.data(), static_cast<uint16_t>(body.size()));
  if (!body.empty()) std::memcpy(plain.data() + 2, body.data(), body.size());
  a.ciphertext.resize(framed + crypto::ChaChaPoly::kTagLen);
  // The fields read by associated_data must have their final values by now, or the receiver
  // computes other bytes and cannot open the record.
  crypto::xchacha_seal(sealing_key, a.nonce, a.associated_data(), plain, a.ciphertext);
  secure_wipe(plain.data(), plain.size());
  // Signing comes after sealing because the payload includes the ciphertext.
  auto signature = keypair.try_sign(a.signing_payload());
  if (!signature) return fail(scoped_error(ScopedAnnouncementErrorKind::NoSigningKey, signature.error().message));
  a.signature = *signature;
  return a;
}

std::optional<std::vector<uint8_t>> OrgScopedAnnouncement::open(const SecretKey32& sealing_key) const {
  if (ciphertext.size() < kMinCiphertext || ciphertext.size() > kMaxCiphertext) return std::nullopt;
  std::vector<uint8_t> plain(ciphertext.size() - crypto::ChaChaPoly::kTagLen);
  if (!crypto::xchacha_open(sealing_key, nonce, associated_data(), ciphertext, plain)) return std::nullopt;
  // A 16-byte ciphertext is a tag alone and opens to nothing, so the size is checked before the
  // length is read.
  if (plain.size() < kBlock || plain.size() % kBlock != 0) return std::nullopt;
  const size_t len = load_le<uint16_t>(plain.data());
  // Requires the smallest framing that fits: a length of 10 inside 512 bytes is refused, as 10
  // needs just 256. This also keeps `len` within the buffer for the loop and the copy.
  if ((len + 2 + kBlock - 1) / kBlock * kBlock != plain.size()) return std::nullopt;
  for (size_t i = 2 + len; i < plain.size(); ++i) {
    if (plain[i] != 0) return std::nullopt;
  }
  std::vector<uint8_t> body(plain.begin() + 2, plain.begin() + 2 + len);
  secure_wipe(plain.data(), plain.size());
  return body;
}

}  // namespace orv::org
