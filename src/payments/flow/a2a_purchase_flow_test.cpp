// The paid A2A purchase between real nodes over loopback UDP: prepare,
// purchase and submit on the main road and again, concurrent purchases of
// one attempt, approvals, stale and live payment leases, a lost pay reply
// resent byte for byte, and the operator's resolutions.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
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
  // Atomic, so calls that overlap are counted without a lock. One object is shared by the counting
  // transport and the counting channel of a flow, and the test keeps its own pointer to read the
  // totals.
  std::atomic<int> prepares{0}, submits{0}, quotes{0}, pays{0};
};

// Passes the flow's calls on, counting them.
class CountingTransport final : public A2aPurchaseTransport {
 public:
  CountingTransport(std::shared_ptr<A2aPurchaseTransport> inner, std::shared_ptr<Counts> n)
      : inner_(std::move(inner)), n_(std::move(n)) {}
  asio::awaitable<Result<a2a::PrepareReply, a2a::A2aClientError>> prepare(a2a::TaskBrief b, uint64_t node) override {
    // Counted before the call is passed on, so a call that fails, or never gets its answer, counts
    // as well.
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

// The same wrapper for quotes and pay calls. `pays` counts what the flow sends, not what was
// settled; tests that care about settlement ask the provider's facilitator instead.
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
  // Wraps whatever transport and channel the Parts already hold, so it has to run after those are
  // filled in and before the flow is built from them. The old pointer is read before the
  // assignment, which leaves the real one inside the wrapper.
  return [n, slice](A2aPurchaseFlow::Parts& p) {
    p.transport = std::make_shared<CountingTransport>(p.transport, n);
    p.payments = std::make_shared<CountingChannel>(p.payments, n);
    p.wait_slice = slice;
  };
}

// What a test does to the provider's prepare answers: hold the first call
// at the provider a while (telling `at_provider`), answer it `first`
// instead of asking, and rewrite every reservation with `edit`.
struct PrepareScript {
  // Counts the calls that reach the transport, including the one answered by `first` without
  // asking the provider.
  std::atomic<int> calls{0};
  std::chrono::milliseconds hold_first{0};
  std::function<void()> at_provider;
  std::optional<a2a::PrepareReply> first;
  // Looked up again on each call through the shared script, so a test can replace it between
  // prepares after the flow has been built.
  std::function<void(a2a::AdmissionReservation&)> edit;
};

// Sits between the flow and the real transport and acts out a PrepareScript. Submissions pass
// through untouched.
class ScriptedPrepares final : public A2aPurchaseTransport {
 public:
  ScriptedPrepares(std::shared_ptr<A2aPurchaseTransport> inner, std::shared_ptr<PrepareScript> s)
      : inner_(std::move(inner)), s_(std::move(s)) {}
  asio::awaitable<Result<a2a::PrepareReply, a2a::A2aClientError>> prepare(a2a::TaskBrief b, uint64_t node) override {
    // The atomic increment gives the number 1 to a single call even when two arrive together. The
    // order inside matters: the test is told first and the hold follows, so whatever the test
    // starts on that signal falls within the hold.
    if (++s_->calls == 1) {
      if (s_->at_provider) s_->at_provider();
      if (s_->hold_first.count() > 0) co_await sleep_for(s_->hold_first);
      if (s_->first) co_return *s_->first;
    }
    auto r = co_await inner_->prepare(std::move(b), node);
    // Edits the reply on its way back to the caller, so the flow sees a reservation that differs
    // from the one the provider issued. Errors and replies of another kind, such as busy, are left
    // as they are.
    if (r && r->kind == a2a::PrepareReply::Kind::Reservation && s_->edit) s_->edit(r->reservation);
    co_return r;
  }
  asio::awaitable<Result<a2a::TaskAck, a2a::A2aClientError>> submit_task(PreparedTask t, TaskPaymentProof p) override {
    co_return co_await inner_->submit_task(std::move(t), std::move(p));
  }

