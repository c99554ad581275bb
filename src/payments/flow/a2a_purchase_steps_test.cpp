// The steps of a paid A2A purchase against scripted provider answers, over
// a real purchase store and spend policy: every class of pay reply and what
// it records, a stored payload that does not read, settlements whose attempt
// moved on or was replaced, late settlements of resolved attempts, payments
// whose attempt moved before their claim, the submission's classification of
// refusals, the operator's resolutions and the documents the host hands back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "a2a/service/service.h"
#include "common/async.h"
#include "payments/billing_event.h"
#include "payments/flow/a2a_purchase_flow.h"
#include "payments/flow/invocation_binding.h"
#include "payments/json_store.h"
#include "payments/test_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::payments::flow {
namespace {

using orv::payments::testing::caller_key;
using orv::payments::testing::carried;
using orv::payments::testing::mock_requirements_json;
using orv::payments::testing::provider_key;
using K = PurchaseStateKind;
using OK = PurchaseOutcome::Kind;

// The number also leads kCapability, so the two must change together. flow->key_for(kNode, task)
// builds each attempt's key from it, and the tests that call purchase or submit put it in
// PreparedTask::provider_node to reach that same key.
constexpr uint64_t kNode = 7;
constexpr uint64_t kSec = 1'000'000'000ULL;
// The text after the first slash, orv.a2a.task/summarise, is what the invocation binding is signed
// over. The served test rebuilds the message from that shorter form, so the node prefix must stay
// out of the signature.
const std::string kCapability = "7/orv.a2a.task/summarise";

// Stands in for the provider's payment side. Asking for a quote is a definite failure, so tests
// have to store a quoted attempt themselves. The arguments of pay are ignored, and what a payment
// comes to is decided by `answer` alone, which must be set before a path that pays.
class ScriptedChannel final : public PaymentChannel {
 public:
  std::function<Result<PayResponse, PayClientError>()> answer;
  std::atomic<int> pays{0};
  asio::awaitable<Result<std::string, PayClientError>> request_quote(EntityId, EntityId, std::string, std::string,
                                                                     std::optional<std::string>) override {
    co_return fail(PayClientError{"no quotes here", false});
  }
  asio::awaitable<Result<PayResponse, PayClientError>> pay(std::string, std::string) override {
    // Counted before the answer is produced, so a scripted error counts as a call too. A count of
    // 0 therefore proves that the flow stopped before reaching the provider.
    ++pays;
    co_return answer();
  }
};

// The task side of the provider. Because prepare fails here, no test can get an attempt through a
// real prepare; they write one with Steps::stored. As with the channel, `submits` counts calls
// whether or not the answer is an error.
class ScriptedTransport final : public A2aPurchaseTransport {
 public:
  std::function<Result<a2a::TaskAck, a2a::A2aClientError>()> answer;
  std::atomic<int> submits{0};
  asio::awaitable<Result<a2a::PrepareReply, a2a::A2aClientError>> prepare(a2a::TaskBrief, uint64_t) override {
    co_return fail(a2a::A2aClientError::transport("no prepares here"));
  }
  asio::awaitable<Result<a2a::TaskAck, a2a::A2aClientError>> submit_task(PreparedTask, TaskPaymentProof) override {
    ++submits;
    co_return answer();
  }
};

// Fields other than the kind keep their defaults, and the cases lean on that: "final failure" sets
// just a message and differs from "retryable failure" by leaving `retryable` alone.
PayResponse reply(PayResponse::Kind k) {
  PayResponse r;
  r.kind = k;
  return r;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One isolated world per instance: a flow and a spend policy over two files in a temporary
// directory, with scripted provider ends. The helpers read and write those files directly, beside
// the flow, which is how a test plays a second caller who changes an attempt. `dir` has to be
// declared before `policy`, whose initializer uses it.
struct Steps {
  orv::testing::TestRuntime rt{2};
  orv::testing::TempDir dir;
  // Time stands still unless a test moves it, so stamps are predictable and a quote made here does
  // not run out halfway through a test.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<SpendPolicy> policy = std::make_shared<SpendPolicy>(
      dir / "spend.json", PaymentProfile::DevTest, false, AssetRegistry::builtin(provider_key().entity_id()));
  std::shared_ptr<A2aPurchaseFlow> flow;
  // Number of quotes built so far, added to the first time of each quote. On a clock that stands
  // still two quotes would otherwise be identical. With it the first gets wall+0 and the second
  // wall+1, so a test can hold spend for one and not for the other.
  uint64_t quotes_made = 0;

  // With `signing` false the identity holds just the caller's public key, so the flow knows who
  // pays but cannot sign a binding. `adjust` runs last, after the defaults are in place and before
  // the flow is created, so it can replace any part, such as the clock or the signers.
  explicit Steps(bool signing = true, const std::function<void(A2aPurchaseFlow::Parts&)>& adjust = {}) {
    A2aPurchaseFlow::Parts p;
    p.identity = std::make_shared<const EntityKeypair>(
        signing ? caller_key() : EntityKeypair::from_public(caller_key().entity_id()));
    p.transport = transport;
    p.payments = channel;
    p.clock = clock;
    p.store_path = dir / "purchases.json";
    p.policy = policy;
    // Kept short for the attempt that stays in preparing, where the flow waits several times
    // before it gives up.
    p.wait_slice = std::chrono::milliseconds(10);
    if (adjust) adjust(p);
    flow = A2aPurchaseFlow::create(std::move(p));
  }

  PaymentQuote quote(std::string requirements = mock_requirements_json()) {
    auto registry = AssetRegistry::builtin(provider_key().entity_id());
    // The provider is the issuer and the caller the payer, the same two keys that the billing
    // events and the signature checks use. Both times come from the fixture clock and lie 60
    // seconds apart, less the nanoseconds that tell quotes apart.
    PaymentQuote q = build_quote(provider_key().entity_id(), caller_key().entity_id(), kCapability, std::nullopt,
                                 carried(std::move(requirements)), *registry.registry_ref(),
                                 clock->wall_ns() + quotes_made++, clock->wall_ns() + 60 * kSec);
    // The helpers abort on failure because the ASSERT macros return void and cannot be used in a
    // function that returns a value. Going on with an unsigned quote would make later failures
    // point at the wrong place.
    if (!q.sign(provider_key())) std::abort();
    return q;
  }

  // A stored attempt in `state` holding `q` and the mock payload of it.
  PurchaseAttempt stored(const std::string& task, const PaymentQuote& q, PurchaseState state,
                         const std::string& payload = {}) {
    PurchaseAttempt a;
    a.key = flow->key_for(kNode, task);
    a.commitment = "commitment-" + task;
    // Fixed on purpose. The tests expect this pair in messages as gen 1/incarnation-1 and in
    // archive keys as 1-incarnation-1, and they simulate a new preparation by writing generation 2
    // over it.
    a.generation = {1, "incarnation-1"};
    PreparedTask t;
    t.provider_node = kNode;
    t.brief.task_id = task;
    t.brief.prompt = "p";
    t.brief.service = "summarise";
    t.brief.revision = "r1";
    t.offer_hash = "offer";
    t.reservation.task_id = task;
    t.reservation.capability = kCapability;
    a.prepared = t;
    // The signed quote is kept as its canonical text, which settlement verifies again. quote_id
    // and quote_expires_at_ns beside it are copies, so a test can damage one without the other.
    a.quote_bytes = bytes_of(q.to_canonical_text().value());
    a.quote_id = q.quote_id;
    a.quote_expires_at_ns = q.expires_at_ns;
    // An empty argument means the mock payload made for this quote. An attempt stored as quoted
    // gets one as well, so a test that wants the signing step to run has to remove it afterwards.
    a.payload_bytes = bytes_of(payload.empty() ? orv::payments::testing::mock_payload(q).raw : payload);
    a.state = std::move(state);
    a.updated_at_ns = clock->wall_ns();
    // The whole document is read, changed and saved, so attempts under other tasks survive.
    // Storing the same task again replaces its row, while the copy returned earlier keeps its old
    // state. The tests of attempts that moved on depend on that difference between copy and store.
    auto doc = load_purchase_store(dir / "purchases.json").value();
    doc.attempts[a.key.text()] = a;
    if (!save_store(dir / "purchases.json", doc)) std::abort();
    return a;
  }
  // The usual start of a settlement test: the claim is taken and a payload is at hand, but the
  // outcome is not recorded yet.
  PurchaseAttempt paying(const std::string& task, const PaymentQuote& q) {
    return stored(task, q, PurchaseState::paying("lease", clock->wall_ns()));
  }
  // Makes the hold through the real policy instead of writing the file by hand, so it has the form
  // the flow later looks up or releases. A verdict other than Allow aborts, because the checks
  // that follow would then say nothing.
  void reserve(const PaymentQuote& q) {
    auto d = rt.block_on(policy->authorize_spend(q, clock->wall_ns()));
    if (!d || d->kind != SpendDecision::Kind::Allow) std::abort();
  }
  // Looks in the saved file and not in the policy object, so a release counts once it has been
  // persisted.
  bool reserved(const std::string& qid) {
    return load_store<SpendPolicyFile>(dir / "spend.json").value().reservations.contains(qid);
  }
  // Enters the flow at settlement, skipping authorization, signing and the claim. `a` is the
  // caller's own copy and may be older than the store; `expected` names the states in which the
  // live attempt may still accept the result.
  PurchaseOutcome settle(const PurchaseAttempt& a, std::vector<PurchaseStateKind> expected = {K::Paying}) {
    return rt.block_on(flow->settle_stored_attempt(a, std::move(expected)));
  }
  PurchaseAttempt live(const std::string& task) {
    return load_purchase_store(dir / "purchases.json").value().attempts.at(flow->key_for(kNode, task).text());
  }
  PurchaseStoreDocument doc() { return load_purchase_store(dir / "purchases.json").value(); }
};

// The event is signed by the provider whoever `payer` is. Passing another payer therefore gives an
// event with a good signature that belongs to someone else, which is how the served test separates
// the payer check from the signature check.
std::string billing_event(const PaymentQuote& q, const EntityId& payer) {
  BillingEvent e;
  // The idempotency key is derived from payer, payee, capability and quote, and the event id from
  // that key. This order must hold, and every field has to be filled before sign, since a later
  // change would not be covered by the signature.
  e.idempotency_key = idempotency_key_for(payer, provider_key().entity_id(), q.capability, q.quote_id);
  e.billing_event_id = billing_event_id_for(e.idempotency_key);
  e.capability = q.capability;
  e.quote_id = q.quote_id;
  e.payer = payer;
  e.payee = provider_key().entity_id();
  e.network = "mock:orv";
  e.asset = "musd";
  e.amount = 1000;
  if (!e.sign(provider_key())) std::abort();
  return e.to_canonical_text().value();
}

// An eip155 signer that lets a test act between the spend authorization
// and the claim, the window in which another caller may move the attempt.
class InterleavingSigner final : public PaymentSigner {
 public:
  std::function<void()> while_signing;
  // Has the shape of an account address, 0x and 40 hex digits for 20 bytes, without belonging to a
  // real key.
  std::string address() const override { return "0x" + std::string(40, '1'); }
  // The result is 0x and 130 hex digits, the 65-byte length of an Ethereum signature, but it signs
  // nothing. That is enough here because these payments stop before they are sent.
  asio::awaitable<Result<std::string, std::string>> sign_eip712(json::Value) const override {
    // The hook runs before the signature is handed back. A change it makes to the store is
    // therefore in place when the flow goes on to claim the attempt.
    if (while_signing) while_signing();
    co_return "0x" + std::string(130, 'a');
  }
};

// Each case settles a fresh paying attempt and compares three records: the outcome given to the
// caller, the attempt in the store and the hold in the spend file. They have to agree, since a
// later caller sees only what was stored.
TEST(PaidA2aSettlement, EveryReplyClassRecordsItsState) {
  struct Case {
    std::string name;
    std::function<Result<PayResponse, PayClientError>(const PaymentQuote&)> answer;
    PurchaseStateKind state;
    std::string text;  // last_error or reason
    // Whether the hold is still in the spend file after settlement. For refusals the same value is
    // also expected as funds_ambiguous in the outcome and as reservation_kept in the stored state.
    bool reservation_after;
  };
  // Builds an answer from a reply kind and a function that fills in the fields that matter for it.
  // Both are captured by copy because the case outlives this call.
  auto r = [](PayResponse::Kind k, auto&& set) {
    return [k, set](const PaymentQuote&) -> Result<PayResponse, PayClientError> {
      PayResponse p = reply(k);
      set(p);
      return p;
    };
  };
  // The state and the hold are decided separately. A retryable failure ends as unknown and yet
  // gives its hold back, while an invalidated payment is a refusal that keeps it. Failure and
  // rejection release the hold; pending, in progress, invalidated and exception keep it because
  // money may have moved.
  const std::vector<Case> cases = {
      {"pending tier",
       r(PayResponse::Kind::PendingTier, [](PayResponse& p) { p.reached = "Confirmed(1)", p.required = "Final"; }),
       K::Unknown, "settled but confidence pending (reached Confirmed(1), provider requires Final)", true},
      {"in progress", r(PayResponse::Kind::InProgress, [](PayResponse&) {}), K::Unknown,
       "another attempt on this quote is in flight", true},
      {"retryable failure", r(PayResponse::Kind::Failure, [](PayResponse& p) { p.retryable = true, p.message = "m1"; }),
       K::Unknown, "m1", false},
      {"final failure", r(PayResponse::Kind::Failure, [](PayResponse& p) { p.message = "m2"; }), K::RefusedExposed,
       "m2", false},
      {"rejected", r(PayResponse::Kind::Rejected, [](PayResponse& p) { p.reason = "no"; }), K::RefusedExposed,
       "provider rejected the payment: no", false},
      {"invalidated", r(PayResponse::Kind::Invalidated, [](PayResponse& p) { p.reason = "gone"; }), K::RefusedExposed,
       "payment invalidated: gone", true},
      {"exception", r(PayResponse::Kind::Exception, [](PayResponse& p) { p.exception_kind = "Overpayment"; }),
       K::RefusedExposed, "verification exception (Overpayment) — provider policy handles manually", true},
      {"call timed out", [](const PaymentQuote&) -> Result<PayResponse, PayClientError> {
         // The second field of PayClientError decides the class when there is no reply at all.
         // True leaves the payment open as unknown.
         return fail(PayClientError{"call timed out", true});
       },
       K::Unknown, "call timed out", true},
      {"call refused", [](const PaymentQuote&) -> Result<PayResponse, PayClientError> {
         // With the flag false the attempt is refused as exposed, but the hold stays: the payload
         // had already been handed over, and an unusable answer does not show that no money moved.
         return fail(PayClientError{"bad reply", false});
       },
       K::RefusedExposed, "bad reply", true},
  };
  for (const auto& c : cases) {
    Steps s;
    auto q = s.quote();
    // The hold has to exist before settlement, or a case that expects a release would pass without
    // one having happened.
    s.reserve(q);
    auto a = s.paying("t", q);
    s.channel->answer = [&] { return c.answer(q); };
    auto o = s.settle(a);
    auto stored = s.live("t");
    EXPECT_EQ(stored.state.kind, c.state) << c.name << ": " << o.to_json("t");
    if (c.state == K::Unknown) {
      EXPECT_EQ(o.kind, OK::Unknown) << c.name;
      EXPECT_EQ(stored.state.last_error, c.text) << c.name;
      // The payload must survive an unknown outcome unchanged. Without it there would be nothing
      // left with which to ask about this same payment again.
      EXPECT_EQ(stored.payload_bytes, a.payload_bytes) << c.name;
    } else {
      EXPECT_EQ(o.kind, OK::Denied) << c.name;
      EXPECT_EQ(o.policy_reason, c.text) << c.name;
      EXPECT_EQ(stored.state.reason, c.text) << c.name;
      EXPECT_EQ(o.funds_ambiguous, c.reservation_after) << c.name;
      EXPECT_EQ(stored.state.reservation_kept, c.reservation_after) << c.name;
    }
    // Checked against the file for both groups, so a recorded flag that disagrees with the real
    // hold fails here.
    EXPECT_EQ(s.reserved(q.quote_id), c.reservation_after) << c.name;
  }
}

// Once the provider says served, the attempt is paid in all four cases. A foreign billing event, a
// missing transaction or a missing signing key changes only what is recorded beside the payment,
// not the fact of it.
TEST(PaidA2aSettlement, ServedRecordsProofAndCheckedBilling) {
  struct Case {
    std::string name;
    bool own_event;
    std::optional<std::string> transaction;
    bool signing;
  };
  for (const Case& c : {Case{"own event", true, "tx-1", true}, Case{"another payer's event", false, "tx-2", true},
                        Case{"no transaction", true, std::nullopt, true}, Case{"no signing key", true, "tx-3", false}}) {
    Steps s(c.signing);
    auto q = s.quote();
    s.reserve(q);
    auto a = s.paying("t", q);
    // The other payer is the provider's own key, so the event still verifies but does not name the
    // caller. The expected record then holds null in place of the event.
    const std::string event = billing_event(q, c.own_event ? caller_key().entity_id() : provider_key().entity_id());
    s.channel->answer = [&]() -> Result<PayResponse, PayClientError> {
      PayResponse p = reply(PayResponse::Kind::Served);
      p.billing_event = event;
      p.transaction = c.transaction;
      return p;
    };
    auto o = s.settle(a);
    ASSERT_EQ(o.kind, OK::Paid) << c.name << ": " << o.to_json("t");
    // Absent values are expected as explicit nulls, not as missing keys. With no transaction, for
    // instance, the object still has three members and `transaction` is null.
    json::Value billing = json::Object{};
    billing.set("billing_event", c.own_event ? json::Value(event) : json::Value(nullptr));
    billing.set("quote_id", q.quote_id);
    billing.set("transaction", c.transaction ? json::Value(*c.transaction) : json::Value(nullptr));
    EXPECT_EQ(o.billing, billing) << c.name;
    auto stored = s.live("t");
    EXPECT_EQ(stored.state.kind, K::Paid) << c.name;
    EXPECT_EQ(stored.state.billing, billing) << c.name;
    if (c.signing) {
      const std::string m = invocation_binding_message(q.quote_id, "orv.a2a.task/summarise");
      // A hard assertion because the copy below writes into a fixed-size signature, which a longer
      // result would overrun.
      ASSERT_EQ(o.proof.binding_sig.size(), 64u) << c.name;
      identity::Signature sig{};
      std::copy(o.proof.binding_sig.begin(), o.proof.binding_sig.end(), sig.begin());
      // Verified with the caller's public key, so a signature by another key or over the full
      // capability with its node prefix would fail.
      EXPECT_TRUE(identity::verify_detached(caller_key().entity_id(),
                                            {reinterpret_cast<const uint8_t*>(m.data()), m.size()}, sig))
          << c.name;
    } else {
      EXPECT_TRUE(o.proof.binding_sig.empty()) << c.name;
    }
    // The reservation stays as the payment's charge.
    EXPECT_TRUE(s.reserved(q.quote_id)) << c.name;
  }
}

// The stored text is well-formed JSON but has no more than a version, so it fails as a payment
// payload and not as JSON. The refusal is recorded and the hold released without asking the
// provider.
TEST(PaidA2aSettlement, AStoredPayloadThatDoesNotReadIsRefusedWithoutACall) {
  Steps s;
  auto q = s.quote();
  s.reserve(q);
  auto a = s.stored("t", q, PurchaseState::paying("lease", s.clock->wall_ns()), std::string("{\"x402Version\":2}"));
  auto o = s.settle(a);
  ASSERT_EQ(o.kind, OK::Denied) << o.to_json("t");
  EXPECT_TRUE(o.policy_reason.starts_with("stored payment payload is not a valid x402 payload: ")) << o.policy_reason;
  // No call was made in this settlement, so there is nothing ambiguous about the money, even
  // though the recorded state is the exposed kind of refusal.
  EXPECT_FALSE(o.funds_ambiguous);
  EXPECT_EQ(s.channel->pays.load(), 0);
  EXPECT_FALSE(s.reserved(q.quote_id));
  EXPECT_EQ(s.live("t").state.kind, K::RefusedExposed);
  // Missing material, and a quote that no longer verifies, write nothing.
  a.payload_bytes.reset();
  // Just the copy in hand lost its payload; the store still has one. The message shows that
  // settlement works from the attempt it is given.
  EXPECT_EQ(s.settle(a).message, "the stored attempt is missing its quote or payload");
  a = s.paying("u", q);
  (*a.quote_bytes)[a.quote_bytes->size() - 5] ^= 1;
  // One bit was flipped five bytes from the end of the quote text, so the bytes no longer match
  // what the provider signed.
  EXPECT_TRUE(s.settle(a).message.starts_with("stored quote failed verification: ")) << s.settle(a).message;
  // Still paying, in contrast to the unreadable payload above, which was recorded as a refusal.
  EXPECT_EQ(s.live("u").state.kind, K::Paying);
}

// With the spend file unreadable the flow cannot look up whether a hold exists, so the network
// decides. The same reply is given for a mock quote and for an eip155 quote to show the two
// defaults side by side.
TEST(PaidA2aSettlement, AnExposedRefusalOnARealNetworkKeepsItsHoldWhenTheSpendStoreIsUnreadable) {
  for (const bool mock : {true, false}) {
    Steps s;
    auto q = s.quote(mock ? mock_requirements_json()
                          : R"({"scheme":"exact","network":"eip155:84532","amount":"10","asset":"0xusdc","payTo":"0xp",)"
                            R"("maxTimeoutSeconds":60})");
    // Built by hand around the quote's own requirements, so `accepted` matches whichever network
    // the case uses. recheck then gives the raw text that is stored.
    PaymentPayload payload;
    payload.accepted = q.requirements.value;
    payload.payload = json::Object{};
    payload.payload.set("signature", "0x00");
    auto a = s.stored("t", q, PurchaseState::paying("lease", s.clock->wall_ns()), PaymentPayload::recheck(payload)->raw);
    // A directory at the file's path makes reading fail for certain, which an absent file might
    // not, since that could pass for an empty store.
    std::filesystem::create_directories(s.dir / "spend.json");  // unreadable as a store
    s.channel->answer = [] {
      PayResponse p = reply(PayResponse::Kind::Invalidated);
      p.reason = "x";
      return Result<PayResponse, PayClientError>(p);
    };
    auto o = s.settle(a);
    EXPECT_EQ(o.kind, OK::Denied);
    // On the mock network the hold counts as gone. On eip155 it counts as kept, because reporting
    // spend as free while real money may have moved would be the worse error.
    EXPECT_EQ(o.funds_ambiguous, !mock) << (mock ? "mock" : "eip155");
    EXPECT_EQ(s.live("t").state.reservation_kept, !mock);
  }
}

TEST(PaidA2aSettlement, ASettlementWhoseAttemptMovedOnOrWasReplacedIsNeverLost) {
  Steps s;
  auto q = s.quote();
  const std::string event = billing_event(q, caller_key().entity_id());
  s.channel->answer = [&]() -> Result<PayResponse, PayClientError> {
    PayResponse p = reply(PayResponse::Kind::Served);
    p.billing_event = event;
    p.transaction = "tx";
    return p;
  };
  // Submitted meanwhile, same incarnation: the moved-on failure, untouched.
  auto a = s.paying("sub", q);
  s.stored("sub", q, PurchaseState::submitted("T"));
  auto o = s.settle(a);
  // The message names the state that was found, submitted, and is not retryable. The settlement
  // needs no further record, as the same incarnation had already gone past paid.
  EXPECT_EQ(o.to_json("sub"), R"j({"message":"this payment settled and its attempt has already moved on (submitted)",)j"
                              R"("quote_id":")" +
                                  q.quote_id + R"(","retryable":false,"status":"failed","task_id":"sub"})");
  EXPECT_EQ(s.live("sub").state.kind, K::Submitted);
  EXPECT_TRUE(s.doc().superseded.empty());

  // Re-prepared meanwhile (generation 2): the evidence goes to the archive
  // under generation 1; the live attempt is not touched.
  a = s.paying("re", q);
  auto doc = s.doc();
  // `live` refers into `doc` and serves twice: to write generation 2 into the store, and later as
  // the expected value of the untouched row. `doc` must not be reassigned between the two.
  PurchaseAttempt& live = doc.attempts.at(a.key.text());
  live.generation = {2, "incarnation-2"};
  live.state = PurchaseState::quoted();
  ASSERT_TRUE(save_store(s.dir / "purchases.json", doc));
  const std::string retained =
      "this payment settled, and its intent key no longer holds the attempt it was bought for; the evidence is retained "
      "as superseded attempt gen 1/incarnation-1 — close it with resolve_superseded_attempt, never by buying again";
  o = s.settle(a);
  EXPECT_EQ(o.message, retained);
  EXPECT_FALSE(o.retryable);
  // The archive key is the intent key, then the sequence number and incarnation joined by a dash;
  // messages join the same two with a slash. Since the generation is part of the key, evidence for
  // an old incarnation cannot land on the new one.
  const std::string archive = a.key.text() + "#superseded/1-incarnation-1";
  auto after = s.doc();
  ASSERT_TRUE(after.superseded.contains(archive));
  const PurchaseAttempt& kept = after.superseded.at(archive);
  // Money was paid and no task can run for it. This is also one of the two states that the
  // operator's "closed" resolution accepts, so the archived row can be finished.
  EXPECT_EQ(kept.state.kind, K::PaidUnexecutable);
  EXPECT_EQ(kept.state.refusal.reason, "superseded_attempt");
  EXPECT_TRUE(kept.state.refusal.message.starts_with(
      "this purchase settled and the live attempt under its key did not accept the result (purchase attempt for"))
      << kept.state.refusal.message;
  EXPECT_EQ(after.attempts.at(a.key.text()), live);
  // The same evidence again writes nothing.
  auto bytes = read_store_bytes(s.dir / "purchases.json").value();
  // Goes straight to the recording step with the state already archived. The caller gets the same
  // message as before, so a repeated settlement is told where its evidence is.
  EXPECT_EQ(s.rt.block_on(s.flow->record_refusal(a, "this payment settled", kept.state)).message, retained);
  EXPECT_EQ(read_store_bytes(s.dir / "purchases.json").value(), bytes);

  // A lost reply for a replaced key: "may have landed", kept as unknown.
  s.channel->answer = [] { return Result<PayResponse, PayClientError>(fail(PayClientError{"timeout", true})); };
  // Here the key is removed altogether instead of being given to a new generation. An empty key is
  // treated like a replaced one.
  a = s.paying("gone", q);
  doc = s.doc();
  doc.attempts.erase(a.key.text());
  ASSERT_TRUE(save_store(s.dir / "purchases.json", doc));
  o = s.settle(a);
  EXPECT_TRUE(o.message.starts_with("this payment may have landed, and its intent key no longer holds")) << o.message;
  // The archive keeps the uncertainty as it is: a timeout is stored as unknown and not turned into
  // a payment or a refusal.
  EXPECT_EQ(s.doc().superseded.at(a.key.text() + "#superseded/1-incarnation-1").state.kind, K::Unknown);
}

