// The provider engine over the mock facilitator and a scripted one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "payments/billing_log.h"
#include "payments/mock_facilitator.h"
#include "payments/payment_engine.h"
#include "payments/test_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {
namespace {

using orv::testing::TempDir;
using orv::testing::TestRuntime;
using namespace testing;

// Nanosecond clock values. Later presentations in a test pass kNow + 1, kNow + 2 and so on, so
// time moves forward without coming near a quote's expiry.
constexpr uint64_t kIssued = 1'700'000'000'000'000'000ULL;
constexpr uint64_t kNow = kIssued + 1'000;

// A facilitator whose answers the test sets.
struct Scripted final : Facilitator {
  // Mutable because the facilitator interface is const, and atomic so that a count can be raised
  // by a coroutine on one thread and read by the test on another.
  mutable std::atomic<int> verifies{0}, settles{0};
  // A set error wins over `verdict` and `settlement`, and it stays in force until the test resets
  // it.
  std::optional<FacilitatorError> verify_error, settle_error;
  VerifyResponse verdict{true, {}, {}, {}};
  // By default each settlement echoes the quoted network and amount but reports the same
  // transaction, tx-1. Two quotes settled under this default therefore look like one transaction
  // used twice; a test that needs several settled quotes must give each its own id.
  std::function<SettlementResponse(const Carried<PaymentRequirements>&)> settlement = [](const auto& r) {
    return SettlementResponse{true, "tx-1", r.value.network, r.value.amount, "payer", {}, {}};
  };
  VerifierRef verifier() const override { return {std::nullopt, "scripted"}; }
  asio::awaitable<Result<VerifyResponse, FacilitatorError>> verify(const Carried<PaymentPayload>&,
                                                                   const Carried<PaymentRequirements>&) const override {
    // Counted before the error check, so a call that fails is counted too.
    ++verifies;
    if (verify_error) co_return fail(*verify_error);
    co_return verdict;
  }
  asio::awaitable<Result<SettlementResponse, FacilitatorError>> settle(const Carried<PaymentPayload>&,
                                                                       const Carried<PaymentRequirements>& r) const override {
    ++settles;
    if (settle_error) co_return fail(*settle_error);
    co_return settlement(r);
  }
};

// A new fixture is built for each test, so no state file or log carries over. `dir` is declared
// first and therefore destroyed last, after the runtime and the facilitator. `scripted` is kept
// here so that a test can change its answers between two presentations to the same engine.
struct EngineFixture : ::testing::Test {
  TempDir dir;
  TestRuntime rt{2};
  std::shared_ptr<Scripted> scripted = std::make_shared<Scripted>();
  // The identity and the registry both come from the provider key, so a quote issued under another
  // key is foreign to this engine. The state path is the same on each call, so engines made in one
  // test would share one state file.
  std::shared_ptr<PaymentEngine> engine(std::shared_ptr<const Facilitator> f, bool with_log = true) {
    EngineConfig c;
    c.identity = std::make_shared<const EntityKeypair>(provider_key());
    c.registry = AssetRegistry::builtin(provider_key().entity_id());
    c.facilitator = std::move(f);
    c.state_path = dir / "state.json";
    if (with_log) c.billing_log_path = dir / "logs" / "billing.jsonl";
    return PaymentEngine::create(std::move(c)).value();
  }
  // Presents the quote with its matching payload, rebuilt on each call; the engine takes a repeat
  // as the same payment. A refusal is an ordinary outcome with `reject` set, not an error. An
  // engine error fails the test and yields a default outcome, so tests that expect one call
  // verify_and_settle directly.
  SettleOutcome present(const PaymentEngine& e, const PaymentQuote& q, uint64_t now = kNow,
                        VerificationTier required = {}) {
    auto r = rt.block_on(e.verify_and_settle(q, mock_payload(q), required, now));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : SettleOutcome{};
  }
  // Reads the state from disk each time, so the checks see what was really written. A record
  // copied from it does not follow later presentations.
  EngineState state() { return load_store<EngineState>(dir / "state.json").value(); }
};

TEST_F(EngineFixture, ServesOnceBillsAndPublishes) {
  auto e = engine(std::make_shared<MockFacilitator>());
  auto q = signed_quote();
  auto first = present(*e, q);
  ASSERT_EQ(first.kind, SettleOutcome::Kind::Served);
  // The second presentation finds a served record and answers from it: the billing event is equal
  // to the first one, and the chain checked below still holds a single verification event.
  auto again = present(*e, q, kNow + 1);
  ASSERT_EQ(again.kind, SettleOutcome::Kind::Served);
  EXPECT_EQ(*again.billing, *first.billing);
  auto events = BillingLog::read_events(dir / "logs" / "billing.jsonl");
  ASSERT_TRUE(events) << events.error().to_string();
  // Reading collapses repeated events, so this counts distinct events rather than lines.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].transaction, mock_transaction_id(mock_payload(q).raw));
  struct stat st{};
  ::stat((dir / "logs" / "billing.jsonl").c_str(), &st);
  // The mask keeps only the permission bits: the log must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto s = state();
  ASSERT_TRUE(s.quotes.at(q.quote_id).billing_published);
  EXPECT_EQ(s.quotes.at(q.quote_id).chain.size(), 1u);
  // Writing, reading and writing again must give the same text, so a load and save cycle does not
  // alter the file.
  EXPECT_EQ(encode_store(*json::read<EngineState>(encode_store(s))), encode_store(s));
  // An expired, unknown quote is refused; the served one still answers.
  auto late = signed_quote("other");
  // Expiry is inclusive: with the default grace of 0, a quote presented at exactly expires_at_ns
  // is already too late.
  EXPECT_EQ(present(*e, late, late.expires_at_ns).reject.to_string(), "quote expired");
}

// Every event put in the log goes out on the engine's channel once, to those
// subscribed at the time; an event that could not be written goes to nobody,
// and a subscriber more than the channel's room behind loses the oldest.
TEST_F(EngineFixture, PublishedBillingEventsGoOutOnTheChannel) {
  auto e = engine(std::make_shared<MockFacilitator>());
  auto early = e->subscribe_billing();
  auto q = signed_quote();
  auto first = present(*e, q);
  ASSERT_EQ(first.kind, SettleOutcome::Kind::Served);
  // Subscribed after the first event went out. The second presentation finds the quote already
  // published and sends nothing, so this subscriber stays empty while `early` holds one event.
  auto late = e->subscribe_billing();
  ASSERT_EQ(present(*e, q, kNow + 1).kind, SettleOutcome::Kind::Served);  // already published
  auto got = early->try_next();
  ASSERT_TRUE(got.event);
  EXPECT_EQ(*got.event, *first.billing);
  EXPECT_EQ(got.lost, 0u);
  EXPECT_FALSE(early->try_next().event);
  EXPECT_FALSE(late->try_next().event);

  auto channel = std::make_shared<BillingBroadcast>();
  auto sub = channel->subscribe();
  // A directory at the log's path makes the append fail, which shows that sending depends on the
  // write: the subscriber must receive nothing.
  std::filesystem::create_directories(dir / "not-a-file");
  const BillingLog refused(dir / "not-a-file", channel);
  EXPECT_FALSE(rt.block_on(refused.append(*first.billing)));
  EXPECT_FALSE(sub->try_next().event);

  const BillingLog log(dir / "other.jsonl", channel);
  ASSERT_TRUE(rt.block_on(log.append(*first.billing)));
  // The append above has already sent one event, so the loop starts at 1 and sends kRoom + 5 more.
  // That makes kRoom + 6 in total, of which the oldest 6 are dropped.
  for (size_t i = 1; i < BillingBroadcast::kRoom + 6; ++i) channel->send(*first.billing);
  got = sub->try_next();
  EXPECT_EQ(got.lost, 6u);
  // The call that reports the loss may carry an event as well, so it is counted before the rest is
  // drained.
  size_t taken = got.event ? 1 : 0;
  while (sub->try_next().event) ++taken;
  EXPECT_EQ(taken, BillingBroadcast::kRoom);
}

// A crash in the middle of an append leaves a torn last line. Reading names
// it as a bad record until the next append, which cuts it off rather than
// gluing its own line to it (that line would be lost with it); a whole event
// that lost only its newline is read and kept.
TEST_F(EngineFixture, ATornLastLineIsNeitherReadNorGluedToTheNextAppend) {
  auto e = engine(std::make_shared<MockFacilitator>());
  ASSERT_EQ(present(*e, signed_quote()).kind, SettleOutcome::Kind::Served);
  const auto path = dir / "logs" / "billing.jsonl";
  std::string line;
  {
    std::ifstream in(path);
    // getline drops the newline, so `line` is the bare record and can itself serve as a tail that
    // lost only its newline.
    std::getline(in, line);
  }
  ASSERT_FALSE(line.empty());
  const BillingLog log(path);
  struct Case {
    const char* name;
    std::string tail;
    size_t events_after_append;
  };
  const Case cases[] = {
      {"cut inside the record", line.substr(0, line.size() / 2), 1},
      {"cut before its newline", line, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << line << "\n" << c.tail;
    auto before = BillingLog::read_events(path);
    if (c.tail == line) {
      ASSERT_TRUE(before) << before.error().to_string();
      EXPECT_EQ(before->size(), 1u);
    } else {
      ASSERT_FALSE(before);
      EXPECT_NE(before.error().to_string().find("holds an invalid record (line 2)"), std::string::npos)
          << before.error().to_string();
    }
    // The same event again: repeats collapse, so a kept tail and the new
    // line count once, and any glued garbage would fail the read.
    ASSERT_TRUE(log.append_blocking(line + "\n"));
    auto after = BillingLog::read_events(path);
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->size(), c.events_after_append);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.back(), '\n');
    // A kept tail gets its missing newline and the append adds a line of its own: first line, tail
    // and new line make 3. A torn tail is cut off, which leaves the first line and the new one, 2.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.tail == line ? 3 : 2);
  }
  // An unended line in the middle is still a bad record.
  std::ofstream(path, std::ios::trunc) << line.substr(0, 10) << "\n" << line << "\n";
  // One bad line fails the whole read, even with a good event after it. Only an unended last line
  // is treated as a torn append.
  EXPECT_FALSE(BillingLog::read_events(path));
}

