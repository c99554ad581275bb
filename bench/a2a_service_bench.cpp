// A task submission's round trip (brief out, admission through the memory
// journal, launch, acknowledgement back) beside a raw unary echo of the same
// request body between the same two nodes over loopback UDP.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "a2a/body.h"
#include "a2a/journal/journal_backend.h"
#include "a2a/service/client.h"
#include "a2a/service/service.h"
#include "mesh/test_support.h"

namespace orv::a2a {
namespace {

using namespace orv::mesh;
using namespace orv::mesh::testing;

class InstantExecutor final : public TaskExecutor {
 public:
  asio::awaitable<Result<std::string, std::string>> run(TaskBrief, CancellationToken) override {
    co_return std::string("done");
  }
};

std::atomic<int> next_dir{0};

struct Pair {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> caller, provider;
  A2aServeHandle a2a;
  ServeHandle echo;
  std::filesystem::path journal_dir;
  // `file_journal`: admissions go through a durable journal file in a fresh
  // directory instead of the memory journal.
  explicit Pair(bool file_journal = false) {
    caller = build(rt, test_config(psk));
    provider = build(rt, test_config(psk));
    pair_up(rt, caller, provider);
    caller->start(rt.runtime());
    provider->start(rt.runtime());
    A2aServiceConfig config;
    A2aOffer o;
    o.service_id = "echo";
    o.revision = "r1";
    o.bounds = {1000, 4, 4, 32, 1'000'000};
    o.reservation_ttl_secs = 600;
    o.retention_secs = 3600;
    config.catalog.emplace("echo", CatalogEntry{false, o});
    if (file_journal) {
      journal_dir = std::filesystem::temp_directory_path() /
                    ("a2a-bench-" + std::to_string(::getpid()) + "-" + std::to_string(next_dir++));
      std::filesystem::create_directories(journal_dir);
      auto opened = rt.block_on(journal::AdmissionJournal::open(journal_dir / "journal.json"));
      if (!opened) throw std::runtime_error(opened.error().to_string());
      config.journal = *opened;
    }
    auto served = A2aService::serve(provider, std::make_shared<A2aTaskTable>(),
                                    std::make_shared<InstantExecutor>(), std::move(config), &rt.runtime());
    if (!served) throw std::runtime_error(served.error().to_string());
    a2a = std::move(*served);
    rpc::RpcHandler handler = [](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      co_return rpc::RpcResponse{rpc::status::kOk, {}, ctx.body};
    };
    auto e = MeshRpc(provider).serve("bench.echo", std::move(handler), &rt.runtime());
    if (!e) throw std::runtime_error(e.error().message);
    echo = std::move(*e);
  }
  ~Pair() {
    a2a.stop();
    echo.close();
    rt.block_on(caller->shutdown());
    rt.block_on(provider->shutdown());
    if (!journal_dir.empty()) std::filesystem::remove_all(journal_dir);
  }
};

TaskBrief brief_of(uint64_t i) {
  TaskBrief b;
  b.task_id = "bench-" + std::to_string(i);
  b.prompt = std::string(200, 'p');
  b.service = "echo";
  b.revision = "r1";
  return b;
}

// The argument is the number of tasks the provider already holds (each with
// its journal record and launch ledger entry) when timing starts.
void submit_ack(benchmark::State& state, bool file_journal) {
  Pair p(file_journal);
  A2aClient client(p.caller);
  uint64_t i = 0;
  for (const auto held = static_cast<uint64_t>(state.range(0)); i < held; ++i) {
    auto ack = p.rt.block_on(client.submit_task(p.provider->node_id(), brief_of(i)));
    if (!ack || !ack->accepted) {
      state.SkipWithError("filling submission refused");
      return;
    }
  }
  for (auto _ : state) {
    auto ack = p.rt.block_on(client.submit_task(p.provider->node_id(), brief_of(i++)));
    if (!ack || !ack->accepted) state.SkipWithError("submission refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
void BM_SubmitAck(benchmark::State& state) { submit_ack(state, false); }
BENCHMARK(BM_SubmitAck)->Arg(0)->Arg(10000)->Arg(50000)->Iterations(2000)->UseRealTime();

// The same through the durable journal file, which is read and rewritten
// whole (with its fsyncs) by every journal step of a submission.
void BM_SubmitAckFileJournal(benchmark::State& state) { submit_ack(state, true); }
BENCHMARK(BM_SubmitAckFileJournal)->Arg(0)->Arg(300)->Iterations(30)->UseRealTime();

// A prepare of a fresh task id, which leaves its reservation open (holding a
// capacity slot for ten minutes); the argument is the number of
// reservations already open when timing starts.
void BM_PrepareReservation(benchmark::State& state) {
  Pair p;
  A2aClient client(p.caller);
  uint64_t i = 0;
  for (const auto held = static_cast<uint64_t>(state.range(0)); i < held; ++i) {
    auto r = p.rt.block_on(client.prepare(p.provider->node_id(), brief_of(i)));
    if (!r || r->kind != PrepareReply::Kind::Reservation) {
      state.SkipWithError("filling prepare refused");
      return;
    }
  }
  for (auto _ : state) {
    auto r = p.rt.block_on(client.prepare(p.provider->node_id(), brief_of(i++)));
    if (!r || r->kind != PrepareReply::Kind::Reservation) state.SkipWithError("prepare refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PrepareReservation)->Arg(0)->Arg(20000)->Iterations(2000)->UseRealTime();

// The cheapest A2A call: a status the table answers (null), no journal write.
void BM_StatusUnknown(benchmark::State& state) {
  Pair p;
  A2aClient client(p.caller);
  for (auto _ : state) {
    auto st = p.rt.block_on(client.status(p.provider->node_id(), "nobody"));
    if (!st) state.SkipWithError("status failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StatusUnknown)->UseRealTime();

void BM_RawUnaryEcho(benchmark::State& state) {
  Pair p;
  const std::string body = encode_body_bytes(to_json(brief_of(0)));
  auto shared = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
  for (auto _ : state) {
    RpcCallOptions o;
    o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto r = p.rt.block_on(MeshRpc(p.caller).call_unary(p.provider->node_id(), "bench.echo", shared, o));
    if (!r) state.SkipWithError("echo failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RawUnaryEcho)->UseRealTime();

}  // namespace
}  // namespace orv::a2a
