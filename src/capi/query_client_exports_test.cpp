// The fold-query and registry clients' C face against core servers on a real
// node over loopback UDP: JSON answers, the cache seen through the server's
// counters, status codes with their stored texts, handle checks, a free
// while a call waits on the network, and what create/free leaves behind.
#include <gtest/gtest.h>

#include <thread>

#include "capi/mesh_handle.h"
#include "capi/query_client_handles.h"
#include "common/hex.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "orv/orv.h"
#include "rpc_clients/test_services.h"

namespace {

using namespace orv;
using namespace orv::rpc::testing;
using mesh::testing::TestRuntime;

// A C node paired with a core node that serves both services.
struct CFixture {
  TestRuntime rt;
  SecretKey32 psk = mesh::testing::random_psk();
  OrvMeshHandle* mesh = nullptr;
  std::shared_ptr<mesh::MeshNode> server, bare;
  std::shared_ptr<ServiceCounters> counters = std::make_shared<ServiceCounters>();
  mesh::ServeHandle fold_handle, registry_handle;

  CFixture() {
    const std::string doc = "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + hex::encode(psk.span()) + "\"}";
    if (orv_mesh_new(doc.c_str(), &mesh) != 0) throw std::runtime_error("orv_mesh_new");
    server = mesh::testing::build(rt, mesh::testing::test_config(psk));
    bare = mesh::testing::build(rt, mesh::testing::test_config(psk));
    for (auto& peer : {server, bare}) connect(peer);
    if (orv_mesh_start(mesh) != 0) throw std::runtime_error("orv_mesh_start");
    for (auto& peer : {server, bare}) peer->start(rt.runtime());
    mesh::MeshRpc rpc(server);
    auto serve = [&](std::string_view service, rpc::RpcHandler h) {
      auto r = rt.block_on([](mesh::MeshRpc r, std::string s, rpc::RpcHandler h)
                               -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
        co_return r.serve(std::move(s), std::move(h));
      }(rpc, std::string(service), std::move(h)));
      if (!r) throw std::runtime_error(r.error().message);
      return std::move(*r);
    };
    fold_handle = serve(rpc::kFoldQueryService, fold_query_handler(counters));
    registry_handle = serve(rpc::kRegistryService, registry_handler(counters));
  }
  ~CFixture() {
    fold_handle.close();
    registry_handle.close();
    orv_mesh_shutdown(mesh);
    orv_mesh_free(mesh);
    for (auto& peer : {server, bare}) rt.block_on(peer->shutdown());
  }
  void connect(const std::shared_ptr<mesh::MeshNode>& peer) {
    const uint64_t own = orv_mesh_node_id(mesh);
    std::optional<mesh::MeshResult<SocketAddr>> accepted;
    std::thread t([&] { accepted = rt.block_on(peer->handshakes().accept(own)); });
    const std::string addr = mesh::testing::loopback(peer).to_string();
    const std::string key = hex::encode(peer->static_public_key());
    const int32_t s = orv_mesh_connect(mesh, addr.c_str(), key.c_str(), peer->node_id());
    t.join();
    if (s != 0 || !accepted || !*accepted) throw std::runtime_error("pairing failed");
  }
  uint64_t target() const { return server->node_id(); }
};

// The text and status of one call; the text is released here.
struct Answer {
  int32_t status;
  std::optional<std::string> text;
};
Answer take(char* text, int32_t status) {
  Answer a{status, std::nullopt};
  if (text != nullptr) {
    a.text = text;
    orv_free_string(text);
  }
  return a;
}
Answer latest(OrvFoldQueryClientHandle* c, uint64_t target, uint16_t kind) {
  int32_t s = -5;
  char* t = orv_fold_query_client_query_latest(c, target, kind, &s);
  return take(t, s);
}
Answer now(OrvFoldQueryClientHandle* c, uint64_t target, uint16_t kind) {
  int32_t s = -5;
  char* t = orv_fold_query_client_query_summarize_now(c, target, kind, &s);
  return take(t, s);
}
Answer list(OrvRegistryClientHandle* c, uint64_t target) {
  int32_t s = -5;
  char* t = orv_registry_client_list(c, target, &s);
  return take(t, s);
}
Answer spawn(OrvRegistryClientHandle* c, uint64_t target, const char* template_name, const char* group_name,
             uint8_t replicas = 1) {
  int32_t s = -5;
  char* t = orv_registry_client_spawn(c, target, template_name, group_name, replicas, &s);
  return take(t, s);
}
std::optional<std::string> fold_detail(OrvFoldQueryClientHandle* c) {
  return take(orv_fold_query_last_error_detail(c), 0).text;
}
std::optional<std::string> registry_detail(OrvRegistryClientHandle* c) {
  return take(orv_registry_last_error_detail(c), 0).text;
}

