// The fold-query and registry clients against core servers on real nodes
// over loopback UDP: answers, the cache and its invalidations, every failure
// kind with its texts, deadlines that cancel at the server, and the cache's
// bound and expiry on an injected clock.
#include "rpc_clients/query_clients.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "mesh/test_support.h"
#include "rpc_clients/test_services.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;
using namespace orv::rpc::testing;
using mesh::testing::TestRuntime;

// A client node, a node serving both services and a node serving nothing.
struct Nodes {
  TestRuntime rt;
  SecretKey32 psk = mesh::testing::random_psk();
  std::shared_ptr<mesh::MeshNode> client, server, bare;
  std::shared_ptr<ServiceCounters> counters = std::make_shared<ServiceCounters>();
  mesh::ServeHandle fold_handle, registry_handle;

  Nodes() {
    client = mesh::testing::build(rt, mesh::testing::test_config(psk));
    server = mesh::testing::build(rt, mesh::testing::test_config(psk));
    bare = mesh::testing::build(rt, mesh::testing::test_config(psk));
    mesh::testing::pair_up(rt, client, server);
    mesh::testing::pair_up(rt, client, bare);
    for (auto& n : {client, server, bare}) n->start(rt.runtime());
    mesh::MeshRpc rpc(server);
    auto serve = [&](std::string_view service, RpcHandler h) {
      auto r = rt.block_on([](mesh::MeshRpc r, std::string s, RpcHandler h)
                               -> asio::awaitable<Result<mesh::ServeHandle, ServeError>> {
        co_return r.serve(std::move(s), std::move(h));
      }(rpc, std::string(service), std::move(h)));
      if (!r) throw std::runtime_error(r.error().message);
      return std::move(*r);
    };
    fold_handle = serve(kFoldQueryService, fold_query_handler(counters));
    registry_handle = serve(kRegistryService, registry_handler(counters));
  }
  ~Nodes() {
    fold_handle.close();
    registry_handle.close();
    for (auto& n : {client, server, bare}) rt.block_on(n->shutdown());
  }
  uint64_t target() const { return server->node_id(); }

  template <class T>
  T run(asio::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }
};

std::string fold_error(const FoldQueryResult<std::vector<FoldSummary>>& r) {
  return r ? std::string("ok") : r.error().kind() + " | " + r.error().server_detail();
}

TEST(FoldQueryClient, AnswersTheCacheAndItsInvalidations) {
  Nodes n;
  FoldQueryClient c(n.client);
  auto first = n.run(c.query_latest(n.target(), 1));
  ASSERT_TRUE(first) << fold_error(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].buckets, (std::vector<FoldBucket>{{"gpu", 2}, {"cpu", 1}}));
  EXPECT_EQ((*first)[1].source_subnet, 0x0A140000u);
  EXPECT_EQ(n.counters->fold_requests.load(), 1u);

  // Within the TTL: the same copy, nothing sent.
  auto again = n.run(c.query_latest(n.target(), 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(n.counters->fold_requests.load(), 1u);

  // SummarizeNow always reaches the server and leaves the cached entry.
  auto now = n.run(c.query_summarize_now(n.target(), 1));
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)[0].generation, 2u);
  EXPECT_EQ(n.counters->summarize_now_requests.load(), 1u);
  EXPECT_EQ((*n.run(c.query_latest(n.target(), 1)))[0].generation, 1u);
  // Nor does it fill the cache for a kind not cached yet.
  ASSERT_TRUE(n.run(c.query_summarize_now(n.target(), 5)));
  EXPECT_EQ(c.cache()->size(), 1u);

  // Another kind of the same target, then invalidate_target drops both;
  // an entry of another target (the bare node never answers, so that
  // entry is put there directly) survives.
  ASSERT_TRUE(n.run(c.query_latest(n.target(), 2)));
  c.cache()->store(n.bare->node_id(), 1, {}, c.ttl());
  EXPECT_EQ(c.cache()->size(), 3u);
  c.invalidate_target(n.target());
  EXPECT_EQ(c.cache()->size(), 1u);
  c.invalidate_target(12345);
  EXPECT_EQ(c.cache()->size(), 1u);
  auto before = n.counters->fold_requests.load();
  ASSERT_TRUE(n.run(c.query_latest(n.target(), 1)));
  EXPECT_EQ(n.counters->fold_requests.load(), before + 1);
  c.invalidate_cache();
  EXPECT_EQ(c.cache()->size(), 0u);

  // TTL zero: every query goes out and nothing is stored.
  c.set_ttl(0ns);
  before = n.counters->fold_requests.load();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(n.run(c.query_latest(n.target(), 1)));
  EXPECT_EQ(n.counters->fold_requests.load(), before + 3);
  EXPECT_EQ(c.cache()->size(), 0u);

  // Empty answers are cached like any other; another kind in the reply
  // comes back unchanged.
  c.set_ttl(kDefaultFoldQueryTtl);
  auto empty = n.run(c.query_latest(n.target(), kKindEmpty));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(c.cache()->size(), 1u);
  auto other = n.run(c.query_latest(n.target(), kKindOtherKind));
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)[0].fold_kind, 99);
}

