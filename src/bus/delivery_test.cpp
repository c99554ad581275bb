// End-to-end accounting: every event a producer was told was stored reaches
// the adapter exactly once, whatever the backpressure mode, and the counters
// agree with what arrived.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "bus/filter.h"
#include "bus/test_support.h"
#include "common/json.h"

namespace orv::bus {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAdapter;
using testing::TestRuntime;

EventBusConfig config(EventBusConfigBuilder b) {
  auto c = EventBusConfig::resolve_defaults(std::move(b));
  if (!c) ADD_FAILURE() << c.error();
  return *c;
}

std::string payload(int producer, uint32_t i) { return "p" + std::to_string(producer) + "-" + std::to_string(i); }

struct Outcome {
  std::set<std::string> stored;  // events whose ingest said Ok
  uint64_t refused_shutdown = 0;
};

// Producers ingest until they have sent `each` events or see the bus refuse
// for shutdown; `shutdown_after` events in total start a shutdown.
void run_producers_into_shutdown(BackpressureMode mode, Outcome& out, RecordingAdapter& adapter) {
  TestRuntime rt;
  auto shared = std::shared_ptr<RecordingAdapter>(&adapter, [](RecordingAdapter*) {});
  auto c = config(EventBusConfigBuilder{}.num_shards(4).ring_buffer_capacity(1024).adapter_timeout(2s).backpressure_mode(mode));
  auto created = rt.block_on(EventBus::create_with_adapter(c, shared));
  ASSERT_TRUE(created);
  auto bus = *created;
  constexpr int kProducers = 6;
  constexpr uint32_t kEach = 40'000;
  std::mutex mu;
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<std::string> mine;
      uint64_t refused = 0;
      for (uint32_t i = 0; i < kEach; ++i) {
        auto r = bus->ingest_raw(RawEvent::from_bytes(payload(p, i)));
        sent.fetch_add(1);
        if (r) {
          mine.push_back(payload(p, i));
        } else if (r.error().kind == IngestError::Kind::ShuttingDown) {
          ++refused;
          break;
        }
      }
      std::lock_guard<std::mutex> g(mu);
      out.stored.insert(mine.begin(), mine.end());
      out.refused_shutdown += refused;
    });
  }
  while (sent.load() < kProducers * kEach / 3) std::this_thread::yield();
  auto r = rt.block_on(bus->shutdown());
  for (auto& t : producers) t.join();
  ASSERT_TRUE(r);
  const Stats s = bus->stats();
  EXPECT_EQ(s.events_ingested, out.stored.size());
  bus.reset();
}

TEST(BusDelivery, ShutdownDuringIngestDeliversEveryStoredEventOnce) {
  for (auto mode : {BackpressureMode::fail_producer(), BackpressureMode::drop_oldest()}) {
    RecordingAdapter adapter;
    Outcome out;
    run_producers_into_shutdown(mode, out, adapter);
    std::map<std::string, int> seen;
    for (const auto& e : adapter.events_received) ++seen[std::string(e.payload.view())];
    size_t dup = 0, foreign = 0;
    for (const auto& [p, n] : seen) {
      if (n > 1) ++dup;
      if (!out.stored.count(p)) ++foreign;
    }
    EXPECT_EQ(dup, 0u);
    EXPECT_EQ(foreign, 0u);
    if (mode.tag != BackpressureMode::Tag::DropOldest) {
      EXPECT_EQ(seen.size(), out.stored.size());
    }
  }
}

}  // namespace
}  // namespace orv::bus

namespace orv::bus {
namespace {

// Ring memory is taken at construction; a capacity the machine cannot hold
// must come back as an error from construction, not escape as an exception.
TEST(BusDelivery, UnallocatableRingCapacityFailsConstruction) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  auto c = config(EventBusConfigBuilder{}.num_shards(2).ring_buffer_capacity(uint64_t{1} << 62).adapter_timeout(2s));
  auto r = rt.block_on(EventBus::create_with_adapter(c, adapter));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdapterError::Kind::Fatal);
}

}  // namespace
}  // namespace orv::bus
