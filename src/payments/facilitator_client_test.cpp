// The facilitator client against a facilitator that takes the request and
// never answers: each exchange ends in a retryable timeout of its own bound
// instead of holding the provider, and the engine treats that timeout as it
// treats any other failure of the exchange.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "payments/engine_state.h"
#include "payments/facilitator_client.h"
#include "payments/json_store.h"
#include "payments/payment_engine.h"
#include "payments/test_fixtures.h"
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

// A loopback HTTP server that answers the paths of its table with 200 and
// that body. A request for any other path it reads whole and never answers,
// holding the connection open until the server goes.
class SilentFacilitator {
 public:
  explicit SilentFacilitator(std::map<std::string, std::string> answers = {}) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("listener");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentFacilitator() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "METHOD /path" of every request read, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      std::size_t end = std::string::npos;
      while ((end = request.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      if (end == std::string::npos) {
        ::close(c);
        continue;
      }
      std::string head = request.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
      std::size_t body_len = 0;
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        std::size_t from = head.find_first_not_of(' ', at + 17);
        std::from_chars(head.data() + from, head.data() + head.size(), body_len);
      }
      while (request.size() < end + 4 + body_len) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      const std::string line = request.substr(0, request.find("\r\n"));
      const std::string method = line.substr(0, line.find(' '));
      const std::string path = line.substr(method.size() + 1, line.find(' ', method.size() + 1) - method.size() - 1);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(method + " " + path);
      }
      auto answer = answers_.find(path);
      if (answer == answers_.end()) {
        held_.push_back(c);
        continue;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                                std::to_string(answer->second.size()) + "\r\nconnection: close\r\n\r\n" +
                                answer->second;
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  std::map<std::string, std::string> answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<int> held_;              // the serving thread's own until it is joined
  std::thread thread_;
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

}  // namespace
}  // namespace orv::payments
