// Stores killed at random: a child runs payment operations and acknowledges
// each result on a pipe; it is killed with SIGKILL at a random moment, often
// while it holds the store's lock with another process waiting. Every
// reopen must parse and hold everything acknowledged, with counters equal
// to their reservations and within the daily limit.
#include <gtest/gtest.h>

#include <fstream>
#include <filesystem>
#include <future>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "payments/billing_log.h"
#include "payments/engine_state.h"
#include "payments/spend_policy.h"
#include "payments/x402_peers.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {
namespace {

using testing::ChildProcess;

constexpr int kRounds = 200;
constexpr u128 kMaxPerDay = 20000;

// A copy of the log at `path` up to its last line feed, at `copy`.
std::filesystem::path whole_lines_of(const std::filesystem::path& path, const std::filesystem::path& copy) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind('\n');
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << text.substr(0, end == std::string::npos ? 0 : end + 1);
  return copy;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs one child for a random time, killing it; returns what it acknowledged.
std::vector<std::string> run_and_kill(std::vector<std::string> argv, std::mt19937& rng,
                                      const std::function<void()>& while_running = {}) {
  ChildProcess child(std::move(argv));
  // Wait for the first acknowledgement, so the child is well into its work.
  std::vector<std::string> acked;
  if (auto first = child.read_line(std::chrono::seconds(60))) acked.push_back(*first);
  if (while_running) while_running();
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
  child.kill_now();
  child.wait();
  for (auto& l : child.read_all()) acked.push_back(std::move(l));
  return acked;
}

TEST(CrashSafety, SpendPolicyStoreSurvivesSigkill) {
  orv::testing::TempDir dir;
  auto policy = dir / "spend.json";
  std::ofstream(policy) << R"({"defaults":{"max_per_day":"20000"}})";
  orv::testing::TestRuntime rt(2);
  SpendPolicy waiter_policy(policy, PaymentProfile::DevTest, false, AssetRegistry::builtin(EntityId{}));
  std::mt19937 rng(12345);
  int waited = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::future<bool> waiter;
    auto acked = run_and_kill({testing::tool_path(), "spend-child", policy.string(), std::to_string(round)}, rng, [&] {
      if (round % 4 != 0) return;
      waiter = std::async(std::launch::async, [&] { return static_cast<bool>(rt.block_on(waiter_policy.discard_approval("none"))); });
    });
    if (waiter.valid()) {
      ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "round " << round;
      EXPECT_TRUE(waiter.get());
      ++waited;
    }
    auto doc = load_store<SpendPolicyFile>(policy);
    ASSERT_TRUE(doc) << "round " << round << ": " << doc.error().to_string();
    for (const auto& line : acked) {
      auto w = words(line);
      if (w.empty()) continue;
      if (w[0] == "allow") {
        ASSERT_TRUE(doc->reservations.contains(w[1])) << line;
        EXPECT_EQ(amount_to_decimal_string(doc->reservations.at(w[1]).amount), w[2]);
      } else if (w[0] == "pending") {
        EXPECT_TRUE(doc->approvals.contains(w[1])) << line;
      } else if (w[0] == "approved") {
        ASSERT_TRUE(doc->approvals.contains(w[1])) << line;
        EXPECT_EQ(doc->approvals.at(w[1]).state, ApprovalState::Approved);
      } else if (w[0] == "rejected") {
        EXPECT_FALSE(doc->approvals.contains(w[1])) << line;
      }
    }
    std::map<std::string, u128> sums;
    for (const auto& [qid, r] : doc->reservations) sums[counter_key(r.day, r.network, r.asset)] += r.amount;
    for (const auto& [key, value] : doc->counters) {
      u128 v = parse_amount_u128(value).value();
      EXPECT_EQ(amount_to_decimal_string(v), amount_to_decimal_string(sums[key])) << key;
      EXPECT_LE(v, kMaxPerDay) << key;
    }
  }
  EXPECT_EQ(waited, kRounds / 4);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // Leftover temporary files of killed saves are swept by the next save.
    EXPECT_EQ(e.path().filename().string().find(".tmp.."), std::string::npos);
  }
}

TEST(CrashSafety, EngineStateAndBillingLogSurviveSigkill) {
  orv::testing::TempDir dir;
  auto state = dir / "state.json", log = dir / "billing.jsonl";
  std::mt19937 rng(777);
  std::set<std::string> served_ids;
  for (int round = 0; round < kRounds; ++round) {
    auto acked = run_and_kill({testing::tool_path(), "engine-child", state.string(), log.string(), std::to_string(round)}, rng);
    auto s = load_store<EngineState>(state);
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().to_string();
    // A line the kill cut short stays until the next append mends it, and a
    // reader fails on it; what was acknowledged lies before it, whole.
    auto events = BillingLog::read_events(whole_lines_of(log, dir / "billing-whole.jsonl"));
    ASSERT_TRUE(events) << "round " << round << ": " << events.error().to_string();
    std::set<std::string> logged;
    for (const auto& e : *events) logged.insert(e.billing_event_id);
    for (const auto& line : acked) {
      auto w = words(line);
      if (w.size() == 3 && w[0] == "served") {
        ASSERT_TRUE(s->quotes.contains(w[1])) << line;
        const QuoteRecord& r = s->quotes.at(w[1]);
        ASSERT_TRUE(r.billing) << line;
        EXPECT_EQ(r.billing->billing_event_id, w[2]);
        EXPECT_TRUE(r.billing_published);
        EXPECT_TRUE(logged.contains(w[2])) << line;
        served_ids.insert(w[2]);
      }
    }
    for (const auto& e : *events) {
      ASSERT_TRUE(s->quotes.contains(e.quote_id));
      EXPECT_EQ(s->quotes.at(e.quote_id).billing->billing_event_id, e.billing_event_id);
    }
  }
  EXPECT_GE(served_ids.size(), static_cast<std::size_t>(kRounds / 2));
}

}  // namespace
}  // namespace orv::payments
