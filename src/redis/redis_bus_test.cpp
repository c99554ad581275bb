// The bus on Redis Streams, end to end: events ingested by one bus are read
// back by another through cursors, and faults of the server show up as
// retries, dropped counts and health, never as silent loss.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <set>
#include <thread>

#include "bus/event_bus.h"
#include "redis/redis_adapter.h"
#include "redis/redis_dedup.h"
#include "redis/test_io.h"
#include "support/redis_server.h"

namespace orv::redis {
namespace {

using namespace std::chrono_literals;
using orv::testing::RedisServer;
using orv::testing::RedisServerOptions;
using testing::IoThreads;

std::shared_ptr<RedisAdapter> adapter_for_url(const std::string& url, std::chrono::nanoseconds command_timeout = 1s) {
  RedisAdapterConfig c;
  c.url = url;
  c.command_timeout = command_timeout;
  auto a = RedisAdapter::create(c);
  EXPECT_TRUE(a);
  return a ? *a : nullptr;
}

std::shared_ptr<bus::EventBus> make_bus(IoThreads& io, bus::EventBusConfigBuilder b, std::shared_ptr<RedisAdapter> a) {
  auto c = bus::EventBusConfig::resolve_defaults(std::move(b));
  EXPECT_TRUE(c) << (c ? "" : c.error());
  if (!c) return nullptr;
  auto r = io.run(bus::EventBus::create_with_adapter(*c, std::move(a)));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

// Every third payload is not JSON, so both record forms travel.
std::string payload_of(uint64_t i) {
  if (i % 3 == 2) return "raw-" + std::to_string(i) + std::string("\0\n", 2);
  return "{\"i\":" + std::to_string(i) + "}";
}

std::optional<uint64_t> index_of(std::string_view p) {
  std::string digits;
  for (char c : p)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.empty() || payload_of(std::stoull(digits)) != p) return std::nullopt;
  return std::stoull(digits);
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(RedisBus, HundredThousandEventsComeBackInShardOrderThroughCursors) {
  RedisServer server;
  IoThreads io(4);
  constexpr uint64_t kEvents = 100'000;
  auto builder = [] { return bus::EventBusConfigBuilder{}.num_shards(4).ring_buffer_capacity(1u << 17).adapter_timeout(10s); };

  std::map<uint16_t, std::vector<uint64_t>> expected;
  {
    auto writer = make_bus(io, builder(), adapter_for_url(server.url()));
    ASSERT_TRUE(writer);
    for (uint64_t i = 0; i < kEvents; ++i) {
      auto r = writer->ingest_raw(bus::RawEvent::from_bytes(payload_of(i)));
      ASSERT_TRUE(r) << i;
      expected[r->shard_id].push_back(i);
    }
    ASSERT_TRUE(io.run(writer->shutdown()));
    const auto s = writer->stats();
    EXPECT_EQ(s.events_ingested, kEvents);
    EXPECT_EQ(s.events_dropped, 0u);
  }
  ASSERT_EQ(expected.size(), 4u);

  auto reader = make_bus(io, builder(), adapter_for_url(server.url()));
  ASSERT_TRUE(reader);
  RedisStreamDedup dedup(RedisStreamDedup::kMaxCapacity);
  std::map<uint16_t, std::vector<uint64_t>> got;
  std::optional<std::string> cursor;
  size_t duplicates = 0;
  for (int polls = 0; polls < 10'000; ++polls) {
    bus::PollRequest req;
    req.limit = 5000;
    req.cursor = cursor;
    auto page = io.run(reader->poll(req));
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_TRUE(page->failed_shards.empty());
    for (const auto& ev : page->events) {
      ASSERT_TRUE(ev.dedup_id);
      if (dedup.is_duplicate(*ev.dedup_id)) {
        ++duplicates;
        continue;
      }
      auto i = index_of(ev.payload.view());
      ASSERT_TRUE(i) << ev.payload.view();
      got[ev.shard_id].push_back(*i);
    }
    if (page->next_id) cursor = page->next_id;
    if (page->events.empty() && !page->has_more) break;
  }
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(io.run(reader->shutdown()));
}

TEST(RedisBus, ServerKilledAndRestartedDuringARun) {
  RedisServerOptions opts;
  opts.persistent = true;  // acknowledged writes survive the kill
  RedisServer server(opts);
  IoThreads io(4);
  auto adapter = adapter_for_url(server.url(), 200ms);
  auto writer = make_bus(io,
                         bus::EventBusConfigBuilder{}
                             .num_shards(2)
                             .ring_buffer_capacity(1u << 16)
                             .adapter_timeout(2s)
                             .max_batch_retries(1),
                         adapter);
  ASSERT_TRUE(writer);

  uint64_t next = 0;
  auto ingest = [&](uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
      ASSERT_TRUE(writer->ingest_raw(bus::RawEvent::from_bytes(payload_of(next++))));
      if (k % 50 == 49) std::this_thread::sleep_for(1ms);
    }
  };
  // Every event has been handled by the batch workers: delivered or dropped.
  auto settled = [&] {
    auto b = writer->stats_block();
    const bus::Stats s = b->snapshot();
    return b->events_dispatched.load() + s.events_dropped == s.events_ingested;
  };
  ingest(3000);
  ASSERT_TRUE(eventually(settled, 60s));
  ASSERT_EQ(writer->stats().events_dropped, 0u);
  EXPECT_TRUE(io.run(adapter->is_healthy()));

  server.kill();
  EXPECT_FALSE(io.run(adapter->is_healthy()));
  // Ingest while the server is away, for longer than a batch's retries last.
  const auto down_until = std::chrono::steady_clock::now() + 800ms;
  while (std::chrono::steady_clock::now() < down_until) ingest(100);
  ASSERT_TRUE(eventually([&] { return writer->stats().events_dropped > 0; }));

  server.start();
  ASSERT_TRUE(eventually([&] { return io.run(adapter->is_healthy()); }));
  // Let the batches queued while the server was away be delivered or dropped
  // (their retries take a while), so that what follows meets a healthy path.
  ASSERT_TRUE(eventually(settled, 60s));
  const uint64_t dropped_while_down = writer->stats().events_dropped;
  ingest(3000);
  ASSERT_TRUE(eventually(settled, 60s));
  EXPECT_EQ(writer->stats().events_dropped, dropped_while_down);
  ASSERT_TRUE(io.run(writer->shutdown()));
  const auto stats = writer->stats();
  ASSERT_EQ(stats.events_ingested, next);
  EXPECT_GT(stats.events_dropped, 0u);
  EXPECT_LT(stats.events_dropped, next);

  // Everything the bus did not count as dropped is in the streams.
  auto reader = adapter_for_url(server.url());
  ASSERT_TRUE(io.run(reader->init()));
  RedisStreamDedup dedup(RedisStreamDedup::kMaxCapacity);
  std::set<uint64_t> seen;
  for (uint16_t shard : {0, 1}) {
    std::optional<std::string> from;
    std::optional<uint64_t> last_index;
    for (;;) {
      auto page = io.run(reader->poll_shard(shard, from, 1000));
      ASSERT_TRUE(page) << page.error().to_string();
      for (const auto& ev : page->events) {
        if (dedup.is_duplicate(*ev.dedup_id)) continue;
        auto i = index_of(ev.payload.view());
        ASSERT_TRUE(i);
        EXPECT_TRUE(seen.insert(*i).second) << "event " << *i << " stored under two dedup ids";
        // Within a shard, what arrived is in ingest order.
        if (last_index) {
          EXPECT_GT(*i, *last_index);
        }
        last_index = i;
      }
      if (!page->has_more) break;
      from = page->next_id;
    }
  }
  EXPECT_GE(seen.size(), stats.events_ingested - stats.events_dropped);
  EXPECT_LE(seen.size(), stats.events_ingested);
  // The events from before the kill and after the restart are all there.
  for (uint64_t i = 0; i < 3000; ++i) EXPECT_TRUE(seen.count(i)) << i;
  for (uint64_t i = next - 3000; i < next; ++i) EXPECT_TRUE(seen.count(i)) << i;
}

}  // namespace
}  // namespace orv::redis