TEST_F(EngineFixture, RefusesForeignQuotesAndMismatchedPayloads) {
  auto e = engine(scripted);
  auto q = signed_quote();
  // This quote is properly signed, but by the caller's key, so it is the issuer and not the
  // signature that gets it refused.
  auto foreign = build_quote(caller_key().entity_id(), caller_key().entity_id(), "cap", std::nullopt, q.requirements,
                             q.asset_registry, kIssued, kIssued + 60'000'000'000ULL);
  ASSERT_TRUE(foreign.sign(caller_key()));
  EXPECT_EQ(present(*e, foreign).reject.to_string(), "quote invalid: quote issued by another provider");
  auto other = carried(mock_requirements_json("999"));
  PaymentPayload p;
  p.accepted = other.value;
  p.payload = json::parse(R"({"a":1})").value();
  // Called directly because `present` would build a payload that matches the quote. This one
  // accepts an amount of 999, which is not what the quote asks.
  auto r = rt.block_on(e->verify_and_settle(q, *PaymentPayload::recheck(p), {}, kNow));
  EXPECT_EQ(r->reject.to_string(), "payload does not accept the quoted requirements");
  // Both refusals come before the facilitator is asked, so a bad quote or payload costs no remote
  // call.
  EXPECT_EQ(scripted->verifies.load(), 0);
}

TEST_F(EngineFixture, ARefusalReleasesTheQuote) {
  auto e = engine(scripted);
  auto q = signed_quote();
  // A refusal without a reason is reported as "unspecified".
  scripted->verdict = {false, std::nullopt, {}, {}};
  EXPECT_EQ(present(*e, q).reject.to_string(), "facilitator verify rejected: unspecified");
  // The record and the payload's entry in `consumed` must go together. If either stayed behind,
  // the same quote could not be presented afresh, as it is a few lines below.
  EXPECT_TRUE(state().quotes.empty());
  EXPECT_TRUE(state().consumed.empty());
  scripted->verdict = {true, {}, {}, {}};
  // A settle error that is a firm, non-retryable refusal is handled like a refused verification:
  // the payment did not happen, so the record is dropped.
  scripted->settle_error = FacilitatorError{FacilitatorError::Kind::Rejected, false, "/settle -> 400: no"};
  auto o = present(*e, q);
  EXPECT_EQ(o.kind, SettleOutcome::Kind::Failure);
  EXPECT_TRUE(state().quotes.empty());
}

TEST_F(EngineFixture, AnUnknownSettleKeepsTheClaimAndReverifiesFirst) {
  auto e = engine(scripted);
  auto q = signed_quote();
  // A retryable settle error leaves open whether the payment went through. The engine must keep
  // the claim, since dropping it would let a second payment be attached to a quote that may
  // already be paid.
  scripted->settle_error = FacilitatorError{FacilitatorError::Kind::Unavailable, true, "/settle -> 503: busy"};
  auto o = present(*e, q);
  EXPECT_EQ(o.kind, SettleOutcome::Kind::Failure);
  EXPECT_TRUE(o.retryable);
  auto rec = state().quotes.at(q.quote_id);
  EXPECT_TRUE(rec.settle_unknown);
  EXPECT_TRUE(rec.in_flight);
  // Another payload for the quote is not accepted meanwhile.
  auto other = mock_payload(q);
  // Only the inner payload changes; the accepted requirements still match the quote. The refusal
  // therefore comes from the payment already attached and not from the requirements check.
  other.value.payload.set("nonce", "different");
  auto r = rt.block_on(e->verify_and_settle(q, *PaymentPayload::recheck(other.value), {}, kNow + 2));
  EXPECT_EQ(r->reject.to_string(), "quote already has a different payment attached");
  // The same payload: verified again, then settled once.
  scripted->settle_error.reset();
  int settles_before = scripted->settles.load();
  int verifies_before = scripted->verifies.load();
  // The retry comes a few nanoseconds after the failure, long before the default in-flight lease
  // of 300 seconds could run out. A quote whose settlement is unknown can thus be taken up again
  // at once by the same payload.
  EXPECT_EQ(present(*e, q, kNow + 3).kind, SettleOutcome::Kind::Served);
  EXPECT_EQ(scripted->verifies.load(), verifies_before + 1);
  EXPECT_EQ(scripted->settles.load(), settles_before + 1);
  // When the facilitator no longer accepts the payload, the quote freezes.
  auto q2 = signed_quote("second");
  // A timeout is as inconclusive as an unavailable facilitator and leaves the same unknown state.
  scripted->settle_error = FacilitatorError{FacilitatorError::Kind::Timeout, true, "timed out"};
  present(*e, q2);
  scripted->settle_error.reset();
  // The facilitator refuses a payload whose earlier settlement is unknown. The payment may have
  // been made, so the quote is frozen and its record kept, unlike a refusal on first presentation,
  // which releases it. The outcome is Rejected and not Invalidated.
  scripted->verdict = {false, "authorization_used", {}, {}};
  auto frozen = present(*e, q2, kNow + 4);
  EXPECT_EQ(frozen.kind, SettleOutcome::Kind::Rejected);
  EXPECT_TRUE(state().quotes.at(q2.quote_id).frozen);
}

TEST_F(EngineFixture, AnUnparsableSettledAmountIsRecordedAndFrozen) {
  auto e = engine(scripted);
  auto q = signed_quote();
  // The settlement reports success, so the payment counts as made, but its amount cannot be read
  // as whole atomic units.
  scripted->settlement = [](const auto& r) { return SettlementResponse{true, "tx", r.value.network, "1.5", {}, {}, {}}; };
  auto r = rt.block_on(e->verify_and_settle(q, mock_payload(q), {}, kNow));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "engine state inconsistent: amount `1.5` is not an atomic-unit string: non-digit character");
  auto rec = state().quotes.at(q.quote_id);
  // The amount is kept as the text received, next to the freeze, so the record still shows what
  // the facilitator reported. The in-flight mark is cleared because no settlement is pending any
  // more.
  EXPECT_EQ(rec.unparsed_settlement, "1.5");
  EXPECT_TRUE(rec.frozen);
  EXPECT_FALSE(rec.in_flight);
}