// A refusal that reaches an attempt its key no longer holds is kept under
// the old generation, never written over the new incarnation; whether the
// hold is kept is read under the paid quote's own id.
TEST(PaidA2aSettlement, ARefusalForAReplacedAttemptIsRetainedUnderItsGeneration) {
  // The provider says the payment was invalidated, a refusal that keeps the hold if one exists.
  // The first half gives the key to another generation; the second leaves the attempt in place but
  // takes away its quote id.
  Steps s;
  s.channel->answer = [] {
    PayResponse p = reply(PayResponse::Kind::Invalidated);
    p.reason = "gone";
    return Result<PayResponse, PayClientError>(p);
  };
  auto q = s.quote();
  s.reserve(q);
  auto a = s.paying("re", q);
  auto doc = s.doc();
  PurchaseAttempt& live = doc.attempts.at(a.key.text());
  live.generation = {2, "incarnation-2"};
  live.state = PurchaseState::quoted();
  ASSERT_TRUE(save_store(s.dir / "purchases.json", doc));
  auto o = s.settle(a);
  EXPECT_EQ(o.to_json("re"),
            R"j({"message":"this payment was refused after exposure (payment invalidated: gone), and its intent key )j"
            R"(no longer holds the attempt it was bought for; the evidence is retained as superseded attempt gen )"
            R"(1/incarnation-1 — close it with resolve_superseded_attempt, never by buying again","quote_id":")" +
                q.quote_id + R"(","retryable":false,"status":"failed","task_id":"re"})");
  auto after = s.doc();
  EXPECT_EQ(after.attempts.at(a.key.text()), live);
  // The true flag comes from the hold made for `q` above. It is stored with the old generation, so
  // the spend can still be traced once the live key has moved on.
  EXPECT_EQ(after.superseded.at(a.key.text() + "#superseded/1-incarnation-1").state,
            PurchaseState::refused_exposed("payment invalidated: gone", true));

  // An attempt that lost its quote id still holds the quote's spend.
  auto q2 = s.quote();
  s.reserve(q2);
  auto b = s.paying("no-id", q2);
  doc = s.doc();
  doc.attempts.at(b.key.text()).quote_id.reset();
  ASSERT_TRUE(save_store(s.dir / "purchases.json", doc));
  // Removed from the caller's copy as well as from the store, so the id can come only from the
  // stored quote text. A lookup by the missing field would find no hold and report the funds as
  // settled.
  b.quote_id.reset();
  o = s.settle(b);
  ASSERT_EQ(o.kind, OK::Denied) << o.to_json("no-id");
  EXPECT_TRUE(o.funds_ambiguous);
  // The generation is unchanged this time, so the refusal is written to the live attempt and not
  // to the archive.
  EXPECT_EQ(s.live("no-id").state, PurchaseState::refused_exposed("payment invalidated: gone", true));
}

