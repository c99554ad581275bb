// Islands: the ranking of matches, the numbering of records, their wire
// form, and publication, reservation and release between real nodes on
// loopback, with the receive checks that keep forged and forwarded records
// out of the folds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "behavior/capability_set.h"
#include "mesh/discovery/announce.h"
#include "mesh/islands/island_ops.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using behavior::FoldEnvelope;
using behavior::FoldKind;
using behavior::IslandRecord;
using behavior::ReservationRecord;
using behavior::ReservationState;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Units are numbered from 0, as the filters look at their count alone. The host keeps its default,
// since ranking does not read it.
IslandRecord rec(uint64_t id, float load, std::vector<std::string> caps = {}, size_t units = 1,
                 uint32_t p50 = 0) {
  IslandRecord r;
  r.id = id;
  r.load = load;
  r.capabilities = std::move(caps);
  for (size_t i = 0; i < units; ++i) r.units.push_back(uint32_t(i));
  r.p50_latency_us = p50;
  return r;
}

// ---- ranking ----

TEST(IslandRanking, PoliciesFiltersAndPreference) {
  // The ids are out of order and 2 and 4 share a load, so neither input order nor load alone can
  // give the expected results by accident.
  const std::vector<IslandRecord> four = {rec(4, 0.2f), rec(1, 0.9f, {"gpu"}), rec(3, 0.5f), rec(2, 0.2f)};
  // Builds default criteria and lets the case change the one or two fields it is about.
  auto with = [](auto set) {
    GangCriteria c;
    set(c);
    return c;
  };
  struct Case {
    const char* name;
    GangCriteria criteria;
    std::vector<IslandRecord> records;
    std::vector<uint64_t> want;
  };
  // For the four records, load_band with its default target 0.5 gives distances 0 for id 3, 0.3
  // for ids 2 and 4, and 0.4 for id 1, hence 3, 2, 4, 1. With target 0.9 the distances are 0 for
  // id 1, 0.4 for id 3 and 0.7 for the tied pair, hence 1, 3, 2, 4.
  const std::vector<Case> cases = {
      {"least_loaded", {}, four, {2, 4, 3, 1}},
      {"pack", with([](GangCriteria& c) { c.selection = IslandSelection::Pack; }), four, {1, 3, 2, 4}},
      {"lowest_id", with([](GangCriteria& c) { c.selection = IslandSelection::LowestId; }), four, {1, 2, 3, 4}},
      {"load_band ties by id", with([](GangCriteria& c) { c.selection = IslandSelection::LoadBand; }), four,
       {3, 2, 4, 1}},
      {"load_band target 0.9",
       with([](GangCriteria& c) {
         c.selection = IslandSelection::LoadBand;
         c.load_band_target = 0.9f;
       }),
       four,
       {1, 3, 2, 4}},
      // Distances are taken in single precision, as the loads are: 0.8 and
      // 0.2 lie equally far from 0.5 there, so the lower id goes first.
      {"load_band distance in single precision", with([](GangCriteria& c) { c.selection = IslandSelection::LoadBand; }),
       {rec(2, 0.2f), rec(1, 0.8f)},
       {1, 2}},
      {"preferred first at load 0.9", with([](GangCriteria& c) { c.prefer_capability = "gpu"; }), four, {1, 2, 4, 3}},
      {"max_load keeps equal, drops above", with([](GangCriteria& c) { c.max_load = 0.5f; }),
       {rec(1, 0.5f), rec(2, 0.51f)},
       {1}},
      {"NaN load never under max_load", with([](GangCriteria& c) { c.max_load = 1.0f; }), {rec(1, kNaN), rec(2, 0.1f)},
       {2}},
      {"NaN max_load matches nothing", with([](GangCriteria& c) { c.max_load = kNaN; }), four, {}},
      {"min_units absent takes empty units", {}, {rec(1, 0.1f, {}, 0)}, {1}},
      {"min_units", with([](GangCriteria& c) { c.min_units = 3; }), {rec(1, 0.1f, {}, 2), rec(2, 0.1f, {}, 3)}, {2}},
      {"max_p50", with([](GangCriteria& c) { c.max_p50_latency_us = 10; }),
       {rec(1, 0.1f, {}, 1, 10), rec(2, 0.1f, {}, 1, 11)},
       {1}},
      {"require_all is exact", with([](GangCriteria& c) { c.require_all = {"model:ab"}; }),
       {rec(1, 0.1f, {"model:abc"}), rec(2, 0.2f, {"model:ab", "x"}), rec(3, 0.3f)},
       {2}},
      {"require_any", with([](GangCriteria& c) { c.require_any = {"a", "b"}; }),
       {rec(1, 0.1f, {"c"}), rec(2, 0.2f, {"b"})},
       {2}},
  };
  // The case name is printed on a mismatch, since the loop shares one line for all of them.
  for (const auto& c : cases) EXPECT_EQ(rank_islands(c.records, c.criteria), c.want) << c.name;
}