std::string summaries(uint64_t generation, uint16_t kind) {
  const std::string g = std::to_string(generation), k = std::to_string(kind);
  return "[{\"fold_kind\":" + k + ",\"source_subnet\":\"global\",\"generation\":" + g +
         ",\"buckets\":[{\"name\":\"gpu\",\"count\":2},{\"name\":\"cpu\",\"count\":" + k + "}]},{\"fold_kind\":" + k +
         ",\"source_subnet\":\"10.20\",\"generation\":" + g + ",\"buckets\":[{\"name\":\"edge\",\"count\":1}]}]";
}

TEST(QueryClientCapi, FoldQueriesTheCacheAndTheSettings) {
  CFixture f;
  auto* c = orv_fold_query_client_new(f.mesh);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(fold_detail(c), std::nullopt);

  auto a = latest(c, f.target(), 1);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.text, summaries(1, 1));
  EXPECT_EQ(latest(c, f.target(), 1).text, summaries(1, 1));
  EXPECT_EQ(f.counters->fold_requests.load(), 1u);

  // SummarizeNow reaches the wire and leaves the cached answer.
  EXPECT_EQ(now(c, f.target(), 1).text, summaries(2, 1));
  EXPECT_EQ(latest(c, f.target(), 1).text, summaries(1, 1));

  // invalidate_target drops every kind of that target.
  EXPECT_EQ(latest(c, f.target(), 2).text, summaries(3, 2));
  orv_fold_query_client_invalidate_target(c, f.target() + 1);
  EXPECT_EQ(latest(c, f.target(), 2).text, summaries(3, 2));
  orv_fold_query_client_invalidate_target(c, f.target());
  EXPECT_EQ(latest(c, f.target(), 1).text, summaries(4, 1));
  EXPECT_EQ(latest(c, f.target(), 2).text, summaries(5, 2));
  orv_fold_query_client_invalidate_cache(c);
  EXPECT_EQ(latest(c, f.target(), 1).text, summaries(6, 1));

  // TTL 0: every query goes out; entries stay and come back with a TTL.
  orv_fold_query_client_set_ttl(c, 0);
  EXPECT_EQ(latest(c, f.target(), 1).text, summaries(7, 1));
  EXPECT_EQ(latest(c, f.target(), 1).text, summaries(8, 1));
  orv_fold_query_client_set_ttl(c, 60'000);
  EXPECT_EQ(latest(c, f.target(), 1).text, summaries(6, 1));

  // The largest settings are held at the clock's range, not wrapped.
  orv_fold_query_client_set_deadline(c, UINT64_MAX);
  orv_fold_query_client_set_ttl(c, UINT64_MAX);
  EXPECT_EQ(now(c, f.target(), 1).status, 0);
  EXPECT_EQ(latest(c, f.target(), 1).text, summaries(6, 1));

  auto empty = latest(c, f.target(), kKindEmpty);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.text, "[]");
  orv_fold_query_client_free(c);
}