TEST(PaidA2aSettlement, ALateSettlementOfAResolvedAttemptIsKeptBesideIt) {
  Steps s;
  auto q = s.quote();
  auto a = s.paying("late", q);
  json::Value evidence = json::Object{};
  evidence.set("refund", "r-1");
  // Replaces the row after `a` was taken, as if an operator had closed the attempt while the
  // payment was still under way. `a` itself still says paying.
  PurchaseAttempt resolved = s.stored("late", q, PurchaseState::resolved("refunded", evidence));
  // A late unknown writes nothing.
  s.channel->answer = [] { return Result<PayResponse, PayClientError>(fail(PayClientError{"timeout", true})); };
  auto o = s.settle(a, {K::Paying});
  EXPECT_EQ(o.kind, OK::Unknown);
  EXPECT_TRUE(s.doc().superseded.empty());
  // The whole attempt is compared, so even a changed time stamp would show. An uncertain answer
  // adds nothing to what the operator established.
  EXPECT_EQ(s.live("late"), resolved);
  // A late payment: a copy of the resolved attempt with the settlement
  // wrapped around the operator's evidence, in the archive.
  s.channel->answer = [] {
    PayResponse p = reply(PayResponse::Kind::Served);
    // Deliberately not a billing event: the settlement has to be kept even when its billing cannot
    // be used.
    p.billing_event = "not an event";
    return Result<PayResponse, PayClientError>(p);
  };
  o = s.settle(a);
  EXPECT_TRUE(o.message.starts_with("this payment settled, and its intent key")) << o.message;
  auto doc = s.doc();
  // The live row and the archived one carry the same generation here. The incarnation was not
  // replaced; the late payment just has to be kept without altering a closed record.
  const PurchaseAttempt& kept = doc.superseded.at(a.key.text() + "#superseded/1-incarnation-1");
  EXPECT_EQ(kept.state.kind, K::Resolved);
  EXPECT_EQ(kept.state.outcome, "refunded");
  const json::Value* wrapper = kept.state.evidence.find("orv.payments.a2a.late_settlement@1");
  ASSERT_NE(wrapper, nullptr) << json::to_string(kept.state.evidence);
  // The operator's object sits unchanged inside the wrapper, so reading the late settlement does
  // not cost the original {"refund":"r-1"}.
  EXPECT_EQ(*wrapper->find("operator_evidence"), evidence);
  EXPECT_EQ(doc.attempts.at(a.key.text()), resolved);
}