// The faces run each call on a copy of their client: a TTL set while the
// call waits for its answer decides whether the answer is stored.
TEST(FoldQueryClient, ATtlSetWhileACallWaitsDecidesTheStore) {
  Nodes n;
  for (const bool turn_off : {true, false}) {
    SCOPED_TRACE(turn_off);
    FoldQueryClient c(n.client);
    c.set_ttl(turn_off ? kDefaultFoldQueryTtl : 0ns);
    const FoldQueryClient in_flight = c;
    std::optional<FoldQueryResult<std::vector<FoldSummary>>> r;
    std::thread t([&] { r = n.run(in_flight.query_latest(n.target(), kKindPaused)); });
    std::this_thread::sleep_for(150ms);
    c.set_ttl(turn_off ? 0ns : kDefaultFoldQueryTtl);
    t.join();
    ASSERT_TRUE(r && *r) << (r ? fold_error(*r) : "no result");
    EXPECT_EQ(c.cache()->size(), turn_off ? 0u : 1u);
    EXPECT_EQ(in_flight.ttl(), c.ttl());
  }
}

TEST(FoldQueryClient, FailuresCarryTheirKindAndDetailAndLeaveTheCache) {
  Nodes n;
  FoldQueryClient c(n.client);
  ASSERT_TRUE(n.run(c.query_latest(n.target(), 1)));
  const auto cached = c.cache()->size();
  struct Case {
    uint16_t kind;
    std::string expected;
  };
  const Case cases[] = {
      {kKindUnknown, "unknown-kind | 0x000c"},
      {kKindServerDecode, "codec | server-decode: bad request"},
      {kKindTruncated, "codec | Hit the end of buffer, expected more data"},
      {kKindHugeCount, "codec | Hit the end of buffer, expected more data"},
      {kKindBadUtf8, "codec | Tried to parse invalid utf-8"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(fold_error(n.run(c.query_latest(n.target(), k.kind))), k.expected) << k.kind;
    EXPECT_EQ(c.cache()->size(), cached);
  }
  // A target without the service.
  auto none = n.run(c.query_latest(n.bare->node_id(), 1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), "transport");
  EXPECT_EQ(none.error().server_detail(), std::get<RpcError>(none.error().value).message);
  EXPECT_FALSE(none.error().server_detail().empty());
  EXPECT_EQ(c.cache()->size(), cached);
}

TEST(FoldQueryClient, APassedDeadlineIsATransportFailureAndCancelsOnceAtTheServer) {
  Nodes n;
  FoldQueryClient c(n.client);
  c.set_deadline(300ms);
  auto r = n.run(c.query_latest(n.target(), kKindSlow));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "transport");
  EXPECT_TRUE(r.error().server_detail().starts_with("timeout after ")) << r.error().server_detail();
  EXPECT_TRUE(mesh::testing::eventually([&] { return n.counters->cancels.load() == 1; }));
  EXPECT_EQ(n.counters->cancels.load(), 1u);
  EXPECT_EQ(c.cache()->size(), 0u);
}

