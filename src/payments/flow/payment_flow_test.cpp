// The payer's pay flow against a provider node over loopback UDP, and the
// provider's gate redeeming what was paid: one payment, one serve; approval
// in production; the flow's refusal texts; the gate's refusals and its
// fail-closed answer while the engine's store is held elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/hex.h"
#include "common/random.h"
#include "payments/flow/invocation_binding.h"
#include "payments/flow/payment_flow.h"
#include "payments/flow/payment_services_fixture.h"
#include "payments/flow/provider_gate.h"
#include "payments/json_store.h"
#include "payments/pricing_terms.h"
#include "support/line_child.h"

namespace orv::payments::flow {
namespace {

using namespace orv::payments::flow::fixture;

// Sets up the paying side on top of Services and gives the tests short helpers for terms, payment
// and admission. The two sides keep separate stores in one directory: the payer's spend policy in
// spend.json, the provider's engine and the gates in engine.json. policy_path can use dir because
// the base class is built before the members.
struct Payer : Services {
  std::shared_ptr<PaymentFlow> flow = std::make_shared<PaymentFlow>();
  std::filesystem::path policy_path = dir / "spend.json";

  // The profile decides how the mock payment is treated: DevTest lets it through, Production holds
  // it for approval. The flow gets the fixture's own clock, so advancing p.clock moves the flow's
  // time as well.
  explicit Payer(PaymentProfile profile = PaymentProfile::DevTest) {
    flow->identity = std::make_shared<const EntityKeypair>(caller_key());
    flow->pay_client = client;
    flow->clock = clock;
    // The builtin registry holds the mock asset. RefusalTexts swaps in the production one, which
    // does not, to get a refusal.
    flow->policy = std::make_shared<SpendPolicy>(policy_path, profile, false,
                                                 AssetRegistry::builtin(provider_key().entity_id()));
  }
  // The registry reference comes from the provider's engine, so the announced terms name the
  // registry that the engine uses. Entries go in as raw JSON text; without cap the fixture's
  // default capability is used.
  std::string terms(std::vector<std::string> entries, std::string cap = {}) const {
    PricingTerms t;
    t.provider = provider_key().entity_id();
    t.capability = cap.empty() ? capability() : cap;
    for (auto& e : entries) t.accepts.push_back(orv::payments::testing::carried(std::move(e)));
    t.asset_registry = state->engine->registry_ref();
    return json::to_string(t.serialize());
  }
  // Goes through the payer's gate and not straight to the flow, so a Failed outcome arrives
  // without its quote id. The gate is made anew for each call around the shared flow, so a policy
  // replaced on flow takes effect at the next pay.
  PayOutcome pay(const std::string& terms_json) {
    return rt.block_on(McpPaymentGate(flow).pay_for_tool(std::to_string(provider->node_id()), "search", terms_json));
  }
  // Points the gate at the store file the engine writes; that file is what links a payment to its
  // redemption.
  ProviderGateConfig gate_config(bool required = true) const { return {dir / "engine.json", required, kEngineLockBudget}; }
  // No value means admitted; a value is the refusal with its record.
  std::optional<mcp::PaymentRefusal> admit(ProviderPaymentGate& gate, std::string tool, std::string quote,
                                           std::optional<std::vector<uint8_t>> sig) {
    return rt.block_on(gate.admit(std::move(tool), std::move(quote), std::move(sig)));
  }
};

// Needs a signature to be present, so callers assert first that the payment went through.
std::vector<uint8_t> sig_bytes(const std::optional<Signature64>& s) { return {s->begin(), s->end()}; }

// One paid quote runs through the whole test. The refusals must leave it unredeemed, which the
// single admission after them proves, and the repeat after that must be refused.
TEST(PaymentFlow, PaysOnceAndTheGateRedeemsOnce) {
  Payer p;
  PayOutcome paid = p.pay(p.terms({mock_requirements_json()}));
  ASSERT_EQ(paid.kind, PayOutcome::Kind::Paid) << paid.message;
  ASSERT_TRUE(paid.quote_id);
  ASSERT_TRUE(paid.binding_signature);
  EXPECT_EQ(paid.proof.find("quote_id")->as_string() ? *paid.proof.find("quote_id")->as_string() : "", *paid.quote_id);
  ASSERT_TRUE(paid.proof.find("transaction")->is_string());
  ASSERT_TRUE(paid.proof.find("billing_event")->is_string()) << json::to_string(paid.proof);
  // The payload's nonce is bound to the quote and the caller.
  EXPECT_NE(json::to_string(mock_payment_payload(*paid.quote_id, caller_key().entity_id())),
            json::to_string(mock_payment_payload(*paid.quote_id, provider_key().entity_id())));

  ProviderPaymentGate gate(p.gate_config());
  const std::string qid = *paid.quote_id;
  const std::string node_tool = std::to_string(p.provider->node_id()) + "/search";
  std::vector<uint8_t> random64(64);
  // Random bytes of the right length pass the size check and so reach the signature check.
  random::fill(std::span<uint8_t>(random64));
  std::vector<uint8_t> good = sig_bytes(paid.binding_signature);
  // Signs with the payer's own key, for qid and whichever tool is named. A wrong tool is thus
  // refused for its capability and not for a bad signature.
  auto sign = [&](std::string_view tool) {
    auto m = invocation_binding_message(qid, tool);
    auto s = caller_key().sign({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  struct Case {
    std::string name, tool, quote;
    std::optional<std::vector<uint8_t>> sig;
    std::string want;
    std::string reason;
  };
  // The table also pins the order of the gate's checks. A missing binding is reported even when
  // the quote is unknown, so it is checked before the lookup. In the last case the signature was
  // made for qid and not for "nope", yet the answer is unknown_quote, so the lookup comes before
  // the signature check. The 63 and 65 byte cases sit on both sides of the required 64.
  const std::vector<Case> refusals = {
      {"no binding", "search", qid, std::nullopt,
       "this provider requires the invocation binding — no possession proof was presented", "binding_required"},
      {"no binding, unknown quote", "search", "nope", std::nullopt,
       "this provider requires the invocation binding — no possession proof was presented", "binding_required"},
      {"63 bytes", "search", qid, std::vector<uint8_t>(63, 1), "invocation binding is not a 64-byte signature",
       "binding_malformed"},
      {"65 bytes", "search", qid, std::vector<uint8_t>(65, 1), "invocation binding is not a 64-byte signature",
       "binding_malformed"},
      {"random 64 bytes", "search", qid, random64,
       "invocation binding signature does not verify against the paying identity", "binding_rejected"},
      {"tool named with its node", node_tool, qid, sign(node_tool),
       "quote is bound to capability `" + node_tool + "`, not to tool `" + node_tool + "`", "wrong_tool_binding"},
      {"unknown quote", "search", "nope", good, "unknown quote — no payment exists for this invocation",
       "unknown_quote"},
  };
  for (const auto& c : refusals) {
    auto r = p.admit(gate, c.tool, c.quote, c.sig);
    // A call admitted by mistake has no refusal to look into, so the test stops here instead of
    // going on to the record.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->message, c.want) << c.name;
    EXPECT_EQ(r->record.reason, c.reason) << c.name;
    EXPECT_EQ(r->record.quote_id, c.quote) << c.name;
    EXPECT_FALSE(r->record.handler_executed) << c.name;
  }
  // A long refusal: the document's message is cut to 512 bytes on a
  // character boundary, the returned text is whole.
  std::string long_tool;
  // The tool name alone is 300 times two bytes, 600 in all, which is over the 512-byte limit. With
  // two-byte characters, a cut at a fixed byte offset could land inside one.
  for (int i = 0; i < 300; ++i) long_tool += "\xc3\xa9";  // é
  auto long_refusal = p.admit(gate, long_tool, qid, sign(long_tool));
  ASSERT_TRUE(long_refusal);
  EXPECT_TRUE(long_refusal->message.ends_with(long_tool + "`"));
  const std::string& cut = long_refusal->record.message;
  EXPECT_LE(cut.size(), 512u);
  // Stepping back to a character boundary costs at most one byte here, so the cut text has 512 or
  // 511 bytes, depending on the length of the text before the tool name.
  EXPECT_GE(cut.size(), 511u);
  EXPECT_TRUE(long_refusal->message.starts_with(cut));
  // 0xc3 is the lead byte of é. As the last byte it would mean that the second half of the
  // character was lost.
  EXPECT_NE(static_cast<uint8_t>(cut.back()), 0xc3) << "cut inside a character";
  // Nothing above redeemed it: the paid, bound call is admitted once.
  EXPECT_FALSE(p.admit(gate, "search", qid, good));
  // Quote, tool and signature are those of the call just admitted, so the redemption alone can be
  // the cause of this refusal.
  auto again = p.admit(gate, "search", qid, good);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "quote already redeemed — one payment, one serve");
  // The record tells the payer that the money did move and that the payment is used up.
  EXPECT_EQ(again->record.funds_moved, "yes");
  EXPECT_EQ(again->record.prior_payment, "consumed");
}

// Eight threads with five attempts each make 40 admissions: one is admitted and 39 are refused as
// already redeemed. Each thread builds its own gate, so the exclusion cannot rest on state inside
// one gate object.
TEST(PaymentFlow, ConcurrentAdmissionsOfOneQuoteRedeemItOnce) {
  Payer p;
  PayOutcome paid = p.pay(p.terms({mock_requirements_json()}));
  ASSERT_EQ(paid.kind, PayOutcome::Kind::Paid) << paid.message;
  const std::vector<uint8_t> sig = sig_bytes(paid.binding_signature);
  std::atomic<int> admitted{0}, redeemed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ProviderPaymentGate gate(p.gate_config());  // its own lock handle
      for (int k = 0; k < 5; ++k) {
        auto r = p.admit(gate, "search", *paid.quote_id, sig);
        // Other refusals are counted nowhere. An attempt that ran out of lock budget would leave
        // the sum below 40 and fail the test.
        if (!r) ++admitted;
        else if (r->record.reason == "already_redeemed") ++redeemed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(redeemed.load(), 39);
}

// Two processes, 20 admissions each of one paid quote, all started at once:
// one redemption in all.
TEST(PaymentFlow, AdmissionsFromTwoProcessesRedeemOnce) {
  // The payment is made once, here. The children get the store path, the quote id and the
  // signature as one line in an environment variable.
  Payer p;
  PayOutcome paid = p.pay(p.terms({mock_requirements_json()}));
  ASSERT_EQ(paid.kind, PayOutcome::Kind::Paid) << paid.message;
  const std::string sig = hex::encode(std::span<const uint8_t>(*paid.binding_signature));
  ::setenv("ORV_GATE_WORKER", ((p.dir / "engine.json").string() + " " + *paid.quote_id + " " + sig).c_str(), 1);
  std::vector<std::unique_ptr<orv::testing::LineChild>> kids;
  for (int i = 0; i < 2; ++i) {
    // /proc/self/exe starts this same test binary, and the filter limits it to the worker test.
    // The children inherit the variable when they start, so it is set before this loop and removed
    // after it.
    kids.push_back(std::make_unique<orv::testing::LineChild>(
        std::vector<std::string>{"/proc/self/exe", "--gtest_filter=PaymentFlowChild.GateWorker"}));
  }
  ::unsetenv("ORV_GATE_WORKER");
  for (auto& k : kids) {
    std::string line;
    // The child also prints the test framework's own lines, which are skipped until READY. An
    // empty answer ends the wait, and the assertion then fails.
    do line = k->answer();
    while (!line.empty() && line != "READY");
    ASSERT_EQ(line, "READY");
  }
  // Sent only when both children have reported READY, so that neither is done with its admissions
  // while the other is still starting.
  for (auto& k : kids) k->send("go");
  int admitted = 0, redeemed = 0;
  for (auto& k : kids) {
    std::string line;
    while (!(line = k->answer()).empty()) {
      int a = 0, r = 0;
      // A line counts only if both numbers are read from it, so the framework's lines drop out.
      // Two children with 20 attempts each give 40 in sum, split into 1 and 39.
      if (std::sscanf(line.c_str(), "RESULT %d %d", &a, &r) == 2) admitted += a, redeemed += r;
    }
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(redeemed, 39);
}

// The child half of the test above. In an ordinary run the variable is not set and the test is
// skipped.
TEST(PaymentFlowChild, GateWorker) {
  const char* job = std::getenv("ORV_GATE_WORKER");
  if (job == nullptr) GTEST_SKIP() << "run by PaymentFlow.AdmissionsFromTwoProcessesRedeemOnce";
  // The stream splits at white space, so the store path must not contain any.
  std::istringstream in(job);
  std::string path, quote, sig_hex;
  in >> path >> quote >> sig_hex;
  const std::vector<uint8_t> sig = hex::decode(sig_hex).value();
  TestRuntime rt(2);
  // The long lock budget keeps a wait for the other process from turning into an
  // engine_unavailable refusal, which neither counter would record.
  ProviderPaymentGate gate({path, true, std::chrono::seconds(60)});
  // endl flushes the line. Left in a buffer, READY would keep the parent waiting while this
  // process waits for its go. The gate is built before this point, so the race covers the
  // admissions alone.
  std::cout << "READY" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  int admitted = 0, redeemed = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = rt.block_on(gate.admit("search", quote, sig));
    if (!r) ++admitted;
    else if (r->record.reason == "already_redeemed") ++redeemed;
  }
  std::cout << "RESULT " << admitted << " " << redeemed << std::endl;
}

// A store that cannot be locked must lead to a refusal and not to a serve. The test holds the lock
// itself, then releases it and asks the same gate again, which shows that the gate recovers.
TEST(PaymentFlow, GateFailsClosedWhileTheEngineStoreIsHeld) {
  Payer p;
  auto held = try_store_lock(p.dir / "engine.json").value();
  ASSERT_TRUE(held);
  ProviderGateConfig config = p.gate_config();
  // Kept short because the gate waits this long for the lock before it gives up.
  config.lock_budget = std::chrono::milliseconds(200);
  ProviderPaymentGate gate(config);
  auto r = p.admit(gate, "search", "q", std::vector<uint8_t>(64, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "payment engine unavailable (fail-closed)");
  EXPECT_EQ(r->record.reason, "engine_unavailable");
  EXPECT_TRUE(r->record.retryable);
  held->unlock();
  // No payment was made in this test, so unknown_quote is the right answer, and it shows that the
  // gate got past the lock and read the store.
  auto after = p.admit(gate, "search", "q", std::vector<uint8_t>(64, 0));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->record.reason, "unknown_quote");
}

// With the binding not required, a paid quote id alone is admitted once;
// the setting is the host's and is taken without a word.
TEST(PaymentFlow, BindingOffAdmitsWithoutProof) {
  Payer p;
  PayOutcome paid = p.pay(p.terms({mock_requirements_json()}));
  ASSERT_EQ(paid.kind, PayOutcome::Kind::Paid) << paid.message;
  ::testing::internal::CaptureStderr();
  // Both gates are built while stderr is captured. The loop below searches the captured text for a
  // notice about the setting and must find none.
  ProviderPaymentGate first(p.gate_config(false));
  ProviderPaymentGate second(p.gate_config(false));
  std::string said = ::testing::internal::GetCapturedStderr();
  size_t count = 0;
  for (size_t at = said.find("require_invocation_binding is off"); at != std::string::npos;
       at = said.find("require_invocation_binding is off", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 0u) << said;
  EXPECT_FALSE(p.admit(first, "search", *paid.quote_id, std::nullopt));
  // The second gate took no part in the first admission and learns of the redemption from the
  // store.
  auto again = p.admit(second, "search", *paid.quote_id, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record.reason, "already_redeemed");
}

// Follows one quote through the production path: held, approved by the operator, paid. The
// operator's call and the flow meet in the policy file, which both are given by path.
TEST(PaymentFlow, ProductionHoldsForApprovalThenPaysTheApprovedQuote) {
  Payer p(PaymentProfile::Production);
  const std::string terms = p.terms({mock_requirements_json()});
  PayOutcome held = p.pay(terms);
  ASSERT_EQ(held.kind, PayOutcome::Kind::RequiresApproval) << held.message;
  EXPECT_EQ(held.policy_reason,
            "mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production profile "
            "requires approval per spend");
  EXPECT_EQ(held.approve_hint, "approve quote " + *held.quote_id + " via the payments consent API (operator surface)");
  OperatorContext ops{p.policy_path, std::string("production")};
  std::string approved = p.rt.block_on(approve_payment(ops, *held.quote_id));
  EXPECT_NE(approved.find("true"), std::string::npos) << approved;
  PayOutcome paid = p.pay(terms);
  ASSERT_EQ(paid.kind, PayOutcome::Kind::Paid) << paid.message;
  // The same quote id shows that the flow paid the approved quote and did not fetch a new one.
  EXPECT_EQ(paid.quote_id, held.quote_id);
  // The approval was used up.
  auto doc = load_store<SpendPolicyFile>(p.policy_path).value();
  EXPECT_FALSE(doc.approvals.contains(*held.quote_id));
  // The next call needs approval again.
  p.clock->advance_ns(1);
  // The terms are unchanged, but with the approval used up there is no approved quote to reuse, so
  // the spend is held again.
  EXPECT_EQ(p.pay(terms).kind, PayOutcome::Kind::RequiresApproval);
}

TEST(PaymentFlow, RefusalTexts) {
  Payer p;
  // A well-formed entry that this payer cannot settle, because its signers map is empty.
  const std::string evm =
      R"({"scheme":"exact","network":"eip155:8453","amount":"1","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","payTo":"0x0000000000000000000000000000000000000001","maxTimeoutSeconds":60})";
  struct Case {
    std::string name, terms;
    PayOutcome::Kind kind;
    std::string want;
  };
  // The kinds show where an attempt ended. Bad terms and terms with nothing to settle are Denied
  // on the payer's side; an asset the provider refuses is Failed, with the provider's status in
  // the text. Each want is compared as a prefix, since some messages go on with details.
  const std::vector<Case> cases = {
      {"not terms", "{}", PayOutcome::Kind::Denied, "announced pricing terms are invalid: "},
      {"nothing settleable", p.terms({evm}), PayOutcome::Kind::Denied,
       "no settleable accepts[] entry: terms offer [\"(exact, eip155:8453)\"]; this caller settles mock:* always and "
       "exact/eip155 when a signer is configured"},
      {"provider refuses the asset",
       p.terms({R"({"scheme":"mock","network":"mock:orv","amount":"1","asset":"zzzz","payTo":"p","maxTimeoutSeconds":60})"}),
       PayOutcome::Kind::Failed, "server returned status 0x8001: "},
  };
  for (const auto& c : cases) {
    PayOutcome o = p.pay(c.terms);
    EXPECT_EQ(o.kind, c.kind) << c.name << ": " << o.message;
    EXPECT_TRUE(o.message.starts_with(c.want)) << c.name << ": " << o.message;
    EXPECT_FALSE(o.quote_id) << c.name;
  }
  // A quote whose asset the payer's own registry does not hold fails this
  // flow's authorization (it is not a policy denial), reserving nothing.
  p.flow->policy = std::make_shared<SpendPolicy>(p.policy_path, PaymentProfile::DevTest, false,
                                                 AssetRegistry::production(provider_key().entity_id()));
  // The provider still quotes this asset because its engine's registry is untouched; the refusal
  // comes from the payer's registry.
  PayOutcome unregistered = p.pay(p.terms({mock_requirements_json()}));
  EXPECT_EQ(unregistered.kind, PayOutcome::Kind::Failed) << unregistered.message;
  EXPECT_EQ(unregistered.message,
            "asset `musd` on `mock:orv` is not in registry orv-production-1 — unregistered assets are hard-rejected "
            "on the money path");
  EXPECT_FALSE(unregistered.retryable);
  // Nothing was reserved by any of them.
  auto doc = load_store<SpendPolicyFile>(p.policy_path).value();
  // Both policies used the same file, so this covers the failed authorization as well as the cases
  // of the table.
  EXPECT_TRUE(doc.reservations.empty());
}

// A quote for `cap` bound to `input` (none: capability-level), paid.
std::string paid_quote(Services& s, const std::string& cap, std::optional<std::string> input) {
  // Pays straight through the client, without PaymentFlow and its spend policy, since the A2A
  // tests need just a paid quote in the engine's store.
  s.clock->advance_ns(1);
  auto bytes = s.quote(mock_requirements_json(), std::move(input), cap).value();
  auto q = PaymentQuote::parse_and_verify(bytes).value();
  // recheck yields the payload together with its raw text. That raw text is what the client sends,
  // next to the quote bytes as the provider issued them.
  auto payload = PaymentPayload::recheck([&] {
    PaymentPayload p;
    p.accepted = q.requirements.value;
    p.payload = mock_payment_payload(q.quote_id, caller_key().entity_id());
    return p;
  }());
  auto paid = s.rt.block_on(s.client->pay(bytes, payload.value().raw));
  // A helper that returns a value cannot use gtest's ASSERT macros, so it throws, which fails the
  // calling test.
  if (!paid || paid->kind != PayResponse::Kind::Served) throw std::runtime_error("not served");
  return q.quote_id;
}

// Unlike the tool gate, this one ties a payment to one unit of work: the same unit may ask again
// and is admitted, while another unit is refused.
TEST(A2aPaymentGate, RedeemsOneQuoteForOneUnitOfWork) {
  Services s;
  const std::string service = "orv.a2a.task/summarise";
  const std::string cap = std::to_string(s.provider->node_id()) + "/" + service;
  const std::string unit(64, 'a'), other(64, 'b');
  const std::string qid = paid_quote(s, cap, unit);
  // Paid like the first quote but bound to no input, so the gate has nothing to compare a unit
  // with and must refuse it.
  const std::string unbound = paid_quote(s, cap, std::nullopt);
  auto sign = [](const std::string& quote, const std::string& what) {
    auto m = invocation_binding_message(quote, what);
    auto sig = caller_key().sign({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
    return std::vector<uint8_t>(sig.begin(), sig.end());
  };
  A2aPaymentGate gate(s.dir / "engine.json");
  auto admit = [&](const std::string& c, const std::string& q, std::vector<uint8_t> sig, const std::string& input) {
    return s.rt.block_on(gate.admit(c, q, std::move(sig), input));
  };
  // Folds both outcomes into one string, so an unexpected admission shows up as a plain text
  // mismatch.
  auto refusal = [&](const auto& outcome) {
    return std::holds_alternative<a2a::GateFailure>(outcome) ? std::get<a2a::GateFailure>(outcome).message
                                                             : std::string("admitted");
  };
  const std::string redeemed = "quote already redeemed — one payment, one serve";
  const std::string not_bound =
      "quote does not bind the input being admitted — this payment authorizes a different unit of work";
  struct Case {
    std::string name, capability, quote;
    std::vector<uint8_t> sig;
    std::string input, want;
  };
  // These run before the first redemption, and the admission that follows shows that none of them
  // used the quote up. An empty binding gets the same answer as a short one.
  const std::vector<Case> before = {
      {"empty binding", service, qid, {}, unit, "invocation binding is not a 64-byte signature"},
      {"63 bytes", service, qid, std::vector<uint8_t>(63, 7), unit, "invocation binding is not a 64-byte signature"},
      {"another service", "orv.a2a.task/translate", qid, sign(qid, "orv.a2a.task/translate"), unit,
       "quote is bound to capability `" + cap + "`, not to tool `orv.a2a.task/translate`"},
      {"capability-level quote", service, unbound, sign(unbound, service), unit, not_bound},
      {"another unit", service, qid, sign(qid, service), other, not_bound},
      {"unknown", service, "nope", sign("nope", service), unit, "unknown quote — no payment exists for this invocation"},
  };
  for (const auto& c : before) EXPECT_EQ(refusal(admit(c.capability, c.quote, c.sig, c.input)), c.want) << c.name;

  auto first = admit(service, qid, sign(qid, service), unit);
  ASSERT_TRUE(std::holds_alternative<a2a::GateRedeemed>(first)) << refusal(first);
  EXPECT_EQ(std::get<a2a::GateRedeemed>(first).quote_id, qid);
  EXPECT_EQ(std::get<a2a::GateRedeemed>(first).payer, caller_key().entity_id().bytes);
  // The same unit again is answered alike and writes nothing.
  auto bytes_before = read_store_bytes(s.dir / "engine.json").value();
  EXPECT_EQ(refusal(admit(service, qid, sign(qid, service), unit)), "admitted");
  EXPECT_EQ(read_store_bytes(s.dir / "engine.json").value(), bytes_before);

  // Retired into a tombstone, the quote still answers for its own unit only.
  auto state = load_store<EngineState>(s.dir / "engine.json").value();
  // r refers into state.quotes, so its fields are copied into the tombstone before the record is
  // erased.
  const QuoteRecord& r = state.quotes.at(qid);
  RedemptionTombstone t;
  t.capability = r.capability;
  t.caller_hex = r.caller_hex;
  t.input_hash = r.input_hash;
  t.redeemed_for = r.redeemed_for;
  state.redemptions.emplace(qid, t);
  state.quotes.erase(qid);
  ASSERT_TRUE(save_store(s.dir / "engine.json", state));
  EXPECT_EQ(refusal(admit(service, qid, sign(qid, service), unit)), "admitted");
  // The tombstone keeps caller_hex, so the signature is still checked against the payer after the
  // quote record is gone.
  EXPECT_EQ(refusal(admit(service, qid, std::vector<uint8_t>(64, 0), unit)),
            "invocation binding signature does not verify against the paying identity");
  // Without redeemed_for the gate cannot tell which unit was served, so even the right one is now
  // refused as already redeemed.
  t.redeemed_for.reset();
  state.redemptions[qid] = t;
  ASSERT_TRUE(save_store(s.dir / "engine.json", state));
  EXPECT_EQ(refusal(admit(service, qid, sign(qid, service), unit)), redeemed);
}

// Two admissions are one redemption here, because both threads with 'a' ask for the same unit. The
// four threads with 'c' are refused whichever thread comes first, since the quote is bound to 'a'.
TEST(A2aPaymentGate, ConcurrentUnitsOfOneQuoteRedeemOnce) {
  Services s;
  const std::string service = "orv.a2a.task/summarise";
  const std::string qid = paid_quote(s, std::to_string(s.provider->node_id()) + "/" + service, std::string(64, 'a'));
  auto m = invocation_binding_message(qid, service);
  auto sig = caller_key().sign({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      A2aPaymentGate gate(s.dir / "engine.json");
      // Two of them admit the bound unit; the rest another one.
      std::string input(64, i < 2 ? 'a' : 'c');
      auto r = s.rt.block_on(gate.admit(service, qid, std::vector<uint8_t>(sig.begin(), sig.end()), input));
      if (std::holds_alternative<a2a::GateRedeemed>(r)) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 2);
  EXPECT_EQ(load_store<EngineState>(s.dir / "engine.json").value().quotes.at(qid).redeemed_for, std::string(64, 'a'));
}

}  // namespace
}  // namespace orv::payments::flow