TEST(IslandRanking, SelectionNames) {
  EXPECT_EQ(parse_island_selection("pack"), IslandSelection::Pack);
  EXPECT_EQ(parse_island_selection("lowest_id"), IslandSelection::LowestId);
  // Wrong case, an empty word and a trailing space must fail, as names are compared exactly.
  for (const char* bad : {"Least_Loaded", "", "pack ", "Pack"}) EXPECT_FALSE(parse_island_selection(bad)) << bad;
}

// ---- numbering ----

TEST(IslandSequences, FirstIsOneAndIdleCountersAreSwept) {
  SequenceCounters c;
  // Starting at ten hours leaves room for the idle limit to be subtracted from the time without
  // going below zero.
  const uint64_t hour = kSequenceIdleUs, t0 = 10 * hour;
  EXPECT_EQ(c.next(3, 7, t0), 1u);
  EXPECT_EQ(c.next(3, 7, t0), 2u);
  EXPECT_EQ(c.next(4, 7, t0 + 2'000'000), 1u);  // its own counter
  // At t0 + 3,601 s the (3, 7) counter is over an hour idle; (4, 7), used
  // 3,599 s before, stays.
  EXPECT_EQ(c.sweep(t0 + hour + 1'000'000), 1u);
  EXPECT_EQ(c.size(), 1u);
  // A swept counter starts over at 1, while the one that stayed goes on to 2.
  EXPECT_EQ(c.next(3, 7, t0 + hour + 2'000'000), 1u);
  EXPECT_EQ(c.next(4, 7, t0 + hour + 2'000'000), 2u);
  // Less than an hour after 1970 nothing is old enough.
  SequenceCounters early;
  early.next(3, 1, 0);
  // Here the time is smaller than the idle limit, so an unsigned difference of the two would wrap
  // to a huge number and make the counter look old.
  EXPECT_EQ(early.sweep(hour - 1), 0u);
}

// ---- wire form ----

TEST(IslandWire, ReservationBytes) {
  // Publisher, generation, time and island get different small numbers, so two fields written in
  // the wrong order would show in the bytes.
  FoldEnvelope e;
  e.kind = 3;
  e.publisher = 5;
  e.generation = 1;
  e.published_at_unix_us = 9;
  e.payload = ReservationRecord{7, ReservationState{ReservationState::Kind::Reserved, 5, 1000}};
  e.signature.assign(64, 0xAB);
  std::vector<uint8_t> out;
  codec::Writer w(out);
  e.encode(w);
  ASSERT_TRUE(w.status());
  const std::vector<uint8_t> head = {0x03, 0x00, 0x05, 0x01, 0x09, 0x00, 0x00, 0x07, 0x01, 0x05, 0xE8, 0x07, 0x40};
  // 13 bytes come before the 64 of the signature, 77 in all.
  ASSERT_EQ(out.size(), head.size() + 64);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  // What is signed stops one byte before the end of the head, so it holds nothing of the signature
  // and can be formed before there is one.
  EXPECT_EQ(*e.signed_bytes(), std::vector<uint8_t>(head.begin(), head.end() - 1));
}

// ---- live nodes ----

