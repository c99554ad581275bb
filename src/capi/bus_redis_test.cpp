// orv_init with a "redis" section against a real redis-server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

// Faults of a bus over a real redis-server, seen through the C face: what a
// caller is told (flush, poll, stats) must match what Redis holds.
class CapiBusRedisFaults : public ::testing::Test {
 protected:
  explicit CapiBusRedisFaults(orv::testing::RedisServerOptions options = {}) : server(std::move(options)) {}

  orv::testing::RedisServer server;

  OrvBusHandle* open(uint16_t shards, uint64_t capacity, const std::string& prefix) {
    const std::string doc = R"({"num_shards":)" + std::to_string(shards) + R"(,"ring_buffer_capacity":)" +
                            std::to_string(capacity) + R"(,"redis":{"url":")" + server.url() +
                            R"(","prefix":")" + prefix + R"("}})";
    return orv_init(doc.c_str());
  }
  int64_t stored(const std::string& prefix, uint16_t shards) const {
    int64_t n = 0;
    for (uint16_t s = 0; s < shards; ++s) n += std::stoll(server.cli({"XLEN", prefix + ":shard:" + std::to_string(s)}));
    return n;
  }
  static int32_t ingest_many(OrvBusHandle* h, size_t from, size_t count) {
    std::vector<std::string> texts;
    texts.reserve(count);
    for (size_t i = from; i < from + count; ++i) texts.push_back("{\"n\":" + std::to_string(i) + "}");
    std::vector<const uint8_t*> ptrs;
    std::vector<ptrdiff_t> lens;
    for (const auto& t : texts) {
      ptrs.push_back(reinterpret_cast<const uint8_t*>(t.data()));
      lens.push_back(static_cast<ptrdiff_t>(t.size()));
    }
    return orv_ingest_raw_batch(h, ptrs.data(), lens.data(), ptrs.size());
  }
  // After shutdown: every accepted event is in Redis or counted dropped.
  void expect_nothing_lost_in_silence(OrvBusHandle* h, const std::string& prefix, uint16_t shards,
                                      uint64_t accepted) {
    Stats s{};
    ASSERT_EQ(orv_stats_ex(h, &s), kOk);
    EXPECT_EQ(s.events_ingested, accepted);
    EXPECT_GE(static_cast<uint64_t>(stored(prefix, shards)) + s.events_dropped, accepted)
        << "stored " << stored(prefix, shards) << ", dropped " << s.events_dropped;
  }
};