TEST(FoldQueryClient, AStoppedTargetIsATransportFailure) {
  Nodes n;
  FoldQueryClient c(n.client);
  c.set_deadline(1s);
  n.rt.block_on(n.server->shutdown());
  auto r = n.run(c.query_latest(n.target(), 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "transport");
}

TEST(FoldQueryCache, EntriesExpireAtTheTtlAndOnlyTheSweepBoundsTheCache) {
  auto clock = std::make_shared<ManualClock>();
  FoldQueryCache cache(clock);
  const std::vector<FoldSummary> one{{0, 1, 1, {}}};
  cache.store(1, 1, one, 5s);
  clock->advance_ns(5'000'000'000 - 1);
  EXPECT_TRUE(cache.lookup(1, 1, 5s));
  clock->advance_ns(1);
  EXPECT_FALSE(cache.lookup(1, 1, 5s));  // exactly as old as the TTL
  // A longer TTL makes it servable again; the entry was never removed.
  EXPECT_TRUE(cache.lookup(1, 1, 10s));

  // A store sweeps everything at or past the TTL.
  cache.store(2, 1, one, 5s);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.lookup(1, 1, 10s));

  // Many live targets: the cache keeps every one of them.
  for (uint64_t t = 10; t < 5010; ++t) {
    clock->advance_ns(1000);
    cache.store(t, 1, one, 5s);
  }
  EXPECT_EQ(cache.size(), 5001u);
  EXPECT_TRUE(cache.lookup(10, 1, 5s));
  EXPECT_TRUE(cache.lookup(5009, 1, 5s));
  // Replacing an entry adds none.
  cache.store(18, 1, {}, 5s);
  EXPECT_EQ(cache.size(), 5001u);
  EXPECT_TRUE(cache.lookup(18, 1, 5s)->empty());
}

TEST(RegistryClient, OperationsAndEveryServerRefusal) {
  Nodes n;
  RegistryClient c(n.client);
  auto groups = n.run(c.list(n.target()));
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0], test_group("g1", 1));
  EXPECT_EQ((*groups)[1].name, "g2");

  auto spawned = n.run(c.spawn(n.target(), "t", "new", 3));
  ASSERT_TRUE(spawned);
  EXPECT_EQ(*spawned, test_group("new", 3));
  // Names and counts are not judged locally.
  auto empty = n.run(c.spawn(n.target(), "t", "", 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->replicas.empty());

  EXPECT_EQ(n.run(c.unregister(n.target(), "g1")), true);
  EXPECT_EQ(n.run(c.unregister(n.target(), "nope")), false);

  struct Case {
    std::string template_name, kind, detail;
  };
  const Case cases[] = {
      {"ro", "spawn-not-supported", "daemon is read-only"},
      {"unknown", "unknown-template", "unknown"},
      {"dup", "duplicate-group-name", "grp"},
      {"reject", "spawn-rejected", "quota"},
      {"unauth", "unauthorized", "caller is not an operator of the target daemon's registry"},
      {"decode", "codec", "server-decode: bad"},
      {"scale", "scale-not-supported", "daemon doesn't accept dynamic scale"},
      {"scale-reject", "scale-rejected", "busy"},
      {"group", "unknown-group", "grp"},
      {"wrong", "codec", "unexpected response for Spawn: Groups([])"},
  };
  for (const auto& k : cases) {
    auto r = n.run(c.spawn(n.target(), k.template_name, "grp", 1));
    ASSERT_FALSE(r) << k.template_name;
    EXPECT_EQ(r.error().kind(), k.kind) << k.template_name;
    EXPECT_EQ(r.error().server_detail(), k.detail) << k.template_name;
  }
  auto wrong = n.run(c.unregister(n.target(), "wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().server_detail().starts_with("unexpected response for Unregister: Spawned("));
  EXPECT_EQ(n.counters->registry_requests.load(), 6u + std::size(cases));

  auto none = n.run(c.list(n.bare->node_id()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), "transport");
}

}  // namespace
}  // namespace orv::rpc