 private:
  std::shared_ptr<A2aPurchaseTransport> inner_;
  std::shared_ptr<PrepareScript> s_;
};

std::function<void(A2aPurchaseFlow::Parts&)> scripted(std::shared_ptr<PrepareScript> s) {
  return [s](A2aPurchaseFlow::Parts& p) { p.transport = std::make_shared<ScriptedPrepares>(p.transport, s); };
}

PreparedTask prepared_of(const Result<PrepareResult, PrepareError>& r) {
  // Throws because gtest's ASSERT macros work only in functions returning void. An exception that
  // escapes a test body is reported by gtest as a failure of that test, with the prepare error as
  // its text.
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
  // This ties the quote to the reservation: the quote's input hash is the reservation's purchase
  // hash, so paying this quote pays for this admission and no other.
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
  // Still one call of each kind after two prepares: the second was answered from the stored
  // attempt.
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
  // Comparing the whole JSON covers the status, quote id, proof and billing in one step, as far as
  // the verb's answer shows them.
  EXPECT_EQ(second.to_json("task-1"), paid.to_json("task-1"));
  EXPECT_EQ(c->pays.load(), 1);
  EXPECT_EQ(m.provider->pay_records().size(), 1u);

  auto submitted = m.submit(prepared);
  ASSERT_EQ(submitted.kind, SubmitOutcome::Kind::Accepted) << submitted.to_json("task-1");
  EXPECT_EQ(submitted.task_id, "task-1");
  EXPECT_EQ(submitted.to_json("task-1"), R"({"status":"accepted","task_id":"task-1"})");
  EXPECT_EQ(m.attempt("task-1")->state.kind, K::Submitted);
  // Acceptance and execution are separate steps at the provider, so the run is polled for instead
  // of being expected as soon as submit returns.
  EXPECT_TRUE(eventually([&] { return m.provider->executor->runs_of("task-1") == 1; }));
  auto again_submitted = m.submit(prepared);
  EXPECT_EQ(again_submitted.to_json("task-1"), submitted.to_json("task-1"));
  // The attempt was already Submitted, so the second submit gave the same answer without reaching
  // the provider.
  EXPECT_EQ(c->submits.load(), 1);
  // The provider's engine settled the one payload once.
  auto settles = m.provider->facilitator->settles();
  ASSERT_EQ(settles.size(), 1u);
  EXPECT_EQ(settles.begin()->second, 1);
  // A purchase after the submission: the stored outcome, nothing sent.
  auto after = m.purchase(prepared);
  // Once submitted, the attempt no longer answers a purchase with its proof: the outcome is Failed
  // and not retryable, though it still names the quote. The task was paid for, so callers must not
  // read this status as money not spent.
  EXPECT_EQ(after.to_json("task-1"), std::string(R"({"message":"task task-1 was already submitted","quote_id":")") +
                                         quote->quote_id + R"(","retryable":false,"status":"failed","task_id":"task-1"})");
}

TEST(PaidA2aPurchase, ConcurrentPurchasesOfOneAttemptSendOnePayload) {
  PaidA2a m;
  const PreparedTask prepared = prepared_of(m.prepare("race"));
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates. The results are read only after every join.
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
  // Six purchases may reach the payment step, but the provider must have seen one quote with one
  // distinct payload. A second payload for the same quote would be a second authorization to
  // spend.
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
  // Taking the pricing terms away is what makes the offer free in the flow's eyes.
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
  auto first = m.prepare("t");
  ASSERT_TRUE(first) << first.error().to_string();
  // Caller, provider node and task id are the same, so this lands on the same key, but the prompt
  // changes what the attempt commits to. The flow refuses instead of replacing the first attempt
  // or handing back its quote.
  auto conflict = m.prepare("t", "another prompt");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "purchase attempt for " + m.flow->key_for(m.target(), "t").text() +
                                              " commits to different work");
  // A quote that expired at exactly now is prepared afresh, one generation up.
  auto a = m.attempt("t").value();
  // Tests both sides of the boundary. One nanosecond before `quote_expires_at_ns` the stored quote
  // is still handed back; at that exact value it counts as expired. The quote is therefore valid
  // while now < expiry.
  m.clock->set_wall_ns(*a.quote_expires_at_ns - 1);
  EXPECT_TRUE(m.prepare("t")->existing);
  m.clock->set_wall_ns(*a.quote_expires_at_ns);
  auto fresh = m.prepare("t");
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_FALSE(fresh->existing);
  auto b = m.attempt("t").value();
  // The sequence number goes from 1 to 2 and the incarnation changes too, so an old generation
  // cannot be mistaken for the new one under the same key.
  EXPECT_EQ(b.generation.seq, 2u);
  EXPECT_NE(b.generation.incarnation, a.generation.incarnation);
  EXPECT_NE(b.quote_id, a.quote_id);
  // One quote for the first prepare of `t` and one after the expiry. The free offer, the wrong
  // revision, the conflicting brief and the still valid quote added none.
  EXPECT_EQ(c->quotes.load(), 2);
}

