// The facilitator client against a facilitator that takes the request and
// never answers: each exchange ends in a retryable timeout of its own bound
// instead of holding the provider, and the engine treats that timeout as it
// treats any other failure of the exchange.
#include <gtest/gtest.h>


#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "payments/engine_state.h"
#include "payments/facilitator_client.h"
#include "payments/json_store.h"
#include "payments/payment_engine.h"
#include "payments/test_fixtures.h"
#include "payments/test_loopback_http.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {
namespace {

using orv::testing::TempDir;
using orv::testing::TestRuntime;
using namespace testing;
using testing::LoopbackHttpServer;

// A loopback HTTP server that answers the paths of its table with 200 and
// that body. A request for any other path it reads whole and never answers,
// holding the connection open until the server goes.
class SilentFacilitator {
 public:
  // `statuses`: paths answered with another status than 200.
  explicit SilentFacilitator(std::map<std::string, std::string> answers = {}, std::map<std::string, int> statuses = {})
      : answers_(std::move(answers)),
        statuses_(std::move(statuses)),
        server_([this](const LoopbackHttpServer::Request& r) { return answer(r); }) {}

  std::string url() const { return server_.base_url(); }
  // "METHOD /path" of every request read, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::optional<std::string> answer(const LoopbackHttpServer::Request& r) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r.method + " " + r.path);
    }
    auto found = answers_.find(r.path);
    if (found == answers_.end()) return std::nullopt;
    auto status = statuses_.find(r.path);
    std::string code = status == statuses_.end() ? "200 OK" : std::to_string(status->second) + " X";
    return "HTTP/1.1 " + code + "\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(found->second.size()) + "\r\nconnection: close\r\n\r\n" + found->second;
  }

  std::map<std::string, std::string> answers_;
  std::map<std::string, int> statuses_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  LoopbackHttpServer server_;          // last: its thread calls answer()
};

std::shared_ptr<FacilitatorClient> client_at(const std::string& url, FacilitatorTimeouts timeouts) {
  PolicedHttpClient::Options o;
  o.policy = DestinationPolicy::AllowPrivate;
  return std::make_shared<FacilitatorClient>(url, PolicedHttpClient::build(o).value(), no_auth(), timeouts);
}

std::shared_ptr<PaymentEngine> engine_over(const SilentFacilitator& server, const TempDir& dir) {
  EngineConfig c;
  c.identity = std::make_shared<const EntityKeypair>(provider_key());
  c.registry = AssetRegistry::builtin(provider_key().entity_id());
  c.facilitator = client_at(server.url(), {200, 200, 200});
  c.state_path = dir / "state.json";
  return PaymentEngine::create(std::move(c)).value();
}

