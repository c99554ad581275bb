// x402 documents, CAIP ids, the asset registry, replay identities and the
// quote-request replay guard.
#include <gtest/gtest.h>

#include "payments/asset_registry.h"
#include "payments/canonical_json.h"
#include "payments/facilitator.h"
#include "payments/labelled_hash.h"
#include "payments/quote_replay_guard.h"
#include "payments/replay_identity.h"
#include "payments/test_fixtures.h"

namespace orv::payments {
namespace {

// Reduces a read to one string, "ok" or the full error text, so a case is a single comparison.
std::string req_error(std::string text) {
  auto r = PaymentRequirements::from_json(std::move(text));
  return r ? std::string("ok") : r.error().to_string();
}

TEST(PaymentRequirements, ReadsValidatesAndCarriesBytes) {
  // Lacks scheme, amount and the opening brace; each case puts those in front and closes the
  // object.
  const std::string base = R"("network":"mock:orv","asset":"musd","payTo":"p","maxTimeoutSeconds":60)";
  EXPECT_EQ(req_error(R"({"scheme":"mock","maxAmountRequired":"5",)" + base + "}"), "ok");
  // Both spellings fill one field, so the pair is a duplicate and is reported under the name
  // amount.
  EXPECT_NE(req_error(R"({"scheme":"mock","amount":"5","maxAmountRequired":"5",)" + base + "}").find("duplicate field `amount`"),
            std::string::npos);
  EXPECT_NE(req_error(R"({"scheme":"mock",)" + base + "}").find("missing field `amount`"), std::string::npos);
  // The network is malformed as well, yet the empty scheme is reported: scheme is checked first.
  // The next case keeps that network and fills in the scheme, which brings the network error out.
  EXPECT_EQ(req_error(R"({"scheme":"","amount":"5","network":"eip155","asset":"a","payTo":"p","maxTimeoutSeconds":1})"),
            "x402 document failed validation: PaymentRequirements.scheme is empty");
  EXPECT_EQ(req_error(R"({"scheme":"x","amount":"5","network":"eip155","asset":"a","payTo":"p","maxTimeoutSeconds":1})"),
            "x402 document failed validation: PaymentRequirements.network: CAIP-2 chain id `eip155` is malformed: missing `:`");
  EXPECT_EQ(req_error(R"({"scheme":"x","amount":"007",)" + base + "}"),
            "x402 document failed validation: PaymentRequirements.amount: amount `007` is not an atomic-unit string: "
            "leading zero");
  EXPECT_EQ(req_error(R"({"scheme":"x","amount":"5","network":"mock:orv","asset":"a","payTo":"p","maxTimeoutSeconds":0})"),
            "x402 document failed validation: PaymentRequirements.maxTimeoutSeconds must be positive");
  // A numeric amount fails while reading, before validation runs, hence the "not UTF-8 JSON"
  // wording for text that is well-formed JSON.
  EXPECT_NE(req_error(R"({"scheme":"x","amount":5,)" + base + "}").find("x402 document is not UTF-8 JSON: PaymentRequirements: invalid type"),
            std::string::npos);
  EXPECT_NE(req_error(R"({"scheme":"x","amount":"5",)" + base + "} x").find("trailing characters"), std::string::npos);
  // An unknown member and a final newline are allowed and leave the value equal; only the carried
  // bytes tell the two documents apart.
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
  // Members in reverse order, a null resource and an unknown vendor member are all accepted.
  EXPECT_EQ(err(R"({"payload":{},"accepted":)" + acc + R"(,"resource":null,"x402Version":2,"vendor":[1]})"), "ok");
  // The payload is a string and so also wrong, but the version check comes first.
  EXPECT_EQ(err(R"({"x402Version":1,"accepted":)" + acc + R"(,"payload":"s"})"),
            "unsupported x402Version 1 (this build speaks 2)");
  EXPECT_EQ(err(R"({"x402Version":2,"accepted":)" + acc + R"(,"payload":[1]})"),
            "x402 document failed validation: PaymentPayload.payload must be a scheme-specific object");
  // 2.0 equals 2 as a number but is not read as an integer, so this is a reading error and not a
  // version error.
  EXPECT_NE(err(R"({"x402Version":2.0,"accepted":)" + acc + R"(,"payload":{}})").find("not UTF-8 JSON: PaymentPayload: "),
            std::string::npos);
  // Positional form: version, resource, accepted, payload. Extensions may be left off the end but
  // the payload may not, so the three elements of the next case are too few.
  EXPECT_EQ(err("[2,null," + acc + ",{}]"), "ok");
  EXPECT_NE(err("[2,null," + acc + "]").find("invalid length 3, expected struct PaymentPayload with 5 elements"),
            std::string::npos);
  EXPECT_NE(err("  ").find("EOF while parsing a value"), std::string::npos);
}

TEST(PaymentPayload, ReadsInAnyOrderAndChecksTheAcceptedEntryBeforeThePayload) {
  const std::string acc = testing::mock_requirements_json();
  auto err = [](std::string t) {
    auto r = PaymentPayload::deserialize(std::move(t));
    return r ? std::string("ok") : r.error().to_string();
  };
  // Valid apart from the scheme, so a case that pairs it with a bad payload shows which of the two
  // is reported.
  const std::string empty_scheme = R"({"scheme":"","network":"mock:orv","amount":"1","asset":"a","payTo":"p","maxTimeoutSeconds":1})";
  // Covers member order, text after the document, duplicates and gaps. A second document or a
  // sixth array element counts as trailing characters, while trailing white space does not; -2
  // fails while reading, since the version is unsigned.
  struct Case {
    std::string text, result;  // result: "ok", or a piece of the error text
  } cases[] = {
      {R"({"extensions":{"e":1},"payload":{},"accepted":)" + acc + R"(,"resource":"r","x402Version":2})", "ok"},
      {R"({"x402Version":2,"accepted":)" + empty_scheme + R"(,"payload":"s"})",
       "x402 document failed validation: PaymentRequirements.scheme is empty"},
      {R"({"x402Version":-2,"accepted":)" + acc + R"(,"payload":{}})", "x402 document is not UTF-8 JSON: PaymentPayload: invalid value"},
      {R"({"x402Version":2,"accepted":)" + acc + R"(,"payload":{}} {})", "PaymentPayload: trailing characters at line 1 column"},
      {R"({"x402Version":2,"accepted":)" + acc + R"(,"payload":{}} )" + "\n\t", "ok"},
      {R"({"x402Version":2,"x402Version":2,"accepted":)" + acc + R"(,"payload":{}})", "duplicate field `x402Version`"},
      {R"({"x402Version":2,"payload":{}})", "missing field `accepted`"},
      {"7", "invalid type: integer `7`, expected struct PaymentPayload"},
      {"[2,null," + acc + ",{},null,1]", "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string got = err(c.text);
    if (c.result == "ok") EXPECT_EQ(got, "ok") << c.text;
    else EXPECT_NE(got.find(c.result), std::string::npos) << c.text << " -> " << got;
  }
  auto read = PaymentPayload::deserialize(R"({"x402Version":2,"accepted":)" + acc + R"(,"payload":{},"resource":null})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->value.resource);
}

TEST(PaymentRequirements, ReadsMembersInDeclarationOrder) {
  auto err = [](std::string t) { return req_error(std::move(t)); };
  // scheme and payTo are both missing. The decoder asks for scheme first, so that is the one
  // named, although network leads the text.
  EXPECT_NE(err(R"({"network":"mock:orv","amount":"1","asset":"a","maxTimeoutSeconds":1})").find("missing field `scheme`"),
            std::string::npos);
  const std::string head = R"({"scheme":"x","network":"mock:orv","amount":"1","asset":"a","payTo":"p",)";
  // The timeout is an unsigned integer: a minus sign, a fraction and a quoted number all fail
  // while reading.
  for (const char* bad : {"-1", "1.5", "\"1\""}) {
    EXPECT_NE(err(head + "\"maxTimeoutSeconds\":" + bad + "}").find("x402 document is not UTF-8 JSON: PaymentRequirements: "),
              std::string::npos)
        << bad;
  }
  // Single spaces are not empty, and validation does not trim.
  EXPECT_EQ(err(R"({"scheme":" ","network":"mock:orv","amount":"1","asset":" ","payTo":" ","maxTimeoutSeconds":1})"), "ok");
  // null and {} differ: the first gives no extra, the second an extra that is an empty object.
  auto null_extra = PaymentRequirements::from_json(head + R"("maxTimeoutSeconds":1,"extra":null})");
  auto empty_extra = PaymentRequirements::from_json(head + R"("maxTimeoutSeconds":1,"extra":{}})");
  ASSERT_TRUE(null_extra && empty_extra);
  EXPECT_FALSE(null_extra->value.extra);
  EXPECT_EQ(empty_extra->value.extra, json::Value(json::Object{}));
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
  // A decoder failure passes through as it is, with no "x402 document" prefix.
  EXPECT_EQ(validate_payment_required(fail(std::string("Invalid padding"))).error(), "Invalid padding");
}

// The x402 documents a facilitator or a payer sends, and the registry
// reference of a quote, are JSON objects: the positional array form that
// stored payment files allow is a type error naming the record, whatever its
// length.
TEST(X402Documents, AreReadFromObjectsOnly) {
  // The same requirements in positional form, with the optional extra as null and then with it
  // left off. Both must fail on their type rather than their length.
  const std::string req7 = R"(["mock","mock:orv","5","musd","p",60,null])";
  const std::string req6 = R"(["mock","mock:orv","5","musd","p",60])";
  auto settle = [](std::string t) {
    auto r = SettlementResponse::deserialize(std::move(t));
    return r ? std::string("ok") : r.error().to_string();
  };
  auto verdict = [](std::string t) {
    auto r = VerifyResponse::from_json(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  struct Case {
    std::string got, prefix, expecting;
  } cases[] = {
      {req_error(req7), "x402 document is not UTF-8 JSON: PaymentRequirements: invalid type: sequence, ",
       "expected struct PaymentRequirements at line 1 column "},
      {req_error(req6), "x402 document is not UTF-8 JSON: PaymentRequirements: invalid type: sequence, ",
       "expected struct PaymentRequirements at line 1 column "},
      {req_error("\"x\""), "x402 document is not UTF-8 JSON: PaymentRequirements: invalid type: string \"x\", ",
       "expected struct PaymentRequirements"},
      {settle(R"([true,"t","mock:orv",null,null,null,null])"),
       "x402 document is not UTF-8 JSON: SettlementResponse: invalid type: sequence, ",
       "expected struct SettlementResponse"},
      {verdict("[true]"), "x402 document is not UTF-8 JSON: VerifyResponse: invalid type: sequence, ",
       "expected struct VerifyResponse"},
      {PaymentPayload::deserialize(R"({"x402Version":2,"accepted":)" + req7 + R"(,"payload":{}})").error().to_string(),
       "x402 document is not UTF-8 JSON: PaymentPayload: invalid type: sequence, ", "expected struct PaymentRequirements"},
  };
  // The message must begin with prefix, while expecting may come anywhere in it. In the last case
  // the two name different records: the outer document is PaymentPayload, but what is refused is
  // the accepted entry inside it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.rfind(c.prefix, 0), 0u) << c.got;
    EXPECT_NE(c.got.find(c.expecting), std::string::npos) << c.got;
  }
  // A quote whose registry reference is written as an array does not read.
  auto quote = testing::signed_quote();
  json::Value v = quote.serialize();
  // Same version and hash as before, only in array form, so the shape of the member is what the
  // reader objects to.
  v.set("asset_registry", json::Array{json::Value(quote.asset_registry.version), json::Value(quote.asset_registry.hash)});
  auto read = PaymentQuote::parse_and_verify(*canonical_json(v));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().to_string().find("invalid type: sequence, expected struct RegistryRef"), std::string::npos)
      << read.error().to_string();
}

TEST(SettlementResponse, ReadsAndValidates) {
  auto d = [](std::string t) {
    auto r = SettlementResponse::deserialize(std::move(t));
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(d(R"({"success":true,"transaction":"","network":"eip155:8453"})"),
            "x402 document failed validation: SettlementResponse.transaction is empty on a successful settle");
  EXPECT_EQ(d(R"({"success":false,"transaction":"","network":"eip155:8453","errorReason":"insufficient_funds"})"), "ok");
  // Both the transaction and the network are wrong; the network is checked first.
  EXPECT_EQ(d(R"({"success":true,"transaction":"","network":"eip155"})"),
            "x402 document failed validation: SettlementResponse.network: CAIP-2 chain id `eip155` is malformed: missing `:`");
  // An amount is optional, but one that is present must be all digits; null counts as absent in
  // the next case.
  EXPECT_NE(d(R"({"success":true,"transaction":"t","network":"eip155:1","amount":"1.5"})").find("non-digit character"),
            std::string::npos);
  EXPECT_EQ(d(R"({"success":true,"transaction":"t","network":"eip155:1","amount":null})"), "ok");
  EXPECT_NE(d(R"({"success":"true","transaction":"t","network":"eip155:1"})").find("invalid type"), std::string::npos);
}

TEST(Caip, ParsesChainAndAssetIds) {
  for (const char* ok : {"eip155:8453", "xrpl:0", "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp"}) EXPECT_TRUE(parse_caip2(ok)) << ok;
  // ab has 2 characters and eip155abc has 9, just outside the 3 to 8 allowed. In eip155:1:2 the
  // first colon ends the namespace, so the second one falls into the reference, where it is not a
  // permitted character.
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
  // A closing slash announces a token id, so an empty one is an error and not the same as none.
  EXPECT_EQ(parse_caip19("eip155:1/erc721:0xabc/").error().reason, "token id must be 1-78 chars");
  // The token id is everything after the second slash, here 1/2, and a slash is not among its
  // permitted characters.
  EXPECT_EQ(parse_caip19("eip155:1/erc721:0xabc/1/2").error().reason, "token id chars must be [-.%a-zA-Z0-9]");
  // An underscore is allowed in a chain reference but not in an asset reference; a percent sign
  // is, as the next case shows.
  EXPECT_EQ(parse_caip19("eip155:1/erc20:a_b").error().reason, "asset reference chars must be [-.%a-zA-Z0-9]");
  EXPECT_TRUE(parse_caip19("eip155:1/erc20:a%2Fb"));
  EXPECT_FALSE(caip2_is_production(*parse_caip2("eip155:84532")));
  // A reference with a leading zero is still expected to count as production.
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
  // The signer is part of the hashed text, so the same assets under another signer give another
  // hash.
  EXPECT_NE(builtin.registry_ref()->hash, AssetRegistry::builtin(b).registry_ref()->hash);
  EXPECT_EQ(builtin.registry_ref()->hash, builtin.registry_ref()->hash);
  // Fields in declared order: scheme, network, amount, asset, payTo, timeout, extra. The extra
  // holds the signing domain that the registry compares.
  PaymentRequirements r{"exact", "eip155:8453", "1", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "p", 1,
                        json::parse(R"({"name":"USDC","version":"2"})").value()};
  EXPECT_TRUE(prod.resolve_requirement(r));
  r.extra = json::parse(R"({"name":"USD Coin","version":"2"})").value();
  EXPECT_EQ(prod.resolve_requirement(r).error().to_string(),
            "EIP-712 domain name mismatch for `eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913`: declared "
            "`USD Coin`, registry orv-production-1 pins `USDC` — the signing domain must be one this registry vouched for");
  // 300 is reported as 255, so the declared count is capped at the largest 8-bit value; wrapping
  // would have given 44.
  r.extra = json::parse(R"({"name":"USDC","version":"2","decimals":300})").value();
  EXPECT_NE(prod.resolve_requirement(r).error().to_string().find("declared 255, registry orv-production-1 says 6"),
            std::string::npos);
  // With no extra at all the domain name counts as missing, which is refused like a wrong one.
  r.extra.reset();
  EXPECT_NE(prod.resolve_requirement(r).error().to_string().find("declared `<absent>`"), std::string::npos);
  PaymentRequirements m{"mock", "mock:orv", "1", "musd", "p", 1, std::nullopt};
  EXPECT_TRUE(builtin.resolve_requirement(m));
  EXPECT_EQ(prod.resolve_requirement(m).error().to_string(),
            "asset `musd` on `mock:orv` is not in registry orv-production-1 — unregistered assets are hard-rejected on "
            "the money path");
}

TEST(Caip, AssetIdsKeepTheirLengthLimits) {
  auto reason = [](const std::string& t) -> std::string {
    auto r = parse_caip19(t);
    return r ? std::string("ok") : std::string(r.error().reason);
  };
  // Limits are tried from both sides: namespaces of 2 and 9 characters fail while 3 and 8 pass,
  // asset references pass at 128 and fail at 129, token ids pass at 78 and fail at 79.
  struct Case {
    std::string text, result;
  } cases[] = {
      {"xrpl:0/slip44:144", "ok"},
      {"mock:orv/token:musd", "ok"},
      {"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", "ok"},
      {"eip155/erc20:x", "chain segment is not valid CAIP-2"},
      {"eip155:1/erc20", "missing `:` in asset segment"},
      {"eip155:1/er:x", "asset namespace must be 3-8 chars"},
      {"eip155:1/erc20abcd:x", "asset namespace must be 3-8 chars"},
      {"eip155:1/erc:x", "ok"},
      {"eip155:1/erc20abc:x", "ok"},
      {"eip155:1/ERC20:x", "asset namespace chars must be [-a-z0-9]"},
      {"eip155:1/erc20:", "asset reference must be 1-128 chars"},
      {"eip155:1/erc20:" + std::string(128, 'a'), "ok"},
      {"eip155:1/erc20:" + std::string(129, 'a'), "asset reference must be 1-128 chars"},
      {"eip155:1/erc721:0xabc/" + std::string(78, '1'), "ok"},
      {"eip155:1/erc721:0xabc/" + std::string(79, '1'), "token id must be 1-78 chars"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.text), c.result) << c.text;
  auto token = parse_caip19("eip155:1/erc721:0xAbc/7");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->chain.text, "eip155:1");
  EXPECT_EQ(token->asset_reference(), "0xAbc");
  EXPECT_EQ(token->token_id(), "7");
  for (auto [net, production] : {std::pair{"eip155:8453", true}, std::pair{"eip155:11155111", false},
                                 std::pair{"eip155:1", true}, std::pair{"xrpl:0", true}}) {
    EXPECT_EQ(caip2_is_production(*parse_caip2(net)), production) << net;
  }
}

TEST(AssetRegistry, ResolvesOnlyExactPairsAndDeclaredDomains) {
  auto prod = AssetRegistry::production(testing::provider_key().entity_id());
  auto builtin = AssetRegistry::builtin(testing::provider_key().entity_id());
  const std::string base = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
  // Gives the id of the matched entry or the error text. A null extra leaves the member absent.
  auto resolve = [](const AssetRegistry& reg, std::string network, std::string asset, const char* extra) {
    PaymentRequirements r{"exact", std::move(network), "1", std::move(asset), "p", 1, std::nullopt};
    if (extra != nullptr) r.extra = json::parse(extra).value();
    auto e = reg.resolve_requirement(r);
    return e ? (*e)->id.text : e.error().to_string();
  };
  const std::string base_id = "eip155:8453/erc20:" + base;
  // Decimals given as a string are not compared and the asset resolves; the same 18 as a number,
  // in the next case, clashes with the registry's 6.
  EXPECT_EQ(resolve(prod, "eip155:8453", base, R"({"name":"USDC","version":"2","decimals":"18"})"), base_id);
  EXPECT_EQ(resolve(prod, "eip155:8453", base, R"({"name":"USDC","version":"2","decimals":18})"),
            "decimals mismatch for `" + base_id +
                "`: declared 18, registry orv-production-1 says 6 — present-and-mismatched hard-rejects");
  EXPECT_EQ(resolve(prod, "eip155:8453", base, R"({"name":"USDC","version":"3"})"),
            "EIP-712 domain version mismatch for `" + base_id +
                "`: declared `3`, registry orv-production-1 pins `2` — the signing domain must be one this registry "
                "vouched for");
  // The same address in lower case is not found, since letter case counts when assets are matched.
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  std::string lower = base;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(resolve(prod, "eip155:8453", lower, nullptr),
            "asset `" + lower + "` on `eip155:8453` is not in registry orv-production-1 — unregistered assets are "
                                "hard-rejected on the money path");
  EXPECT_EQ(resolve(prod, "Eip155:8453", base, nullptr),
            "registry canonicalization failed: x402 document failed validation: PaymentRequirements.network: CAIP-2 "
            "chain id `Eip155:8453` is malformed: namespace chars must be [-a-z0-9]");
  // This entry pins no signing domain, as the hashed text below shows, so it resolves even with an
  // extra that is not an object.
  EXPECT_EQ(resolve(prod, "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
                    R"([1])"),
            "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
  EXPECT_EQ(resolve(builtin, "eip155:84532", "0x036CbD53842c5426634e7929541eC2318f3dCF7e", R"({"name":"USDC","version":"2"})"),
            "eip155:84532/erc20:0x036CbD53842c5426634e7929541eC2318f3dCF7e");

  // The hashed form: members by key, no white space, the signer closing it.
  EntityId signer = testing::provider_key().entity_id();
  // The j delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // as after USDC (Base), which would end a plain raw string. The domain members appear only on
  // the entry that has them; the other two leave them out instead of writing null.
  std::string canonical =
      R"j({"assets":[{"decimals":6,"display_name":"USDC (Base)","eip712_name":"USDC","eip712_version":"2","id":")j" +
      base_id + R"j(","symbol":"USDC","x402_asset":")j" + base + R"j("},{"decimals":6,"display_name":"USDC (Solana SPL)","id":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","symbol":"USDC","x402_asset":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v"},{"decimals":6,"display_name":"XRP (XRP Ledger)","id":"xrpl:0/slip44:144","symbol":"XRP","x402_asset":"XRP"}],"signer":")j" +
      signer.to_hex() + R"j(","version":"orv-production-1"})j";
  EXPECT_EQ(prod.registry_ref()->hash, blake3_hex(canonical));
}

