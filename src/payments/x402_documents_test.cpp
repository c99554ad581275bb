// x402 documents, CAIP ids, the asset registry, replay identities and the
// quote-request replay guard.
#include <gtest/gtest.h>

#include "payments/asset_registry.h"
#include "payments/quote_replay_guard.h"
#include "payments/replay_identity.h"
#include "payments/test_fixtures.h"

namespace orv::payments {
namespace {

std::string req_error(std::string text) {
  auto r = PaymentRequirements::from_json(std::move(text));
  return r ? std::string("ok") : r.error().to_string();
}

TEST(PaymentRequirements, ReadsValidatesAndCarriesBytes) {
  const std::string base = R"("network":"mock:orv","asset":"musd","payTo":"p","maxTimeoutSeconds":60)";
  EXPECT_EQ(req_error(R"({"scheme":"mock","maxAmountRequired":"5",)" + base + "}"), "ok");
  EXPECT_NE(req_error(R"({"scheme":"mock","amount":"5","maxAmountRequired":"5",)" + base + "}").find("duplicate field `amount`"),
            std::string::npos);
  EXPECT_NE(req_error(R"({"scheme":"mock",)" + base + "}").find("missing field `amount`"), std::string::npos);
  EXPECT_EQ(req_error(R"({"scheme":"","amount":"5","network":"eip155","asset":"a","payTo":"p","maxTimeoutSeconds":1})"),
            "x402 document failed validation: PaymentRequirements.scheme is empty");
  EXPECT_EQ(req_error(R"({"scheme":"x","amount":"5","network":"eip155","asset":"a","payTo":"p","maxTimeoutSeconds":1})"),
            "x402 document failed validation: PaymentRequirements.network: CAIP-2 chain id `eip155` is malformed: missing `:`");
  EXPECT_EQ(req_error(R"({"scheme":"x","amount":"007",)" + base + "}"),
            "x402 document failed validation: PaymentRequirements.amount: amount `007` is not an atomic-unit string: "
            "leading zero");
  EXPECT_EQ(req_error(R"({"scheme":"x","amount":"5","network":"mock:orv","asset":"a","payTo":"p","maxTimeoutSeconds":0})"),
            "x402 document failed validation: PaymentRequirements.maxTimeoutSeconds must be positive");
  EXPECT_NE(req_error(R"({"scheme":"x","amount":5,)" + base + "}").find("x402 document is not UTF-8 JSON: PaymentRequirements: invalid type"),
            std::string::npos);
  EXPECT_NE(req_error(R"({"scheme":"x","amount":"5",)" + base + "} x").find("trailing characters"), std::string::npos);
  auto a = PaymentRequirements::from_json(R"({"scheme":"x","amount":"5","resource":1,)" + base + "}\n");
  auto b = PaymentRequirements::from_json(R"({"scheme":"x","amount":"5",)" + base + "}");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value, b->value);
  EXPECT_NE(a->raw, b->raw);
}

TEST(PaymentPayload, ChecksVersionThenAcceptedThenPayload) {
  const std::string acc = testing::mock_requirements_json();
  auto err = [](std::string t) {
    auto r = PaymentPayload::deserialize(std::move(t));
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(err(R"({"payload":{},"accepted":)" + acc + R"(,"resource":null,"x402Version":2,"vendor":[1]})"), "ok");
  EXPECT_EQ(err(R"({"x402Version":1,"accepted":)" + acc + R"(,"payload":"s"})"),
            "unsupported x402Version 1 (this build speaks 2)");
  EXPECT_EQ(err(R"({"x402Version":2,"accepted":)" + acc + R"(,"payload":[1]})"),
            "x402 document failed validation: PaymentPayload.payload must be a scheme-specific object");
  EXPECT_NE(err(R"({"x402Version":2.0,"accepted":)" + acc + R"(,"payload":{}})").find("not UTF-8 JSON: PaymentPayload: "),
            std::string::npos);
  EXPECT_EQ(err("[2,null," + acc + ",{}]"), "ok");
  EXPECT_NE(err("[2,null," + acc + "]").find("invalid length 3, expected struct PaymentPayload with 5 elements"),
            std::string::npos);
  EXPECT_NE(err("  ").find("EOF while parsing a value"), std::string::npos);
}

TEST(PaymentRequired, ValidatesTheDemandInOrder) {
  auto v = [](std::string t) {
    auto r = validate_payment_required(std::move(t));
    return r ? std::string("ok") : r.error();
  };
  const std::string good = testing::mock_requirements_json();
  EXPECT_EQ(v(R"({"x402Version":2,"accepts":[)" + good + "]}"), "ok");
  EXPECT_EQ(v(R"({"x402Version":1,"accepts":[)" + good + "]}"), "unsupported x402Version 1 (this build speaks 2)");
  EXPECT_EQ(v(R"({"x402Version":2,"accepts":[]})"),
            "x402 document failed validation: PaymentRequired with an empty accepts[] demands nothing payable");
  EXPECT_EQ(validate_payment_required(fail(std::string("Invalid padding"))).error(), "Invalid padding");
}

TEST(SettlementResponse, ReadsAndValidates) {
  auto d = [](std::string t) {
    auto r = SettlementResponse::deserialize(std::move(t));
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(d(R"({"success":true,"transaction":"","network":"eip155:8453"})"),
            "x402 document failed validation: SettlementResponse.transaction is empty on a successful settle");
  EXPECT_EQ(d(R"({"success":false,"transaction":"","network":"eip155:8453","errorReason":"insufficient_funds"})"), "ok");
  EXPECT_EQ(d(R"({"success":true,"transaction":"","network":"eip155"})"),
            "x402 document failed validation: SettlementResponse.network: CAIP-2 chain id `eip155` is malformed: missing `:`");
  EXPECT_NE(d(R"({"success":true,"transaction":"t","network":"eip155:1","amount":"1.5"})").find("non-digit character"),
            std::string::npos);
  EXPECT_EQ(d(R"({"success":true,"transaction":"t","network":"eip155:1","amount":null})"), "ok");
  EXPECT_NE(d(R"({"success":"true","transaction":"t","network":"eip155:1"})").find("invalid type"), std::string::npos);
}

TEST(Caip, ParsesChainAndAssetIds) {
  for (const char* ok : {"eip155:8453", "xrpl:0", "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp"}) EXPECT_TRUE(parse_caip2(ok)) << ok;
  struct Bad {
    const char* text;
    const char* reason;
  } bad[] = {{"EIP155:1", "namespace chars must be [-a-z0-9]"}, {"ab:1", "namespace must be 3-8 chars"},
             {"eip155abc:1", "namespace must be 3-8 chars"},    {"eip155:", "reference must be 1-32 chars"},
             {"eip155:84 53", "reference chars must be [-_a-zA-Z0-9]"}, {"eip155:1:2", "reference chars must be [-_a-zA-Z0-9]"}};
  for (const auto& b : bad) EXPECT_EQ(parse_caip2(b.text).error().reason, b.reason) << b.text;
  auto a = parse_caip19("eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->asset_namespace(), "erc20");
  EXPECT_FALSE(a->token_id());
  EXPECT_EQ(parse_caip19("eip155:1").error().to_string(),
            "CAIP-19 asset id `eip155:1` is malformed: missing `/` between chain and asset");
  EXPECT_EQ(parse_caip19("eip155:1/erc721:0xabc/").error().reason, "token id must be 1-78 chars");
  EXPECT_EQ(parse_caip19("eip155:1/erc721:0xabc/1/2").error().reason, "token id chars must be [-.%a-zA-Z0-9]");
  EXPECT_EQ(parse_caip19("eip155:1/erc20:a_b").error().reason, "asset reference chars must be [-.%a-zA-Z0-9]");
  EXPECT_TRUE(parse_caip19("eip155:1/erc20:a%2Fb"));
  EXPECT_FALSE(caip2_is_production(*parse_caip2("eip155:84532")));
  EXPECT_TRUE(caip2_is_production(*parse_caip2("eip155:05")));
  EXPECT_FALSE(caip2_is_production(*parse_caip2("mock:orv")));
}

TEST(AssetRegistry, HashesAndResolves) {
  EntityId a = testing::provider_key().entity_id(), b = testing::caller_key().entity_id();
  auto builtin = AssetRegistry::builtin(a);
  auto prod = AssetRegistry::production(a);
  EXPECT_EQ(builtin.assets.size(), 5u);
  ASSERT_EQ(prod.assets.size(), 3u);
  EXPECT_EQ(prod.assets[0].symbol, "USDC");
  EXPECT_EQ(prod.registry_ref()->version, "orv-production-1");
  EXPECT_NE(builtin.registry_ref()->hash, AssetRegistry::builtin(b).registry_ref()->hash);
  EXPECT_EQ(builtin.registry_ref()->hash, builtin.registry_ref()->hash);
  PaymentRequirements r{"exact", "eip155:8453", "1", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "p", 1,
                        json::parse(R"({"name":"USDC","version":"2"})").value()};
  EXPECT_TRUE(prod.resolve_requirement(r));
  r.extra = json::parse(R"({"name":"USD Coin","version":"2"})").value();
  EXPECT_EQ(prod.resolve_requirement(r).error().to_string(),
            "EIP-712 domain name mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: declared "
            "`USD Coin`, registry orv-production-1 pins `USDC` — the signing domain must be one this registry vouched for");
  r.extra = json::parse(R"({"name":"USDC","version":"2","decimals":300})").value();
  EXPECT_NE(prod.resolve_requirement(r).error().to_string().find("declared 255, registry orv-production-1 says 6"),
            std::string::npos);
  r.extra.reset();
  EXPECT_NE(prod.resolve_requirement(r).error().to_string().find("declared `<absent>`"), std::string::npos);
  PaymentRequirements m{"mock", "mock:orv", "1", "musd", "p", 1, std::nullopt};
  EXPECT_TRUE(builtin.resolve_requirement(m));
  EXPECT_EQ(prod.resolve_requirement(m).error().to_string(),
            "asset `musd` on `mock:orv` is not in registry orv-production-1 — unregistered assets are hard-rejected on "
            "the money path");
}

PaymentPayload evm_payload(std::string network, std::string from, std::string nonce, std::string wrapper = "w") {
  PaymentPayload p;
  p.accepted = PaymentRequirements{"exact", std::move(network), "1", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "p", 1, {}};
  p.payload = json::Object{};
  json::Value auth = json::Object{};
  auth.set("from", from);
  auth.set("nonce", nonce);
  p.payload.set("authorization", auth);
  p.payload.set("other", wrapper);
  p.resource = json::Value(wrapper);
  return p;
}

TEST(ReplayIdentity, NamesTheAuthorizationNotItsWrapper) {
  auto id = [](const PaymentPayload& p) { return replay_identity(p).value(); };
  EXPECT_EQ(id(evm_payload("eip155:8453", "0xAbC", "0x01")), id(evm_payload("eip155:08453", "abc", "0x01", "other")));
  EXPECT_NE(id(evm_payload("eip155:8453", "0xabc", "0x01")), id(evm_payload("eip155:8453", "0xabc", "0x02")));
  EXPECT_NE(id(evm_payload("eip155:8453", "0xabc", "0x01")), id(evm_payload("eip155:84532", "0xabc", "0x01")));
  PaymentPayload upto = evm_payload("eip155:8453", "a", "b");
  upto.accepted.scheme = "upto";
  EXPECT_NE(replay_identity(upto).error().find("no replay identity defined for scheme `upto` on `eip155:8453`"),
            std::string::npos);
  PaymentPayload x;
  x.accepted = PaymentRequirements{"exact", "xrpl:0", "1", "XRP", "p", 1, {}};
  x.payload = json::parse(R"({"signedTxBlob":"abc"})").value();
  EXPECT_EQ(replay_identity(x).error(), "exact-xrpl signedTxBlob is not hex: Odd number of digits");
  std::map<std::string, bool> none;
  EXPECT_TRUE(network_is_settleable_with(none, PaymentRequirements{"any", "mock:orv", "1", "m", "p", 1, {}}));
  EXPECT_FALSE(network_is_settleable_with(none, PaymentRequirements{"exact", "mock", "1", "m", "p", 1, {}}));
  EXPECT_FALSE(network_is_settleable_with(none, evm_payload("eip155:8453", "a", "b").accepted));
  EXPECT_TRUE(network_is_settleable_with({{"eip155", true}}, evm_payload("eip155:8453", "a", "b").accepted));
}

TEST(QuoteReplayGuard, SweepRebuildsTheBookkeeping) {
  struct Case {
    uint64_t capacity, left, threshold;
  } cases[] = {{8, 3, 4}, {1000, 10, 135}, {1000, 990, 1000}};
  for (const auto& c : cases) {
    QuoteReplayGuard g(c.capacity, 100, 0);
    for (uint64_t i = 0; i < c.left; ++i) g.entries[{testing::caller_key().entity_id(), std::to_string(i)}] = 100 + i;
    g.entries[{testing::provider_key().entity_id(), "gone"}] = 50;  // expires exactly at now
    g.sweep(50);
    EXPECT_EQ(g.entries.size(), c.left);
    EXPECT_EQ(g.sweep_threshold, c.threshold);
    EXPECT_EQ(g.earliest_expiry, 100u);
    EXPECT_EQ(g.per_caller[testing::caller_key().entity_id()], c.left);
  }
  QuoteReplayGuard empty(8, 8, 0);
  empty.sweep(1);
  EXPECT_EQ(empty.earliest_expiry, UINT64_MAX);
}

}  // namespace
}  // namespace orv::payments