// A reservation that is not the one this purchase asked for is refused
// before any quote is asked for, and every failure after the claim gives
// the key back.
TEST(PaidA2aPurchase, APrepareChecksTheReservationAndFreesTheKeyOnFailure) {
  using PK = PrepareError::Kind;
  auto script = std::make_shared<PrepareScript>();
  PaidA2a m(PaymentProfile::DevTest, scripted(script));
  const std::string node = std::to_string(m.target());
  // Room for the longest case: `0x`, sixteen hexadecimal digits and the terminating zero are 19
  // characters.
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(m.target()));
  // Terms that only an eip155 signer could settle; the reservation is
  // rewritten to commit to them, as a provider announcing them would.
  a2a::A2aOffer evm = m.offer();
  {
    // Provider, capability and asset registry are those of the real provider, so the one thing
    // that stands in the way is that the accepted network has no signer here.
    PricingTerms t;
    t.provider = provider_key().entity_id();
    t.capability = a2a::task_capability(m.target(), kServiceId);
    t.accepts.push_back(orv::payments::testing::carried(
        R"({"scheme":"exact","network":"eip155:8453","amount":"1","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",)"
        R"("payTo":"0x0000000000000000000000000000000000000001","maxTimeoutSeconds":60})"));
    t.asset_registry = m.provider->state->engine->registry_ref();
    evm.pricing_terms = json::to_string(t.serialize());
  }
  using Edit = std::function<void(a2a::AdmissionReservation&, const a2a::TaskBrief&)>;
  struct Case {
    std::string name;
    // Each case brings its own offer, because the last one needs terms the fixture's provider does
    // not announce.
    a2a::A2aOffer offer;
    Edit edit;
    std::string want;  // empty: the reservation passes its checks
  };
  const std::string mismatch = "provider reservation does not match this purchase: ";
  // The position in this list becomes the task id, `c0`, `c1` and so on, and the first case's
  // expected text names `c0`. Putting another case before it means changing that text.
  const std::vector<Case> cases = {
      {"another task", m.offer(), [](auto& r, auto&) { r.task_id = "other"; },
       mismatch + "reservation is for task other, this brief is c0"},
      {"another commitment", m.offer(), [](auto& r, auto&) { r.commitment = std::string(64, '0'); },
       mismatch + "the provider admitted a different commitment than this offer + brief"},
      {"another purchase hash", m.offer(), [](auto& r, auto&) { r.purchase_hash = std::string(64, '0'); },
       mismatch + "the reservation's purchase hash is not the one its admission id and commitment imply"},
      {"another node", m.offer(), [](auto& r, auto&) { r.capability = "1/orv.a2a.task/summarise"; },
       mismatch + "reservation capability 1/orv.a2a.task/summarise is not node " + node + "'s orv.a2a.task/summarise"},
      {"another service", m.offer(), [&](auto& r, auto&) { r.capability = node + "/orv.a2a.task/other"; },
       mismatch + "reservation capability " + node + "/orv.a2a.task/other is not node " + node +
           "'s orv.a2a.task/summarise"},
      {"node id in hexadecimal", m.offer(),
       [&](auto& r, auto&) { r.capability = std::string(hex) + "/orv.a2a.task/summarise"; }, ""},
      // Only the node id before the first slash and the ending are checked.
      {"more between node and service", m.offer(),
       [&](auto& r, auto&) { r.capability = node + "/x/orv.a2a.task/summarise"; }, ""},
      {"nothing settleable", evm,
       [&](auto& r, const a2a::TaskBrief& b) {
         // The provider committed to its own offer, so this reservation would fail the commitment
         // check. Recomputing the commitment from `evm` and the brief, and then the purchase hash
         // from that commitment, gets it past both checks, and the failure comes from choosing a
         // payment entry. The order counts: the hash takes the new commitment as input.
         r.commitment = a2a::compute_commitment(evm, b);
         r.purchase_hash = a2a::compute_purchase_hash(r.admission_id, r.commitment);
       },
       "quoting the reservation failed: no settleable accepts[] entry: terms offer [\"(exact, eip155:8453)\"]; this "
       "caller settles mock:* always and exact/eip155 when a signer is configured"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const a2a::TaskBrief brief = paid_brief("c" + std::to_string(i));
    // Captures the case and the brief by reference. That holds because `block_on` finishes the
    // prepare within the same pass of the loop, and the next pass installs a new edit before it
    // prepares.
    script->edit = [&](a2a::AdmissionReservation& r) { c.edit(r, brief); };
    auto r = m.rt.block_on(m.flow->prepare(m.target(), c.offer, brief));
    if (c.want.empty()) {
      // Asks only that the reservation check lets the edit through. A later step may still refuse
      // it, so an error of another kind passes too. The message reads `r.error()` only when the
      // expectation fails, and then `r` does hold an error.
      EXPECT_TRUE(r || r.error().kind != PK::ReservationMismatch) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.want) << c.name;
    }
    if (!r) {
      // Checked for every case that ended in an error, whichever step refused it: no live attempt
      // may remain, or the caller could not prepare this task id again.
      EXPECT_FALSE(m.attempt(brief.task_id)) << c.name << ": the failed prepare kept the key";
    }
  }
}