// A burst into one shard far beyond its ring under the default drop_oldest
// mode: the evicted events are counted where callers read drops.
TEST_F(CapiBusRedisFaults, DropOldestBurstCountsEveryEvictedEvent) {
  OrvBusHandle* h = open(1, 1024, "burst");
  ASSERT_NE(h, nullptr);
  // One batch holds the shard for all its pushes: only the last 1,023 stay.
  ASSERT_EQ(ingest_many(h, 0, 300'000), 300'000);
  ASSERT_EQ(orv_flush(h), kOk);
  EXPECT_EQ(stored("burst", 1), 1023);
  Stats s{};
  ASSERT_EQ(orv_stats_ex(h, &s), kOk);
  EXPECT_EQ(s.events_ingested, 300'000u);
  EXPECT_EQ(s.events_dropped, 300'000u - 1023u);
  char doc[512];
  ASSERT_GT(orv_stats(h, doc, sizeof doc), 0);
  auto v = json::parse(doc);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("events_dropped")->as_u64(), 300'000u - 1023u);
  EXPECT_EQ(*v->find("shard_events_dropped")->as_u64(), 300'000u - 1023u);
  ASSERT_EQ(orv_shutdown(h), kOk);
}

// After a successful flush the event is in Redis: a poll right after it
// finds it, round after round. (With one shard, waiting only a multiple of
// the batches' age limit was as long as the partial batch took to leave.)
TEST_F(CapiBusRedisFaults, FlushedEventIsThereForTheNextPoll) {
  OrvBusHandle* h = open(1, 1024, "rounds");
  ASSERT_NE(h, nullptr);
  std::string cursor;
  for (int round = 0; round < 50; ++round) {
    const std::string e = "{\"round\":" + std::to_string(round) + "}";
    ASSERT_EQ(orv_ingest(h, e.data(), static_cast<ptrdiff_t>(e.size())), kOk);
    ASSERT_EQ(orv_flush(h), kOk);
    PollResult r{};
    ASSERT_EQ(orv_poll_ex(h, 10, cursor.empty() ? nullptr : cursor.c_str(), &r), kOk);
    ASSERT_EQ(r.count, 1u) << "round " << round;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.events[0].payload), r.events[0].payload_len), e);
    cursor = r.next_id;
    orv_free_poll_result(&r);
  }
  ASSERT_EQ(orv_shutdown(h), kOk);
}

TEST_F(CapiBusRedisFaults, AMillionEventsAreAllStoredWhenFlushReturns) {
  // Rings that hold everything: a slow machine may leave Redis far behind
  // the producer, and the default mode would then rightly evict.
  OrvBusHandle* h = open(4, 1 << 20, "million");
  ASSERT_NE(h, nullptr);
  for (size_t base = 0; base < 1'000'000; base += 100'000) ASSERT_EQ(ingest_many(h, base, 100'000), 100'000);
  ASSERT_EQ(orv_flush(h), kOk);
  EXPECT_EQ(stored("million", 4), 1'000'000);
  Stats s{};
  ASSERT_EQ(orv_stats_ex(h, &s), kOk);
  EXPECT_EQ(s.events_dropped, 0u);
  ASSERT_EQ(orv_shutdown(h), kOk);
}

// An event longer than the server takes in one bulk string is counted as
// lost, and nothing else is: sent, it would make the server drop the shared
// connection with every shard's batch in flight on it.
TEST_F(CapiBusRedisFaults, AnEventBeyondTheServersBulkLimitCostsNoOther) {
  server.cli({"CONFIG", "SET", "proto-max-bulk-len", "1mb"});
  OrvBusHandle* h = open(4, 1 << 16, "bulk");
  ASSERT_NE(h, nullptr);
  const std::string big = "\"" + std::string(1 << 20, 'a') + "\"";
  const auto* big_bytes = reinterpret_cast<const uint8_t*>(big.data());
  for (size_t k = 0; k < 20; ++k) {
    ASSERT_EQ(ingest_many(h, k * 2000, 2000), 2000);
    if (k == 10) {
      ASSERT_EQ(orv_ingest_raw(h, big_bytes, static_cast<ptrdiff_t>(big.size())), kOk);
    }
  }
  EXPECT_EQ(orv_flush(h), kInternal);
  // The first flush answered once the loss showed; this one waits for the rest.
  EXPECT_EQ(orv_flush(h), kOk);
  EXPECT_EQ(stored("bulk", 4), 40'000);
  Stats s{};
  ASSERT_EQ(orv_stats_ex(h, &s), kOk);
  EXPECT_EQ(s.events_ingested, 40'001u);
  EXPECT_EQ(s.events_dropped, 1u);
  ASSERT_EQ(orv_shutdown(h), kOk);
}

// Over a server whose acknowledged writes survive a kill and a start.
class CapiBusRedisOutage : public CapiBusRedisFaults {
 protected:
  static orv::testing::RedisServerOptions persistent() {
    orv::testing::RedisServerOptions o;
    o.persistent = true;
    return o;
  }
  CapiBusRedisOutage() : CapiBusRedisFaults(persistent()) {}
};

// A server that answers nothing, stopped (every read slower than the command
// timeout) or killed: flush and poll say so instead of reporting success or
// an empty end; once it is back both work, and after shutdown the counts
// account for every event.
TEST_F(CapiBusRedisOutage, AServerThatDoesNotAnswerFailsFlushAndPollUntilItIsBack) {
  struct Outage {
    const char* prefix;
    std::function<void()> down, up;
  };
  const Outage outages[] = {
      {"paused", [&] { server.pause(); }, [&] { server.resume(); }},
      {"killed", [&] { server.kill(); }, [&] { server.start(); }},
  };
  for (const Outage& o : outages) {
    SCOPED_TRACE(o.prefix);
    OrvBusHandle* h = open(2, 1024, o.prefix);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ingest_many(h, 0, 100), 100);
    ASSERT_EQ(orv_flush(h), kOk);
    o.down();
    char buf[4096];
    EXPECT_EQ(orv_poll(h, R"({"limit":10})", buf, sizeof buf), kPollFailed);
    PollResult r{};
    EXPECT_EQ(orv_poll_ex(h, 10, nullptr, &r), kPollFailed);
    ASSERT_EQ(ingest_many(h, 100, 100), 100);
    EXPECT_EQ(orv_flush(h), kInternal);
    o.up();
    ASSERT_EQ(ingest_many(h, 200, 100), 100);
    EXPECT_TRUE(bus::testing::eventually([&] { return orv_flush(h) == kOk; }));
    EXPECT_TRUE(bus::testing::eventually([&] { return orv_poll(h, R"({"limit":500})", buf, sizeof buf) >= 0; }));
    ASSERT_EQ(orv_shutdown(h), kOk);
    expect_nothing_lost_in_silence(h, o.prefix, 2, 300);
  }
}

// One shard that cannot be read (its key holds another type) among shards
// that can: the answer names it and promises more.
TEST_F(CapiBusRedisFaults, AShardThatCannotBeReadIsNamed) {
  OrvBusHandle* h = open(2, 1024, "wrongtype");
  ASSERT_NE(h, nullptr);
  server.cli({"SET", "wrongtype:shard:1", "not a stream"});
  ASSERT_EQ(server.cli({"XADD", "wrongtype:shard:0", "*", "d", R"({"r":{"k":1},"t":5,"s":0})"}).empty(), false);
  auto out = poll_text(h, R"({"limit":10})");
  ASSERT_GE(out.status, 0) << out.text;
  auto v = json::parse(out.text);
  ASSERT_TRUE(v) << out.text;
  EXPECT_EQ(*v->find("count")->as_u64(), 1u);
  EXPECT_EQ(*v->find("has_more")->as_bool(), true);
  ASSERT_NE(v->find("failed_shards"), nullptr) << out.text;
  EXPECT_EQ(*v->find("failed_shards"), json::parse("[1]").value());
  // Polled alone, the shard fails the poll.
  char buf[512];
  EXPECT_EQ(orv_poll(h, R"({"shards":[1]})", buf, sizeof buf), kPollFailed);
  ASSERT_EQ(orv_shutdown(h), kOk);
}

}  // namespace
}  // namespace orv::capi
