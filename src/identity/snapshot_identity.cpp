/*
 * Parses the identity parts of a daemon snapshot, opens its sealed keypair and compares entities
 * with expected origins. The reader moves one position through the variable-length parts and
 * returns a result only when every byte is accounted for and the identity fields agree. Unsealing
 * then relies on the context and entity id the reader took from those bytes.
 */
#include "identity/snapshot_identity.h"

#include <algorithm>
#include <cstdio>

#include "common/le.h"

namespace orv::identity {
namespace {

constexpr uint8_t kMagic[4] = {'C', 'D', 'S', '1'};
constexpr uint8_t kVersion = 2;
constexpr size_t kHeaderSize = 89;

uint64_t u64_at(std::span<const uint8_t> b, size_t off) { return le::u64(b.data() + off); }
uint32_t u32_at(std::span<const uint8_t> b, size_t off) { return le::u32(b.data() + off); }

}  // namespace

std::optional<SnapshotIdentity> read_snapshot_identity(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize || !std::equal(kMagic, kMagic + 4, b.begin()) || b[4] != kVersion) return std::nullopt;
  SnapshotIdentity s;
  std::copy_n(b.begin() + 5, 32, s.entity_id.bytes.begin());
  s.origin_hash = u64_at(b, 45);
  // The context overlaps the origin hash read just above: its 32 bytes also cover the horizon,
  // head sequence and parent hash.
  std::copy_n(b.begin() + 45, 32, s.context.begin());

  size_t pos = kHeaderSize;
  s.state_len = u32_at(b, 85);
  s.state_offset = pos;
  // Comparing with the bytes left, rather than adding the length to pos, cannot wrap; pos never
  // exceeds b.size(), so the subtraction cannot either.
  if (s.state_len > b.size() - pos) return std::nullopt;
  pos += s.state_len;
  if (b.size() - pos < 4) return std::nullopt;
  s.bindings_len = u32_at(b, pos);
  pos += 4;
  s.bindings_offset = pos;
  if (s.bindings_len > b.size() - pos) return std::nullopt;
  pos += s.bindings_len;
  if (b.size() - pos < 1) return std::nullopt;
  uint8_t flag = b[pos++];
  if (flag == 1) {
    if (b.size() - pos != kEnvelopeWireSize) return std::nullopt;
    auto env = IdentityEnvelope::from_bytes(b.subspan(pos).first<kEnvelopeWireSize>());
    if (!env) return std::nullopt;
    // Nothing can trail here, because the remaining size was required to equal the envelope size
    // exactly.
    s.envelope = *env;
  } else if (flag != 0 || pos != b.size()) {
    return std::nullopt;
  }
  if (u64_at(b, 61) != u64_at(b, 37)) return std::nullopt;
  if (s.origin_hash != derive_origin_hash(s.entity_id)) return std::nullopt;
  return s;
}

Result<std::optional<EntityKeypair>, IdentityEnvelopeError> unseal_snapshot(SecretKey32 target_secret,
                                                                          const SnapshotIdentity& snapshot) {
  // An absent envelope is a success holding an empty optional, so callers must test both the
  // result and the optional inside it.
  if (!snapshot.envelope) return std::optional<EntityKeypair>();
  auto kp = open_identity(*snapshot.envelope, target_secret, snapshot.context, snapshot.entity_id);
  if (!kp) return fail(kp.error());
  if (kp->entity_id() != snapshot.entity_id) {
    return fail(make_envelope_error(IdentityEnvelopeErrorKind::OriginMismatch));
  }
  return std::optional<EntityKeypair>(std::move(*kp));
}

namespace {

Result<void, SnapshotCheckError> check_origin(const char* what, const EntityId& entity, uint64_t expected_origin) {
  uint64_t derived = derive_origin_hash(entity);
  if (derived == expected_origin) return {};
  char text[96];
  // The longest text with "snapshot" and two 16-digit values is 75 characters, so it fits the
  // buffer.
  std::snprintf(text, sizeof text, "%s origin 0x%llx does not match daemon 0x%llx", what,
                static_cast<unsigned long long>(derived), static_cast<unsigned long long>(expected_origin));
  return fail(SnapshotCheckError{SnapshotCheckErrorKind::OriginMismatch, text});
}

}  // namespace

Result<void, SnapshotCheckError> check_snapshot_origin(const EntityId& snapshot_entity, uint64_t expected_origin) {
  return check_origin("snapshot", snapshot_entity, expected_origin);
}

}  // namespace orv::identity
