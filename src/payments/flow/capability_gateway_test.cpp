// The checks the gateway and provider cores make before anything is built
// or served: the delegation a gateway presents, and a paid publication that
// would serve a tool for free; and the gateway's answers once its node is
// shut down.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/random.h"
#include "identity/delegation_chain.h"
#include "identity/entity_keypair.h"
#include "mesh/mesh_node.h"
#include "payments/flow/a2a_purchase_fixture.h"
#include "payments/flow/capability_gateway.h"
#include "mesh/test_support.h"
#include "payments/flow/payment_provider.h"
#include "support/temp_dir.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments::flow {
namespace {

using identity::DelegationChain;
using identity::EntityKeypair;

constexpr uint64_t kNow = 1'700'000'000;

std::vector<uint8_t> chain_to(const EntityKeypair& root, const EntityKeypair& leaf) {
  return DelegationChain::issue_gateway_grant(root, 0, leaf.entity_id(), 600, 1, kNow).value().to_bytes();
}

TEST(GatewayDelegation, NoneWithoutEitherHalf) {
  auto d = CapabilityGatewayCore::delegation(nullptr, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->has_value());
}

TEST(GatewayDelegation, RefusalsInOrder) {
  const EntityKeypair root = EntityKeypair::generate();
  const EntityKeypair leaf = EntityKeypair::generate();
  const EntityKeypair other = EntityKeypair::generate();
  const EntityKeypair public_leaf = EntityKeypair::from_public(leaf.entity_id());
  const std::vector<uint8_t> chain = chain_to(root, leaf);
  struct Case {
    const EntityKeypair* leaf;
    std::optional<std::vector<uint8_t>> chain;
    std::string message;
  };
  const std::string together = "delegation_leaf and delegation_chain must be provided together";
  const std::vector<Case> cases = {
      {&leaf, std::nullopt, together},
      {nullptr, chain, together},
      // A chain alone is the pairing refusal even when it would not decode.
      {nullptr, std::vector<uint8_t>{1}, together},
      {&leaf, std::vector<uint8_t>{1, 2, 3}, "delegation_chain is not a valid chain: InvalidFormat"},
      {&leaf, std::vector<uint8_t>{}, "delegation_chain is not a valid chain: InvalidFormat"},
      {&other, chain, "delegation_chain's leaf does not match delegation_leaf's entity id"},
      {&public_leaf, chain, "delegation_leaf must hold its secret key: the delegation headers are signed with it"},
  };
  for (const auto& c : cases) {
    auto d = CapabilityGatewayCore::delegation(c.leaf, c.chain);
    ASSERT_FALSE(d) << c.message;
    EXPECT_EQ(d.error(), c.message);
  }
}

TEST(GatewayDelegation, KeepsTheChainBytesAndASigningLeaf) {
  const EntityKeypair root = EntityKeypair::generate();
  const EntityKeypair leaf = EntityKeypair::generate();
  const std::vector<uint8_t> chain = chain_to(root, leaf);
  auto d = CapabilityGatewayCore::delegation(&leaf, chain);
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->chain, chain);
  ASSERT_NE((*d)->leaf, nullptr);
  EXPECT_EQ((*d)->leaf->entity_id(), leaf.entity_id());
  EXPECT_TRUE((*d)->leaf->try_secret_bytes());
}

// The first delegation nonce comes from the operating system: when that
// source fails, the gateway is not built on a guessable nonce, the process
// ends with its line.
TEST(GatewayDelegationDeathTest, AFailedRandomSourceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        orv::testing::TestRuntime rt;
        auto node = mesh::testing::build(rt, mesh::testing::test_config(mesh::testing::random_psk()));
        const EntityKeypair root = EntityKeypair::generate();
        const EntityKeypair leaf = EntityKeypair::generate();
        GatewaySettings settings;
        settings.delegation = CapabilityGatewayCore::delegation(&leaf, chain_to(root, leaf)).value();
        random::testing::fail_next_fill();
        (void)CapabilityGatewayCore::create(node, std::move(settings));
      },
      "FATAL: capability gateway delegation nonce: Input/output error");
}