// The wrapper text goes into two places outside the authorization, the payload's other member and
// the resource, so a test can change the surroundings while from and nonce stay the same.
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
  // The chain differs by a leading zero, the sender by its 0x prefix and letter case, and the
  // wrapper entirely, yet both name one authorization.
  EXPECT_EQ(id(evm_payload("eip155:8453", "0xAbC", "0x01")), id(evm_payload("eip155:08453", "abc", "0x01", "other")));
  // A different nonce, and below it a different chain, must each give a new identity.
  EXPECT_NE(id(evm_payload("eip155:8453", "0xabc", "0x01")), id(evm_payload("eip155:8453", "0xabc", "0x02")));
  EXPECT_NE(id(evm_payload("eip155:8453", "0xabc", "0x01")), id(evm_payload("eip155:84532", "0xabc", "0x01")));
  PaymentPayload upto = evm_payload("eip155:8453", "a", "b");
  // Only the scheme changes. A scheme with no identity rule gives an error instead of a fallback
  // identity.
  upto.accepted.scheme = "upto";
  EXPECT_NE(replay_identity(upto).error().find("no replay identity defined for scheme `upto` on `eip155:8453`"),
            std::string::npos);
  PaymentPayload x;
  x.accepted = PaymentRequirements{"exact", "xrpl:0", "1", "XRP", "p", 1, {}};
  // Three hex digits cannot form whole bytes, so decoding the blob fails and no identity is given.
  x.payload = json::parse(R"({"signedTxBlob":"abc"})").value();
  EXPECT_EQ(replay_identity(x).error(), "exact-xrpl signedTxBlob is not hex: Odd number of digits");
  // Keyed by namespace, such as eip155, not by full chain id. The mock:orv network passes with the
  // map empty, mock without a colon does not, and eip155 passes once it is listed as true.
  std::map<std::string, bool> none;
  EXPECT_TRUE(network_is_settleable_with(none, PaymentRequirements{"any", "mock:orv", "1", "m", "p", 1, {}}));
  EXPECT_FALSE(network_is_settleable_with(none, PaymentRequirements{"exact", "mock", "1", "m", "p", 1, {}}));
  EXPECT_FALSE(network_is_settleable_with(none, evm_payload("eip155:8453", "a", "b").accepted));
  EXPECT_TRUE(network_is_settleable_with({{"eip155", true}}, evm_payload("eip155:8453", "a", "b").accepted));
}

TEST(QuoteReplayGuard, SweepRebuildsTheBookkeeping) {
  // The expected thresholds fit the entries left plus an eighth of the capacity, capped at the
  // capacity: 3 + 1 = 4, 10 + 125 = 135, and 990 + 125 = 1115 cut to 1000.
  struct Case {
    uint64_t capacity, left, threshold;
  } cases[] = {{8, 3, 4}, {1000, 10, 135}, {1000, 990, 1000}};
  for (const auto& c : cases) {
    QuoteReplayGuard g(c.capacity, 100, 0);
    // Entries are written directly, so the earliest expiry and the counts per caller checked below
    // have to come from the sweep. Expiries run from 100 upwards, which makes 100 the earliest.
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
  // With nothing stored the largest value stands for no expiry, so a real expiry compares as
  // earlier.
  EXPECT_EQ(empty.earliest_expiry, UINT64_MAX);
}

}  // namespace
}  // namespace orv::payments