TEST(QueryClientCapi, FoldFailuresGiveTheirCodesAndTexts) {
  CFixture f;
  auto* c = orv_fold_query_client_new(f.mesh);
  ASSERT_EQ(latest(c, f.target(), 1).status, 0);
  struct Case {
    uint16_t kind;
    int32_t status;
    std::string detail;
  };
  const Case cases[] = {
      {kKindUnknown, 7, "unknown fold kind: 0x000c"},
      {kKindServerDecode, 2, "server decode: bad request"},
      {kKindTruncated, 2, "Hit the end of buffer, expected more data"},
      {kKindHugeCount, 2, "Hit the end of buffer, expected more data"},
      {kKindBadUtf8, 2, "Tried to parse invalid utf-8"},
  };
  for (const auto& k : cases) {
    auto a = latest(c, f.target(), k.kind);
    EXPECT_EQ(a.status, k.status) << k.kind;
    EXPECT_EQ(a.text, std::nullopt);
    EXPECT_EQ(fold_detail(c), k.detail) << k.kind;
  }
  // A success leaves the text; reading does not clear it.
  ASSERT_EQ(latest(c, f.target(), 1).status, 0);
  EXPECT_EQ(fold_detail(c), cases[std::size(cases) - 1].detail);
  // A bucket name holding a NUL is an answer like any other, the NUL
  // written as JSON writes a control character.
  auto nul = latest(c, f.target(), kKindNulName);
  EXPECT_EQ(nul.status, 0);
  EXPECT_EQ(nul.text, R"([{"fold_kind":22,"source_subnet":"global","generation":1,)"
                      R"("buckets":[{"name":"a\u0000b","count":1}]}])");
  EXPECT_EQ(fold_detail(c), cases[std::size(cases) - 1].detail);

  // A node without the service; a failed query leaves the cached entry.
  auto none = latest(c, f.bare->node_id(), 1);
  EXPECT_EQ(none.status, 1);
  EXPECT_FALSE(fold_detail(c)->empty());
  const auto sent = f.counters->fold_requests.load();
  EXPECT_EQ(latest(c, f.target(), 1).text, summaries(1, 1));
  EXPECT_EQ(f.counters->fold_requests.load(), sent);

  // A deadline that passes: code 1, the RPC text, one cancel at the server.
  orv_fold_query_client_set_deadline(c, 300);
  auto slow = latest(c, f.target(), kKindSlow);
  EXPECT_EQ(slow.status, 1);
  EXPECT_TRUE(fold_detail(c)->starts_with("timeout after ")) << *fold_detail(c);
  EXPECT_TRUE(mesh::testing::eventually([&] { return f.counters->cancels.load() == 1; }));

  // 0 restores 3000 ms, not an instant deadline.
  orv_fold_query_client_set_deadline(c, 0);
  slow = latest(c, f.target(), kKindSlow);
  EXPECT_EQ(slow.status, 1);
  const auto text = *fold_detail(c);
  ASSERT_TRUE(text.starts_with("timeout after ")) << text;
  EXPECT_GE(std::stoull(text.substr(14)), 2900u) << text;
  EXPECT_TRUE(mesh::testing::eventually([&] { return f.counters->cancels.load() == 2; }));

  // A stopped target.
  orv_fold_query_client_set_deadline(c, 1000);
  f.rt.block_on(f.server->shutdown());
  EXPECT_EQ(now(c, f.target(), 1).status, 1);
  orv_fold_query_client_free(c);
}

