// The paid fetch and the facilitator client against real x402 peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "common/base64.h"
#include "payments/facilitator_client.h"
#include "payments/paid_fetch.h"
#include "payments/x402_peers.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {
namespace {

using testing::X402Peers;
using orv::testing::TempDir;
using orv::testing::TestRuntime;

uint64_t count_of(const json::Value& stats, std::string_view group, std::string_view key) {
  const json::Value* g = stats.find(group);
  const json::Value* v = g ? g->find(key) : nullptr;
  return v ? v->as_u64().value_or(0) : 0;
}

// Signs typed data with the test key through viem (node), as a wallet would.
std::shared_ptr<const PaymentSigner> node_signer() {
  auto run = [](const std::string& cmd, const std::string& input) {
    std::string path = std::filesystem::temp_directory_path() / ("orv-td-" + std::to_string(::getpid()) + ".json");
    { std::ofstream(path) << input; }
    FILE* f = ::popen(("cd '" + testing::x402_dir() + "' && node sign_typed_data.mjs " + cmd + " < '" + path + "'").c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
    std::filesystem::remove(path);
    return out;
  };
  std::string address = run("address", "");
  auto cb = std::make_shared<const SignerCallback>(
      [run](const std::string& typed) -> Result<std::string, std::string> { return run("", typed); });
  return std::make_shared<const CallbackSigner>(SignerKind::Evm, address, cb);
}

struct FetchFixture : ::testing::Test {
  X402Peers& peers = X402Peers::get();
  TempDir dir;
  std::filesystem::path policy = dir / "spend.json";
  TestRuntime rt{2};

  std::shared_ptr<PaymentHttpClient> client(PaymentProfile profile = PaymentProfile::DevTest,
                                            DestinationPolicy dp = DestinationPolicy::PublicOrLoopback,
                                            std::shared_ptr<const PaymentSigner> evm = nullptr) {
    PaymentHttpClientConfig c;
    c.policy_path = policy;
    c.profile = profile;
    c.destination = dp;
    if (evm) c.signers["eip155"] = std::move(evm);
    return PaymentHttpClient::create(std::move(c)).value();
  }
  FetchOutcome fetch(const PaymentHttpClient& c, std::string_view path) {
    return rt.block_on(c.fetch_paid(peers.resource(path)));
  }
  SpendPolicyFile doc() { return load_store<SpendPolicyFile>(policy).value(); }
};

TEST_F(FetchFixture, APlainAnswerIsFetchedWithoutTouchingTheSpendPolicy) {
  auto o = fetch(*client(), "/free");
  EXPECT_EQ(o.status_json(), R"({"http_status":200,"status":"fetched"})");
  EXPECT_EQ(o.body, "free content");
  EXPECT_FALSE(std::filesystem::exists(policy));
}

TEST_F(FetchFixture, AMockDemandPaysOnceAndReturnsTheServersSettlement) {
  uint64_t before = count_of(peers.resource_stats(), "handler", "mock");
  auto o = fetch(*client(), "/mock");
  ASSERT_EQ(o.kind, FetchOutcome::Kind::Paid) << o.status_json();
  EXPECT_EQ(o.body, "paid content");
  EXPECT_EQ(count_of(peers.resource_stats(), "handler", "mock"), before + 1);
  ASSERT_TRUE(o.settlement);
  auto s = SettlementResponse::deserialize(*o.settlement);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->value.success);
  EXPECT_EQ(s->value.network, "mock:orv");
  EXPECT_EQ(doc().reservations.size(), 1u);
}

TEST_F(FetchFixture, RefusalsComeBeforeAnyTraffic) {
  uint64_t before = count_of(peers.resource_stats(), "requests", "/mock");
  auto o = fetch(*client(PaymentProfile::DevTest, DestinationPolicy::PublicOnly), "/mock");
  EXPECT_EQ(o.kind, FetchOutcome::Kind::Denied);
  EXPECT_EQ(o.policy_reason, "refusing to fetch `" + peers.resource("/mock") +
                                 "`: destination policy (public only) refuses the address `127.0.0.1`");
  EXPECT_EQ(count_of(peers.resource_stats(), "requests", "/mock"), before);

  auto none = fetch(*client(), "/no-header");
  EXPECT_EQ(none.status_json(),
            R"({"error":"402 without a PAYMENT-REQUIRED header is not x402 v2","retryable":false,"status":"transport_error"})");
  uint64_t free_before = count_of(peers.resource_stats(), "requests", "/free");
  auto moved = fetch(*client(), "/redirect");
  EXPECT_EQ(moved.error, "refusing to follow a 302 redirect to `/free` on a paid fetch");
  EXPECT_FALSE(moved.retryable);
  EXPECT_EQ(count_of(peers.resource_stats(), "requests", "/free"), free_before);
}

// A password written into the URL never shows in a refusal; the rest of
// the URL does, as typed.
TEST_F(FetchFixture, ARefusalShowsTheURLWithItsPasswordMasked) {
  std::string local = peers.resource("/mock");
  local.replace(local.find("127.0.0.1"), 9, "alice:s3cret@localhost");
  struct Case {
    std::string url;
    std::string reason;
  } cases[] = {
      {"http://alice:s3cret@10.0.0.1/mock",
       "refusing to fetch `http://alice:****@10.0.0.1/mock`: destination policy (public or loopback) refuses the "
       "address `10.0.0.1`"},
      {"http://alice:s3:cr@t@10.0.0.1:99999/x?a=b@c",
       "refusing to fetch an unparseable URL `http://alice:****@10.0.0.1:99999/x?a=b@c`: invalid port number"},
      {"http://bob@10.0.0.1/", "refusing to fetch `http://bob@10.0.0.1/`: destination policy (public or loopback) "
                               "refuses the address `10.0.0.1`"},
      {local, "refusing to send a signed payment over cleartext to `" +
                  std::string(local).replace(local.find("s3cret"), 6, "****") + "` — use https"},
  };
  for (const Case& c : cases) {
    auto o = rt.block_on(client()->fetch_paid(c.url));
    EXPECT_EQ(o.kind, FetchOutcome::Kind::Denied) << c.url;
    EXPECT_EQ(o.policy_reason, c.reason);
    EXPECT_EQ(o.status_json().find("s3"), std::string::npos) << o.status_json();
  }
}

TEST_F(FetchFixture, AnOversizedPaidBodyIsNotRetryableAndKeepsTheHold) {
  auto o = fetch(*client(), "/mock-big");
  EXPECT_EQ(o.kind, FetchOutcome::Kind::TransportError);
  EXPECT_EQ(o.error, "reading the paid response body: response body exceeded the 33554432-byte cap");
  EXPECT_FALSE(o.retryable);
  EXPECT_EQ(doc().reservations.size(), 1u);
}

TEST_F(FetchFixture, ProductionNeedsApprovalFromAnotherProcessThenPaysOnce) {
  auto c = client(PaymentProfile::Production);
  auto held = fetch(*c, "/mock");
  ASSERT_EQ(held.kind, FetchOutcome::Kind::RequiresPaymentApproval) << held.status_json();
  ASSERT_EQ(doc().approvals.size(), 1u);
  testing::ChildProcess approver({testing::tool_path(), "approve", policy.string(), held.quote_id});
  auto answer = approver.read_all();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_NE(answer[0].find("\"changed\":true"), std::string::npos);
  uint64_t before = count_of(peers.resource_stats(), "handler", "mock");
  auto paid = fetch(*c, "/mock");
  ASSERT_EQ(paid.kind, FetchOutcome::Kind::Paid) << paid.status_json();
  EXPECT_EQ(count_of(peers.resource_stats(), "handler", "mock"), before + 1);
  EXPECT_TRUE(doc().approvals.empty());
  EXPECT_TRUE(doc().reservations.contains(held.quote_id));
  // The approval paid once: the next fetch needs a new one.
  EXPECT_EQ(fetch(*c, "/mock").kind, FetchOutcome::Kind::RequiresPaymentApproval);
}

TEST_F(FetchFixture, APaidRetryAnswered402ReleasesOnMockKeepsOnRealNetworks) {
  auto mock = fetch(*client(), "/mock-refuse");
  EXPECT_EQ(mock.kind, FetchOutcome::Kind::ProviderRefused);
  EXPECT_EQ(mock.http_status, 402);
  EXPECT_TRUE(doc().reservations.empty());
  std::ofstream(policy) << R"({"defaults":{"allowed_networks":["eip155:84532"]}})";
  auto evm = fetch(*client(PaymentProfile::Production, DestinationPolicy::PublicOrLoopback, node_signer()), "/evm-refuse");
  EXPECT_EQ(evm.kind, FetchOutcome::Kind::ProviderRefused) << evm.status_json();
  EXPECT_EQ(evm.http_status, 402);
  EXPECT_EQ(doc().reservations.size(), 1u);
}

TEST_F(FetchFixture, AnEvmDemandPaysThroughTheSigner) {
  std::ofstream(policy) << R"({"defaults":{"allowed_networks":["eip155:84532"]}})";
  auto o = fetch(*client(PaymentProfile::Production, DestinationPolicy::PublicOrLoopback, node_signer()), "/evm");
  ASSERT_EQ(o.kind, FetchOutcome::Kind::Paid) << o.status_json();
  EXPECT_EQ(o.body, "evm content");
}

struct FacilitatorFixture : ::testing::Test {
  X402Peers& peers = X402Peers::get();
  TestRuntime rt{2};
  std::shared_ptr<FacilitatorClient> at(std::string base, std::optional<std::string> token = std::nullopt) {
    return FacilitatorClient::from_config(std::move(base), std::move(token)).value();
  }
};

TEST_F(FacilitatorFixture, ForwardsBothDocumentsVerbatimWithOneBearerHeader) {
  auto f = at(peers.facilitator_url() + "/", "tok-123");
  EXPECT_EQ(f->verifier().endpoint, peers.facilitator_url());
  std::string req = "{ \"scheme\":\"mock\",\"network\":\"mock:orv\",\"amount\":\"1000\",\"asset\":\"musd\",\"payTo\":\"p\","
                    "\"maxTimeoutSeconds\":60 }";
  auto carried_req = PaymentRequirements::from_json(" " + req + "\n").value();
  std::string payload = "{\"x402Version\":2,\"accepted\":" + req +
                        ",\"payload\":{\"mock_authorization\":\"" + std::string(64, 'a') + "\",\"nonce\":\"n1\"}}";
  auto carried_payload = PaymentPayload::deserialize(payload).value();
  auto v = rt.block_on(f->verify(carried_payload, carried_req));
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_TRUE(v->is_valid);
  auto stats = peers.facilitator_stats();
  const json::Array& bodies = *stats.find("bodies")->as_array();
  // The peers' own resource server asks the facilitator for its kinds when
  // it starts, which may land after this verify: take the last verify.
  auto last = std::find_if(bodies.rbegin(), bodies.rend(), [](const json::Value& b) {
    const std::string* path = b.find("path")->as_string();
    return path && *path == "/verify";
  });
  ASSERT_NE(last, bodies.rend());
  ASSERT_TRUE(last->find("body")->as_string() && last->find("authorization")->as_string());
  EXPECT_EQ(*last->find("body")->as_string(),
            "{\"x402Version\":2,\"paymentPayload\":" + payload + ",\"paymentRequirements\":" + req + "}");
  EXPECT_EQ(*last->find("authorization")->as_string(), "Bearer tok-123");
  auto s = rt.block_on(f->settle(carried_payload, carried_req));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->success);
  auto kinds = rt.block_on(at(peers.facilitator_url())->supported());
  ASSERT_TRUE(kinds && *kinds);
  EXPECT_EQ((*kinds)->size(), 2u);
  EXPECT_TRUE(peers.facilitator_stats().find("bodies")->as_array()->back().find("authorization")->is_null());
}