// Passes every event on to the node's fold registry and keeps a copy.
class Capture final : public IslandMessageHandler {
 public:
  explicit Capture(const MeshNode& node) : node_(&node) {}
  // Installing this handler displaces the node's own, so it has to dispatch the event itself for
  // the folds to change. The node's refused counter stays untouched meanwhile. The lock is let go
  // before the dispatch, so reading the copies never waits for the registry.
  void handle(const std::array<uint8_t, 32>& sender, std::span<const uint8_t> event) override {
    {
      std::lock_guard lock(mu_);
      // Copied because the span merely points into the packet's bytes.
      seen_.emplace_back(event.begin(), event.end());
    }
    (void)node_->islands().folds().registry.dispatch(event, identity::EntityId(sender));
  }
  // Returns a copy, so the caller can look through it while events may still arrive.
  std::vector<std::vector<uint8_t>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const MeshNode* node_;  // outlives the handler: the test drops the node last
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> seen_;
};

// The runtime is declared first and so destroyed last, after the nodes that were built on it.
struct IslandMesh {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  // Kept in node order, so a test can sign as node i or verify against its entity.
  std::vector<identity::EntityKeypair> keys;
  std::vector<std::shared_ptr<MeshNode>> n;
  // Nodes fully paired; with `announce`, each sends a signed announcement,
  // which is how peers learn the entity its island records are checked with.
  explicit IslandMesh(size_t count, bool announce = true) {
    for (size_t i = 0; i < count; ++i) {
      keys.push_back(identity::EntityKeypair::generate());
      n.push_back(build(rt, test_config(psk), keys.back()));
    }
    // Starting j above i pairs two nodes once: with three nodes 0-1, 0-2 and 1-2. Pairing is
    // finished before a node starts.
    for (size_t i = 0; i < count; ++i)
      for (size_t j = i + 1; j < count; ++j) pair_up(rt, n[i], n[j]);
    for (auto& node : n) node->start(rt.runtime());
    // Without announcements the peers have no entity to check records with, which is the state
    // some tests want.
    if (!announce) return;
    for (auto& node : n) {
      behavior::CapabilitySet set;
      set.insert_parsed("island-host");
      auto out = rt.block_on(node->discovery().announcements().announce_capabilities(set));
      if (!out) throw std::runtime_error(out.error().to_string());
    }
    // Waits for both directions, six checks with three nodes. A record arriving before its
    // sender's entity is known would be dropped, and a test would then wait for it in vain.
    for (auto& x : n)
      for (auto& y : n)
        if (x != y && !eventually([&] { return x->discovery().announcements().bound_entity(y->node_id()).has_value(); }))
          throw std::runtime_error("entity never learned");
  }
  ~IslandMesh() {
    for (auto& node : n) rt.block_on(node->shutdown());
  }
  IslandOps ops(size_t i) { return IslandOps(n[i]); }
  // The named object outlives block_on; the coroutine reaches the node through it.
  MeshResult<ReservationOutcome> reserve(size_t i, uint64_t island, uint64_t until) {
    auto o = ops(i);
    return rt.block_on(o.reserve_island(island, until));
  }
  MeshResult<ReservationOutcome> release(size_t i, uint64_t island) {
    auto o = ops(i);
    return rt.block_on(o.release_island(island));
  }
  // Answers from the fold of node i alone, so a change made on another node has to be waited for.
  std::optional<uint64_t> holder(size_t i, uint64_t island) {
    behavior::Fold f = n[i]->islands().folds().resource;
    return f.holder_of(island);
  }
  uint64_t sent(size_t i) { return n[i]->islands().island_counters().publications_sent.load(); }
};

