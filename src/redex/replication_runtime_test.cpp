#include "redex/replication_runtime.h"

#include <gtest/gtest.h>

#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;
using S = ChainState;

constexpr uint64_t kLocal = 1, kPeerA = 2, kPeerB = 3, kStranger = 99;
constexpr uint64_t kRuntimeSecond = 1'000'000'000;

struct Sent {
  uint64_t to;
  std::variant<Heartbeat, SyncRequest, SyncWindow, SyncError> what;
};

struct RecordingTransport : ReplicationTransport {
  std::vector<Sent> sent;
  bool fail_responses = false;
  asio::awaitable<SendResult> send_heartbeat(uint64_t to, Heartbeat m) override {
    sent.push_back({to, m});
    co_return SendResult{};
  }
  asio::awaitable<SendResult> send_sync_request(uint64_t to, SyncRequest m) override {
    sent.push_back({to, m});
    co_return SendResult{};
  }
  asio::awaitable<SendResult> send_sync_response(uint64_t to, SyncWindow w) override {
    if (fail_responses) co_return std::unexpected(unknown_peer_text(to));
    sent.push_back({to, std::move(w)});
    co_return SendResult{};
  }
  asio::awaitable<SendResult> send_sync_error(uint64_t to, SyncError m) override {
    sent.push_back({to, std::move(m)});
    co_return SendResult{};
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& s : sent) {
      if (auto* v = std::get_if<T>(&s.what)) out.push_back(*v);
    }
    return out;
  }
};

RedexReplicationConfig pinned_config(std::vector<uint64_t> nodes) {
  RedexReplicationConfig c;
  c.heartbeat_ms = 100;
  c.placement = PlacementPinned{std::move(nodes)};
  return c;
}

// One channel's runtime with a recording transport and a manual clock.
struct Rig {
  Env env;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000 * kRuntimeSecond);
  std::unique_ptr<Redex> manager;
  std::shared_ptr<RedexFile> file;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<ReplicationMetrics> metrics = std::make_shared<ReplicationMetrics>();
  std::shared_ptr<ChainCoordinator> coordinator;
  std::shared_ptr<ReplicationBudget> budget;
  std::shared_ptr<ReplicationRuntime> runtime;
  ChannelId id = derive_redex_channel_id("repl");

  explicit Rig(RedexReplicationConfig config = pinned_config({kLocal, kPeerA, kPeerB}), bool persistent_file = false,
               double budget_fraction = 0.5, uint64_t local = kLocal) {
    manager = env.manager();
    RedexFileConfig fc;
    fc.persistent = persistent_file;
    file = ok(manager->open_file(name("repl"), fc));
    coordinator = std::make_shared<ChainCoordinator>(config, 0, nullptr, metrics, clock);
    ReplicationSetup s;
    s.channel_id = id;
    s.name = "repl";
    s.local_node = local;
    s.config = config;
    s.file = file;
    s.transport = transport;
    s.coordinator = coordinator;
    budget = std::make_shared<ReplicationBudget>(float(budget_fraction), clock->monotonic_ns());
    s.budget = budget;
    s.metrics = metrics;
    s.clock = clock;
    runtime = std::make_shared<ReplicationRuntime>(std::move(s));
  }
  void become(S target) {
    const std::vector<std::pair<S, uint8_t>> path =
        target == S::Replica     ? std::vector<std::pair<S, uint8_t>>{{S::Replica, 0}}
        : target == S::Candidate ? std::vector<std::pair<S, uint8_t>>{{S::Replica, 0}, {S::Candidate, 1}}
                                 : std::vector<std::pair<S, uint8_t>>{{S::Replica, 0}, {S::Candidate, 1}, {S::Leader, 2}};
    for (auto [s, c] : path) ASSERT_TRUE(env.rt.block_on(coordinator->transition(s, c)).applied());
  }
  void step(uint64_t from, ReplicationBody body) {
    env.rt.block_on(runtime->process_step(ReplicationMessage{from, std::move(body)}));
  }
  void tick() { env.rt.block_on(runtime->tick()); }
  void heartbeat(uint64_t from, S role, uint64_t tail) { step(from, Heartbeat{id, tail, role, 0, {}}); }
  void append(size_t n, size_t size = 4) {
    for (size_t i = 0; i < n; ++i) ok(file->append(std::vector<uint8_t>(size, uint8_t(i))));
  }
  // A response to the request the last tick sent to `leader`.
  SyncResponse answer(uint64_t start, std::vector<uint64_t> seqs) {
    auto reqs = transport->of<SyncRequest>();
    EXPECT_FALSE(reqs.empty());
    SyncResponse r{id, start, 0, reqs.empty() ? 0 : reqs.back().request_id, {}, {}};
    for (uint64_t s : seqs) r.events.push_back({s, Bytes::copy_of("e" + std::to_string(s))});
    return r;
  }
};

