// URLs, the endpoint rule, the destination policy and the policed client's
// connect-time check.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "payments/destination_policy.h"
#include "payments/http_client.h"

namespace orv::payments {
namespace {

IpAddress ip(const char* t) { return IpAddress::parse(t).value(); }

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(Url, ParsesWhatwgHosts) {
  struct Case {
    const char* in;
    const char* out;
    const char* host;
  } cases[] = {
      {"HTTP://Example.COM", "http://example.com/", "example.com"},
      {"http://127.1:80/a?b#c", "http://127.0.0.1/a?b#c", "127.0.0.1"},
      {"https://0x7f.0.0.1:8443/", "https://127.0.0.1:8443/", "127.0.0.1"},
      {"http://[0:0::1]/", "http://[::1]/", "[::1]"},
      {"http://[::ffff:10.0.0.1]/", "http://[::ffff:a00:1]/", "[::ffff:a00:1]"},
      {"https://bücher.example/x y", "https://xn--bcher-kva.example/x%20y", "xn--bcher-kva.example"},
      {"ftp://h/", "ftp://h/", "h"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->serialize(), c.out);
    EXPECT_EQ(u->host, c.host);
  }
  // A URL can parse and still have no host, so a successful parse alone does not promise one.
  EXPECT_FALSE(parse_url("mailto:a@b")->has_host());
  for (const char* bad : {"not a url", "http://", "http://h:99999/", "http://[::1/", "http://1.2.3.4.5/", "http://a b/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(DestinationPolicy, ClassifiesAddresses) {
  EXPECT_FALSE(is_public(ip("192.0.3.1")));
  EXPECT_FALSE(is_public(ip("198.19.0.1")));
  EXPECT_TRUE(is_public(ip("192.1.0.1")));
  EXPECT_TRUE(is_public(ip("198.20.0.1")));
  EXPECT_TRUE(is_private(ip("::ffff:10.0.0.1")));
  EXPECT_TRUE(is_public(ip("::ffff:8.8.8.8")));
  EXPECT_FALSE(is_public(ip("2001:db8::1")));
  EXPECT_FALSE(is_public(ip("fe80::1")));
  EXPECT_TRUE(is_public(ip("2606:4700::1")));
  using P = DestinationPolicy;
  EXPECT_TRUE(admits(P::PublicOrLoopback, ip("127.0.0.1")));
  EXPECT_TRUE(admits(P::PublicOrLoopback, ip("::1")));
  EXPECT_FALSE(admits(P::PublicOrLoopback, ip("192.168.1.10")));
  EXPECT_TRUE(admits(P::AllowPrivate, ip("192.168.1.10")));
  EXPECT_TRUE(admits(P::AllowPrivate, ip("fd12::1")));
  // Link-local addresses of both families are neither public, loopback nor private, so the widest
  // policy that can be named by an option still refuses them.
  EXPECT_FALSE(admits(P::AllowPrivate, ip("169.254.1.1")));
  EXPECT_FALSE(admits(P::AllowPrivate, ip("fe80::1")));
  EXPECT_TRUE(admits(P::Unrestricted, ip("0.0.0.0")));
  // The option is case-sensitive. The first 41 characters run through the space after the closing
  // backquote, so the list of choices can be reworded without touching this test.
  EXPECT_EQ(parse_destination_policy("Public_Only").error().substr(0, 41), "unknown destination policy `Public_Only` ");
}

TEST(DestinationPolicy, EndpointRuleAndLiteralHosts) {
  EXPECT_TRUE(check_endpoint("https://facilitator.example/x"));
  EXPECT_TRUE(check_endpoint("http://127.0.0.1:9999/"));
  EXPECT_TRUE(check_endpoint("http://[::1]/"));
  // localhost is refused like the private address because the rule looks at the literal host and
  // does not resolve names.
  for (const char* plain : {"http://localhost/", "http://10.0.0.5/"}) {
    EXPECT_EQ(check_endpoint(plain).error(), std::string("endpoint `") + plain +
                                                 "` is plaintext http to a non-loopback host — refusing to send "
                                                 "credentials in cleartext; use https");
  }
  EXPECT_EQ(check_endpoint("ftp://h/").error(), "endpoint `ftp://h/` uses unsupported scheme `ftp` (want https)");
  EXPECT_EQ(check_endpoint("nope").error(), "endpoint `nope`: relative URL without a base");
  EXPECT_EQ(check_url_host(DestinationPolicy::PublicOnly, *parse_url("http://127.0.0.1:5/")).error(),
            "destination policy (public only) refuses the address `127.0.0.1`");
  // The same policy lets localhost through, since a name has no address to judge at this point;
  // resolve_admitted, tested below, judges what it resolves to.
  EXPECT_TRUE(check_url_host(DestinationPolicy::PublicOnly, *parse_url("http://localhost/")));
}

TEST(DestinationPolicy, ResolverKeepsOnlyAdmittedAddresses) {
  // Stands in for name lookup so that the results are fixed and need no network; any other host
  // gives a lookup error.
  Resolver fake = [](const std::string& host) -> Result<std::vector<IpAddress>, std::string> {
    if (host == "mixed.test") return std::vector<IpAddress>{ip("127.0.0.1"), ip("8.8.8.8")};
    if (host == "inside.test") return std::vector<IpAddress>{ip("10.0.0.7")};
    return fail(std::string("Name or service not known"));
  };
  auto mixed = resolve_admitted(DestinationPolicy::PublicOnly, fake, "mixed.test");
  ASSERT_TRUE(mixed);
  // One admitted address is enough for success, and the refused one is left out of the result.
  // When none is left, as for inside.test, the call fails and lists what was refused.
  EXPECT_EQ(*mixed, std::vector<IpAddress>{ip("8.8.8.8")});
  EXPECT_EQ(resolve_admitted(DestinationPolicy::PublicOnly, fake, "inside.test").error(),
            "destination policy (public only) refuses every address `inside.test` resolves to: [\"10.0.0.7\"]");
  EXPECT_EQ(resolve_admitted(DestinationPolicy::PublicOnly, fake, "gone.test").error(),
            "resolving `gone.test`: Name or service not known");
}

// A loopback listener that counts the connections it accepts.
struct CountingListener {
  int fd = -1;
  uint16_t port = 0;
  // Atomic because the accept thread increments it while the test thread reads it.
  std::atomic<int> accepted{0};
  std::thread th;
  CountingListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one; getsockname below reads back which, and
    // parallel runs do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, once the socket is listening and the port is stored, so the thread never uses
    // a half-prepared descriptor.
    th = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the request is read, so a connection that sends nothing still shows. It
        // also precedes the reply, so a client that has received a response will find its
        // connection counted.
        ++accepted;
        // The length covers the two bytes "ok". Each connection serves one request and is then
        // closed, which the header announces to the client. The write leaves out the literal's
        // terminating zero.
        const char reply[] = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok";
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        (void)::write(c, reply, sizeof reply - 1);
        ::close(c);
      }
    });
  }
  // The thread may be blocked in accept. Shutting the socket down makes that call fail on Linux,
  // which ends the loop and lets join return; destroying a thread that is still joinable would
  // terminate the program.
  ~CountingListener() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
  }
};

