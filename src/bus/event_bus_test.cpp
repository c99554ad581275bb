#include "bus/event_bus.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

#include "common/hash.h"
#include "common/json.h"

#include "bus/noop_adapter.h"
#include "bus/producer_nonce.h"
#include "bus/test_support.h"
#include "support/temp_dir.h"

namespace orv::bus {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAdapter;
using testing::TestRuntime;
using testing::eventually;

// Returns the builder rather than a finished configuration, so a test can still override any of
// these values before config() resolves it. No backpressure mode is set here, so a test that
// leaves it alone gets the default one.
EventBusConfigBuilder small(uint16_t shards = 4) {
  return EventBusConfigBuilder{}.num_shards(shards).ring_buffer_capacity(1024).adapter_timeout(2s);
}

EventBusConfig config(EventBusConfigBuilder b) {
  auto c = EventBusConfig::resolve_defaults(std::move(b));
  if (!c) ADD_FAILURE() << c.error();
  return *c;
}

// A null adapter is replaced by a NoopAdapter. A construction failure is recorded without ending
// the test and yields a null pointer, so check the result before using it.
std::shared_ptr<EventBus> make_bus(TestRuntime& rt, EventBusConfigBuilder b, std::shared_ptr<Adapter> adapter = nullptr) {
  if (!adapter) adapter = std::make_shared<NoopAdapter>();
  auto r = rt.block_on(EventBus::create_with_adapter(config(std::move(b)), adapter));
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return nullptr;
  }
  return *r;
}

// ---------------------------------------------------------------------------
// Construction

TEST(BusConstruct, HangingInitTimesOutAndLeavesNothingRunning) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->init_mode = RecordingAdapter::Mode::Hang;
  // The 50 ms override replaces the builder's 2 s, so the hang costs little time.
  auto r = rt.block_on(EventBus::create_with_adapter(config(small().adapter_timeout(50ms)), adapter));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AdapterError::fatal("adapter init timed out"));
  EXPECT_EQ(r.error().to_string(), "fatal error: adapter init timed out");
  // The abandoned init was cancelled and ended; nothing else ever ran.
  EXPECT_TRUE(eventually([&] { return adapter->logged("init abandoned"); }));
  // The log is compared whole, so any other logged call on the adapter, such as a shutdown after
  // the failed init, would fail here.
  EXPECT_EQ(adapter->log_copy(), (std::vector<std::string>{"init", "init abandoned"}));
  // The one reference left is the test's own. It has to be waited for, since the cancelled init
  // lets go of its reference on the runtime's threads, possibly after create_with_adapter has
  // already returned.
  EXPECT_TRUE(eventually([&] { return adapter.use_count() == 1; }));
}

// An adapter whose chosen operation ignores being abandoned: it ends only
// once the test releases it. Its own state lives apart from the adapter, so
// the test can watch the adapter's lifetime without touching it.
class StubbornAdapter : public Adapter {
 public:
  enum class Op { Init, Flush, Shutdown };
  // Handshake between test and operation: the operation sets entered, spins until the test sets
  // release, then sets ended.
  struct Probe {
    std::atomic<bool> entered{false}, release{false}, ended{false};
  };
  explicit StubbornAdapter(Op op) : op_(op) {}

  // Hands back the awaitable of behave() directly. That coroutine's frame holds only a raw this
  // pointer, so whoever runs the operation must hold the reference that keeps the adapter alive.
  asio::awaitable<AdapterResult<void>> init() override { return behave(Op::Init); }
  asio::awaitable<AdapterResult<void>> on_batch(std::shared_ptr<const Batch>) override { co_return AdapterResult<void>{}; }
  asio::awaitable<AdapterResult<void>> flush() override { return behave(Op::Flush); }
  asio::awaitable<AdapterResult<void>> shutdown() override { return behave(Op::Shutdown); }
  asio::awaitable<AdapterResult<ShardPollResult>> poll_shard(uint16_t, std::optional<std::string>, size_t) override {
    co_return ShardPollResult{};
  }
  std::string_view name() const noexcept override { return "stubborn"; }
  asio::awaitable<bool> is_healthy() override { co_return true; }

  // Shared, so that both the test and a running behave() can go on using the flags after the
  // adapter itself is destroyed.
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();