TEST_F(EngineFixture, SettlementChecksNetworkReplayAndAmount) {
  auto e = engine(scripted);
  auto q1 = signed_quote("a"), q2 = signed_quote("b"), q3 = signed_quote("c"), q4 = signed_quote("d");
  EXPECT_EQ(present(*e, q1).kind, SettleOutcome::Kind::Served);
  // The default script reports tx-1 for both quotes. The transaction was claimed by q1, so q2 is
  // invalidated and frozen while q1 stays served.
  auto replay = present(*e, q2);  // the same transaction again
  EXPECT_EQ(replay.kind, SettleOutcome::Kind::Invalidated);
  EXPECT_EQ(replay.invalidation, InvalidationReason::Replay);
  EXPECT_EQ(state().quotes.at(q2.quote_id).frozen, "settlement transaction replayed across quotes");
  // A fresh transaction id gets past the replay check, so the network is what fails here. The same
  // holds for tx-3 and the amount below.
  scripted->settlement = [](const auto& r) { return SettlementResponse{true, "tx-2", "mock:other", r.value.amount, {}, {}, {}}; };
  present(*e, q3);
  EXPECT_EQ(state().quotes.at(q3.quote_id).frozen, "settlement reported on `mock:other`, quote is on `mock:orv`");
  scripted->settlement = [](const auto& r) { return SettlementResponse{true, "tx-3", r.value.network, "999", {}, {}, {}}; };
  auto short_paid = present(*e, q4);
  EXPECT_EQ(short_paid.invalidation, InvalidationReason::AmountMismatch);
  EXPECT_EQ(state().quotes.at(q4.quote_id).frozen, "amount_mismatch");
}

