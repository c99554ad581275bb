// Live migration between real nodes on loopback in one process: the three
// arrangements of orchestrator, source and target, small and large states,
// events served during the move folded once, refusals of foreign and forged
// messages sent by a raw peer, and the ends a failed peer brings.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/le.h"
#include "compute/daemon_runtime.h"
#include "compute/migration.h"
#include "compute/migration_control.h"
#include "compute/test_keys.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"

namespace orv::compute {
namespace {

using namespace std::chrono_literals;
using mesh::MeshNode;
using mesh::testing::accept_test_peer;
using mesh::testing::build;
using mesh::testing::eventually;
using mesh::testing::loopback;
using mesh::testing::pair_up;
using mesh::testing::random_psk;
using mesh::testing::test_config;
using mesh::testing::TestPeer;
using mesh::testing::TestRuntime;


// State: how many events, the sum of their numbers, and padding that sets
// the snapshot's size.
class FoldDaemon : public MeshDaemon {
 public:
  explicit FoldDaemon(size_t size) : size_(std::max<size_t>(size, 16)) {}
  std::string name() const override { return "fold"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent& e) override {
    if (e.payload.size() < 8) return std::unexpected(std::string("short payload"));
    std::lock_guard lock(mu_);
    ++count_;
    sum_ += le::u64(e.payload.data());
    return std::vector<std::vector<uint8_t>>{e.payload};
  }
  std::optional<std::vector<uint8_t>> snapshot() const override {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> out(size_, 0x5a);
    le::put64(out.data(), count_);
    le::put64(out.data() + 8, sum_);
    return out;
  }
  Result<void, std::string> restore(std::span<const uint8_t> s) override {
    if (s.size() < 16) return std::unexpected(std::string("short state"));
    std::lock_guard lock(mu_);
    count_ = le::u64(s.data());
    sum_ = le::u64(s.data() + 8);
    size_ = s.size();
    return {};
  }

 private:
  mutable std::mutex mu_;
  size_t size_;
  uint64_t count_ = 0, sum_ = 0;
};

struct Fold {
  uint64_t count = 0, sum = 0;
  size_t size = 0;
};
Fold fold_of(DaemonRuntime& rt, uint64_t origin) {
  auto s = rt.snapshot(origin);
  if (!s || !*s) return {};
  const auto& st = *(*s)->state;
  return {le::u64(st.data()), le::u64(st.data() + 8), st.size()};
}

CausalEvent event_no(uint64_t n) { return testing::numbered_event(0xc11e47, n, n); }

bool not_here(const DaemonRuntimeError& e) {
  return e.kind == DaemonRuntimeError::Kind::Host &&
         (e.host.kind == DaemonHostError::Kind::NotFound || e.host.kind == DaemonHostError::Kind::Stale);
}

mesh::MeshConfig fast_config(const SecretKey32& psk) {
  auto c = test_config(psk);
  c.heartbeat_interval = 200ms;
  c.session_timeout = 2s;
  return c;
}

// Three nodes, each paired with the others, each with a runtime that knows
// the "fold" kind. A takes snapshot requests from `a_allows`.
struct Trio {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> a, b, c;
  std::unique_ptr<DaemonRuntime> ra, rb, rc;
  size_t state_size = 16;

  // A takes snapshot requests from the node named 'b' or 'c' (its own
  // are always taken).
  // `buffered_on_a`: the most events A holds for a target while it moves a
  // daemon away (0: the default).
  explicit Trio(char allowed_on_a = 0, size_t size = 16, uint64_t buffered_on_a = 0) : state_size(size) {
    a = build(rt, fast_config(psk));
    b = build(rt, fast_config(psk));
    c = build(rt, fast_config(psk));
    pair_up(rt, a, b);
    pair_up(rt, c, a);
    pair_up(rt, c, b);
    for (auto& n : {a, b, c}) n->start(rt.runtime());
    DaemonRuntimeOptions on_a;
    on_a.orchestrator_authorization = 1;
    if (allowed_on_a == 'b') on_a.orchestrator_allow_list.push_back(b->node_id());
    if (allowed_on_a == 'c') on_a.orchestrator_allow_list.push_back(c->node_id());
    if (buffered_on_a) on_a.max_buffered_events = buffered_on_a;
    ra = std::make_unique<DaemonRuntime>(a, on_a);
    rb = std::make_unique<DaemonRuntime>(b);
    rc = std::make_unique<DaemonRuntime>(c);
    for (auto* r : {ra.get(), rb.get(), rc.get()}) {
      EXPECT_TRUE(r->start());
      EXPECT_TRUE(r->register_factory("fold", [this] { return std::make_unique<FoldDaemon>(state_size); }));
    }
  }
  ~Trio() {
    ra.reset();
    rb.reset();
    rc.reset();
    for (auto& n : {a, b, c}) rt.block_on(n->shutdown());
  }
  // A daemon on A that B expects from A (driven by `orchestrator`).
  uint64_t host_on_a(uint8_t key, uint64_t orchestrator) {
    auto kp = testing::keypair(key);
    auto h = ra->spawn("fold", kp);
    EXPECT_TRUE(h);
    auto shared = std::make_shared<const identity::EntityKeypair>(kp);
    std::optional<uint64_t> orch;
    if (orchestrator != a->node_id()) orch = orchestrator;
    EXPECT_TRUE(rb->expect_migration("fold", shared, a->node_id(), orch));
    return h->origin_hash;
  }
};

struct Arrangement {
  const char* name;
  char orchestrator;  // 'a' source, 'b' target, 'c' third node
  size_t state_size;
};

TEST(Migration, MovesDaemonInEveryArrangementAndSize) {
  const Arrangement cases[] = {
      {"third node orchestrates", 'c', 16},
      {"source orchestrates", 'a', 16},
      {"target orchestrates", 'b', 16},
      {"7001-byte state", 'c', 7001},
      {"few-MiB state", 'c', 3u << 20},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Trio t(k.orchestrator, k.state_size);
    std::shared_ptr<MeshNode>& orch_node = k.orchestrator == 'a' ? t.a : k.orchestrator == 'b' ? t.b : t.c;
    DaemonRuntime& orch_rt = k.orchestrator == 'a' ? *t.ra : k.orchestrator == 'b' ? *t.rb : *t.rc;
    DaemonRuntime& source = *t.ra;
    const uint64_t origin = t.host_on_a(7, orch_node->node_id());
    CausalEvent last_output;
    for (uint64_t i = 1; i <= 5; ++i) {
      auto out = source.deliver(origin, event_no(i));
      ASSERT_TRUE(out && out->size() == 1);
      last_output = (*out)[0];
    }
    auto handle = orch_rt.start_migration(origin, t.a->node_id(), t.b->node_id());
    ASSERT_TRUE(handle) << handle.error().display();
    auto done = handle->wait_with_timeout(60'000);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(source.daemon_count(), 0u);
    ASSERT_EQ(t.rb->daemon_count(), 1u);
    // The acknowledgement ends the record: no phase is left to read.
    EXPECT_TRUE(eventually([&] { return !orch_rt.migration_phase(origin); }, 1s));
    auto f = fold_of(*t.rb, origin);
    EXPECT_EQ(f.count, 5u);
    EXPECT_EQ(f.sum, 15u);
    EXPECT_EQ(f.size, std::max<size_t>(k.state_size, 16));
    // The chain goes on on B; A no longer has the daemon.
    auto out = t.rb->deliver(origin, event_no(6));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].link.sequence, 6u);
    // Exactly as A would have chained it: over A's last link and payload.
    EXPECT_EQ((*out)[0].link.parent_hash, parent_hash_of(last_output.link, last_output.payload));
    auto gone = source.deliver(origin, event_no(7));
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().display().find("daemon not found"), std::string::npos) << gone.error().display();
    // A second wait reports the same outcome.
    EXPECT_TRUE(handle->wait());
    // The source kept the daemon until the target said it took it up, and
    // hears that whoever orchestrates: it keeps nothing, so losing sight of
    // the target brings no second copy back.
    EXPECT_TRUE(eventually([&] { return !t.ra->migration_handler()->keeps_handed_over(origin); }, 10s));
    t.ra->migration_handler()->on_peer_lost(t.b->node_id());
    EXPECT_EQ(source.daemon_count(), 0u);
  }
}

// A snapshot larger than a target takes ends the migration with the
// target's reason; the daemon serves on at the source and can be moved again.
TEST(Migration, ASnapshotTooLargeForTheTargetEndsTheWaitAndTheSourceServesOn) {
  Trio t('c', (64u << 20) + 1000);
  DaemonRuntime& source = *t.ra;
  const uint64_t origin = t.host_on_a(7, t.c->node_id());
  ASSERT_TRUE(source.deliver(origin, event_no(1)));
  auto handle = t.rc->start_migration(origin, t.a->node_id(), t.b->node_id());
  ASSERT_TRUE(handle) << handle.error().display();
  auto done = handle->wait();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().display().find("TooManyPendingBytes"), std::string::npos) << done.error().display();
  EXPECT_EQ(source.daemon_count(), 1u);
  EXPECT_EQ(t.rb->daemon_count(), 0u);
  EXPECT_TRUE(eventually([&] { return bool(source.deliver(origin, event_no(2))); }, 10s));
  auto again = t.rc->start_migration(origin, t.a->node_id(), t.b->node_id());
  ASSERT_TRUE(again) << again.error().display();
  (void)again->cancel();
}