TEST(IslandsLive, PublishedIslandsMatchOnEveryNodeUntilExcluded) {
  IslandMesh m(3);
  // Installed before the publication, so the one record sent to node 2 cannot slip past.
  auto capture = std::make_shared<Capture>(*m.n[2]);
  m.n[2]->islands().set_island_message_handler(capture);
  auto ops = m.ops(0);
  // The repeated unit is deliberate: three entries are counted, so a minimum of 3 matches and a
  // minimum of 4 does not, and the wire must carry them unchanged.
  auto sent = m.rt.block_on(ops.publish_island_topology(7, {3, 1, 3}, {"model:ab"}, 0.5f, 40));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(*sent, 2u);

  GangCriteria three, four;
  three.min_units = 3;
  four.min_units = 4;
  // No waiting on the publisher, whose own fold takes the record before the publish call returns.
  EXPECT_EQ(m.ops(0).match_islands(three), std::vector<uint64_t>{7});
  for (size_t i = 1; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return m.ops(i).match_islands(three) == std::vector<uint64_t>{7}; })) << i;
    EXPECT_TRUE(m.ops(i).match_islands(four).empty());
  }
  // The tag comes from the host's capability announcement, not from the island record, whose
  // capabilities are just model:ab.
  GangCriteria tagged;
  tagged.tags_all = {"island-host"};
  EXPECT_EQ(m.ops(1).match_islands(tagged), std::vector<uint64_t>{7});
  tagged.tags_all = {"no-such-tag"};
  EXPECT_TRUE(m.ops(1).match_islands(tagged).empty());
  // Exclusion is set on node 1 and affects its own matching; the record stays in its fold.
  m.n[1]->islands().set_excluded_hosts({m.n[0]->node_id()});
  EXPECT_TRUE(m.ops(1).match_islands({}).empty());

  // What crossed the wire: kind 4 from the host, numbered 1, the units as
  // given, load as little-endian single precision, and a
  // signature that verifies against the host's entity.
  auto seen = capture->seen();
  // The record is already here: node 2 has matched island 7, and the handler stores its copy
  // before dispatching.
  ASSERT_EQ(seen.size(), 1u);
  codec::Reader r(seen[0]);
  auto env = FoldEnvelope::decode(r, FoldKind::Island);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, 4);
  EXPECT_EQ(env->publisher, m.n[0]->node_id());
  EXPECT_EQ(env->generation, 1u);
  EXPECT_FALSE(env->ttl_secs);
  const auto& island = std::get<IslandRecord>(env->payload);
  EXPECT_EQ(island.units, (std::vector<uint32_t>{3, 1, 3}));
  EXPECT_EQ(island.host, m.n[0]->node_id());
  auto signing = env->signed_bytes();
  const std::vector<uint8_t> load = {0x00, 0x00, 0x00, 0x3F, 40};
  // The signed bytes end with the four bytes of the load and one for the latency, 40, hence the
  // last five.
  EXPECT_TRUE(std::equal(load.begin(), load.end(), signing->end() - 5));
  identity::Signature sig;
  std::copy(env->signature.begin(), env->signature.end(), sig.begin());
  EXPECT_TRUE(identity::verify_detached(m.keys[0].entity_id(), *signing, sig));
}

TEST(IslandsLive, ANaNLoadIsSentButKeptByNoFold) {
  IslandMesh m(2);
  auto ops = m.ops(0);
  // The publisher's own fold does not take the record, yet publishing an island sends regardless,
  // so the one peer still gets it.
  auto sent = m.rt.block_on(ops.publish_island_topology(9, {}, {}, kNaN, 0));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1u);
  // Waiting for the rejection shows that the record has arrived; without it, an empty fold below
  // could just mean that it was still on its way.
  ASSERT_TRUE(eventually([&] { return m.n[1]->islands().folds().island.stats().rejected == 1; }));
  EXPECT_EQ(m.n[0]->islands().folds().island.len(), 0u);
  EXPECT_EQ(m.n[1]->islands().folds().island.len(), 0u);
}

