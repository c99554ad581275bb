/*
 * Checks causal appends, the daemon registry and the error texts against exact values. Small
 * in-process daemons are wrapped in hosts and moved into a registry, so a test reads the origin
 * before the move and afterwards reaches the daemon through the registry or a saved pointer. The
 * append tests follow one event through its daemon to the chained outputs or the error text. The
 * registry tests record observer notices in a vector, because their order is part of what is
 * checked.
 */
#include "compute/causal.h"

#include <gtest/gtest.h>

#include <span>

#include "compute/test_keys.h"

namespace orv::compute {
namespace {

identity::EntityKeypair key(uint8_t n) { return testing::keypair(n); }

// Answers an event with its payload repeated copies times, so one input can yield several chained
// outputs. With fail set it returns an error instead, which stands for a daemon that refuses an
// event.
struct Echo : MeshDaemon {
  std::string n = "echo";
  int copies = 1;
  bool fail = false;
  std::string name() const override { return n; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent& e) override {
    if (fail) return std::unexpected(std::string("boom"));
    return std::vector<std::vector<uint8_t>>(static_cast<size_t>(copies), e.payload);
  }
};

// Equal n gives an equal origin, which the registry test needs: its second host(1) must collide
// with the first.
DaemonHost host(uint8_t n, int copies = 1) {
  auto d = std::make_unique<Echo>();
  d->copies = copies;
  return DaemonHost(std::move(d), std::make_shared<identity::EntityKeypair>(key(n)));
}

TEST(CausalLink, ParentHashMatchesXxhsum) {
  // xxhsum -H3 over the 32 link bytes (little-endian words) and the payload.
  EXPECT_EQ(parent_hash_of(CausalLink{7, 0, 0, 0}, {}), 0x1e58c55941fe5787u);
  const std::string hello = "hello";
  EXPECT_EQ(parent_hash_of(CausalLink{7, 123, 1, 456},
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())),
            0x63bde8873bf63d07u);
}

TEST(CausalChain, OutputsAreChainedInOrder) {
  DaemonRegistry reg;
  DaemonHost h = host(1, 2);
  const uint64_t origin = h.origin();
  ASSERT_TRUE(reg.register_new(std::move(h)));
  CausalEvent in{{99, 0, 5, 0}, {1, 2, 3}, 0};
  auto out = causal_append(reg, origin, in);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].link.sequence, 1u);
  EXPECT_EQ((*out)[1].link.sequence, 2u);
  // A fresh host's head is a link with sequence 0 and an empty payload, so the first output hashes
  // exactly that as its parent. The second output hashes the first, link and payload together.
  EXPECT_EQ((*out)[0].link.parent_hash, parent_hash_of(CausalLink{origin, 0, 0, 0}, {}));
  EXPECT_EQ((*out)[1].link.parent_hash, parent_hash_of((*out)[0].link, (*out)[0].payload));
  EXPECT_EQ((*out)[0].link.horizon_encoded, horizon_of({99}));
  // Without this the equality above would also hold if both horizons were zero.
  EXPECT_EQ(std::popcount(horizon_of({99})) > 0, true);
}

TEST(CausalChain, FailuresAndOverflowAndAbsence) {
  DaemonRegistry reg;
  // The origin is printed in hexadecimal, so 16 reads 0x10.
  EXPECT_EQ(causal_append(reg, 16, {}).error().display(), "daemon not found: 0x10");
  DaemonHost h = host(1);
  // The head already has the highest sequence, so one more output has no number left and the
  // append must fail rather than wrap to 0.
  h.head.sequence = UINT64_MAX;
  const uint64_t origin = h.origin();
  ASSERT_TRUE(reg.register_new(std::move(h)));
  EXPECT_EQ(causal_append(reg, origin, {}).error().display(), "daemon process failed: causal sequence overflow");
  static_cast<Echo*>(reg.get(origin)->host.daemon.get())->fail = true;
  EXPECT_EQ(causal_append(reg, origin, {}).error().display(), "daemon process failed: boom");
  // Two appends have failed on this host by now, but only one of them raises the count.
  EXPECT_EQ(reg.get(origin)->host.failures, 1u);
}