TEST_F(EngineFixture, PendingTierThenReverifyServes) {
  auto e = engine(scripted);
  auto q = signed_quote();
  // The scripted facilitator does not bring the payment to the Final tier, so the quote is settled
  // but not yet served.
  auto pending = present(*e, q, kNow, {VerificationTier::Kind::Final, 0});
  ASSERT_EQ(pending.kind, SettleOutcome::Kind::PendingTier);
  auto served = present(*e, q, kNow + 1);
  ASSERT_EQ(served.kind, SettleOutcome::Kind::Served);
  // One event comes from the settlement and one from the repeated verification. The second
  // presentation asks only for the default tier, which is now enough to serve.
  EXPECT_EQ(state().quotes.at(q.quote_id).chain.size(), 2u);
  // Presented again, the served quote answers served with its billing.
  auto again = present(*e, q, kNow + 2);
  ASSERT_EQ(again.kind, SettleOutcome::Kind::Served);
  EXPECT_EQ(again.billing, served.billing);
}

// A settled quote that waits for a higher tier is verified again when the
// same payload comes back; a facilitator that now refuses it freezes the
// quote, and its reason text decides the recorded invalidation.
TEST_F(EngineFixture, AReverificationRefusalFreezesWithTheClassifiedReason) {
  auto e = engine(scripted);
  struct Case {
    std::optional<std::string> reason;
    InvalidationReason expected;
    // The reason text as received, also used as the freeze reason. Classification is exact about
    // case and spaces: "wrong_amount" is AmountMismatch, but "Wrong_Amount" and
    // "expired_requirements " with its trailing space fall back to Rejected, and their text is
    // stored unchanged.
    const char* frozen;
  } cases[] = {
      {"chain_reorged_out", InvalidationReason::Reorg, "chain_reorged_out"},
      {"reorg", InvalidationReason::Reorg, "reorg"},
      {"expired_requirements", InvalidationReason::Expired, "expired_requirements"},
      {"payload_replayed", InvalidationReason::Replay, "payload_replayed"},
      {"wrong_amount", InvalidationReason::AmountMismatch, "wrong_amount"},
      {"Wrong_Amount", InvalidationReason::Rejected, "Wrong_Amount"},
      {"expired_requirements ", InvalidationReason::Rejected, "expired_requirements "},
      {"REORG", InvalidationReason::Rejected, "REORG"},
      {std::nullopt, InvalidationReason::Rejected, "unspecified"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frozen);
    std::string tx = "tx-" + std::to_string(n);
    // The number is raised only after `tx` took it, so the first case runs as tx-0 with cap-0.
    // Distinct capabilities keep the quotes apart in the shared state file.
    auto q = signed_quote("cap-" + std::to_string(n++));
    // Each quote settles under its own transaction (one shared transaction
    // would be refused as a replay across quotes).
    scripted->settlement = [tx](const auto& r) {
      return SettlementResponse{true, tx, r.value.network, r.value.amount, "payer", {}, {}};
    };
    // The previous case left a refusing verdict behind; without this reset the first presentation
    // would be refused and its record released.
    scripted->verdict = VerifyResponse{true, {}, {}, {}};
    ASSERT_EQ(present(*e, q, kNow, {VerificationTier::Kind::Final, 0}).kind, SettleOutcome::Kind::PendingTier);
    scripted->verdict = VerifyResponse{false, c.reason, {}, {}};
    auto again = present(*e, q, kNow + 1);
    ASSERT_EQ(again.kind, SettleOutcome::Kind::Invalidated);
    EXPECT_EQ(again.invalidation, c.expected);
    // A copy is needed: state() returns a temporary, and a reference into its map would dangle
    // after this statement.
    const QuoteRecord rec = state().quotes.at(q.quote_id);
    EXPECT_EQ(rec.frozen, std::optional<std::string>(c.frozen));
    ASSERT_EQ(rec.chain.size(), 2u);
    // The same exception kind is expected for each reason, so it tells nothing about the
    // invalidation; the reason is in the second member.
    EXPECT_EQ(rec.chain.back().status, (VerificationStatus{VerificationStatus::Kind::Invalidated, c.expected,
                                                           ExceptionKind::Overpayment}));
    ASSERT_TRUE(rec.chain.back().extras.contains("facilitator_reason"));
    const std::string* stored = rec.chain.back().extras.at("facilitator_reason").as_string();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, c.frozen);
    EXPECT_FALSE(rec.billing);
    // Frozen for good: the same payload is refused from now on.
    EXPECT_EQ(present(*e, q, kNow + 2).reject.to_string(), std::string("quote is frozen: ") + c.frozen);
  }
}

