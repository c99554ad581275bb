// The bus on Redis Streams, end to end: events ingested by one bus are read
// back by another through cursors, and faults of the server show up as
// retries, dropped counts and health, never as silent loss.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "bus/event_bus.h"
#include "bus/producer_nonce.h"
#include "redis/redis_adapter.h"
#include "redis/redis_dedup.h"
#include "redis/test_io.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace orv::redis {
namespace {

using namespace std::chrono_literals;
using orv::testing::FakeRespServer;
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

std::shared_ptr<bus::EventBus> make_bus(IoThreads& io, bus::EventBusConfigBuilder b, std::shared_ptr<bus::Adapter> a) {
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

  // A page of 5,000 events from a sanitizer build on a busy machine can take
  // longer than the 1 s command timeout; this test is about order, not time.
  auto reader = make_bus(io, builder(), adapter_for_url(server.url(), 30s));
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

// Entries another writer left in a shard's stream carry no event. A poll
// without a filter passes over a run of them however long, and the events
// stored behind it are all delivered before the poll reports the end.
TEST(RedisBus, AnUnfilteredPollPassesOverARunOfEntriesThatHoldNoEvent) {
  // A limit of 4 on one shard reads 8 entries a shard.
  for (const size_t run : {size_t{1}, size_t{7}, size_t{8}, size_t{24}}) {
    RedisServer server;
    IoThreads io(2);
    auto writer = make_bus(io, bus::EventBusConfigBuilder{}.num_shards(1), adapter_for_url(server.url()));
    ASSERT_TRUE(writer);
    const std::string key = *adapter_for_url(server.url())->shard_key(0);
    ASSERT_TRUE(writer->ingest_raw(bus::RawEvent::from_bytes(payload_of(0))));
    ASSERT_TRUE(io.run(writer->flush()));
    for (size_t i = 0; i < run; ++i) server.cli({"XADD", key, "*", "x", "not an event"});
    for (uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(writer->ingest_raw(bus::RawEvent::from_bytes(payload_of(i))));
    ASSERT_TRUE(io.run(writer->flush()));

    std::vector<uint64_t> got;
    std::optional<std::string> cursor;
    for (int polls = 0; polls < 100; ++polls) {
      bus::PollRequest req;
      req.limit = 4;
      req.cursor = cursor;
      auto page = io.run(writer->poll(req));
      ASSERT_TRUE(page) << page.error().to_string();
      for (const auto& ev : page->events) got.push_back(*index_of(ev.payload.view()));
      cursor = page->next_id;
      if (page->events.empty() && !page->has_more) break;
    }
    EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5})) << run;
    ASSERT_TRUE(io.run(writer->shutdown()));
  }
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

// Reads every entry of `shards` streams under the adapter's prefix: the
// payload indices a RedisStreamDedup consumer keeps, and every dedup id seen.
struct ReadBack {
  std::vector<uint64_t> kept;
  std::vector<std::string> ids;
  size_t skipped_as_duplicates = 0;
};

ReadBack read_back(IoThreads& io, const std::shared_ptr<RedisAdapter>& reader, uint16_t shards) {
  ReadBack out;
  RedisStreamDedup dedup(RedisStreamDedup::kMaxCapacity);
  auto started = io.run(reader->init());
  EXPECT_TRUE(started) << started.error().to_string();
  for (uint16_t shard = 0; shard < shards; ++shard) {
    std::optional<std::string> from;
    for (;;) {
      auto page = io.run(reader->poll_shard(shard, from, 1000));
      EXPECT_TRUE(page) << page.error().to_string();
      if (!page) return out;
      for (const auto& ev : page->events) {
        EXPECT_TRUE(ev.dedup_id);
        if (!ev.dedup_id) continue;
        out.ids.push_back(*ev.dedup_id);
        if (dedup.is_duplicate(*ev.dedup_id)) {
          ++out.skipped_as_duplicates;
          continue;
        }
        auto i = index_of(ev.payload.view());
        EXPECT_TRUE(i) << ev.payload.view();
        if (i) out.kept.push_back(*i);
      }
      if (!page->has_more) break;
      from = page->next_id;
    }
  }
  std::sort(out.kept.begin(), out.kept.end());
  return out;
}

std::shared_ptr<RedisAdapter> adapter_on_prefix(const RedisServer& server, const std::string& prefix) {
  RedisAdapterConfig c;
  c.url = server.url();
  c.prefix = prefix;
  auto a = RedisAdapter::create(c);
  EXPECT_TRUE(a);
  return a ? *a : nullptr;
}

// Buses that write under one producer nonce and one prefix, one after the
// other (a host that shuts its bus down and makes a new one) or side by side:
// a consumer that filters on the dedup ids must still keep every event.
TEST(RedisBus, BusesUnderOneNonceOnOnePrefixNeverShareADedupId) {
  RedisServer server;
  IoThreads io(2);
  orv::testing::TempDir dir;
  constexpr uint16_t kShards = 2;
  constexpr uint64_t kPerBus = 500;
  struct Row {
    const char* what;
    bool nonce_file;
    bool side_by_side;
  };
  const Row rows[] = {
      {"process nonce, one after the other", false, false},
      {"process nonce, side by side", false, true},
      {"nonce file, one after the other", true, false},
      {"nonce file, side by side", true, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string prefix = "same-" + std::to_string(n);
    const auto nonce_path = dir / ("nonce-" + std::to_string(n++));
    auto builder = [&] {
      auto b = bus::EventBusConfigBuilder{}.num_shards(kShards).ring_buffer_capacity(1u << 12).adapter_timeout(10s);
      if (row.nonce_file) b.producer_nonce_path(nonce_path);
      return b;
    };
    uint64_t next = 0;
    auto write = [&](const std::shared_ptr<bus::EventBus>& bus) {
      for (uint64_t k = 0; k < kPerBus; ++k) ASSERT_TRUE(bus->ingest_raw(bus::RawEvent::from_bytes(payload_of(next++))));
    };
    std::shared_ptr<bus::EventBus> first = make_bus(io, builder(), adapter_on_prefix(server, prefix));
    ASSERT_TRUE(first);
    std::shared_ptr<bus::EventBus> second;
    if (row.side_by_side) second = make_bus(io, builder(), adapter_on_prefix(server, prefix));
    write(first);
    if (!row.side_by_side) {
      ASSERT_TRUE(io.run(first->shutdown()));
      second = make_bus(io, builder(), adapter_on_prefix(server, prefix));
    }
    ASSERT_TRUE(second);
    EXPECT_EQ(first->producer_nonce(), second->producer_nonce());
    EXPECT_NE(first->sequence_base(), second->sequence_base());
    write(second);
    if (row.side_by_side) {
      ASSERT_TRUE(io.run(first->shutdown()));
    }
    ASSERT_TRUE(io.run(second->shutdown()));
    EXPECT_EQ(first->stats().events_dropped + second->stats().events_dropped, 0u);

    const ReadBack got = read_back(io, adapter_on_prefix(server, prefix), kShards);
    std::vector<uint64_t> all(next);
    for (uint64_t i = 0; i < next; ++i) all[i] = i;
    EXPECT_EQ(got.skipped_as_duplicates, 0u);
    EXPECT_EQ(got.kept, all);
    EXPECT_EQ(std::set<std::string>(got.ids.begin(), got.ids.end()).size(), got.ids.size());
  }
}

// The bus counts its shards' events from a base: buses under the process
// nonce take consecutive 2^44-event ranges, so the first starts at 0 and the
// ids of the n-th begin with "{nonce}:{shard}:{n << 44}".
TEST(RedisBus, ProcessNonceBusesTakeConsecutiveSequenceRanges) {
  RedisServer server;
  IoThreads io(2);
  const uint64_t claimed_before = bus::process_sequence_claims();
  auto builder = [] { return bus::EventBusConfigBuilder{}.num_shards(1).ring_buffer_capacity(1u << 10).adapter_timeout(10s); };
  for (uint64_t k = 0; k < 2; ++k) {
    const std::string prefix = "ranges-" + std::to_string(k);
    auto bus = make_bus(io, builder(), adapter_on_prefix(server, prefix));
    ASSERT_TRUE(bus);
    const uint64_t base = (claimed_before + k) << bus::kBusSequenceShift;
    EXPECT_EQ(bus->sequence_base(), base);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus->ingest_raw(bus::RawEvent::from_bytes(payload_of(i))));
    ASSERT_TRUE(io.run(bus->shutdown()));
    const ReadBack got = read_back(io, adapter_on_prefix(server, prefix), 1);
    ASSERT_EQ(got.ids.size(), 3u);
    char nonce[17];
    std::snprintf(nonce, sizeof nonce, "%llx", static_cast<unsigned long long>(bus->producer_nonce()));
    // Batches may split the three events; the ids count on from the base.
    std::set<std::string> want;
    for (const auto& id : got.ids) {
      const std::string head = std::string(nonce) + ":0:";
      ASSERT_EQ(id.rfind(head, 0), 0u) << id;
      const auto rest = id.substr(head.size());
      const uint64_t start = std::stoull(rest.substr(0, rest.find(':')));
      const uint64_t index = std::stoull(rest.substr(rest.find(':') + 1));
      EXPECT_GE(start, base) << id;
      EXPECT_LT(start + index, base + 3) << id;
      want.insert(std::to_string(start + index));
    }
    EXPECT_EQ(want, (std::set<std::string>{std::to_string(base), std::to_string(base + 1), std::to_string(base + 2)}));
  }
  if (claimed_before == 0) {
    // The first bus of the process starts at 0.
    EXPECT_EQ(bus::process_sequence_claims(), 2u);
  }
}

// A bus against a server that accepts the connection but never answers
// (stopped with SIGSTOP) gives up after adapter_timeout with the fixed text,
// which never shows the URL's password.
TEST(RedisBus, InitAgainstAServerThatNeverAnswersTimesOut) {
  RedisServerOptions opts;
  opts.requirepass = "Sekrit-pw-7";
  RedisServer server(opts);
  server.pause();
  IoThreads io(2);
  RedisAdapterConfig c;
  c.url = "redis://:Sekrit-pw-7@127.0.0.1:" + std::to_string(server.port());
  auto a = RedisAdapter::create(c);
  ASSERT_TRUE(a);
  auto conf = bus::EventBusConfig::resolve_defaults(bus::EventBusConfigBuilder{}.num_shards(1).adapter_timeout(300ms));
  ASSERT_TRUE(conf);
  auto r = io.run(bus::EventBus::create_with_adapter(*conf, *a));
  // The bus cancels the init it gave up on; the cancelled init lets the
  // adapter go. Stopping the runtime before that would leave the init's
  // frame waiting on a request nothing completes any more.
  EXPECT_TRUE(eventually([&] { return a->use_count() == 1; }));
  server.resume();
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  EXPECT_EQ(r.error().kind, bus::AdapterError::Kind::Fatal);
  EXPECT_EQ(text, "fatal error: adapter init timed out");
}


// The Redis adapter as the bus uses it, counting the bus's questions about
// batches whose every attempt failed.
class WatchedAdapter final : public bus::Adapter {
 public:
  explicit WatchedAdapter(std::shared_ptr<RedisAdapter> inner) : inner_(std::move(inner)) {}

