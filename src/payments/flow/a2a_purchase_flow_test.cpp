// The paid A2A purchase between real nodes over loopback UDP: prepare,
// purchase and submit on the main road and again, concurrent purchases of
// one attempt, approvals, stale and live payment leases, a lost pay reply
// resent byte for byte, and the operator's resolutions.
#include <gtest/gtest.h>

#include <thread>

#include "common/base64.h"
#include "payments/flow/a2a_purchase_fixture.h"

namespace orv::payments::flow {
namespace {

using namespace orv::payments::flow::fixture;
using K = PurchaseStateKind;
using OK = PurchaseOutcome::Kind;

// How many provider calls of each kind the flow made.
struct Counts {
  std::atomic<int> prepares{0}, submits{0}, quotes{0}, pays{0};
};

// Passes the flow's calls on, counting them.
class CountingTransport final : public A2aPurchaseTransport {
 public:
  CountingTransport(std::shared_ptr<A2aPurchaseTransport> inner, std::shared_ptr<Counts> n)
      : inner_(std::move(inner)), n_(std::move(n)) {}
  asio::awaitable<Result<a2a::PrepareReply, a2a::A2aClientError>> prepare(a2a::TaskBrief b, uint64_t node) override {
    ++n_->prepares;
    co_return co_await inner_->prepare(std::move(b), node);
  }
  asio::awaitable<Result<a2a::TaskAck, a2a::A2aClientError>> submit_task(PreparedTask t, TaskPaymentProof p) override {
    ++n_->submits;
    co_return co_await inner_->submit_task(std::move(t), std::move(p));
  }

 private:
  std::shared_ptr<A2aPurchaseTransport> inner_;
  std::shared_ptr<Counts> n_;
};

class CountingChannel final : public PaymentChannel {
 public:
  CountingChannel(std::shared_ptr<PaymentChannel> inner, std::shared_ptr<Counts> n)
      : inner_(std::move(inner)), n_(std::move(n)) {}
  asio::awaitable<Result<std::string, PayClientError>> request_quote(EntityId c, EntityId p, std::string cap,
                                                                     std::string t,
                                                                     std::optional<std::string> in) override {
    ++n_->quotes;
    co_return co_await inner_->request_quote(c, p, std::move(cap), std::move(t), std::move(in));
  }
  asio::awaitable<Result<PayResponse, PayClientError>> pay(std::string q, std::string p) override {
    ++n_->pays;
    co_return co_await inner_->pay(std::move(q), std::move(p));
  }

