// orv_init with a "redis" section against a real redis-server.
#include <gtest/gtest.h>

#include <string>

#include "bus/test_support.h"
#include "capi/bus_test_support.h"
#include "capi/status.h"
#include "common/json.h"
#include "orv/orv.h"
#include "support/redis_server.h"

namespace orv::capi {
namespace {

using testing::poll_text;

class CapiBusRedis : public ::testing::Test {
 protected:
  orv::testing::RedisServer server;
};

TEST_F(CapiBusRedis, EventsGoToTheShardStreamsAndComeBack) {
  std::string doc = R"({"num_shards":2,"ring_buffer_capacity":1024,"redis":{"url":")" + server.url() +
                    R"(","prefix":"capi","pipeline_size":10,"max_stream_len":100000}})";
  OrvBusHandle* h = orv_init(doc.c_str());
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 30; ++i) {
    std::string e = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_EQ(orv_ingest(h, e.data(), static_cast<ptrdiff_t>(e.size())), kOk);
  }
  ASSERT_EQ(orv_ingest_raw(h, testing::bytes("plain"), 5), kOk);
  ASSERT_EQ(orv_flush(h), kOk);
  int64_t in_streams = 0;
  ASSERT_TRUE(bus::testing::eventually([&] {
    in_streams = std::stoll(server.cli({"XLEN", "capi:shard:0"})) + std::stoll(server.cli({"XLEN", "capi:shard:1"}));
    return in_streams == 31;
  })) << in_streams;

  auto out = poll_text(h, R"({"limit":100})");
  ASSERT_GE(out.status, 0) << out.text;
  auto answer = json::parse(out.text);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer->find("count")->as_u64(), 31u);
  EXPECT_EQ(*answer->find("parse_errors")->as_u64(), 1u);
  EXPECT_NE(out.text.find("{\"n\":29}"), std::string::npos);
  EXPECT_NE(out.text.find("\"plain\""), std::string::npos);
  EXPECT_EQ(orv_shutdown(h), kOk);
}

TEST_F(CapiBusRedis, RefusedSections) {
  const std::string unreachable = [] {
    uint16_t port = orv::testing::free_tcp_port();
    return "redis://127.0.0.1:" + std::to_string(port) + "/";
  }();
  const std::string docs[] = {
      R"({"redis":{"url":""}})",
      R"({"redis":{"url":")" + server.url() + R"(","pipeline_size":0}})",
      R"({"redis":{"url":"http://127.0.0.1:1/"}})",
      R"({"redis":{"url":")" + unreachable + R"("}})",
  };
  for (const std::string& d : docs) EXPECT_EQ(orv_init(d.c_str()), nullptr) << d;
}

}  // namespace
}  // namespace orv::capi
