// The paid A2A purchase beside its baselines: a purchase-store transaction
// (one guarded attempt update) beside a spend-policy store transaction, both
// on stores holding `range(0)` records; and a whole paid purchase between
// two nodes over loopback UDP (prepare, purchase, submit) beside an unpaid
// submission of the same brief to a free service of the same provider.
#include <benchmark/benchmark.h>

#include "payments/flow/a2a_purchase_fixture.h"

namespace orv::payments::flow {
namespace {

using namespace orv::payments::flow::fixture;

PurchaseAttempt paid_attempt(uint64_t i) {
  PurchaseAttempt a;
  a.key = PurchaseKey{caller_key().entity_id().to_hex(), 7, "task-" + std::to_string(i)};
  a.commitment = std::string(64, 'c');
  a.generation = {1, std::string(32, 'a')};
  a.quote_bytes = std::vector<uint8_t>(900, 'q');
  a.quote_id = std::string(64, 'd');
  a.quote_expires_at_ns = 1;
  a.payload_bytes = std::vector<uint8_t>(300, 'p');
  a.state = PurchaseState::paid(TaskPaymentProof{std::string(64, 'd'), std::vector<uint8_t>(64, 1)}, json::Value(nullptr));
  a.updated_at_ns = 1;
  return a;
}

void BM_PurchaseStoreTransaction(benchmark::State& state) {
  orv::testing::TestRuntime rt{2};
  TempDir dir;
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  PurchaseStoreDocument doc;
  for (uint64_t i = 0; i < n; ++i) {
    auto a = paid_attempt(i);
    doc.attempts.emplace(a.key.text(), a);
  }
  if (!save_store(dir / "purchases.json", doc)) state.SkipWithError("cannot write the store");
  PurchaseStore store(dir / "purchases.json");
  const PurchaseAttempt target = paid_attempt(0);
  uint64_t now = 2;
  for (auto _ : state) {
    // What a submit that did not go through writes: paid again, a new time.
    UpdateRequest req;
    req.key = target.key;
    req.guard = UpdateGuard::of_intent(target.intent());
    req.allowed = {PurchaseStateKind::Paid};
    req.new_state = target.state;
    req.now_ns = now++;
    if (!rt.block_on(store.update_attempt(std::move(req)))) state.SkipWithError("update refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PurchaseStoreTransaction)->Arg(10)->Arg(1000)->UseRealTime();

void BM_SpendStoreTransaction(benchmark::State& state) {
  orv::testing::TestRuntime rt{2};
  TempDir dir;
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  SpendPolicyFile doc;
  for (uint64_t i = 0; i < n; ++i) {
    ApprovalRecord r;
    r.capability = "7/orv.a2a.task/summarise";
    r.quote_b64 = std::string(1200, 'Q');
    doc.approvals.emplace("quote-" + std::to_string(i), std::move(r));
  }
  if (!save_store(dir / "spend.json", doc)) state.SkipWithError("cannot write the store");
  SpendPolicy policy(dir / "spend.json", PaymentProfile::DevTest, false, AssetRegistry::builtin(provider_key().entity_id()));
  for (auto _ : state) {
    // A removal of an approval that is not there: lock, load, save.
    if (!rt.block_on(policy.discard_approval("absent"))) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SpendStoreTransaction)->Arg(10)->Arg(1000)->UseRealTime();

void BM_PaidA2aPurchase(benchmark::State& state) {
  PaidA2a m;
  uint64_t i = 0;
  for (auto _ : state) {
    m.clock->advance_ns(1'000'000);
    const std::string task = "bench-" + std::to_string(i++);
    auto prepared = m.prepare(task);
    if (!prepared) {
      state.SkipWithError(prepared.error().to_string().c_str());
      break;
    }
    if (m.purchase(prepared->prepared).kind != PurchaseOutcome::Kind::Paid) state.SkipWithError("not paid");
    if (m.submit(prepared->prepared).kind != SubmitOutcome::Kind::Accepted) state.SkipWithError("not accepted");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PaidA2aPurchase)->UseRealTime()->Iterations(200);

void BM_FreeA2aSubmit(benchmark::State& state) {
  PaidA2a m;
  a2a::A2aClient client(m.payer);
  uint64_t i = 0;
  for (auto _ : state) {
    a2a::TaskBrief b = paid_brief("free-" + std::to_string(i++));
    b.service = std::string(kFreeServiceId);
    auto ack = m.rt.block_on(client.submit_task(m.target(), b));
    if (!ack || !ack->accepted) state.SkipWithError("not accepted");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FreeA2aSubmit)->UseRealTime()->Iterations(200);

}  // namespace
}  // namespace orv::payments::flow