// What the pay stage does when the attempt moved between its read and its
// claim, and when the attempt never leaves preparing.
TEST(PaidA2aPurchase, APaymentWhoseAttemptMovedBeforeItsClaimSendsNothing) {
  // Shared by all cases, so its hook is set again in each round, before purchase is called.
  auto signer = std::make_shared<InterleavingSigner>();
  // A real-network requirement is used because the window under test opens while a signer works.
  // `extra` gives the token name and version that the EIP-712 domain of such a payment is built
  // from.
  const std::string evm =
      R"({"scheme":"exact","network":"eip155:84532","amount":"10","asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e",)"
      R"("payTo":"0x0000000000000000000000000000000000000001","maxTimeoutSeconds":60,)"
      R"("extra":{"name":"USDC","version":"2"}})";
  struct Case {
    std::string name;
    std::function<void(PurchaseStoreDocument&, const std::string& key)> meanwhile;
    std::function<std::string(const PaymentQuote&)> want;
    // Whether the hold that purchase itself made is still there afterwards. These cases do not
    // call reserve, so a hold can come only from the authorization step.
    bool hold_kept = false;
  };
  const std::vector<Case> cases = {
      {"re-prepared", [](PurchaseStoreDocument& d, const std::string& k) { d.attempts.at(k).generation = {2, "i2"}; },
       [](const PaymentQuote& q) {
         // Both halves name the same quote id, because only the generation was changed. An
         // authorization is thus tied to the incarnation and not just to the quote.
         return "this purchase was authorized for gen 1/incarnation-1 quote " + q.quote_id +
                ", and the key now holds gen 2/i2 quote " + q.quote_id +
                "; a replacement quote needs its own authorization";
       }},
      {"removed", [](PurchaseStoreDocument& d, const std::string& k) { d.attempts.erase(k); },
       // A refusal that says nothing of who holds the key keeps the hold.
       [](const PaymentQuote&) { return std::string("no purchase attempt for "); }, true},
      {"refused meanwhile",
       [](PurchaseStoreDocument& d, const std::string& k) {
         d.attempts.at(k).state = PurchaseState::refused_unexposed("elsewhere");
       },
       [](const PaymentQuote&) { return std::string("another caller claimed this purchase"); }},
  };
  for (const Case& c : cases) {
    // Registered under the part of the network name before the colon, so eip155:84532 finds it.
    Steps s(true, [&](A2aPurchaseFlow::Parts& p) { p.signers["eip155"] = signer; });
    SpendPolicyFile policy;
    policy.defaults.allowed_networks = {"eip155:84532"};
    ASSERT_TRUE(save_store(s.dir / "spend.json", policy));
    auto q = s.quote(evm);
    auto a = s.stored("t", q, PurchaseState::quoted());
    auto doc = s.doc();
    // stored filled in a payload. It is removed so that the attempt looks like one not yet signed
    // for and purchase goes through the signer, where the hook waits.
    doc.attempts.at(a.key.text()).payload_bytes.reset();
    ASSERT_TRUE(save_store(s.dir / "purchases.json", doc));
    signer->while_signing = [&] {
      auto d = s.doc();
      c.meanwhile(d, a.key.text());
      if (!save_store(s.dir / "purchases.json", d)) std::abort();
    };
    // Node and task id are enough, since they form the key. The brief, offer and quote come from
    // the stored attempt.
    PreparedTask named;
    named.provider_node = kNode;
    named.brief.task_id = "t";
    auto o = s.rt.block_on(s.flow->purchase(named));
    ASSERT_EQ(o.kind, OK::Failed) << c.name << ": " << o.to_json("t");
    EXPECT_TRUE(o.message.starts_with(c.want(q))) << c.name << ": " << o.message;
    // Nothing was sent, so trying again is allowed in each case, even where the hold stayed
    // behind.
    EXPECT_TRUE(o.retryable) << c.name;
    EXPECT_EQ(o.quote_id, q.quote_id) << c.name;
    EXPECT_EQ(s.reserved(q.quote_id), c.hold_kept) << c.name;
    EXPECT_EQ(s.channel->pays.load(), 0) << c.name;
  }

  // A prepare that never ends: nine reads, eight waits, then a retryable
  // failure without a quote.
  Steps s;
  auto q = s.quote();
  s.stored("slow", q, PurchaseState::preparing("lease", s.clock->wall_ns()));
  PreparedTask named;
  named.provider_node = kNode;
  named.brief.task_id = "slow";
  // The stored attempt does carry a quote, but the answer gives null: while an attempt is
  // preparing its quote is not reported as something the caller could rely on.
  EXPECT_EQ(s.rt.block_on(s.flow->purchase(named)).to_json("slow"),
            R"({"message":"the purchase is still being prepared","quote_id":null,"retryable":true,"status":"failed",)"
            R"("task_id":"slow"})");
}

