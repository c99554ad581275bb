/*
 * Checks that text, SocketAddr values and the system's sockaddr structures convert into one
 * another without loss, and that malformed text gets one fixed error. Tables of literals go
 * through parse(), and its results are compared with expected bytes, printed again, or sent
 * through to_sockaddr() and back. The tests share no state and can run in any order.
 */
#include "common/socket_addr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace orv {
namespace {

TEST(SocketAddr, ParsesAndPrintsLiterals) {
  struct Case {
    std::string text;
    bool v6;
    std::vector<uint8_t> ip;
    uint16_t port;
    std::string printed;  // empty: same as text
  };
  // The rows cover the printing rules as well as parsing. Port "007" reads as 7 and prints as "7",
  // though a leading zero in the address part is refused further down. In 2001:DB8:0:0:1:0:0:1
  // both zero runs are two groups long, and the first is the one shortened.
  const std::vector<Case> cases = {
      {"1.2.3.4:5", false, {1, 2, 3, 4}, 5, ""},
      {"0.0.0.0:0", false, {0, 0, 0, 0}, 0, ""},
      {"255.255.255.255:65535", false, {255, 255, 255, 255}, 65535, ""},
      {"127.0.0.1:007", false, {127, 0, 0, 1}, 7, "127.0.0.1:7"},
      {"[::1]:5", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5, ""},
      {"[::]:80", true, std::vector<uint8_t>(16, 0), 80, ""},
      {"[2001:DB8:0:0:1:0:0:1]:443", true,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 443, "[2001:db8::1:0:0:1]:443"},
      {"[2001:db8:0:1:1:1:1:1]:1", true,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 1, ""},  // a lone zero group stays
      {"[1::]:2", true, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, ""},
      {"[::ffff:10.0.0.1]:3", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 3, ""},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->is_v6(), c.v6);
    EXPECT_EQ(std::vector<uint8_t>(a->ip_bytes().begin(), a->ip_bytes().end()), c.ip) << c.text;
    EXPECT_EQ(a->port(), c.port);
    std::string printed = c.printed.empty() ? c.text : c.printed;
    EXPECT_EQ(a->to_string(), printed);
    // Where the printed form differs from the input, this shows that the shorter spelling still
    // names the same address.
    EXPECT_EQ(SocketAddr::parse(printed).value(), *a);
  }
}

TEST(SocketAddr, ScopeId) {
  auto a = SocketAddr::parse("[fe80::1%3]:9").value();
  EXPECT_EQ(a.scope_id(), 3u);
  EXPECT_EQ(a.to_string(), "[fe80::1%3]:9");
  // The scope id takes part in equality: the same address and port without it is another value.
  EXPECT_NE(a, SocketAddr::parse("[fe80::1]:9").value());
}

TEST(SocketAddr, RefusesAnythingButALiteral) {
  // Many entries are one step from valid: port 70000 is above 65535, 256 does not fit a byte,
  // 12345 has five hex digits, and scope 99999999999 does not fit 32 bits.
  for (std::string_view text : {"", "localhost:80", "1.2.3.4", "1.2.3.4:", "1.2.3.4:70000", "1.2.3.4:-1",
                                "1.2.3.4:+1", " 1.2.3.4:5", "1.2.3.4:5 ", "1.2.3:5", "1.2.3.4.5:6", "01.2.3.4:5",
                                "256.1.1.1:5", "::1:5", "[::1]", "[::1]:", "[::1]5", "[::1:5", "[1.2.3.4]:5",
                                "[::1%]:5", "[::1%x]:5", "[fe80::1%99999999999]:5", "[12345::]:5"}) {
    auto r = SocketAddr::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "invalid socket address syntax");
  }
}

// The sv suffix matters here: a plain literal converted to string_view stops at its first NUL, so
// the text after it would never reach parse().
TEST(SocketAddr, RefusesAnEmbeddedNul) {
  using namespace std::string_view_literals;
  // The address text must not end early at a NUL with the rest ignored.
  for (std::string_view text : {"1.2.3.4\0junk:5"sv, "1.2.3.4\0:5"sv, "[::1\0junk]:5"sv, "[::1\0]:5"sv}) {
    auto r = SocketAddr::parse(text);
    ASSERT_FALSE(r.has_value()) << r->to_string();
    EXPECT_EQ(r.error(), "invalid socket address syntax");
  }
}

TEST(SocketAddr, SockaddrConversion) {
  for (std::string_view text : {"192.168.1.20:5353", "[2001:db8::7]:65535", "[fe80::2%4]:1"}) {
    auto a = SocketAddr::parse(text).value();
    // Left uninitialised, so the round trip below holds only if to_sockaddr() writes each field
    // that from_sockaddr() reads.
    sockaddr_storage ss;
    socklen_t len = a.to_sockaddr(ss);
    char buf[INET6_ADDRSTRLEN];
    if (a.is_v4()) {
      ASSERT_EQ(len, sizeof(sockaddr_in));
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      EXPECT_EQ(in->sin_family, AF_INET);
      EXPECT_EQ(ntohs(in->sin_port), a.port());
      EXPECT_STREQ(inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf), "192.168.1.20");
    } else {
      ASSERT_EQ(len, sizeof(sockaddr_in6));
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      EXPECT_EQ(in6->sin6_family, AF_INET6);
      EXPECT_EQ(ntohs(in6->sin6_port), a.port());
      EXPECT_EQ(in6->sin6_scope_id, a.scope_id());
      // inet_ntop knows nothing of scopes, so for fe80::2%4 this also requires ip_string() to
      // leave out "%4".
      EXPECT_EQ(inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf), a.ip_string());
    }
    // The storage overload passes the size of the whole structure, the next call the exact family
    // size; both must be accepted.
    EXPECT_EQ(SocketAddr::from_sockaddr(ss).value(), a);
    EXPECT_EQ(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value(), a);
  }

  sockaddr_storage unix_ss{};
  unix_ss.ss_family = AF_UNIX;
  EXPECT_EQ(SocketAddr::from_sockaddr(unix_ss).error(), "unsupported address family");
  auto v4 = SocketAddr::parse("1.2.3.4:5").value();
  sockaddr_storage ss;
  v4.to_sockaddr(ss);
  // A length too short for the family is refused, not over-read.
  EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), 4).has_value());
}

TEST(SocketAddr, OrderingAndDefault) {
  SocketAddr d;
  EXPECT_TRUE(d.is_v4());
  EXPECT_EQ(d.to_string(), "0.0.0.0:0");
  // With equal address bytes the port decides the order.
  EXPECT_LT(SocketAddr::parse("1.2.3.4:5").value(), SocketAddr::parse("1.2.3.4:6").value());
  EXPECT_EQ(SocketAddr::v4({1, 2, 3, 4}, 5), SocketAddr::parse("1.2.3.4:5").value());
}

}  // namespace
}  // namespace orv
