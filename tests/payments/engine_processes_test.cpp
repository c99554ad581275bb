// One quote presented 100 times at once from two processes that share the
// provider's engine state: one settlement, one billing line.
#include <gtest/gtest.h>

#include <fstream>

#include "common/base64.h"
#include "common/clock.h"
#include "payments/asset_registry.h"
#include "payments/billing_log.h"
#include "payments/payment_quote.h"
#include "payments/x402_peers.h"
#include "support/temp_dir.h"

namespace orv::payments {
namespace {

using testing::ChildProcess;
using testing::X402Peers;

TEST(EngineAcrossProcesses, ConcurrentPresentationsSettleOnce) {
  X402Peers& peers = X402Peers::get();
  orv::testing::TempDir dir;
  auto provider = EntityKeypair::from_seed(std::array<uint8_t, 32>{1, 2, 3});
  auto caller = EntityKeypair::generate();
  auto req = PaymentRequirements::from_json(
                 R"({"scheme":"mock","network":"mock:orv","amount":"1000","asset":"musd","payTo":"p","maxTimeoutSeconds":60})")
                 .value();
  uint64_t now = unix_now_ns();
  auto q = build_quote(provider.entity_id(), caller.entity_id(), "cap", std::nullopt, req,
                       *AssetRegistry::builtin(provider.entity_id()).registry_ref(), now, now + 600'000'000'000ULL);
  ASSERT_TRUE(q.sign(provider));
  PaymentPayload p;
  p.accepted = req.value;
  p.payload = json::Object{};
  p.payload.set("mock_authorization", caller.entity_id().to_hex());
  p.payload.set("nonce", q.quote_id);
  auto payload = PaymentPayload::recheck(p).value();
  auto settles = [&] {
    const json::Value stats = peers.facilitator_stats();
    const json::Value* n = stats.find("settle");
    return n ? n->as_u64().value_or(0) : 0;
  };
  ASSERT_NE(peers.facilitator_stats().find("settle"), nullptr) << "the facilitator gives no settle count";
  uint64_t before = settles();
  auto state = dir / "state.json", log = dir / "billing.jsonl";
  std::vector<std::unique_ptr<ChildProcess>> procs;
  for (int i = 0; i < 2; ++i) {
    procs.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        testing::tool_path(), "engine-present", state.string(), log.string(), peers.facilitator_url(), std::string(
        base64_of(*q.to_canonical_text())), base64_of(payload.raw), "50"}));
  }
  int served = 0, in_progress = 0;
  for (auto& proc : procs) {
    for (const auto& line : proc->read_all()) {
      if (line == "served") ++served;
      else if (line == "in_progress") ++in_progress;
      else ADD_FAILURE() << line;
    }
  }
  EXPECT_GE(served, 1);
  EXPECT_EQ(served + in_progress, 100);
  EXPECT_EQ(settles() - before, 1u);
  // A presentation that finds the settlement recorded but not yet published
  // may append the event too: every line is that one event, and reading
  // gives it once.
  std::ifstream in(log);
  std::string line, all, first;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    all += line + "\n";
    if (first.empty()) first = line;
    EXPECT_EQ(line, first);
  }
  EXPECT_GE(lines, 1) << all;
  EXPECT_EQ(BillingLog::read_events(log)->size(), 1u);
}

}  // namespace
}  // namespace orv::payments
