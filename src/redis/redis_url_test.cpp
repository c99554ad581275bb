#include "redis/redis_url.h"

#include <gtest/gtest.h>

namespace orv::redis {
namespace {

struct GoodUrl {
  const char* url;
  Transport transport;
  const char* host;
  uint16_t port;
  const char* socket_path;
  std::optional<std::string> user;
  std::optional<std::string> password;
  int64_t db;
};

class RedisUrlGood : public ::testing::TestWithParam<GoodUrl> {};

TEST_P(RedisUrlGood, Parses) {
  const GoodUrl& c = GetParam();
  auto info = parse_url(c.url);
  ASSERT_TRUE(info) << c.url << ": " << info.error().to_string();
  EXPECT_EQ(info->transport, c.transport);
  EXPECT_EQ(info->host, c.host);
  EXPECT_EQ(info->port, c.port);
  EXPECT_EQ(info->socket_path, c.socket_path);
  EXPECT_EQ(info->username, c.user);
  EXPECT_EQ(info->password, c.password);
  EXPECT_EQ(info->db, c.db);
}

const auto kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, RedisUrlGood,
    ::testing::Values(
        GoodUrl{"redis://localhost", Transport::Tcp, "localhost", 6379, "", kNone, kNone, 0},
        GoodUrl{"redis://127.0.0.1:6380", Transport::Tcp, "127.0.0.1", 6380, "", kNone, kNone, 0},
        GoodUrl{"redis://127.0.0.1:6380/", Transport::Tcp, "127.0.0.1", 6380, "", kNone, kNone, 0},
        GoodUrl{"redis://host:7000/3", Transport::Tcp, "host", 7000, "", kNone, kNone, 3},
        GoodUrl{"valkey://cache.example.com/15", Transport::Tcp, "cache.example.com", 6379, "", kNone, kNone, 15},
        GoodUrl{"REDIS://Host", Transport::Tcp, "Host", 6379, "", kNone, kNone, 0},
        GoodUrl{"redis://:s3cret@host", Transport::Tcp, "host", 6379, "", kNone, "s3cret", 0},
        GoodUrl{"redis://alice:s3cret@host:1/2", Transport::Tcp, "host", 1, "", "alice", "s3cret", 2},
        GoodUrl{"redis://alice@host", Transport::Tcp, "host", 6379, "", "alice", kNone, 0},
        GoodUrl{"redis://alice:@host", Transport::Tcp, "host", 6379, "", "alice", kNone, 0},
        // Percent-encoded ':' '@' '/' and '%' in the password; '@' splits at the last one.
        GoodUrl{"redis://u%40x:p%3Aa%40s%2Fs%25@host", Transport::Tcp, "host", 6379, "", "u@x", "p:a@s/s%", 0},
        GoodUrl{"redis://u:p@ss@host", Transport::Tcp, "host", 6379, "", "u", "p@ss", 0},
        GoodUrl{"redis://[::1]:6390/1", Transport::Tcp, "::1", 6390, "", kNone, kNone, 1},
        GoodUrl{"redis://[::1]", Transport::Tcp, "::1", 6379, "", kNone, kNone, 0},
        GoodUrl{"redis://host:6379/0?protocol=resp2", Transport::Tcp, "host", 6379, "", kNone, kNone, 0},
        GoodUrl{"redis://host?foo=bar#frag", Transport::Tcp, "host", 6379, "", kNone, kNone, 0},
        GoodUrl{"rediss://secure.example:6380/2", Transport::Tls, "secure.example", 6380, "", kNone, kNone, 2},
        GoodUrl{"valkeys://u:p@secure", Transport::Tls, "secure", 6379, "", "u", "p", 0},
        GoodUrl{"unix:///tmp/redis.sock", Transport::Unix, "", 6379, "/tmp/redis.sock", kNone, kNone, 0},
        GoodUrl{"redis+unix:///var/run/r.sock?db=4", Transport::Unix, "", 6379, "/var/run/r.sock", kNone, kNone, 4},
        GoodUrl{"valkey+unix:///s?db=1&user=bob&pass=pw%21", Transport::Unix, "", 6379, "/s", "bob", "pw!", 1},
        GoodUrl{"unix://:pw@/tmp/s", Transport::Unix, "", 6379, "/tmp/s", kNone, "pw", 0},
        GoodUrl{"unix://localhost/tmp/s", Transport::Unix, "", 6379, "/tmp/s", kNone, kNone, 0}));

struct BadUrl {
  const char* url;
  const char* message;
};

class RedisUrlBad : public ::testing::TestWithParam<BadUrl> {};

TEST_P(RedisUrlBad, RefusedWithClearText) {
  const BadUrl& c = GetParam();
  auto info = parse_url(c.url);
  ASSERT_FALSE(info) << c.url;
  EXPECT_EQ(info.error().kind, RedisErrorKind::InvalidUrl);
  EXPECT_EQ(info.error().to_string(), c.message) << c.url;
  // Nothing of the URL is repeated, in particular no password.
  EXPECT_EQ(info.error().to_string().find("hunter2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedisUrlBad,
    ::testing::Values(
        BadUrl{"", "invalid redis URL: the URL is empty"},
        BadUrl{"localhost:6379", "invalid redis URL: missing scheme (such as redis://)"},
        BadUrl{"http://u:hunter2@host", "invalid redis URL: unsupported scheme; expected redis://, rediss://, "
                                        "valkey://, valkeys://, redis+unix://, valkey+unix:// or unix://"},
        BadUrl{"redis://", "invalid redis URL: missing host"},
        BadUrl{"redis://:hunter2@", "invalid redis URL: missing host"},
        BadUrl{"redis://:hunter2@:6379", "invalid redis URL: missing host"},
        BadUrl{"redis://:hunter2@host:port", "invalid redis URL: invalid port"},
        BadUrl{"redis://:hunter2@host:0", "invalid redis URL: invalid port"},
        BadUrl{"redis://:hunter2@host:65536", "invalid redis URL: invalid port"},
        BadUrl{"redis://:hunter2@host:-1", "invalid redis URL: invalid port"},
        BadUrl{"redis://:hunter2@host/x", "invalid redis URL: invalid database number"},
        BadUrl{"redis://:hunter2@host/-1", "invalid redis URL: invalid database number"},
        BadUrl{"redis://:hunter2@host/1/2", "invalid redis URL: invalid database number"},
        BadUrl{"redis://:hunter2@host/99999999999", "invalid redis URL: invalid database number"},
        BadUrl{"redis://:hunter2@ho$t", "invalid redis URL: invalid host"},
        BadUrl{"redis://:hunter2@[::1", "invalid redis URL: invalid host"},
        BadUrl{"redis://:hunter2@[::1]x", "invalid redis URL: invalid host"},
        BadUrl{"redis://:hunter2@[]:1", "invalid redis URL: invalid host"},
        BadUrl{"redis://:hunter2%zz@host", "invalid redis URL: invalid percent-encoding in the password"},
        BadUrl{"redis://:hunter2%2@host", "invalid redis URL: invalid percent-encoding in the password"},
        BadUrl{"redis://u%g1:hunter2@host", "invalid redis URL: invalid percent-encoding in the user name"},
        BadUrl{"redis://:hunter2@host lost", "invalid redis URL: the URL contains spaces or control characters"},
        BadUrl{"redis://:hunter2@host?protocol=resp3",
               "invalid redis URL: RESP3 is not supported; use protocol=resp2 or leave it out"},
        BadUrl{"redis://:hunter2@host?protocol=carrier-pigeon",
               "invalid redis URL: unknown protocol; only resp2 is supported"},
        BadUrl{"unix://", "invalid redis URL: missing socket path"},
        BadUrl{"unix://:hunter2@host/tmp/s", "invalid redis URL: a socket URL takes no host; write unix:///path"},
        BadUrl{"unix:///s?db=two&pass=hunter2", "invalid redis URL: invalid database number"},
        BadUrl{"unix:///a%00b", "invalid redis URL: invalid socket path"}));

TEST(RedisUrl, SocketPathLongerThanTheSystemAllowsIsRefused) {
  std::string url = "unix:///" + std::string(200, 'a');
  auto info = parse_url(url);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().to_string(), "invalid redis URL: socket path too long");
}

TEST(RedisUrl, AddressNeverShowsCredentials) {
  auto info = parse_url("redis://alice:hunter2@[::1]:7000/3");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->address(), "[::1]:7000");
  auto unix_info = parse_url("unix:///tmp/r.sock?pass=hunter2");
  ASSERT_TRUE(unix_info);
  EXPECT_EQ(unix_info->address(), "/tmp/r.sock");
}

}  // namespace
}  // namespace orv::redis
