// Feeds a node's migration handler (orchestrator, source and target at once)
// a stream of inbound messages from a few senders, raw or built from the
// input, while it hosts one daemon and expects another. Nothing may crash,
// and chunks are held for no daemon beyond those two.
#include <cstdint>
#include <cstdlib>

#include "compute/daemon_runtime.h"
#include "compute/migration.h"
#include "fuzz_target.h"

namespace {

using namespace orv;
using namespace orv::compute;

// A minimal daemon whose state is the running total of payload bytes. It emits no output events,
// so its only visible effect is the snapshot.
class Counter : public MeshDaemon {
 public:
  std::string name() const override { return "counter"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent& e) override {
    n_ += e.payload.size();
    return std::vector<std::vector<uint8_t>>{};
  }
  // Only the low byte of the total shows: after 300 payload bytes, all 16 bytes are 44.
  std::optional<std::vector<uint8_t>> snapshot() const override { return std::vector<uint8_t>(16, uint8_t(n_)); }
  // Refuses every length but the 16 bytes that snapshot writes, so a restore can also take its
  // error path.
  Result<void, std::string> restore(std::span<const uint8_t> s) override {
    if (s.size() != 16) return std::unexpected(std::string("bad state"));
    return {};
  }

 private:
  uint64_t n_ = 0;
};

// The seed is n repeated 32 times, so the same n gives the same identity and an input can be
// replayed.
identity::EntityKeypair key(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
}

}  // namespace

// Only the keys outlive a run; the tables and the handler are rebuilt for each input, so no input
// depends on an earlier one.
ORV_FUZZ_TARGET(compute_migration_handler_fuzz, data, size) {
  static const auto hosted = key(1), expected = key(2);
  constexpr uint64_t kSelf = 10, kOrchestrator = 11, kSource = 12, kStranger = 13;
  auto registry = std::make_shared<DaemonRegistry>();
  auto factories = std::make_shared<OriginFactoryTable>();
  // The predicate looks in the table when it is called, so the factories may be inserted
  // afterwards. Its captured shared_ptr keeps the table alive.
  auto reassembler = std::make_shared<SnapshotReassembler>(
      [factories](uint64_t o) { return factories->contains(o); }, Clock::system());
  auto factory = std::make_shared<const DaemonFactory>([] { return std::make_unique<Counter>(); });
  auto hosted_kp = std::make_shared<const identity::EntityKeypair>(hosted);
  auto expected_kp = std::make_shared<const identity::EntityKeypair>(expected);
  registry->register_host(DaemonHost(std::make_unique<Counter>(), hosted_kp));
  (void)factories->insert(hosted.origin_hash(), {factory, hosted_kp, {}});
  (void)factories->insert(expected.origin_hash(), {factory, expected_kp, {}});
  OrchestratorAuthorization auth;
  auth.mode = OrchestratorAuthorization::Mode::AllowList;
  auth.allow = {kOrchestrator};
  MigrationSubprotocolHandler h(kSelf, registry, factories, reassembler, auth, {});
  h.expect(expected.origin_hash(), MigrationExpectation{kSource, kOrchestrator});
  const uint64_t senders[] = {kSelf, kOrchestrator, kSource, kStranger};
  // The last origin, 0x77, is given no host, factory or expectation here.
  const uint64_t origins[] = {hosted.origin_hash(), expected.origin_hash(), 0x77};

  size_t at = 0;
  // Each step is a three-byte header and up to len body bytes; one or two bytes left at the end
  // are ignored.
  while (at + 3 <= size) {
    const uint8_t op = data[at], who = data[at + 1], len = data[at + 2];
    at += 3;
    const size_t n = std::min<size_t>(len, size - at);
    std::span<const uint8_t> body(data + at, n);
    at += n;
    // With who = 22, the sender is 22 & 3 = 2, kSource, and the origin is (22 >> 2) % 3 = 2, which
    // is 0x77. Bits 16 and 32 also choose the nodes in case 2.
    const uint64_t from = senders[who & 3];
    const uint64_t origin = origins[(who >> 2) % 3];
    std::vector<uint8_t> bytes;
    switch (op % 4) {
      case 0: bytes.assign(body.begin(), body.end()); break;  // raw
      case 1: {
        // A message of the type the first byte names, for a known origin.
        std::vector<uint8_t> m{uint8_t(body.empty() ? 0 : body[0] % 10)};
        // Lowest byte first: 0x77 becomes 77 followed by seven zero bytes.
        for (int i = 0; i < 8; ++i) m.push_back(uint8_t(origin >> (8 * i)));
        // Skips the byte already used as the type; an empty body has none to skip.
        m.insert(m.end(), body.begin() + (body.empty() ? 0 : 1), body.end());
        bytes = std::move(m);
        break;
      }
      // Local calls carry no inbound message, so continue goes to the next step past handle; at
      // has already moved on.
      case 2: {
        auto r = h.start_migration(origin, (who & 16) ? kSelf : kSource, (who & 32) ? kSelf : kSource);
        (void)r;
        continue;
      }
      default: (void)h.abort(origin, {}); continue;
    }
    (void)h.handle(bytes, from);
  }
  if (reassembler->daemon_count() > 2) std::abort();
  return 0;
}