TEST_F(EngineFixture, BackendCoverageCheck) {
  auto mock = engine(std::make_shared<MockFacilitator>());
  // The mock's supported() call gives no answer to compare with, as checked further down, and its
  // own requirements still pass the coverage check.
  EXPECT_TRUE(rt.block_on(mock->check_backend_settles({carried(mock_requirements_json()).value})));
}

TEST(MockFacilitator, SettlesEachPayloadOnce) {
  TestRuntime rt(1);
  MockFacilitator f;
  auto q = signed_quote();
  auto p = mock_payload(q);
  auto s = rt.block_on(f.settle(p, q.requirements));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->transaction.size(), 69u);
  auto again = rt.block_on(f.settle(p, q.requirements));
  // Settling a payload twice is an error result, not a response with success set to false.
  EXPECT_EQ(again.error().to_string(), "facilitator Rejected (retryable=false): payment already settled");
  MockFacilitator wrong(MockFailure::WrongAmount);
  // The set of settled payloads belongs to each instance, so this one accepts the payload that `f`
  // has already settled.
  EXPECT_EQ(rt.block_on(wrong.settle(p, q.requirements))->amount, "999");
  MockFacilitator reorg(MockFailure::ReorgedOut);
  // This failure depends on the order of calls: the first verification is valid and the next one
  // reports the payment as reorged out.
  EXPECT_TRUE(rt.block_on(reorg.verify(p, q.requirements))->is_valid);
  EXPECT_EQ(rt.block_on(reorg.verify(p, q.requirements))->invalid_reason, "reorged_out");
  auto evm = carried(R"({"scheme":"exact","network":"eip155:8453","amount":"1","asset":"a","payTo":"p","maxTimeoutSeconds":1})");
  EXPECT_EQ(rt.block_on(f.verify(p, evm)).error().message,
            "mock facilitator speaks scheme `mock` on `mock:orv`, got `exact` on `eip155:8453`");
}