TEST(ReplicationServing, LeaderAnswersWithinBudget) {
  Rig rig;
  rig.become(S::Leader);
  ok(rig.file->append(std::vector<uint8_t>(10, 'a')));
  ok(rig.file->append(std::vector<uint8_t>(20, 'b')));
  rig.step(kPeerA, SyncRequest{rig.id, 0, 7, 0, 0, {}});
  auto windows = rig.transport->of<SyncWindow>();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].events.size(), 2u);
  EXPECT_EQ(windows[0].request_id, 7u);
  EXPECT_EQ(rig.metrics->sync_bytes_total, 101u) << "47 + (12 + 10) + (12 + 20)";
}

TEST(ReplicationServing, RefusalsAndSilence) {
  struct Case {
    std::string name;
    S state;
    uint64_t from;
    uint8_t cls;
    bool exhaust;
    std::optional<SyncErrorKind> answer;  // none: nothing at all is sent
  };
  const std::vector<Case> cases = {
      {"replica is not leader", S::Replica, kPeerA, 0, false, SyncErrorKind::NotLeader},
      {"candidate is not leader", S::Candidate, kPeerA, 0, false, SyncErrorKind::NotLeader},
      {"idle is not leader", S::Idle, kPeerA, 0, false, SyncErrorKind::NotLeader},
      {"outside the pinned peers", S::Leader, kStranger, 0, false, std::nullopt},
      {"budget exhausted", S::Leader, kPeerA, 0, true, SyncErrorKind::Throttled},
      // The requester's class decides: a Bypass request passes an empty bucket.
      {"bypass passes an empty bucket", S::Leader, kPeerA, 2, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.state != S::Idle) rig.become(c.state);
    rig.append(3);
    if (c.exhaust) {
      ASSERT_TRUE(rig.budget->try_admit(62'500'000, BudgetClass::Normal, rig.clock->monotonic_ns(), 0.3f));
    }
    const uint64_t bytes_before = rig.metrics->sync_bytes_total;
    rig.step(c.from, SyncRequest{rig.id, 0, 5, 100, c.cls, {}});
    auto errors = rig.transport->of<SyncError>();
    if (c.answer) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].kind, *c.answer);
      EXPECT_EQ(errors[0].first_retained_seq, 0u);
      EXPECT_EQ(errors[0].text, "");
      EXPECT_EQ(errors[0].request_id, 5u);
      EXPECT_EQ(rig.metrics->sync_bytes_total, bytes_before);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    if (c.from == kStranger) {
      EXPECT_TRUE(rig.transport->sent.empty());
    }
  }
}

TEST(ReplicationServing, AFailedSendIsNeitherChargedNorCounted) {
  Rig rig;
  rig.become(S::Leader);
  rig.append(2);
  rig.transport->fail_responses = true;
  rig.step(kPeerA, SyncRequest{rig.id, 0, 1, 0, 0, {}});
  EXPECT_EQ(rig.metrics->sync_bytes_total, 0u);
}