TEST(PaidA2aSubmit, RefusalsAreClassifiedAndRecorded) {
  using SK = SubmitOutcome::Kind;
  // Makes a refusal with the word in `code` and the provider's two pieces of advice. The text
  // repeats "refused: " because the error adds its own prefix, hence "a2a payment refused:
  // refused: ..." in the expected document.
  auto refusal = [](std::string code, bool retry, bool requote) {
    return [=]() -> Result<a2a::TaskAck, a2a::A2aClientError> {
      a2a::FailureSchematic f;
      f.code = code;
      f.recovery.safe_to_retry = retry;
      f.recovery.safe_to_requote = requote;
      return fail(a2a::A2aClientError::payment_refused("refused: " + code, f));
    };
  };
  struct Case {
    std::string name;
    std::function<Result<a2a::TaskAck, a2a::A2aClientError>()> answer;
    SK kind;
    // The state left in the store. Retry leaves the attempt paid, so the same proof can be
    // submitted again; Unexecutable moves it to a state that waits for the operator.
    PurchaseStateKind after;
    // An empty text here or in `contains` means that the check is skipped for the case.
    std::string json;
    std::string contains = {};
  };
  // What a provider sends: code "payment", the refusal's word in `reason`.
  auto provider_record = [](a2a::FailureSchematic f) {
    return [f]() -> Result<a2a::TaskAck, a2a::A2aClientError> {
      return fail(a2a::A2aClientError::payment_refused(f.message, f));
    };
  };
  // Some words are final whatever the advice: input_binding_mismatch ends the attempt though
  // safe_to_retry is true. For other codes the advice decides, so quote_expired is a retry with
  // safe_to_requote and unexecutable without it. An answer with no failure document stays a retry.
  // On acceptance the reported id is the provider's P-1 and not the local t.
  const std::vector<Case> cases = {
      {"accepted", [] { return Result<a2a::TaskAck, a2a::A2aClientError>(a2a::TaskAck::accept("P-1")); }, SK::Accepted,
       K::Submitted, R"({"status":"accepted","task_id":"P-1"})"},
      {"not accepted, no reason",
       [] { return Result<a2a::TaskAck, a2a::A2aClientError>(a2a::TaskAck{"", false, std::nullopt}); }, SK::Retry,
       K::Paid, R"({"message":"the provider refused the brief","status":"retry","task_id":"t"})"},
      {"no failure document",
       [] { return Result<a2a::TaskAck, a2a::A2aClientError>(fail(a2a::A2aClientError::transport("x"))); }, SK::Retry,
       K::Paid, ""},
      {"input binding mismatch, safe to retry", refusal("input_binding_mismatch", true, false), SK::Unexecutable,
       K::PaidUnexecutable,
       R"({"message":"a2a payment refused: refused: input_binding_mismatch","schematic":{"reason":)"
       R"("input_binding_mismatch","safe_to_requote":false,"safe_to_retry":true},"status":"unexecutable","task_id":"t"})"},
      {"retired", refusal("retired", false, false), SK::Unexecutable, K::PaidUnexecutable, ""},
      {"other code, safe to requote", refusal("quote_expired", false, true), SK::Retry, K::Paid, ""},
      {"other code, no advice", refusal("quote_expired", false, false), SK::Unexecutable, K::PaidUnexecutable, ""},
      {"a provider's no-reservation record", provider_record(a2a::FailureSchematic::no_reservation("svc")),
       SK::Unexecutable, K::PaidUnexecutable, "", R"("schematic":{"reason":"no_reservation",)"},
      {"a provider's retired record", provider_record(a2a::FailureSchematic::retired("svc")), SK::Unexecutable,
       K::PaidUnexecutable, "", R"("schematic":{"reason":"retired",)"},
  };
  for (const auto& c : cases) {
    Steps s;
    auto q = s.quote();
    // 64 filler bytes stand where the binding signature goes. The scripted transport ignores the
    // proof, so its content does not matter here.
    TaskPaymentProof proof{q.quote_id, std::vector<uint8_t>(64, 1)};
    s.stored("t", q, PurchaseState::paid(proof, json::Value(nullptr)));
    s.transport->answer = c.answer;
    PreparedTask named;
    named.provider_node = kNode;
    named.brief.task_id = "t";
    auto o = s.rt.block_on(s.flow->submit(named));
    EXPECT_EQ(o.kind, c.kind) << c.name << ": " << o.to_json("t");
    EXPECT_EQ(s.live("t").state.kind, c.after) << c.name;
    if (!c.json.empty()) {
      EXPECT_EQ(o.to_json("t"), c.json) << c.name;
    }
    if (!c.contains.empty()) {
      EXPECT_NE(o.to_json("t").find(c.contains), std::string::npos) << c.name << ": " << o.to_json("t");
    }
    // Asked again: a final answer comes from the store, nothing is sent.
    const int sent = s.transport->submits.load();
    auto again = s.rt.block_on(s.flow->submit(named));
    // A retry is still paid, so the second submit may reach the transport again and its count is
    // not compared. The final kinds go on to the checks below.
    if (c.kind == SK::Retry) continue;
    {
      EXPECT_EQ(again.to_json("t"), o.to_json("t")) << c.name;
      EXPECT_EQ(s.transport->submits.load(), sent) << c.name;
    }
  }
  // States that are not paid never reach the provider.
  Steps s;
  auto q = s.quote();
  s.stored("quoted", q, PurchaseState::quoted());
  // The two stored states differ in their answer. A quoted attempt can still be bought, hence
  // retry; an exposed refusal will not become paid by waiting, hence unexecutable with a null
  // schematic.
  s.stored("exposed", q, PurchaseState::refused_exposed("provider rejected the payment: no", true));
  PreparedTask named;
  named.provider_node = kNode;
  named.brief.task_id = "quoted";
  EXPECT_EQ(s.rt.block_on(s.flow->submit(named)).to_json("quoted"),
            R"({"message":"task quoted is `quoted`, not paid — purchase it before submitting","status":"retry",)"
            R"("task_id":"quoted"})");
  named.brief.task_id = "exposed";
  EXPECT_EQ(s.rt.block_on(s.flow->submit(named)).to_json("exposed"),
            R"({"message":"this attempt was never paid for: provider rejected the payment: no","schematic":null,)"
            R"("status":"unexecutable","task_id":"exposed"})");
  named.brief.task_id = "never";
  EXPECT_EQ(s.rt.block_on(s.flow->submit(named)).message,
            "no purchase attempt for task never; prepare and purchase first");
  // One check for all three calls above, including the task that has no attempt at all.
  EXPECT_EQ(s.transport->submits.load(), 0);
}