TEST(FacilitatorClient, EachExchangeIsBoundedByDefault) {
  const FacilitatorTimeouts defaults =
      FacilitatorClient::from_config("http://127.0.0.1:9", std::nullopt).value()->timeouts();
  EXPECT_EQ(defaults.verify_ms, 30'000);
  EXPECT_EQ(defaults.settle_ms, 180'000);
  EXPECT_EQ(defaults.supported_ms, 30'000);
  // A settlement still under way when the claim lease ran out could be
  // started a second time by the next presentation of the payload.
  EXPECT_LT(uint64_t(defaults.verify_ms + defaults.settle_ms) * 1'000'000, EngineConfig{}.in_flight_lease_ns);
}

TEST(FacilitatorClient, AFacilitatorThatNeverAnswersEndsInARetryableTimeout) {
  TestRuntime rt{2};
  const auto quote = signed_quote();
  const auto payload = mock_payload(quote);
  struct Case {
    const char* request;
    // Only the exchange under test is bounded: any other bound ending the
    // call would leave it hanging instead.
    FacilitatorTimeouts timeouts;
    std::function<Result<void, FacilitatorError>(const FacilitatorClient&)> call;
  };
  auto to_void = [](auto r) -> Result<void, FacilitatorError> {
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  const Case cases[] = {
      {"POST /verify", {200, 0, 0},
       [&](const FacilitatorClient& f) { return to_void(rt.block_on(f.verify(payload, quote.requirements))); }},
      {"POST /settle", {0, 200, 0},
       [&](const FacilitatorClient& f) { return to_void(rt.block_on(f.settle(payload, quote.requirements))); }},
      {"GET /supported", {0, 0, 200},
       [&](const FacilitatorClient& f) { return to_void(rt.block_on(f.supported())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    SilentFacilitator server;
    auto client = client_at(server.url(), c.timeouts);
    auto r = c.call(*client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FacilitatorError::Kind::Timeout);
    EXPECT_TRUE(r.error().retryable);
    EXPECT_EQ(r.error().to_string().rfind("facilitator Timeout (retryable=true): operation timed out", 0), 0u)
        << r.error().to_string();
    EXPECT_EQ(server.requests(), std::vector<std::string>{c.request});
  }
}

// The engine over the real client: a verify that times out frees the quote
// to be paid again; a settle that times out may have moved money and keeps
// the claim, marked unknown; a /supported that times out refuses the price.
TEST(FacilitatorClient, TheEngineTreatsATimedOutExchangeAsAnyOtherFailure) {
  TestRuntime rt{2};
  constexpr uint64_t kNow = 1'700'000'000'000'000'000ULL + 1'000;
  struct Case {
    const char* stalls;
    std::map<std::string, std::string> answers;
  };
  const Case cases[] = {
      {"/verify", {}},
      {"/settle", {{"/verify", R"({"isValid":true})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stalls);
    TempDir dir;
    SilentFacilitator server(c.answers);
    auto engine = engine_over(server, dir);
    const auto quote = signed_quote();
    auto r = rt.block_on(engine->verify_and_settle(quote, mock_payload(quote), {}, kNow));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind, SettleOutcome::Kind::Failure);
    EXPECT_TRUE(r->retryable);
    EXPECT_EQ(r->message.rfind("operation timed out", 0), 0u) << r->message;
    EXPECT_EQ(server.requests().back(), std::string("POST ") + c.stalls);
    auto state = load_store<EngineState>(dir / "state.json").value();
    if (std::string_view(c.stalls) == "/verify") {
      EXPECT_TRUE(state.quotes.empty());
      EXPECT_TRUE(state.consumed.empty());
    } else {
      const QuoteRecord& rec = state.quotes.at(quote.quote_id);
      EXPECT_TRUE(rec.settle_unknown);
      EXPECT_TRUE(rec.in_flight);
    }
  }
  TempDir dir;
  SilentFacilitator server;
  auto engine = engine_over(server, dir);
  auto refused = rt.block_on(engine->check_backend_settles({carried(mock_requirements_json()).value}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("facilitator /supported: facilitator Timeout (retryable=true): operation "
                                             "timed out"),
            std::string::npos)
      << refused.error().to_string();
}


// Both documents are checked, payload first, before anything is sent, and
// then copied into the body as they came, only the white space around them
// dropped.
TEST(FacilitatorClient, ForwardsOnlyDocumentsThatAreOneJsonValue) {
  const std::string req = R"({"b": 1,"a":2})";
  struct Case {
    std::string payload, requirements, result;
  } cases[] = {
      {" \n{\"x\": [1, 2.50]}\t", "\r" + req + " ", "{\"x402Version\":2,\"paymentPayload\":{\"x\": [1, 2.50]},\"paymentRequirements\":" + req + "}"},
      {"{\"x\":1} {}", "not json", "payload carry: trailing characters at line 1 column 9"},
      {"", "{}", "payload carry: EOF while parsing a value at line 1 column 0"},
      {"\"\xff\"", "{}", "payload carry: EOF while parsing a value at line 1 column 0"},
      {"{}", "[1,", "requirements carry: EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = FacilitatorClient::request_body(c.payload, c.requirements);
    if (r) {
      EXPECT_EQ(*r, c.result);
    } else {
      EXPECT_EQ(r.error().kind, FacilitatorError::Kind::Protocol);
      EXPECT_FALSE(r.error().retryable);
      EXPECT_EQ(r.error().message, c.result) << c.payload;
    }
  }
}

TEST(FacilitatorClient, ReadsVerdictsSettlementsAndKindsAsTheyAreAnswered) {
  TestRuntime rt{2};
  const auto quote = signed_quote();
  const auto payload = mock_payload(quote);
  SilentFacilitator server(
      {{"/a/verify", R"({"isValid":false})"},
       {"/a/settle", R"({"success":false,"transaction":"","network":"mock:orv","errorReason":"insufficient_funds"})"},
       {"/a/supported",
        R"({"kinds":[{"x402Version":1,"scheme":"exact","network":"eip155:1"},{"x402Version":2,"scheme":"exact","network":"eip155:8453"},{"x402Version":2,"scheme":"exact","network":"eip155:8453"}],"extensions":["e"],"signers":{"eip155:*":["0x1"]}})"},
       {"/b/verify", R"({"isValid":true,"invalidReason":null,"vendor":1})"},
       {"/b/settle", R"({"success":true,"transaction":"","network":"mock:orv"})"},
       {"/b/supported", R"({"kinds":[]})"},
       {"/c/supported", R"({"extensions":[]})"},
       {"/d/verify", "{}"}},
      {{"/d/verify", 302}});
  auto at = [&](const char* path) { return client_at(server.url() + path, {5'000, 5'000, 5'000}); };

  auto invalid = rt.block_on(at("/a")->verify(payload, quote.requirements));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(),
            "facilitator Protocol (retryable=false): /verify response: x402 document failed validation: VerifyResponse "
            "invalid without an invalidReason");
  auto refused = rt.block_on(at("/a")->settle(payload, quote.requirements));
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->error_reason, "insufficient_funds");
  auto kinds = rt.block_on(at("/a")->supported());
  ASSERT_TRUE(kinds && *kinds);
  EXPECT_EQ(**kinds, (std::vector<SupportedKind>{{"exact", "eip155:8453"}, {"exact", "eip155:8453"}}));

  auto valid = rt.block_on(at("/b")->verify(payload, quote.requirements));
  ASSERT_TRUE(valid) << valid.error().to_string();
  EXPECT_TRUE(valid->is_valid);
  EXPECT_FALSE(valid->invalid_reason);
  auto empty_tx = rt.block_on(at("/b")->settle(payload, quote.requirements));
  ASSERT_FALSE(empty_tx);
  EXPECT_EQ(empty_tx.error().message,
            "/settle response: x402 document failed validation: SettlementResponse.transaction is empty on a successful "
            "settle");
  auto none = rt.block_on(at("/b")->supported());
  ASSERT_TRUE(none && *none);  // an empty list, not "not advertised"
  EXPECT_TRUE((*none)->empty());

  auto missing = rt.block_on(at("/c")->supported());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("/supported decode: missing field `kinds`", 0), 0u) << missing.error().message;
  auto moved = rt.block_on(at("/d")->verify(payload, quote.requirements));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, FacilitatorError::Kind::Rejected);
  EXPECT_FALSE(moved.error().retryable);
  EXPECT_EQ(moved.error().message, "/verify -> 302: {}");
  EXPECT_EQ(server.requests().front(), "POST /a/verify");
  EXPECT_EQ(server.requests()[2], "GET /a/supported");
}

// An error body shows as text: each broken run (the longest start of a
// sequence, or one byte) becomes one replacement character.
TEST(FacilitatorClient, StatusErrorsShowTheBodyAsText) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string body;
    std::size_t n;
    std::string shown;
  } cases[] = {
      {"ab\x80\x80" "cd", 256, "ab" + r + r + "cd"},
      {"\xE2\x82" "x", 256, r + "x"},
      {"\xF0\x80\x80\x80", 256, r + r + r + r},
      {"\xED\xA0\x80", 256, r + r + r},
      {"\xC0\xAF", 256, r + r},
      {"a\xC3\xA9", 2, "a" + r},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_prefix(c.body, c.n), c.shown) << c.body;
  auto e = FacilitatorClient::status_error("/settle", 500, std::string(300, 'x'));
  EXPECT_EQ(e.to_string(), "facilitator Unavailable (retryable=true): /settle -> 500: " + std::string(256, 'x'));
  EXPECT_EQ(FacilitatorClient::status_error("/supported", 101, "").to_string(),
            "facilitator Rejected (retryable=false): /supported -> 101: ");
}

// A backend that declares its kinds only lets prices through that it can
// settle; a declared empty list lets none through.
TEST(FacilitatorClient, TheEngineRefusesPricesItsBackendDoesNotSettle) {
  TestRuntime rt{2};
  auto req = [](const char* network) {
    return PaymentRequirements{"exact", network, "1", "a", "p", 1, std::nullopt};
  };
  struct Case {
    const char* kinds;
    std::vector<PaymentRequirements> priced;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {R"([{"x402Version":2,"scheme":"exact","network":"eip155:8453"}])", {req("eip155:8453")}, ""},
      {R"([{"x402Version":2,"scheme":"exact","network":"eip155:8453"}])", {req("eip155:8453"), req("eip155:84532")},
       "the settlement backend does not settle (exact, eip155:84532) — refusing to announce a price it cannot honour. "
       "It offers: [(exact, eip155:8453)]"},
      {"[]", {req("eip155:8453")},
       "the settlement backend does not settle (exact, eip155:8453) — refusing to announce a price it cannot honour. "
       "It offers: []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds);
    TempDir dir;
    SilentFacilitator server({{"/supported", std::string(R"({"kinds":)") + c.kinds + "}"}});
    auto engine = engine_over(server, dir);
    auto r = rt.block_on(engine->check_backend_settles(c.priced));
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.refusal), std::string::npos) << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace orv::payments
