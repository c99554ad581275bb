// Two real nodes over loopback UDP, the provider serving the quote and pay
// services over a payment engine with the mock facilitator, and the payer's
// channel to them; one manual clock for both sides.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "payments/flow/fixture_names.h"
#include "payments/flow/pay_client.h"
#include "payments/flow/quote_service.h"
#include "payments/mock_facilitator.h"

namespace orv::payments::flow::fixture {

using orv::testing::TestRuntime;

inline constexpr uint64_t kSecond = 1'000'000'000ULL;

inline std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Members are destroyed in reverse order of declaration, so rt comes first: the nodes, services
// and client that run on it go before it does. The clock is shared by the provider's state and the
// payer's client, so one advance moves now for both.
struct Services {
  TestRuntime rt{2};
  TempDir dir;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> payer, provider;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ProviderPaymentState> state = std::make_shared<ProviderPaymentState>();
  PaymentServices services;
  std::shared_ptr<PayClient> client;

  // `tune` adjusts both nodes' configuration.
  explicit Services(const std::function<void(MeshConfig&)>& tune = {}) {
    auto config = test_config(psk);
    if (tune) tune(config);
    payer = build(rt, config);
    // Both nodes come from one configuration and so share psk; tune has already run, so what it
    // changes holds for payer and provider alike.
    provider = build(rt, config);
    pair_up(rt, payer, provider);
    payer->start(rt.runtime());
    provider->start(rt.runtime());
    EngineConfig c;
    c.identity = std::make_shared<const EntityKeypair>(provider_key());
    c.registry = AssetRegistry::builtin(provider_key().entity_id());
    c.facilitator = std::make_shared<MockFacilitator>();
    c.state_path = dir / "engine.json";
    state->engine = PaymentEngine::create(std::move(c)).value();
    state->clock = clock;
    // The engine and clock are set in state before it is handed over, because requests can arrive
    // as soon as the services are up.
    auto served = serve_payment_services(MeshRpc(provider), state, &rt.runtime());
    if (!served) throw std::runtime_error(served.error().to_string());
    services = std::move(*served);
    client = std::make_shared<PayClient>(payer, std::make_shared<const EntityKeypair>(caller_key()), clock);
  }
  ~Services() {
    // The services close before the nodes under them shut down. Both shutdowns are driven on rt,
    // which is still alive because members go after this body.
    services.close();
    rt.block_on(payer->shutdown());
    rt.block_on(provider->shutdown());
  }

  std::string capability(std::string_view name = "search") const {
    return std::to_string(provider->node_id()) + "/" + std::string(name);
  }
  // An empty cap stands for capability(), so the empty capability cannot be asked for through this
  // helper.
  Result<std::string, PayClientError> quote(const std::string& tmpl, std::optional<std::string> input = {},
                                            std::string cap = {}) {
    return rt.block_on(client->request_quote(caller_key().entity_id(), provider_key().entity_id(),
                                             cap.empty() ? capability() : cap, tmpl, std::move(input)));
  }
  // Sends body as it stands, past PayClient and its checks, so malformed requests reach the
  // provider. The deadline runs on the real steady clock; advancing the manual clock does not
  // bring it closer.
  RpcCallResult raw(std::string_view service, std::string_view body) {
    auto shared = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
    RpcCallOptions o;
    o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    return rt.block_on(MeshRpc(payer).call_unary(provider->node_id(), std::string(service), shared, std::move(o)));
  }
  // The provider's refusal of `body`, as "<status>: <message>"; "ok" when served.
  std::string refusal(std::string_view service, std::string_view body) {
    auto r = raw(service, body);
    if (r) return "ok";
    // Other error kinds get a text that cannot match an expected status prefix.
    if (r.error().kind != rpc::RpcErrorKind::ServerError) return "not a provider refusal: " + r.error().message;
    return rpc::hex_id(r.error().status) + ": " + r.error().detail;
  }
};

}  // namespace orv::payments::flow::fixture