TEST(IslandsLive, ReservationsAgreeAcrossNodes) {
  IslandMesh m(3);
  const uint64_t now_us = Clock::system()->wall_us();
  // An hour ahead, in microseconds, so that the hold cannot end while the test runs.
  const uint64_t future = now_us + 3'600'000'000ull;

  // A wins a free island; every node names A.
  EXPECT_EQ(*m.reserve(0, 7, future), ReservationOutcome::Won);
  // Node B's attempt below is judged by B's own fold, so A's hold must have reached it first.
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(eventually([&] { return m.holder(i, 7) == m.n[0]->node_id(); })) << i;

  // B before A's hold ends: lost, and nothing leaves B.
  const uint64_t b_sent = m.sent(1);
  EXPECT_EQ(*m.reserve(1, 7, future), ReservationOutcome::Lost);
  // The publication count is unchanged because a stale reservation returns before the sending
  // step.
  EXPECT_EQ(m.sent(1), b_sent);

  // A hold that has ended (until in the past) is taken by B everywhere.
  EXPECT_EQ(*m.reserve(0, 8, 1), ReservationOutcome::Won);
  ASSERT_TRUE(eventually([&] { return m.holder(1, 8) == m.n[0]->node_id(); }));
  EXPECT_EQ(*m.reserve(1, 8, future), ReservationOutcome::Won);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(eventually([&] { return m.holder(i, 8) == m.n[1]->node_id(); })) << i;

  // A release by a non-holder is lost and sends nothing; the holder's
  // release wins everywhere, a second one loses.
  const uint64_t a_sent = m.sent(0);
  // Node A lost island 8 to B, and island 99 has no holder. In both cases the holder check answers
  // before a record is made.
  EXPECT_EQ(*m.release(0, 8), ReservationOutcome::Lost);
  EXPECT_EQ(*m.release(0, 99), ReservationOutcome::Lost);
  EXPECT_EQ(m.sent(0), a_sent);
  EXPECT_EQ(*m.release(1, 8), ReservationOutcome::Won);
  // Nodes with the release recorded name no holder, which is what makes the second release below a
  // lost one.
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(eventually([&] { return !m.holder(i, 8).has_value(); })) << i;
  EXPECT_EQ(*m.release(1, 8), ReservationOutcome::Lost);

  // A reserving again renews its own hold.
  EXPECT_EQ(*m.reserve(0, 7, future + 1), ReservationOutcome::Won);
}

TEST(IslandsLive, ClaimTakesTheFirstWinnableMatch) {
  IslandMesh m(2);
  const uint64_t future = Clock::system()->wall_us() + 3'600'000'000ull;
  auto host = m.ops(0);
  // Load rises with the id, so the default policy ranks them 1, 2, 3.
  const std::pair<uint64_t, float> islands[] = {{1, 0.1f}, {2, 0.2f}, {3, 0.3f}};
  for (auto [id, load] : islands)
    ASSERT_TRUE(m.rt.block_on(host.publish_island_topology(id, {1}, {}, load, 0)));
  // The claimer ranks what its own fold holds, so all three islands must have arrived.
  ASSERT_TRUE(eventually([&] { return m.ops(1).match_islands({}).size() == 3; }));
  // The host holds the best island; the claimer gets the second.
  EXPECT_EQ(*m.reserve(0, 1, future), ReservationOutcome::Won);
  // Until this hold is known to the claimer, its own fold would call island 1 free and the claim
  // would win that one.
  ASSERT_TRUE(eventually([&] { return m.holder(1, 1) == m.n[0]->node_id(); }));
  auto claimer = m.ops(1);
  auto got = m.rt.block_on(claimer.claim_island({}, future));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<uint64_t>(2));
  // Nothing matches: no island, nothing sent.
  GangCriteria none;
  // The islands have one unit, so a minimum of 5 leaves no candidate and the claim makes no
  // attempt.
  none.min_units = 5;
  const uint64_t sent = m.sent(1);
  got = m.rt.block_on(claimer.claim_island(none, future));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(m.sent(1), sent);
}

