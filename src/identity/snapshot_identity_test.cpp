/*
 * Tests the snapshot reader, unsealing, and the install and spawn checks. Snapshots are built byte
 * by byte by a local encoder, so the reader is measured against a second statement of the layout.
 * The fixture supplies matching daemon fields, which tests then alter, while small fakes stand in
 * for the runtime's slot and table and record what reached them.
 */
#include "identity/snapshot_identity.h"

#include <gtest/gtest.h>

#include <map>

#include "common/crypto.h"

namespace orv::identity {
namespace {

// Appends the low `width` bytes of v, least significant first: 3 with width 4 becomes 03 00 00 00.
// Width must not exceed 8, or the shift would reach the size of the type.
void put(std::vector<uint8_t>& b, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The defaults keep through_seq and head_seq equal, as the reader demands. The entity id and
// origin hash have no usable defaults and must be set as a matching pair, which the fixture's
// fields() does.
struct SnapshotFields {
  EntityId entity_id;
  uint64_t through_seq = 5;
  uint64_t origin_hash = 0;
  uint64_t head_seq = 5;
  std::vector<uint8_t> state = std::vector<uint8_t>(3, 0x5a);
  std::vector<uint8_t> bindings = std::vector<uint8_t>(1, 9);
  std::optional<IdentityEnvelope> envelope;
};

// Written from the snapshot table, independently of the reader.
std::vector<uint8_t> encode(const SnapshotFields& f) {
  std::vector<uint8_t> b;
  for (char c : std::string_view("CDS1")) b.push_back(uint8_t(c));
  b.push_back(2);
  b.insert(b.end(), f.entity_id.bytes.begin(), f.entity_id.bytes.end());
  put(b, f.through_seq, 8);
  put(b, f.origin_hash, 8);
  put(b, 0xabc, 8);  // horizon
  put(b, f.head_seq, 8);
  put(b, 0xdef, 8);  // parent hash
  put(b, 123456, 8);  // created_at_ns
  // The size is written as four bytes at offset 85, just ahead of the state itself, so the default
  // three state bytes occupy 89 to 91.
  put(b, f.state.size(), 4);
  b.insert(b.end(), f.state.begin(), f.state.end());
  put(b, f.bindings.size(), 4);
  b.insert(b.end(), f.bindings.begin(), f.bindings.end());
  b.push_back(f.envelope ? 1 : 0);
  if (f.envelope) {
    auto e = f.envelope->to_bytes();
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

// Cuts the context straight from the encoded bytes, so tests can seal with it and compare it
// without going through the reader.
Context32 context_of(const std::vector<uint8_t>& b) {
  Context32 c{};
  std::copy_n(b.begin() + 45, 32, c.begin());
  return c;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own daemon and
// target keypairs.
class IdentitySnapshot : public ::testing::Test {
 protected:
  EntityKeypair daemon = EntityKeypair::generate();
  crypto::X25519Keypair target = crypto::x25519_generate();

  SnapshotFields fields() {
    SnapshotFields f;
    f.entity_id = daemon.entity_id();
    f.origin_hash = daemon.origin_hash();
    return f;
  }
  // Encodes twice in effect: the context is taken from a snapshot without an envelope, then the
  // envelope is sealed to it. This works because the envelope sits after the context bytes, so
  // adding it leaves them unchanged.
  SnapshotFields with_envelope() {
    SnapshotFields f = fields();
    auto ctx = context_of(encode(f));
    f.envelope = seal_identity(daemon, target.public_key, ctx).value();
    return f;
  }
};

TEST_F(IdentitySnapshot, ReadsIdentityPartsAndFraming) {
  auto bytes = encode(fields());
  // The fixed part is an 89-byte header, a 4-byte bindings length and a 1-byte flag, 94 in total;
  // state adds 3 and bindings add 1.
  ASSERT_EQ(bytes.size(), 94u + 3 + 1);
  auto s = read_snapshot_identity(bytes);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entity_id, daemon.entity_id());
  EXPECT_EQ(s->origin_hash, daemon.origin_hash());
  EXPECT_EQ(s->context, context_of(bytes));
  EXPECT_FALSE(s->envelope);
  EXPECT_EQ(s->state_offset, 89u);
  EXPECT_EQ(s->state_len, 3u);
  // Bindings start after the header, the state and their own length field: 89 + 3 + 4 = 96.
  EXPECT_EQ(s->bindings_offset, 96u);
  EXPECT_EQ(s->bindings_len, 1u);

  auto enc = encode(with_envelope());
  // The envelope adds 209 bytes to the fixed 94, making 303, plus the same 4 bytes of state and
  // bindings.
  ASSERT_EQ(enc.size(), 303u + 4);
  auto e = read_snapshot_identity(enc);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->envelope);

  // Zero-length state and bindings are valid; only their length fields remain.
  SnapshotFields empty = fields();
  empty.state.clear();
  empty.bindings.clear();
  EXPECT_EQ(encode(empty).size(), 94u);
  EXPECT_TRUE(read_snapshot_identity(encode(empty)));
}

// Each entry starts from an accepted snapshot and spoils one thing, so a refusal points at one
// rule. The map key is printed when the reader wrongly accepts that entry.
TEST_F(IdentitySnapshot, RefusesEveryDefect) {
  auto good = encode(fields());
  auto good_env = encode(with_envelope());
  std::map<std::string, std::vector<uint8_t>> bad;
  bad["origin of another entity"] = [&] {
    SnapshotFields f = fields();
    f.origin_hash = EntityKeypair::generate().origin_hash();
    return encode(f);
  }();
  bad["head sequence differs"] = [&] {
    SnapshotFields f = fields();
    // through_seq stays at 5, so the two sequence numbers disagree while the framing remains
    // intact.
    f.head_seq = 6;
    return encode(f);
  }();
  bad["magic"] = [&] { auto b = good; b[3] = '2'; return b; }();
  bad["version 1"] = [&] { auto b = good; b[4] = 1; return b; }();
  bad["version 3"] = [&] { auto b = good; b[4] = 3; return b; }();
  // Without an envelope the flag is the last byte, so dropping one byte removes it, and b.back()
  // in the entries below addresses it.
  bad["no flag byte"] = std::vector<uint8_t>(good.begin(), good.end() - 1);
  bad["trailing byte"] = [&] { auto b = good; b.push_back(0); return b; }();
  bad["flag 2"] = [&] { auto b = good; b.back() = 2; return b; }();
  bad["flag 1 without envelope"] = [&] { auto b = good; b.back() = 1; return b; }();
  // One byte is cut from the end, leaving 208 of the 209 envelope bytes; the name counts those
  // after the envelope's version byte.
  bad["207 envelope bytes"] = std::vector<uint8_t>(good_env.begin(), good_env.end() - 1);
  bad["byte after envelope"] = [&] { auto b = good_env; b.push_back(0); return b; }();
  // The envelope fills the last 209 bytes, so this index is its first byte, the version.
  bad["envelope version 2"] = [&] { auto b = good_env; b[b.size() - 209] = 2; return b; }();
  // Only 98 - 89 = 9 bytes follow the header, so a state length of 200 overruns the input.
  bad["state length too large"] = [&] { auto b = good; b[85] = 200; return b; }();
  // Byte 88 is the top byte of the little-endian state length, turning 3 into 0xff000003. The
  // entry below does the same to the bindings length, stored at 92 to 95.
  bad["state length huge"] = [&] { auto b = good; b[88] = 0xff; return b; }();
  bad["bindings length huge"] = [&] { auto b = good; b[95] = 0xff; return b; }();
  bad["short header"] = std::vector<uint8_t>(good.begin(), good.begin() + 88);
  for (const auto& [name, b] : bad) EXPECT_FALSE(read_snapshot_identity(b)) << name;
}

TEST_F(IdentitySnapshot, UnsealWithTheSnapshotsContext) {
  auto none = unseal_snapshot(target.secret, *read_snapshot_identity(encode(fields())));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto s = *read_snapshot_identity(encode(with_envelope()));
  auto kp = unseal_snapshot(target.secret, s);
  ASSERT_TRUE(kp) << kp.error().message;
  ASSERT_TRUE(*kp);
  EXPECT_EQ((*kp)->entity_id(), daemon.entity_id());

  // The context is bytes 45..77: a snapshot whose chain fields changed no longer opens.
  s.context[20] ^= 1;
  // context[20] is snapshot byte 65, inside the head sequence. Flipping it leaves the target key
  // right, so the failure is AttestationInvalid, distinct from the SealOpen that a wrong target
  // secret gives below.
  auto changed = unseal_snapshot(target.secret, s);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, IdentityEnvelopeErrorKind::AttestationInvalid);
  auto wrong = unseal_snapshot(crypto::x25519_generate().secret, *read_snapshot_identity(encode(with_envelope())));
  EXPECT_EQ(wrong.error().kind, IdentityEnvelopeErrorKind::SealOpen);
}

// Provides the entity_id member the templates require; tag tells two snapshots of the same entity
// apart.
struct FakeSnapshot {
  EntityId entity_id;
  int tag = 0;
};

// Meets PendingSnapshotSlot with plain members, so a test can see whether fill ran and with which
// arrival time.
struct FakeSlot {
  std::optional<FakeSnapshot> held;
  uint64_t arrived = 0;
  bool filled() const { return held.has_value(); }
  std::string occupied_error() const { return "slot occupied"; }
  void fill(FakeSnapshot s, uint64_t now) {
    held = s;
    arrived = now;
  }
};

// Stores the entity of the identity it was handed, not of the snapshot, which lets tests tell
// which of the two reached start.
struct FakeRuntime {
  std::map<uint64_t, EntityId> running;
  bool is_running(uint64_t origin) const { return running.contains(origin); }
  std::string already_running_error(uint64_t origin) const { return "already running " + std::to_string(origin); }
  Result<void, SnapshotCheckError> start(uint64_t origin, EntityKeypair identity, FakeSnapshot) {
    running[origin] = identity.entity_id();
    return {};
  }
};

TEST_F(IdentitySnapshot, InstallIntoSlot) {
  FakeSlot slot;
  EntityKeypair other = EntityKeypair::generate();
  auto mismatch = install_migrated_snapshot(slot, FakeSnapshot{other.entity_id(), 1}, daemon.origin_hash(), 10);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, SnapshotCheckErrorKind::OriginMismatch);
  EXPECT_FALSE(slot.filled());

  ASSERT_TRUE(install_migrated_snapshot(slot, FakeSnapshot{daemon.entity_id(), 1}, daemon.origin_hash(), 10));
  EXPECT_EQ(slot.arrived, 10u);
  // The snapshot's entity matches the origin, so only occupancy can refuse it. Tag 1 and arrival
  // 10 must survive, showing that fill was not called again.
  auto second = install_migrated_snapshot(slot, FakeSnapshot{daemon.entity_id(), 2}, daemon.origin_hash(), 11);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "slot occupied");
  EXPECT_EQ(slot.held->tag, 1);
  EXPECT_EQ(slot.arrived, 10u);
}

TEST_F(IdentitySnapshot, SpawnChecksOriginAndRunningDaemon) {
  FakeRuntime rt;
  EntityKeypair other = EntityKeypair::generate();
  auto r = spawn_from_snapshot(rt, other.origin_hash(), daemon, FakeSnapshot{daemon.entity_id()});
  ASSERT_FALSE(r);
  char want[96];
  std::snprintf(want, sizeof want, "snapshot origin 0x%llx does not match daemon 0x%llx",
                (unsigned long long)daemon.origin_hash(), (unsigned long long)other.origin_hash());
  EXPECT_EQ(r.error().message, want);
  EXPECT_TRUE(rt.running.empty());
  ASSERT_TRUE(spawn_from_snapshot(rt, daemon.origin_hash(), daemon, FakeSnapshot{daemon.entity_id()}));
  EXPECT_EQ(rt.running.at(daemon.origin_hash()), daemon.entity_id());
  // Everything matches as in the accepted call; the entry left by that call in `running` is what
  // causes the refusal.
  auto again = spawn_from_snapshot(rt, daemon.origin_hash(), daemon, FakeSnapshot{daemon.entity_id()});
  EXPECT_EQ(again.error().kind, SnapshotCheckErrorKind::AlreadyRunning);
}

// The spawn checks judge the snapshot's entity against the origin; the
// identity handed over is the caller's to choose and is not compared.
TEST_F(IdentitySnapshot, SpawnChecksTheSnapshotEntityNotTheIdentity) {
  FakeRuntime rt;
  EntityKeypair other = EntityKeypair::generate();
  ASSERT_TRUE(spawn_from_snapshot(rt, daemon.origin_hash(), other, FakeSnapshot{daemon.entity_id()}));
  EXPECT_EQ(rt.running.at(daemon.origin_hash()), other.entity_id());
  FakeRuntime fresh;
  // Here the identity fits the origin but the snapshot does not, the reverse of the case above,
  // and start must not be reached.
  auto r = spawn_from_snapshot(fresh, other.origin_hash(), other, FakeSnapshot{daemon.entity_id()});
  ASSERT_FALSE(r);
  char want[96];
  std::snprintf(want, sizeof want, "snapshot origin 0x%llx does not match daemon 0x%llx",
                (unsigned long long)daemon.origin_hash(), (unsigned long long)other.origin_hash());
  EXPECT_EQ(r.error().message, want);
  EXPECT_TRUE(fresh.running.empty());
}

TEST(IdentitySnapshotOrigin, TextIsHex) {
  EntityId id;
  uint64_t derived = derive_origin_hash(id);
  // Also pins the number format: lower-case hex without zero padding, so 0xab prints as 0xab.
  auto r = check_snapshot_origin(id, 0xab);
  ASSERT_FALSE(r);
  char buf[80];
  std::snprintf(buf, sizeof buf, "snapshot origin 0x%llx does not match daemon 0xab", (unsigned long long)derived);
  EXPECT_EQ(r.error().message, buf);
}

}  // namespace
}  // namespace orv::identity
