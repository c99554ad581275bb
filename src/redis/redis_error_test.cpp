#include "redis/redis_error.h"

#include <gtest/gtest.h>

namespace orv::redis {
namespace {

struct Row {
  const char* reply;  // an error reply's text, as the server sends it after '-'
  bool transient;
};

TEST(RedisErrorClass, ServerErrorsByCodeAndDetail) {
  const Row rows[] = {
      {"LOADING Redis is loading the dataset in memory", true},
      {"BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSCRIPT.", true},
      {"TRYAGAIN Multiple keys request during rehashing of slot", true},
      {"MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.", true},
      {"MOVED 3999 127.0.0.1:6381", true},
      {"ASK 3999 127.0.0.1:6381", true},
      {"CLUSTERDOWN The cluster is down", true},
      {"READONLY You can't write against a read only replica.", true},
      // The condition's word leading the detail of another code.
      {"ERR BUSY Redis is busy", true},
      {"ERR READONLY You can't write against a read only replica.", true},
      {"ERR NOREPLICAS Not enough good replicas to write.", true},
      {"UNKNOWN LOADING later", true},
      // Everything else.
      {"NOREPLICAS Not enough good replicas to write.", false},
      {"BUSYGROUP Consumer Group name already exists", false},
      {"NOAUTH Authentication required.", false},
      {"WRONGPASS invalid username-password pair or user is disabled.", false},
      {"NOPERM this user has no permissions to run the 'xadd' command", false},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", false},
      {"EXECABORT Transaction discarded because of previous errors.", false},
      {"ERR unknown command 'FOO'", false},
      {"ERR", false},
  };
  for (const auto& r : rows) {
    RedisError e = RedisError::from_server(r.reply);
    EXPECT_EQ(e.kind, RedisErrorKind::Server);
    EXPECT_EQ(is_transient(e), r.transient) << r.reply;
  }
}

TEST(RedisErrorClass, ClientSideKinds) {
  EXPECT_TRUE(is_transient(RedisError::make(RedisErrorKind::Io, "connection lost")));
  EXPECT_TRUE(is_transient(RedisError::make(RedisErrorKind::Timeout, kCommandTimeout)));
  EXPECT_FALSE(is_transient(RedisError::make(RedisErrorKind::Protocol, "protocol error: x")));
  EXPECT_FALSE(is_transient(RedisError::make(RedisErrorKind::UnexpectedReply, "unexpected reply to EXEC")));
  EXPECT_FALSE(is_transient(RedisError::make(RedisErrorKind::ExecAborted, "aborted")));
  EXPECT_FALSE(is_transient(RedisError::make(RedisErrorKind::InvalidUrl, "invalid redis URL: x")));
  EXPECT_FALSE(is_transient(RedisError::make(RedisErrorKind::Closed, "connection closed")));
}

TEST(RedisErrorClass, DisplayTexts) {
  EXPECT_EQ(RedisError::from_server("LOADING Redis is loading").to_string(), "LOADING: Redis is loading");
  EXPECT_EQ(RedisError::from_server("ERR").to_string(), "ERR");
  RedisError in_tx = RedisError::from_server("WRONGTYPE Operation against a key");
  in_tx.failed_command = 2;
  EXPECT_EQ(in_tx.to_string(), "WRONGTYPE: Operation against a key (command 2 of the transaction)");
  EXPECT_EQ(RedisError::make(RedisErrorKind::Timeout, kCommandTimeout).to_string(), "Redis command timeout");
}

}  // namespace
}  // namespace orv::redis
