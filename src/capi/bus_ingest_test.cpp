#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstdint>
#include <string>

#include "capi/bus_test_support.h"
#include "capi/status.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

using testing::bus_over;
using testing::bytes;
using testing::GatedAdapter;
using testing::poll_text;
using bus::testing::MemoryAdapter;

constexpr ptrdiff_t kIngestTopBit = PTRDIFF_MIN;
// A pointer that is not 128-byte aligned and must never be read.
OrvBusHandle* const kMisaligned = reinterpret_cast<OrvBusHandle*>(uintptr_t{0x40});

class CapiBusIngest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter = std::make_shared<MemoryAdapter>();
    h = bus_over(adapter, 1);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override { EXPECT_EQ(orv_shutdown(h), kOk); }

  // Every payload stored so far, once `n` have reached the adapter.
  std::string stored(size_t n) {
    EXPECT_EQ(orv_flush(h), kOk);
    EXPECT_TRUE(bus::testing::eventually([&] { return adapter->total() == n; }));
    auto out = poll_text(h, R"({"limit":1000})");
    EXPECT_GE(out.status, 0) << out.text;
    return out.text;
  }

  std::shared_ptr<MemoryAdapter> adapter;
  OrvBusHandle* h = nullptr;
};

TEST_F(CapiBusIngest, StatusCodesInTheOrderOfChecks) {
  struct Case {
    const char* name;
    int32_t got;
    int32_t want;
  };
  const char* invalid = "\xFF\xFE";
  const Case cases[] = {
      {"null handle", orv_ingest(nullptr, "{}", 2), kNullArgument},
      {"misaligned handle", orv_ingest(kMisaligned, "{}", 2), kNullArgument},
      {"null text", orv_ingest(h, nullptr, 2), kNullArgument},
      {"negative length", orv_ingest(h, "{}", -1), kInvalidArgument},
      {"top-bit length", orv_ingest(h, "{}", kIngestTopBit), kInvalidArgument},
      {"length before utf-8", orv_ingest(h, invalid, -2), kInvalidArgument},
      {"utf-8 before json", orv_ingest(h, invalid, 2), kNotUtf8},
      {"not json", orv_ingest(h, "{x", 2), kInvalidArgument},
      {"nothing to parse", orv_ingest(h, "{}", 0), kInvalidArgument},
      {"two values", orv_ingest(h, "1 2", 3), kInvalidArgument},
      {"raw null payload", orv_ingest_raw(h, nullptr, 1), kNullArgument},
      {"raw misaligned", orv_ingest_raw(kMisaligned, bytes("x"), 1), kNullArgument},
      {"raw negative", orv_ingest_raw(h, bytes("x"), -1), kInvalidArgument},
      {"raw top bit", orv_ingest_raw(h, bytes("x"), kIngestTopBit), kInvalidArgument},
      {"raw not utf-8", orv_ingest_raw(h, bytes(invalid), 2), kNotUtf8},
      {"raw_ex top bit", orv_ingest_raw_ex(h, bytes("x"), kIngestTopBit, nullptr), kInvalidArgument},
      {"batch null", orv_ingest_batch(h, nullptr), kNullArgument},
      {"batch misaligned", orv_ingest_batch(kMisaligned, "[]"), kNullArgument},
      {"batch not utf-8", orv_ingest_batch(h, invalid), kNotUtf8},
      {"batch object", orv_ingest_batch(h, "{}"), kInvalidArgument},
      {"batch bad json", orv_ingest_batch(h, "[1,"), kInvalidArgument},
      {"raw batch null lens", orv_ingest_raw_batch(h, nullptr, nullptr, 0), kNullArgument},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // None of these stored anything.
  Stats s{};
  ASSERT_EQ(orv_stats_ex(h, &s), kOk);
  EXPECT_EQ(s.events_ingested, 0u);
  EXPECT_EQ(s.events_dropped, 0u);
}

TEST_F(CapiBusIngest, JsonIsStoredCompactWithSortedKeys) {
  const std::string doc = R"({ "b" : 1,  "a" : [1, 2.50, "x"] })";
  ASSERT_EQ(orv_ingest(h, doc.data(), static_cast<ptrdiff_t>(doc.size())), kOk);
  auto text = stored(1);
  EXPECT_EQ(text.substr(0, text.find(",\"next_id\"")), R"({"events":[{"a":[1,2.5,"x"],"b":1}])");
}

TEST_F(CapiBusIngest, RawPayloadsAreStoredByteForByte) {
  ASSERT_EQ(orv_ingest_raw(h, bytes("not json at all"), 15), kOk);
  ASSERT_EQ(orv_ingest_raw(h, bytes("ignored"), 0), kOk);
  auto text = stored(2);
  EXPECT_EQ(text.substr(0, text.find(",\"next_id\"")), R"({"events":["not json at all",""])");
  EXPECT_NE(text.find(R"("count":2,"parse_errors":2})"), std::string::npos) << text;
}

TEST_F(CapiBusIngest, RawExReportsPlacementOnlyOnSuccess) {
  IngestResult r{7, 7};
  ASSERT_EQ(orv_ingest_raw_ex(h, bytes("{}"), 2, &r), kOk);
  EXPECT_EQ(r.shard_id, 0);
  EXPECT_GT(r.timestamp, 0u);
  IngestResult untouched{9, 9};
  EXPECT_EQ(orv_ingest_raw_ex(h, bytes("\xFF"), 1, &untouched), kNotUtf8);
  EXPECT_EQ(untouched.shard_id, 9);
  EXPECT_EQ(untouched.timestamp, 9u);
  EXPECT_EQ(orv_ingest_raw_ex(h, bytes("{}"), 2, nullptr), kOk);
}

TEST_F(CapiBusIngest, BatchesCountWhatWasAccepted) {
  EXPECT_EQ(orv_ingest_batch(h, " [] "), 0);
  EXPECT_EQ(orv_ingest_batch(h, "[1, 2, {\"z\":0,\"y\":1}]"), 3);

  const uint8_t* payloads[4] = {nullptr, bytes("neg"), bytes("\xC3("), bytes("ok")};
  const ptrdiff_t lens[4] = {3, -1, 2, 2};
  EXPECT_EQ(orv_ingest_raw_batch(h, payloads, lens, 4), 1);
  EXPECT_EQ(orv_ingest_raw_batch(h, payloads, nullptr, 0), kNullArgument);
  EXPECT_EQ(orv_ingest_raw_batch(h, nullptr, lens, 0), kNullArgument);
  EXPECT_EQ(orv_ingest_raw_batch(h, payloads, lens, 0), 0);

  auto text = stored(4);
  EXPECT_NE(text.find(R"("count":4,"parse_errors":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"y":1,"z":0})"), std::string::npos) << text;
}

// With the adapter holding every batch, a shard's ring fills up; then the
// backpressure mode decides.
class CapiBusBackpressure : public ::testing::TestWithParam<bool> {};

TEST_P(CapiBusBackpressure, FullRing) {
  const bool fail_producer = GetParam();
  auto adapter = std::make_shared<GatedAdapter>();
  OrvBusHandle* h = bus_over(adapter, 1,
                             fail_producer ? bus::BackpressureMode::fail_producer() : bus::BackpressureMode::drop_oldest());
  ASSERT_NE(h, nullptr);
  if (fail_producer) {
    // The drain task keeps moving chunks out of the ring until the batch
    // channel behind the gated adapter is full; only then does the ring stay
    // full. Keep the ring topped up for a while each round (the drain reads
    // at its own pace), until a round after a pause finds no room at all.
    // A drain that had not run for a while may still take one more chunk
    // before the probe, which then finds room: the ring is refilled and the
    // probe made again. An uncounted refusal would fail every probe.
    Stats before{}, after{};
    int32_t one = kOk, batch = 0;
    for (int probe = 0; probe < 50; ++probe) {
      for (int round = 0; round < 200; ++round) {
        int accepted = 0;
        int32_t st = kOk;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        for (int i = 0; i < 10'000'000 && (st == kOk || std::chrono::steady_clock::now() < until); ++i) {
          st = orv_ingest(h, "1", 1);
          if (st == kOk) ++accepted;
        }
        ASSERT_EQ(st, kNotAccepted);
        if (round > 0 && accepted == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(orv_stats_ex(h, &before), kOk);
      one = orv_ingest(h, "2", 1);
      batch = orv_ingest_batch(h, "[1,2,3,4,5,6,7,8,9,10]");
      ASSERT_EQ(orv_stats_ex(h, &after), kOk);
      if (one == kNotAccepted && batch == 0) break;
    }
    EXPECT_EQ(one, kNotAccepted);
    EXPECT_EQ(batch, 0);
    EXPECT_EQ(after.events_dropped, before.events_dropped + 11);
    EXPECT_EQ(after.events_ingested, before.events_ingested);
  } else {
    // Every event is accepted; refill after each pause until each event of
    // a round pushes an older one out: then the ring is full. The drain may
    // still take one more chunk (until the batch channel behind the gated
    // adapter is full it reads at its own pace), which leaves room for the
    // probe's events: then the ring is refilled and the probe made again.
    // An uncounted loss would fail every probe.
    Stats before{}, after{};
    for (int probe = 0; probe < 50; ++probe) {
      for (int round = 0; round < 200; ++round) {
        Stats a{}, b{};
        ASSERT_EQ(orv_stats_ex(h, &a), kOk);
        for (int i = 0; i < 20'000; ++i) ASSERT_EQ(orv_ingest(h, "1", 1), kOk);
        ASSERT_EQ(orv_stats_ex(h, &b), kOk);
        if (b.events_dropped - a.events_dropped == 20'000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(orv_stats_ex(h, &before), kOk);
      EXPECT_EQ(orv_ingest(h, "2", 1), kOk);
      EXPECT_EQ(orv_ingest_batch(h, "[1,2,3,4,5,6,7,8,9,10]"), 10);
      ASSERT_EQ(orv_stats_ex(h, &after), kOk);
      EXPECT_EQ(after.events_ingested, before.events_ingested + 11);
      if (after.events_dropped == before.events_dropped + 11) break;
    }
    // Each accepted event pushed an older one out, and that loss is counted.
    EXPECT_EQ(after.events_dropped, before.events_dropped + 11);
  }
  adapter->open = true;
  EXPECT_EQ(orv_shutdown(h), kOk);
}

INSTANTIATE_TEST_SUITE_P(Modes, CapiBusBackpressure, ::testing::Values(true, false));

}  // namespace
}  // namespace orv::capi
