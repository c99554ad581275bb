// The paid fetch against a server that stops answering: the fetch ends with
// a timeout instead of holding its caller, and the spend reservation is kept
// when the paid retry may have reached the server.
#include <gtest/gtest.h>


#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/base64.h"
#include "payments/json_store.h"
#include "payments/paid_fetch.h"
#include "payments/spend_policy_file.h"
#include "payments/test_fixtures.h"
#include "payments/test_loopback_http.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {
namespace {

// A loopback HTTP server that answers every GET with a mock x402 demand,
// except the request it is told to stall on: that one it reads whole and
// then either never answers, holding the connection open until the server
// goes, or closes the connection without a byte of reply.
class StallingServer {
 public:
  enum class Stall { FirstRequest, PaidRetry };

  explicit StallingServer(Stall stall, bool hang_up = false)
      : stall_(stall), hang_up_(hang_up),
        server_([this](const testing::LoopbackHttpServer::Request& r) { return answer(r); }) {}

  std::string url() const { return server_.base_url() + "/paid"; }
  int paid_retries() const { return paid_retries_.load(); }

 private:
  std::optional<std::string> answer(const testing::LoopbackHttpServer::Request& r) {
    const bool paid = r.head.find("\r\npayment-signature:") != std::string::npos;
    if (paid) ++paid_retries_;
    if (paid == (stall_ == Stall::PaidRetry)) return hang_up_ ? std::optional<std::string>("") : std::nullopt;
    const std::string demand = R"({"x402Version":2,"accepts":[)" + testing::mock_requirements_json() + "]}";
    const std::string header = base64::encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(demand.data()), demand.size()));
    return "HTTP/1.1 402 Payment Required\r\npayment-required: " + header +
           "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  }

  Stall stall_;
  bool hang_up_;
  std::atomic<int> paid_retries_{0};
  testing::LoopbackHttpServer server_;  // last: its thread calls answer()
};

PaymentHttpClientConfig loopback_config(const std::filesystem::path& policy) {
  PaymentHttpClientConfig c;
  c.policy_path = policy;
  c.profile = PaymentProfile::DevTest;
  c.destination = DestinationPolicy::PublicOrLoopback;
  return c;
}

TEST(PaidFetch, EachRequestIsBoundedUnlessTheCallerSaysOtherwise) {
  orv::testing::TempDir dir;
  auto bounded = PaymentHttpClient::create(loopback_config(dir / "spend.json")).value();
  EXPECT_EQ(bounded->http().options().total_timeout_ms, kPaidFetchTimeoutMs);
  EXPECT_GT(kPaidFetchTimeoutMs, 0);
  for (long explicit_ms : {0L, 1'500L}) {
    PaymentHttpClientConfig c = loopback_config(dir / "spend.json");
    c.total_timeout_ms = explicit_ms;
    EXPECT_EQ(PaymentHttpClient::create(std::move(c)).value()->http().options().total_timeout_ms, explicit_ms);
  }
}

// Only a timeout or a connection that could not be made is worth trying
// again. A server that took the request and hung up without answering may
// have acted on it: after the paid retry that means it may have settled the
// payment, and a caller who tried again would pay a second time.
TEST(PaidFetch, AServerThatStopsAnsweringTimesOutRetryablyAndOneThatHangsUpIsNotRetryable) {
  using Stall = StallingServer::Stall;
  struct Case {
    Stall stall;
    bool hang_up;
    int paid_retries;
    // The paid retry may have reached the server and been settled there: its
    // reservation stays. Before it nothing was reserved.
    size_t reservations;
  };
  const Case cases[] = {{Stall::FirstRequest, false, 0, 0},
                        {Stall::PaidRetry, false, 1, 1},
                        {Stall::FirstRequest, true, 0, 0},
                        {Stall::PaidRetry, true, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stall == Stall::FirstRequest ? "first request" : "paid retry") +
                 (c.hang_up ? ", hung up" : ", silent"));
    orv::testing::TempDir dir;
    const std::filesystem::path policy = dir / "spend.json";
    StallingServer server(c.stall, c.hang_up);
    PaymentHttpClientConfig config = loopback_config(policy);
    if (!c.hang_up) config.total_timeout_ms = 200;
    auto client = PaymentHttpClient::create(std::move(config)).value();
    orv::testing::TestRuntime rt{2};
    FetchOutcome o = rt.block_on(client->fetch_paid(server.url()));
    ASSERT_EQ(o.kind, FetchOutcome::Kind::TransportError) << o.status_json();
    if (!c.hang_up) {
      EXPECT_EQ(o.error.rfind("operation timed out", 0), 0u) << o.error;
    }
    EXPECT_EQ(o.retryable, !c.hang_up) << o.error;
    EXPECT_EQ(server.paid_retries(), c.paid_retries);
    if (c.reservations == 0) {
      EXPECT_FALSE(std::filesystem::exists(policy));
    } else {
      EXPECT_EQ(load_store<SpendPolicyFile>(policy).value().reservations.size(), c.reservations);
    }
  }
}

TEST(PaidFetch, AConnectionThatCouldNotBeMadeIsRetryable) {
  // Nobody listening: no connection was made, so nothing was sent.
  orv::testing::TempDir dir;
  std::string closed;
  {
    StallingServer gone(StallingServer::Stall::FirstRequest);
    closed = gone.url();
  }
  auto client = PaymentHttpClient::create(loopback_config(dir / "spend.json")).value();
  orv::testing::TestRuntime rt{2};
  FetchOutcome refused = rt.block_on(client->fetch_paid(closed));
  ASSERT_EQ(refused.kind, FetchOutcome::Kind::TransportError) << refused.status_json();
  EXPECT_TRUE(refused.retryable) << refused.error;
}

}  // namespace
}  // namespace orv::payments