 private:
  // Completes at once for every operation but the chosen one. The chosen one polls release every
  // millisecond and takes no notice of cancellation.
  asio::awaitable<AdapterResult<void>> behave(Op op) {
    if (op != op_) co_return AdapterResult<void>{};
    // The frame keeps its own reference to the probe, so the loop below never touches the adapter.
    // An adapter destroyed too early then shows up as an expired weak pointer in the test, not as
    // a crash here.
    auto p = probe;
    p->entered = true;
    // By default a co_await in a cancelled coroutine throws, which would end the operation as soon
    // as the bus gave up on it. Turning that off is what makes the adapter stubborn.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    while (!p->release) {
      asio::steady_timer t(ex, 1ms);
      // as_tuple delivers the error code as a value, so a cancelled wait does not throw and the
      // loop simply checks release again.
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    p->ended = true;
    co_return AdapterResult<void>{};
  }
  Op op_;
};

// An abandoned adapter operation may still be running after the bus gave up
// on it; the adapter must outlive it, whoever else lets go of the adapter.
TEST(BusConstruct, AbandonedAdapterOperationKeepsItsAdapterAlive) {
  using Op = StubbornAdapter::Op;
  // A fresh runtime, adapter and bus serve each round. Init fails the construction, while for the
  // other two the bus comes up and the timeout arises later.
  for (Op op : {Op::Init, Op::Flush, Op::Shutdown}) {
    SCOPED_TRACE(static_cast<int>(op));
    TestRuntime rt;
    auto adapter = std::make_shared<StubbornAdapter>(op);
    auto probe = adapter->probe;
    std::weak_ptr<Adapter> weak = adapter;
    auto r = rt.block_on(EventBus::create_with_adapter(config(small(1).adapter_timeout(50ms)), adapter));
    if (op == Op::Init) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AdapterError::fatal("adapter init timed out"));
    } else {
      ASSERT_TRUE(r);
      auto bus = *r;
      if (op == Op::Flush) {
        EXPECT_EQ(rt.block_on(bus->flush()).error(), AdapterError::fatal("adapter flush timed out"));
      }
      // Shutdown runs for the Flush round too, but its result is checked only in the Shutdown
      // round.
      auto s = rt.block_on(bus->shutdown());
      if (op == Op::Shutdown) {
        EXPECT_EQ(s.error(), AdapterError::fatal("adapter shutdown timed out"));
      }
    }
    // The local bus pointer is already out of scope, so overwriting r releases the last reference
    // the test has to the bus. In the Init round r held only an error.
    r = AdapterResult<std::shared_ptr<EventBus>>(fail(AdapterError::shutdown()));
    // With the test's own reference gone as well, only the abandoned operation can still be
    // keeping the adapter alive.
    adapter.reset();
    ASSERT_TRUE(probe->entered);
    // The operation must still be running at this point, otherwise the lifetime check that follows
    // would prove nothing.
    ASSERT_FALSE(probe->ended);
    EXPECT_FALSE(weak.expired()) << "the adapter went while one of its operations was still running";
    probe->release = true;
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    // ended is set before the coroutine finishes and its adapter reference is dropped, so once the
    // adapter has expired this needs no further waiting.
    EXPECT_TRUE(probe->ended);
  }
}

TEST(BusConstruct, InvalidConfigurationFailsBeforeInit) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  // The field is changed after the defaults were resolved, so the builder's own checks have passed
  // and only the validation inside create_with_adapter can catch the 1000.
  EventBusConfig c = config(small());
  c.ring_buffer_capacity = 1000;
  auto r = rt.block_on(EventBus::create_with_adapter(c, adapter));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "fatal error: invalid configuration: ring_buffer_capacity must be a power of 2");
  // An empty log shows that the configuration is judged before the adapter is touched.
  EXPECT_TRUE(adapter->log_copy().empty());
}

TEST(BusConstruct, InitErrorIsPassedOn) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->init_result = fail(AdapterError::connection("refused"));
  auto r = rt.block_on(EventBus::create_with_adapter(config(small()), adapter));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AdapterError::connection("refused"));
}