  asio::awaitable<bus::AdapterResult<void>> init() override { return inner_->init(); }
  asio::awaitable<bus::AdapterResult<void>> on_batch(std::shared_ptr<const bus::Batch> batch) override {
    return inner_->on_batch(std::move(batch));
  }
  asio::awaitable<bus::AdapterResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<bus::AdapterResult<void>> shutdown() override { return inner_->shutdown(); }
  asio::awaitable<bus::AdapterResult<bus::ShardPollResult>> poll_shard(uint16_t shard_id,
                                                                       std::optional<std::string> from_id,
                                                                       size_t limit) override {
    return inner_->poll_shard(shard_id, std::move(from_id), limit);
  }
  asio::awaitable<bus::LateReport> late_outcome(std::shared_ptr<const bus::Batch> batch) override {
    late_asked.fetch_add(1);
    return inner_->late_outcome(std::move(batch));
  }
  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<bool> is_healthy() override { return inner_->is_healthy(); }

  std::atomic<int> late_asked{0};

 private:
  std::shared_ptr<RedisAdapter> inner_;
};

bus::EventBusConfigBuilder one_shard(uint32_t retries) {
  return bus::EventBusConfigBuilder{}.num_shards(1).ring_buffer_capacity(1024).adapter_timeout(10s).max_batch_retries(
      retries);
}

// Ingests `events` and flushes them with the server stopped, and lets it run
// again (or kills it) only once the bus has given up on every attempt and
// asks what became of them: the server answers after the attempts' timeouts,
// however slow the machine.
bus::AdapterResult<void> flush_while_stopped(IoThreads& io, RedisServer& server, bus::EventBus& writer,
                                             const WatchedAdapter& watched, uint64_t events, bool kill) {
  server.pause();
  for (uint64_t i = 0; i < events; ++i) EXPECT_TRUE(writer.ingest_raw(bus::RawEvent::from_bytes(payload_of(i))));
  auto flushing = io.spawn(writer.flush());
  EXPECT_TRUE(eventually([&] { return watched.late_asked.load() > 0; }, 120s)) << "the bus never gave up on the batch";
  if (kill) {
    testing::kill_while_stopped(server);
  } else {
    server.resume();
  }
  return flushing.get();
}

// A server stopped (SIGSTOP) answers a batch's transactions after the adapter
// stopped waiting for them; what the answers say decides whether the batch
// counts delivered or dropped.
TEST(RedisBus, TransactionsAppliedAfterTheirTimeoutCountDeliveredOnce) {
  struct Case {
    const char* name;
    uint32_t retries;
    uint64_t copies;  // attempts written before the server ran again, each applied
  };
  for (const Case& c : {Case{"one attempt", 0, 1}, Case{"two attempts", 1, 2}}) {
    RedisServer server;
    IoThreads io(2);
    auto adapter = adapter_for_url(server.url(), 300ms);
    auto watched = std::make_shared<WatchedAdapter>(adapter);
    auto writer = make_bus(io, one_shard(c.retries), watched);
    ASSERT_TRUE(writer) << c.name;
    auto flushed = flush_while_stopped(io, server, *writer, *watched, 5, false);
    EXPECT_TRUE(flushed) << c.name << ": " << (flushed ? "" : flushed.error().to_string());
    const auto s = writer->stats();
    EXPECT_EQ(s.events_dropped, 0u) << c.name;
    EXPECT_EQ(s.batches_dispatched, 1u) << c.name;
    EXPECT_EQ(server.cli({"XLEN", *adapter->shard_key(0)}), std::to_string(5 * c.copies)) << c.name;
    ASSERT_TRUE(io.run(writer->shutdown())) << c.name;
  }
}

TEST(RedisBus, TransactionsRefusedOrCutOffAfterTheirTimeoutStayDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // sent to the server before it stops
    bool kill_while_stopped;
  };
  const Case cases[] = {
      {"refused while queuing", {"CONFIG", "SET", "maxmemory", "1"}, false},
      {"failed inside EXEC", {"SET", "orv:shard:0", "not a stream"}, false},
      {"link gone before the reply", {}, true},
  };
  for (const Case& c : cases) {
    RedisServer server;
    IoThreads io(2);
    auto adapter = adapter_for_url(server.url(), 300ms);
    auto watched = std::make_shared<WatchedAdapter>(adapter);
    auto writer = make_bus(io, one_shard(0), watched);
    ASSERT_TRUE(writer) << c.name;
    if (!c.before.empty()) server.cli(c.before);
    auto flushed = flush_while_stopped(io, server, *writer, *watched, 5, c.kill_while_stopped);
    ASSERT_FALSE(flushed) << c.name;
    EXPECT_EQ(flushed.error().detail.rfind(
                  "undelivered events: 5 (" + bus::AdapterError::transient(kCommandTimeout).to_string() + ")", 0),
              0u)
        << c.name << ": " << flushed.error().detail;
    const auto s = writer->stats();
    EXPECT_EQ(s.events_dropped, 5u) << c.name;
    EXPECT_EQ(s.batches_dispatched, 0u) << c.name;
    if (!c.kill_while_stopped) {
      EXPECT_EQ(server.cli({"EXISTS", "orv:shard:0"}), c.before[0] == "SET" ? "1" : "0") << c.name;
    }
    (void)io.run(writer->shutdown());
  }
}

