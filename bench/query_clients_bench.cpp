// The fold-query client: a C-face query_latest that goes to the wire
// (cache off) beside the same unary call made by the core client, each
// against a core server on a node of this process over loopback UDP; and a
// cache hit (core and C face) beside a plain locked map lookup with a copy
// of the same summaries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "capi/mesh_handle.h"
#include "common/hex.h"
#include "mesh/test_support.h"
#include "orv/orv.h"
#include "rpc_clients/query_clients.h"
#include "rpc_clients/test_services.h"

namespace {

using namespace orv;

// A C node and a core client node, each paired with a core server node.
struct Setup {
  mesh::testing::TestRuntime rt;
  // One random key shared by all three nodes: the C node gets it as hex in its JSON document, the
  // other two through their test configuration.
  SecretKey32 psk = mesh::testing::random_psk();
  OrvMeshHandle* c_mesh = nullptr;
  std::shared_ptr<mesh::MeshNode> server, core_client;
  mesh::ServeHandle handle;

  // Builds the nodes, pairs both clients with the server, starts all three and finally registers
  // the service. A step that is checked and fails throws, so no benchmark runs on a half-built
  // setup.
  Setup() {
    // Port 0 asks the system for any free port, so the benchmark does not clash with other
    // programs.
    const std::string doc = "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + hex::encode(psk.span()) + "\"}";
    if (orv_mesh_new(doc.c_str(), &c_mesh) != 0) throw std::runtime_error("orv_mesh_new");
    server = mesh::testing::build(rt, mesh::testing::test_config(psk));
    core_client = mesh::testing::build(rt, mesh::testing::test_config(psk));
    mesh::testing::pair_up(rt, core_client, server);
    // The accept runs on a second thread because this one makes the connect call, and the
    // handshake needs both ends active at once.
    std::thread t([&] { (void)rt.block_on(server->handshakes().accept(orv_mesh_node_id(c_mesh))); });
    const std::string addr = mesh::testing::loopback(server).to_string();
    const std::string key = hex::encode(server->static_public_key());
    if (orv_mesh_connect(c_mesh, addr.c_str(), key.c_str(), server->node_id()) != 0) throw std::runtime_error("pair");
    // Waits until the server's side of the handshake is over before the nodes are started.
    t.join();
    orv_mesh_start(c_mesh);
    server->start(rt.runtime());
    core_client->start(rt.runtime());
    mesh::MeshRpc rpc(server);
    auto counters = std::make_shared<rpc::testing::ServiceCounters>();
    // The lambda captures nothing and takes the objects as parameters, because a coroutine keeps
    // its parameters in its own frame, while captures would live in the temporary lambda object.
    auto served = rt.block_on([](mesh::MeshRpc r, rpc::RpcHandler h)
                                  -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
      co_return r.serve(std::string(rpc::kFoldQueryService), std::move(h));
    }(rpc, rpc::testing::fold_query_handler(counters)));
    if (!served) throw std::runtime_error("serve");
    handle = std::move(*served);
  }
};

// The first benchmark to call this builds the nodes and later ones reuse them. Each calls it
// before its loop, so the setup is not timed.
Setup& setup() {
  static Setup* s = new Setup();  // lives until the process ends
  return *s;
}

