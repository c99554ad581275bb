// The paid fetch against a server that stops answering: the fetch ends with
// a timeout instead of holding its caller, and the spend reservation is kept
// when the paid retry may have reached the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "payments/json_store.h"
#include "payments/paid_fetch.h"
#include "payments/spend_policy_file.h"
#include "payments/test_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {
namespace {

// A loopback HTTP server that answers every GET with a mock x402 demand,
// except the request it is told to stall on: that one it reads whole and
// never answers, holding the connection open until the server goes.
class StallingServer {
 public:
  enum class Stall { FirstRequest, PaidRetry };

  explicit StallingServer(Stall stall) : stall_(stall) {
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
  ~StallingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/paid"; }
  int paid_retries() const { return paid_retries_.load(); }

 private:
  void serve() {
    const std::string demand =
        R"({"x402Version":2,"accepts":[)" + testing::mock_requirements_json() + "]}";
    const std::string header = base64::encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(demand.data()), demand.size()));
    const std::string reply = "HTTP/1.1 402 Payment Required\r\npayment-required: " + header +
                              "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      std::transform(request.begin(), request.end(), request.begin(),
                     [](unsigned char ch) { return char(std::tolower(ch)); });
      const bool paid = request.find("\r\npayment-signature:") != std::string::npos;
      if (paid) ++paid_retries_;
      if (paid == (stall_ == Stall::PaidRetry)) {
        held_.push_back(c);
        continue;
      }
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  Stall stall_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> paid_retries_{0};
  std::vector<int> held_;  // the serving thread's own until it is joined
  std::thread thread_;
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

TEST(PaidFetch, AServerThatStopsAnsweringEndsInARetryableTimeout) {
  using Stall = StallingServer::Stall;
  struct Case {
    Stall stall;
    int paid_retries;
    // The paid retry may have reached the server and been settled there: its
    // reservation stays. Before it nothing was reserved.
    size_t reservations;
  };
  const Case cases[] = {{Stall::FirstRequest, 0, 0}, {Stall::PaidRetry, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall == Stall::FirstRequest ? "first request" : "paid retry");
    orv::testing::TempDir dir;
    const std::filesystem::path policy = dir / "spend.json";
    StallingServer server(c.stall);
    PaymentHttpClientConfig config = loopback_config(policy);
    config.total_timeout_ms = 200;
    auto client = PaymentHttpClient::create(std::move(config)).value();
    orv::testing::TestRuntime rt{2};
    FetchOutcome o = rt.block_on(client->fetch_paid(server.url()));
    ASSERT_EQ(o.kind, FetchOutcome::Kind::TransportError) << o.status_json();
    EXPECT_EQ(o.error.rfind("operation timed out", 0), 0u) << o.error;
    EXPECT_TRUE(o.retryable);
    EXPECT_EQ(server.paid_retries(), c.paid_retries);
    if (c.reservations == 0) {
      EXPECT_FALSE(std::filesystem::exists(policy));
    } else {
      EXPECT_EQ(load_store<SpendPolicyFile>(policy).value().reservations.size(), c.reservations);
    }
  }
}

}  // namespace
}  // namespace orv::payments