 private:
  std::shared_ptr<PaymentChannel> inner_;
  std::shared_ptr<Counts> n_;
};

// The flow's calls counted in `n`; waits of `slice`.
std::function<void(A2aPurchaseFlow::Parts&)> counted(std::shared_ptr<Counts> n,
                                                     std::chrono::milliseconds slice = std::chrono::milliseconds(250)) {
  return [n, slice](A2aPurchaseFlow::Parts& p) {
    p.transport = std::make_shared<CountingTransport>(p.transport, n);
    p.payments = std::make_shared<CountingChannel>(p.payments, n);
    p.wait_slice = slice;
  };
}

PreparedTask prepared_of(const Result<PrepareResult, PrepareError>& r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return r->prepared;
}

TEST(PaidA2aPurchase, PrepareThenPurchaseThenSubmitOnceEach) {
  auto c = std::make_shared<Counts>();
  PaidA2a m(PaymentProfile::DevTest, counted(c));
  auto first = m.prepare("task-1");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(first->existing);
  const PreparedTask prepared = first->prepared;
  EXPECT_EQ(prepared.provider_node, m.target());
  EXPECT_EQ(prepared.brief, paid_brief("task-1"));
  EXPECT_EQ(prepared.offer_hash, a2a::compute_offer_hash(m.offer()));
  EXPECT_EQ(prepared.reservation.capability, a2a::task_capability(m.target(), kServiceId));
  auto quote = PaymentQuote::parse_and_verify(std::string(first->quote_bytes.begin(), first->quote_bytes.end()));
  ASSERT_TRUE(quote) << quote.error().to_string();
  EXPECT_EQ(quote->input_hash, prepared.reservation.purchase_hash);
  EXPECT_EQ(quote->caller, caller_key().entity_id());
  auto a = m.attempt("task-1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state.kind, K::Quoted);
  EXPECT_EQ(a->generation.seq, 1u);
  EXPECT_EQ(a->quote_id, quote->quote_id);
  EXPECT_EQ(a->quote_expires_at_ns, quote->expires_at_ns);

  // A second prepare of the live quote asks the provider nothing.
  auto again = m.prepare("task-1");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->existing);
  EXPECT_EQ(again->prepared, prepared);
  EXPECT_EQ(again->quote_bytes, first->quote_bytes);
  EXPECT_EQ(c->prepares.load(), 1);
  EXPECT_EQ(c->quotes.load(), 1);

  auto paid = m.purchase(prepared);
  ASSERT_EQ(paid.kind, OK::Paid) << paid.to_json("task-1");
  EXPECT_EQ(paid.quote_id, quote->quote_id);
  EXPECT_EQ(paid.proof.quote_id, quote->quote_id);
  EXPECT_EQ(paid.proof.binding_sig.size(), 64u);
  ASSERT_TRUE(paid.billing.is_object());
  EXPECT_TRUE(paid.billing.find("billing_event")->is_string()) << json::to_string(paid.billing);
  EXPECT_EQ(*paid.billing.find("quote_id"), json::Value(quote->quote_id));
  EXPECT_EQ(c->pays.load(), 1);
  a = m.attempt("task-1");
  ASSERT_TRUE(a->payload_bytes);
  EXPECT_EQ(a->state.kind, K::Paid);

  // Buying again answers the stored proof and sends nothing.
  auto second = m.purchase(prepared);
  EXPECT_EQ(second.to_json("task-1"), paid.to_json("task-1"));
  EXPECT_EQ(c->pays.load(), 1);
  EXPECT_EQ(m.provider->pay_records().size(), 1u);

  auto submitted = m.submit(prepared);
  ASSERT_EQ(submitted.kind, SubmitOutcome::Kind::Accepted) << submitted.to_json("task-1");
  EXPECT_EQ(submitted.task_id, "task-1");
  EXPECT_EQ(submitted.to_json("task-1"), R"({"status":"accepted","task_id":"task-1"})");
  EXPECT_EQ(m.attempt("task-1")->state.kind, K::Submitted);
  EXPECT_TRUE(eventually([&] { return m.provider->executor->runs_of("task-1") == 1; }));
  auto again_submitted = m.submit(prepared);
  EXPECT_EQ(again_submitted.to_json("task-1"), submitted.to_json("task-1"));
  EXPECT_EQ(c->submits.load(), 1);
  // The provider's engine settled the one payload once.
  auto settles = m.provider->facilitator->settles();
  ASSERT_EQ(settles.size(), 1u);
  EXPECT_EQ(settles.begin()->second, 1);
  // A purchase after the submission: the stored outcome, nothing sent.
  auto after = m.purchase(prepared);
  EXPECT_EQ(after.to_json("task-1"), std::string(R"({"message":"task task-1 was already submitted","quote_id":")") +
                                         quote->quote_id + R"(","retryable":false,"status":"failed","task_id":"task-1"})");
}

TEST(PaidA2aPurchase, ConcurrentPurchasesOfOneAttemptSendOnePayload) {
  PaidA2a m;
  const PreparedTask prepared = prepared_of(m.prepare("race"));
  std::vector<PurchaseOutcome> outs(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&, i] { outs[i] = m.purchase(prepared); });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outs) {
    ASSERT_EQ(o.kind, OK::Paid) << o.to_json("race");
    EXPECT_EQ(o.to_json("race"), outs[0].to_json("race"));
  }
  auto by_quote = m.provider->payloads_by_quote();
  ASSERT_EQ(by_quote.size(), 1u);
  EXPECT_EQ(by_quote.begin()->second.size(), 1u);
  // The losers gave their holds back: one reservation is counted today.
  auto spend = load_store<SpendPolicyFile>(m.dir / "spend.json").value();
  ASSERT_EQ(spend.counters.size(), 1u);
  EXPECT_EQ(spend.counters.begin()->second, "1000");
}

