#include "redex/replication_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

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
  std::shared_ptr<std::atomic<uint64_t>> lease_end;
  ChannelId id = derive_redex_channel_id("repl");

  RedexReplicationConfig config;
  uint64_t local;
  double budget_fraction;
  // Runs on the blocking thread before the runtime appends an answer.
  std::function<void()> hold_apply;

  explicit Rig(RedexReplicationConfig config_ = pinned_config({kLocal, kPeerA, kPeerB}), bool persistent_file = false,
               double budget_fraction_ = 0.5, uint64_t local_ = kLocal)
      : config(std::move(config_)), local(local_), budget_fraction(budget_fraction_) {
    manager = env.manager();
    RedexFileConfig fc;
    fc.persistent = persistent_file;
    file = ok(manager->open_file(name("repl"), fc));
    start_runtime();
  }
  // A runtime (and coordinator) of its own for the channel `file` is now.
  void start_runtime() {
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
    lease_end = s.lease_end;
    s.before_apply = [this] {
      if (hold_apply) hold_apply();
    };
    runtime = std::make_shared<ReplicationRuntime>(std::move(s));
  }
  // The role its status reads.
  S status() const { return reported_role(coordinator->state(), lease_end->load(), clock->monotonic_ns()); }
  // Closes the persistent channel, lets `damage` change its files, and
  // opens it again in a new manager with a new runtime.
  void reopen(const std::function<void(const std::filesystem::path& generation)>& damage = {}) {
    ASSERT_TRUE(file->close());
    file.reset();
    runtime.reset();
    manager = env.manager();
    if (damage) damage(env.gen_dir("repl"));
    file = ok(manager->open_file(name("repl"), persistent()));
    start_runtime();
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

TEST(ReplicationServing, AnAnswerIsChargedAndCountedWhetherOrNotItsSendSucceeds) {
  // Two events of 4 bytes: 47 + 2 * (12 + 4) = 79 accounted bytes.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "send fails" : "send succeeds");
    Rig rig;
    rig.become(S::Leader);
    rig.append(2);
    rig.transport->fail_responses = fail;
    const double before = rig.budget->tokens();
    rig.step(kPeerA, SyncRequest{rig.id, 0, 1, 0, 0, {}});
    EXPECT_EQ(rig.metrics->sync_bytes_total, 79u);
    EXPECT_LE(rig.budget->tokens(), before - 79.0 + 1e-6);
    EXPECT_TRUE(rig.transport->of<SyncError>().empty());
  }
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

TEST(ReplicaApply, PersistentReplicaCountsAGapItCannotSkipAndAsksAgain) {
  // A gap is counted as a skip-ahead, the persistent channel stays where it
  // is, no stall is recorded, and the next tick asks again.
  Rig rig(pinned_config({kLocal, kPeerA}), true);
  rig.become(S::Replica);
  for (int i = 0; i < 4; ++i) {
    rig.heartbeat(kPeerA, S::Leader, 100);
    rig.tick();
    ASSERT_FALSE(rig.transport->of<SyncRequest>().empty());
    rig.step(kPeerA, rig.answer(40, {40}));
    rig.transport->sent.clear();
  }
  EXPECT_FALSE(rig.runtime->backoff(kPeerA));
  rig.heartbeat(kPeerA, S::Leader, 100);
  rig.tick();
  EXPECT_FALSE(rig.transport->of<SyncRequest>().empty());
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

// Makes `r` lead as elected (epoch 1) with its appends ungated, so that the
// events it appends are of its leadership, newer than any a replica holds.
void lead_elected(Rig& r) {
  r.env.rt.block_on(r.runtime->join());
  r.clock->advance_ns(r.runtime->leader_timeout_ns());
  r.tick();
  ASSERT_EQ(r.coordinator->state(), S::Leader);
  r.file->set_append_gate(nullptr);
}

// `leader` leads, `replica` follows, and both hold the leader's first `n`
// events "L0", "L1", ...
void synced(Rig& leader, Rig& replica, int n) {
  lead_elected(leader);
  replica.become(S::Replica);
  for (int i = 0; i < n; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
  Pair net{leader, kPeerA, replica, kLocal};
  leader.tick();
  net.pump(2000);
  ASSERT_EQ(payloads(*replica.file), payloads(*leader.file));
}

// Changes one byte of the payload of event `seq` in generation `g`.
void flip_payload_byte(const std::filesystem::path& g, uint64_t seq) {
  auto idx = read_bytes(g / "idx");
  const IdxRecord r = decode_idx_record(idx.data() + idx_record_offset(seq));
  ASSERT_EQ(r.entry.seq, seq);
  std::fstream dat(g / "dat", std::ios::in | std::ios::out | std::ios::binary);
  dat.seekg(std::streamoff(r.entry.payload_offset));
  char c = 0;
  dat.read(&c, 1);
  c = char(c ^ 0x20);
  dat.seekp(std::streamoff(r.entry.payload_offset));
  dat.write(&c, 1);
}

// `rig`'s files lose event `seq` while it is down (a byte of its payload
// changes): its open finds it when `by_open`, testing every record (no
// mark), and otherwise the first read of it does.
void damage_event(Rig& rig, uint64_t seq, bool by_open) {
  rig.reopen([&](const std::filesystem::path& g) {
    flip_payload_byte(g, seq);
    if (by_open) std::filesystem::remove(g / kCheckedName);
  });
  ASSERT_EQ(rig.file->lost_at_open_count(), by_open ? 1u : 0u);
  if (!by_open) {
    ASSERT_EQ(rig.file->read_range(seq, seq + 1).size(), 0u);
  }
  ASSERT_EQ(rig.file->first_damaged(), std::optional<uint64_t>(seq));
}

// `leader` leads alone for four leader time-outs: past the time a node whose
// files lost events gives way for.
void lead_alone_past_giving_way(Rig& leader, uint64_t beat_ns) {
  lead_elected(leader);
  for (uint64_t i = 0; i < 4 * kLeaderTimeoutBeats; ++i) {
    leader.clock->advance_ns(beat_ns);
    leader.tick();
  }
  ASSERT_EQ(leader.coordinator->state(), S::Leader);
  leader.transport->sent.clear();
}

// A leader (as kPeerA) and a member, both on files and holding the same 300
// events; `damage` then makes the leader's files lose the event at kDamaged.
struct DamagedLeader {
  static constexpr uint64_t kDamaged = 120;
  const RedexReplicationConfig config;
  Rig leader;
  Rig member;
  std::vector<std::string> whole;
  const uint64_t beat;
  explicit DamagedLeader(RedexReplicationConfig c)
      : config(std::move(c)),
        leader(config, true, 0.5, kPeerA),
        member(config, true),
        beat(uint64_t(config.heartbeat_ms) * 1'000'000) {
    synced(leader, member, 300);
    whole = payloads(*leader.file);
  }
  void damage(bool found_by_open) { damage_event(leader, kDamaged, found_by_open); }
};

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
      lead_elected(leader);
      replica.become(S::Replica);
      for (uint64_t i = 0; i < 20; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
      // The replica's own events come from an older leadership.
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

TEST(ReplicationPrefix, ARejoiningReplicaChecksOnlyWhatLiesPastWhereItsHistoryAndTheLeadersPart) {
  const auto config = pinned_config({kLocal, kPeerA});
  Rig leader(config, true, 0.5, kPeerA);
  Rig replica(config, true);
  synced(leader, replica, 5000);
  // Restarted on its files while the leader went on.
  replica.reopen();
  replica.become(S::Replica);
  for (int i = 5000; i < 5100; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
  replica.transport->sent.clear();
  std::vector<SyncRequestExt> asked;
  Pair net{leader, kPeerA, replica, kLocal};
  leader.tick();
  for (int i = 0; i < 200; ++i) {
    for (const auto& m : replica.transport->sent) {
      if (auto* q = std::get_if<SyncRequest>(&m.what); q && q->ext) asked.push_back(*q->ext);
    }
    net.pump(1);
  }
  EXPECT_EQ(payloads(*replica.file), payloads(*leader.file));
  EXPECT_EQ(replica.runtime->diverged_total(), 0u);
  ASSERT_FALSE(asked.empty());
  // It asked where the histories part; no digest covered what both hold.
  EXPECT_TRUE(asked.front().history && asked.front().history->ask);
  for (const auto& x : asked) {
    EXPECT_TRUE(x.verify_from == x.verify_to || x.verify_from >= 5000) << x.verify_from << ".." << x.verify_to;
  }
}

TEST(ReplicationPrefix, ARepairedPersistentReplicaReopensWithTheLeadersEvents) {
  const auto config = pinned_config({kLocal, kPeerA});
  Rig leader(config, true, 0.5, kPeerA);
  Rig replica(config, true);
  lead_elected(leader);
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

// A payload changed on the replica's disk while it was down, where its open
// trusts the records without testing them: the read that finds it names it
// lost, and the log is checked against the leader's again, which gives it
// back at its seq.
TEST(ReplicationPrefix, AnEventAReadFindsLostIsTakenBackFromTheLeader) {
  const auto config = pinned_config({kLocal, kPeerA});
  Rig leader(config, true, 0.5, kPeerA);
  Rig replica(config, true);
  synced(leader, replica, 300);
  static constexpr uint64_t kDamaged = 120;
  replica.reopen([](const std::filesystem::path& g) { flip_payload_byte(g, kDamaged); });
  replica.become(S::Replica);
  ASSERT_EQ(replica.file->lost_at_open_count(), 0u);  // trusted on the mark
  Pair net{leader, kPeerA, replica, kLocal};
  leader.tick();
  net.pump(2000);
  EXPECT_EQ(replica.file->read_range(kDamaged, kDamaged + 1).size(), 0u);
  EXPECT_EQ(replica.file->losses_found_by_reads(), 1u);
  for (int i = 0; i < 5 && payloads(*replica.file) != payloads(*leader.file); ++i) {
    replica.tick();
    leader.tick();
    net.pump(2000);
  }
  EXPECT_EQ(payloads(*replica.file), payloads(*leader.file));
  EXPECT_EQ(replica.file->lost_at_open_count(), 0u);
}

// A leader's files lost an event in the middle of its log while it was
// down, found by its open (which tests every record without a mark) or by
// a read after it (the open trusted the mark), and it leads again before
// anyone else can. Its replica holds as much of the log: the damaged node
// gives the lead up to it and takes the event back from it at its seq,
// instead of leading on with the hole and handing it to every replica
// rebuilt from it.
TEST(ReplicationPrefix, ALeaderWhoseFilesLostAnEventInTheMiddleGivesWayAndTakesItBack) {
  for (bool found_by_open : {true, false}) {
    SCOPED_TRACE(found_by_open ? "found by the open" : "found by a read");
    DamagedLeader d(pinned_config({kLocal, kPeerA}));
    const auto& config = d.config;
    auto& leader = d.leader;
    auto& replica = d.member;
    const auto& whole = d.whole;
    ASSERT_NO_FATAL_FAILURE(d.damage(found_by_open));
    lead_elected(leader);  // back before its replica is heard
    Pair net{leader, kPeerA, replica, kLocal};
    leader.tick();
    net.pump(2000);
    EXPECT_NE(leader.coordinator->state(), S::Leader) << "it led on over the hole";
    // The group has no leader until the replica's time-out; then heartbeats.
    leader.clock->advance_ns(leader.runtime->leader_timeout_ns());
    replica.clock->advance_ns(replica.runtime->leader_timeout_ns());
    for (int i = 0; i < 40 && (payloads(*leader.file) != whole || replica.coordinator->state() != S::Leader); ++i) {
      const uint64_t beat = uint64_t(config.heartbeat_ms) * 1'000'000;
      leader.clock->advance_ns(beat);
      replica.clock->advance_ns(beat);
      replica.tick();
      leader.tick();
      net.pump(2000);
    }
    EXPECT_EQ(replica.coordinator->state(), S::Leader);
    EXPECT_EQ(payloads(*leader.file), whole);
    EXPECT_EQ(payloads(*replica.file), whole);
    EXPECT_FALSE(leader.file->first_damaged());
  }
}

// The same damage, but the damaged leader is back, and leads again, well
// before the member that holds the event: nobody with as much log is there
// to give way to, and it leads on past the time it gives way for. When the
// member comes back on its files, its check against the leader must not
// give its good copy up for the leader's hole, and the leader takes the
// event back from it: both end with every event.
TEST(ReplicationPrefix, AMemberBackAfterItsDamagedLeaderKeepsTheEventTheLeaderLostAndGivesItBack) {
  for (bool found_by_open : {true, false}) {
    SCOPED_TRACE(found_by_open ? "found by the open" : "found by a read");
    DamagedLeader d(pinned_config({kLocal, kPeerA}));
    auto& leader = d.leader;
    auto& replica = d.member;
    const auto& whole = d.whole;
    ASSERT_NO_FATAL_FAILURE(d.damage(found_by_open));
    const uint64_t beat = d.beat;
    ASSERT_NO_FATAL_FAILURE(lead_alone_past_giving_way(leader, beat));
    // The member comes back on its files.
    replica.reopen();
    replica.env.rt.block_on(replica.runtime->join());
    Pair net{leader, kPeerA, replica, kLocal};
    auto one_leader = [&] {
      return (leader.coordinator->state() == S::Leader) != (replica.coordinator->state() == S::Leader);
    };
    for (int i = 0; i < 120 && (payloads(*leader.file) != whole || payloads(*replica.file) != whole || !one_leader());
         ++i) {
      leader.clock->advance_ns(beat);
      replica.clock->advance_ns(beat);
      replica.tick();
      leader.tick();
      net.pump(2000);
    }
    EXPECT_EQ(payloads(*replica.file), whole) << "the member gave its copy up";
    EXPECT_EQ(payloads(*leader.file), whole) << "the leader did not take the event back";
    EXPECT_FALSE(leader.file->first_damaged());
    EXPECT_TRUE(one_leader());
    EXPECT_EQ(replica.runtime->diverged_total(), 0u) << "the member cut its log";
  }
}

TEST(ReplicationPrefix, ALateAnswerToAnEarlierProbeCutsNothingThatMatches) {
  // The replica holds the leader's twenty events, then nine of its own. Its
  // first probe's answer is slow, so it asks again; the check goes on with
  // the second answer, and only then does the first come. The repair cuts
  // at seq 20 and never below.
  const auto config = pinned_config({kLocal, kPeerA});
  Rig leader(config, false, 0.5, kPeerA);
  Rig replica(config);
  lead_elected(leader);
  replica.become(S::Replica);
  for (int i = 0; i < 20; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
  for (int i = 0; i < 20; ++i) ok(replica.file->append(b("L" + std::to_string(i))));
  for (int i = 0; i < 9; ++i) ok(replica.file->append(b("R" + std::to_string(i))));
  uint64_t lowest = replica.file->next_seq();
  auto to_leader = [&](const Sent& m) { leader.step(kLocal, Pair::as_received(m)); };
  auto to_replica = [&](const Sent& m) {
    replica.step(kPeerA, Pair::as_received(m));
    lowest = std::min(lowest, replica.file->next_seq());
  };
  auto beat = [&] {
    leader.tick();
    for (const auto& m : std::exchange(leader.transport->sent, {})) {
      if (std::holds_alternative<Heartbeat>(m.what)) to_replica(m);
    }
  };
  auto probe = [&] {
    auto sent = std::exchange(replica.transport->sent, {});
    auto it = std::find_if(sent.begin(), sent.end(), [](const Sent& m) { return std::holds_alternative<SyncRequest>(m.what); });
    EXPECT_NE(it, sent.end());
    return it == sent.end() ? Sent{} : *it;
  };
  beat();
  const Sent first = probe();  // slow: held back
  ASSERT_TRUE(std::get<SyncRequest>(first.what).ext);
  replica.clock->advance_ns(replica.runtime->leader_timeout_ns());
  beat();
  replica.tick();
  const Sent second = probe();
  ASSERT_NE(std::get<SyncRequest>(second.what).request_id, std::get<SyncRequest>(first.what).request_id);
  to_leader(second);
  for (const auto& m : std::exchange(leader.transport->sent, {})) to_replica(m);
  const Sent third = probe();  // the check has gone on to another range
  to_leader(first);
  for (const auto& m : std::exchange(leader.transport->sent, {})) to_replica(m);
  to_leader(third);
  Pair net{leader, kPeerA, replica, kLocal};
  for (int i = 0; i < 100 && !(leader.transport->sent.empty() && replica.transport->sent.empty()); ++i) {
    for (const auto& m : std::exchange(leader.transport->sent, {})) to_replica(m);
    for (const auto& m : std::exchange(replica.transport->sent, {})) to_leader(m);
  }
  beat();
  net.pump();
  EXPECT_EQ(lowest, 20u);
  EXPECT_EQ(replica.runtime->diverged_total(), 1u);
  EXPECT_EQ(payloads(*replica.file), payloads(*leader.file));
}

TEST(ReplicationPrefix, ARangeToCheckThatReachesPastTheLeadersTailMismatchesAtOnce) {
  // A leader of three events asked to check ranges that end past its tail,
  // up to the last seq there is: each is answered at once, a mismatch. One
  // that ends at the tail is checked against the leader's own events.
  Rig rig;
  rig.become(S::Leader);
  rig.append(3);
  const uint64_t epoch = rig.runtime->lead_epoch();
  struct Case {
    const char* what;
    uint64_t from, to, digest;
    PrefixCheck expected;
  };
  const Case cases[] = {
      {"one seq past the tail", 0, 4, 0, PrefixCheck::Mismatch},
      {"to the last seq", 0, UINT64_MAX, 0, PrefixCheck::Mismatch},
      {"wholly past the tail", 1u << 20, UINT64_MAX - 1, 0, PrefixCheck::Mismatch},
      {"the whole log, digest matching", 0, 3, range_digest(*rig.file, 0, 3), PrefixCheck::Match},
      {"the whole log, digest not matching", 0, 3, range_digest(*rig.file, 0, 3) ^ 1, PrefixCheck::Mismatch},
  };
  uint64_t request = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig.transport->sent.clear();
    rig.step(kPeerA, SyncRequest{rig.id, c.to, ++request, 0, 0, SyncRequestExt{epoch, c.from, c.to, c.digest, false, {}}});
    auto windows = rig.transport->of<SyncWindow>();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].request_id, request);
    ASSERT_TRUE(windows[0].ext);
    EXPECT_EQ(windows[0].ext->check, c.expected);
    EXPECT_TRUE(windows[0].events.empty());
  }
}

TEST(ReplicationPrefix, AnAnswerHeldOverFromAnEarlierLeadershipOfTheLeaderIsNotApplied) {
  // The replica checks its three events against A (epoch 5), and A holds its
  // next request. It follows B (epoch 6) for a while, then A again (epoch 7,
  // A having kept the lead over B's shorter log) while that request is still
  // out, so it asks nothing new; then A answers the held request. Its log
  // was never compared with A's as A leads now: the answer waits for the
  // check.
  Rig replica(pinned_config({kLocal, kPeerA, kPeerB}));
  replica.append(3);
  replica.become(S::Replica);
  auto requests = [&] {
    std::vector<SyncRequest> out;
    for (const auto& m : std::exchange(replica.transport->sent, {})) {
      if (auto* q = std::get_if<SyncRequest>(&m.what)) out.push_back(*q);
    }
    return out;
  };
  auto leads = [&](uint64_t node, uint64_t epoch, uint64_t tail) {
    replica.step(node, Heartbeat{replica.id, tail, S::Leader, 0, HeartbeatExt{epoch, node, 1, epoch}});
  };
  leads(kPeerA, 5, 3);
  auto probe = requests();
  ASSERT_EQ(probe.size(), 1u);
  ASSERT_TRUE(probe[0].ext && probe[0].ext->verify_to == 3);
  replica.step(kPeerA, SyncResponse{replica.id, 3, 0, probe[0].request_id, {}, SyncResponseExt{5, PrefixCheck::Match}});
  ASSERT_TRUE(replica.runtime->prefix_checked());
  auto held = requests();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(held[0].ext && held[0].ext->wait);

  leads(kPeerB, 6, 3);
  ASSERT_EQ(replica.runtime->leader(), kPeerB);
  leads(kPeerA, 7, 5);
  ASSERT_EQ(replica.runtime->leader(), kPeerA);
  (void)requests();

  SyncResponse late{replica.id, 3, 0, held[0].request_id, {}, SyncResponseExt{7, PrefixCheck::None}};
  late.events = {{3, Bytes::copy_of("A3")}, {4, Bytes::copy_of("A4")}};
  replica.step(kPeerA, late);
  EXPECT_EQ(replica.file->next_seq(), 3u);
  // The next request checks the log against A's first.
  replica.tick();
  auto next = requests();
  ASSERT_EQ(next.size(), 1u);
  ASSERT_TRUE(next[0].ext);
  EXPECT_EQ(next[0].ext->epoch, 7u);
  EXPECT_FALSE(next[0].ext->wait);
  EXPECT_EQ(next[0].ext->verify_to, 3u);
}

// Flips the first payload byte of each event of "e<k>"-style payloads of
// `width` bytes at the seqs given, in a generation's "dat". Damage to what a
// flush made durable is found by the read that would serve it; without the
// mark of those records (unless `keep_mark`) the next open tests them all
// and names the damage at once.
void damage_payloads(const std::filesystem::path& generation, size_t width, std::initializer_list<size_t> seqs,
                     bool keep_mark = false) {
  auto dat = read_bytes(generation / "dat");
  for (size_t k : seqs) dat.at(k * width) ^= 0xff;
  write_bytes(generation / "dat", dat);
  if (!keep_mark) std::filesystem::remove(generation / kCheckedName);
}

TEST(ReplicationLostSeqs, AReplicaNamesTheLeadersLostSeqsLostAndNumbersLikeIt) {
  // The leader lost seq 3 in the middle of its log and seq 9, its last, so
  // its next seq lies past its last event.
  const std::vector<LostRange> lost = {{3, 1, LossReason::PayloadCorrupt}, {9, 1, LossReason::PayloadCorrupt}};
  // Found at the leader's open, or (under the mark) by the leader's read
  // that would have sent the events.
  for (auto [replica_on_disk, marked] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
    SCOPED_TRACE(replica_on_disk ? "replica on disk" : "replica in memory");
    SCOPED_TRACE(marked ? "found by the leader's read" : "found by the leader's open");
    const auto config = pinned_config({kLocal, kPeerA});
    Rig leader(config, true, 0.5, kPeerA);
    for (int i = 0; i < 10; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
    leader.reopen([marked](const std::filesystem::path& gen) { damage_payloads(gen, 2, {3, 9}, marked); });
    ASSERT_EQ(leader.file->recovery_losses(), marked ? std::vector<LostRange>{} : lost);
    ASSERT_EQ(leader.file->next_seq(), 10u);
    Rig replica(config, replica_on_disk);
    leader.become(S::Leader);
    replica.become(S::Replica);
    Pair net{leader, kPeerA, replica, kLocal};
    leader.tick();
    net.pump();
    EXPECT_EQ(replica.file->next_seq(), 10u);
    EXPECT_EQ(payloads(*replica.file), payloads(*leader.file));
    EXPECT_EQ(replica.file->recovery_losses(), lost);
    EXPECT_EQ(leader.file->recovery_losses(), lost);
    // The next event has the same number everywhere.
    EXPECT_EQ(ok(leader.file->append(b("L10"))), 10u);
    leader.tick();
    net.pump();
    EXPECT_EQ(payloads(*replica.file), payloads(*leader.file));
    EXPECT_EQ(replica.runtime->diverged_total(), 0u);
    if (replica_on_disk) {
      replica.reopen();
      EXPECT_EQ(payloads(*replica.file), payloads(*leader.file));
      EXPECT_EQ(replica.file->recovery_losses(), lost);
      EXPECT_EQ(replica.file->next_seq(), 11u);
    }
  }
}

TEST(ReplicaRepair, TheCutKeepsTheLostSeqsBelowItAndNothingFromItOn) {
  Env env;
  auto m = env.manager();
  auto f = ok(m->open_file(name("cut"), persistent()));
  for (int i = 0; i < 12; ++i) ok(f->append(b("e" + std::to_string(i % 10))));
  ASSERT_TRUE(f->close());
  m = env.manager();
  damage_payloads(env.gen_dir("cut"), 2, {2, 9});
  f = ok(m->open_file(name("cut"), persistent()));
  ASSERT_EQ(f->recovery_losses(),
            (std::vector<LostRange>{{2, 1, LossReason::PayloadCorrupt}, {9, 1, LossReason::PayloadCorrupt}}));
  const std::vector<LostRange> below = {{2, 1, LossReason::PayloadCorrupt}};
  // A replica's repair cuts at 6 and takes the leader's events from there.
  ASSERT_TRUE(f->truncate_from(6));
  EXPECT_EQ(f->next_seq(), 6u);
  EXPECT_EQ(f->recovery_losses(), below);
  EXPECT_EQ(f->lost_at_open(6, 100), std::nullopt);
  ok(f->append_replicated(batch({"n6", "n7", "n8", "n9", "n10"}), 6));
  // A second repair writes the channel again from what it holds now.
  ASSERT_TRUE(f->truncate_from(10));
  EXPECT_EQ(f->recovery_losses(), below);
  auto after_repairs = [&](RedexFile& g) {
    EXPECT_EQ(g.next_seq(), 10u);
    EXPECT_EQ(g.recovery_losses(), below);
    std::vector<std::string> got;
    for (const auto& e : g.read_range(0, 100)) got.push_back(std::to_string(e.seq()) + "=" + text(e.payload.span()));
    EXPECT_EQ(got, (std::vector<std::string>{"0=e0", "1=e1", "3=e3", "4=e4", "5=e5", "6=n6", "7=n7", "8=n8",
                                             "9=n9"}));
  };
  after_repairs(*f);
  ASSERT_TRUE(f->close());
  m = env.manager();
  f = ok(m->open_file(name("cut"), persistent()));
  after_repairs(*f);
  EXPECT_EQ(ok(f->append(b("n10"))), 10u);
}

TEST(ReplicaRepair, ADivergedTailIsCutWhereItIsNotByRewritingTheChannel) {
  Env env;
  auto m = env.manager();
  auto f = ok(m->open_file(name("tail"), persistent()));
  for (int i = 0; i < 3000; ++i) ok(f->append(b("old" + std::to_string(i))));
  ASSERT_TRUE(f->sync());
  const uint32_t generation = f->disk()->live_generation();
  const uint64_t dat = f->disk()->dat_len();
  ASSERT_TRUE(f->truncate_from(2990));
  // The records past the cut went; nothing else was written.
  EXPECT_EQ(f->disk()->live_generation(), generation);
  EXPECT_EQ(f->disk()->idx_len(), idx_record_offset(2990));
  EXPECT_EQ(f->disk()->ts_len(), 2990u * kTsRecordSize);
  EXPECT_EQ(f->disk()->dat_len(), dat);
  EXPECT_EQ(f->next_seq(), 2990u);
  ok(f->append_replicated(batch({"new2990", "new2991"}), 2990));
  auto holds = [&](RedexFile& g) {
    EXPECT_EQ(g.next_seq(), 2992u);
    EXPECT_EQ(g.recovery_losses(), std::vector<LostRange>{});
    const auto events = g.read_range(2985, 3000);
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(std::to_string(e.seq()) + "=" + text(e.payload.span()));
    EXPECT_EQ(got, (std::vector<std::string>{"2985=old2985", "2986=old2986", "2987=old2987", "2988=old2988",
                                             "2989=old2989", "2990=new2990", "2991=new2991"}));
    EXPECT_EQ(g.read_range(0, 2992).size(), 2992u);
  };
  holds(*f);
  ASSERT_TRUE(f->close());
  m = env.manager();
  f = ok(m->open_file(name("tail"), persistent()));
  holds(*f);
  EXPECT_EQ(ok(f->append(b("next"))), 2992u);
}

TEST(ReplicaRepair, ATailHandedWhatTheCutDropsIsToldEvenWithAFullQueue) {
  for (bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "on disk" : "in memory");
    Env env;
    auto m = env.manager();
    RedexFileConfig c = on_disk ? persistent() : RedexFileConfig{};
    c.tail_capacity = 2;
    auto f = ok(m->open_file(name("t"), c));
    ok(f->append(b("a0")));
    ok(f->append(b("a1")));
    auto full = f->tail(0);  // holds a0 and a1: no room for more
    auto roomy = f->tail(1);
    ASSERT_TRUE(f->truncate_from(1));
    ok(f->append_replicated(batch({"b1"}), 1));
    for (auto* t : {&full, &roomy}) {
      std::vector<std::string> seen;
      for (;;) {
        auto item = t->try_next();
        ASSERT_TRUE(item) << "nothing waits: the tail has ended";
        if (!*item) {
          seen.push_back("end");
          break;
        }
        if (auto* e = std::get_if<RedexEvent>(&**item)) {
          seen.push_back(text(e->payload.span()));
        } else {
          seen.push_back(std::get<RedexError>(**item).to_string());
        }
      }
      const std::string lagged = RedexError::lagged().to_string();
      EXPECT_EQ(seen, (t == &full ? std::vector<std::string>{"a0", "a1", lagged, "end"}
                                  : std::vector<std::string>{"a1", lagged, "end"}));
    }
  }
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

TEST(ReplicationLeadership, ALeaderBehindTheReplicasLogIsNotFollowed) {
  // The replica holds the ten events of the leadership it follows. A node
  // that stood while cut off from the group, its log behind (still catching
  // up after a restart, say), leads a newer epoch: following it would cut
  // the replica's acknowledged events to its six. One whose log holds events
  // of a newer leadership than the replica's is followed, however short.
  struct Case {
    std::string name;
    HeartbeatExt ext;
    uint64_t tail;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"behind, events of the same leadership", {2, kPeerB, 1, 1}, 6, false},
      {"behind, events of no leadership heard of", {2, kPeerB, 1, 0}, 6, false},
      {"as long", {2, kPeerB, 1, 1}, 10, true},
      {"shorter, events of a newer leadership", {3, kPeerB, 1, 2}, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = pinned_config({kLocal, kPeerA, kPeerB});
    Rig leader(config, false, 0.5, kPeerA);
    Rig replica(config);
    lead_elected(leader);
    replica.become(S::Replica);
    for (int i = 0; i < 10; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
    leader.tick();
    Pair net{leader, kPeerA, replica, kLocal};
    net.pump();
    leader.tick();
    net.pump();
    ASSERT_EQ(payloads(*replica.file), payloads(*leader.file));
    replica.step(kPeerB, Heartbeat{replica.id, c.tail, S::Leader, 0, c.ext});
    EXPECT_EQ(replica.runtime->leader(), c.followed ? kPeerB : kPeerA);
    if (!c.followed) {
      // It goes on confirming and pulling from the leader it has.
      replica.transport->sent.clear();
      replica.tick();
      auto beats = replica.transport->of<Heartbeat>();
      ASSERT_FALSE(beats.empty());
      ASSERT_TRUE(beats.back().ext);
      EXPECT_EQ(beats.back().ext->leader, kPeerA);
      EXPECT_EQ(replica.file->next_seq(), 10u);
      EXPECT_EQ(replica.runtime->diverged_total(), 0u);
    }
  }
}

TEST(ReplicationLeadership, AReplicaClaimsTheLeadershipOfTheEventsItHolds) {
  // The leader was elected at epoch 1 over ten events of no leadership;
  // a replica that took them holds nothing of epoch 1 until the leader
  // appends and the replica takes that too. Its heartbeats (and its
  // standing in an election) say so.
  const auto config = pinned_config({kLocal, kPeerA});
  Rig leader(config, false, 0.5, kPeerA);
  Rig replica(config);
  for (int i = 0; i < 10; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
  lead_elected(leader);
  replica.become(S::Replica);
  Pair net{leader, kPeerA, replica, kLocal};
  auto synced = [&] {
    replica.tick();
    auto beats = replica.transport->of<Heartbeat>();
    EXPECT_FALSE(beats.empty());
    return beats.empty() || !beats.back().ext ? ~uint64_t{0} : beats.back().ext->synced_epoch;
  };
  leader.tick();
  net.pump();
  ASSERT_EQ(replica.file->next_seq(), 10u);
  EXPECT_EQ(synced(), 0u);
  net.pump();
  // The leader appends under its leadership and goes on appending: its
  // heartbeats name epoch 1 at tail 11, then at 15, before the replica has
  // taken seq 10. Holding seq 10 is holding an event of epoch 1, however
  // far the leader has gone on since.
  ok(leader.file->append(b("L10")));
  leader.tick();  // its heartbeat, then the held request served: seq 10
  for (int i = 11; i < 15; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
  leader.tick();
  auto sent = std::exchange(leader.transport->sent, {});
  std::stable_partition(sent.begin(), sent.end(), [](const Sent& m) { return std::holds_alternative<Heartbeat>(m.what); });
  for (const auto& m : sent) replica.step(kPeerA, Pair::as_received(m));
  ASSERT_EQ(replica.file->next_seq(), 11u);
  EXPECT_EQ(synced(), 1u);
}

// Routes what each of several rigs sends to the rig it is for, until all
// are quiet; a rig's messages to a node not in the group are lost.
struct Group {
  std::vector<std::pair<Rig*, uint64_t>> members;
  // Members cut off neither send nor hear anything; `after` runs after
  // every delivery and every tick.
  std::set<uint64_t> cut = {};
  std::function<void()> after = [] {};
  // A message it returns true for is lost on its way (a link that drops
  // some kinds of message, or one way only).
  std::function<bool(uint64_t from, const Sent&)> drop = [](uint64_t, const Sent&) { return false; };
  Rig* at(uint64_t id) {
    for (auto& [r, n] : members) {
      if (n == id) return r;
    }
    return nullptr;
  }
  void advance_ns(uint64_t ns) {
    for (auto& [r, n] : members) r->clock->advance_ns(ns);
  }
  void tick_all() {
    for (auto& [r, n] : members) {
      if (cut.contains(n)) continue;
      r->tick();
      after();
    }
  }
  void pump(int rounds = 400) {
    for (int i = 0; i < rounds; ++i) {
      bool any = false;
      for (auto& [from, from_id] : members) {
        auto out = std::exchange(from->transport->sent, {});
        for (const auto& m : out) {
          any = true;
          if (cut.contains(from_id) || cut.contains(m.to) || drop(from_id, m)) continue;
          if (Rig* to = at(m.to)) {
            to->step(from_id, Pair::as_received(m));
            after();
          }
        }
      }
      if (!any) return;
    }
  }
  // Every member ticks, then the group talks until quiet.
  void settle(int rounds = 4) {
    for (int i = 0; i < rounds; ++i) {
      tick_all();
      pump();
    }
  }
  // The shortest `file` was, looked at after every delivery and tick, over
  // `beats` heartbeats of `beat_ns` with nothing lost on the way.
  uint64_t lowest_tail_over(RedexFile& file, int beats, uint64_t beat_ns) {
    drop = [](uint64_t, const Sent&) { return false; };
    uint64_t lowest = file.next_seq();
    after = [&] { lowest = std::min(lowest, file.next_seq()); };
    for (int i = 0; i < beats; ++i) {
      advance_ns(beat_ns);
      settle(1);
    }
    after = [] {};
    return lowest;
  }
};

TEST(ReplicationLeadership, ANodeThatStandsWhileCatchingUpTakesNoAcknowledgedEventAway) {
  // A leader and a replica hold ten events of the leader's leadership. A
  // restarted node holding the first six (or a member that opened with the
  // group and holds none) heard the leader once, then nothing for a leader
  // timeout (its heartbeats lost), and stood under a newer epoch with its
  // log. Neither the replica nor the leader may take its log: the events it
  // lacks were acknowledged. The replica's log matches the leader's all
  // along: nothing of it is cut, even for a while, and no divergence counts.
  for (int held_by_rejoiner : {6, 0}) {
    SCOPED_TRACE(held_by_rejoiner);
    const auto config = pinned_config({kLocal, kPeerA, kPeerB});
    Rig leader(config, false, 0.5, kPeerA);
    Rig replica(config);
    Rig rejoiner(config, false, 0.5, kPeerB);
    lead_elected(leader);
    replica.become(S::Replica);
    for (int i = 0; i < 10; ++i) ok(leader.file->append(b("L" + std::to_string(i))));
    Group group{{{&leader, kPeerA}, {&replica, kLocal}}};
    group.settle();
    ASSERT_EQ(payloads(*replica.file), payloads(*leader.file));
    uint64_t lowest = replica.file->next_seq();
    group.after = [&] { lowest = std::min(lowest, replica.file->next_seq()); };

    for (int i = 0; i < held_by_rejoiner; ++i) ok(rejoiner.file->append(b("L" + std::to_string(i))));
    rejoiner.env.rt.block_on(rejoiner.runtime->join());
    leader.tick();
    for (const auto& m : std::exchange(leader.transport->sent, {})) {
      if (m.to == kPeerB && std::holds_alternative<Heartbeat>(m.what)) rejoiner.step(kPeerA, Pair::as_received(m));
    }
    rejoiner.transport->sent.clear();  // its pulls are lost
    rejoiner.clock->advance_ns(rejoiner.runtime->leader_timeout_ns());
    rejoiner.tick();
    ASSERT_EQ(rejoiner.coordinator->state(), S::Leader);
    ASSERT_GT(rejoiner.runtime->lead_epoch(), leader.runtime->lead_epoch());
    ASSERT_EQ(rejoiner.file->next_seq(), uint64_t(held_by_rejoiner));

    group.members.push_back({&rejoiner, kPeerB});
    group.pump();
    group.settle();
    EXPECT_EQ(lowest, 10u);
    EXPECT_EQ(replica.runtime->diverged_total(), 0u);
    EXPECT_EQ(leader.runtime->diverged_total(), 0u);
    EXPECT_EQ(leader.coordinator->state(), S::Leader);
    EXPECT_EQ(rejoiner.coordinator->state(), S::Replica);
    const std::vector<std::string> held = payloads(*leader.file);
    ASSERT_EQ(held.size(), 10u);
    EXPECT_EQ(payloads(*replica.file), held);
    EXPECT_EQ(payloads(*rejoiner.file), held);
  }
}

// Three members. The leader's files lost an event in the middle of its log
// while the one other member holding it was down, and the leader led on
// past the time it gives way for; a third member rebuilt from it meanwhile
// holds the leader's hole as a lost record it received, not as damage of
// its own files. Then the member holding the event comes back: under the
// damaged leader, or under the rebuilt member once the damaged leader is
// down. Its check must not give its good copy up for the hole, and the
// group ends with the event on every member that is up.
TEST(ReplicationPrefix, AMemberHoldingAnEventItsLeaderReceivedAsLostKeepsItAndGivesItBack) {
  for (bool damaged_leads : {true, false}) {
    SCOPED_TRACE(damaged_leads ? "the damaged leader leads on" : "the rebuilt member leads");
    DamagedLeader d(pinned_config({kLocal, kPeerA, kPeerB}));
    const auto& config = d.config;
    auto& leader = d.leader;
    auto& holder = d.member;
    const auto& whole = d.whole;
    ASSERT_NO_FATAL_FAILURE(d.damage(true));
    const uint64_t beat = d.beat;
    ASSERT_NO_FATAL_FAILURE(lead_alone_past_giving_way(leader, beat));
    // The third member, its files new, is rebuilt from the damaged leader.
    Rig rebuilt(config, true, 0.5, kPeerB);
    rebuilt.env.rt.block_on(rebuilt.runtime->join());
    Group group{{{&leader, kPeerA}, {&rebuilt, kPeerB}}};
    for (int i = 0; i < 40 && rebuilt.file->next_seq() < leader.file->next_seq(); ++i) {
      group.advance_ns(beat);
      group.settle(1);
    }
    ASSERT_EQ(rebuilt.file->next_seq(), leader.file->next_seq());
    ASSERT_EQ(rebuilt.file->read_range(d.kDamaged, d.kDamaged + 1).size(), 0u);
    ASSERT_FALSE(rebuilt.file->first_damaged());
    std::vector<Rig*> up = {&leader, &rebuilt};
    if (!damaged_leads) {
      // The damaged leader goes down; the rebuilt member leads.
      group.cut.insert(kPeerA);
      up = {&rebuilt};
      for (int i = 0; i < 40 && rebuilt.coordinator->state() != S::Leader; ++i) {
        group.advance_ns(beat);
        group.settle(1);
      }
      ASSERT_EQ(rebuilt.coordinator->state(), S::Leader);
    }
    // The member holding the event comes back on its files.
    holder.reopen();
    holder.env.rt.block_on(holder.runtime->join());
    group.members.push_back({&holder, kLocal});
    up.push_back(&holder);
    auto settled = [&] {
      int leaders = 0;
      for (Rig* r : up) {
        if (payloads(*r->file) != whole) return false;
        leaders += r->coordinator->state() == S::Leader;
      }
      return leaders == 1;
    };
    for (int i = 0; i < 200 && !settled(); ++i) {
      group.advance_ns(beat);
      group.settle(1);
    }
    EXPECT_EQ(payloads(*holder.file), whole) << "the member gave its copy up";
    EXPECT_EQ(holder.runtime->diverged_total(), 0u) << "the member cut its log";
    for (Rig* r : up) EXPECT_EQ(payloads(*r->file), whole) << "node " << r->local;
    EXPECT_TRUE(settled());
  }
}

// `window`, an answer from `from`, taken in by `replica` on its runtime
// with the apply held at its start: constructed once the apply waits there,
// it lets the apply go on at finish(). Only the first apply is held. The
// hook stays set: clearing it would destroy it while the apply it holds
// still runs in it, so this outlives every apply of the replica's test.
struct HeldAnswer {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held_once{false};
  std::future<void> writing;
  HeldAnswer(Rig& replica, uint64_t from, const Sent& window) {
    replica.hold_apply = [this, go = released] {
      if (held_once.exchange(true)) return;
      entered.set_value();
      go.wait();
    };
    writing = replica.env.rt.spawn(replica.runtime->process_step(ReplicationMessage{from, Pair::as_received(window)}));
    entered.get_future().wait();
  }
  void finish() {
    release.set_value();
    writing.get();
  }
};

TEST(ReplicationLeadership, AReplicaThatStandsWhileAnAnswerIsBeingWrittenClaimsNoneOfItsEvents) {
  // A replica is writing a window of its leader's events when it stops
  // hearing the leader and stands. Had its leadership begun at the tail
  // before the write, the window's events would count as written under it,
  // outranking the leader's longer log: the leader would step down and cut
  // what it acknowledged past the window.
  const auto config = pinned_config({kLocal, kPeerA, kPeerB});
  Rig leader(config, false, 0.5, kPeerA);
  Rig replica(config);
  lead_elected(leader);
  replica.become(S::Replica);
  const auto event = [](int i) { return "L" + std::to_string(i); };
  for (int i = 0; i < 7; ++i) ok(leader.file->append(b(event(i))));
  Group group{{{&leader, kPeerA}, {&replica, kLocal}}};
  group.settle();
  ASSERT_EQ(payloads(*replica.file), payloads(*leader.file));

  for (int i = 7; i < 50; ++i) ok(leader.file->append(b(event(i))));
  std::optional<Sent> window;
  group.drop = [&](uint64_t from, const Sent& m) {
    if (from != kPeerA || !std::holds_alternative<SyncWindow>(m.what)) return false;
    if (!window && !std::get<SyncWindow>(m.what).events.empty()) window = m;
    return true;
  };
  const uint64_t beat = config.heartbeat_ms * 1'000'000;
  for (int i = 0; i < 3 && !window; ++i) {
    group.advance_ns(beat);
    group.settle(1);
  }
  ASSERT_TRUE(window.has_value());
  for (int i = 50; i < 60; ++i) ok(leader.file->append(b(event(i))));

  HeldAnswer held(replica, kPeerA, *window);
  replica.clock->advance_ns(replica.runtime->leader_timeout_ns());
  auto standing = replica.env.rt.spawn(replica.runtime->tick());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held.finish();
  standing.get();
  ASSERT_EQ(replica.coordinator->state(), S::Leader) << "it stood, hearing no leader";
  ASSERT_EQ(replica.file->next_seq(), 50u);

  EXPECT_EQ(group.lowest_tail_over(*leader.file, 30, beat), 60u);
  EXPECT_EQ(leader.runtime->diverged_total(), 0u);
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) expected.push_back(std::to_string(i) + "=L" + std::to_string(i));
  EXPECT_EQ(payloads(*leader.file), expected);
  EXPECT_EQ(payloads(*replica.file), expected);
}

TEST(ReplicationLeadership, AnotherLeaderHeardWhileTheLeadersAnswerIsWrittenIsNotFollowed) {
  // At a group's start two members may each stand for the same epoch with
  // empty logs. The replica follows the first it heard and is writing that
  // leader's first events when the other's heartbeat comes: the same
  // epoch, the tail the replica last heard from its leader, a lower node
  // id. The replica's tail read before the write ends still looks no longer
  // than the other's. Followed, the other would have the replica check its
  // log against an empty one and cut what its leader acknowledged.
  const auto config = pinned_config({kLocal, kPeerA, kPeerB});
  Rig first(config, false, 0.5, kPeerB);
  Rig other(config, false, 0.5, kPeerA);
  Rig replica(config);
  lead_elected(first);
  lead_elected(other);
  ASSERT_EQ(first.runtime->lead_epoch(), other.runtime->lead_epoch());
  replica.become(S::Replica);
  Group group{{{&first, kPeerB}, {&other, kPeerA}, {&replica, kLocal}}};
  group.cut = {kPeerA};
  // Heard before the replica's first tick, which would find it leaderless.
  first.tick();
  group.pump();
  group.settle();
  ASSERT_EQ(replica.runtime->leader(), kPeerB);
  ASSERT_EQ(first.coordinator->state(), S::Leader);

  // The leader's first events leave in an answer before any heartbeat that
  // tells its new tail.
  std::optional<Sent> window;
  group.drop = [&](uint64_t from, const Sent& m) {
    if (from != kPeerB) return false;
    if (!window && std::holds_alternative<SyncWindow>(m.what) && !std::get<SyncWindow>(m.what).events.empty()) {
      window = m;
    }
    return true;
  };
  for (int i = 0; i < 5; ++i) ok(first.file->append(b("L" + std::to_string(i))));
  const uint64_t beat = config.heartbeat_ms * 1'000'000;
  for (int i = 0; i < 3 && !window; ++i) {
    group.advance_ns(beat);
    group.settle(1);
  }
  ASSERT_TRUE(window.has_value());

  HeldAnswer held(replica, kPeerB, *window);
  other.tick();
  for (const auto& m : std::exchange(other.transport->sent, {})) {
    if (m.to == kLocal && std::holds_alternative<Heartbeat>(m.what)) replica.step(kPeerA, Pair::as_received(m));
  }
  held.finish();
  ASSERT_EQ(replica.file->next_seq(), 5u);
  EXPECT_EQ(replica.runtime->leader(), kPeerB) << "followed a leader whose log lacks what it was writing";

  group.cut.clear();
  EXPECT_EQ(group.lowest_tail_over(*replica.file, 30, beat), 5u) << "the replica's log was cut";
  EXPECT_EQ(replica.runtime->diverged_total(), 0u);
  EXPECT_EQ(payloads(*replica.file), payloads(*first.file));
}

TEST(ReplicationLeadership, AMemberFarBehindAndCutOffFromALiveLeaderCannotLeadItsAcknowledgedEventsAway) {
  // A leader holds 40 acknowledged events. A replica holding the first 7
  // was cut off from it both ways and, hearing no leader, stood under a
  // newer epoch. The third member comes back from a restart with the first
  // 7 too, and its requests to the leader are lost, so it does not catch
  // up; it hears the one that stood, and the leader's heartbeats either
  // from the start or only once it already follows the one that stood. Its
  // confirmation would make a majority for the short log, whose first
  // append would outrank the leader's 33 further events once the links
  // heal. Neither may happen: the one that stood never leads under a
  // confirmed lease, and every member ends with the leader's 40 events,
  // none cut from the leader even for a while.
  struct Case {
    std::string name;
    bool hears_leader_first;
  };
  for (const Case& c : {Case{"hears the leader from the start", true},
                        Case{"hears the leader only once it follows the one that stood", false}}) {
    SCOPED_TRACE(c.name);
    const auto config = pinned_config({kLocal, kPeerA, kPeerB});
    Rig leader(config, false, 0.5, kPeerA);
    Rig behind(config);
    Rig restarted(config, false, 0.5, kPeerB);
    lead_elected(leader);
    behind.become(S::Replica);
    behind.runtime->install_gate();
    const auto event = [](int i) { return "L" + std::to_string(i); };
    for (int i = 0; i < 7; ++i) ok(leader.file->append(b(event(i))));
    Group group{{{&leader, kPeerA}, {&behind, kLocal}}};
    group.settle();
    ASSERT_EQ(payloads(*behind.file), payloads(*leader.file));

    bool healed = false;
    bool followed_behind = false;
    group.drop = [&](uint64_t from, const Sent& m) {
      if (healed) return false;
      if ((from == kPeerA && m.to == kLocal) || (from == kLocal && m.to == kPeerA)) return true;
      if (from == kPeerB && m.to == kPeerA && std::holds_alternative<SyncRequest>(m.what)) return true;
      if (!c.hears_leader_first && from == kPeerA && m.to == kPeerB && !followed_behind) {
        followed_behind = restarted.runtime->leader() == std::optional<uint64_t>(kLocal);
        return !followed_behind;
      }
      return false;
    };
    for (int i = 7; i < 40; ++i) ok(leader.file->append(b(event(i))));
    const uint64_t beat = config.heartbeat_ms * 1'000'000;
    const uint64_t timeout = behind.runtime->leader_timeout_ns();
    for (uint64_t t = 0; t <= timeout; t += beat) {
      group.advance_ns(beat);
      group.settle(1);
    }
    ASSERT_EQ(behind.coordinator->state(), S::Leader) << "it stood, hearing no leader";

    for (int i = 0; i < 7; ++i) ok(restarted.file->append(b(event(i))));
    restarted.env.rt.block_on(restarted.runtime->join());
    group.members.push_back({&restarted, kPeerB});
    // Whenever the one that stood reads as leader, a writer on it would
    // have its appends acknowledged.
    int behind_led = 0;
    uint64_t lowest = leader.file->next_seq();
    group.after = [&] {
      lowest = std::min(lowest, leader.file->next_seq());
      if (behind.status() == S::Leader) ++behind_led;
    };
    for (int i = 0; i < 30; ++i) {
      group.advance_ns(beat);
      group.settle(1);
    }
    EXPECT_EQ(followed_behind, !c.hears_leader_first);
    healed = true;
    for (int i = 0; i < 30; ++i) {
      group.advance_ns(beat);
      group.settle(1);
    }
    EXPECT_EQ(behind_led, 0);
    EXPECT_EQ(lowest, 40u);
    EXPECT_EQ(leader.runtime->diverged_total(), 0u);
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) expected.push_back(std::to_string(i) + "=L" + std::to_string(i));
    EXPECT_EQ(payloads(*leader.file), expected);
    EXPECT_EQ(payloads(*behind.file), expected);
    EXPECT_EQ(payloads(*restarted.file), expected);
    EXPECT_EQ(leader.coordinator->state(), S::Leader);
  }
}

TEST(ReplicationLeadership, ARestartedMemberWithAShortLogCannotLeadAwayWhatALiveLeaderAcknowledged) {
  // The restarted member comes back with the first 7 of a leader's 40
  // events, its files telling the leadership they came from; it hears
  // nothing of the leader and stands. The third member holds 37 events it
  // has not yet checked against the leader (so it cannot rank them by
  // leadership) and still hears the leader, though nothing it sends
  // arrives. Following the one that stood would make a majority for the
  // 7-event log, whose first append would have both others cut theirs.
  const auto config = pinned_config({kLocal, kPeerA, kPeerB});
  Rig leader(config, false, 0.5, kPeerA);
  Rig behind(config);
  Rig restarted(config, true, 0.5, kPeerB);
  lead_elected(leader);
  restarted.become(S::Replica);
  const auto event = [](int i) { return "L" + std::to_string(i); };
  for (int i = 0; i < 7; ++i) ok(leader.file->append(b(event(i))));
  Group group{{{&leader, kPeerA}, {&restarted, kPeerB}}};
  group.settle();
  ASSERT_EQ(payloads(*restarted.file), payloads(*leader.file));
  restarted.reopen();
  ASSERT_EQ(restarted.file->next_seq(), 7u);

  for (int i = 7; i < 40; ++i) ok(leader.file->append(b(event(i))));
  for (int i = 0; i < 37; ++i) ok(behind.file->append(b(event(i))));
  behind.become(S::Replica);
  behind.runtime->install_gate();
  restarted.env.rt.block_on(restarted.runtime->join());
  group.members = {{&leader, kPeerA}, {&behind, kLocal}, {&restarted, kPeerB}};
  bool healed = false;
  group.drop = [&](uint64_t from, const Sent& m) {
    if (healed) return false;
    if (from == kLocal && m.to == kPeerA) return true;
    if (from == kPeerA && m.to == kLocal) return !std::holds_alternative<Heartbeat>(m.what);
    return (from == kPeerA && m.to == kPeerB) || (from == kPeerB && m.to == kPeerA);
  };
  int restarted_led = 0;
  uint64_t lowest = leader.file->next_seq();
  group.after = [&] {
    lowest = std::min(lowest, leader.file->next_seq());
    if (restarted.status() == S::Leader) ++restarted_led;
  };
  const uint64_t beat = config.heartbeat_ms * 1'000'000;
  bool stood = false;
  for (int i = 0; i < 30; ++i) {
    group.advance_ns(beat);
    group.settle(1);
    stood = stood || restarted.coordinator->state() == S::Leader;
  }
  EXPECT_TRUE(stood) << "it stood, hearing no leader";
  healed = true;
  for (int i = 0; i < 30; ++i) {
    group.advance_ns(beat);
    group.settle(1);
  }
  EXPECT_EQ(restarted_led, 0);
  EXPECT_EQ(lowest, 40u);
  EXPECT_EQ(leader.runtime->diverged_total(), 0u);
  EXPECT_EQ(behind.runtime->diverged_total(), 0u);
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(std::to_string(i) + "=L" + std::to_string(i));
  EXPECT_EQ(payloads(*leader.file), expected);
  EXPECT_EQ(payloads(*behind.file), expected);
  EXPECT_EQ(payloads(*restarted.file), expected);
  EXPECT_EQ(leader.coordinator->state(), S::Leader);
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

// A leader the group confirmed (kPeerB), a replica following it, and a
// former leader (kPeerA) cut off while paused, holding eight events of its
// own that never reached the others, which stood at epoch 1 over them.
struct WokenLeader {
  RedexReplicationConfig config = pinned_config({kLocal, kPeerA, kPeerB});
  Rig confirmed{config, false, 0.5, kPeerB};
  Rig woken{config, false, 0.5, kPeerA};
  Rig replica{config};
  Group group{{{&confirmed, kPeerB}, {&woken, kPeerA}, {&replica, kLocal}}};
  uint64_t beat = config.heartbeat_ms * 1'000'000;

  // `confirmed_epoch`: 1 for the same number as the woken one's, 2 for one
  // elected having heard of it.
  void start(uint64_t confirmed_epoch) {
    for (int i = 0; i < 8; ++i) ok(woken.file->append(b("W" + std::to_string(i))));
    lead_elected(woken);
    if (confirmed_epoch > 1) {
      confirmed.step(kPeerA, Heartbeat{confirmed.id, 8, S::Replica, 0, HeartbeatExt{confirmed_epoch - 1, kPeerA, 0, 0}});
    }
    lead_elected(confirmed);
    ASSERT_EQ(woken.runtime->lead_epoch(), 1u);
    ASSERT_EQ(confirmed.runtime->lead_epoch(), confirmed_epoch);
    replica.become(S::Replica);
    group.cut = {kPeerA};
    confirmed.tick();
    group.pump();
    group.settle();
    ASSERT_EQ(replica.runtime->leader(), kPeerB);
  }
  // The confirmed leader acknowledges five events; with `pulled`, the
  // replica's waiting request is answered with them and the heartbeat that
  // tells the leader's new log is lost.
  void acknowledge(bool pulled) {
    for (int i = 0; i < 5; ++i) ok(confirmed.file->append(b("L" + std::to_string(i))));
    if (!pulled) return;
    group.drop = [](uint64_t from, const Sent& m) { return from == kPeerB && std::holds_alternative<Heartbeat>(m.what); };
    confirmed.tick();
    group.pump();
    group.drop = [](uint64_t, const Sent&) { return false; };
    ASSERT_EQ(replica.file->next_seq(), 5u);
  }
  // The members take the heartbeats `from` sends on its next tick, `first`
  // before the others (or, with `only`, alone).
  static void hear_tick_of(Rig& from, uint64_t from_id, Group& group, uint64_t first, bool only = false) {
    from.tick();
    auto beats = std::exchange(from.transport->sent, {});
    std::stable_partition(beats.begin(), beats.end(), [&](const Sent& m) { return m.to == first; });
    for (const auto& m : beats) {
      if (!std::holds_alternative<Heartbeat>(m.what) || (only && m.to != first)) continue;
      if (Rig* to = group.at(m.to)) to->step(from_id, Pair::as_received(m));
    }
  }
  // The woken one is heard again for 30 heartbeats: neither the leader nor
  // the replica holds less than it did meanwhile, and every member ends
  // with the five acknowledged events.
  void heal_and_check() {
    group.cut.clear();
    const uint64_t held = replica.file->next_seq();
    uint64_t lowest = confirmed.file->next_seq(), lowest_replica = held;
    group.after = [&] {
      lowest = std::min(lowest, confirmed.file->next_seq());
      lowest_replica = std::min(lowest_replica, replica.file->next_seq());
    };
    for (int i = 0; i < 30; ++i) {
      group.advance_ns(beat);
      group.settle(1);
    }
    group.after = [] {};
    EXPECT_EQ(lowest, 5u) << "the leader's acknowledged events were cut";
    EXPECT_EQ(lowest_replica, held) << "the replica's copy was cut";
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.push_back(std::to_string(i) + "=L" + std::to_string(i));
    EXPECT_EQ(payloads(*confirmed.file), expected);
    EXPECT_EQ(payloads(*replica.file), expected);
    EXPECT_EQ(payloads(*woken.file), expected);
    EXPECT_EQ(confirmed.coordinator->state(), S::Leader);
    EXPECT_EQ(woken.coordinator->state(), S::Replica);
  }
};

TEST(ReplicationLeadership, OfTwoLeadershipsUnderOneEpochTheOneThatWroteUnderItHolds) {
  // Two members can stand under one epoch, each over the knowledge it had:
  // a leader paused past its lease stands again on waking, hearing nobody,
  // while the group elected another under the number it takes. The one the
  // group confirmed has appended under it; the other's log is the longer
  // by events of an older leadership (its own, never replicated). The
  // woken one's heartbeat comes before the confirmed one's next tick, to
  // it or to the replica that has just pulled those events: neither may
  // follow the longer log and cut the acknowledged events, even for a while.
  for (bool replica_hears_first : {false, true}) {
    SCOPED_TRACE(replica_hears_first ? "the replica hears it first" : "the leader hears it first");
    WokenLeader w;
    ASSERT_NO_FATAL_FAILURE(w.start(1));
    ASSERT_NO_FATAL_FAILURE(w.acknowledge(replica_hears_first));
    WokenLeader::hear_tick_of(w.woken, kPeerA, w.group, replica_hears_first ? kLocal : kPeerB);
    EXPECT_EQ(w.confirmed.coordinator->state(), S::Leader) << "stepped down to a log without its events";
    w.heal_and_check();
  }
}

TEST(ReplicationLeadership, AReplicaKnowsTheLeadershipOfTheEventsItPulledBeforeAHeartbeatTellsIt) {
  // The group elected a leader at epoch 2 while the leader of epoch 1 was
  // paused; it appended five events and the replica pulled them, the
  // heartbeat that tells the leader's new log lost. The former leader
  // wakes with a longer log of older events, hears the replica, and stands
  // again under a newer epoch. The replica holds events of epoch 2 (the
  // leader's history came with them): it must not follow the woken one's
  // log of epoch 1 and cut them, even for a while.
  WokenLeader w;
  ASSERT_NO_FATAL_FAILURE(w.start(2));
  ASSERT_NO_FATAL_FAILURE(w.acknowledge(true));
  // The woken one hears the replica, then the replica hears it.
  w.replica.tick();
  for (const auto& m : std::exchange(w.replica.transport->sent, {})) {
    if (m.to == kPeerA && std::holds_alternative<Heartbeat>(m.what)) w.woken.step(kLocal, Pair::as_received(m));
  }
  WokenLeader::hear_tick_of(w.woken, kPeerA, w.group, kLocal, true);
  EXPECT_EQ(w.replica.runtime->leader(), kPeerB) << "followed a log without the events it pulled";
  w.heal_and_check();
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

TEST(ReplicationFlow, AFollowerAskingForEventsNoLongerHeldNeitherPacesTheWritersNorConfirms) {
  // The leader's retention dropped its first ten events; a follower that
  // asks from seq 2 can only skip past them, which a persistent one cannot:
  // it would stay there, still heard, holding the writers for good and
  // confirming a lease for a log it does not hold. Once it asks from where
  // the leader's log starts, it counts again.
  Rig rig(pinned_config({kLocal, kPeerA, kPeerB}));
  ASSERT_TRUE(rig.file->close());
  rig.file.reset();
  rig.runtime.reset();
  RedexFileConfig fc;
  fc.retention_max_events = 10;
  rig.file = ok(rig.manager->open_file(name("repl-retained"), fc));
  rig.start_runtime();
  rig.env.rt.block_on(rig.runtime->join());
  rig.clock->advance_ns(rig.runtime->leader_timeout_ns());
  rig.tick();
  ASSERT_EQ(rig.coordinator->state(), S::Leader);
  const uint64_t epoch = rig.runtime->lead_epoch();
  auto confirm = [&] {
    rig.step(kPeerA,
             Heartbeat{rig.id, 0, S::Replica, 0, HeartbeatExt{epoch, kLocal, rig.clock->monotonic_ns(), epoch}});
  };
  confirm();
  for (int i = 0; i < 20; ++i) ok(rig.file->append(b("e" + std::to_string(i))));
  ASSERT_TRUE(rig.file->enforce_retention_checked());
  auto ask_from = [&](uint64_t since) {
    static uint64_t request = 500;
    rig.transport->sent.clear();
    rig.step(kPeerA, SyncRequest{rig.id, since, ++request, 0, 0, SyncRequestExt{epoch, since, since, 0, false, {}}});
    auto windows = rig.transport->of<SyncWindow>();
    return windows.empty() ? ~uint64_t{0} : windows[0].start_seq;
  };
  ASSERT_EQ(ask_from(2), 10u) << "the window starts where the log does";
  EXPECT_FALSE(rig.runtime->gate()->in_group(kPeerA));
  confirm();
  EXPECT_EQ(rig.lease_end->load(), 0u) << "its confirmation makes no majority";
  EXPECT_FALSE(rig.file->append(b("refused")));

  ASSERT_EQ(ask_from(10), 10u);
  EXPECT_TRUE(rig.runtime->gate()->in_group(kPeerA));
  confirm();
  EXPECT_GT(rig.lease_end->load(), rig.clock->monotonic_ns());
}

TEST(ReplicationStatus, OnlyTheLeaderThatTakesAppendsReadsAsLeader) {
  // Three members open together: each stands and elects itself before it
  // hears the others, then two step down. The status names at most one
  // leader at every moment, and the node it names takes appends; after
  // that leader is lost, the same holds while the others elect the next.
  const auto config = pinned_config({kLocal, kPeerA, kPeerB});
  Rig one(config), two(config, false, 0.5, kPeerA), three(config, false, 0.5, kPeerB);
  Group net{{{&one, kLocal}, {&two, kPeerA}, {&three, kPeerB}}};
  size_t most = 0;
  auto leaders = [&] {
    std::vector<uint64_t> out;
    for (auto& [r, n] : net.members) {
      if (r->status() == S::Leader) out.push_back(n);
    }
    return out;
  };
  net.after = [&] { most = std::max(most, leaders().size()); };
  for (auto& [r, n] : net.members) r->env.rt.block_on(r->runtime->join());
  net.advance_ns(one.runtime->leader_timeout_ns());
  net.tick_all();
  for (auto& [r, n] : net.members) {
    ASSERT_EQ(r->coordinator->state(), S::Leader);
    EXPECT_EQ(r->status(), S::Candidate) << "standing, not yet confirmed";
  }
  for (int i = 0; i < 4; ++i) {
    net.pump();
    net.advance_ns(100'000'000);
    net.tick_all();
  }
  net.pump();
  EXPECT_EQ(most, 1u);
  auto first = leaders();
  ASSERT_EQ(first.size(), 1u);
  for (auto& [r, n] : net.members) {
    EXPECT_EQ(bool(r->file->append(b("x"))), n == first[0]) << n;
    if (n != first[0]) {
      EXPECT_EQ(r->status(), S::Replica) << n;
    }
  }

  // The leader is cut off: it leads on, unconfirmed, while the others
  // elect another.
  net.cut.insert(first[0]);
  Rig& lost = *net.at(first[0]);
  for (int i = 0; i < 10; ++i) {
    net.advance_ns(100'000'000);
    net.tick_all();
    net.pump();
    lost.tick();
    lost.transport->sent.clear();
  }
  EXPECT_EQ(lost.coordinator->state(), S::Leader);
  EXPECT_EQ(lost.status(), S::Candidate);
  EXPECT_FALSE(lost.file->append(b("y")));
  EXPECT_EQ(most, 1u);
  auto next = leaders();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0], first[0]);
  EXPECT_TRUE(net.at(next[0])->file->append(b("z")));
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