TEST(MockFacilitator, AnswersEachFailureAsARemoteFacilitatorWould) {
  TestRuntime rt(1);
  auto q = signed_quote();
  auto p = mock_payload(q);
  struct Case {
    MockFailure failure;
    const char* verdict;  // invalidReason, "" for valid, "timeout" for the error
    const char* settled;  // errorReason, or the settled amount
  } cases[] = {
      {MockFailure::None, "", "1000"},
      {MockFailure::WrongAmount, "wrong_amount", "999"},
      {MockFailure::PayloadReplayed, "payload_replayed", "payload_replayed"},
      {MockFailure::ExpiredRequirements, "expired_requirements", "expired_requirements"},
      {MockFailure::VerificationTimeout, "timeout", "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    // A fresh facilitator per case, so a payload settled in one case does not count as settled in
    // the next.
    MockFacilitator f(c.failure);
    // Settling needs no verify first.
    auto s = rt.block_on(f.settle(p, q.requirements));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->network, "mock:orv");
    // A refused settlement is still an answered call: the result holds a response with success
    // false, a reason and an empty transaction.
    if (s->success) {
      EXPECT_EQ(s->amount, c.settled);
      EXPECT_EQ(s->transaction, mock_transaction_id(p.raw));
    } else {
      EXPECT_EQ(s->error_reason, c.settled);
      EXPECT_EQ(s->transaction, "");
    }
    auto again = rt.block_on(f.settle(p, q.requirements));
    // The replay failure gives the same response each time, where the other cases turn the second
    // settle into an error.
    if (c.failure == MockFailure::PayloadReplayed) {
      ASSERT_TRUE(again);
      EXPECT_EQ(again->error_reason, "payload_replayed");
    } else {
      // A failed settlement marks the payload settled as well.
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().to_string(), "facilitator Rejected (retryable=false): payment already settled");
    }
    // Verified after settling on purpose: the None case must still be valid, so a settled payload
    // does not change the verdict.
    auto v = rt.block_on(f.verify(p, q.requirements));
    if (std::string_view(c.verdict) == "timeout") {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().to_string(),
                "facilitator Timeout (retryable=true): mock facilitator armed with verification_timeout");
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->is_valid, *c.verdict == '\0');
      EXPECT_EQ(v->invalid_reason.value_or(""), c.verdict);
    }
    // Another accepted requirement is a mismatch whatever the failure.
    PaymentPayload other = p.value;
    other.accepted.amount = "1001";
    // Even the timeout case answers with a verdict here, so the requirements are compared before
    // the armed failure takes effect.
    auto mismatch = rt.block_on(f.verify(PaymentPayload::recheck(other).value(), q.requirements));
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->invalid_reason, "payload_requirements_mismatch");
  }

  // The amounts a wrong-amount settlement reports, and the keys taken over
  // the bytes as they came.
  MockFacilitator wrong(MockFailure::WrongAmount);
  // The wrong amount is one unit less and stops at zero: 1000 gives 999, 1 gives 0, and 0 stays 0
  // and does not wrap around.
  for (auto [amount, settled] : {std::pair{"0", "0"}, std::pair{"1", "0"}}) {
    auto r = carried(mock_requirements_json(amount));
    PaymentPayload pp = p.value;
    pp.accepted = r.value;
    EXPECT_EQ(rt.block_on(wrong.settle(PaymentPayload::recheck(pp).value(), r))->amount, settled);
  }
  MockFacilitator f;
  // The trailing space leaves the JSON value unchanged but alters the raw bytes, so this counts as
  // another payload with its own transaction.
  auto spaced = PaymentPayload::deserialize(p.raw + " ").value();
  EXPECT_NE(rt.block_on(f.settle(spaced, q.requirements))->transaction,
            rt.block_on(f.settle(p, q.requirements))->transaction);
  auto capital = carried(R"({"scheme":"MOCK","network":"mock:orv","amount":"1","asset":"a","payTo":"p","maxTimeoutSeconds":1})");
  // Scheme names are matched by case. This payload was already settled by `f`, yet the answer is
  // the scheme error, so that check comes before the one for repeats.
  EXPECT_EQ(rt.block_on(f.settle(p, capital)).error().to_string(),
            "facilitator Protocol (retryable=false): mock facilitator speaks scheme `mock` on `mock:orv`, got `MOCK` on "
            "`mock:orv`");
  EXPECT_FALSE(*rt.block_on(f.supported()));
  EXPECT_EQ(f.verifier().endpoint, "mock");
  EXPECT_FALSE(f.verifier().identity);
}