TEST(DaemonRegistry, RegisterReplacesAndReportsRemovalFirst) {
  DaemonRegistry reg;
  std::vector<std::pair<uint8_t, std::string>> seen;
  reg.set_observer([&](const LifecycleEvent& e) { seen.emplace_back(e.kind, e.name); });
  DaemonHost a = host(1);
  const uint64_t origin = a.origin();
  reg.register_host(std::move(a));
  reg.register_host(host(1));
  // Kind 0 is a registration and kind 1 a removal. Replacing a host under the same origin
  // therefore reports 0, then 1 for the old host, then 0 for the new one.
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, std::string>>{{0, "echo"}, {1, "echo"}, {0, "echo"}}));
  // register_new refuses an origin that is taken, where register_host replaced it; the size below
  // shows that the refusal left one entry.
  auto dup = reg.register_new(host(1));
  EXPECT_EQ(dup.error().display(), "daemon process failed: daemon " + hex_u64(origin) + " already registered");
  EXPECT_EQ(reg.size(), 1u);
  ASSERT_TRUE(reg.unregister(origin));
  EXPECT_EQ(reg.unregister(origin).error().display(), "daemon not found: " + hex_u64(origin));
  EXPECT_EQ(seen.back(), (std::pair<uint8_t, std::string>{1, "echo"}));
}

// A daemon that leaves the registry from inside its own processing (its
// host lock held by the very append that runs it) is unregistered at once,
// its notice going without the name, instead of waiting on itself for ever.
struct Leaver : MeshDaemon {
  DaemonRegistry* reg = nullptr;
  uint64_t self = 0;
  bool left = false;
  std::string name() const override { return "leaver"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent&) override {
    left = bool(reg->unregister(self));
    return std::vector<std::vector<uint8_t>>{};
  }
};

TEST(DaemonRegistry, ADaemonUnregisteringItselfWhileProcessingDoesNotWaitOnItself) {
  DaemonRegistry reg;
  std::vector<std::pair<uint8_t, std::string>> seen;
  reg.set_observer([&](const LifecycleEvent& e) { seen.emplace_back(e.kind, e.name); });
  auto d = std::make_unique<Leaver>();
  // Taken before the move, since the test still has to fill in the registry and origin and read
  // left afterwards.
  Leaver* leaver = d.get();
  DaemonHost h(std::move(d), std::make_shared<identity::EntityKeypair>(key(3)));
  const uint64_t origin = h.origin();
  leaver->reg = &reg;
  leaver->self = origin;
  ASSERT_TRUE(reg.register_new(std::move(h)));
  auto cell = reg.get(origin);  // keeps the host alive past its removal
  ASSERT_TRUE(causal_append(reg, origin, {}));
  EXPECT_TRUE(leaver->left);
  EXPECT_FALSE(reg.get(origin));
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, std::string>>{{0, "leaver"}, {1, ""}}));
}

TEST(ComputeErrors, Texts) {
  OrchestratorError nf;
  nf.kind = OrchestratorError::Kind::DaemonNotFound;
  nf.a = 255;
  EXPECT_EQ(nf.display(), "daemon 0xff not found");
  nf.a = 0;
  // Zero keeps one digit: dropping leading zeros must not leave a bare 0x.
  EXPECT_EQ(nf.display(), "daemon 0x0 not found");
  OrchestratorError wp;
  wp.kind = OrchestratorError::Kind::WrongPhase;
  wp.expected = MigrationPhase::Replay;
  wp.got = MigrationPhase::Snapshot;
  EXPECT_EQ(wp.display(), "wrong migration phase: expected Replay, got Snapshot");
  DaemonRuntimeError m;
  m.kind = DaemonRuntimeError::Kind::Migration;
  m.migration.kind = OrchestratorError::Kind::BufferFull;
  m.migration.a = 3;
  m.migration.b = 10;
  EXPECT_EQ(m.display(), "migration failed: migration buffer full: 3 events / 10 bytes");
  DaemonRuntimeError h;
  h.kind = DaemonRuntimeError::Kind::Host;
  h.host = DaemonHostError::not_found(16);
  EXPECT_EQ(h.display(), "daemon not found: 0x10");
  MigrationFailureReason r;
  r.kind = MigrationFailureReason::Kind::NotReadyTimeout;
  r.attempts = 5;
  EXPECT_EQ(r.display(), "source gave up after 5 NotReady retries");
  // Record notation writes the origin in decimal, while the display text writes it in hexadecimal.
  EXPECT_EQ(DaemonHostError::not_found(255).debug(), "NotFound(255)");
  SnapshotReassemblyError big;
  big.kind = SnapshotReassemblyError::Kind::ChunkTooLarge;
  big.a = 7001;
  EXPECT_EQ(big.debug(), "ChunkTooLarge { len: 7001 }");
  EXPECT_EQ(daemon_error_message("x"), "daemon: x");
  EXPECT_EQ(migration_error_message("not-ready"), "daemon: migration: not-ready");
}

}  // namespace
}  // namespace orv::compute