// A stream at its last id but two takes two more entries and refuses the
// rest (an error for each XADD past them inside one EXEC): of five events,
// the first two are stored once, and only the other three count dropped,
// with the server's words, whether the answer came in time or late.
TEST(RedisBus, ATransactionThatStoresSomeEventsCountsThoseDeliveredAndOnlyTheRestDropped) {
  struct Case {
    const char* name;
    bool stopped;
    uint32_t retries;
    size_t refused_command;  // the first refused command of the last answer
  };
  const Case cases[] = {
      {"answered in time", false, 0, 2},
      {"answered after the timeout", true, 0, 2},
      // The second attempt went before the first was answered, with all five;
      // the first stored two, the second none.
      {"two attempts answered after the timeout", true, 1, 0},
  };
  for (const Case& c : cases) {
    RedisServer server;
    IoThreads io(2);
    auto adapter = adapter_for_url(server.url(), 300ms);
    auto watched = std::make_shared<WatchedAdapter>(adapter);
    auto writer = make_bus(io, one_shard(c.retries), watched);
    ASSERT_TRUE(writer) << c.name;
    const std::string key = *adapter->shard_key(0);
    server.cli({"XADD", key, "1-1", "d", "not an event"});
    server.cli({"XSETID", key, "18446744073709551615-18446744073709551613"});
    bus::AdapterResult<void> flushed;
    if (c.stopped) {
      flushed = flush_while_stopped(io, server, *writer, *watched, 5, false);
    } else {
      for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(writer->ingest_raw(bus::RawEvent::from_bytes(payload_of(i))));
      flushed = io.run(writer->flush());
    }
    ASSERT_FALSE(flushed) << c.name;
    const std::string refusal =
        "fatal error: ERR: The stream has exhausted the last possible ID, unable to add more items (command " +
        std::to_string(c.refused_command) + " of the transaction)";
    EXPECT_EQ(flushed.error().detail.rfind("undelivered events: 3 (" + refusal + ")", 0), 0u)
        << c.name << ": " << flushed.error().detail;
    const auto s = writer->stats();
    EXPECT_EQ(s.events_dropped, 3u) << c.name;
    EXPECT_EQ(s.batches_dispatched, 1u) << c.name;
    EXPECT_EQ(writer->stats_block()->events_dispatched.load(), 2u) << c.name;
    EXPECT_EQ(writer->stats_block()->last_failure(), refusal) << c.name;
    ASSERT_TRUE(io.run(writer->shutdown())) << c.name;

    const ReadBack got = read_back(io, adapter_for_url(server.url()), 1);
    EXPECT_EQ(got.kept, (std::vector<uint64_t>{0, 1})) << c.name;
    ASSERT_EQ(got.ids.size(), 2u) << c.name;
    EXPECT_TRUE(got.ids[0].ends_with(":0") && got.ids[1].ends_with(":1")) << c.name << ": " << got.ids[0] << " "
                                                                          << got.ids[1];
    EXPECT_EQ(server.cli({"XLEN", key}), "3") << c.name;
  }
}

