// A paid A2A provider and a payer on two real nodes over loopback UDP: the
// provider serves the quote and pay services over a payment engine with the
// mock facilitator and a catalog with one priced service gated by the
// engine, on a file admission journal; the payer runs the purchase flow over
// its own purchase store and spend policy. The provider reaches the payer
// through a relay whose provider-to-payer packets a test can drop, and every
// pay request the provider receives is recorded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "a2a/journal/journal_backend.h"
#include "a2a/service/client.h"
#include "a2a/service/service.h"
#include "common/async.h"
#include "payments/flow/a2a_purchase_flow.h"
#include "payments/flow/fixture_names.h"
#include "payments/flow/payment_wire.h"
#include "payments/flow/provider_gate.h"
#include "payments/flow/quote_service.h"
#include "payments/mock_facilitator.h"
#include "payments/pricing_terms.h"

namespace orv::payments::flow::fixture {

inline constexpr uint64_t kSec = 1'000'000'000ULL;
inline constexpr std::string_view kServiceId = "summarise";
inline constexpr std::string_view kFreeServiceId = "echo";

// The mock facilitator, counting settlements per payload.
class CountingFacilitator final : public Facilitator {
 public:
  VerifierRef verifier() const override { return inner_.verifier(); }
  asio::awaitable<Result<VerifyResponse, FacilitatorError>> verify(
      const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const override {
    co_return inner_.verify_now(payload, requirements);
  }
  asio::awaitable<Result<SettlementResponse, FacilitatorError>> settle(
      const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const override {
    {
      // Counted before the inner settle runs, so a refused settlement counts as well. The key is
      // the payload's raw bytes: the same bytes settled twice give one entry with the value 2,
      // while a re-signed payload gets an entry of its own.
      std::lock_guard lock(mu_);
      ++settles_[payload.raw];
    }
    co_return inner_.settle_now(payload, requirements);
  }
  std::map<std::string, int> settles() const {
    std::lock_guard lock(mu_);
    return settles_;
  }

 private:
  MockFacilitator inner_;
  // Mutable because the Facilitator interface makes settle() const, yet it has to count.
  mutable std::mutex mu_;
  mutable std::map<std::string, int> settles_;
};

// By prompt: anything answers "ref:<prompt>"; runs are counted by task id.
class CountingExecutor final : public a2a::TaskExecutor {
 public:
  asio::awaitable<Result<std::string, std::string>> run(a2a::TaskBrief brief, CancellationToken) override {
    {
      std::lock_guard lock(mu_);
      // Counted when the run starts, so a task executed twice under one id shows 2 even if both
      // answers are equal.
      ++runs_[brief.task_id];
    }
    co_return "ref:" + brief.prompt;
  }
  int runs_of(const std::string& id) const {
    std::lock_guard lock(mu_);
    // Looks the id up without inserting it; a task that never ran reads as 0.
    auto it = runs_.find(id);
    return it == runs_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> runs_;
};

// One pay request as the provider received it.
struct PayRecord {
  // Empty when the quote did not decode or did not verify.
  std::string quote_id;
  // The payload after base64 decoding, empty when that failed.
  std::string payload;
};

// The pay handler keeps a raw pointer to this object, so it must stay at one address and outlive
// the serving of pay requests; PaidA2a holds it by unique_ptr.
struct PaidProvider {
  orv::testing::TestRuntime& rt;
  std::filesystem::path dir;
  std::shared_ptr<MeshNode> node;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<CountingFacilitator> facilitator = std::make_shared<CountingFacilitator>();
  std::shared_ptr<ProviderPaymentState> state = std::make_shared<ProviderPaymentState>();
  std::shared_ptr<CountingExecutor> executor = std::make_shared<CountingExecutor>();
  std::shared_ptr<QuoteHandler> quotes;
  ServeHandle quote_handle, pay_handle;
  a2a::A2aServeHandle a2a;
  a2a::A2aOffer offer;
  // Set by a test: the pay handler drops its reply's way back once.
  std::function<void()> after_pay;
  // Guards `pays`, which handlers append to on runtime threads while the test reads it.
  mutable std::mutex mu;
  std::vector<PayRecord> pays;

  PaidProvider(orv::testing::TestRuntime& runtime, std::filesystem::path d, std::shared_ptr<MeshNode> n,
               std::shared_ptr<Clock> c, std::string amount = "1000")
      : rt(runtime), dir(std::move(d)), node(std::move(n)), clock(std::move(c)) {
    EngineConfig ec;
    ec.identity = std::make_shared<const EntityKeypair>(provider_key());
    ec.registry = AssetRegistry::builtin(provider_key().entity_id());
    ec.facilitator = facilitator;
    ec.state_path = dir / "engine.json";
    // The engine and the clock go into `state` before any handler is registered, since a request
    // may arrive as soon as a service is served.
    state->engine = PaymentEngine::create(std::move(ec)).value();
    state->clock = clock;
    quotes = std::make_shared<QuoteHandler>(state, std::make_shared<QuoteReplayGate>());
    MeshRpc rpc(node);
    rpc::RpcHandler quote = [h = std::shared_ptr<const QuoteHandler>(quotes)](rpc::HandlerContext& ctx) {
      return QuoteHandler::serve(h, std::move(ctx.body));
    };
    rpc::RpcHandler pay = [this, h = std::make_shared<const PayHandler>(state)](rpc::HandlerContext& ctx) {
      return record_and_pay(this, h, std::move(ctx.body));
    };
    quote_handle = std::move(rpc.serve(std::string(kQuoteService), std::move(quote), &rt.runtime()).value());
    pay_handle = std::move(rpc.serve(std::string(kPayService), std::move(pay), &rt.runtime()).value());

    PricingTerms t;
    t.provider = provider_key().entity_id();
    // The priced capability is made from this node's id and the service id, so the terms belong to
    // this provider's service and cannot be reused for another node.
    t.capability = a2a::task_capability(node->node_id(), kServiceId);
    t.accepts.push_back(orv::payments::testing::carried(mock_requirements_json(amount)));
    // Taken from the engine itself, so the terms refer to the same asset registry that the engine
    // works with.
    t.asset_registry = state->engine->registry_ref();
    offer.service_id = std::string(kServiceId);
    offer.revision = "r1";
    offer.pricing_terms = json::to_string(t.serialize());
    offer.bounds = {400, 4, 4, 32, 64};
    offer.reservation_ttl_secs = 600;
    offer.reservation_retention_secs = 3600;
    offer.retention_secs = 3600;
    auto journal = rt.block_on(a2a::journal::AdmissionJournal::open(dir / "journal.json"));
    if (!journal) throw std::runtime_error(journal.error().to_string());
    a2a::A2aServiceConfig config;
    config.journal = *journal;
    config.catalog.emplace(offer.service_id, a2a::CatalogEntry{true, offer});
    // A free service beside it, for comparisons with the unpaid path.
    a2a::A2aOffer free = offer;
    // Only the id and the price differ from the paid offer; revision, bounds and retention stay
    // equal, which keeps comparisons between the two paths fair.
    free.service_id = std::string(kFreeServiceId);
    free.pricing_terms.reset();
    config.catalog.emplace(free.service_id, a2a::CatalogEntry{false, free});
    // Must be the same path as the engine's state_path above, as that file is what links the gate
    // to the payments this engine records.
    config.gate = std::make_shared<A2aPaymentGate>(dir / "engine.json");
    auto served = a2a::A2aService::serve(node, std::make_shared<a2a::A2aTaskTable>(), executor, std::move(config),
                                         &rt.runtime());
    if (!served) throw std::runtime_error(served.error().to_string());
    a2a = std::move(*served);
  }
  ~PaidProvider() { close(); }

  // Static, with everything passed by value: the parameters live in the coroutine frame, so the
  // handler and the body stay valid across the suspension whatever happens to the calling lambda.
  static asio::awaitable<rpc::HandlerOutcome> record_and_pay(PaidProvider* self, std::shared_ptr<const PayHandler> h,
                                                            std::vector<uint8_t> body) {
    // Copied here because the body is moved into the real handler below. A body that does not
    // parse goes unrecorded but is still passed on, so the handler gives its own answer.
    std::string text(body.begin(), body.end());
    if (auto req = json::read<PayWireRequest>(text)) {
      auto q = unb64(req->quote_b64);
      auto p = unb64(req->payload_b64);
      std::string qid;
      // A quote that fails to decode or verify is still recorded, under an empty id.
      if (q) {
        if (auto parsed = PaymentQuote::parse_and_verify(*q)) qid = parsed->quote_id;
      }
      // Released at the end of this block, before the co_await: a std::mutex must be unlocked by
      // the thread that locked it, and a coroutine may resume on another.
      std::lock_guard lock(self->mu);
      self->pays.push_back({qid, p ? *p : std::string()});
    }
    auto out = co_await PayHandler::serve(h, std::move(body));
    // Runs once the handler has finished but before its reply is returned, so a test that starts
    // dropping packets here loses the reply and not the payment work.
    if (self->after_pay) self->after_pay();
    co_return out;
  }
  // Under PaidA2a this runs twice, first from its destructor and then from this object's own.
  void close() {
    a2a.stop();
    quote_handle.close();
    pay_handle.close();
  }

  std::vector<PayRecord> pay_records() const {
    std::lock_guard lock(mu);
    return pays;
  }
  // Distinct payloads presented per quote id.
  std::map<std::string, std::set<std::string>> payloads_by_quote() const {
    std::map<std::string, std::set<std::string>> out;
    // Repeats collapse: a quote paid with P, then P again, yields a set of one, while a second,
    // different payload makes it two.
    for (const auto& r : pay_records()) out[r.quote_id].insert(r.payload);
    return out;
  }
};

// A brief for the paid service.
inline a2a::TaskBrief paid_brief(std::string task_id, std::string prompt = "hello") {
  a2a::TaskBrief b;
  b.task_id = std::move(task_id);
  b.prompt = std::move(prompt);
  b.service = std::string(kServiceId);
  // Matches the revision PaidProvider puts in its offers.
  b.revision = "r1";
  return b;
}

// The payer's flow over the mesh to `node`'s providers.
inline std::shared_ptr<A2aPurchaseFlow> payer_flow(const std::shared_ptr<MeshNode>& node, std::filesystem::path dir,
                                                   std::shared_ptr<Clock> clock,
                                                   PaymentProfile profile = PaymentProfile::DevTest,
                                                   std::shared_ptr<PayClient>* client_out = nullptr,
                                                   const std::function<void(A2aPurchaseFlow::Parts&)>& adjust = {}) {
  // Copies `clock`, which is moved into the parts further down; the order matters.
  auto client = std::make_shared<PayClient>(node, std::make_shared<const EntityKeypair>(caller_key()), clock);
  if (client_out != nullptr) *client_out = client;
  A2aPurchaseFlow::Parts parts;
  parts.identity = std::make_shared<const EntityKeypair>(caller_key());
  parts.transport = mesh_purchase_transport(a2a::A2aClient(node));
  parts.payments = client;
  parts.clock = std::move(clock);
  // Both stores live under `dir`, so a second flow made with the same directory is pointed at the
  // first one's files.
  parts.store_path = dir / "purchases.json";
  parts.policy = std::make_shared<SpendPolicy>(dir / "spend.json", profile, false,
                                               AssetRegistry::builtin(provider_key().entity_id()));
  // Runs last, so a test can replace any part set above. `client_out` keeps the client made here
  // even if `payments` is swapped.
  if (adjust) adjust(parts);
  return A2aPurchaseFlow::create(std::move(parts));
}

// Provider and payer in this process; the provider reaches the payer
// through `relay`, whose plan drops provider-to-payer packets while
// `drop_to_payer` is set.
struct PaidA2a {
  // Members are built in this order and destroyed in reverse: the nodes need the runtime and the
  // key first, and the runtime and directory outlast everything that uses them.
  orv::testing::TestRuntime rt{3};
  TempDir dir;
  SecretKey32 psk = random_psk();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MeshNode> payer = build(rt, test_config(psk));
  std::shared_ptr<MeshNode> provider_node = build(rt, test_config(psk));
  // Shared with the relay's callback, which reads it while the test flips it, hence the atomic.
  std::shared_ptr<std::atomic<bool>> drop_to_payer = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<LossyProxy> relay;
  std::unique_ptr<PaidProvider> provider;
  std::shared_ptr<PayClient> pay_client;
  std::shared_ptr<A2aPurchaseFlow> flow;

  explicit PaidA2a(PaymentProfile profile = PaymentProfile::DevTest,
                   const std::function<void(A2aPurchaseFlow::Parts&)>& adjust = {}) {
    // The returned list is what gets forwarded: with the flag clear it holds the one packet, with
    // it set it is empty and the packet is lost.
    relay = std::make_unique<LossyProxy>(loopback(payer), [drop = drop_to_payer](uint64_t, std::vector<uint8_t> d) {
      std::vector<std::vector<uint8_t>> out;
      if (!drop->load()) out.push_back(std::move(d));
      return out;
    });
    pair_up(rt, provider_node, payer, relay->addr());
    payer->start(rt.runtime());
    provider_node->start(rt.runtime());
    provider = std::make_unique<PaidProvider>(rt, dir.path(), provider_node, clock);
    flow = payer_flow(payer, dir.path(), clock, profile, &pay_client, adjust);
  }
  ~PaidA2a() {
    // The services close while their node is still running; the nodes shut down after that.
    provider->close();
    rt.block_on(payer->shutdown());
    rt.block_on(provider_node->shutdown());
  }
  uint64_t target() const { return provider_node->node_id(); }
  const a2a::A2aOffer& offer() const { return provider->offer; }

  Result<PrepareResult, PrepareError> prepare(const std::string& task_id, std::string prompt = "hello") {
    return rt.block_on(flow->prepare(target(), offer(), paid_brief(task_id, std::move(prompt))));
  }
  PurchaseOutcome purchase(const PreparedTask& t) { return rt.block_on(flow->purchase(t)); }
  SubmitOutcome submit(const PreparedTask& t) { return rt.block_on(flow->submit(t)); }
  std::optional<PurchaseAttempt> attempt(const std::string& task_id) {
    // No attempt for the task gives nullopt, while a failed lookup fails in value() instead of
    // passing for an absent one.
    return rt.block_on(flow->attempt_for_intent(target(), task_id)).value();
  }
  // Reads the file and not the flow object; the name must match the store_path set in payer_flow.
  PurchaseStoreDocument store_doc() { return load_purchase_store(dir / "purchases.json").value(); }
  void save_doc(const PurchaseStoreDocument& d) {
    if (!save_store(dir / "purchases.json", d)) throw std::runtime_error("cannot save the purchase store");
  }
};

}  // namespace orv::payments::flow::fixture