// A gateway whose node was shut down after it was built stays a gateway:
// every verb still answers with its document, and what the node can no
// longer reach shows as that verb's failure, never as a refusal of its own.
TEST(GatewayShutDown, EveryMeshVerbStillAnswersItsDocumentOnceTheNodeIsShutDown) {
  orv::testing::TestRuntime rt;
  orv::testing::TempDir dir;
  auto node = mesh::testing::build(rt, mesh::testing::test_config(mesh::testing::random_psk()));
  node->start(rt.runtime());
  GatewaySettings settings;
  settings.payments = GatewayPayments{dir.path() / "spend.json", "dev_test", false, {}};
  settings.purchase_path = dir.path() / "purchases.json";
  auto gateway = CapabilityGatewayCore::create(node, std::move(settings)).value();

  rt.block_on(node->shutdown());
  const sdk::CapabilityId cap = CapabilityGatewayCore::parse_capability("42/echo").value();
  a2a::TaskBrief brief;
  brief.task_id = "task-1";
  brief.prompt = "hello";
  auto status_of = [](const GatewayAnswer& answer) {
    auto doc = json::parse(*answer);
    const json::Value* status = doc ? doc->find("status") : nullptr;
    return status && status->as_string() ? *status->as_string() : std::string("<none>");
  };
  const std::vector<std::tuple<std::string, std::function<GatewayAnswer()>, std::string>> verbs = {
      {"search", [&] { return rt.block_on(gateway->search("")); }, "ok"},
      {"describe", [&] { return rt.block_on(gateway->describe(cap)); }, "transport_error"},
      {"invoke", [&] { return rt.block_on(gateway->invoke(cap, json::Value(json::Object{}))); }, "transport_error"},
      {"prepare_task", [&] { return rt.block_on(gateway->prepare_task(42, "svc", brief)); }, "busy"},
  };
  for (const auto& [name, verb, expected] : verbs) {
    GatewayAnswer answer = verb();
    ASSERT_TRUE(answer) << name << " refused: " << answer.error().text;
    EXPECT_EQ(status_of(answer), expected) << name << " answered " << *answer;
  }
}

// The prepare verb over a real provider: the prepared document and the
// quote it was priced at, and the purchase store's refusal of the key.
TEST(GatewayPrepare, AnswersTheQuoteAndTheStoresRefusalOfTheKey) {
  fixture::PaidA2a m;
  // The gateway reads the system clock; the provider's must agree with it.
  m.clock->set_wall_ns(unix_now_ns());
  GatewaySettings settings;
  settings.payments = GatewayPayments{m.dir / "gateway-spend.json", "dev_test", false, {}};
  settings.purchase_path = m.dir / "gateway-purchases.json";
  auto gateway = CapabilityGatewayCore::create(m.payer, std::move(settings)).value();
  auto prepare = [&](std::string prompt) {
    a2a::TaskBrief brief;
    brief.task_id = "g";
    brief.prompt = std::move(prompt);
    auto answer = m.rt.block_on(gateway->prepare_task(m.target(), std::string(fixture::kServiceId), brief));
    if (!answer) throw std::runtime_error(answer.error().text);
    return json::read<json::Value>(*answer).value();
  };
  json::Value ok = prepare("hello");
  ASSERT_EQ(*ok.find("status"), json::Value("ok")) << json::to_string(ok);
  const json::Value* quote = ok.find("quote");
  ASSERT_TRUE(quote != nullptr && quote->is_object()) << json::to_string(ok);
  std::vector<std::string> members;
  for (const json::Member& q : *quote->as_object()) members.push_back(q.key);
  EXPECT_EQ(members, (std::vector<std::string>{"amount", "asset", "expires_at_ns", "network", "quote_id"}));
  EXPECT_EQ(*quote->find("amount"), json::Value("1000"));
  auto prepared = json::decode<PreparedTask>(*ok.find("prepared"));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(prepared->brief.task_id, "g");
  // Asked again, the stored quote is the one shown.
  EXPECT_EQ(prepare("hello"), ok);

  json::Value conflict = prepare("other work");
  const std::string key = m.payer->identity().entity_id().to_hex() + "/" + std::to_string(m.target()) + "/g";
  // The purchase store's own refusal: its message alone.
  EXPECT_EQ(json::to_string(conflict),
            R"({"message":"purchase attempt for )" + key + R"( commits to different work","status":"conflict"})");
}

TEST(PaidPublication, EveryToolNeedsAPrice) {
  const std::string empty =
      "publish_paid_tools requires a non-empty pricing map (tool name -> orv.pricing.terms@1 JSON from "
      "build_pricing_terms); use OrvMesh.publish_tools for free tools";
  auto unpriced = [](const std::string& names) {
    return "publish_paid_tools: " + names +
           " have no pricing entry (would publish free) — every tool needs a orv.pricing.terms@1 entry keyed by its "
           "name, or use OrvMesh.publish_tools for free tools";
  };
  const std::string t = "{}";
  struct Case {
    std::vector<std::string> tools;
    std::map<std::string, std::string> pricing;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {{}, {}, empty},
      {{"a"}, {}, empty},
      {{"a", "b"}, {{"a", t}}, unpriced(R"(["b"])")},
      // In tools order, a name given twice listed twice, quoted with escapes.
      {{"b", "a", "b"}, {{"x", t}}, unpriced(R"(["b", "a", "b"])")},
      {{"say \"hi\"\\"}, {{"say", t}}, unpriced(R"(["say \"hi\"\\"])")},
      // A sanitized id is not the tool's name.
      {{"Search Docs"}, {{"search_docs_000000", t}}, unpriced(R"(["Search Docs"])")},
      {{"a", "b"}, {{"a", t}, {"b", t}}, std::nullopt},
      // A price naming no tool is the adapter's to refuse.
      {{}, {{"k", t}}, std::nullopt},
      {{"a"}, {{"a", t}, {"c", t}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = PaymentProviderCore::check_paid_publication(c.tools, c.pricing);
    if (c.refusal) {
      ASSERT_FALSE(r) << *c.refusal;
      EXPECT_EQ(r.error(), *c.refusal);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

}  // namespace
}  // namespace orv::payments::flow