TEST(PaidA2aPurchase, PrepareRefusalsAndReincarnation) {
  auto c = std::make_shared<Counts>();
  PaidA2a m(PaymentProfile::DevTest, counted(c));
  // A free offer is refused before any store access.
  a2a::A2aOffer free = m.offer();
  free.pricing_terms.reset();
  auto r = m.rt.block_on(m.flow->prepare(m.target(), free, paid_brief("free")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "service summarise is free — submit it directly, there is nothing to purchase");
  EXPECT_FALSE(std::filesystem::exists(m.dir / "purchases.json"));
  // A brief naming another revision.
  a2a::TaskBrief other = paid_brief("rev");
  other.revision = "r2";
  r = m.rt.block_on(m.flow->prepare(m.target(), m.offer(), other));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "provider rejected the brief: brief names service summarise/r2 but this offer is "
                                   "summarise/r1");
  // The same task id with another brief is other work.
  ASSERT_TRUE(m.prepare("t"));
  auto conflict = m.prepare("t", "another prompt");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "purchase attempt for " + m.flow->key_for(m.target(), "t").text() +
                                              " commits to different work");
  // A quote that expired at exactly now is prepared afresh, one generation up.
  auto a = m.attempt("t").value();
  m.clock->set_wall_ns(*a.quote_expires_at_ns - 1);
  EXPECT_TRUE(m.prepare("t")->existing);
  m.clock->set_wall_ns(*a.quote_expires_at_ns);
  auto fresh = m.prepare("t");
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_FALSE(fresh->existing);
  auto b = m.attempt("t").value();
  EXPECT_EQ(b.generation.seq, 2u);
  EXPECT_NE(b.generation.incarnation, a.generation.incarnation);
  EXPECT_NE(b.quote_id, a.quote_id);
  EXPECT_EQ(c->quotes.load(), 2);
}

TEST(PaidA2aPurchase, AnExpiredStoredQuoteIsRefusedUnexposed) {
  PaidA2a m;
  const PreparedTask prepared = prepared_of(m.prepare("late"));
  auto a = m.attempt("late").value();
  m.clock->set_wall_ns(*a.quote_expires_at_ns);
  auto o = m.purchase(prepared);
  EXPECT_EQ(o.to_json("late"), R"({"funds_ambiguous":false,"policy_reason":"the stored quote expired before it was )"
                               R"(paid; prepare again","quote_id":")" +
                                   *a.quote_id + R"(","status":"denied","task_id":"late"})");
  EXPECT_EQ(m.attempt("late")->state.kind, K::RefusedUnexposed);
  EXPECT_TRUE(m.provider->pay_records().empty());
  // The key is open again: a fresh prepare starts generation 2.
  ASSERT_TRUE(m.prepare("late"));
  EXPECT_EQ(m.attempt("late")->generation.seq, 2u);
}

TEST(PaidA2aPurchase, ProductionHoldsForApprovalThenPaysOrRefuses) {
  PaidA2a m(PaymentProfile::Production);
  const PreparedTask held = prepared_of(m.prepare("held"));
  const std::string qid = *m.attempt("held")->quote_id;
  auto o = m.purchase(held);
  ASSERT_EQ(o.kind, OK::RequiresApproval) << o.to_json("held");
  EXPECT_EQ(m.attempt("held")->state.kind, K::AwaitingApproval);
  o = m.purchase(held);
  EXPECT_EQ(o.to_json("held"), R"({"approve_hint":"approve quote )" + qid +
                                   R"j( via the payments consent API (operator surface)","policy_reason":"this purchase )j"
                                   R"(is held for operator approval","quote_id":")" +
                                   qid + R"(","status":"requires_payment_approval","task_id":"held"})");
  const OperatorContext op{m.dir / "spend.json", std::nullopt};
  const std::string approved = m.rt.block_on(approve_payment(op, qid));
  EXPECT_EQ(approved, R"({"changed":true,"quote_id":")" + qid + R"(","status":"ok"})");
  o = m.purchase(held);
  ASSERT_EQ(o.kind, OK::Paid) << o.to_json("held");
  // The approval is used up.
  EXPECT_FALSE(load_store<SpendPolicyFile>(m.dir / "spend.json").value().approvals.contains(qid));

  const PreparedTask rejected = prepared_of(m.prepare("rejected"));
  const std::string rq = *m.attempt("rejected")->quote_id;
  ASSERT_EQ(m.purchase(rejected).kind, OK::RequiresApproval);
  (void)m.rt.block_on(reject_payment(op, rq));
  o = m.purchase(rejected);
  EXPECT_EQ(o.to_json("rejected"), R"({"funds_ambiguous":false,"policy_reason":"the operator rejected this payment",)"
                                   R"("quote_id":")" +
                                       rq + R"(","status":"denied","task_id":"rejected"})");
  EXPECT_EQ(m.purchase(rejected).to_json("rejected"), o.to_json("rejected"));
  EXPECT_EQ(m.attempt("rejected")->state.kind, K::RefusedUnexposed);
  EXPECT_EQ(m.provider->pay_records().size(), 1u);
}

