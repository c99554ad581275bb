// One machine-shared budget: core and Python payers in separate processes
// fetch one paid resource against one spend-policy file.
#include <gtest/gtest.h>

#include <fstream>

#include "payments/spend_policy.h"
#include "payments/x402_peers.h"
#include "support/temp_dir.h"

namespace orv::payments {
namespace {

using testing::ChildProcess;
using testing::X402Peers;

// Eight processes try 20 fetches each, 160 in all, against a limit of 25000. At 1000 a payment
// exactly 25 may succeed, whichever language gets there first.
TEST(SharedBudget, EightPayersInTwoLanguagesPayExactlyTheDailyLimit) {
  X402Peers& peers = X402Peers::get();
  orv::testing::TempDir dir;
  auto policy = dir / "spend.json";
  // The temporary stream closes at the end of this statement, so the policy is on disk before a
  // payer starts.
  std::ofstream(policy) << R"({"defaults":{"max_per_day":"25000"}})";
  auto before = peers.resource_stats();
  // Reads the count of handled mock requests, or 0 if there is none yet. The peers are a shared
  // instance, so the test compares counts from before and after.
  auto handled = [](const json::Value& s) {
    const json::Value* h = s.find("handler");
    const json::Value* m = h ? h->find("mock") : nullptr;
    return m ? *m->as_u64() : 0;
  };
  std::string url = peers.resource("/mock");
  std::string script =
      "import orv, sys\n"
      "c = orv.PaymentHttpClient(sys.argv[1], payment_profile='dev_test', destination_policy='public_or_loopback')\n"
      "for _ in range(20):\n"
      "    print(c.fetch_paid(sys.argv[2])[0], flush=True)\n";
  std::vector<std::unique_ptr<ChildProcess>> payers;
  for (int i = 0; i < 4; ++i) {
    payers.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::tool_path(), "fetch", policy.string(), "dev_test", "public_or_loopback", url, "20"}));
    payers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "env", std::string("PYTHONPATH=") + ORV_PYTHONPATH, ORV_PYTHON, "-c", script, policy.string(), url}));
  }
  int paid = 0, held = 0, other = 0;
  for (auto& p : payers) {
    // Output is drained before wait, because a child blocked on a full pipe would never exit. The
    // other payers keep running meanwhile.
    for (const auto& line : p->read_all()) {
      if (line.find("\"status\":\"paid\"") != std::string::npos) ++paid;
      else if (line.find("over max_per_day 25000") != std::string::npos) ++held;
      else ADD_FAILURE() << ++other << ": " << line;
    }
    EXPECT_EQ(p->wait(), 0);
  }
  EXPECT_EQ(paid, 25);
  EXPECT_EQ(held, 160 - 25);
  auto doc = load_store<SpendPolicyFile>(policy).value();
  ASSERT_EQ(doc.counters.size(), 1u);
  EXPECT_EQ(doc.counters.begin()->second, "25000");
  EXPECT_EQ(doc.reservations.size(), 25u);
  // The server's own count must agree: 25 payments led to 25 handled requests.
  EXPECT_EQ(handled(peers.resource_stats()) - handled(before), 25u);
}

}  // namespace
}  // namespace orv::payments