TEST(BillingLog, RefusesLinksAndReportsBadLines) {
  TempDir dir;
  auto target = dir / "real.jsonl";
  std::ofstream(target) << "";
  std::filesystem::create_symlink(target, dir / "link.jsonl");
  BillingLog log(dir / "link.jsonl");
  auto r = log.append_blocking("x\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "billing log I/O error at " + (dir / "link.jsonl").string() + ": " +
                                       (dir / "link.jsonl").string() +
                                       " is not a regular file; refusing to append bearer-adjacent records through it");
  // The refused append must not have reached the file behind the link.
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  std::ofstream(dir / "bad.jsonl") << "\n\n{}\n";
  auto bad = BillingLog::read_events(dir / "bad.jsonl");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("holds an invalid record (line 3)"), std::string::npos);
  // A log that does not exist yet reads as an empty list, not as an error.
  EXPECT_TRUE(BillingLog::read_events(dir / "missing.jsonl")->empty());
}

TEST(EngineState, RetiresFinishedQuotesOnlyWhenDue) {
  EngineState s;
  QuoteRecord r;
  r.payload_hash = "p";
  r.expires_at_ns = 1000;
  r.billing = BillingEvent{};
  r.billing->billing_event_id = "bid";
  // Billing issued and published and the quote redeemed: with all this set, only the retention
  // time still holds the record.
  r.billing_published = true;
  r.redeemed = true;
  s.quotes["q"] = r;
  s.consumed["p"] = "q";
  // Six hours in nanoseconds, the same as the default of EngineConfig.
  uint64_t retention = 21'600'000'000'000ULL;
  // Retention counts from the quote's expiry and its end is inclusive: with expiry at 1000, the
  // record stays at 21'600'000'000'999 and is retired at 21'600'000'001'000.
  EXPECT_EQ(retire_settled_quotes(s, 1000 + retention - 1, retention, 0), 0u);
  EXPECT_EQ(retire_settled_quotes(s, 1000 + retention, retention, 0), 1u);
  // Retiring replaces the full record with a small redemption entry that keeps the billing id, and
  // frees the payload's entry in `consumed`.
  EXPECT_EQ(s.redemptions.at("q").billing_id, "bid");
  EXPECT_TRUE(s.consumed.empty());
  auto missing = json::read<EngineState>(R"({"quotes":{"q":{"idempotency_key":"","payload_hash":"","capability":"","caller_hex":"","requirements_b64":"","payload_b64":"","in_flight":false}}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `served`"), std::string::npos);
  EXPECT_TRUE(json::read<EngineState>("[]"));
}

}  // namespace
}  // namespace orv::payments