TEST(PaidA2aPurchase, StaleAndLivePaymentLeases) {
  auto c = std::make_shared<Counts>();
  PaidA2a m(PaymentProfile::DevTest, counted(c, std::chrono::milliseconds(20)));
  // A paying attempt without a payload, its lease taken `age` ago.
  auto crafted = [&](const std::string& task, uint64_t age) {
    const PreparedTask t = prepared_of(m.prepare(task));
    auto doc = m.store_doc();
    PurchaseAttempt& a = doc.attempts.at(m.flow->key_for(m.target(), task).text());
    a.state = PurchaseState::paying("someone-else", m.clock->wall_ns() - age);
    m.save_doc(doc);
    return t;
  };
  const PreparedTask stale = crafted("stale", 121 * kSec);
  auto o = m.purchase(stale);
  ASSERT_EQ(o.kind, OK::Paid) << o.to_json("stale");

  const PreparedTask live = crafted("live", 10 * kSec);
  const auto before = std::chrono::steady_clock::now();
  o = m.purchase(live);
  EXPECT_EQ(o.kind, OK::Failed);
  EXPECT_EQ(o.message, "another caller is authoring this purchase");
  EXPECT_TRUE(o.retryable);
  // Eight waits of one slice each.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(160));
  // Exactly 120 s is still live; a lease from the future is age 0.
  const PreparedTask edge = crafted("edge", 120 * kSec);
  EXPECT_EQ(m.purchase(edge).message, "another caller is authoring this purchase");
  EXPECT_EQ(c->pays.load(), 1);
}

TEST(PaidA2aPurchase, ALostPayReplyIsUnknownAndTheStoredPayloadIsResentByteForByte) {
  PaidA2a m;
  m.pay_client->set_call_timeout(std::chrono::seconds(2));
  const PreparedTask prepared = prepared_of(m.prepare("lost"));
  // The provider settles, then its reply never reaches the payer.
  std::atomic<bool> once{true};
  m.provider->after_pay = [&] {
    if (once.exchange(false)) m.drop_to_payer->store(true);
  };
  auto o = m.purchase(prepared);
  ASSERT_EQ(o.kind, OK::Unknown) << o.to_json("lost");
  auto a = m.attempt("lost").value();
  EXPECT_EQ(a.state.kind, K::Unknown);
  ASSERT_TRUE(a.payload_bytes);
  m.drop_to_payer->store(false);

  o = m.purchase(prepared);
  ASSERT_EQ(o.kind, OK::Paid) << o.to_json("lost");
  auto records = m.provider->pay_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].payload, records[1].payload);
  EXPECT_EQ(records[0].payload, std::string(a.payload_bytes->begin(), a.payload_bytes->end()));
  auto settles = m.provider->facilitator->settles();
  ASSERT_EQ(settles.size(), 1u);
  EXPECT_EQ(settles.begin()->second, 1);
  EXPECT_EQ(m.submit(prepared).kind, SubmitOutcome::Kind::Accepted);
}

}  // namespace
}  // namespace orv::payments::flow
