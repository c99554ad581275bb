// The payment services on the mesh beside their baselines: a quote round
// trip beside a raw unary echo between the same two nodes over loopback
// UDP; a whole paid call (quote, spend authorization, payload, pay) beside
// the same echo; a replay-guard admission at 90,000 live nonces beside a
// plain hash-map insert; the provider gate's redemption of a paid quote.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "payments/flow/invocation_binding.h"
#include "payments/flow/payment_flow.h"
#include "payments/flow/payment_services_fixture.h"
#include "payments/flow/provider_gate.h"
#include "payments/json_store.h"
#include "payments/pricing_terms.h"

namespace orv::payments::flow {
namespace {

using namespace orv::payments::flow::fixture;

// Keeps one caller's live nonces under its share: a request lives 35 s.
constexpr uint64_t kStepNs = 6'000'000;

struct Echo {
  ServeHandle handle;
  explicit Echo(Services& s) {
    // The request body goes back unchanged, so the call costs the transport and the RPC layer and
    // next to nothing in the handler.
    rpc::RpcHandler handler = [](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      co_return rpc::RpcResponse{rpc::status::kOk, {}, ctx.body};
    };
    handle = std::move(*MeshRpc(s.provider).serve("bench.echo", std::move(handler), &s.rt.runtime()));
  }
};

void BM_QuoteRoundTrip(benchmark::State& state) {
  Services s;
  for (auto _ : state) {
    // Time moves 6 ms per call, whatever the real speed. With a 35 s lifetime, about 35,000 / 6 =
    // 5,833 requests are live at most.
    s.clock->advance_ns(kStepNs);
    auto q = s.quote(mock_requirements_json());
    if (!q) {
      state.SkipWithError(q.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QuoteRoundTrip)->UseRealTime();

void BM_RawUnaryEcho(benchmark::State& state) {
  Services s;
  Echo echo(s);
  // About the size of a quote request.
  const std::string body(900, 'x');
  // One shared buffer serves every call, so building the body is not timed.
  auto shared = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
  for (auto _ : state) {
    RpcCallOptions o;
    // The deadline is a point in time, not a duration, so it is set anew for each call. One set
    // before the loop would run out during a long run.
    o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (!s.rt.block_on(MeshRpc(s.payer).call_unary(s.provider->node_id(), "bench.echo", shared, o))) {
      state.SkipWithError("echo failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RawUnaryEcho)->UseRealTime();

void BM_PaidCallEndToEnd(benchmark::State& state) {
  Services s;
  auto flow = std::make_shared<PaymentFlow>();
  flow->identity = std::make_shared<const EntityKeypair>(caller_key());
  flow->pay_client = s.client;
  // The same clock object that the loop advances, so the flow follows the stepped time and not the
  // wall clock.
  flow->clock = s.clock;
  flow->policy = std::make_shared<SpendPolicy>(s.dir / "spend.json", PaymentProfile::DevTest, false,
                                               AssetRegistry::builtin(provider_key().entity_id()));
  PricingTerms t;
  t.provider = provider_key().entity_id();
  t.capability = s.capability();
  t.accepts.push_back(orv::payments::testing::carried(mock_requirements_json()));
  t.asset_registry = s.state->engine->registry_ref();
  // The gate takes the terms as text. They are serialized once here, while whatever the gate does
  // with the text is timed on every call.
  const std::string terms = json::to_string(t.serialize());
  McpPaymentGate gate(flow);
  for (auto _ : state) {
    s.clock->advance_ns(kStepNs);
    auto o = s.rt.block_on(gate.pay_for_tool(std::to_string(s.provider->node_id()), "search", terms));
    if (o.kind != PayOutcome::Kind::Paid) state.SkipWithError(o.message.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PaidCallEndToEnd)->UseRealTime()->Iterations(300);

EntityId caller_n(uint32_t n) {
  // The number fills the first four bytes and the rest stay zero, so different numbers give
  // different ids. They are labels only, with no key pair behind them.
  EntityId id{};
  std::memcpy(id.bytes.data(), &n, sizeof n);
  return id;
}

void BM_ReplayAdmitAt90k(benchmark::State& state) {
  QuoteReplayGate gate;
  // Time stands still in this benchmark, so nonces expiring 30 s later stay live however long the
  // loop runs.
  const uint64_t now = 1'000'000'000'000ULL;
  // 15 callers with 6,000 nonces each make the 90,000, spread out so that no single caller holds
  // them all.
  for (uint32_t c = 0; c < 15; ++c) {
    for (uint32_t i = 0; i < 6'000; ++i) (void)gate.admit(caller_n(c), "n" + std::to_string(i), now + 30'000'000'000ULL, now);
  }
  // Not among callers 0 to 14, so it starts with no live nonces of its own.
  const EntityId caller = caller_n(99);
  uint64_t i = 0;
  std::string nonce(64, 'a');
  for (auto _ : state) {
    // Adding 10^15 keeps the counter at 16 digits, so it replaces exactly the first 16 characters:
    // the nonce stays 64 long and is new each time.
    nonce.replace(0, 16, std::to_string(i++ + 1'000'000'000'000'000ULL));
    if (!gate.admit(caller, nonce, now + 30'000'000'000ULL, now)) state.SkipWithError("refused");
    // Taking the nonce out again holds the gate at its starting size, so the time is that of an
    // admission and a release together.
    gate.release(caller, nonce);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReplayAdmitAt90k);

void BM_HashMapInsertAt90k(benchmark::State& state) {
  std::unordered_map<std::string, uint64_t> map;
  for (uint32_t i = 0; i < 90'000; ++i) map.emplace(std::string(32, 'c') + std::to_string(i), i);
  uint64_t i = 0;
  // 96 characters, the size of a 32-byte id followed by a 64-character nonce.
  std::string key(96, 'a');
  for (auto _ : state) {
    key.replace(0, 16, std::to_string(i++ + 1'000'000'000'000'000ULL));
    map.emplace(key, i);
    // The counterpart of the release above: the map stays at 90,000 entries and does not grow
    // during the run.
    map.erase(key);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HashMapInsertAt90k);

// Redemptions of paid, billed quotes, one per admission, in an engine state
// holding `range(0)` of them.
void BM_GateRedemption(benchmark::State& state) {
  TestRuntime rt{2};
  TempDir dir;
  const auto path = dir / "engine.json";
  const int64_t n = state.range(0);
  EngineState doc;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> presented;
  for (int64_t i = 0; i < n; ++i) {
    QuoteRecord r;
    r.capability = "7/search";
    r.caller_hex = caller_key().entity_id().to_hex();
    r.billing = BillingEvent{};
    std::string qid = "quote-" + std::to_string(i);
    // The caller signs a message made from the quote id and the tool name. The same caller's id is
    // in the record, and the admission below presents the same pair, so each signature fits one
    // quote and one tool.
    auto m = invocation_binding_message(qid, "search");
    auto sig = caller_key().sign({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
    presented.emplace_back(qid, std::vector<uint8_t>(sig.begin(), sig.end()));
    doc.quotes.emplace(qid, std::move(r));
  }
  if (!save_store(path, doc)) state.SkipWithError("cannot write the engine state");
  ProviderPaymentGate gate({path, true, kEngineLockBudget});
  size_t next = 0;
  for (auto _ : state) {
    // Each quote is presented once. The registrations fix the iterations at or below the number of
    // quotes (100 of 100, 200 of 2000), so this is reached only if those numbers change.
    if (next == presented.size()) {
      state.SkipWithError("ran out of quotes");
      break;
    }
    auto& [qid, sig] = presented[next++];
    // A truthy result is a refusal here; an empty one means the call was admitted.
    if (rt.block_on(gate.admit("search", qid, sig))) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// The iteration count has to be fixed: left to itself, the library would pick one that could
// exceed the quotes prepared.
BENCHMARK(BM_GateRedemption)->Arg(100)->Iterations(100)->UseRealTime();
BENCHMARK(BM_GateRedemption)->Arg(2000)->Iterations(200)->UseRealTime();

}  // namespace
}  // namespace orv::payments::flow
