// One node's migration handler fed messages directly, as its receive path
// would: the orchestrator's answers to messages that arrive in the wrong
// phase or from the wrong node, and the target's replay of buffered events
// (order, gaps, stale and failing events) up to its activation.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/clock.h"
#include "common/le.h"
#include "compute/daemon_runtime.h"
#include "compute/migration.h"
#include "compute/test_keys.h"

namespace orv::compute {
// Named, so that a unity batch with the other compute tests keeps these
// fixtures apart from theirs.
namespace handler_test {
namespace {

// The refusals below name these ids in hex (0x2, 0x3) and the replies in decimal. The first test
// has node 1 orchestrate a move from 2 to 3; in the second, node 1 is itself the target and takes
// its orders from node 2.
constexpr uint64_t kSelf = 1, kSource = 2, kTarget = 3, kStranger = 9;

// Keeps the numbers it was given, in order; refuses 99.
class ListDaemon : public MeshDaemon {
 public:
  // The list is shared with the test, which can go on reading it after the handler has taken over
  // the daemon.
  explicit ListDaemon(std::shared_ptr<std::vector<uint64_t>> seen) : seen_(std::move(seen)) {}
  std::string name() const override { return "list"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent& e) override {
    // Reads through a bare pointer with no length check, so an event fed to this daemon needs a
    // payload of at least eight bytes.
    const uint64_t n = le::u64(e.payload.data());
    // Refuses before recording, so a failed event leaves nothing in the list, and the text shows
    // up in the refusal the test expects.
    if (n == 99) return std::unexpected(std::string("refused 99"));
    seen_->push_back(n);
    return std::vector<std::vector<uint8_t>>{};
  }
  std::optional<std::vector<uint8_t>> snapshot() const override { return std::vector<uint8_t>{1}; }

 private:
  std::shared_ptr<std::vector<uint64_t>> seen_;
};

// The hook below captures this node by pointer, so a Node must stay where it was built. The
// handler is declared last and so destroyed first, while the mutex and the map its hook uses still
// exist.
struct Node {
  std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>();
  std::shared_ptr<OriginFactoryTable> factories = std::make_shared<OriginFactoryTable>();
  std::mutex mu;
  std::map<uint64_t, MigrationOutcome> outcomes;
  std::unique_ptr<MigrationSubprotocolHandler> handler;

  Node() {
    // The predicate holds its own reference to the factory table, so it sees factories inserted
    // after the node is built, as the second test does.
    auto reassembler = std::make_shared<SnapshotReassembler>(
        [f = factories](uint64_t origin) { return f->contains(origin); }, std::make_shared<ManualClock>());
    MigrationHooks hooks;
    hooks.record_outcome = [this](uint64_t origin, const MigrationOutcome& o) {
      std::lock_guard lock(mu);
      outcomes[origin] = o;
    };
    handler = std::make_unique<MigrationSubprotocolHandler>(kSelf, registry, factories, reassembler,
                                                            OrchestratorAuthorization{}, std::move(hooks));
  }