TEST(BusConstruct, DefaultAdapterIsNoopAndStartsTasks) {
  TestRuntime rt;
  auto r = rt.block_on(EventBus::create(config(small(2))));
  ASSERT_TRUE(r);
  auto bus = *r;
  EXPECT_EQ(bus->adapter()->name(), "noop");
  EXPECT_TRUE(rt.block_on(bus->adapter()->is_healthy()));
  // Sorted first because the test cares which ids are active, not the order in which the snapshot
  // lists them.
  auto ids = bus->snapshot()->active_shard_ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1}));
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("x")));
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
  // The bus hands out only the Adapter interface. The cast relies on the name checked above, and
  // the count is final because shutdown has drained the rings.
  auto* noop = static_cast<NoopAdapter*>(bus->adapter().get());
  EXPECT_EQ(noop->events_received(), 1u);
}

TEST(BusConstruct, ProducerNonceFileIsSharedByLaterBuses) {
  TestRuntime rt;
  orv::testing::TempDir dir;
  const auto path = dir / "producer.nonce";
  auto a = make_bus(rt, small(1).producer_nonce_path(path));
  ASSERT_TRUE(a);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 9u);
  // The first bus created the file, so this one has to read the nonce back instead of making a new
  // one.
  auto b = make_bus(rt, small(1).producer_nonce_path(path));
  ASSERT_TRUE(b);
  EXPECT_EQ(a->producer_nonce(), b->producer_nonce());
}

TEST(BusConstruct, BusesWithoutNoncePathShareTheProcessNonce) {
  TestRuntime rt;
  auto a = make_bus(rt, small(1));
  auto b = make_bus(rt, small(2));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->producer_nonce(), b->producer_nonce());
  EXPECT_NE(a->producer_nonce(), 0u);
}