TEST(QueryClientCapi, HandleChecksAndFreeWhileACallWaits) {
  CFixture f;
  // A null status pointer: nothing happens.
  auto* c = orv_fold_query_client_new(f.mesh);
  EXPECT_EQ(orv_fold_query_client_query_latest(c, f.target(), 1, nullptr), nullptr);
  EXPECT_EQ(orv_registry_client_list(nullptr, f.target(), nullptr), nullptr);
  EXPECT_EQ(f.counters->fold_requests.load(), 0u);
  EXPECT_EQ(latest(nullptr, f.target(), 1).status, 99);
  EXPECT_EQ(now(nullptr, f.target(), 1).status, 99);
  EXPECT_EQ(orv_fold_query_client_new(nullptr), nullptr);
  EXPECT_EQ(orv_registry_client_new(nullptr), nullptr);
  EXPECT_EQ(fold_detail(nullptr), std::nullopt);
  EXPECT_EQ(registry_detail(nullptr), std::nullopt);
  orv_fold_query_client_set_ttl(nullptr, 1);
  orv_fold_query_client_set_deadline(nullptr, 1);
  orv_fold_query_client_invalidate_cache(nullptr);
  orv_fold_query_client_invalidate_target(nullptr, 1);
  orv_registry_client_set_deadline(nullptr, 1);
  orv_fold_query_client_free(nullptr);
  orv_registry_client_free(nullptr);

  // Free while a query waits: it returns before the query ends, the query
  // still writes its status and leaves no text on the closed handle.
  orv_fold_query_client_set_deadline(c, 3000);
  std::atomic<int32_t> status{-5};
  std::thread waiting([&] {
    int32_t s = -5;
    char* t = orv_fold_query_client_query_latest(c, f.target(), kKindSlow, &s);
    orv_free_string(t);
    status = s;
  });
  ASSERT_TRUE(mesh::testing::eventually([&] { return f.counters->fold_requests.load() == 1; }));
  orv_fold_query_client_free(c);
  EXPECT_EQ(status.load(), -5);
  waiting.join();
  EXPECT_EQ(status.load(), 1);
  EXPECT_EQ(latest(c, f.target(), 1).status, 99);
  EXPECT_EQ(fold_detail(c), std::nullopt);
  orv_fold_query_client_set_ttl(c, 0);
  orv_fold_query_client_invalidate_cache(c);
  orv_fold_query_client_free(c);

  // A freed mesh handle: no new client; an existing one keeps its node.
  auto* r = orv_registry_client_new(f.mesh);
  ASSERT_NE(r, nullptr);
  int32_t s = -5;
  orv_mesh_free(f.mesh);
  EXPECT_EQ(orv_registry_client_new(f.mesh), nullptr);
  char* groups = orv_registry_client_list(r, f.target(), &s);
  EXPECT_EQ(s, 0);
  orv_free_string(groups);
  orv_registry_client_free(r);
  EXPECT_EQ(orv_registry_client_list(r, f.target(), &s), nullptr);
  EXPECT_EQ(s, 99);
  EXPECT_EQ(orv_registry_client_unregister(r, f.target(), "g1", &s), -1);
  EXPECT_EQ(s, 99);
  orv_registry_client_free(r);
}

TEST(QueryClientCapi, QueriesSettersAndInvalidationsFromManyThreads) {
  CFixture f;
  auto* c = orv_fold_query_client_new(f.mesh);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto a = (i % 5 == 0) ? now(c, f.target(), uint16_t(1 + t)) : latest(c, f.target(), uint16_t(1 + (i % 3)));
        if (a.status != 0 || !a.text) failures.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      orv_fold_query_client_set_ttl(c, i % 4 == 0 ? 0 : 5000);
      orv_fold_query_client_set_deadline(c, i % 2 == 0 ? 0 : 4000);
      if (i % 3 == 0) orv_fold_query_client_invalidate_target(c, f.target());
      if (i % 7 == 0) orv_fold_query_client_invalidate_cache(c);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fold_detail(c), std::nullopt);
  orv_fold_query_client_free(c);
}

TEST(QueryClientCapi, CreateAndFreeReleaseTheNodeAndTheCache) {
  CFixture f;
  const long base = f.mesh->node.use_count();
  const uint64_t blocks = capi::query_client_blocks_kept();
  for (int i = 0; i < 100; ++i) {
    auto* c = orv_fold_query_client_new(f.mesh);
    auto* r = orv_registry_client_new(f.mesh);
    EXPECT_EQ(latest(c, f.target(), 1).status, 0);
    orv_fold_query_client_free(c);
    orv_registry_client_free(r);
  }
  // Tasks of the node hold passing references; a kept client would hold
  // one each, a hundred here.
  EXPECT_LT(f.mesh->node.use_count(), base + 10);
  EXPECT_EQ(capi::query_client_blocks_kept(), blocks + 200);
}