TEST(ReplicaApply, OutcomeTable) {
  struct Case {
    std::string name;
    bool persistent;
    uint64_t local_next;
    uint64_t start;
    std::vector<uint64_t> seqs;
    uint64_t next_after;
    uint64_t skips;
    std::vector<uint64_t> held;  // seqs readable afterwards
  };
  const std::vector<Case> cases = {
      {"continues", false, 5, 5, {5, 6}, 7, 0, {0, 1, 2, 3, 4, 5, 6}},
      {"non-contiguous", false, 10, 10, {10, 11, 13}, 10, 0, range(0, 10)},
      {"start mismatch", false, 10, 10, {11, 12}, 10, 0, range(0, 10)},
      {"stale", false, 10, 8, {8, 9}, 10, 0, range(0, 10)},
      {"gap in memory skips ahead", false, 5, 20, {20, 21, 22, 23, 24}, 25, 1, {20, 21, 22, 23, 24}},
      {"gap on disk stays", true, 5, 20, {20, 21, 22, 23, 24}, 5, 1, range(0, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(pinned_config({kLocal, kPeerA}), c.persistent);
    rig.become(S::Replica);
    rig.append(c.local_next);
    rig.heartbeat(kPeerA, S::Leader, 1000);
    rig.tick();
    rig.step(kPeerA, rig.answer(c.start, c.seqs));
    EXPECT_EQ(rig.file->next_seq(), c.next_after);
    EXPECT_EQ(rig.metrics->skip_ahead_total, c.skips);
    EXPECT_EQ(seqs(rig.file->read_range(0, 1000)), c.held);
    // The answer used up its request; one that made progress asks for the
    // next window at once.
    EXPECT_EQ(rig.runtime->pending_requests(), c.name == "continues" ? 1u : 0u);
  }
}

TEST(ReplicaApply, AnswersAreTakenOnlyFromTheLeaderWhileReplica) {
  struct Case {
    std::string name;
    uint64_t from;
    bool other_leader_named;  // a leader further ahead was heard meanwhile
    bool candidate;           // the node stood for election meanwhile
    uint64_t age_ns;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"fresh answer from the leader", kPeerA, false, false, 0, true},
      {"from another peer", kPeerB, false, false, 0, false},
      {"the leader changed", kPeerA, true, false, 0, false},
      {"no longer a replica", kPeerA, false, true, 0, false},
      {"thirty seconds old", kPeerA, false, false, 30 * kRuntimeSecond, false},
      {"just under thirty seconds", kPeerA, false, false, 30 * kRuntimeSecond - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.become(S::Replica);
    rig.heartbeat(kPeerA, S::Leader, 3);
    rig.tick();
    auto resp = rig.answer(0, {0, 1, 2});
    if (c.other_leader_named) rig.heartbeat(kPeerB, S::Leader, 10);
    if (c.candidate) {
      ASSERT_TRUE(rig.env.rt.block_on(rig.coordinator->transition(S::Candidate, 1)).applied());
    }
    rig.clock->advance_ns(c.age_ns);
    rig.step(c.from, resp);
    EXPECT_EQ(rig.file->next_seq(), c.applied ? 3u : 0u);
    // Taken whenever found (a new leader is asked at once).
    EXPECT_EQ(rig.runtime->pending_requests(), c.from == kPeerA && !c.other_leader_named ? 0u : 1u);
  }
}

TEST(ReplicaApply, StallsBackOffThenPersistentGapsToo) {
  Rig rig(pinned_config({kLocal, kPeerA}));
  rig.become(S::Replica);
  std::vector<std::optional<uint64_t>> backoffs;
  for (int i = 0; i < 11; ++i) {
    rig.heartbeat(kPeerA, S::Leader, 50);  // the leader says it holds more
    rig.tick();
    rig.step(kPeerA, rig.answer(0, {}));  // but sends nothing
    auto b = rig.runtime->backoff(kPeerA);
    ASSERT_TRUE(b);
    backoffs.push_back(b->not_before_ns ? std::optional<uint64_t>((*b->not_before_ns - rig.clock->monotonic_ns()) / kRuntimeSecond)
                                        : std::nullopt);
    if (b->not_before_ns && i < 10) rig.clock->advance_ns(*b->not_before_ns - rig.clock->monotonic_ns());
  }
  const std::vector<std::optional<uint64_t>> expected = {std::nullopt, std::nullopt, std::nullopt, 1, 2, 4, 8, 16, 30, 30, 30};
  EXPECT_EQ(backoffs, expected);

  // While backed off, ticks send heartbeats only.
  rig.heartbeat(kPeerA, S::Leader, 50);
  rig.transport->sent.clear();
  rig.tick();
  EXPECT_TRUE(rig.transport->of<SyncRequest>().empty());
  EXPECT_EQ(rig.transport->of<Heartbeat>().size(), 1u);

  // Progress clears the backoff.
  rig.clock->advance_ns(30 * kRuntimeSecond);
  rig.heartbeat(kPeerA, S::Leader, 50);
  rig.tick();
  rig.step(kPeerA, rig.answer(0, {0}));
  EXPECT_FALSE(rig.runtime->backoff(kPeerA));
}

TEST(ReplicaApply, PersistentReplicaBacksOffAGapItCannotSkip) {
  Rig rig(pinned_config({kLocal, kPeerA}), true);
  rig.become(S::Replica);
  for (int i = 0; i < 4; ++i) {
    rig.heartbeat(kPeerA, S::Leader, 100);
    rig.tick();
    ASSERT_FALSE(rig.transport->of<SyncRequest>().empty());
    rig.step(kPeerA, rig.answer(40, {40}));
    rig.transport->sent.clear();
  }
  auto b = rig.runtime->backoff(kPeerA);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->stalls, 4u);
  ASSERT_TRUE(b->not_before_ns);
  rig.tick();
  EXPECT_TRUE(rig.transport->of<SyncRequest>().empty()) << "no request every tick";
  EXPECT_EQ(rig.file->next_seq(), 0u);
  EXPECT_EQ(rig.metrics->skip_ahead_total, 4u);
}

TEST(ReplicaApply, WindowNotServableSkips) {
  struct Case {
    uint64_t first_retained;
    uint64_t target;
  };
  for (const Case c : {Case{0, 8}, Case{100, 100}}) {
    Rig rig(pinned_config({kLocal, kPeerA}));
    rig.become(S::Replica);
    rig.append(7);
    rig.heartbeat(kPeerA, S::Leader, 200);
    rig.tick();
    const auto req = rig.transport->of<SyncRequest>().back();
    rig.step(kPeerA, SyncError{rig.id, 7, SyncErrorKind::WindowNotServable, c.first_retained, req.request_id, "gone"});
    EXPECT_EQ(rig.file->next_seq(), c.target);
    EXPECT_EQ(rig.metrics->skip_ahead_total, 1u);
  }
}

TEST(ReplicationHeartbeats, LeaderStepsDownOnlyToOneFurtherAhead) {
  struct Case {
    uint64_t local_tail;
    uint64_t sender;
    uint64_t sender_tail;
    S after;
  };
  const std::vector<Case> cases = {
      {100, kPeerA, 120, S::Replica},
      {100, kPeerA, 80, S::Leader},
      {100, kPeerA, 100, S::Leader},  // equal tails: the lower node id (local, 1) keeps it
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.become(S::Leader);
    rig.append(c.local_tail, 1);
    rig.heartbeat(c.sender, S::Leader, c.sender_tail);
    EXPECT_EQ(rig.coordinator->state(), c.after) << c.sender_tail;
  }
  // Equal tails against a lower id: the local node (id 1) yields to node 0.
  Rig rig(pinned_config({0, kLocal}));
  rig.become(S::Leader);
  rig.heartbeat(0, S::Leader, 0);
  EXPECT_EQ(rig.coordinator->state(), S::Replica);
  EXPECT_EQ(rig.runtime->leader(), 0u);
}

TEST(ReplicationHeartbeats, TableNamesTheLeaderFurthestAhead) {
  Rig rig(pinned_config({kLocal, 5, 7, 9}));
  rig.heartbeat(7, S::Leader, 10);
  rig.heartbeat(5, S::Leader, 10);
  EXPECT_EQ(rig.runtime->leader(), 5u);
  rig.heartbeat(7, S::Leader, 10);
  EXPECT_EQ(rig.runtime->leader(), 5u);
  rig.heartbeat(9, S::Leader, 11);
  EXPECT_EQ(rig.runtime->leader(), 9u);
  rig.heartbeat(5, S::Replica, 50);
  EXPECT_EQ(rig.runtime->leader(), 9u) << "only leaders are named";
}

// Two runtimes joined by their recording transports: what one sends to the
// other is handed over as the other's inbound message.
struct Pair {
  Rig& a;
  uint64_t a_id;
  Rig& b;
  uint64_t b_id;
  static ReplicationBody as_received(const Sent& s) {
    if (auto* h = std::get_if<Heartbeat>(&s.what)) return *h;
    if (auto* q = std::get_if<SyncRequest>(&s.what)) return *q;
    if (auto* e = std::get_if<SyncError>(&s.what)) return *e;
    const auto& w = std::get<SyncWindow>(s.what);
    SyncResponse r{w.channel_id, w.start_seq, w.first_retained_seq, w.request_id, {}, w.ext};
    for (const auto& [seq, payload] : w.events) r.events.push_back({seq, payload});
    return r;
  }
  // Delivers until neither side has anything more to say.
  void pump(int rounds = 200) {
    for (int i = 0; i < rounds; ++i) {
      auto from_a = std::exchange(a.transport->sent, {});
      auto from_b = std::exchange(b.transport->sent, {});
      if (from_a.empty() && from_b.empty()) return;
      for (const auto& m : from_a) {
        if (m.to == b_id) b.step(a_id, as_received(m));
      }
      for (const auto& m : from_b) {
        if (m.to == a_id) a.step(b_id, as_received(m));
      }
    }
  }
};

std::vector<std::string> payloads(RedexFile& f) {
  std::vector<std::string> out;
  for (const auto& e : f.read_range(0, ~uint64_t{0})) out.push_back(std::to_string(e.seq()) + "=" + text(e.payload.span()));
  return out;
}

TEST(ReplicationPrefix, ADivergedLogIsCutBackAndPulledFromTheLeader) {
  struct Case {
    std::string name;
    uint64_t same;     // leading events the replica shares with the leader
    uint64_t own;      // then events of its own
    uint64_t repairs;  // divergences found
  };
  const std::vector<Case> cases = {
      {"a prefix of the leader's", 12, 0, 0},
      {"equal logs", 20, 0, 0},
      {"a diverged tail, shorter", 10, 5, 1},
      {"a diverged tail, as long", 10, 10, 1},
      {"a diverged tail, longer", 15, 15, 1},
      {"longer than the leader", 20, 9, 1},
      {"nothing in common", 0, 7, 1},
      {"empty", 0, 0, 0},
  };
  for (bool persistent : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (persistent ? " (on disk)" : " (in memory)"));
      const auto config = pinned_config({kLocal, kPeerA});
      Rig leader(config, persistent, 0.5, kPeerA);
      Rig replica(config, persistent);
      leader.become(S::Leader);
      replica.become(S::Replica);
      for (uint64_t i = 0; i < 20; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
      for (uint64_t i = 0; i < c.same; ++i) ok(replica.file->append(b("L" + std::to_string(i))));
      for (uint64_t i = 0; i < c.own; ++i) ok(replica.file->append(b("R" + std::to_string(i))));
      Pair net{leader, kPeerA, replica, kLocal};
      leader.tick();  // the leader's heartbeat carries its leadership
      net.pump();
      EXPECT_TRUE(replica.runtime->prefix_checked());
      EXPECT_EQ(payloads(*replica.file), payloads(*leader.file));
      EXPECT_EQ(replica.runtime->diverged_total(), c.repairs);
      // Later appends flow without another check.
      ok(leader.file->append(b("L20")));
      leader.tick();
      net.pump();
      EXPECT_EQ(payloads(*replica.file), payloads(*leader.file));
      EXPECT_EQ(replica.runtime->diverged_total(), c.repairs);
    }
  }
}