  // The replies as "destination: debug form", or the refusal's text.
  std::vector<std::string> send(const MigrationMessage& m, uint64_t from) {
    // Goes through the byte form both ways, so each step also exercises the encoder and decoder.
    // The encoded result is used unchecked: a message passed here must be one that encodes.
    auto out = handler->handle(*encode_migration_message(m), from);
    // A refusal becomes a list of one line, so that refusals and replies compare as the same type.
    // An empty list means the message was accepted and nothing was sent.
    if (!out) return {"refused: " + out.error().display()};
    std::vector<std::string> replies;
    for (const auto& [to, bytes] : *out) {
      auto decoded = decode_migration_message(bytes);
      replies.push_back(std::to_string(to) + ": " + (decoded ? debug_migration_message(*decoded) : "undecodable"));
    }
    return replies;
  }
};

using Replies = std::vector<std::string>;

// Sequence and value are separate so that an event can sit in its right place and still fail, such
// as sequence 14 with value 99.
CausalEvent numbered(uint64_t sequence, uint64_t value) { return testing::numbered_event(0xfeed, sequence, value); }

TEST(MigrationHandler, OrchestratorAnswersByPhaseAndSender) {
  Node n;
  const uint64_t origin = 0x5151;
  // The origin in decimal, as the debug form prints it: 0x5151 is 20817. Refusals print it in hex
  // instead.
  const std::string o = std::to_string(origin);
  ASSERT_TRUE(n.handler->start_migration(origin, kSource, kTarget));
  ASSERT_EQ(n.handler->phase(origin), MigrationPhase::Snapshot);

  struct Step {
    const char* name;
    MigrationMessage message;
    uint64_t from;
    Replies replies;
  };
  // The steps share one record and none may move it on. The refused failure names only the source,
  // 0x2, yet the target may report one too, as the end of this test shows.
  const Step steps[] = {
      // Nothing restored yet: the phase stays, the empty batch still goes.
      {"restore complete before any chunk", RestoreComplete{origin, 4}, kTarget,
       {"3: BufferedEvents { daemon_origin: " + o + ", events: [] }"}},
      {"restore complete from another node", RestoreComplete{origin, 4}, 4,
       {"refused: migration 0x5151: peer 0x4 not the recorded principal 0x3"}},
      // A replay report before any transfer must not hand the daemon over.
      {"replay complete before any chunk", ReplayComplete{origin, 4, CausalLink{origin, 0, 4, 0}}, kTarget, {}},
      {"cleanup from the target", CleanupComplete{origin}, kTarget,
       {"refused: migration 0x5151: peer 0x3 not the recorded principal 0x2"}},
      {"acknowledgement without a record", ActivateAck{origin + 1, 4}, kTarget,
       {"refused: daemon 0x5152 not found"}},
      {"failure from a stranger", MigrationFailed{origin, MigrationFailureReason{}}, kStranger,
       {"refused: migration 0x5151: peer 0x9 not the recorded principal 0x2"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(n.send(s.message, s.from), s.replies) << s.name;
    EXPECT_EQ(n.handler->phase(origin), MigrationPhase::Snapshot) << s.name;
  }
  // No step so far ended the migration, so neither a refusal nor the early replay report may have
  // recorded an outcome.
  EXPECT_TRUE(n.outcomes.empty());

  // The target's refusal ends the record, is recorded for the waiter and
  // reaches the source, which would otherwise keep its entry.
  MigrationFailureReason refused;
  refused.kind = MigrationFailureReason::Kind::FactoryNotFound;
  EXPECT_EQ(n.send(MigrationFailed{origin, refused}, kTarget),
            Replies{"2: MigrationFailed { daemon_origin: " + o + ", reason: FactoryNotFound }"});
  EXPECT_EQ(n.handler->phase(origin), std::nullopt);
  // Must come before the lookups below, since the map's index operator would insert a default
  // outcome for a missing origin.
  ASSERT_EQ(n.outcomes.count(origin), 1u);
  EXPECT_FALSE(n.outcomes[origin].succeeded);
  EXPECT_EQ(n.outcomes[origin].reason.kind, MigrationFailureReason::Kind::FactoryNotFound);
}

TEST(MigrationHandler, TargetReplaysInSequenceWithoutGapsOrRepeats) {
  Node n;
  auto seen = std::make_shared<std::vector<uint64_t>>();
  auto kp = std::make_shared<const identity::EntityKeypair>(testing::keypair(7));
  // The origin comes from the key pair, and the same pair goes into the factory entry and gives
  // the snapshot its entity id, so the three agree.
  const uint64_t origin = kp->origin_hash();
  const std::string o = std::to_string(origin);
  DaemonFactory make = [seen] { return std::make_unique<ListDaemon>(seen); };
  ASSERT_TRUE(n.factories->insert(origin, {std::make_shared<const DaemonFactory>(make), kp, {}}));
  // Names node 2 as the one this target obeys. That is why the activation sent from node 3 further
  // down is refused.
  n.handler->expect(origin, MigrationExpectation{kSource, std::nullopt});

  StateSnapshot snap;
  snap.entity_id = kp->entity_id();
  // The head and through_seq both stand at 10, so replay starts at sequence 11 and anything up to
  // 10 counts as already applied.
  snap.head_link = CausalLink{origin, 0, 10, 0};
  snap.through_seq = 10;
  snap.state = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1});
  auto chunks = chunk_snapshot_bytes(*snap.try_to_bytes(), origin, 10);
  ASSERT_TRUE(chunks);
  // The one-byte state fits in a single chunk, so sending the front chunk completes the restore at
  // once.
  ASSERT_EQ(chunks->size(), 1u);
  ASSERT_EQ(n.send(chunks->front(), kSource),
            Replies{"2: RestoreComplete { daemon_origin: " + o + ", restored_seq: 10 }"});

  // Only the replayed sequence varies. The expected head stays at the restored link, sequence 10,
  // while the daemon returns no output from its events.
  auto replay_complete = [&](uint64_t seq) {
    return Replies{"2: ReplayComplete { daemon_origin: " + o + ", replayed_seq: " + std::to_string(seq) +
                   ", target_head: CausalLink { origin_hash: " + o + ", horizon_encoded: 0, sequence: 10, "
                   "parent_hash: 0 } }"};
  };
  struct Step {
    const char* name;
    std::vector<CausalEvent> events;
    Replies replies;
    std::vector<uint64_t> seen_after;
  };
  // The steps build on each other. 13 runs but 15 waits for 14; then 9 and 12 are dropped as old,
  // and 14 fails on its value 99. A new 14 runs and frees 15, so the replay reaches 15.
  const Step steps[] = {
      {"out of order", {numbered(12, 12), numbered(11, 11)}, replay_complete(12), {11, 12}},
      {"a gap holds what follows it", {numbered(13, 13), numbered(15, 15)}, replay_complete(13), {11, 12, 13}},
      {"a failing event stays, with everything after it",
       {numbered(9, 9), numbered(12, 12), numbered(14, 99)},
       {"refused: state operation failed: daemon process failed: refused 99"},
       {11, 12, 13}},
      {"its replacement under the same sequence runs, then the held one", {numbered(14, 14)}, replay_complete(15),
       {11, 12, 13, 14, 15}},
      // The source's empty batch ends its events; nothing is applied twice.
      {"the end of the source's batch", {}, replay_complete(15), {11, 12, 13, 14, 15}},
  };
  for (const auto& s : steps) {
    // The list is compared after each batch and holds everything seen so far, so a repeated or
    // early event shows up at the step that caused it.
    EXPECT_EQ(n.send(BufferedEvents{origin, s.events}, kSource), s.replies) << s.name;
    EXPECT_EQ(*seen, s.seen_after) << s.name;
  }

  EXPECT_EQ(n.send(ActivateTarget{origin}, kTarget),
            Replies{"refused: migration " + hex_u64(origin) + ": peer 0x3 not the recorded principal 0x2"});
  const Replies ack{"2: ActivateAck { daemon_origin: " + o + ", replayed_seq: 15 }"};
  EXPECT_EQ(n.send(ActivateTarget{origin}, kSource), ack);
  // Activation moves the daemon for good: the target entry and the factory are gone, and the
  // registry now holds it.
  EXPECT_FALSE(n.handler->has_target_entry(origin));
  EXPECT_FALSE(n.factories->contains(origin));
  EXPECT_NE(n.registry->get(origin), nullptr);
  // A repeated activation is answered from what activation kept.
  EXPECT_EQ(n.send(ActivateTarget{origin}, kSource), ack);
  // With the target entry gone, a late event is refused rather than applied, and the list checked
  // below still ends at 15.
  EXPECT_EQ(n.send(BufferedEvents{origin, {numbered(16, 16)}}, kSource),
            Replies{"refused: daemon " + hex_u64(origin) + " not found"});
  EXPECT_EQ(*seen, (std::vector<uint64_t>{11, 12, 13, 14, 15}));
}

}  // namespace
}  // namespace handler_test
}  // namespace orv::compute