TEST(QueryClientCapi, RegistryOperationsAndRefusals) {
  CFixture f;
  auto* c = orv_registry_client_new(f.mesh);
  ASSERT_NE(c, nullptr);
  int32_t s = -5;
  auto groups = list(c, f.target());
  EXPECT_EQ(groups.status, 0);
  EXPECT_EQ(groups.text,
            R"([{"name":"g1","group_seed_fingerprint_hex":"0001020304050607","replicas":[{"generation":3,)"
            R"("healthy":true,"diagnostic":null,"placement_node_id":7}]},)"
            R"({"name":"g2","group_seed_fingerprint_hex":"0001020304050607","replicas":[]}])");
  auto spawned = spawn(c, f.target(), "t", "new", 2);
  EXPECT_EQ(spawned.status, 0);
  EXPECT_EQ(spawned.text,
            R"({"name":"new","group_seed_fingerprint_hex":"0001020304050607","replicas":[{"generation":3,)"
            R"("healthy":true,"diagnostic":null,"placement_node_id":7},{"generation":4,"healthy":false,)"
            R"("diagnostic":"starting","placement_node_id":null}]})");
  EXPECT_EQ(orv_registry_client_unregister(c, f.target(), "g1", &s), 1);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(orv_registry_client_unregister(c, f.target(), "nope", &s), 0);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(registry_detail(c), std::nullopt);

  struct Case {
    std::string template_name;
    int32_t status;
    std::string detail;
  };
  const Case cases[] = {
      {"decode", 2, "server decode: bad"},
      {"unknown", 3, "unknown template: unknown"},
      {"dup", 4, "duplicate group name: grp"},
      {"reject", 5, "spawn rejected: quota"},
      {"ro", 6, "daemon is read-only (no spawn handler installed)"},
      {"group", 8, "unknown group: grp"},
      {"scale-reject", 9, "scale rejected: busy"},
      {"scale", 10, "daemon doesn't accept dynamic scale (no scaler installed)"},
      {"unauth", 11, "caller is not an operator of the target daemon's aggregator registry"},
      {"wrong", 2, "unexpected response for Spawn: Groups([])"},
  };
  for (const auto& k : cases) {
    auto a = spawn(c, f.target(), k.template_name.c_str(), "grp");
    EXPECT_EQ(a.status, k.status) << k.template_name;
    EXPECT_EQ(a.text, std::nullopt);
    EXPECT_EQ(registry_detail(c), k.detail) << k.template_name;
  }
  // A group name holding a NUL is handed out escaped; the text stays.
  auto nul = spawn(c, f.target(), "nul", "grp");
  EXPECT_EQ(nul.status, 0);
  EXPECT_TRUE(nul.text && nul.text->starts_with(R"({"name":"a\u0000b","group_seed_fingerprint_hex":)")) << nul.text.value_or("");
  EXPECT_EQ(registry_detail(c), cases[std::size(cases) - 1].detail);
  // Without a status pointer the call still runs and keeps its text.
  EXPECT_EQ(orv_registry_client_unregister(c, f.target(), "wrong", nullptr), -1);
  EXPECT_TRUE(registry_detail(c)->starts_with("unexpected response for Unregister: Spawned("));
  EXPECT_EQ(orv_registry_client_spawn(c, f.target(), "ro", "g", 1, nullptr), nullptr);
  EXPECT_EQ(registry_detail(c), "daemon is read-only (no spawn handler installed)");

  // Argument checks come before the handle and send nothing; a refused text
  // argument leaves the last failure's text as it was.
  const auto sent = f.counters->registry_requests.load();
  const std::string kept = "daemon is read-only (no spawn handler installed)";
  EXPECT_EQ(spawn(nullptr, f.target(), nullptr, "g").status, 99);
  EXPECT_EQ(registry_detail(c), kept);
  const struct {
    const char* template_name;
    const char* group_name;
  } refused[] = {{"t", nullptr}, {nullptr, "g"}, {"\xC3\x28", "g"}, {"t", "\xFF"}};
  for (const auto& r : refused) {
    EXPECT_EQ(spawn(c, f.target(), r.template_name, r.group_name).status, 99);
    EXPECT_EQ(registry_detail(c), kept);
  }
  EXPECT_EQ(orv_registry_client_unregister(c, f.target(), nullptr, &s), -1);
  EXPECT_EQ(s, 99);
  EXPECT_EQ(registry_detail(c), kept);
  EXPECT_EQ(orv_registry_client_unregister(c, f.target(), "\xFF", &s), -1);
  EXPECT_EQ(s, 99);
  EXPECT_EQ(registry_detail(c), kept);
  EXPECT_EQ(f.counters->registry_requests.load(), sent);

  // Deadline 0 is 3000 ms; a target without the service is a transport failure.
  orv_registry_client_set_deadline(c, 0);
  EXPECT_EQ(list(c, f.bare->node_id()).status, 1);
  EXPECT_FALSE(registry_detail(c)->empty());
  orv_registry_client_free(c);
  orv_registry_client_free(c);
}

}  // namespace