TEST(Migration, EventsServedDuringTheMoveAreFoldedOnceOnTheTarget) {
  Trio t('c', 200'000);  // several chunks: the move takes a while
  const uint64_t origin = t.host_on_a(9, t.c->node_id());

  constexpr uint64_t kEvents = 3000;
  std::atomic<bool> client_failed{false};
  std::atomic<uint64_t> served_by_a{0}, served_by_b{0};
  std::atomic<uint64_t> sent{0};
  std::thread client([&] {
    bool moved = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // At least kEvents, and on until B has served some: the move may take
    // long on a loaded machine.
    for (uint64_t i = 1; i <= kEvents || served_by_b.load() < 50; ++i) {
      for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
          client_failed = true;
          return;
        }
        if (!moved) {
          auto r = t.ra->deliver(origin, event_no(i));
          if (r) {
            ++served_by_a;
            break;
          }
          if (!not_here(r.error())) {
            client_failed = true;
            return;
          }
          moved = true;
        }
        auto r = t.rb->deliver(origin, event_no(i));
        if (r) {
          ++served_by_b;
          break;
        }
        if (!not_here(r.error())) {
          client_failed = true;
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
      sent = i;
      if (i % 16 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return sent.load() >= 200; }, 30s));
  auto handle = t.rc->start_migration(origin, t.a->node_id(), t.b->node_id());
  ASSERT_TRUE(handle) << handle.error().display();
  auto done = handle->wait_with_timeout(120'000);
  client.join();
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_FALSE(client_failed);
  EXPECT_GT(served_by_a.load(), 0u);
  EXPECT_GT(served_by_b.load(), 0u);
  const uint64_t total = sent.load();
  EXPECT_GE(total, kEvents);
  auto f = fold_of(*t.rb, origin);
  EXPECT_EQ(f.count, total);
  EXPECT_EQ(f.sum, total * (total + 1) / 2);
}

// A fold whose events fail on this node, and whose restore waits until the
// test lets it go on.
class RefusingFold : public FoldDaemon {
 public:
  explicit RefusingFold(std::shared_future<void> go) : FoldDaemon(16), go_(std::move(go)) {}
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent&) override {
    return std::unexpected(std::string("refused on this node"));
  }
  Result<void, std::string> restore(std::span<const uint8_t> s) override {
    (void)go_.wait_for(30s);
    return FoldDaemon::restore(s);
  }

 private:
  std::shared_future<void> go_;
};

// The target's copy cannot apply an event the source served after its
// snapshot, and nothing comes after the source's cutover batch to try again
// with. The move fails and says why, and the daemon runs on the source with
// everything it served; it was left unserved on both nodes, the wait going
// on until its deadline.
TEST(Migration, ATargetThatCannotReplayWhatTheSourceServedLeavesTheDaemonOnTheSource) {
  for (char orchestrator : {'a', 'b', 'c'}) {
    SCOPED_TRACE(std::string("orchestrated by ") + orchestrator);
    Trio t(orchestrator);
    DaemonRuntime& orch = orchestrator == 'a' ? *t.ra : orchestrator == 'b' ? *t.rb : *t.rc;
    std::promise<void> served;
    std::shared_future<void> go = served.get_future().share();
    ASSERT_TRUE(t.rb->register_factory("refusing", [go] { return std::make_unique<RefusingFold>(go); }));
    const auto kp = testing::keypair(11);
    auto spawned = t.ra->spawn("fold", kp);
    ASSERT_TRUE(spawned);
    const uint64_t origin = spawned->origin_hash;
    std::optional<uint64_t> third;
    if (orchestrator == 'c') third = t.c->node_id();
    ASSERT_TRUE(t.rb->expect_migration("refusing", std::make_shared<const identity::EntityKeypair>(kp),
                                       t.a->node_id(), third));
    ASSERT_TRUE(t.ra->deliver(origin, event_no(1)));
    auto handle = orch.start_migration(origin, t.a->node_id(), t.b->node_id());
    ASSERT_TRUE(handle) << handle.error().display();
    // Served after the snapshot, while the target restores it.
    ASSERT_TRUE(eventually([&] { return orch.migration_phase(origin) == MigrationPhase::Transfer; }, 10s));
    ASSERT_TRUE(t.ra->deliver(origin, event_no(2)));
    served.set_value();
    auto done = handle->wait_with_timeout(20'000);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, DaemonRuntimeError::Kind::MigrationRefused) << done.error().display();
    EXPECT_NE(done.error().display().find("daemon process failed: refused on this node"), std::string::npos)
        << done.error().display();
    EXPECT_TRUE(eventually([&] { return t.rb->daemon_count() == 0; }, 10s));
    EXPECT_TRUE(eventually([&] { return t.ra->daemon_count() == 1; }, 10s));
    auto again = t.ra->deliver(origin, event_no(3));
    ASSERT_TRUE(again) << again.error().display();
    auto f = fold_of(*t.ra, origin);
    EXPECT_EQ(f.count, 3u);
    EXPECT_EQ(f.sum, 6u);
    EXPECT_FALSE(t.ra->migration_handler()->keeps_handed_over(origin));
  }
}

// A third node moves a daemon between two nodes that share no session: the
// snapshot goes through the orchestrator, but the source's cutover batch
// goes straight to the target, which takes the daemon up only once it is
// in. The source refuses the cutover, the wait ends with why, and the
// daemon serves on at the source; it was let go of there and taken up on
// neither node, the wait going on until its deadline.
TEST(Migration, ACutoverTheSourceCannotHandToTheTargetFailsAndTheSourceServesOn) {
  TestRuntime rt;
  const SecretKey32 psk = random_psk();
  auto a = build(rt, fast_config(psk));
  auto b = build(rt, fast_config(psk));
  auto c = build(rt, fast_config(psk));
  pair_up(rt, c, a);
  pair_up(rt, c, b);
  for (auto& n : {a, b, c}) n->start(rt.runtime());
  {
    DaemonRuntimeOptions on_a;
    on_a.orchestrator_authorization = 1;
    on_a.orchestrator_allow_list.push_back(c->node_id());
    DaemonRuntime ra(a, on_a), rb(b), rc(c);
    for (auto* r : {&ra, &rb, &rc}) {
      ASSERT_TRUE(r->start());
      ASSERT_TRUE(r->register_factory("fold", [] { return std::make_unique<FoldDaemon>(16); }));
    }
    const auto kp = testing::keypair(12);
    auto spawned = ra.spawn("fold", kp);
    ASSERT_TRUE(spawned);
    const uint64_t origin = spawned->origin_hash;
    ASSERT_TRUE(rb.expect_migration("fold", std::make_shared<const identity::EntityKeypair>(kp), a->node_id(),
                                    c->node_id()));
    ASSERT_TRUE(ra.deliver(origin, event_no(1)));
    auto handle = rc.start_migration(origin, a->node_id(), b->node_id());
    ASSERT_TRUE(handle) << handle.error().display();
    auto done = handle->wait_with_timeout(20'000);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, DaemonRuntimeError::Kind::MigrationRefused) << done.error().display();
    EXPECT_NE(done.error().display().find("cutover refused: the source has no session to the target " +
                                          hex_u64(b->node_id())),
              std::string::npos)
        << done.error().display();
    EXPECT_TRUE(eventually([&] { return rb.daemon_count() == 0; }, 10s));
    auto again = ra.deliver(origin, event_no(2));
    ASSERT_TRUE(again) << again.error().display();
    auto f = fold_of(ra, origin);
    EXPECT_EQ(f.count, 2u);
    EXPECT_EQ(f.sum, 3u);
  }
  for (auto& n : {a, b, c}) rt.block_on(n->shutdown());
}

// Events the source serves while its daemon moves are held for the target;
// when they no longer fit, the migration fails and the event that did not
// fit is still served where it is: every delivery succeeds on A, which keeps
// the daemon, and B is left with no copy. A move can also slip through
// with no more than two events to hold; then B holds every event A served,
// and the round is tried again with a new daemon.
TEST(Migration, ASourceBufferThatFillsFailsTheMigrationNotTheEvent) {
  bool filled = false;
  for (int round = 0; round < 24 && !filled; ++round) {
    SCOPED_TRACE(round);
    Trio t('c', 200'000, 2);
    const uint64_t origin = t.host_on_a(11, t.c->node_id());
    std::atomic<bool> stop{false}, refused{false};
    std::atomic<uint64_t> served{0};
    std::thread client([&] {
      for (uint64_t i = 1; !stop; ++i) {
        if (!t.ra->deliver(origin, event_no(i))) {
          refused = true;
          return;
        }
        served = i;
      }
    });
    ASSERT_TRUE(eventually([&] { return served.load() >= 200 || refused; }, 30s));
    auto handle = t.rc->start_migration(origin, t.a->node_id(), t.b->node_id());
    ASSERT_TRUE(handle) << handle.error().display();
    auto done = handle->wait_with_timeout(120'000);
    const uint64_t after_wait = served.load();
    if (!done) {
      // A serves on after the failure.
      EXPECT_TRUE(eventually([&] { return served.load() >= after_wait + 50 || refused; }, 30s));
    }
    stop = true;
    client.join();
    const uint64_t total = served.load();
    if (done) {
      // Handed over: the source refuses from cutover on, and B folded
      // every event A acknowledged, once.
      EXPECT_EQ(t.ra->daemon_count(), 0u);
      auto f = fold_of(*t.rb, origin);
      EXPECT_EQ(f.count, total);
      EXPECT_EQ(f.sum, total * (total + 1) / 2);
      continue;
    }
    filled = true;
    EXPECT_NE(done.error().display().find("buffer"), std::string::npos) << done.error().display();
    EXPECT_FALSE(refused) << "an event was refused at the source";
    EXPECT_EQ(t.ra->daemon_count(), 1u);
    EXPECT_TRUE(eventually([&] { return t.rb->daemon_count() == 0; }, 30s));
    auto f = fold_of(*t.ra, origin);
    EXPECT_EQ(f.count, total);
    EXPECT_EQ(f.sum, total * (total + 1) / 2);
    EXPECT_FALSE(t.rc->migration_phase(origin));
  }
  EXPECT_TRUE(filled) << "no round held more than two events during its move";
}

TEST(Migration, StartRefusalsAndCancel) {
  Trio t;
  const uint64_t origin = t.host_on_a(3, t.a->node_id());
  // An unknown target leaves nothing behind.
  auto r = t.ra->start_migration(origin, t.a->node_id(), 0xdead);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "migration failed: target node 0xdead unavailable");
  EXPECT_FALSE(t.ra->migration_phase(origin));
  // The same from a node that relays, which would otherwise wait for ever
  // for a snapshot it cannot pass on.
  auto relayed = t.rc->start_migration(origin, t.a->node_id(), 0xdead);
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error().display(), "migration failed: target node 0xdead unavailable");
  EXPECT_FALSE(t.rc->migration_phase(origin));
  // Cancel of an ended migration, then of a live one that its target does
  // not answer.
  t.rb->set_force_not_ready(true);
  auto h = t.ra->start_migration(origin, t.a->node_id(), t.b->node_id(), MigrationOptions{0});
  ASSERT_TRUE(h);
  auto w = h->wait_with_timeout(30'000);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "migration failed: source gave up after 1 NotReady retries");
  auto w2 = h->wait();
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error().display(), w.error().display());
  auto c = h->cancel();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "migration failed: daemon " + hex_u64(origin) + " not found");
  EXPECT_EQ(t.ra->daemon_count(), 1u);
  EXPECT_EQ(t.rb->daemon_count(), 0u);
  EXPECT_TRUE(t.ra->deliver(origin, event_no(1)));
  // A shut-down runtime forgets the outcomes of its migrations: a wait after
  // that reports the shutdown, not a success it cannot vouch for.
  t.ra->shutdown();
  auto after = h->wait();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "daemon runtime has been shut down");
}

// A source that cannot serve a remote orchestrator's snapshot request says
// so: the orchestrator's wait ends with the source's reason at once instead
// of running into its deadline (or, without one, never ending).
TEST(Migration, ASnapshotRequestTheSourceCannotServeEndsTheWait) {
  Trio t('c');
  const uint64_t unknown = testing::keypair(41).origin_hash();
  auto h = t.rc->start_migration(unknown, t.a->node_id(), t.b->node_id());
  ASSERT_TRUE(h) << h.error().display();
  const auto t0 = std::chrono::steady_clock::now();
  auto w = h->wait_with_timeout(60'000);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "migration failed: state failed: daemon " + hex_u64(unknown) + " not found");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

// A migration whose source and target are one node is not refused up
// front: it fails where the target refuses the snapshot (the daemon is
// already registered there, or a third node relays a snapshot the node does
// not expect), and the daemon serves on. The node's source side learns of
// the failure too: a later migration of the daemon to another node goes
// through instead of finding it "already migrating".
TEST(Migration, SourceAsTargetFailsAtTheRestoreAndTheDaemonServesOn) {
  const struct {
    const char* name;
    char orchestrator;
    const char* failure;  // a part of the wait's error
  } cases[] = {{"the source orchestrates", 'a', "already registered"},
               {"a third node orchestrates", 'c', "UnexpectedOrigin"}};
  uint8_t key = 42;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Trio t('c');
    DaemonRuntime& orch = k.orchestrator == 'a' ? *t.ra : *t.rc;
    const uint64_t origin = t.host_on_a(key++, (k.orchestrator == 'a' ? t.a : t.c)->node_id());
    MigrationOptions unsealed;
    unsealed.transport_identity = false;  // a node holds no static key of its own to seal to
    auto h = orch.start_migration(origin, t.a->node_id(), t.a->node_id(), unsealed);
    ASSERT_TRUE(h) << h.error().display();
    auto w = h->wait_with_timeout(30'000);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().display().find(k.failure), std::string::npos) << w.error().display();
    if (k.orchestrator == 'a') {
      EXPECT_NE(w.error().display().find("daemon " + hex_u64(origin) + " already registered"), std::string::npos)
          << w.error().display();
    }
    EXPECT_EQ(t.ra->daemon_count(), 1u);
    EXPECT_TRUE(eventually([&] { return bool(t.ra->deliver(origin, event_no(1))); }, 10s));
    // Nothing of the failed move is left on A: the daemon moves on to B.
    auto again = orch.start_migration(origin, t.a->node_id(), t.b->node_id());
    ASSERT_TRUE(again) << again.error().display();
    auto moved = again->wait_with_timeout(30'000);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(t.ra->daemon_count(), 0u);
    EXPECT_EQ(fold_of(*t.rb, origin).count, 1u);
  }
}

// A migration to this node of a daemon it was never told to expect is
// refused at the start, naming the missing factory: a snapshot sent here
// would find nothing to restore it into and nobody would answer it, so the
// wait would run into its deadline (or, without one, never end).
TEST(Migration, ATargetWithoutAFactoryIsRefusedAtTheStart) {
  Trio t('b');
  auto spawned = t.ra->spawn("fold", testing::keypair(43));
  ASSERT_TRUE(spawned);
  const uint64_t origin = spawned->origin_hash;
  auto h = t.rb->start_migration(origin, t.a->node_id(), t.b->node_id());
  if (h) {
    auto w = h->wait_with_timeout(10'000);
    FAIL() << "started; the wait ended with: " << (w ? std::string("success") : w.error().display());
  }
  EXPECT_EQ(h.error().display(), "migration failed: no factory registered on target for this daemon");
  EXPECT_FALSE(t.rb->migration_phase(origin));
  EXPECT_EQ(t.rb->daemon_count(), 0u);
  EXPECT_TRUE(t.ra->deliver(origin, event_no(1)));
}

TEST(Migration, NotReadyTargetIsRetriedUntilItTakesTheDaemon) {
  Trio t;
  const uint64_t origin = t.host_on_a(4, t.a->node_id());
  t.rb->set_force_not_ready(true);
  auto h = t.ra->start_migration(origin, t.a->node_id(), t.b->node_id());
  ASSERT_TRUE(h);
  std::thread ready([&] {
    // Whenever the first refusal has come back, the target becomes ready.
    eventually([&] { return t.rb->migration_handler()->counters().refused.load() > 0 ||
                            !t.ra->migration_phase(origin); }, 20s);
    t.rb->set_force_not_ready(false);
  });
  auto w = h->wait_with_timeout(60'000);
  ready.join();
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(t.rb->daemon_count(), 1u);
  EXPECT_EQ(t.ra->daemon_count(), 0u);
}

// The waiter's own steps: while the target answers not-ready, each start is
// made again after 500 ms, then 1000 ms (the caller does the sleeping; the
// test does not), and the wait ends once the target takes the daemon.
TEST(Migration, NotReadyRetriesWaitFiveHundredThenOneThousandMilliseconds) {
  Trio t;
  const uint64_t origin = t.host_on_a(12, t.a->node_id());
  t.rb->set_force_not_ready(true);
  auto h = t.ra->start_migration(origin, t.a->node_id(), t.b->node_id());
  ASSERT_TRUE(h) << h.error().display();
  MigrationWait wait(*h, std::chrono::steady_clock::now() + 60s);
  std::vector<std::chrono::milliseconds> backoffs;
  std::optional<Result<void, DaemonRuntimeError>> done;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < give_up) {
    auto s = wait.step();
    if (auto* end = std::get_if<0>(&s)) {
      done = std::move(*end);
      break;
    }
    const auto ms = std::get<1>(s);
    if (ms == 50ms) {
      std::this_thread::sleep_for(ms);
      continue;
    }
    backoffs.push_back(ms);
    if (backoffs.size() == 2) t.rb->set_force_not_ready(false);
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error().display();
  EXPECT_EQ(backoffs, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
  EXPECT_EQ(t.rb->daemon_count(), 1u);
  EXPECT_EQ(t.ra->daemon_count(), 0u);
}

// The last runtime started on a node takes its migration messages; the
// shutdown of an earlier one leaves them with it, its own shutdown lets go.
TEST(Migration, ALaterRuntimeTakesTheNodesMigrationsUntilItsShutdown) {
  Trio t;
  auto second = std::make_unique<DaemonRuntime>(t.a);
  ASSERT_TRUE(second->start());
  EXPECT_EQ(t.a->migration().migration_handler(), second->migration_handler());
  EXPECT_NE(t.a->migration().migration_handler(), t.ra->migration_handler());
  t.ra->shutdown();
  EXPECT_EQ(t.a->migration().migration_handler(), second->migration_handler());
  second->shutdown();
  EXPECT_EQ(t.a->migration().migration_handler(), nullptr);
}

// Where a start's messages go follows from the first of them; what no
// migration begins with is refused, naming it.
TEST(Migration, TheFirstMessageDecidesWhereTheMessagesGo) {
  constexpr uint64_t kSource = 1, kTarget = 2;
  std::vector<MigrationMessage> take{TakeSnapshot{7, kTarget}};
  std::vector<MigrationMessage> chunks{SnapshotReady{7, {1}, 3, 0, 2}, SnapshotReady{7, {2}, 3, 1, 2}};
  EXPECT_EQ(initial_destination(take, kSource, kTarget, false), kSource);
  EXPECT_EQ(initial_destination(chunks, kSource, kTarget, true), kTarget);
  std::vector<MigrationMessage> other{RestoreComplete{7, 3}};
  auto start = initial_destination(other, kSource, kTarget, false);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(),
            "orchestrator returned unexpected initial migration message: RestoreComplete { daemon_origin: 7, "
            "restored_seq: 3 }");
  auto retry = initial_destination(other, kSource, kTarget, true);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error(), "unexpected retry initial message: RestoreComplete { daemon_origin: 7, restored_seq: 3 }");
}

TEST(Migration, LostPeerEndsTheWaitAndTheSourceKeepsServing) {
  struct Case {
    const char* name;
    char down;          // the node whose process is gone
    char orchestrator;  // 'a' or 'c'
  };
  const Case cases[] = {{"target down", 'b', 'a'}, {"source down", 'a', 'c'}, {"target down, third node", 'b', 'c'}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Trio t(k.orchestrator);
    const uint64_t origin = t.host_on_a(5, k.orchestrator == 'a' ? t.a->node_id() : t.c->node_id());
    DaemonRuntime& orch = k.orchestrator == 'a' ? *t.ra : *t.rc;
    if (k.down == 'b') {
      t.rb.reset();
      t.rt.block_on(t.b->shutdown());
    } else {
      t.rt.block_on(t.a->shutdown());
    }
    auto h = orch.start_migration(origin, t.a->node_id(), t.b->node_id());
    ASSERT_TRUE(h) << h.error().display();
    auto w = h->wait_with_timeout(60'000);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().display().find("lost"), std::string::npos) << w.error().display();
    EXPECT_FALSE(orch.migration_phase(origin));
    if (k.down == 'b') {
      EXPECT_EQ(t.ra->daemon_count(), 1u);
      EXPECT_TRUE(t.ra->deliver(origin, event_no(1)));
    } else {
      EXPECT_EQ(t.rb->daemon_count(), 0u);
    }
  }
}

TEST(Migration, NodeWithoutRuntimeRefusesAndTheWaitSaysSo) {
  Trio t;
  const uint64_t origin = t.host_on_a(6, t.a->node_id());
  t.rb.reset();  // B's node stays up with no runtime
  auto h = t.ra->start_migration(origin, t.a->node_id(), t.b->node_id());
  ASSERT_TRUE(h);
  auto w = h->wait_with_timeout(60'000);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "migration failed: target does not run a compute runtime");
  EXPECT_EQ(t.ra->daemon_count(), 1u);
  EXPECT_TRUE(t.ra->deliver(origin, event_no(1)));
}

TEST(Migration, CancelAndOperatorAbortEndALiveMigrationAndTheSourceServesOn) {
  for (bool by_operator : {false, true}) {
    SCOPED_TRACE(by_operator ? "operator abort" : "cancel");
    // What B's registry saw, for the story of a failure below. Declared
    // before the Trio: B's registry calls the observer until the Trio goes.
    std::mutex seen_mu;
    std::string seen_on_b;
    const auto start_ns = unix_now_ns();
    Trio t('c');
    t.rb->registry()->set_observer([&](const LifecycleEvent& e) {
      std::lock_guard lock(seen_mu);
      seen_on_b += (e.kind == 0 ? " added at +" : " removed at +") + std::to_string((e.at_ns - start_ns) / 1000) + " us;";
    });
    auto b_story = [&] {
      std::lock_guard lock(seen_mu);
      auto handler = t.rb->migration_handler();
      return "B's registry:" + seen_on_b + " B refused " + std::to_string(handler->counters().refused.load()) +
             " messages";
    };
    auto kp = testing::keypair(8);
    auto spawned = t.ra->spawn("fold", kp);
    ASSERT_TRUE(spawned);
    const uint64_t origin = spawned->origin_hash;
    // B takes the snapshot only from A itself, so C's relayed chunks stall
    // the migration in transfer.
    ASSERT_TRUE(t.rb->expect_migration("fold", std::make_shared<const identity::EntityKeypair>(kp), t.a->node_id()));
    auto h = t.rc->start_migration(origin, t.a->node_id(), t.b->node_id());
    ASSERT_TRUE(h);
    ASSERT_TRUE(eventually([&] { return t.rc->migration_phase(origin) == MigrationPhase::Transfer; }, 30s));
    if (by_operator) {
      EXPECT_EQ(t.rc->abort_migration(origin), std::nullopt);
      EXPECT_EQ(t.rc->abort_migration(origin), "migration failed: daemon " + hex_u64(origin) + " not found");
    } else {
      ASSERT_TRUE(h->cancel());
    }
    auto w = h->wait();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(), by_operator ? "migration failed: state failed: aborted by operator"
                                               : "migration failed: state failed: cancel requested");
    EXPECT_EQ(t.rb->daemon_count(), 0u);
    EXPECT_EQ(t.ra->daemon_count(), 1u);
    // The source lets go of its migration record: events are served, and
    // a new migration of the daemon may start.
    EXPECT_TRUE(eventually([&] {
      auto r = t.ra->deliver(origin, event_no(1));
      return r && !t.ra->migration_handler()->refuses_delivery(origin);
    }, 10s));
    std::optional<MigrationHandle> again;
    EXPECT_TRUE(eventually([&] {
      auto r = t.ra->start_migration(origin, t.a->node_id(), t.b->node_id());
      if (r) again.emplace(std::move(*r));
      return again.has_value();
    }, 10s));
    if (again) {
      EXPECT_TRUE(again->wait_with_timeout(60'000));
    }
    // A success means the daemon moved: B serves it and A let it go. The
    // cancelled migration's late teardown on A must not end this one's
    // record, which would read as a success with the daemon still on A.
    EXPECT_EQ(t.rb->daemon_count(), 1u) << b_story();
    EXPECT_EQ(t.ra->daemon_count(), 0u);
    EXPECT_TRUE(t.rb->deliver(origin, event_no(2))) << b_story();
  }
}

// A migration stalled in transfer whose source or target then goes silent:
// nothing else will ever answer it, so a wait without a deadline ends only
// because the node declares the peer failed. The wait runs on a thread and
// is bounded here; past the bound the migration is cancelled so that the
// thread ends either way.
TEST(Migration, AWaitWithoutDeadlineEndsWhenAPeerFailsMidTransfer) {
  for (const char down : {'b', 'a'}) {
    SCOPED_TRACE(down == 'b' ? "target fails" : "source fails");
    Trio t('c');
    auto kp = testing::keypair(down == 'b' ? 11 : 12);
    auto spawned = t.ra->spawn("fold", kp);
    ASSERT_TRUE(spawned);
    const uint64_t origin = spawned->origin_hash;
    // B takes the snapshot only from A itself: C's relayed chunks stall the
    // migration in transfer.
    ASSERT_TRUE(t.rb->expect_migration("fold", std::make_shared<const identity::EntityKeypair>(kp), t.a->node_id()));
    auto h = t.rc->start_migration(origin, t.a->node_id(), t.b->node_id());
    ASSERT_TRUE(h) << h.error().display();
    ASSERT_TRUE(eventually([&] { return t.rc->migration_phase(origin) == MigrationPhase::Transfer; }, 30s));
    auto waiting = std::async(std::launch::async, [&] { return h->wait(); });
    // The node goes silent before its compute runtime goes: a node left
    // running without one would refuse the transfer's next message, and the
    // migration would end on that refusal rather than on the lost peer.
    if (down == 'b') {
      t.rt.block_on(t.b->shutdown());
      t.rb.reset();
    } else {
      t.rt.block_on(t.a->shutdown());
      t.ra.reset();
    }
    const bool ended = waiting.wait_for(90s) == std::future_status::ready;
    if (!ended) (void)h->cancel();
    auto w = waiting.get();
    ASSERT_TRUE(ended) << "the wait did not end after the peer failed";
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().display().find("lost"), std::string::npos) << w.error().display();
    EXPECT_FALSE(t.rc->migration_phase(origin));
    if (down == 'b') {
      // The daemon stays where it was and serves on.
      EXPECT_EQ(t.ra->daemon_count(), 1u);
      EXPECT_TRUE(t.ra->deliver(origin, event_no(1)));
    }
  }
}

// A and B, A reaching B only through a relay that follows `plan` (B's
// answers pass untouched), each with a runtime that knows the "fold" kind
// of `state_size` bytes, and one daemon on A that B expects from A.
struct RelayedPair {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> a, b;
  std::unique_ptr<mesh::testing::LossyProxy> proxy;
  std::unique_ptr<DaemonRuntime> ra, rb;
  uint64_t origin = 0;
  bool ready = false;

  RelayedPair(mesh::testing::LossyProxy::Plan plan, std::chrono::seconds session_timeout, size_t state_size,
              uint8_t key) {
    auto ca = test_config(psk), cb = test_config(psk);
    ca.session_timeout = cb.session_timeout = session_timeout;
    a = build(rt, ca);
    b = build(rt, cb);
    proxy = std::make_unique<mesh::testing::LossyProxy>(loopback(b), std::move(plan));
    std::optional<mesh::MeshResult<SocketAddr>> accepted;
    std::thread th([&] { accepted = rt.block_on(b->handshakes().accept(a->node_id())); });
    auto c = rt.block_on(a->handshakes().connect(proxy->addr(), b->static_public_key(), b->node_id()));
    th.join();
    a->start(rt.runtime());
    b->start(rt.runtime());
    ra = std::make_unique<DaemonRuntime>(a);
    rb = std::make_unique<DaemonRuntime>(b);
    if (!c || !accepted || !*accepted || !ra->start() || !rb->start()) return;
    for (auto* r : {ra.get(), rb.get()})
      if (!r->register_factory("fold", [state_size] { return std::make_unique<FoldDaemon>(state_size); })) return;
    auto kp = testing::keypair(key);
    auto spawned = ra->spawn("fold", kp);
    if (!spawned) return;
    origin = spawned->origin_hash;
    ready = bool(rb->expect_migration("fold", std::make_shared<const identity::EntityKeypair>(kp), a->node_id()));
  }
  ~RelayedPair() {
    ra.reset();
    rb.reset();
    rt.block_on(a->shutdown());
    rt.block_on(b->shutdown());
  }
};

TEST(Migration, MessagesGivenUpOnTheWayEndTheMoveThoughThePeerStays) {
  // B is silent to A for longer than A's stream keeps resending, but not as
  // long as the session lasts: the move's first messages are given up, the
  // link comes back, and nothing would ever tell the wait it cannot end.
  auto silent = std::make_shared<std::atomic<bool>>(false);
  RelayedPair p(
      [silent](uint64_t, std::vector<uint8_t> packet) {
        std::vector<std::vector<uint8_t>> out;
        if (!silent->load()) out.push_back(std::move(packet));
        return out;
      },
      120s, 50'000, 23);
  ASSERT_TRUE(p.ready);
  auto& ra = *p.ra;
  auto& rb = *p.rb;
  const uint64_t origin = p.origin;
  ASSERT_TRUE(ra.deliver(origin, event_no(1)));
  const auto given_up = [&] {
    auto st = p.a->streams().stream_stats(p.b->node_id(), mesh::kMigrationStreamId);
    return st ? st->tx_given_up : 0;
  };
  silent->store(true);
  auto m = ra.start_migration(origin, p.a->node_id(), p.b->node_id());
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_TRUE(eventually([&] { return given_up() > 0; }, 60s));
  silent->store(false);
  auto w = m->wait_with_timeout(30'000);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().display().find("given up"), std::string::npos) << w.error().display();
  EXPECT_FALSE(ra.migration_phase(origin));
  // The daemon serves on where it was, B keeps no part of it, and the
  // next move, over a link that holds, takes it across whole.
  EXPECT_EQ(ra.daemon_count(), 1u);
  ASSERT_TRUE(ra.deliver(origin, event_no(2)));
  EXPECT_EQ(rb.daemon_count(), 0u);
  auto again = ra.start_migration(origin, p.a->node_id(), p.b->node_id());
  ASSERT_TRUE(again) << again.error().display();
  auto w2 = again->wait_with_timeout(60'000);
  ASSERT_TRUE(w2) << w2.error().display();
  auto f = fold_of(rb, origin);
  EXPECT_EQ(f.count, 2u);
  EXPECT_EQ(f.sum, 3u);
  EXPECT_EQ(ra.daemon_count(), 0u);
}

TEST(Migration, OrderedAndCompleteThroughALossyReorderingLink) {
  // A reaches B only through a relay that loses 10%, repeats and holds back
  // packets; A orchestrates and serves events while the daemon moves.
  RelayedPair p(mesh::testing::lossy_plan(37, {10, 5, 10}), 60s, 100'000, 21);
  ASSERT_TRUE(p.ready);
  auto& ra = *p.ra;
  auto& rb = *p.rb;
  const uint64_t origin = p.origin;
  uint64_t next = 1;
  for (; next <= 100; ++next) ASSERT_TRUE(ra.deliver(origin, event_no(next)));
  auto m = ra.start_migration(origin, p.a->node_id(), p.b->node_id());
  ASSERT_TRUE(m) << m.error().display();
  // Events go on at the source until it hands the daemon over.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;; ++next) {
    auto r = ra.deliver(origin, event_no(next));
    if (!r) {
      ASSERT_TRUE(not_here(r.error())) << r.error().display();
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(200us);
  }
  auto w = m->wait_with_timeout(120'000);
  ASSERT_TRUE(w) << w.error().display();
  // The refused event goes to B now.
  ASSERT_TRUE(eventually([&] { return bool(rb.deliver(origin, event_no(next))); }, 30s));
  auto f = fold_of(rb, origin);
  EXPECT_EQ(f.count, next);
  EXPECT_EQ(f.sum, next * (next + 1) / 2);
  EXPECT_EQ(ra.daemon_count(), 0u);
}

// ---------------------------------------------------------------- identity transport

TEST(MigrationIdentity, KeypairTravelsSealedToTheTargetWhoHeldNothingOfIt) {
  for (char orchestrator : {'a', 'c'}) {
    SCOPED_TRACE(std::string("orchestrator ") + orchestrator);
    Trio t(orchestrator);
    auto kp = testing::keypair(21);
    auto spawned = t.ra->spawn("fold", kp);
    ASSERT_TRUE(spawned);
    const uint64_t origin = spawned->origin_hash;
    std::optional<uint64_t> orch;
    if (orchestrator == 'c') orch = t.c->node_id();
    // B knows the daemon only by its origin: the keypair must come sealed.
    ASSERT_TRUE(t.rb->expect_migration("fold", origin, t.a->node_id(), orch));
    DaemonRuntime& o = orchestrator == 'a' ? *t.ra : *t.rc;
    auto h = o.start_migration(origin, t.a->node_id(), t.b->node_id());
    ASSERT_TRUE(h) << h.error().display();
    auto w = h->wait_with_timeout(60'000);
    ASSERT_TRUE(w) << w.error().display();
    auto moved = t.rb->registry()->keypair_of(origin);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->is_read_only());
    EXPECT_EQ(moved->entity_id(), kp.entity_id());
    EXPECT_EQ(moved->sign(std::span<const uint8_t>()), kp.sign(std::span<const uint8_t>()));
  }
}

TEST(MigrationIdentity, SealedIdentityOpensOnlyWithTheTargetKeyAndItsChainPosition) {
  Trio t;
  auto kp = testing::keypair(22);
  const CausalLink head{kp.origin_hash(), 0x11, 4, 0x22};
  auto sealed = identity::seal_identity(kp, t.b->static_public_key(), head.bytes());
  ASSERT_TRUE(sealed);
  struct Case {
    const char* name;
    std::function<void(identity::IdentityEnvelope&, CausalLink&)> change;
    std::shared_ptr<MeshNode> Trio::*opener;
    const char* error;  // nullptr: opens
  };
  const Case cases[] = {
      {"its target", [](auto&, auto&) {}, &Trio::b, nullptr},
      {"another node", [](auto&, auto&) {}, &Trio::c,
       "identity envelope: seal_open failed (wrong target key or tampered ciphertext)"},
      {"tampered ciphertext", [](auto& e, auto&) { e.sealed_seed[3] ^= 1; }, &Trio::b,
       "identity envelope: seal_open failed (wrong target key or tampered ciphertext)"},
      {"another chain position", [](auto&, auto& h) { h.sequence = 5; }, &Trio::b,
       "identity envelope: attestation signature invalid"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto env = *sealed;
    auto at = head;
    k.change(env, at);
    auto opened = (t.*k.opener)->open_sealed_identity(env, at.bytes(), kp.entity_id());
    if (!k.error) {
      ASSERT_TRUE(opened) << opened.error().to_string();
      EXPECT_EQ(opened->entity_id(), kp.entity_id());
      EXPECT_FALSE(opened->is_read_only());
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().to_string(), k.error);
    }
  }
}

TEST(MigrationIdentity, StartRefusesWhatCannotBeSealedAndLeavesNothingBehind) {
  Trio t;
  struct Case {
    const char* name;
    bool public_only;
    bool from_b;  // B hosts: it answered A's handshake and knows no static key of A
  };
  const Case cases[] = {{"public-only keypair", true, false}, {"target key unknown", false, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto full = testing::keypair(k.public_only ? 23 : 24);
    auto kp = k.public_only ? identity::EntityKeypair::from_public(full.entity_id()) : full;
    DaemonRuntime& host = k.from_b ? *t.rb : *t.ra;
    const uint64_t self = k.from_b ? t.b->node_id() : t.a->node_id();
    const uint64_t other = k.from_b ? t.a->node_id() : t.b->node_id();
    auto spawned = host.spawn("fold", kp);
    ASSERT_TRUE(spawned);
    const uint64_t origin = spawned->origin_hash;
    auto h = host.start_migration(origin, self, other);
    ASSERT_FALSE(h);
    const std::string want =
        k.public_only ? "identity envelope seal failed for daemon " + hex_u64(origin) +
                            ": identity envelope: source keypair is public-only; cannot attest"
                      : "identity transport requested but peer X25519 static for " + hex_u64(other) +
                            " is unknown (e.g. NKpsk0-responder side) \xE2\x80\x94 cannot seal envelope; use "
                            "`transport_identity: false` to proceed unsealed";
    EXPECT_NE(h.error().display().find(want), std::string::npos) << h.error().display();
    EXPECT_FALSE(host.migration_phase(origin));
    EXPECT_FALSE(host.migration_handler()->refuses_delivery(origin));
    EXPECT_TRUE(host.deliver(origin, event_no(1)));
  }
}

TEST(MigrationIdentity, PublicOnlyDaemonMovesUnsealedUnderTheTargetsRegisteredKeypair) {
  Trio t;
  auto pub = identity::EntityKeypair::from_public(testing::keypair(25).entity_id());
  auto spawned = t.ra->spawn("fold", pub);
  ASSERT_TRUE(spawned);
  const uint64_t origin = spawned->origin_hash;
  ASSERT_TRUE(t.rb->expect_migration("fold", std::make_shared<const identity::EntityKeypair>(pub), t.a->node_id()));
  MigrationOptions unsealed;
  unsealed.transport_identity = false;
  auto h = t.ra->start_migration(origin, t.a->node_id(), t.b->node_id(), unsealed);
  ASSERT_TRUE(h) << h.error().display();
  ASSERT_TRUE(h->wait_with_timeout(60'000));
  auto moved = t.rb->registry()->keypair_of(origin);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->is_read_only());
  EXPECT_EQ(moved->entity_id(), pub.entity_id());
}

TEST(MigrationIdentity, UnsealedSnapshotForAPlaceholderIsRefused) {
  Trio t;
  auto kp = testing::keypair(26);
  auto spawned = t.ra->spawn("fold", kp);
  ASSERT_TRUE(spawned);
  const uint64_t origin = spawned->origin_hash;
  ASSERT_TRUE(t.rb->expect_migration("fold", origin, t.a->node_id()));
  MigrationOptions unsealed;
  unsealed.transport_identity = false;
  auto h = t.ra->start_migration(origin, t.a->node_id(), t.b->node_id(), unsealed);
  ASSERT_TRUE(h);
  auto w = h->wait_with_timeout(60'000);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(),
            "migration failed: state failed: identity envelope open failed: placeholder factory registered but "
            "snapshot has no identity envelope (and no local fallback keypair available)");
  EXPECT_EQ(t.rb->daemon_count(), 0u);
  EXPECT_TRUE(t.ra->deliver(origin, event_no(1)));
}

// ---------------------------------------------------------------- channel re-bind

TEST(MigrationRebind, SubscriptionsLeaveTheSourceAndFollowTheDaemon) {
  Trio t;
  const auto feed = *wire::ChannelName::parse("feed");
  const auto gone = *wire::ChannelName::parse("gone");
  const uint64_t nowhere = 0xdead5eed;
  auto kp = testing::keypair(27);
  auto spawned = t.ra->spawn("fold", kp);
  ASSERT_TRUE(spawned);
  const uint64_t origin = spawned->origin_hash;
  mesh::ChannelConfig open;
  open.name = feed;
  t.c->channels().channel_guard().ensure_registry().register_exact(std::move(open));
  // The daemon subscribed from A: at a publisher nobody reaches, then at C.
  auto subscribed =
      t.rt.block_on(mesh::membership_request(t.a, {t.c->node_id(), feed, true, std::nullopt, std::nullopt}));
  ASSERT_TRUE(subscribed) << subscribed.error().to_string();
  ASSERT_TRUE(t.ra->registry()->add_binding(origin, {gone, nowhere, std::nullopt}));
  ASSERT_TRUE(t.ra->registry()->add_binding(origin, {feed, t.c->node_id(), std::nullopt}));
  ASSERT_EQ(t.c->channels().roster().subscribers_of(feed), std::vector<uint64_t>{t.a->node_id()});
  ASSERT_TRUE(t.rb->expect_migration("fold", origin, t.a->node_id()));

  ::testing::internal::CaptureStderr();
  auto h = t.ra->start_migration(origin, t.a->node_id(), t.b->node_id());
  bool moved = h && h->wait_with_timeout(60'000).has_value();
  // A's subscription went with the daemon; B's came after it, despite the
  // unreachable publisher before it in the ledger.
  const bool rebound = eventually(
      [&] { return t.c->channels().roster().subscribers_of(feed) == std::vector<uint64_t>{t.b->node_id()}; }, 30s);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(rebound);
  auto ledger = t.rb->registry()->bindings_of(origin);
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->size(), 2u);
  EXPECT_EQ((*ledger)[0].channel, gone);
  EXPECT_EQ((*ledger)[1].publisher, t.c->node_id());
  const std::string teardown = "channel re-bind teardown failed: channel=gone publisher=0xdead5eed error=";
  const std::string replay =
      "channel re-bind replay failed: daemon=" + hex_u64(origin) + " channel=gone publisher=0xdead5eed error=";
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(teardown), 1u) << lines;
  EXPECT_EQ(count(replay), 1u) << lines;
  EXPECT_EQ(lines.find("channel=feed"), std::string::npos) << lines;
}

// ---------------------------------------------------------------- outbox

TEST(MigrationOutbox, ASnapshotLargerThanTheQueueWaitsForRoomAndArrivesWhole) {
  // 10 MiB of state, queued by the caller's thread: it waits whenever A's
  // queue for B is full, so the queue never holds the whole snapshot.
  Trio t('a', 10u << 20);
  const uint64_t origin = t.host_on_a(28, t.a->node_id());
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(t.ra->deliver(origin, event_no(i)));
  auto h = t.ra->start_migration(origin, t.a->node_id(), t.b->node_id());
  ASSERT_TRUE(h) << h.error().display();
  auto w = h->wait_with_timeout(120'000);
  ASSERT_TRUE(w) << w.error().display();
  const uint64_t peak = t.a->migration().migration_outbox_peak_bytes();
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, mesh::kMigrationOutboxBytes + 8192);
  EXPECT_EQ(t.a->migration().migration_messages_dropped(), 0u);
  auto f = fold_of(*t.rb, origin);
  EXPECT_EQ(f.count, 3u);
  EXPECT_EQ(f.size, size_t(10u << 20));
}

// ---------------------------------------------------------------- raw sender

struct RawFixture {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> node;
  TestPeer peer;
  uint64_t seq = 1;
  explicit RawFixture() {
    node = build(rt, test_config(psk));
    accept_test_peer(rt, node, peer, psk);
    node->start(rt.runtime());
  }
  ~RawFixture() { rt.block_on(node->shutdown()); }
  void send(const std::vector<std::vector<uint8_t>>& events) {
    peer.socket().send_to(peer.packet(mesh::kMigrationSubprotocol, mesh::kAllOnesStream, seq++, events),
                          loopback(node));
  }
  void send(const MigrationMessage& m) { send({*encode_migration_message(m)}); }
  // Moves `origin` from the node to the peer, unsealed (the raw peer has
  // no static key here), once its snapshot has come; none when either fails.
  std::optional<MigrationHandle> start_to_peer(DaemonRuntime& rt, uint64_t origin) {
    MigrationOptions unsealed;
    unsealed.transport_identity = false;
    auto handle = rt.start_migration(origin, node->node_id(), peer.node_id(), unsealed);
    if (!handle) {
      ADD_FAILURE() << handle.error().display();
      return std::nullopt;
    }
    auto first = reply();
    if (!first || !std::holds_alternative<SnapshotReady>(*first)) {
      ADD_FAILURE() << "no snapshot came";
      return std::nullopt;
    }
    return std::move(*handle);
  }
  // The next migration message the node sends the peer on its stream.
  std::optional<MigrationMessage> reply(std::chrono::milliseconds wait = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto got = peer.socket().recv(20ms);
      if (!got) continue;
      auto opened = peer.open(got->first);
      if (!opened || opened->first.stream_id != mesh::kMigrationStreamId || opened->second.empty()) continue;
      auto m = decode_migration_message(opened->second[0].span());
      if (m) return *m;
    }
    return std::nullopt;
  }
};

// Records each migration message the node hands its handler.
struct RecordingMigrationHandler : mesh::MigrationMessageHandler {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  mesh::MigrationOutgoing on_message(std::span<const uint8_t> message, uint64_t) override {
    std::lock_guard lock(mu);
    got.emplace_back(message.begin(), message.end());
    return {};
  }
  size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(MigrationRaw, AWholeSenderWindowBehindALostPacketIsHeldUntilItComes) {
  // A source keeps up to its whole stream window of snapshot chunks in
  // flight. After a loss, everything behind the gap must be held: a frame
  // refused here has to be sent again, and enough of those use up the
  // source's retries. The raw peer sends each chunk once, sequence 1 last,
  // as a resend after its loss would come.
  RawFixture f;
  auto handler = std::make_shared<RecordingMigrationHandler>();
  f.node->migration().install_migration_handler(handler);
  constexpr uint64_t kPackets = 40;  // about 280,000 bytes, far past the default reorder room
  auto chunk = [](uint64_t seq) {
    std::vector<uint8_t> c(kMaxSnapshotChunkSize, uint8_t(seq));
    le::put64(c.data(), seq);
    return c;
  };
  const uint64_t rejects = f.node->counters().stream_gate_rejects.load();
  auto send = [&](uint64_t seq) {
    f.peer.socket().send_to(
        f.peer.packet(mesh::kStreamData, mesh::kMigrationStreamId, seq, {chunk(seq)}, wire::FLAG_RELIABLE),
        loopback(f.node));
    std::this_thread::sleep_for(1ms);  // within the node's socket buffer
  };
  send(0);
  for (uint64_t seq = 2; seq < kPackets; ++seq) send(seq);
  send(1);
  ASSERT_TRUE(eventually([&] { return handler->count() == kPackets; }, 10s)) << handler->count();
  std::lock_guard lock(handler->mu);
  for (uint64_t seq = 0; seq < kPackets; ++seq) EXPECT_EQ(handler->got[seq], chunk(seq)) << seq;
  EXPECT_EQ(f.node->counters().stream_gate_rejects.load(), rejects);
}

TEST(MigrationRaw, NodeWithoutRuntimeRefusesOpeningsOnly) {
  RawFixture f;
  f.send(TakeSnapshot{0x1122334455667788, 9});
  auto got = f.peer.next_message(mesh::kMigrationSubprotocol);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const std::vector<uint8_t> want = {6, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 2, 0};
  EXPECT_EQ(std::vector<uint8_t>((*got)[0].data(), (*got)[0].data() + (*got)[0].size()), want);
  // A refusal is not answered, nor is anything undecodable.
  f.send(MigrationFailed{1, {}});
  f.send({{1, 2, 3}});
  EXPECT_FALSE(f.peer.next_message(mesh::kMigrationSubprotocol, 300ms));
}

TEST(MigrationRaw, RefusesForeignOrchestratorsForgedSnapshotsAndStrangers) {
  RawFixture f;
  DaemonRuntime rt(f.node);
  ASSERT_TRUE(rt.start());
  ASSERT_TRUE(rt.register_factory("fold", [] { return std::make_unique<FoldDaemon>(16); }));
  auto kp = testing::keypair(11);
  auto h = rt.spawn("fold", kp);
  ASSERT_TRUE(h);

  // A foreign TakeSnapshot gets exactly one refusal naming the sender.
  f.send(TakeSnapshot{h->origin_hash, 77});
  auto m = f.reply();
  ASSERT_TRUE(m);
  auto* failed = std::get_if<MigrationFailed>(&*m);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason.display(), "state failed: migration refused: node " + hex_u64(f.peer.node_id()) +
                                          " is not an authorized orchestrator for this node");
  EXPECT_EQ(rt.daemon_count(), 1u);

  // Chunks for 100,000 daemons nobody expects: nothing is held for them.
  auto handler = rt.migration_handler();
  const uint64_t refused_before = handler->counters().refused.load();
  constexpr int kOrigins = 100'000;
  constexpr int kPerPacket = 32;
  // Paced by what the node has refused so far, so that its socket buffer is
  // not what refuses them, however slowly the node runs. What a wait gives
  // up on counts as lost on the way.
  constexpr uint64_t kAhead = 64 * kPerPacket;
  auto refused = [&] { return handler->counters().refused.load() - refused_before; };
  uint64_t lost = 0;
  std::vector<std::vector<uint8_t>> batch;
  for (int i = 0; i < kOrigins; ++i) {
    SnapshotReady c;
    c.daemon_origin = 0x5000000000ULL + uint64_t(i);
    c.chunk_index = 0;
    c.total_chunks = 3;
    c.snapshot_bytes.assign(100, 0xab);
    batch.push_back(*encode_migration_message(c));
    if (batch.size() == kPerPacket) {
      f.send(batch);
      batch.clear();
      const uint64_t sent = uint64_t(i) + 1;
      if (sent > kAhead && !eventually([&] { return refused() + lost + kAhead >= sent; }, 2s))
        lost = sent - kAhead - std::min(refused(), sent - kAhead);
    }
  }
  if (!batch.empty()) f.send(batch);
  // Loopback may drop some under load; most arrive.
  EXPECT_TRUE(eventually([&] { return handler->counters().refused.load() - refused_before >= kOrigins / 2; }, 60s));
  EXPECT_EQ(rt.reassembler().daemon_count(), 0u);
  EXPECT_EQ(rt.reassembler().pending_bytes(), 0u);
}

// A real snapshot of a fold daemon that took events 1 to n, made on a
// runtime of its own, as the one chunk it travels in.
void event_snapshot(const identity::EntityKeypair& kp, uint64_t n, SnapshotReady& out) {
  const uint64_t origin = kp.origin_hash();
  DaemonRuntime maker;
  ASSERT_TRUE(maker.start());
  ASSERT_TRUE(maker.register_factory("fold", [] { return std::make_unique<FoldDaemon>(16); }));
  ASSERT_TRUE(maker.spawn("fold", kp));
  for (uint64_t i = 1; i <= n; ++i) ASSERT_TRUE(maker.deliver(origin, event_no(i)));
  auto snap = maker.snapshot(origin);
  ASSERT_TRUE(snap && *snap);
  auto bytes = (*snap)->try_to_bytes();
  ASSERT_TRUE(bytes);
  auto chunks = chunk_snapshot_bytes(*bytes, origin, (*snap)->through_seq);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  out = (*chunks)[0];
}

void three_event_snapshot(const identity::EntityKeypair& kp, SnapshotReady& out) { event_snapshot(kp, 3, out); }

// The raw peer's move to this node: a daemon runtime on the node that runs
// fold daemons, and a snapshot of three events of keypair `key`'s fold for
// it to restore.
struct FoldTarget {
  FoldTarget(std::shared_ptr<MeshNode> node, uint8_t key)
      : rt(std::move(node)), kp(std::make_shared<const identity::EntityKeypair>(testing::keypair(key))),
        origin(kp->origin_hash()) {}
  void start() {
    ASSERT_TRUE(rt.start());
    ASSERT_TRUE(rt.register_factory("fold", [] { return std::make_unique<FoldDaemon>(16); }));
    ASSERT_NO_FATAL_FAILURE(three_event_snapshot(*kp, chunk));
  }
  // Expects the daemon from the raw peer, which sends its snapshot; the copy
  // is restored here and the peer told so.
  void restore_from(RawFixture& f) {
    ASSERT_TRUE(rt.expect_migration("fold", kp, f.peer.node_id()));
    f.send(chunk);
    auto restored = f.reply();
    ASSERT_TRUE(restored && std::holds_alternative<RestoreComplete>(*restored));
    ASSERT_EQ(rt.daemon_count(), 1u);
  }
  DaemonRuntime rt;
  std::shared_ptr<const identity::EntityKeypair> kp;
  uint64_t origin;
  SnapshotReady chunk;
};

// A migration whose target is declared failed ends at the orchestrator; a
// target that was only slow still has its session and must hear of it, or
// it keeps a copy that refuses the daemon's events and its spawn there.
TEST(MigrationRaw, ATargetDeclaredFailedHearsThatTheMigrationEnded) {
  RawFixture f;
  DaemonRuntime rt(f.node);
  ASSERT_TRUE(rt.start());
  ASSERT_TRUE(rt.register_factory("fold", [] { return std::make_unique<FoldDaemon>(16); }));
  auto kp = testing::keypair(14);
  const uint64_t origin = kp.origin_hash();
  ASSERT_TRUE(rt.spawn("fold", kp));
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(rt.deliver(origin, event_no(i)));
  auto handle = f.start_to_peer(rt, origin);
  ASSERT_TRUE(handle);
  rt.migration_handler()->on_peer_lost(f.peer.node_id());
  auto waited = handle->wait_with_timeout(10000);
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().display().find("lost"), std::string::npos) << waited.error().display();
  // Resends of the chunk may come first: the stream here is never acknowledged.
  std::optional<MigrationFailed> told;
  ASSERT_TRUE(eventually([&] {
    auto r = f.reply(100ms);
    if (r && std::holds_alternative<MigrationFailed>(*r)) told = std::get<MigrationFailed>(*r);
    return told.has_value();
  }, 10s));
  EXPECT_EQ(told->daemon_origin, origin);
  // The daemon serves on here.
  EXPECT_EQ(rt.daemon_count(), 1u);
  ASSERT_TRUE(rt.deliver(origin, event_no(4)));
  EXPECT_EQ(fold_of(rt, origin).count, 4u);
}

// A snapshot request for a daemon already on its way to the asking node: a
// failure names only the daemon, so the asker would take it for the end of
// the migration it is the target of, drop its part in it, and the daemon,
// cut over to it, would be on no node. The asker hears nothing.
TEST(MigrationRaw, ASnapshotRequestFromTheTargetOfAMigrationUnderWayIsNotAnsweredWithAFailure) {
  RawFixture f;
  DaemonRuntimeOptions any;
  any.orchestrator_authorization = 2;
  DaemonRuntime rt(f.node, any);
  ASSERT_TRUE(rt.start());
  ASSERT_TRUE(rt.register_factory("fold", [] { return std::make_unique<FoldDaemon>(16); }));
  auto kp = testing::keypair(15);
  const uint64_t origin = kp.origin_hash();
  ASSERT_TRUE(rt.spawn("fold", kp));
  auto handle = f.start_to_peer(rt, origin);
  ASSERT_TRUE(handle);
  f.send(TakeSnapshot{origin, 77});  // the target, orchestrating a move elsewhere
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    auto r = f.reply(100ms);
    if (r && std::holds_alternative<MigrationFailed>(*r)) {
      ADD_FAILURE() << "answered: " << std::get<MigrationFailed>(*r).reason.display();
    }
  }
  EXPECT_EQ(rt.daemon_count(), 1u);
  (void)handle->cancel();
}

// A target that stops acknowledging (here one that never does) leaves its
// queue full of the snapshot. A cancel, and an operator's abort, end the
// migration at once: they do not wait for room behind that snapshot until
// the target's session is given up.
TEST(MigrationRaw, ACancelDoesNotWaitBehindASnapshotTheTargetStoppedTaking) {
  for (bool by_operator : {false, true}) {
    SCOPED_TRACE(by_operator ? "operator abort" : "cancel");
    RawFixture f;
    DaemonRuntime rt(f.node);
    ASSERT_TRUE(rt.start());
    ASSERT_TRUE(rt.register_factory("fold", [] { return std::make_unique<FoldDaemon>(8u << 20); }));
    auto kp = testing::keypair(by_operator ? 17 : 16);
    const uint64_t origin = kp.origin_hash();
    ASSERT_TRUE(rt.spawn("fold", kp));
    MigrationOptions unsealed;
    unsealed.transport_identity = false;
    auto handle = rt.start_migration(origin, f.node->node_id(), f.peer.node_id(), unsealed);
    ASSERT_TRUE(handle) << handle.error().display();
    ASSERT_TRUE(eventually([&] { return f.node->migration().migration_outbox_peak_bytes() >= (4u << 20) - (64u << 10); },
                           10s));
    auto ended = std::async(std::launch::async, [&]() -> std::string {
      if (by_operator) return rt.abort_migration(origin).value_or("aborted");
      auto r = handle->cancel();
      return r ? "cancelled" : r.error().display();
    });
    const bool returned = ended.wait_for(5s) == std::future_status::ready;
    if (!returned) rt.shutdown();  // ends the wait, so that the test ends
    ASSERT_TRUE(returned) << "the cancel waited for room in the target's queue";
    EXPECT_EQ(ended.get(), by_operator ? "aborted" : "cancelled");
    auto waited = handle->wait_with_timeout(5000);
    ASSERT_FALSE(waited);
    EXPECT_EQ(rt.daemon_count(), 1u);
    ASSERT_TRUE(rt.deliver(origin, event_no(1)));
  }
}

// A target may keep the copy of a migration that ended without its hearing
// of it. The snapshot of a later migration is not a repeat of that one: it
// replaces the copy, which would otherwise take over with the old state and
// lose every event the source served in between. The same snapshot sent
// again is a repeat, and keeps the copy.
TEST(MigrationRaw, ASnapshotOfALaterMigrationReplacesACopyLeftByAnEarlierOne) {
  RawFixture f;
  DaemonRuntime rt(f.node);
  ASSERT_TRUE(rt.start());
  ASSERT_TRUE(rt.register_factory("fold", [] { return std::make_unique<FoldDaemon>(16); }));
  auto kp = std::make_shared<const identity::EntityKeypair>(testing::keypair(15));
  const uint64_t origin = kp->origin_hash();
  SnapshotReady old_chunk, new_chunk;
  ASSERT_NO_FATAL_FAILURE(event_snapshot(*kp, 3, old_chunk));
  ASSERT_NO_FATAL_FAILURE(event_snapshot(*kp, 6, new_chunk));
  ASSERT_TRUE(rt.expect_migration("fold", kp, f.peer.node_id()));
  auto handler = rt.migration_handler();
  auto offer = [&](const SnapshotReady& c) -> std::optional<RestoreComplete> {
    auto out = handler->handle(*encode_migration_message(c), f.peer.node_id());
    if (!out || out->size() != 1) return std::nullopt;
    auto m = decode_migration_message((*out)[0].second);
    if (!m || !std::holds_alternative<RestoreComplete>(*m)) return std::nullopt;
    return std::get<RestoreComplete>(*m);
  };
  struct Step {
    const char* name;
    const SnapshotReady& chunk;
    uint64_t count;  // events the copy holds after it
  };
  const Step steps[] = {{"first migration", old_chunk, 3},
                        {"its chunk again", old_chunk, 3},
                        {"a later migration", new_chunk, 6},
                        {"the later one's chunk again", new_chunk, 6}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto done = offer(step.chunk);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->restored_seq, step.chunk.seq_through);
    EXPECT_EQ(rt.daemon_count(), 1u);
    EXPECT_EQ(fold_of(rt, origin).count, step.count);
  }
  // The copy takes over with the later state: the orchestrator's answer,
  // the source's (empty) cutover batch, then the activation.
  f.send(BufferedEvents{origin, {}});
  f.send(BufferedEvents{origin, {}});
  f.send(ActivateTarget{origin});
  std::optional<ActivateAck> ack;
  ASSERT_TRUE(eventually([&] {
    auto r = f.reply(100ms);
    if (r && std::holds_alternative<ActivateAck>(*r)) ack = std::get<ActivateAck>(*r);
    return ack.has_value();
  }, 10s));
  EXPECT_EQ(ack->replayed_seq, new_chunk.seq_through);
  CausalEvent next = event_no(7);
  ASSERT_TRUE(rt.deliver(origin, next));
  EXPECT_EQ(fold_of(rt, origin).count, 7u);
}

TEST(MigrationRaw, TargetTakesSnapshotsOnlyFromExpectedSourceAndActivatesOnlyForItsPrincipal) {
  RawFixture f;
  FoldTarget target(f.node, 12);
  ASSERT_NO_FATAL_FAILURE(target.start());
  auto& [rt, kp, origin, chunk] = target;

  // Expected from another node: the raw peer's copy restores nothing.
  ASSERT_TRUE(rt.expect_migration("fold", kp, 0xfeed));
  auto handler = rt.migration_handler();
  auto forged = handler->handle(*encode_migration_message(chunk), f.peer.node_id());
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().kind, OrchestratorError::Kind::WrongPeer);
  f.send(chunk);
  EXPECT_FALSE(f.reply(300ms));
  EXPECT_EQ(rt.daemon_count(), 0u);

  // Expected from the raw peer: restored, but it serves nothing yet.
  handler->expect(origin, MigrationExpectation{f.peer.node_id(), std::nullopt});
  f.send(chunk);
  auto restored = f.reply();
  ASSERT_TRUE(restored);
  ASSERT_TRUE(std::holds_alternative<RestoreComplete>(*restored));
  EXPECT_EQ(rt.daemon_count(), 1u);
  auto early = rt.deliver(origin, event_no(4));
  ASSERT_FALSE(early);
  EXPECT_TRUE(not_here(early.error()));

  // Activation from anyone but the principal is refused.
  auto stranger = handler->handle(*encode_migration_message(ActivateTarget{origin}), 0x5157);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind, OrchestratorError::Kind::WrongPeer);
  EXPECT_EQ(stranger.error().c, f.peer.node_id());

  // The principal's activation waits for the source's cutover batch, which
  // ends with an empty message; the batch's event is applied first.
  f.send(ActivateTarget{origin});
  auto too_early = f.reply(300ms);  // a repeat of RestoreComplete may come; no acknowledgement
  EXPECT_FALSE(too_early && std::holds_alternative<ActivateAck>(*too_early));
  CausalEvent e4 = event_no(4);
  e4.link.sequence = chunk.seq_through + 1;
  f.send({*encode_migration_message(BufferedEvents{origin, {e4}}), *encode_migration_message(BufferedEvents{origin, {}})});
  std::optional<MigrationMessage> ack;
  ASSERT_TRUE(eventually([&] {
    auto r = f.reply(100ms);
    if (r && std::holds_alternative<ActivateAck>(*r)) ack = r;
    return ack.has_value();
  }, 10s));
  EXPECT_EQ(std::get<ActivateAck>(*ack).replayed_seq, chunk.seq_through + 1);
  auto served = rt.deliver(origin, event_no(5));
  ASSERT_TRUE(served) << served.error().display();
  auto fold = fold_of(rt, origin);
  EXPECT_EQ(fold.count, 5u);
  EXPECT_EQ(fold.sum, 15u);
}

// The peer gave up messages of its migration stream to this node (a hole
// it closed, with nothing after it): they may have been the move's end or
// the rest of the cutover batch. The target drops its copy and says so,
// rather than wait for good for what cannot come.
TEST(MigrationRaw, AHoleThePeerClosedInItsMigrationStreamEndsItsMoves) {
  RawFixture f;
  FoldTarget target(f.node, 15);
  ASSERT_NO_FATAL_FAILURE(target.start());
  auto& [rt, kp, origin, chunk] = target;
  ASSERT_NO_FATAL_FAILURE(target.restore_from(f));
  // The first event of the cutover batch, then the hole.
  CausalEvent e4 = event_no(4);
  e4.link.sequence = chunk.seq_through + 1;
  const auto stream = [&](uint64_t seq, std::vector<std::vector<uint8_t>> events) {
    f.peer.socket().send_to(f.peer.packet(mesh::kStreamData, mesh::kMigrationStreamId, seq, events, wire::FLAG_RELIABLE),
                            loopback(f.node));
  };
  stream(0, {*encode_migration_message(BufferedEvents{origin, {e4}})});
  stream(1, {});
  std::optional<MigrationFailed> told;
  ASSERT_TRUE(eventually([&] {
    auto r = f.reply(100ms);
    if (r && std::holds_alternative<MigrationFailed>(*r)) told = std::get<MigrationFailed>(*r);
    return told.has_value();
  }, 10s));
  EXPECT_EQ(told->daemon_origin, origin);
  EXPECT_NE(told->reason.display().find("gave up migration messages"), std::string::npos) << told->reason.display();
  EXPECT_EQ(rt.daemon_count(), 0u);
}

// The raw peer is the orchestrator and the source at once, as when a
// migration is started on the node that runs the daemon: its empty answer
// to RestoreComplete comes from the same node as the source's cutover batch,
// and must not pass for the end of that batch. When the peer then goes
// before its batch, the copy is dropped instead of taking over without the
// events the source served after its snapshot.
TEST(MigrationRaw, TheOrchestratorsRestoreAnswerIsNotTheSourcesCutoverBatch) {
  RawFixture f;
  FoldTarget target(f.node, 13);
  ASSERT_NO_FATAL_FAILURE(target.start());
  auto& [rt, kp, origin, chunk] = target;
  ASSERT_NO_FATAL_FAILURE(target.restore_from(f));
  // The orchestrator's answer; the target reports how far it has got.
  f.send(BufferedEvents{origin, {}});
  std::optional<MigrationMessage> replayed;
  ASSERT_TRUE(eventually([&] {
    auto r = f.reply(100ms);
    if (r && std::holds_alternative<ReplayComplete>(*r)) replayed = r;
    return replayed.has_value();
  }, 10s));
  // Without its batch the copy is not the daemon: it is dropped, not
  // activated with the snapshot's state alone, and the peer, should it be
  // only slow, hears of it rather than waiting for the replay for good.
  rt.migration_handler()->on_peer_lost(f.peer.node_id());
  EXPECT_EQ(rt.daemon_count(), 0u);
  bool told = false;
  EXPECT_TRUE(eventually([&] {
    auto r = f.reply(100ms);
    told = told || (r && std::holds_alternative<MigrationFailed>(*r));
    return told;
  }, 10s)) << "the orchestrator waits for good";
  auto r = rt.deliver(origin, event_no(4));
  ASSERT_FALSE(r);
  EXPECT_TRUE(not_here(r.error())) << r.error().display();
}

// The raw peer is the target. The node, source and orchestrator at once,
// hands the daemon over at the cutover (its last events, then the
// activation) and the peer never acknowledges it: killed, or stopped for
// longer than the node waits. The daemon must run somewhere: back here,
// with every event served here, and the peer is told the migration ended
// so that a copy it took up meanwhile goes. An acknowledgement that comes
// after that, from a target that was only slow, changes nothing: the
// source has the daemon and keeps it.
TEST(MigrationRaw, ATargetLostBeforeItsActivationLeavesTheDaemonOnTheSource) {
  for (bool acks_late : {false, true}) {
    SCOPED_TRACE(acks_late ? "the target acknowledges late" : "the target never acknowledges");
    RawFixture f;
    DaemonRuntime rt(f.node);
    ASSERT_TRUE(rt.start());
    ASSERT_TRUE(rt.register_factory("fold", [] { return std::make_unique<FoldDaemon>(16); }));
    auto kp = testing::keypair(acks_late ? 19 : 18);
    const uint64_t origin = kp.origin_hash();
    ASSERT_TRUE(rt.spawn("fold", kp));
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(rt.deliver(origin, event_no(i)));
    MigrationOptions unsealed;
    unsealed.transport_identity = false;
    auto handle = rt.start_migration(origin, f.node->node_id(), f.peer.node_id(), unsealed);
    ASSERT_TRUE(handle) << handle.error().display();
    const auto next = [&](auto kind) -> std::optional<decltype(kind)> {
      std::optional<decltype(kind)> got;
      EXPECT_TRUE(eventually([&] {
        auto r = f.reply(100ms);
        if (r && std::holds_alternative<decltype(kind)>(*r)) got = std::get<decltype(kind)>(*r);
        return got.has_value();
      }, 10s));
      return got;
    };
    auto chunk = next(SnapshotReady{});
    ASSERT_TRUE(chunk);
    // Served here after the snapshot: they travel in the cutover batch.
    for (uint64_t i = 4; i <= 5; ++i) ASSERT_TRUE(rt.deliver(origin, event_no(i)));
    f.send(RestoreComplete{origin, chunk->seq_through});
    ASSERT_TRUE(next(BufferedEvents{}));
    f.send(ReplayComplete{origin, chunk->seq_through, CausalLink{origin, 0, chunk->seq_through, 0}});
    ASSERT_TRUE(next(ActivateTarget{}));
    EXPECT_EQ(rt.daemon_count(), 0u) << "handed over";
    auto during = rt.deliver(origin, event_no(6));
    ASSERT_FALSE(during);
    EXPECT_TRUE(not_here(during.error())) << during.error().display();

    rt.migration_handler()->on_peer_lost(f.peer.node_id());
    auto waited = handle->wait_with_timeout(10000);
    ASSERT_FALSE(waited);
    EXPECT_NE(waited.error().display().find("lost"), std::string::npos) << waited.error().display();
    EXPECT_EQ(rt.daemon_count(), 1u) << "the daemon runs nowhere";
    ASSERT_TRUE(next(MigrationFailed{})) << "the target keeps its copy";
    if (acks_late) {
      // Neither is anything to the node now: both are refused.
      const uint64_t refused = rt.migration_handler()->counters().refused.load();
      f.send(ActivateAck{origin, chunk->seq_through + 2});
      f.send(ActivateTarget{origin});
      ASSERT_TRUE(eventually([&] { return rt.migration_handler()->counters().refused.load() >= refused + 2; }, 10s));
    }
    EXPECT_EQ(rt.daemon_count(), 1u);
    auto served = rt.deliver(origin, event_no(6));
    ASSERT_TRUE(served) << served.error().display();
    auto fold = fold_of(rt, origin);
    EXPECT_EQ(fold.count, 6u);
    EXPECT_EQ(fold.sum, 21u);
  }
}

// The node is the target, the raw peer source and orchestrator. The node
// was slow: by the time it takes the daemon up, the source has declared it
// failed and runs the daemon again, and says so behind the activation. The
// source decides: the copy here goes, activated or not, or the daemon would
// run on both nodes. Nobody else's word ends a daemon activated here.
TEST(MigrationRaw, ATargetThatActivatesAfterItsSourceTookTheDaemonBackDropsIt) {
  RawFixture f;
  FoldTarget target(f.node, 20);
  ASSERT_NO_FATAL_FAILURE(target.start());
  auto& [rt, kp, origin, chunk] = target;
  ASSERT_TRUE(rt.expect_migration("fold", kp, f.peer.node_id()));
  auto handler = rt.migration_handler();
  const auto feed = [&](const MigrationMessage& m, uint64_t from) {
    auto out = handler->handle(*encode_migration_message(m), from);
    EXPECT_TRUE(out) << out.error().display();
  };
  feed(chunk, f.peer.node_id());
  feed(BufferedEvents{origin, {}}, f.peer.node_id());  // the orchestrator's answer
  feed(BufferedEvents{origin, {}}, f.peer.node_id());  // the source's (empty) cutover batch
  feed(ActivateTarget{origin}, f.peer.node_id());
  ASSERT_EQ(rt.daemon_count(), 1u);
  ASSERT_TRUE(rt.deliver(origin, event_no(4)));

  MigrationFailureReason lost;
  lost.kind = MigrationFailureReason::Kind::StateFailed;
  lost.text = "peer lost";
  auto stranger = handler->handle(*encode_migration_message(MigrationFailed{origin, lost}), 0x5157);
  EXPECT_FALSE(stranger);
  EXPECT_EQ(rt.daemon_count(), 1u) << "a stranger ended the daemon";
  feed(MigrationFailed{origin, lost}, f.peer.node_id());
  EXPECT_EQ(rt.daemon_count(), 0u) << "the daemon runs here and on its source";
  auto r = rt.deliver(origin, event_no(5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(not_here(r.error())) << r.error().display();
}

TEST(MigrationRaw, RestoreTakesTheLedgerHeadAndSealedIdentityOrRefusesTheSnapshot) {
  RawFixture f;
  DaemonRuntime rt(f.node);
  ASSERT_TRUE(rt.start());
  ASSERT_TRUE(rt.register_factory("fold", [] { return std::make_unique<FoldDaemon>(16); }));
  auto kp = testing::keypair(13);
  const uint64_t origin = kp.origin_hash();
  DaemonRuntime maker;
  ASSERT_TRUE(maker.start());
  ASSERT_TRUE(maker.register_factory("fold", [] { return std::make_unique<FoldDaemon>(16); }));
  ASSERT_TRUE(maker.spawn("fold", kp));
  ASSERT_TRUE(maker.registry()->add_binding(origin, {*wire::ChannelName::parse("feed"), 9, std::nullopt}));
  CausalEvent last;
  for (uint64_t i = 1; i <= 2; ++i) last = (*maker.deliver(origin, event_no(i)))[0];
  auto taken = maker.snapshot(origin);
  ASSERT_TRUE(taken && *taken);
  const StateSnapshot good = **taken;
  ASSERT_EQ(good.head_payload, last.payload);
  // The keypair comes only sealed: this node holds nothing of it.
  ASSERT_TRUE(rt.expect_migration("fold", origin, f.peer.node_id()));
  auto handler = rt.migration_handler();
  auto offer = [&](const StateSnapshot& s) {
    auto chunks = chunk_snapshot_bytes(*s.try_to_bytes(), origin, s.through_seq);
    EXPECT_TRUE(chunks && chunks->size() == 1);
    auto out = handler->handle(*encode_migration_message((*chunks)[0]), f.peer.node_id());
    EXPECT_TRUE(out && out->size() == 1);
    return decode_migration_message((*out)[0].second);
  };
  auto sealed_to = [&](const identity::X25519Public& key) {
    return *identity::seal_identity(kp, key, good.head_link.bytes());
  };
  identity::X25519Public elsewhere{};
  elsewhere.fill(0x42);
  struct Case {
    const char* name;
    std::function<void(StateSnapshot&)> change;
    std::string error;
  };
  const Case refused[] = {
      {"no envelope", [](auto&) {}, "placeholder factory registered but snapshot has no identity envelope"},
      {"sealed to another key", [&](auto& s) { s.envelope = sealed_to(elsewhere); },
       "identity envelope open failed: identity envelope: seal_open failed"},
      {"sealed for another chain position",
       [&](auto& s) {
         s.envelope = *identity::seal_identity(kp, f.node->static_public_key(), CausalLink{}.bytes());
       },
       "identity envelope open failed: identity envelope: attestation signature invalid"},
      {"ledger that does not read",
       [&](auto& s) {
         s.envelope = sealed_to(f.node->static_public_key());
         s.bindings_bytes = {1, 0, 0, 0};
       },
       "snapshot bindings_bytes failed to decode"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.name);
    auto s = good;
    k.change(s);
    auto answer = offer(s);
    ASSERT_TRUE(answer && std::holds_alternative<MigrationFailed>(*answer));
    const auto& why = std::get<MigrationFailed>(*answer).reason.text;
    EXPECT_NE(why.find(k.error), std::string::npos) << why;
    EXPECT_EQ(rt.daemon_count(), 0u);
  }
  auto s = good;
  s.envelope = sealed_to(f.node->static_public_key());
  auto answer = offer(s);
  ASSERT_TRUE(answer && std::holds_alternative<RestoreComplete>(*answer));
  auto cell = rt.registry()->get(origin);
  ASSERT_TRUE(cell);
  std::lock_guard lock(cell->mu);
  EXPECT_EQ(cell->host.head_payload, last.payload);
  EXPECT_EQ(cell->host.head, last.link);
  ASSERT_EQ(cell->host.bindings.size(), 1u);
  EXPECT_EQ(cell->host.bindings[0].publisher, 9u);
  EXPECT_FALSE(cell->host.keypair->is_read_only());
  EXPECT_EQ(cell->host.keypair->entity_id(), kp.entity_id());
}

TEST(MigrationStatusJson, KeysInOrderNullsAndFullIntegers) {
  MigrationStatus s;
  s.daemon_origin = 0xfedcba9876543210ULL;
  s.phase = MigrationPhase::Restore;
  s.elapsed_ms = 12;
  s.source_node = 1;
  s.target_node = 2;
  s.age_in_phase_ms = 3;
  s.retries = 4;
  s.buffered_events = 5;
  EXPECT_EQ(migration_status_json({s}),
            "[{\"daemon_origin\":18364758544493064720,\"phase\":\"Restore\",\"elapsed_ms\":12,\"source_node\":1,"
            "\"target_node\":2,\"age_in_phase_ms\":3,\"snapshot_bytes\":null,\"retries\":4,\"progress_pct\":null,"
            "\"buffered_events\":5}]");
  s.progress_pct = 0;
  s.snapshot_bytes = 255;
  EXPECT_NE(migration_status_json({s}).find("\"snapshot_bytes\":255,\"retries\":4,\"progress_pct\":0,"),
            std::string::npos);
  EXPECT_EQ(migration_status_json({}), "[]");
}

// One node's daemon tables holding a fold daemon under `kp`: the source of
// a migration its handler runs.
struct HeldDaemon {
  std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>();
  std::shared_ptr<OriginFactoryTable> factories = std::make_shared<OriginFactoryTable>();
  std::shared_ptr<SnapshotReassembler> reassembler = std::make_shared<SnapshotReassembler>(
      [f = factories](uint64_t o) { return f->contains(o); }, Clock::system());

  explicit HeldDaemon(const identity::EntityKeypair& kp) {
    registry->register_host(
        DaemonHost(std::make_unique<FoldDaemon>(64), std::make_shared<const identity::EntityKeypair>(kp)));
  }
};

// Hooks that keep what the handler sends, decoded, as (to, message text).
MigrationHooks recording_sends(std::vector<std::pair<uint64_t, std::string>>& sent) {
  MigrationHooks hooks;
  hooks.send = [&sent](mesh::MigrationOutgoing out) {
    for (const auto& [to, bytes] : out) {
      auto m = decode_migration_message(bytes);
      sent.emplace_back(to, m ? debug_migration_message(*m) : "undecodable");
    }
  };
  return hooks;
}

// A waiter polls the record and then the outcome; a failure that removed the
// record first would read as a success in between. Each way a migration
// fails must leave its outcome in place while the record still stands.
TEST(Migration, EveryFailureRecordsItsOutcomeBeforeTheRecordGoes) {
  constexpr uint64_t kSelf = 10, kTarget = 20;
  const auto kp = testing::keypair(9);
  const uint64_t origin = kp.origin_hash();
  enum class How { Abort, TargetLost, TargetRefused };
  for (How how : {How::Abort, How::TargetLost, How::TargetRefused}) {
    SCOPED_TRACE(int(how));
    HeldDaemon held(kp);
    MigrationSubprotocolHandler* handler = nullptr;
    int recorded = 0;
    bool record_stood = true;
    MigrationHooks hooks;
    hooks.record_outcome = [&](uint64_t o, const MigrationOutcome& out) {
      EXPECT_EQ(o, origin);
      EXPECT_FALSE(out.succeeded);
      ++recorded;
      record_stood = record_stood && handler->phase(o).has_value();
    };
    OrchestratorAuthorization auth;
    auth.mode = OrchestratorAuthorization::Mode::AcceptAny;
    MigrationSubprotocolHandler h(kSelf, held.registry, held.factories, held.reassembler, auth, std::move(hooks));
    handler = &h;
    ASSERT_TRUE(h.start_migration(origin, kSelf, kTarget));
    ASSERT_TRUE(h.phase(origin));
    MigrationFailureReason why;
    why.kind = MigrationFailureReason::Kind::StateFailed;
    why.text = "gone";
    switch (how) {
      case How::Abort: ASSERT_TRUE(h.abort(origin, why)); break;
      case How::TargetLost: h.on_peer_lost(kTarget); break;
      case How::TargetRefused: {
        auto bytes = encode_migration_message(MigrationFailed{origin, why});
        ASSERT_TRUE(bytes);
        (void)h.on_message(*bytes, kTarget);
        break;
      }
    }
    EXPECT_GE(recorded, 1);
    EXPECT_TRUE(record_stood);
    EXPECT_FALSE(h.phase(origin));
  }
}

// Once the source has handed the daemon over (the orchestrator heard its
// cleanup), the target holds the only copy the daemon serves from; the
// source keeps its own until the target says it took the daemon up.
// Losing sight of the target before that ends the wait with the failure
// and the daemon runs on the source again; the target, should it be only
// slow, is told to drop its copy rather than to take it up, so that the
// daemon runs on one node only.
TEST(Migration, ATargetLostAfterTheHandoverLeavesTheDaemonOnTheSource) {
  constexpr uint64_t kSelf = 10, kTarget = 20;
  const auto kp = testing::keypair(9);
  const uint64_t origin = kp.origin_hash();
  HeldDaemon held(kp);
  std::vector<std::pair<uint64_t, std::string>> sent;
  std::optional<MigrationOutcome> outcome;
  MigrationHooks hooks = recording_sends(sent);
  hooks.record_outcome = [&](uint64_t, const MigrationOutcome& o) { outcome = o; };
  OrchestratorAuthorization auth;
  auth.mode = OrchestratorAuthorization::Mode::AcceptAny;
  MigrationSubprotocolHandler h(kSelf, held.registry, held.factories, held.reassembler, auth, std::move(hooks));
  ASSERT_TRUE(h.start_migration(origin, kSelf, kTarget));
  // Fed as the runtime would: the target's reports, then what this node
  // (source and orchestrator) sends itself.
  const auto feed = [&](const MigrationMessage& m, uint64_t from) {
    auto bytes = encode_migration_message(m);
    EXPECT_TRUE(bytes);
    return h.on_message(*bytes, from);
  };
  (void)feed(RestoreComplete{origin, 0}, kTarget);
  auto cutover = feed(ReplayComplete{origin, 0, CausalLink{origin, 0, 0, 0}}, kTarget);
  ASSERT_EQ(cutover.size(), 1u);
  ASSERT_EQ(cutover[0].first, kSelf);
  (void)feed(CutoverNotify{origin, kTarget}, kSelf);
  (void)feed(CleanupComplete{origin}, kSelf);
  ASSERT_EQ(h.phase(origin), MigrationPhase::Complete);
  ASSERT_EQ(held.registry->size(), 0u) << "the source still serves the daemon";

  sent.clear();
  h.on_peer_lost(kTarget);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->succeeded);
  EXPECT_FALSE(h.phase(origin)) << "the wait goes on";
  EXPECT_EQ(held.registry->size(), 1u) << "the daemon runs nowhere";
  ASSERT_TRUE(held.registry->get(origin));
  const std::string failed = "MigrationFailed { daemon_origin: " + std::to_string(origin);
  bool told = false;
  for (const auto& [to, what] : sent) {
    EXPECT_EQ(what.find("ActivateTarget"), std::string::npos) << to << " is told " << what;
    told = told || (to == kTarget && what.rfind(failed, 0) == 0);
  }
  EXPECT_TRUE(told) << "the target keeps its copy";
}

// A source that ended its part of a migration (it lost sight of the
// orchestrator while the snapshot was on its way) serves the daemon on. A
// cutover asked of it afterwards, by an orchestrator that was only slow,
// must fail the migration: answered as done, the target took the daemon up
// from the snapshot, without what the source served since, and the daemon
// ran on both nodes.
TEST(Migration, ACutoverAskedOfASourceThatEndedItsMigrationFailsIt) {
  constexpr uint64_t kSelf = 10, kTarget = 20, kOrchestrator = 30;
  const auto kp = testing::keypair(9);
  const uint64_t origin = kp.origin_hash();
  HeldDaemon held(kp);
  OrchestratorAuthorization auth;
  auth.mode = OrchestratorAuthorization::Mode::AcceptAny;
  MigrationSubprotocolHandler h(kSelf, held.registry, held.factories, held.reassembler, auth, MigrationHooks{});
  const auto feed = [&](const MigrationMessage& m, uint64_t from) {
    auto bytes = encode_migration_message(m);
    EXPECT_TRUE(bytes);
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& [to, b] : h.on_message(*bytes, from)) {
      auto d = decode_migration_message(b);
      out.emplace_back(to, d ? debug_migration_message(*d) : "undecodable");
    }
    return out;
  };
  ASSERT_FALSE(feed(TakeSnapshot{origin, kTarget}, kOrchestrator).empty()) << "no snapshot sent";
  h.on_peer_lost(kOrchestrator);
  ASSERT_EQ(held.registry->size(), 1u);

  const auto answer = feed(CutoverNotify{origin, kTarget}, kOrchestrator);
  const std::string failed = "MigrationFailed { daemon_origin: " + std::to_string(origin);
  bool orchestrator_told = false, target_told = false;
  for (const auto& [to, what] : answer) {
    EXPECT_EQ(what.find("CleanupComplete"), std::string::npos) << to << " is told " << what;
    EXPECT_EQ(what.find("BufferedEvents"), std::string::npos) << to << " is told " << what;
    orchestrator_told = orchestrator_told || (to == kOrchestrator && what.rfind(failed, 0) == 0);
    target_told = target_told || (to == kTarget && what.rfind(failed, 0) == 0);
  }
  EXPECT_TRUE(orchestrator_told);
  EXPECT_TRUE(target_told);
  EXPECT_EQ(held.registry->size(), 1u) << "the daemon left the source";
}

// A source that ends its part of a migration because it lost sight of the
// orchestrator tells the orchestrator so, should it be only slow: back, it
// would wait for good for the rest of a snapshot the source no longer sends.
TEST(Migration, ASourceThatLosesItsOrchestratorTellsItTheMoveEnded) {
  constexpr uint64_t kSelf = 10, kTarget = 20, kOrchestrator = 30;
  const auto kp = testing::keypair(9);
  const uint64_t origin = kp.origin_hash();
  HeldDaemon held(kp);
  std::vector<std::pair<uint64_t, std::string>> sent;
  MigrationHooks hooks = recording_sends(sent);
  OrchestratorAuthorization auth;
  auth.mode = OrchestratorAuthorization::Mode::AcceptAny;
  MigrationSubprotocolHandler h(kSelf, held.registry, held.factories, held.reassembler, auth, std::move(hooks));
  auto bytes = encode_migration_message(TakeSnapshot{origin, kTarget});
  ASSERT_TRUE(bytes);
  ASSERT_FALSE(h.on_message(*bytes, kOrchestrator).empty()) << "no snapshot sent";
  sent.clear();
  h.on_peer_lost(kOrchestrator);
  EXPECT_EQ(held.registry->size(), 1u) << "the daemon left the source";
  const std::string failed = "MigrationFailed { daemon_origin: " + std::to_string(origin);
  bool told = false;
  for (const auto& [to, what] : sent) told = told || (to == kOrchestrator && what.rfind(failed, 0) == 0);
  EXPECT_TRUE(told) << "the orchestrator is left waiting";
}

}  // namespace
}  // namespace orv::compute
