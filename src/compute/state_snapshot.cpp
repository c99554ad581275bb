/*
 * Turns a hosted daemon into a StateSnapshot and converts snapshots to and from one little-endian
 * byte string. take_snapshot fills the struct under the host lock, try_to_bytes checks the
 * lengths, sizes the buffer once and writes field by field, and from_bytes walks the same order
 * and accepts only input it consumes to the last byte. The layout is spelled out separately in
 * both directions, so a change to one has to be matched in the other and in the header's size
 * constants.
 */
#include "compute/state_snapshot.h"

#include <cstring>

#include "common/clock.h"
#include "identity/entity_keypair.h"

namespace orv::compute {

namespace {

// The cap of a u32 length field, as a size so a 32-bit build cannot wrap it.
constexpr uint64_t kU32Max = 0xffffffffULL;

// Writes the lowest byte first and moves the caller's cursor on, without a bounds check: the
// buffer must already have room. 0x0102 becomes 02 01 and six zero bytes.
void put_u64(uint8_t*& p, uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}
void put_u32(uint8_t*& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::string SnapshotExceedsWireFormat::display() const {
  return "snapshot exceeds wire-format cap (state_len=" + std::to_string(state_len) +
         ", bindings_len=" + std::to_string(bindings_len) + ", max=u32::MAX)";
}

std::string SnapshotExceedsWireFormat::debug() const {
  return "ExceedsWireFormat { state_len: " + std::to_string(state_len) +
         ", bindings_len: " + std::to_string(bindings_len) + " }";
}

Result<std::vector<uint8_t>, SnapshotExceedsWireFormat> StateSnapshot::try_to_bytes() const {
  const uint64_t state_len = state_size(), bindings_len = bindings_bytes.size();
  const uint64_t head_len = head_payload.size();
  // Each length is later cast to u32, so a larger one would be cut silently; refusing here also
  // comes before the allocation.
  if (state_len > kU32Max || bindings_len > kU32Max || head_len > kU32Max) {
    return std::unexpected(SnapshotExceedsWireFormat{state_len, bindings_len});
  }
  // Must match the writes below byte for byte, as none of them checks for the end. State 5 and
  // bindings 2 give 94 + 5 + 2 = 101, and a head payload of 3 adds 4 + 3.
  const size_t total = kSnapshotMinSize + state_len + bindings_len + (envelope ? kSnapshotEnvelopeSize : 0) +
                       (head_len ? 4 + head_len : 0);
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  std::memcpy(p, "CDS1", 4);
  p += 4;
  *p++ = head_len ? kSnapshotVersionWithHeadPayload : kSnapshotVersion;
  std::memcpy(p, entity_id.data(), 32);
  p += 32;
  put_u64(p, through_seq);
  put_u64(p, head_link.origin_hash);
  put_u64(p, head_link.horizon_encoded);
  put_u64(p, head_link.sequence);
  put_u64(p, head_link.parent_hash);
  put_u64(p, created_at_ns);
  put_u32(p, static_cast<uint32_t>(state_len));
  // state may be null, which state_size counts as 0, so the guard also keeps it from being
  // dereferenced.
  if (state_len) std::memcpy(p, state->data(), state_len);
  p += state_len;
  put_u32(p, static_cast<uint32_t>(bindings_len));
  if (bindings_len) std::memcpy(p, bindings_bytes.data(), bindings_len);
  p += bindings_len;
  if (!envelope) {
    *p++ = 0;
  } else {
    *p++ = 1;
    // The envelope's own wire form starts with its format byte.
    auto env = envelope->to_bytes();
    // The envelope has to come out at kSnapshotEnvelopeSize bytes, the room reserved for it in
    // total.
    std::memcpy(p, env.data(), env.size());
    p += env.size();
  }
  if (head_len) {
    put_u32(p, static_cast<uint32_t>(head_len));
    std::memcpy(p, head_payload.data(), head_len);
  }
  return out;
}

std::optional<StateSnapshot> StateSnapshot::from_bytes(std::span<const uint8_t> in) {
  // The size test comes first: it makes the fixed offsets up to the state length at 85 to 88
  // readable.
  if (in.size() < kSnapshotHeaderSize || std::memcmp(in.data(), "CDS1", 4) != 0 ||
      (in[4] != kSnapshotVersion && in[4] != kSnapshotVersionWithHeadPayload)) {
    return std::nullopt;
  }
  const uint8_t* b = in.data();
  StateSnapshot s;
  s.entity_id = identity::EntityId(std::span<const uint8_t, 32>(b + 5, 32));
  s.through_seq = get_u64(b + 37);
  s.head_link = CausalLink{get_u64(b + 45), get_u64(b + 53), get_u64(b + 61), get_u64(b + 69)};
  s.created_at_ns = get_u64(b + 77);
  size_t at = 85;
  const uint64_t state_len = get_u32(b + at);
  at += 4;
  // Compares with what is left instead of adding to `at`, so a huge length cannot wrap. `at` never
  // passes in.size(), which keeps the subtraction from going below zero.
  if (state_len > in.size() - at) return std::nullopt;
  const size_t state_at = at;
  at += state_len;
  if (in.size() - at < 4) return std::nullopt;
  const uint64_t bindings_len = get_u32(b + at);
  at += 4;
  if (bindings_len > in.size() - at) return std::nullopt;
  const size_t bindings_at = at;
  at += bindings_len;
  if (in.size() - at < 1) return std::nullopt;
  const uint8_t flag = b[at++];
  if (flag == 1) {
    if (in.size() - at < kSnapshotEnvelopeSize || b[at] != identity::kEnvelopeWireVersion) return std::nullopt;
    auto env = identity::IdentityEnvelope::from_bytes(
        std::span<const uint8_t, kSnapshotEnvelopeSize>(b + at, kSnapshotEnvelopeSize));
    if (!env) return std::nullopt;
    s.envelope = *env;
    at += kSnapshotEnvelopeSize;
  } else if (flag != 0) {
    return std::nullopt;
  }
  // In version 2 the length stays 0, so the copy at the end takes an empty range.
  size_t head_at = at, head_len = 0;
  if (in[4] == kSnapshotVersionWithHeadPayload) {
    if (in.size() - at < 4) return std::nullopt;
    head_len = get_u32(b + at);
    at += 4;
    // One form per snapshot: an empty head payload is written as version 2.
    if (head_len == 0 || head_len > in.size() - at) return std::nullopt;
    head_at = at;
    at += head_len;
  }
  if (at != in.size()) return std::nullopt;
  if (s.through_seq != s.head_link.sequence) return std::nullopt;
  if (s.head_link.origin_hash != identity::derive_origin_hash(s.entity_id)) return std::nullopt;
  // Copied only once every check has passed.
  s.state = std::make_shared<const std::vector<uint8_t>>(b + state_at, b + state_at + state_len);
  s.bindings_bytes.assign(b + bindings_at, b + bindings_at + bindings_len);
  s.head_payload.assign(b + head_at, b + head_at + head_len);
  // Kept for the reader only; try_to_bytes picks the version from head_payload, not from this
  // field.
  s.version = in[4];
  return s;
}

Result<std::optional<StateSnapshot>, DaemonHostError> take_snapshot(
    const DaemonRegistry& registry, uint64_t origin,
    const std::function<void(const DaemonHost&, const StateSnapshot&)>& under_lock) {
  auto cell = registry.get(origin);
  if (!cell) return std::unexpected(DaemonHostError::not_found(origin));
  std::lock_guard lock(cell->mu);
  // The daemon may have been removed or replaced between the lookup and the lock. Without this
  // second lookup the snapshot could come from a host that is no longer registered.
  if (registry.get(origin) != cell) return std::unexpected(DaemonHostError::stale(origin));
  const DaemonHost& h = cell->host;
  auto state = h.daemon->snapshot();
  if (!state) return std::optional<StateSnapshot>();
  StateSnapshot s;
  s.state = std::make_shared<const std::vector<uint8_t>>(std::move(*state));
  s.entity_id = h.keypair->entity_id();
  s.head_link = h.head;
  // Taken from the head itself, because from_bytes refuses a snapshot whose two sequences differ.
  s.through_seq = h.head.sequence;
  s.observed = h.observed;
  s.bindings_bytes = encode_bindings(h.bindings);
  s.head_payload = h.head_payload;
  s.created_at_ns = unix_now_ns();
  // The callback sees `s` before it is moved into the result, so it must copy what it wants to
  // keep.
  if (under_lock) under_lock(h, s);
  return std::optional<StateSnapshot>(std::move(s));
}

}  // namespace orv::compute
