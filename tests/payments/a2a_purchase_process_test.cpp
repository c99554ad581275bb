// Paid A2A purchases by payer processes that share one purchase store and
// one spend policy, against a provider in this process: payers killed with
// SIGKILL at random points of a purchase and restarted, two payers buying
// one prepared attempt at once, and four payers spending against one daily
// budget.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

#include "common/hex.h"
#include "payments/flow/a2a_purchase_fixture.h"
#include "support/line_child.h"

namespace orv::payments::flow {
namespace {

using namespace orv::payments::flow::fixture;
using orv::testing::LineChild;

// A child payer process together with the identity it announced. The constructor blocks on the
// child's first line, for example "ready 7 ab12 40001", and reads it in the order the payer peer
// prints it. Another first word throws, so no half-started payer reaches a test.
struct Payer {
  LineChild child;
  uint64_t node_id = 0;
  std::string key_hex;
  uint16_t port = 0;
  Payer(const std::string& psk_hex, const std::filesystem::path& dir, int slice_ms, const std::string& profile)
      : child({ORV_A2A_PAYER, psk_hex, dir.string(), std::to_string(slice_ms), profile}) {
    std::istringstream ready(child.answer());
    std::string word;
    ready >> word >> node_id >> key_hex >> port;
    if (word != "ready") throw std::runtime_error("payer did not start");
  }
};

// The provider node in this process, serving the paid service.
struct Provider {
  // Member order matters: the node is built from rt and psk, so both come before it, and on
  // destruction paid and node go before the directory and the runtime they were given.
  orv::testing::TestRuntime rt{3};
  TempDir dir;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> node = build(rt, test_config(psk));
  std::unique_ptr<PaidProvider> paid;
  Provider() {
    node->start(rt.runtime());
    // The paid service works in the same directory that payer() hands to every child, so tests can
    // inspect the stores of both sides there.
    paid = std::make_unique<PaidProvider>(rt, dir.path(), node, Clock::system());
  }
  // The service closes while its node is still up, and rt, destroyed after this body, can still
  // run the shutdown.
  ~Provider() {
    paid->close();
    rt.block_on(node->shutdown());
  }
  std::string psk_hex() const { return hex::encode(psk.span()); }
  // Starts a payer and joins it to this node. "accept" is only sent here and its answer is read
  // after connect, since waiting for it first would hold up the connection it announces. The
  // child's node starts last, once both ends agree on the session.
  std::unique_ptr<Payer> payer(int slice_ms = 25, const std::string& profile = "dev_test") {
    auto p = std::make_unique<Payer>(psk_hex(), dir.path(), slice_ms, profile);
    p->child.send("accept " + std::to_string(node->node_id()));
    crypto::Key32 key{};
    if (!hex::decode_into(p->key_hex, key)) throw std::runtime_error("bad payer key");
    auto c = rt.block_on(node->handshakes().connect(*SocketAddr::parse("127.0.0.1:" + std::to_string(p->port)), key, p->node_id));
    if (!c) throw std::runtime_error("connect: " + c.error().to_string());
    if (p->child.answer() != "accepted") throw std::runtime_error("payer did not accept");
    if (p->child.ask("start") != "started") throw std::runtime_error("payer did not start its node");
    return p;
  }
  // Blocks until the child answers with one line, so a payer must serve one thread at a time. Use
  // child.send directly when the answer must not be awaited.
  std::string cmd(Payer& p, const std::string& verb, const std::string& task) {
    return p.child.ask(verb + " " + std::to_string(node->node_id()) + " " + task);
  }
  PurchaseStoreDocument store() { return load_purchase_store(dir / "purchases.json").value(); }
  // An answer without a readable status becomes text of its own, so a comparison fails showing the
  // full answer instead of crashing.
  std::string status_of(const std::string& answer) {
    auto v = json::parse(answer);
    if (!v || !v->find("status")) return "unreadable: " + answer;
    return *v->find("status")->as_string();
  }
};

TEST(A2aPurchaseProcesses, PayersKilledMidPurchaseNeverPayTwice) {
  Provider prov;
  std::mt19937 rng(4127);
  std::map<std::string, int> found;
  const int runs = 20;
  for (int i = 0; i < runs; ++i) {
    const std::string task = "killed-" + std::to_string(i);
    auto first = prov.payer();
    ASSERT_TRUE(prov.cmd(*first, "prepare", task).starts_with("prepared ")) << task;
    // Sent without waiting for an answer, so that the kill can land while the purchase is running.
    first->child.send("purchase " + std::to_string(prov.node->node_id()) + " " + task);
    // The delay is 0 to 39,999 microseconds. The seed fixes the sequence of delays, but the step
    // each kill interrupts still depends on scheduling.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40'000));
    first->child.kill();
    auto doc = prov.store();
    // Each round may add one attempt only: after round 3 the store holds 4. A retry that opened a
    // second attempt for its task would break this count in the next round.
    ASSERT_EQ(doc.attempts.size(), static_cast<size_t>(i + 1));
    auto left_it = doc.attempts.find(PurchaseKey{caller_key().entity_id().to_hex(), prov.node->node_id(), task}.text());
    ASSERT_NE(left_it, doc.attempts.end()) << task;
    const PurchaseAttempt& left = left_it->second;
    const std::string state(left.state.name());
    ++found[state];
    EXPECT_TRUE(state == "quoted" || state == "paying" || state == "paid" || state == "unknown") << task << ": " << state;
    // An attempt marked as paying must already have its payload on disk, so a restarted payer can
    // present that same payload. Signing a fresh one would give the quote two payloads and fail
    // the check after the loop.
    if (state == "paying") {
      EXPECT_TRUE(left.payload_bytes) << task;
    }

    auto second = prov.payer();
    // The second process knows nothing of the first except what the shared directory holds. It
    // must also answer "paid" when the killed payer had already finished.
    const std::string answer = prov.cmd(*second, "purchase", task);
    EXPECT_EQ(prov.status_of(answer), "paid") << task << ": " << answer;
    second->child.quit();
  }
  // One payload per quote, each settled once, every attempt paid.
  auto by_quote = prov.paid->payloads_by_quote();
  EXPECT_EQ(by_quote.size(), static_cast<size_t>(runs));
  for (const auto& [qid, payloads] : by_quote) EXPECT_EQ(payloads.size(), 1u) << qid;
  auto settles = prov.paid->facilitator->settles();
  EXPECT_EQ(settles.size(), static_cast<size_t>(runs));
  for (const auto& [payload, n] : settles) EXPECT_EQ(n, 1);
  for (const auto& [key, a] : prov.store().attempts) EXPECT_EQ(a.state.kind, PurchaseStateKind::Paid) << key;
  std::string seen;
  for (const auto& [s, n] : found) seen += s + "=" + std::to_string(n) + " ";
  // The spread of states is printed, not asserted, because it varies with timing.
  std::cout << "states left by the kills: " << seen << std::endl;
}

TEST(A2aPurchaseProcesses, TwoPayersOfOnePreparedAttemptSettleItOnce) {
  Provider prov;
  auto a = prov.payer();
  auto b = prov.payer();
  const int tasks = 6;
  for (int i = 0; i < tasks; ++i) {
    const std::string task = "shared-" + std::to_string(i);
    ASSERT_TRUE(prov.cmd(*a, "prepare", task).starts_with("prepared ")) << task;
    const std::string line = "purchase " + std::to_string(prov.node->node_id()) + " " + task;
    // Both requests go out before either answer is read, so the two purchases can overlap.
    a->child.send(line);
    b->child.send(line);
    const std::string from_a = a->child.answer(), from_b = b->child.answer();
    EXPECT_EQ(prov.status_of(from_a), "paid") << from_a;
    // The whole JSON must match, not just the status: both payers have to report the same
    // purchase.
    EXPECT_EQ(from_a, from_b);
  }
  auto by_quote = prov.paid->payloads_by_quote();
  EXPECT_EQ(by_quote.size(), static_cast<size_t>(tasks));
  for (const auto& [qid, payloads] : by_quote) EXPECT_EQ(payloads.size(), 1u) << qid;
  // Every loser gave its hold back: the day counts one payment per task.
  auto spend = load_store<SpendPolicyFile>(prov.dir / "spend.json").value();
  ASSERT_EQ(spend.counters.size(), 1u);
  // Six tasks at 1000 each give "6000". A hold left behind by a losing payer would raise the sum
  // and leave an extra reservation.
  EXPECT_EQ(spend.counters.begin()->second, std::to_string(1000 * tasks));
  EXPECT_EQ(spend.reservations.size(), static_cast<size_t>(tasks));
  a->child.quit();
  b->child.quit();
}

TEST(A2aPurchaseProcesses, FourPayersSpendAgainstOneDailyBudget) {
  Provider prov;
  SpendPolicyFile policy;
  // Room for 15 purchases of 1000, while the four payers will try 40.
  policy.defaults.max_per_day = u128(15 * 1000);
  ASSERT_TRUE(save_store(prov.dir / "spend.json", policy));
  std::vector<std::unique_ptr<Payer>> payers;
  for (int p = 0; p < 4; ++p) payers.push_back(prov.payer());
  auto task = [](int p, int i) { return "budget-" + std::to_string(p) + "-" + std::to_string(i); };
  // All 40 attempts are prepared up front, so the threads below compete only over spending.
  for (int p = 0; p < 4; ++p) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(prov.cmd(*payers[p], "prepare", task(p, i)).starts_with("prepared "));
  }
  // One map per thread, so counting needs no lock; the maps are merged after the joins.
  std::vector<std::map<std::string, int>> statuses(4);
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < 10; ++i) ++statuses[p][prov.status_of(prov.cmd(*payers[p], "purchase", task(p, i)))];
    });
  }
  for (auto& t : threads) t.join();
  std::map<std::string, int> all;
  for (const auto& s : statuses)
    for (const auto& [k, n] : s) all[k] += n;
  // Which payer gets through is left open; only the totals are fixed, 15 paid and 40 - 15 = 25
  // held for approval.
  EXPECT_EQ(all["paid"], 15);
  EXPECT_EQ(all["requires_payment_approval"], 25);
  auto spend = load_store<SpendPolicyFile>(prov.dir / "spend.json").value();
  ASSERT_EQ(spend.counters.size(), 1u);
  EXPECT_EQ(spend.counters.begin()->second, "15000");
  EXPECT_EQ(prov.paid->facilitator->settles().size(), 15u);
  for (auto& p : payers) p->child.quit();
}

}  // namespace
}  // namespace orv::payments::flow