// XADDs that EXEC failed with a condition that clears (a server answering
// some commands TRYAGAIN, as a cluster proxy does mid-migration): the bus's
// retries carry only the refused events, under their own dedup ids, and what
// the refusal outlasts counts dropped with its text.
TEST(RedisBus, RetriesOfAPartlyRefusedTransactionSendOnlyTheRefusedEvents) {
  struct Case {
    const char* name;
    int refusals;  // EXECs that refuse the second event
    std::vector<std::vector<std::string>> sent;  // each transaction's dedup id suffixes
    uint64_t dropped;
  };
  const Case cases[] = {
      {"refusal clears on the retry", 1, {{"0", "1", "2"}, {"1"}}, 0},
      {"refusal outlasts the retries", 99, {{"0", "1", "2"}, {"1"}, {"1"}}, 1},
  };
  constexpr const char* kTryAgain = "TRYAGAIN Multiple keys request during rehashing of slot";
  for (const Case& c : cases) {
    std::vector<std::string> queued;  // the fake's one connection only
    int execs = 0;
    FakeRespServer fake([&](const std::vector<std::string>& cmd) -> std::optional<std::string> {
      if (cmd[0] == "MULTI") {
        queued.clear();
        return "+OK\r\n";
      }
      if (cmd[0] == "XADD") {
        queued.push_back(cmd.back());
        return "+QUEUED\r\n";
      }
      if (cmd[0] == "EXEC") {
        const bool refuse = execs++ < c.refusals;
        std::string r = "*" + std::to_string(queued.size()) + "\r\n";
        for (size_t i = 0; i < queued.size(); ++i) {
          if (refuse && queued[i].ends_with(":1")) {
            r += std::string("-") + kTryAgain + "\r\n";
          } else {
            r += "+1-" + std::to_string(execs * 10 + i) + "\r\n";
          }
        }
        return r;
      }
      if (cmd[0] == "PING") return "+PONG\r\n";
      return "-ERR unknown command\r\n";
    });
    IoThreads io(2);
    auto writer = make_bus(io, one_shard(2), adapter_for_url(fake.url(), 1s));
    ASSERT_TRUE(writer) << c.name;
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(writer->ingest_raw(bus::RawEvent::from_bytes(payload_of(i))));
    auto flushed = io.run(writer->flush());
    std::vector<std::vector<std::string>> sent;
    for (const auto& cmd : fake.commands()) {
      if (cmd[0] == "MULTI") sent.emplace_back();
      if (cmd[0] == "XADD" && !sent.empty()) sent.back().push_back(cmd.back().substr(cmd.back().rfind(':') + 1));
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    const auto s = writer->stats();
    EXPECT_EQ(s.events_dropped, c.dropped) << c.name;
    EXPECT_EQ(s.batches_dispatched, 1u) << c.name;
    EXPECT_EQ(writer->stats_block()->events_dispatched.load(), 3 - c.dropped) << c.name;
    if (c.dropped == 0) {
      EXPECT_TRUE(flushed) << c.name << ": " << flushed.error().to_string();
    } else {
      ASSERT_FALSE(flushed) << c.name;
      const std::string want = "undelivered events: 1 (transient error: TRYAGAIN: Multiple keys request during "
                               "rehashing of slot (command 0 of the transaction))";
      EXPECT_EQ(flushed.error().detail.rfind(want, 0), 0u) << c.name << ": " << flushed.error().detail;
    }
    ASSERT_TRUE(io.run(writer->shutdown())) << c.name;
  }
}

}  // namespace
}  // namespace orv::redis