// Records a node sends on 0x1000 itself, as a forger or a forwarder would.
TEST(IslandsLive, ForgedReplayedAndForwardedRecordsChangeNoFold) {
  IslandMesh m(3);
  const uint64_t a = m.n[0]->node_id();
  // Makes a record that is genuine for the chosen signer: publisher, holder and key all belong to
  // the same node. Signing comes last because it covers the other fields.
  auto envelope = [&](size_t signer, uint64_t island, uint64_t generation) {
    FoldEnvelope e;
    e.kind = 3;
    e.publisher = m.n[signer]->node_id();
    e.generation = generation;
    e.published_at_unix_us = Clock::system()->wall_us();
    e.payload = ReservationRecord{island, ReservationState{ReservationState::Kind::Reserved, e.publisher, 1}};
    e.sign(m.keys[signer]);
    return e;
  };
  auto bytes = [](const FoldEnvelope& e) {
    std::vector<uint8_t> out;
    codec::Writer w(out);
    e.encode(w);
    return wire::SharedBytes::copy_of(out);
  };
  // Goes straight to node 1 past the publishing path, so neither the sender's fold nor its
  // numbering is involved.
  auto send = [&](const wire::SharedBytes& b) {
    auto r = m.rt.block_on(m.n[0]->sessions().send_to_peer(m.n[1]->node_id(), kIslandMessages, b));
    ASSERT_TRUE(r) << r.error().to_string();
  };
  auto& b_counters = m.n[1]->islands().island_counters();
  const auto& res = m.n[1]->islands().folds().resource;
  // Expects an exact total, so each bad record is waited for before the next is sent and a refusal
  // can be traced to its record.
  auto refused_after = [&](uint64_t n) { return eventually([&] { return b_counters.refused.load() == n; }); };

  const auto first = envelope(0, 40, 1);
  send(bytes(first));
  ASSERT_TRUE(eventually([&] { return m.holder(1, 40) == a; }));
  // The generation has not grown, so the fold takes the repeat as nothing new.
  send(bytes(first));  // the same record again
  ASSERT_TRUE(refused_after(1));
  EXPECT_EQ(res.stats().rejected, 1u);

  auto short_sig = envelope(0, 41, 1);
  // Cut after signing, so the length is the one thing wrong with the record.
  short_sig.signature.resize(63);
  send(bytes(short_sig));
  ASSERT_TRUE(refused_after(2));
  auto zero_sig = envelope(0, 42, 1);
  zero_sig.signature.assign(64, 0);
  send(bytes(zero_sig));
  ASSERT_TRUE(refused_after(3));
  // C's genuine record, passed on by A: checked against A's entity, refused.
  send(bytes(envelope(2, 43, 1)));
  ASSERT_TRUE(refused_after(4));
  // Islands 41, 42 and 43 left no trace; the single entry and the single insertion are those of
  // island 40.
  EXPECT_EQ(res.len(), 1u);
  EXPECT_EQ(res.stats().inserted, 1u);
}

TEST(IslandsLive, RecordsFromAPeerWithoutAProvedEntityReachNoHandler) {
  IslandMesh m(2, /*announce=*/false);
  auto capture = std::make_shared<Capture>(*m.n[1]);
  m.n[1]->islands().set_island_message_handler(capture);
  auto ops = m.ops(0);
  // The result is 1 although the receiver drops the record: it counts successful sends, not
  // records accepted.
  ASSERT_EQ(*m.rt.block_on(ops.publish_island_topology(7, {1}, {}, 0.1f, 0)), 1u);
  // The drop happens before the handler is called, so this counter is the sign that the packet
  // came in and the empty capture below is meaningful.
  ASSERT_TRUE(eventually([&] { return m.n[1]->islands().island_counters().unproved_senders.load() == 1; }));
  EXPECT_TRUE(capture->seen().empty());
  EXPECT_EQ(m.n[1]->islands().folds().island.len(), 0u);
}

class Frames final : public RawFrameHandler {
 public:
  // Locked because handlers may be called from both receive loops while the test reads the list.
  void handle(uint64_t sender, std::span<const uint8_t> event) override {
    std::lock_guard lock(mu);
    got.emplace_back(sender, std::string(event.begin(), event.end()));
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> got;
};

TEST(IslandsLive, RawFramesReachTheInstalledHandlerWithTheSender) {
  // No announcements, since raw frames are passed on by node id and need no proved entity.
  IslandMesh m(2, /*announce=*/false);
  auto send = [&](std::string_view text) {
    ASSERT_TRUE(m.rt.block_on(m.n[0]->sessions().send_to_peer(m.n[1]->node_id(), kRawFrames, wire::SharedBytes::copy_of(text))));
  };
  auto frames = std::make_shared<Frames>();
  // Has to be in place before the send, as a frame that finds no handler is dropped without a
  // count.
  m.n[1]->islands().set_raw_frame_handler(frames);
  send("frame");
  // The lock is taken anew for each poll and released between polls, so the handler can add the
  // frame.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(frames->mu);
    return !frames->got.empty();
  }));
  std::lock_guard lock(frames->mu);
  ASSERT_EQ(frames->got.size(), 1u);
  EXPECT_EQ(frames->got[0], std::make_pair(m.n[0]->node_id(), std::string("frame")));
}

}  // namespace
}  // namespace orv::mesh