// Sorts the caller's samples in place and adds the percentiles as counters; with no samples it
// adds none.
void latency_counters(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // Takes the sample at p * n, rounded down: of 200 samples p50 is index 100 and p99 index 198.
  // The cap matters for p = 1, where the index would be one past the end.
  auto pct = [&](double p) { return micros[std::min(micros.size() - 1, size_t(p * double(micros.size())))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["calls_per_s"] = benchmark::Counter(double(micros.size()), benchmark::Counter::kIsRate);
}

// Takes its own clock reading around each call because the library reports only averages, which
// hide slow outliers.
template <class F>
void timed_calls(benchmark::State& state, F&& one) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    one();
    // The end time is read before push_back runs, so growth of the vector does not enter the
    // sample.
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  latency_counters(state, micros);
}

void BM_CoreClientUnaryCall(benchmark::State& state) {
  auto& s = setup();
  rpc::FoldQueryClient client(s.core_client);
  // With a time to live of zero no earlier answer is reused, so each call goes to the server.
  client.set_ttl(std::chrono::nanoseconds(0));
  timed_calls(state, [&] {
    auto r = s.rt.block_on(client.query_latest(s.server->node_id(), 1));
    if (!r) state.SkipWithError("call failed");
  });
}
// The call mostly waits for other threads and the socket, which this thread's CPU time would miss,
// so wall time is used.
BENCHMARK(BM_CoreClientUnaryCall)->UseRealTime();

void BM_CFaceQueryLatestOnTheWire(benchmark::State& state) {
  auto& s = setup();
  auto* c = orv_fold_query_client_new(s.c_mesh);
  orv_fold_query_client_set_ttl(c, 0);
  timed_calls(state, [&] {
    // Starts as a failure value, so a call that leaves it untouched is not taken for a success.
    int32_t status = -1;
    char* text = orv_fold_query_client_query_latest(c, s.server->node_id(), 1, &status);
    if (status != 0) state.SkipWithError("call failed");
    // The caller owns the returned text and must give it back through this function. It is freed
    // inside the timed call, since every C caller has this cost too.
    orv_free_string(text);
  });
  orv_fold_query_client_free(c);
}
BENCHMARK(BM_CFaceQueryLatestOnTheWire)->UseRealTime();

// The map and the core cache are both filled with this, so the two lookups return the same
// content.
std::vector<rpc::FoldSummary> sample_summaries() {
  return {{0, 1, 7, {{"gpu", 2}, {"cpu", 1}}}, {0x0A140000, 1, 7, {{"edge", 1}}}};
}

void BM_PlainLockedMapLookup(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<uint64_t, std::vector<rpc::FoldSummary>> map;
  for (uint64_t t = 0; t < 64; ++t) map[t] = sample_summaries();
  uint64_t i = 0;
  for (auto _ : state) {
    std::vector<rpc::FoldSummary> copy;
    {
      std::lock_guard lock(mu);
      // i & 63 stays within the 64 keys stored above, so find cannot return end(). The copy is
      // made under the lock, since another thread could otherwise change the entry during it.
      copy = map.find(i++ & 63)->second;
    }
    benchmark::DoNotOptimize(copy);
  }
  // Without UseRealTime the rate is taken per second of CPU time, unlike calls_per_s in the wire
  // benchmarks.
  state.counters["hits_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainLockedMapLookup);

void BM_CacheHit(benchmark::State& state) {
  rpc::FoldQueryCache cache;
  // An hour far outlasts the run, so no entry expires. The lookup must pass the same second key,
  // 1, to find these entries.
  for (uint64_t t = 0; t < 64; ++t) cache.store(t, 1, sample_summaries(), std::chrono::hours(1));
  uint64_t i = 0;
  for (auto _ : state) {
    auto hit = cache.lookup(i++ & 63, 1, std::chrono::hours(1));
    benchmark::DoNotOptimize(hit);
  }
  state.counters["hits_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CacheHit);

// A C-face hit: the lookup plus handle entry, the JSON text and its copy.
void BM_CFaceCacheHit(benchmark::State& state) {
  auto& s = setup();
  auto* c = orv_fold_query_client_new(s.c_mesh);
  orv_fold_query_client_set_ttl(c, 3'600'000);
  int32_t status = -1;
  // Fills the cache before timing starts; otherwise the first iteration would make the network
  // call. The text is not needed, so it is freed at once.
  orv_free_string(orv_fold_query_client_query_latest(c, s.server->node_id(), 1, &status));
  for (auto _ : state) {
    char* text = orv_fold_query_client_query_latest(c, s.server->node_id(), 1, &status);
    benchmark::DoNotOptimize(text);
    orv_free_string(text);
  }
  state.counters["hits_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  orv_fold_query_client_free(c);
}
BENCHMARK(BM_CFaceCacheHit);

}  // namespace