// A process's buses under its nonce count their shards' events in ranges of
// their own; the first bus's range starts at 0.
TEST(BusConstruct, EachBusOfTheProcessNonceStartsItsOwnSequenceRange) {
  TestRuntime rt;
  // Other tests in the same process may have claimed ranges already, so expectations are offsets
  // from this count. With before = 5, the three buses must start at 5, 6 and 7, each shifted left
  // by kBusSequenceShift.
  const uint64_t before = process_sequence_claims();
  std::vector<std::shared_ptr<RecordingAdapter>> adapters;
  std::vector<std::shared_ptr<EventBus>> buses;
  for (uint64_t k = 0; k < 3; ++k) {
    adapters.push_back(std::make_shared<RecordingAdapter>());
    buses.push_back(make_bus(rt, small(2), adapters.back()));
    ASSERT_TRUE(buses.back());
    EXPECT_EQ(buses.back()->sequence_base(), (before + k) << kBusSequenceShift);
  }
  // A construction that fails takes no range.
  auto refusing = std::make_shared<RecordingAdapter>();
  // Init is made to fail so that the construction ends before a range is claimed; the claim count
  // afterwards must cover only the three buses that came up.
  refusing->init_result = fail(AdapterError::connection("refused"));
  auto refused = rt.block_on(EventBus::create_with_adapter(config(small(1)), refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(process_sequence_claims(), before + 3);
  for (size_t k = 0; k < buses.size(); ++k) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(buses[k]->ingest_raw(RawEvent::from_bytes("e" + std::to_string(i))));
    ASSERT_TRUE(rt.block_on(buses[k]->shutdown()));
    std::lock_guard<std::mutex> g(adapters[k]->mu);
    std::map<uint16_t, uint64_t> next;  // per shard, from the bus's base
    for (const auto& b : adapters[k]->batches) {
      // try_emplace inserts the bus's base only for a shard's first batch; later batches find the
      // running total. Batches of 8 and then 12 events must therefore start at base and base + 8,
      // leaving the next expected start at base + 20.
      auto [it, fresh] = next.try_emplace(b->shard_id, buses[k]->sequence_base());
      EXPECT_EQ(b->sequence_start, it->second) << "bus " << k << " shard " << b->shard_id;
      it->second += b->events.size();
    }
    // Without any batches the loop above would pass without checking anything.
    EXPECT_FALSE(next.empty());
  }
  // Holds only when nothing in this process claimed a range earlier, which depends on which tests
  // ran before.
  if (before == 0) {
    EXPECT_EQ(buses[0]->sequence_base(), 0u);
  }
}

// After 2^20 buses under the process nonce the ranges come round to the
// first one's: a process that keeps building buses is never refused one.
// Run in a child so the claims it uses up do not reach the other tests.
TEST(BusConstruct, ProcessSequenceRangesComeRoundAfterAMillionBuses) {
  // The child claims each remaining range in turn, expecting k shifted into the high bits, and
  // then two more, which must be ranges 0 and 1 again. ok latches the first mismatch, and the
  // short circuit then stops further claims. The result comes back through the exit code.
  EXPECT_EXIT(
      {
        const uint64_t used = process_sequence_claims();
        const uint64_t ranges = uint64_t{1} << (64 - kBusSequenceShift);
        bool ok = true;
        for (uint64_t k = used; k < ranges; ++k) ok = ok && claim_process_sequence_base() == k << kBusSequenceShift;
        ok = ok && claim_process_sequence_base() == 0 && claim_process_sequence_base() == uint64_t{1} << kBusSequenceShift;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Under a nonce read from a file, a base starts from the wall clock (which
// an earlier run's counters cannot have reached) and keeps the gap from
// the last one this process handed out for that nonce.
TEST(BusConstruct, FileNonceSequenceBasesFollowTheClockAndStayApart) {
  const auto wall = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  const uint64_t nonce = 0x5eed0000ull + static_cast<uint64_t>(::getpid());
  const uint64_t t0 = wall();
  auto a = claim_file_sequence_base(nonce);
  auto b = claim_file_sequence_base(nonce);
  auto other = claim_file_sequence_base(nonce + 1);
  ASSERT_TRUE(a && b && other);
  // Nothing is expected to have claimed under this nonce before, so the first base is a plain
  // clock reading and falls between the two taken around it.
  EXPECT_GE(*a, t0);
  EXPECT_LE(*a, wall());
  // The clock has barely moved since the first claim, so it is the gap that pushes this base
  // forward.
  EXPECT_GE(*b, *a + kFileSequenceGap);
  EXPECT_GE(*other, t0);
  // A different nonce owes no gap to the first one and starts from the clock. The comparison holds
  // as long as these claims take fewer nanoseconds than kFileSequenceGap.
  EXPECT_LT(*other, *b);

  TestRuntime rt;
  orv::testing::TempDir dir;
  const auto path = dir / "producer.nonce";
  const uint64_t t1 = wall();
  auto first = make_bus(rt, small(1).producer_nonce_path(path));
  auto second = make_bus(rt, small(1).producer_nonce_path(path));
  ASSERT_TRUE(first && second);
  // The same two rules, now seen through complete buses that share one nonce file.
  EXPECT_GE(first->sequence_base(), t1);
  EXPECT_GE(second->sequence_base(), first->sequence_base() + kFileSequenceGap);
}

TEST(BusConstruct, UnusableNonceFileFails) {
  TestRuntime rt;
  orv::testing::TempDir dir;
  // The parent directory does not exist, so the file can be neither read nor created.
  const auto path = dir / "missing-dir" / "nonce";
  auto r = rt.block_on(EventBus::create(config(small(1).producer_nonce_path(path))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdapterError::Kind::Fatal);
  // rfind with position 0 is a prefix test. The text after the prefix is left unchecked and is
  // only printed on failure.
  EXPECT_EQ(r.error().detail.rfind("failed to load/create producer-nonce file at " + path.string() + ": ", 0), 0u)
      << r.error().detail;
}

// ---------------------------------------------------------------------------
// Ingest and mapping

TEST(BusIngest, ShardMappingFollowsXxh3MultiplyHigh) {
  TestRuntime rt;
  // The mapping must not depend on whether scaling is configured, so both settings expect the same
  // shards.
  for (bool scaling : {true, false}) {
    auto b = small(4);
    if (!scaling) b.no_scaling();
    auto bus = make_bus(rt, b);
    ASSERT_TRUE(bus);
    // XXH3-64("hello") = 9555e8555c62dcfd and XXH3-64("") = 2d06800538d394c2 (xxhsum -H3).
    EXPECT_EQ(RawEvent::from_bytes("hello").hash(), 0x9555e8555c62dcfdULL);
    EXPECT_EQ(RawEvent::from_bytes("").hash(), 0x2d06800538d394c2ULL);
    auto h = bus->ingest_raw(RawEvent::from_bytes("hello"));
    ASSERT_TRUE(h);
    // The shard is the high half of hash times shard count, which for 4 shards equals the top two
    // bits of the hash. 0x95... begins with binary 10, giving shard 2, and 0x2d... begins with 00,
    // giving shard 0.
    EXPECT_EQ(h->shard_id, 2);
    auto e = bus->ingest_raw(RawEvent::from_bytes(""));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->shard_id, 0);
    auto again = bus->ingest_raw(RawEvent::from_bytes("hello"));
    EXPECT_EQ(again->shard_id, 2);
    // Both events went to the same shard, where stamps must strictly increase.
    EXPECT_GT(again->timestamp, h->timestamp);
  }
}

// Where each event lands, in which order, under which id and with which
// bytes, for one shard (where routing never works out a hash) and for many,
// single and batch alike. The expected shard comes from the payload's XXH3-64
// worked out here, not from the event. The same event objects travel through
// every bus, the one-shard bus first, so an event that bus left with a wrong
// or missing hash would land wrong on the next.
TEST(BusIngest, RoutingByShardCountFollowsThePayloadHash) {
  TestRuntime rt;
  std::vector<std::string> payloads;
  for (int i = 0; i < 120; ++i) payloads.push_back("payload-" + std::to_string(i));
  std::vector<RawEvent> events;
  for (const auto& p : payloads) events.push_back(RawEvent::from_bytes(p));
  const size_t half = payloads.size() / 2;
  for (bool scaling : {false, true}) {
    for (uint16_t n : {1, 2, 3, 4, 8}) {
      SCOPED_TRACE(std::to_string(n) + (scaling ? " shards, scaling" : " shards, fixed"));
      auto b = small(n);
      if (!scaling) b.no_scaling();
      auto adapter = std::make_shared<testing::MemoryAdapter>();
      auto bus = make_bus(rt, b, adapter);
      ASSERT_TRUE(bus);
      std::vector<uint16_t> expected;
      std::vector<std::vector<std::string>> per_shard(n);
      for (const auto& p : payloads) {
        // The product needs 128 bits, since a 64-bit one would lose the high half that is the
        // answer. As the hash is below 2^64, the result stays within 0 to n - 1, and n = 1 gives 0
        // for any payload.
        const auto shard = static_cast<uint16_t>((static_cast<unsigned __int128>(n) * hash::xxh3_64(hash::as_bytes(p))) >> 64);
        expected.push_back(shard);
        per_shard[shard].push_back(p);
      }
      for (size_t i = 0; i < half; ++i) {
        // Passes a copy, so the original event is still there for the next bus and for the final
        // hash check.
        auto r = bus->ingest_raw(events[i]);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->shard_id, expected[i]) << payloads[i];
      }
      // The second half goes through the batch path after the singles, so each shard must hold its
      // singles first and then its batch events, in payload order.
      EXPECT_EQ(bus->ingest_raw_batch(std::vector<RawEvent>(events.begin() + half, events.end())), payloads.size() - half);
      ASSERT_TRUE(rt.block_on(bus->shutdown()));
      // More events than shards: every shard receives some.
      for (uint16_t s = 0; s < n; ++s) {
        EXPECT_FALSE(per_shard[s].empty()) << "shard " << s;
        // The limit equals the total number of events, so one poll can return everything a shard
        // holds.
        auto polled = rt.block_on(adapter->poll_shard(s, std::nullopt, payloads.size()));
        ASSERT_TRUE(polled);
        ASSERT_EQ(polled->events.size(), per_shard[s].size()) << "shard " << s;
        for (size_t k = 0; k < per_shard[s].size(); ++k) {
          const auto& got = polled->events[k];
          EXPECT_EQ(got.payload.view(), per_shard[s][k]) << "shard " << s << ", position " << k;
          // Ids count from 1 within each shard, so the event at position 2 is "3-0".
          EXPECT_EQ(got.id, std::to_string(k + 1) + "-0");
          EXPECT_EQ(got.shard_id, s);
        }
      }
      EXPECT_EQ(adapter->total(), payloads.size());
    }
  }
  for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(events[i].hash(), hash::xxh3_64(hash::as_bytes(payloads[i])));
}

TEST(BusIngest, RefusedOnceShutdownBegins) {
  TestRuntime rt;
  auto bus = make_bus(rt, small());
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("a")));
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
  // Taken after shutdown, so the comparison below shows that refused events, single or batched,
  // count neither as ingested nor as dropped.
  const Stats before = bus->stats();
  auto r = bus->ingest_raw(RawEvent::from_bytes("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "event bus is shutting down");
  std::vector<RawEvent> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(RawEvent::from_bytes(std::to_string(i)));
  EXPECT_EQ(bus->ingest_raw_batch(std::move(batch)), 0u);
  EXPECT_EQ(bus->stats(), before);
}

TEST(BusIngest, EmptyBatchMovesNothing) {
  TestRuntime rt;
  auto bus = make_bus(rt, small());
  EXPECT_EQ(bus->ingest_raw_batch({}), 0u);
  EXPECT_EQ(bus->stats(), Stats{});
}

TEST(BusIngest, EmptyActiveTableMakesEventsUnroutable) {
  TestRuntime rt;
  auto bus = make_bus(rt, small(2));
  // The accessor gives only const access, hence the cast. An empty table leaves routing no shard
  // to choose.
  const_cast<ShardManager&>(bus->shard_manager()).replace_active_table_for_testing({});
  auto r = bus->ingest_raw(RawEvent::from_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "event has no routable shard");
  EXPECT_EQ(bus->shard_manager().unroutable(), 1u);
  EXPECT_EQ(bus->stats().events_dropped, 1u);
  std::vector<RawEvent> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(RawEvent::from_bytes(std::to_string(i)));
  EXPECT_EQ(bus->ingest_raw_batch(std::move(batch)), 0u);
  // One from the single ingest plus three from the batch.
  EXPECT_EQ(bus->shard_manager().unroutable(), 4u);
  EXPECT_EQ(bus->stats().events_dropped, 1u);  // a batch counts them only as unroutable
}

// With the runtime stopped the drain tasks stand still, so rings fill up.
struct FrozenBus {
  // The runtime must be running while the bus is constructed, so it is stopped only afterwards.
  explicit FrozenBus(EventBusConfigBuilder b) : rt(2) {
    bus = make_bus(rt, std::move(b));
    rt.stop();
  }
  // Declared before bus so that it is constructed first and destroyed last; the bus's tasks belong
  // to this runtime.
  TestRuntime rt;
  std::shared_ptr<EventBus> bus;
};

// Payloads that all map to shard 0 of a one-shard bus: any payload does.
std::vector<RawEvent> events(int n, const std::string& prefix) {
  std::vector<RawEvent> out;
  for (int i = 0; i < n; ++i) out.push_back(RawEvent::from_bytes(prefix + std::to_string(i)));
  return out;
}

TEST(BusBackpressure, EachModeOnAFullRing) {
  // A null error means the overflowing ingest must succeed. bus_dropped is the bus-wide drop count
  // expected after that one extra event.
  struct Case {
    BackpressureMode mode;
    const char* error;
    uint64_t bus_dropped;
  };
  const Case cases[] = {
      {BackpressureMode::drop_oldest(), nullptr, 1},  // the evicted event
      {BackpressureMode::drop_newest(), "backpressure: ring buffer full", 1},
      {BackpressureMode::fail_producer(), "backpressure: ring buffer full", 1},
      {BackpressureMode::sample(4), "event dropped due to sampling", 1},
  };
  for (const auto& c : cases) {
    FrozenBus f(small(1).backpressure_mode(c.mode));
    uint64_t last = 0;
    // A ring of capacity 1024 holds 1023 events, so these fill it exactly and the next one meets a
    // full ring.
    for (auto& ev : events(1023, "e")) {
      auto r = f.bus->ingest_raw(std::move(ev));
      ASSERT_TRUE(r);
      EXPECT_GT(r->timestamp, last);
      last = r->timestamp;
    }
    auto r = f.bus->ingest_raw(RawEvent::from_bytes("overflow"));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(f.bus->stats().events_ingested, 1023u);
    } else {
      ASSERT_TRUE(r);
      EXPECT_GT(r->timestamp, last);
      // Eviction does not take back the earlier ingest: the evicted event and the newcomer both
      // count as ingested, giving 1024, while the ring still holds 1023.
      EXPECT_EQ(f.bus->stats().events_ingested, 1024u);
    }
    EXPECT_EQ(f.bus->stats().events_dropped, c.bus_dropped);
    EXPECT_EQ(f.bus->shard_manager().shards().counters[0]->events_dropped(), 1u);
    // Whatever the ring holds is in stamp order.
    auto& ring = f.bus->shard_manager().shards().shards[0]->ring;
    std::vector<QueuedEvent> held;
    // The test can take from the ring itself because the stopped runtime leaves the drain task
    // idle. Asking for 2000 exceeds what the ring can hold, so this empties it.
    ring.take_batch(held, 2000);
    ASSERT_EQ(held.size(), 1023u);
    for (size_t i = 1; i < held.size(); ++i) EXPECT_LT(held[i - 1].insertion_ts, held[i].insertion_ts);
    if (!c.error) {
      EXPECT_EQ(held.back().payload.view(), "overflow");
      // e0 was the oldest and made room for the overflow event.
      EXPECT_EQ(held.front().payload.view(), "e1");
    }
  }
}

TEST(BusBackpressure, BatchIntoFullRing) {
  FrozenBus f(small(1).backpressure_mode(BackpressureMode::drop_newest()));
  EXPECT_EQ(f.bus->ingest_raw_batch(events(1023, "a")), 1023u);
  // No slot is free, so the batch stores nothing and all ten events count as dropped.
  EXPECT_EQ(f.bus->ingest_raw_batch(events(10, "b")), 0u);
  EXPECT_EQ(f.bus->stats().events_dropped, 10u);
  EXPECT_EQ(f.bus->stats().events_ingested, 1023u);
}

// The producer is told every event was stored, so the ones pushed out count
// as dropped where callers read the bus's counters.
TEST(BusBackpressure, DropOldestCountsEvictionsBusWide) {
  // No mode is set, so this also pins down drop-oldest as the default.
  FrozenBus f(small(1));
  EXPECT_EQ(f.bus->ingest_raw_batch(events(3000, "a")), 3000u);
  for (auto& ev : events(10, "b")) ASSERT_TRUE(f.bus->ingest_raw(std::move(ev)));
  const Stats s = f.bus->stats();
  EXPECT_EQ(s.events_ingested, 3010u);
  // Whatever no longer fits was evicted: 3010 - 1023 = 1987. The shard's own dropped and evicted
  // counters must agree with the bus-wide figure.
  EXPECT_EQ(s.events_dropped, 3010u - 1023u);
  EXPECT_EQ(f.bus->shard_manager().shards().counters[0]->events_dropped(), 3010u - 1023u);
  EXPECT_EQ(f.bus->shard_manager().shards().counters[0]->events_evicted(), 3010u - 1023u);
}

TEST(BusShutdown, ReleasingWithoutShutdownCountsRingEventsAsDropped) {
  // Shared ownership keeps the counters readable after both the bus and its runtime are gone.
  std::shared_ptr<const StatsBlock> stats;
  {
    FrozenBus f(small(2));
    // Even if all 500 landed in one of the two rings they would fit, so nothing is dropped before
    // the release.
    EXPECT_EQ(f.bus->ingest_raw_batch(events(500, "x")), 500u);
    stats = f.bus->stats_block();
    // The stopped runtime can deliver nothing, so the release finds every event still in the
    // rings.
    f.bus.reset();
  }
  EXPECT_EQ(stats->events_dropped.load(), 500u);
  EXPECT_TRUE(stats->unfinished_ingest.load());
}

// Payload: producer id (1 byte) and sequence (4 bytes, little-endian).
std::string producer_payload(uint8_t producer, uint32_t seq) {
  std::string s(5, '\0');
  s[0] = static_cast<char>(producer);
  for (int i = 0; i < 4; ++i) s[1 + i] = static_cast<char>(seq >> (8 * i));
  return s;
}

// Checks, as batches arrive, that each producer's events reach each shard in
// the order they were ingested.
class OrderCheckingAdapter : public RecordingAdapter {
 public:
  // Replaces the base class's on_batch, so events are checked and counted here without being
  // passed on to it.
  asio::awaitable<AdapterResult<void>> on_batch(std::shared_ptr<const Batch> batch) override {
    // Each shard has its own batch worker, so batches of different shards can arrive at the same
    // time. The lock is never held across a co_await.
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& ev : batch->events) {
      auto p = ev.payload.view();
      const uint8_t producer = static_cast<uint8_t>(p[0]);
      uint32_t seq = 0;
      // The inner cast to uint8_t prevents sign extension: where char is signed, a byte of 0x80 or
      // more would otherwise set all the higher bits of seq.
      for (int i = 0; i < 4; ++i) seq |= static_cast<uint32_t>(static_cast<uint8_t>(p[1 + i])) << (8 * i);
      auto& last = last_[{producer, batch->shard_id}];
      // Gaps are allowed, because a full ring refuses events, but a repeated or smaller number
      // counts as out of order. The optional tells a shard's first event apart from a previous
      // sequence of 0.
      if (last.has_value() && seq <= *last) ++out_of_order;
      last = seq;
      if (ev.shard_id != batch->shard_id) ++wrong_shard;
      ++received;
    }
    co_return AdapterResult<void>{};
  }
  std::mutex mu_;
  std::map<std::pair<uint8_t, uint16_t>, std::optional<uint32_t>> last_;
  uint64_t out_of_order = 0, wrong_shard = 0, received = 0;
};

TEST(BusIngest, EightProducersKeepPerShardOrderAndCountEveryEvent) {
  TestRuntime rt;
  auto adapter = std::make_shared<OrderCheckingAdapter>();
  // fail_producer refuses new events when a ring is full and never evicts stored ones, so every
  // event counted as ingested must reach the adapter.
  auto bus = make_bus(rt, small(8).ring_buffer_capacity(1 << 16).backpressure_mode(BackpressureMode::fail_producer()),
                      adapter);
  constexpr int kProducers = 8;
  constexpr uint32_t kEach = 200'000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t i = 0; i < kEach; i += 100) {
        // Alternates blocks of 100 between the two paths: 0 to 99 as a batch, 100 to 199 singly,
        // and so on. Order must hold across the switch from one path to the other.
        if (i % 200 == 0) {
          std::vector<RawEvent> batch;
          for (uint32_t j = i; j < i + 100; ++j) batch.push_back(RawEvent::from_bytes(producer_payload(p, j)));
          bus->ingest_raw_batch(std::move(batch));
        } else {
          for (uint32_t j = i; j < i + 100; ++j) (void)bus->ingest_raw(RawEvent::from_bytes(producer_payload(p, j)));
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Read after the producers have joined, so the ingest count is final. Each of the 1,600,000
  // events must be either ingested or dropped.
  const Stats s = bus->stats();
  EXPECT_EQ(s.events_ingested + s.events_dropped, uint64_t{kProducers} * kEach);
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
  // Shutdown has delivered everything by now, so the adapter's counters can be read without its
  // lock.
  EXPECT_EQ(adapter->received, s.events_ingested);
  EXPECT_EQ(adapter->out_of_order, 0u);
  EXPECT_EQ(adapter->wrong_shard, 0u);
}

}  // namespace
}  // namespace orv::bus

namespace orv::bus {
namespace {

TEST(BusIngest, JsonValuesAreStoredAsCompactText) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  auto c = EventBusConfig::resolve_defaults(
      EventBusConfigBuilder{}.num_shards(2).ring_buffer_capacity(1024).adapter_timeout(std::chrono::seconds(2)));
  auto bus = *rt.block_on(EventBus::create_with_adapter(*c, adapter));
  auto doc = json::parse(R"({ "a" : [1, 1.0, -0, "x"], "b": null })");
  ASSERT_TRUE(doc);
  auto r = bus->ingest_event_for_ffi(*doc);
  ASSERT_TRUE(r);
  // Routing hashes the compact text, not the source text: spaces vanish, 1.0 keeps its fraction
  // and -0 is written as -0.0.
  EXPECT_EQ(r->shard_id, bus->shard_manager().shard_for(RawEvent::from_bytes(R"({"a":[1,1.0,-0.0,"x"],"b":null})").hash()));
  auto arr = json::parse(R"([{"k":1}, 2, "three"])");
  EXPECT_EQ(bus->ingest_values_for_ffi(*arr->as_array()), 3u);
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
  // A multiset, because events from two shards reach the adapter in no fixed order relative to
  // each other.
  std::multiset<std::string> got;
  for (const auto& e : adapter->events_received) got.insert(std::string(e.payload.view()));
  EXPECT_EQ(got, (std::multiset<std::string>{R"({"a":[1,1.0,-0.0,"x"],"b":null})", R"({"k":1})", "2", R"("three")"}));
}

}  // namespace
}  // namespace orv::bus