TEST(ReplicationPrefix, ARepairedPersistentReplicaReopensWithTheLeadersEvents) {
  const auto config = pinned_config({kLocal, kPeerA});
  Rig leader(config, true, 0.5, kPeerA);
  Rig replica(config, true);
  leader.become(S::Leader);
  replica.become(S::Replica);
  for (int i = 0; i < 6; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
  for (int i = 0; i < 3; ++i) ok(replica.file->append(b("L" + std::to_string(i))));
  for (int i = 0; i < 5; ++i) ok(replica.file->append(b("R" + std::to_string(i))));
  Pair net{leader, kPeerA, replica, kLocal};
  leader.tick();
  net.pump();
  ASSERT_EQ(replica.runtime->diverged_total(), 1u);
  ASSERT_TRUE(replica.file->close());
  auto again = replica.env.manager();
  auto reopened = ok(again->open_file(name("repl"), persistent()));
  EXPECT_EQ(payloads(*reopened), payloads(*leader.file));
}

TEST(ReplicationLeadership, AStaleLeaderIsNotFollowedAndStepsDown) {
  // A replica following the leadership of epoch 2 ignores a leader of epoch
  // 1, however far ahead it says it is, and drops what it sends.
  Rig replica(pinned_config({kLocal, kPeerA, kPeerB}));
  replica.become(S::Replica);
  replica.step(kPeerB, Heartbeat{replica.id, 5, S::Leader, 0, HeartbeatExt{2, kPeerB, 1, 2}});
  EXPECT_EQ(replica.runtime->leader(), kPeerB);
  replica.step(kPeerA, Heartbeat{replica.id, 500, S::Leader, 0, HeartbeatExt{1, kPeerA, 1, 1}});
  EXPECT_EQ(replica.runtime->leader(), kPeerB) << "an older leadership";
  EXPECT_EQ(replica.runtime->epoch(), 2u);

  // A leader of epoch 1 steps down on hearing of epoch 2, from a leader or
  // from a replica following one, even when its own log is longer.
  for (S role : {S::Leader, S::Replica}) {
    Rig old(pinned_config({kLocal, kPeerA, kPeerB}));
    old.env.rt.block_on(old.runtime->join());
    old.clock->advance_ns(old.runtime->leader_timeout_ns());
    old.tick();
    ASSERT_EQ(old.coordinator->state(), S::Leader);
    ASSERT_EQ(old.runtime->lead_epoch(), 1u);
    old.step(kPeerB, Heartbeat{old.id, 0, role, 0, HeartbeatExt{2, kPeerA, 0, 2}});
    EXPECT_EQ(old.coordinator->state(), S::Replica);
  }
}

TEST(ReplicationLeadership, ALeaderDeposedWithTheLongerLogTakesTheLeadBack) {
  // Its heartbeats were lost a while and another node stood with fewer of
  // its events: the longer log holds, under a newer epoch still.
  Rig rig(pinned_config({kLocal, kPeerA, kPeerB}));
  rig.env.rt.block_on(rig.runtime->join());
  rig.clock->advance_ns(rig.runtime->leader_timeout_ns());
  rig.tick();
  ASSERT_EQ(rig.runtime->lead_epoch(), 1u);
  rig.step(kPeerA, Heartbeat{rig.id, 0, S::Replica, 0, HeartbeatExt{1, kLocal, rig.clock->monotonic_ns(), 1}});
  rig.append(5);
  rig.step(kPeerB, Heartbeat{rig.id, 3, S::Leader, 0, HeartbeatExt{2, kPeerB, 1, 1}});
  EXPECT_EQ(rig.coordinator->state(), S::Leader);
  EXPECT_EQ(rig.runtime->lead_epoch(), 3u);
  // Once the other has events of its own leadership, it holds.
  rig.step(kPeerB, Heartbeat{rig.id, 4, S::Leader, 0, HeartbeatExt{4, kPeerB, 1, 4}});
  EXPECT_EQ(rig.coordinator->state(), S::Replica);
}

TEST(ReplicationLeadership, OnlyAConfirmedLeaderAcknowledgesAppends) {
  Rig rig(pinned_config({kLocal, kPeerA, kPeerB}));
  rig.env.rt.block_on(rig.runtime->join());
  auto refused = rig.file->append(b("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "channel error: " + ReplicationGate::not_leader_text("repl"));

  rig.clock->advance_ns(rig.runtime->leader_timeout_ns());
  rig.tick();
  ASSERT_EQ(rig.coordinator->state(), S::Leader);
  const uint64_t epoch = rig.runtime->lead_epoch();
  // Elected, but no other member confirmed it: a majority of three is two.
  refused = rig.file->append(b("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "channel error: " + ReplicationGate::unconfirmed_text("repl"));

  struct Confirmation {
    std::string name;
    HeartbeatExt ext;
    bool counts;
  };
  const uint64_t stamp = rig.clock->monotonic_ns();
  const std::vector<Confirmation> table = {
      {"follows another node", {epoch, kPeerB, stamp, epoch}, false},
      {"another epoch", {epoch + 1, kLocal, stamp, epoch}, false},
      {"confirms nothing yet", {epoch, kLocal, 0, epoch}, false},
      {"a stamp from long ago", {epoch, kLocal, stamp - 3 * rig.runtime->leader_timeout_ns(), epoch}, false},
      {"a fresh confirmation", {epoch, kLocal, stamp, epoch}, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Rig r(pinned_config({kLocal, kPeerA, kPeerB}));
    r.env.rt.block_on(r.runtime->join());
    r.clock->advance_ns(r.runtime->leader_timeout_ns());
    r.tick();
    ASSERT_EQ(r.runtime->lead_epoch(), epoch);
    r.step(kPeerA, Heartbeat{r.id, 0, S::Replica, 0, c.ext});
    if (c.ext.epoch > epoch) {
      EXPECT_EQ(r.coordinator->state(), S::Replica) << "a newer epoch deposes it";
      continue;
    }
    EXPECT_EQ(bool(r.file->append(b("x"))), c.counts);
  }

  // A confirmed leader paused past its lease (a stopped process) refuses
  // until it is confirmed again.
  rig.step(kPeerA, Heartbeat{rig.id, 0, S::Replica, 0, HeartbeatExt{epoch, kLocal, stamp, epoch}});
  EXPECT_EQ(ok(rig.file->append(b("a"))), 0u);
  rig.clock->advance_ns(kLeaseBeats * 100'000'000);
  EXPECT_FALSE(rig.file->append(b("b")));
  rig.step(kPeerB, Heartbeat{rig.id, 0, S::Replica, 0, HeartbeatExt{epoch, kLocal, rig.clock->monotonic_ns(), epoch}});
  EXPECT_EQ(ok(rig.file->append(b("c"))), 1u);
}

TEST(ReplicationHeartbeats, AStaleHeartbeatOvertakenByAnAnswerIsNoDivergence) {
  Rig rig(pinned_config({kLocal, kPeerA}));
  rig.become(S::Replica);
  rig.heartbeat(kPeerA, S::Leader, 4);
  rig.tick();
  rig.step(kPeerA, rig.answer(0, {0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(rig.file->next_seq(), 6u);
  rig.heartbeat(kPeerA, S::Leader, 4);  // sent before the leader's last appends
  EXPECT_EQ(rig.coordinator->state(), S::Replica);
  EXPECT_EQ(rig.runtime->diverged_total(), 0u);
}

TEST(ReplicationTick, OneRequestInFlightPerLeader) {
  Rig rig(pinned_config({kLocal, kPeerA}));
  rig.become(S::Replica);
  auto requests_after_tick = [&] {
    rig.heartbeat(kPeerA, S::Leader, 50);
    rig.tick();
    return rig.transport->of<SyncRequest>().size();
  };
  EXPECT_EQ(requests_after_tick(), 1u);
  rig.clock->advance_ns(100'000'000);
  EXPECT_EQ(requests_after_tick(), 1u) << "the first is still awaited";
  rig.clock->advance_ns(rig.runtime->leader_timeout_ns());
  EXPECT_EQ(requests_after_tick(), 2u) << "superseded after a leader timeout";
  const auto ids = rig.transport->of<SyncRequest>();
  EXPECT_NE(ids[0].request_id, ids[1].request_id);
  rig.step(kPeerA, rig.answer(0, {0}));
  EXPECT_EQ(requests_after_tick(), 3u) << "an answer frees the way at once";
}

TEST(ReplicationTick, StandardPlacementIsInert) {
  RedexReplicationConfig c;
  c.heartbeat_ms = 100;
  Rig rig(c);
  rig.env.rt.block_on(rig.runtime->join());
  for (int i = 0; i < 5; ++i) {
    rig.tick();
    rig.clock->advance_ns(kRuntimeSecond);
  }
  rig.heartbeat(kPeerA, S::Leader, 5);
  rig.step(kPeerA, SyncRequest{rig.id, 0, 1, 0, 0, {}});
  EXPECT_TRUE(rig.transport->sent.empty());
  EXPECT_EQ(rig.coordinator->state(), S::Idle);
}

TEST(ReplicationTick, JoinThenElectAfterOneLeaderTimeout) {
  Rig rig;  // pinned [1, 2, 3], local 1
  rig.env.rt.block_on(rig.runtime->join());
  EXPECT_EQ(rig.coordinator->state(), S::Replica);
  rig.tick();
  EXPECT_EQ(rig.transport->of<Heartbeat>().size(), 2u) << "one heartbeat per other pinned peer";
  rig.clock->advance_ns(rig.runtime->leader_timeout_ns() - 1);
  rig.tick();
  EXPECT_EQ(rig.coordinator->state(), S::Replica);
  rig.clock->advance_ns(1);
  rig.tick();
  EXPECT_EQ(rig.coordinator->state(), S::Leader) << "the local node's own key sorts first";
  EXPECT_EQ(rig.metrics->election_thrash_total, 1u);
  EXPECT_EQ(rig.metrics->leader_changes_total, 1u);
}

TEST(ReplicationTick, LeaderTimesOutAtExactlyThreeHeartbeats) {
  for (uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
    Rig rig;
    rig.become(S::Replica);
    rig.heartbeat(kPeerA, S::Leader, 0);
    rig.clock->advance_ns(rig.runtime->leader_timeout_ns() - 1 + extra);
    rig.tick();
    EXPECT_EQ(rig.coordinator->state(), extra ? S::Leader : S::Replica);
  }
}

TEST(ReplicationTick, ElectionWithoutTheLocalNode) {
  // Not in its own pinned list: the lowest round trip among live peers wins;
  // nobody live leaves the node Candidate.
  Rig rig(pinned_config({kPeerA, kPeerB}));
  rig.become(S::Replica);
  rig.clock->advance_ns(rig.runtime->leader_timeout_ns());
  rig.tick();
  EXPECT_EQ(rig.coordinator->state(), S::Candidate);
}

}  // namespace
}  // namespace orv::redex

namespace orv::redex {
namespace {

TEST(SkipTo, MovesMemoryChannelsOnly) {
  testing::Env env;
  auto manager = env.manager();
  auto mem = testing::ok(manager->open_file(testing::name("mem"), RedexFileConfig{}));
  for (int i = 0; i < 7; ++i) testing::ok(mem->append(testing::b("x")));
  ASSERT_TRUE(mem->skip_to(3));
  EXPECT_EQ(mem->next_seq(), 7u) << "a target at or below next seq changes nothing";
  ASSERT_TRUE(mem->skip_to(8));
  EXPECT_EQ(mem->next_seq(), 8u);
  EXPECT_TRUE(mem->read_range(0, 100).empty());
  EXPECT_EQ(testing::ok(mem->append(testing::b("y"))), 8u);
  EXPECT_EQ(testing::seqs(mem->read_range(0, 100)), std::vector<uint64_t>{8});

  auto disk = testing::ok(manager->open_file(testing::name("disk"), testing::persistent()));
  auto refused = disk->skip_to(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "channel error: skip_to not supported on persistent files in v1");
  EXPECT_EQ(disk->next_seq(), 0u);

  ASSERT_TRUE(mem->close());
  auto closed = mem->skip_to(1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, RedexErrorKind::Closed);
}

}  // namespace
}  // namespace orv::redex