namespace orv::payments {
namespace {

// What the state file reader takes and how the file is written back.
TEST(EngineStateFile, ReadsLenientlyAndWritesEveryFieldInOrder) {
  // Holds the required members and leaves the closing brace off, so that each case can add members
  // before closing the record itself.
  const std::string q = R"({"idempotency_key":"k","payload_hash":"p","capability":"c","caller_hex":"h",)"
                        R"("requirements_b64":"","payload_b64":"","in_flight":false,"served":false)";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown members are skipped at both levels, while a repeated top-level member, a missing
  // required one or a wrong type fails the read. An empty array reads as an empty state, but an
  // empty file does not.
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"two quotes members", R"({"quotes":{},"quotes":{}})", "duplicate field `quotes`"},
      {"a record without in_flight", R"({"quotes":{"a":{"served":false}}})", "missing field `"},
      {"a string given a number", R"({"quotes":{"a":)" + q + R"(,"frozen":5}}})", "invalid type"},
      {"a negative number", R"({"quotes":{"a":)" + q + R"(,"expires_at_ns":-1}}})", "invalid"},
      {"unknown members", R"({"later":1,"quotes":{"a":)" + q + R"(,"later":true}}})", ""},
      {"whitespace around", " \n{}\n ", ""},
      {"trailing value", "{} {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = json::read<EngineState>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
    }
  }

  // A repeated quote id keeps the record read last; defaults fill what is absent.
  std::string second = q;
  // Swaps the three characters of the quoted key value for "k2", so the two records differ in one
  // field and show which one was kept.
  second.replace(second.find(R"("k")"), 3, R"("k2")");
  auto twice = json::read<EngineState>(R"({"quotes":{"a":)" + q + R"(},"a":)" + second + "}}}");
  ASSERT_TRUE(twice) << twice.error().to_string();
  const QuoteRecord& kept = twice->quotes.at("a");
  EXPECT_EQ(kept.idempotency_key, "k2");
  EXPECT_FALSE(kept.redeemed);
  EXPECT_TRUE(kept.chain.empty());
  EXPECT_FALSE(kept.billing);
  EXPECT_FALSE(kept.billing_published);
  EXPECT_FALSE(kept.expires_at_ns);

  // Written back: compact, every field present, absent values as null.
  EngineState s;
  s.quotes["a"] = kept;
  s.redemptions["r"] = RedemptionTombstone{"c", "h", std::nullopt, std::nullopt, std::nullopt, 7};
  const std::string written = encode_store(s);
  EXPECT_NE(written.find(R"("expires_at_ns":null)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("billing_id":null,"retired_at_ns":7)"), std::string::npos) << written;
  // Holds only because no value stored here contains a space.
  EXPECT_EQ(written.find(' '), std::string::npos) << written;
  // Searching backwards from position 0 can match only at the start, so this tests the prefix: the
  // two consumed maps are written even when empty, and before the quotes.
  EXPECT_EQ(written.rfind(R"({"consumed":{},"consumed_transactions":{},"quotes":{"a":{"idempotency_key":)", 0), 0u)
      << written;
  auto again = json::read<EngineState>(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(encode_store(*again), written);
}

}  // namespace
}  // namespace orv::payments