TEST_F(FacilitatorFixture, CapsAnswersAtFourMebibytes) {
  auto req = PaymentRequirements::from_json(R"({"scheme":"mock","network":"mock:orv","amount":"1","asset":"m","payTo":"p","maxTimeoutSeconds":1})").value();
  auto payload = PaymentPayload::deserialize(R"({"x402Version":2,"accepted":)" + req.raw + R"(,"payload":{}})").value();
  for (const char* mode : {"cl", "chunked"}) {
    auto exact = rt.block_on(at(peers.facilitator_url() + "/big/4194304/" + mode)->verify(payload, req));
    EXPECT_TRUE(exact) << mode << ": " << exact.error().to_string();
    auto over = rt.block_on(at(peers.facilitator_url() + "/big/4194305/" + mode)->verify(payload, req));
    ASSERT_FALSE(over) << mode;
    EXPECT_EQ(over.error().to_string(),
              "facilitator Protocol (retryable=false): facilitator response body exceeded the 4194304-byte cap");
  }
  auto busy = rt.block_on(at(peers.facilitator_url() + "/status/503")->verify(payload, req));
  EXPECT_EQ(busy.error().kind, FacilitatorError::Kind::Unavailable);
  EXPECT_TRUE(busy.error().retryable);
  std::string cut = "/verify -> 503: status 503 ";
  for (int i = 0; i < 122; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(busy.error().message, cut + "\xef\xbf\xbd");
  auto missing = rt.block_on(at(peers.facilitator_url() + "/status/404")->verify(payload, req));
  EXPECT_EQ(missing.error().kind, FacilitatorError::Kind::Rejected);
  auto bad_token = rt.block_on(at(peers.facilitator_url(), "bad\ntoken")->verify(payload, req));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().kind, FacilitatorError::Kind::Protocol);
  EXPECT_EQ(bad_token.error().message.find("token"), std::string::npos);
}

}  // namespace
}  // namespace orv::payments