TEST(PolicedHttpClient, ChecksEveryConnectedAddressAndPinsResolution) {
  CountingListener server;
  std::string port = std::to_string(server.port);
  // libcurl resolving by itself still meets the connect-time check.
  PolicedHttpClient::Options raw;
  raw.skip_pinning = true;
  auto unpinned = PolicedHttpClient::build(raw).value();
  auto r = unpinned->send_blocking(get("http://localhost:" + port + "/"));
  ASSERT_FALSE(r);
  // The kind matters as much as the failure: it shows that the policy stopped the request, not an
  // unreachable port or a lookup error.
  EXPECT_EQ(r.error().kind, HttpError::Kind::Policy);
  // The literal address is refused before any byte is sent.
  auto plain = PolicedHttpClient::build(PolicedHttpClient::Options()).value();
  EXPECT_EQ(plain->send_blocking(get("http://127.0.0.1:" + port + "/")).error().message,
            "destination policy (public only) refuses the address `127.0.0.1`");
  // Covers both requests above: neither the name that resolves to loopback nor the literal address
  // got as far as an accepted connection.
  EXPECT_EQ(server.accepted.load(), 0);

  // A name that would re-resolve elsewhere is resolved once and pinned.
  std::atomic<int> calls{0};
  PolicedHttpClient::Options pinned;
  pinned.policy = DestinationPolicy::PublicOrLoopback;
  pinned.resolver = [&](const std::string&) -> Result<std::vector<IpAddress>, std::string> {
    return ++calls == 1 ? std::vector<IpAddress>{ip("127.0.0.1")} : std::vector<IpAddress>{ip("10.0.0.7")};
  };
  auto client = PolicedHttpClient::build(pinned).value();
  auto ok = client->send_blocking(get("http://rebind.test:" + port + "/"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(server.accepted.load(), 1);
}

TEST(PolicedHttpClient, IgnoresProxySettings) {
  CountingListener server;
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  PolicedHttpClient::Options o;
  // The listener is on a literal loopback address, which the default policy refuses, so without
  // this the request would fail for a reason unrelated to proxies.
  o.policy = DestinationPolicy::PublicOrLoopback;
  // The client is built and used while both variables are set, so reading them at either moment
  // would show. They point at port 1, where no listener is expected, so a request sent through the
  // proxy would fail to connect.
  auto r = PolicedHttpClient::build(o).value()->send_blocking(get("http://127.0.0.1:" + std::to_string(server.port) + "/"));
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  // Checked after the variables are removed, because a failing ASSERT returns from the test at
  // once and would leave them set for later tests in the process.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace orv::payments