// Of two prepares of one key, one asks the provider while the other waits
// for it: it answers the stored reservation and quote, or, when the first
// failed and gave the key back, claims the key itself.
TEST(PaidA2aPurchase, ConcurrentPreparesOfOneKeyShareOneProviderCall) {
  for (const bool first_fails : {false, true}) {
    const std::string name = first_fails ? "first fails" : "first succeeds";
    auto script = std::make_shared<PrepareScript>();
    // Keeps the first prepare in flight long enough for the second to start and find the key
    // claimed.
    script->hold_first = std::chrono::milliseconds(300);
    if (first_fails) script->first = a2a::PrepareReply::busy();
    std::promise<void> reached;
    // A promise can be set only once, and the script calls this for call 1 alone. That matters in
    // the failing pass, where a second call reaches the transport as well.
    script->at_provider = [&] { reached.set_value(); };
    PaidA2a m(PaymentProfile::DevTest, [script](A2aPurchaseFlow::Parts& p) {
      scripted(script)(p);
      // A slice this long: the waiting call is woken by the other's notice.
      p.wait_slice = std::chrono::seconds(30);
    });
    // Begins as an error and is overwritten by the thread; it is read only after the join.
    Result<PrepareResult, PrepareError> first = fail(PrepareError{});
    std::thread t([&] { first = m.prepare("k"); });
    // By the time the first call is at the transport it has claimed the key, so the prepare below
    // meets a claim in progress and not an empty store.
    reached.get_future().wait();
    auto second = m.prepare("k");
    t.join();
    ASSERT_TRUE(second) << name << ": " << second.error().to_string();
    if (first_fails) {
      ASSERT_FALSE(first) << name;
      EXPECT_EQ(first.error().to_string(), "provider is at capacity for this service") << name;
      EXPECT_FALSE(second->existing) << name;
      // Two calls: the one answered busy, and the second caller's own after it took over the freed
      // key. `existing` is false because it made the reservation itself.
      EXPECT_EQ(script->calls.load(), 2) << name;
    } else {
      ASSERT_TRUE(first) << name << ": " << first.error().to_string();
      EXPECT_TRUE(second->existing) << name;
      EXPECT_EQ(second->prepared, first->prepared) << name;
      EXPECT_EQ(second->quote_bytes, first->quote_bytes) << name;
      EXPECT_EQ(script->calls.load(), 1) << name;
    }
    auto a = m.attempt("k");
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->state.kind, K::Quoted) << name;
    // Generation 1 in both passes: a claim that is given back leaves no trace in the numbering,
    // unlike an expired or refused attempt, whose successor gets 2.
    EXPECT_EQ(a->generation.seq, 1u) << name;
  }
}

TEST(PaidA2aPurchase, AnExpiredStoredQuoteIsRefusedUnexposed) {
  PaidA2a m;
  const PreparedTask prepared = prepared_of(m.prepare("late"));
  auto a = m.attempt("late").value();
  // At the exact expiry, the same boundary that prepare uses. The refusal comes before a payload
  // leaves the caller, so `funds_ambiguous` is false and the attempt closes as RefusedUnexposed.
  m.clock->set_wall_ns(*a.quote_expires_at_ns);
  auto o = m.purchase(prepared);
  EXPECT_EQ(o.to_json("late"), R"({"funds_ambiguous":false,"policy_reason":"the stored quote expired before it was )"
                               R"(paid; prepare again","quote_id":")" +
                                   *a.quote_id + R"(","status":"denied","task_id":"late"})");
  EXPECT_EQ(m.attempt("late")->state.kind, K::RefusedUnexposed);
  EXPECT_TRUE(m.provider->pay_records().empty());
  // The key is open again: a fresh prepare starts generation 2.
  auto late = m.prepare("late");
  ASSERT_TRUE(late) << late.error().to_string();
  EXPECT_EQ(m.attempt("late")->generation.seq, 2u);
}