// A wall clock that moves on by one nanosecond at every reading.
class TickingClock final : public Clock {
 public:
  // The interface makes the readings const, so the counters are mutable; they are atomic so that
  // two readings can never return the same value.
  uint64_t monotonic_ns() const noexcept override { return ++mono_; }
  uint64_t wall_ns() const noexcept override { return ++wall_; }

 private:
  mutable std::atomic<uint64_t> mono_{1'000'000'000};
  mutable std::atomic<uint64_t> wall_{1'700'000'000'000'000'000ULL};
};

TEST(PaidA2aSubmit, AnUnexecutableRefusalIsStampedWhenItIsWrittenAndKeepsTheTimeItArrived) {
  auto ticking = std::make_shared<TickingClock>();
  // Only the flow gets this clock. The quote and the stored attempt still take their times from
  // the manual clock of the fixture.
  Steps s(true, [&](A2aPurchaseFlow::Parts& p) { p.clock = ticking; });
  auto q = s.quote();
  s.stored("t", q, PurchaseState::paid(TaskPaymentProof{q.quote_id, std::vector<uint8_t>(64, 1)}, json::Value(nullptr)));
  s.transport->answer = []() -> Result<a2a::TaskAck, a2a::A2aClientError> {
    a2a::FailureSchematic f;
    f.code = "retired";
    return fail(a2a::A2aClientError::payment_refused("refused: retired", f));
  };
  PreparedTask named;
  named.provider_node = kNode;
  named.brief.task_id = "t";
  ASSERT_EQ(s.rt.block_on(s.flow->submit(named)).kind, SubmitOutcome::Kind::Unexecutable);
  // If the answer arrives at reading n, the write must take n+1 or later. Reusing the first
  // reading for both would make the two stamps equal, which the strict comparison below rejects.
  const PurchaseAttempt a = s.live("t");
  ASSERT_EQ(a.state.kind, K::PaidUnexecutable);
  // The clock is read once when the answer arrives and once more for the write.
  EXPECT_GT(a.updated_at_ns, a.state.refusal.at_ns);
}

TEST(PaidA2aResolution, TheOperatorClosesWhatTheAutomaticPathCannot) {
  Steps s;
  auto q = s.quote();
  // Goes through the same text parsing an operator's input takes. A document that does not parse
  // is a mistake in the test, so it throws and ends the test instead of being returned as a
  // refusal.
  auto resolve = [&](const std::string& task, std::string_view outcome) {
    auto r = parse_outcome_json(outcome);
    if (!r) throw std::runtime_error(r.error());
    return s.rt.block_on(s.flow->resolve_attempt(s.flow->key_for(kNode, task), *r));
  };
  // unknown -> paid, with the operator's proof; the hold stays.
  s.reserve(q);
  s.stored("u-paid", q, PurchaseState::unknown("timeout"));
  ASSERT_TRUE(resolve("u-paid", R"({"resolution":"paid","proof":{"quote_id":"q","binding_sig":[1,2]},"billing":7})"));
  // The proof is stored as given: its quote id "q" is not the id of the quote and its signature is
  // two bytes long. The operator's statement is taken at its word.
  EXPECT_EQ(s.live("u-paid").state, PurchaseState::paid(TaskPaymentProof{"q", {1, 2}}, json::Value(7)));
  EXPECT_TRUE(s.reserved(q.quote_id));
  // unknown -> not_paid: the key reopens and the hold goes back.
  s.stored("u-not", q, PurchaseState::unknown("timeout"));
  ASSERT_TRUE(resolve("u-not", R"({"resolution":"not_paid"})"));
  // No reason was given, so the default text is recorded. The unexposed kind of refusal is what
  // lets the key be used again.
  EXPECT_EQ(s.live("u-not").state, PurchaseState::refused_unexposed("operator established that no money moved"));
  // u-paid was stored with the same quote, so its hold is gone too. That is why the next part
  // starts from a new quote with a hold of its own.
  EXPECT_FALSE(s.reserved(q.quote_id));
  // closed keeps the hold; only refused_exposed and paid_unexecutable close.
  auto q2 = s.quote();
  s.reserve(q2);
  s.stored("x", q2, PurchaseState::refused_exposed("r", true));
  ASSERT_TRUE(resolve("x", R"({"resolution":"closed","outcome":"refunded"})"));
  EXPECT_EQ(s.live("x").state, PurchaseState::resolved("refunded", json::Value(nullptr)));
  EXPECT_TRUE(s.reserved(q2.quote_id));
  auto again = resolve("x", R"({"resolution":"closed","outcome":"refunded"})");
  ASSERT_FALSE(again);
  // Resolving twice fails and lists the accepted states, so a repeated command cannot overwrite
  // the first outcome.
  EXPECT_EQ(again.error().to_string(), "purchase attempt for " + s.flow->key_for(kNode, "x").text() +
                                           " is `resolved`, expected one of [refused_exposed, paid_unexecutable]");
  s.stored("unknown-closed", q, PurchaseState::unknown("t"));
  EXPECT_FALSE(resolve("unknown-closed", R"({"resolution":"closed","outcome":"refunded"})"));
  // An unknown attempt must first be declared paid or not_paid; closing it directly would leave
  // open whether money moved.
  EXPECT_EQ(s.live("unknown-closed").state.kind, K::Unknown);
  EXPECT_EQ(resolve("nobody", R"({"resolution":"not_paid"})").error().to_string(),
            "no purchase attempt for " + s.flow->key_for(kNode, "nobody").text());

  // A retained incarnation is closed in the archive alone.
  auto doc = s.doc();
  // Copied from the resolved attempt x, so the archived row shares its key and generation with the
  // live one. Closing by generation must still touch only the archive.
  PurchaseAttempt old = doc.attempts.at(s.flow->key_for(kNode, "x").text());
  old.state = PurchaseState::paid_unexecutable(TaskPaymentProof{"q", {}}, json::Value(nullptr), RefusalRecord{});
  doc.superseded[old.archive_key()] = old;
  ASSERT_TRUE(save_store(s.dir / "purchases.json", doc));
  auto closed = parse_outcome_json(R"({"resolution":"closed","outcome":"written_off","evidence":{"n":1}})").value();
  ASSERT_TRUE(s.rt.block_on(s.flow->resolve_superseded_attempt(old.key, old.generation, closed)));
  auto after = s.doc();
  EXPECT_EQ(after.superseded.at(old.archive_key()).state.outcome, "written_off");
  EXPECT_EQ(after.attempts.at(old.key.text()), doc.attempts.at(old.key.text()));
  auto missing = s.rt.block_on(s.flow->resolve_superseded_attempt(old.key, AttemptGeneration{9, "z"}, closed));
  ASSERT_FALSE(missing);
  // The error names the full archive key, so the operator can see which incarnation was looked
  // for.
  EXPECT_EQ(missing.error().to_string(), "no purchase attempt for " + old.key.text() + "#superseded/9-z");
}

TEST(PaidA2aDocuments, OutcomeGenerationAndPreparedTexts) {
  const std::string needs =
      R"(outcome_json needs a "resolution": {"resolution":"paid","proof":<proof>,"billing":{...}} | )"
      R"({"resolution":"not_paid","reason":"..."} | {"resolution":"closed","outcome":"refunded","evidence":{...}})";
  struct Case {
    std::string text, want;
  };
  // The checks run from the outside in: JSON, then an object with a text resolution, then a known
  // word in exact case, then the fields that word needs. Each case fails at one step, and
  // comparing prefixes leaves room for details of the parser. A signature element of 256 fails
  // because it does not fit in a byte.
  const std::vector<Case> cases = {
      {"nope", "outcome_json is not JSON: "},
      {"[]", needs},
      {R"({"resolution":1})", needs},
      {R"({"resolution":"PAID"})", R"(outcome_json resolution "PAID" is not one of paid / not_paid / closed)"},
      {R"({"resolution":"paid"})", R"(resolution=paid needs the "proof" the payment produced)"},
      {R"({"resolution":"paid","proof":{"quote_id":"q","binding_sig":[256]}})",
       "resolution=paid proof is not a TaskPaymentProof: "},
      {R"({"resolution":"paid","proof":{"quote_id":"q","binding_sig":"ab"}})",
       "resolution=paid proof is not a TaskPaymentProof: "},
      {R"({"resolution":"paid","proof":{"quote_id":"q"}})",
       "resolution=paid proof is not a TaskPaymentProof: missing field `binding_sig`"},
      {R"({"resolution":"closed"})",
       R"(resolution=closed needs an "outcome" naming what the operator established (e.g. "refunded", "written_off", "executed_elsewhere"))"},
      {R"({"resolution":"closed","outcome":3})",
       R"(resolution=closed needs an "outcome" naming what the operator established (e.g. "refunded", "written_off", "executed_elsewhere"))"},
  };
  for (const auto& c : cases) {
    auto r = parse_outcome_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.want)) << c.text << " -> " << r.error();
  }
  // A reason that is not text is ignored in favour of the default, while an empty text is kept as
  // the operator's own. For an outcome the rule is stricter: a number is refused above, though an
  // empty text passes.
  EXPECT_EQ(parse_outcome_json(R"({"resolution":"not_paid","reason":5})")->reason,
            "operator established that no money moved");
  EXPECT_EQ(parse_outcome_json(R"({"resolution":"not_paid","reason":""})")->reason, "");
  EXPECT_EQ(parse_outcome_json(R"({"resolution":"closed","outcome":""})")->evidence, json::Value(nullptr));
  // A proof may also be written as an array with its fields in order, quote id first.
  EXPECT_EQ(parse_outcome_json(R"({"resolution":"paid","proof":["q",[1]]})")->proof, (TaskPaymentProof{"q", {1}}));

  const std::string not_gen =
      R"(generation is not an attempt generation (the {"seq": <int>, "incarnation": "<hex>"} object on an a2a_attempts() row): )";
  // Each text is valid JSON but not a generation: no object, a negative number, a missing
  // incarnation, a fraction. Broken JSON gets a different message, checked after the loop.
  for (const std::string t : {"null", R"({"seq":-1,"incarnation":"a"})", R"({"seq":1})", R"({"seq":1.5,"incarnation":"a"})"}) {
    auto g = parse_generation_json(t);
    ASSERT_FALSE(g) << t;
    EXPECT_TRUE(g.error().starts_with(not_gen)) << t << " -> " << g.error();
  }
  EXPECT_TRUE(parse_generation_json("{").error().starts_with("generation is not a JSON document: "));
  // An unknown member such as x is ignored, so a row with extra fields can be passed back as it
  // is. The array form below is read by position.
  EXPECT_EQ(parse_generation_json(R"({"seq":3,"incarnation":"ab","x":1})").value(), (AttemptGeneration{3, "ab"}));
  EXPECT_EQ(parse_generation_json(R"([4,"cd"])").value(), (AttemptGeneration{4, "cd"}));
}

}  // namespace
}  // namespace orv::payments::flow