TEST(PaidA2aPurchase, ProductionHoldsForApprovalThenPaysOrRefuses) {
  PaidA2a m(PaymentProfile::Production);
  const PreparedTask held = prepared_of(m.prepare("held"));
  const std::string qid = *m.attempt("held")->quote_id;
  auto o = m.purchase(held);
  ASSERT_EQ(o.kind, OK::RequiresApproval) << o.to_json("held");
  EXPECT_EQ(m.attempt("held")->state.kind, K::AwaitingApproval);
  // Asking again while the approval is pending changes nothing and pays nothing; the caller gets
  // the hold back with the quote id an operator needs.
  o = m.purchase(held);
  EXPECT_EQ(o.to_json("held"), R"({"approve_hint":"approve quote )" + qid +
                                   R"j( via the payments consent API (operator surface)","policy_reason":"this purchase )j"
                                   R"(is held for operator approval","quote_id":")" +
                                   qid + R"(","status":"requires_payment_approval","task_id":"held"})");
  // Points at the same spend file the flow's policy uses, which is how the operator's decision
  // reaches the next purchase.
  const OperatorContext op{m.dir / "spend.json", std::nullopt};
  const std::string approved = m.rt.block_on(approve_payment(op, qid));
  EXPECT_EQ(approved, R"({"changed":true,"quote_id":")" + qid + R"(","status":"ok"})");
  // Approving does not pay by itself. The caller has to purchase again, and this call finds the
  // approval and goes through.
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
  // The refusal is stored with the attempt, so a repeat gives the same answer word for word.
  EXPECT_EQ(m.purchase(rejected).to_json("rejected"), o.to_json("rejected"));
  EXPECT_EQ(m.attempt("rejected")->state.kind, K::RefusedUnexposed);
  // The single record belongs to `held`; the rejected purchase never reached the provider.
  EXPECT_EQ(m.provider->pay_records().size(), 1u);
}

TEST(PaidA2aPurchase, StaleAndLivePaymentLeases) {
  auto c = std::make_shared<Counts>();
  PaidA2a m(PaymentProfile::DevTest, counted(c, std::chrono::milliseconds(20)));
  // A paying attempt without a payload, its lease taken `age` ago.
  auto crafted = [&](const std::string& task, uint64_t age) {
    // Makes a real attempt first and then rewrites its state in the store document, as if another
    // caller had taken the lease and stopped before recording a payload. No flow call runs between
    // loading and saving, so no other write is lost.
    const PreparedTask t = prepared_of(m.prepare(task));
    auto doc = m.store_doc();
    PurchaseAttempt& a = doc.attempts.at(m.flow->key_for(m.target(), task).text());
    a.state = PurchaseState::paying("someone-else", m.clock->wall_ns() - age);
    m.save_doc(doc);
    return t;
  };
  // One second over the 120 s limit: the lease counts as abandoned, so this caller takes it over
  // and pays.
  const PreparedTask stale = crafted("stale", 121 * kSec);
  auto o = m.purchase(stale);
  ASSERT_EQ(o.kind, OK::Paid) << o.to_json("stale");

  const PreparedTask live = crafted("live", 10 * kSec);
  // Real time, not the fixture's clock: the flow's waits really pass, while `m.clock` moves only
  // when a test sets it.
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
  // Only the stale attempt was paid; the two with live leases sent nothing.
  EXPECT_EQ(c->pays.load(), 1);
}

TEST(PaidA2aPurchase, ALostPayReplyIsUnknownAndTheStoredPayloadIsResentByteForByte) {
  PaidA2a m;
  // Shortens the wait for the reply that will never come, so the test takes about two seconds to
  // reach Unknown.
  m.pay_client->set_call_timeout(std::chrono::seconds(2));
  const PreparedTask prepared = prepared_of(m.prepare("lost"));
  // The provider settles, then its reply never reaches the payer.
  std::atomic<bool> once{true};
  m.provider->after_pay = [&] {
    // The hook runs on every pay, and `exchange` lets only the first one cut the link. Otherwise
    // the resend would lose its reply too.
    if (once.exchange(false)) m.drop_to_payer->store(true);
  };
  auto o = m.purchase(prepared);
  ASSERT_EQ(o.kind, OK::Unknown) << o.to_json("lost");
  auto a = m.attempt("lost").value();
  // Unknown, not failed: the payload went out and may have settled, as here it did. It stays in
  // the attempt, because writing a new one could pay a second time.
  EXPECT_EQ(a.state.kind, K::Unknown);
  ASSERT_TRUE(a.payload_bytes);
  m.drop_to_payer->store(false);

  o = m.purchase(prepared);
  ASSERT_EQ(o.kind, OK::Paid) << o.to_json("lost");
  auto records = m.provider->pay_records();
  // The provider saw the payment twice with identical bytes, equal to the stored payload, yet
  // settled it once. Resending is harmless only because nothing in the payload changes.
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
