// The greedy cache on its own: configuration checks and texts, scope and
// local tags, the metrics text byte for byte, the blob-pull verdict and the
// reference registry, and admission through observe_event on a real Redex
// manager (caps, eviction order, bandwidth, overload).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "blob/blob_ref.h"
#include "bus/test_support.h"
#include "common/async_oneshot.h"
#include "greedy/config.h"
#include "greedy/metrics.h"
#include "greedy/prefetch_test_support.h"
#include "greedy/runtime.h"
#include "greedy/wiring.h"
#include "redex/manager.h"

namespace orv::greedy {
namespace {

using namespace std::chrono_literals;
using behavior::CapabilitySet;
using bus::testing::eventually;
using orv::testing::TestRuntime;

// Each text goes through insert_parsed one by one, while the metadata is assigned as a whole.
// Calling tags({}, {{"intent", "x"}}) therefore gives a set with metadata and no tags.
CapabilitySet tags(std::initializer_list<std::string_view> texts,
                   std::initializer_list<std::pair<const std::string, std::string>> md = {}) {
  CapabilitySet s;
  for (auto t : texts) s.insert_parsed(std::string(t));
  s.metadata() = CapabilitySet::Metadata(md);
  return s;
}

// Each case edits a fresh default config, so one that sets a single field also relies on the
// defaults of the others. The total cap case shows this: it names only 104857599, and the text
// quotes the default per-channel cap, 104857600. Changing a default means changing these texts.
TEST(GreedyConfig, ChecksInOrderWithTheirTexts) {
  struct Case {
    std::function<void(GreedyConfig&)> edit;
    std::string text;  // empty: accepted
  };
  // NaN compares false with everything, so a check written only as "x <= 0 or x > 1" would let it
  // through. It needs a case apart from the infinity.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Both sides of each limit are covered: 1048575 fails and 1048576 passes, and a total cap equal
  // to the per-channel cap passes. The smallest subnormal float is refused although it is above
  // zero, and its text is written out in full decimals, without an exponent. The last two cases
  // straddle 2^61 - 1 for the observer cap.
  const std::vector<Case> cases = {
      {[](GreedyConfig&) {}, ""},
      {[](GreedyConfig& c) { c.per_channel_cap_bytes = 1048575; },
       "greedy per_channel_cap_bytes 1048575 below minimum 1048576"},
      {[](GreedyConfig& c) { c.per_channel_cap_bytes = 1048576; }, ""},
      {[](GreedyConfig& c) { c.total_cap_bytes = 104857599; },
       "greedy total_cap_bytes 104857599 must be \xE2\x89\xA5 per_channel_cap_bytes 104857600"},
      {[](GreedyConfig& c) { c.total_cap_bytes = c.per_channel_cap_bytes; }, ""},
      // The per-channel check comes first.
      {[](GreedyConfig& c) { c.per_channel_cap_bytes = 5; c.total_cap_bytes = 1; },
       "greedy per_channel_cap_bytes 5 below minimum 1048576"},
      {[](GreedyConfig& c) { c.bandwidth_budget_fraction = 1.0f; }, ""},
      {[](GreedyConfig& c) { c.bandwidth_budget_fraction = 0.0f; },
       "greedy bandwidth_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
      {[](GreedyConfig& c) { c.bandwidth_budget_fraction = -0.5f; },
       "greedy bandwidth_budget_fraction -0.5 outside (0.0, 1.0] or non-finite"},
      {[](GreedyConfig& c) { c.bandwidth_budget_fraction = 1.5f; },
       "greedy bandwidth_budget_fraction 1.5 outside (0.0, 1.0] or non-finite"},
      {[&](GreedyConfig& c) { c.bandwidth_budget_fraction = nan; },
       "greedy bandwidth_budget_fraction NaN outside (0.0, 1.0] or non-finite"},
      {[&](GreedyConfig& c) { c.bandwidth_budget_fraction = inf; },
       "greedy bandwidth_budget_fraction inf outside (0.0, 1.0] or non-finite"},
      {[](GreedyConfig& c) { c.bandwidth_budget_fraction = std::numeric_limits<float>::denorm_min(); },
       "greedy bandwidth_budget_fraction 0.000000000000000000000000000000000000000000001 outside (0.0, 1.0] or "
       "non-finite"},
      {[](GreedyConfig& c) { c.proximity_max_rtt = 0ms; }, "greedy proximity_max_rtt must be non-zero"},
      {[](GreedyConfig& c) { c.proximity_max_rtt = 1ms; }, ""},
      {[](GreedyConfig& c) { c.observer_inflight_cap = kMaxObserverInflightCap; }, ""},
      {[](GreedyConfig& c) { c.observer_inflight_cap = kMaxObserverInflightCap + 1; },
       "greedy observer_inflight_cap 2305843009213693952 above maximum 2305843009213693951"},
  };
  // A refused config must match the whole message, since operators read it. ASSERT stops at the
  // first case wrongly accepted, because r.error() has nothing to give there.
  for (size_t i = 0; i < cases.size(); ++i) {
    GreedyConfig c;
    cases[i].edit(c);
    auto r = c.validate();
    if (cases[i].text.empty()) {
      EXPECT_TRUE(r) << i << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().message, cases[i].text) << i;
    }
  }
}

// Mode names must match exactly, case included, so "Strict" is refused while "strict" parses. The
// refusal text lists the accepted names in a fixed order.
TEST(GreedyConfig, ModeNamesAndTheirRefusals) {
  EXPECT_EQ(parse_intent_match("strict"), IntentMatch::Strict);
  EXPECT_EQ(parse_intent_match("any_of_local_capabilities"), IntentMatch::AnyOfLocalCapabilities);
  EXPECT_EQ(parse_intent_match("disabled"), IntentMatch::Disabled);
  EXPECT_FALSE(parse_intent_match("Strict"));
  EXPECT_EQ(parse_colocation_policy("strict_required"), ColocationPolicy::StrictRequired);
  EXPECT_FALSE(parse_colocation_policy(""));
  EXPECT_EQ(unknown_intent_match_text("Strict"),
            "greedy intent_match \"Strict\" unknown (expected disabled, any_of_local_capabilities, strict)");
  // The refused input is quoted back with escapes: a quote and a backslash each get a backslash,
  // and the control bytes 0x0a and 0x7f become \x0a and \x7f. Hostile or broken input thus cannot
  // split the message over lines.
  EXPECT_EQ(unknown_colocation_policy_text("a\"b\\c\n\x7f"),
            "greedy colocation_policy \"a\\\"b\\\\c\\x0a\\x7f\" unknown (expected ignore, soft_preference, "
            "strict_required)");
}

// Scope names ignore case, unlike the mode names above, but must still match as whole words:
// "regions" is refused.
TEST(GreedyConfig, ScopesAndLocalTags) {
  for (auto t : {"Region", "REGION", "region"}) EXPECT_EQ(parse_greedy_scope(t), GreedyScope::Region) << t;
  EXPECT_FALSE(parse_greedy_scope("regions"));
  EXPECT_FALSE(parse_greedy_scope(""));
  EXPECT_EQ(parse_greedy_scope("node"), GreedyScope::Node);

  // With no tags the node stays out of greedy caching: not enabled, the widest scope, and
  // proximity 0.
  auto empty = greedy_local_tags(CapabilitySet{}.tags());
  EXPECT_FALSE(empty.enabled);
  EXPECT_EQ(empty.scope, GreedyScope::Mesh);
  EXPECT_EQ(empty.proximity, 0);
  struct Case {
    std::string tag;
    uint8_t proximity;
  };
  // The value has to fit in a uint8_t. 256 and -1 fall outside it and a lone "+" has no digits, so
  // all three read as 0, just like a missing tag; 255 is the largest accepted, and a leading plus
  // before digits is allowed.
  for (const auto& c : std::vector<Case>{{"duzarirad.greedy.proximity=256", 0},
                                         {"duzarirad.greedy.proximity=-1", 0},
                                         {"duzarirad.greedy.proximity=+", 0},
                                         {"duzarirad.greedy.proximity=+7", 7},
                                         {"duzarirad.greedy.proximity=255", 255}}) {
    EXPECT_EQ(greedy_local_tags(tags({c.tag}).tags()).proximity, c.proximity) << c.tag;
  }
  auto set = greedy_local_tags(tags({"duzarirad.greedy.enabled", "duzarirad.greedy.scope=Zone"}).tags());
  EXPECT_TRUE(set.enabled);
  EXPECT_EQ(set.scope, GreedyScope::Zone);
  // An unknown scope name is not an error here; it falls back to Mesh, the same value as no scope
  // tag.
  EXPECT_EQ(greedy_local_tags(tags({"duzarirad.greedy.scope=far"}).tags()).scope, GreedyScope::Mesh);
  // Only the duzarirad axis counts.
  EXPECT_FALSE(greedy_local_tags(tags({"hardware.greedy.enabled"}).tags()).enabled);
}

// Checks which tags satisfy each intent class. The admission tests further down lean on the
// cpu-bound numbers, so a change to the table can move their results too.
TEST(GreedyConfig, IntentTableOrderAndRequirements) {
  auto table = GreedyConfig::default_intent_table();
  std::vector<std::string> names;
  for (const auto& [n, _] : table) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"cpu-bound", "inference", "ml-training", "sensor-telemetry"}));
  // A class holds only if every one of its requirements does; the first that fails decides. The
  // at() call throws for an unknown class, so a misspelt name fails the test instead of passing as
  // "no requirements".
  auto holds = [&](const std::string& cls, const CapabilitySet& s) {
    std::vector<behavior::Tag> list(s.tags().begin(), s.tags().end());
    behavior::PredicateContext ctx{list, s.metadata()};
    for (const auto& r : table.at(cls))
      if (!r.evaluate(ctx)) return false;
    return true;
  };
  // The memory figure is compared as a number with a fraction: 24 passes and 23.5 does not. Plenty
  // of memory alone is not enough, since 80 without the plain hardware.gpu tag fails.
  EXPECT_TRUE(holds("ml-training", tags({"hardware.gpu", "hardware.gpu.vram_gb=24"})));
  EXPECT_FALSE(holds("ml-training", tags({"hardware.gpu", "hardware.gpu.vram_gb=23.5"})));
  EXPECT_FALSE(holds("ml-training", tags({"hardware.gpu.vram_gb=80"})));
  // A software.model tag counts with or without a value.
  EXPECT_TRUE(holds("inference", tags({"hardware.gpu", "software.model"})));
  EXPECT_TRUE(holds("inference", tags({"hardware.gpu", "software.model=llama"})));
  EXPECT_TRUE(holds("cpu-bound", tags({"hardware.cpu_cores=4"})));
  EXPECT_FALSE(holds("cpu-bound", tags({"hardware.cpu_cores=3"})));
  // The axis is part of the match, so a camera listed under hardware does not make a sensor node.
  EXPECT_TRUE(holds("sensor-telemetry", tags({"devices.camera"})));
  EXPECT_FALSE(holds("sensor-telemetry", tags({"hardware.camera"})));
}

// Expected text when no channel is tracked. The four per-channel families still print their HELP
// and TYPE lines, with no samples. The sample values run from 1 to 17 in the order of the output,
// so a swapped or skipped counter shows up as a wrong number.
constexpr std::string_view kEmptyText =
    "# HELP duzarirad_greedy_cache_hits_total Cumulative greedy-cache hits \xE2\x80\x94 substrate read resolved to "
    "a cached holder.\n"
    "# TYPE duzarirad_greedy_cache_hits_total counter\n"
    "# HELP duzarirad_greedy_serve_count_total Cumulative reads served from this node's greedy cache.\n"
    "# TYPE duzarirad_greedy_serve_count_total counter\n"
    "# HELP duzarirad_greedy_evictions_total Cumulative greedy-cache evictions under cluster-cap pressure.\n"
    "# TYPE duzarirad_greedy_evictions_total counter\n"
    "# HELP duzarirad_greedy_bytes_resident Current bytes resident in the channel's cache.\n"
    "# TYPE duzarirad_greedy_bytes_resident gauge\n"
    "# HELP duzarirad_greedy_admit_rejected_total Cumulative greedy-cache admission rejections, split by axis.\n"
    "# TYPE duzarirad_greedy_admit_rejected_total counter\n"
    "duzarirad_greedy_admit_rejected_total{reason=\"scope\"} 1\n"
    "duzarirad_greedy_admit_rejected_total{reason=\"intent\"} 2\n"
    "duzarirad_greedy_admit_rejected_total{reason=\"colocation\"} 3\n"
    "duzarirad_greedy_admit_rejected_total{reason=\"capacity\"} 4\n"
    "duzarirad_greedy_admit_rejected_total{reason=\"bandwidth\"} 5\n"
    "# HELP duzarirad_greedy_io_budget_used_bytes Bytes consumed from the greedy I/O token bucket since the last "
    "refill.\n"
    "# TYPE duzarirad_greedy_io_budget_used_bytes gauge\n"
    "duzarirad_greedy_io_budget_used_bytes 6\n"
    "# HELP duzarirad_greedy_observer_dropped_total Cumulative events dropped at the observe_event hot path, split "
    "by reason.\n"
    "# TYPE duzarirad_greedy_observer_dropped_total counter\n"
    "duzarirad_greedy_observer_dropped_total{reason=\"overloaded\"} 7\n"
    "# HELP duzarirad_greedy_gravity_heat_unattributed_total Cumulative gravity note_read bumps skipped because "
    "origin_hash was zero (publisher didn't stamp identity).\n"
    "# TYPE duzarirad_greedy_gravity_heat_unattributed_total counter\n"
    "duzarirad_greedy_gravity_heat_unattributed_total 8\n"
    "# HELP duzarirad_greedy_blob_pulls_admitted_total Cumulative G-1 blob-pull verdicts that returned Admit.\n"
    "# TYPE duzarirad_greedy_blob_pulls_admitted_total counter\n"
    "duzarirad_greedy_blob_pulls_admitted_total 9\n"
    "# HELP duzarirad_greedy_blob_pulls_rejected_total Cumulative G-1 blob-pull rejections, split by reason.\n"
    "# TYPE duzarirad_greedy_blob_pulls_rejected_total counter\n"
    "duzarirad_greedy_blob_pulls_rejected_total{reason=\"no_storage\"} 10\n"
    "duzarirad_greedy_blob_pulls_rejected_total{reason=\"greedy_disabled\"} 11\n"
    "duzarirad_greedy_blob_pulls_rejected_total{reason=\"proximity_zero\"} 12\n"
    "duzarirad_greedy_blob_pulls_rejected_total{reason=\"unhealthy\"} 13\n"
    "duzarirad_greedy_blob_pulls_rejected_total{reason=\"scope_mismatch\"} 14\n"
    "# HELP duzarirad_greedy_blob_prefetches_total Cumulative BlobAdapter::prefetch invocations from the G-1 admit "
    "path, split by outcome.\n"
    "# TYPE duzarirad_greedy_blob_prefetches_total counter\n"
    "duzarirad_greedy_blob_prefetches_total{outcome=\"ok\"} 15\n"
    "duzarirad_greedy_blob_prefetches_total{outcome=\"err\"} 16\n"
    "duzarirad_greedy_blob_prefetches_total{outcome=\"dropped\"} 17\n";

TEST(GreedyMetrics, TextWithoutChannelsByteForByte) {
  GreedyMetrics m;
  // Slot i gets the value i + 1, so slot 0 prints as 1 (scope) and slot 15 as 16 (prefetch
  // errors). The dropped count lives outside the slot array and is set by hand to the next number.
  for (size_t i = 0; i < kCounterCount; ++i) m.counters().add_index(i, i + 1);
  m.counters().prefetches_dropped = 17;
  EXPECT_EQ(prometheus_text(m.collect()), kEmptyText);
}

// Covers three things about channel rows: their order, the escaping of odd names, and the shared
// row that takes over once 1024 names are tracked.
TEST(GreedyMetrics, RowsSortedEscapedAndCappedAt1024Names) {
  GreedyMetrics m;
  // The names are added out of order on purpose: 00a0 comes before 000a here but after it in the
  // text. The third name holds a quote, a backslash and a newline, the characters that must be
  // escaped in a label value.
  m.channel_stats("duzarirad/greedy/00a0")->bytes_resident = 5;
  m.channel_stats("duzarirad/greedy/000a")->evictions = 2;
  m.channel_stats("we\"ird\\na\nme")->cache_hits = 1;
  auto text = prometheus_text(m.collect());
  // One search string spans three lines, so it matches only if the rows stand next to each other
  // in sorted order. Channels with a zero count get a row as well.
  EXPECT_NE(text.find("duzarirad_greedy_evictions_total{channel=\"duzarirad/greedy/000a\"} 2\n"
                      "duzarirad_greedy_evictions_total{channel=\"duzarirad/greedy/00a0\"} 0\n"
                      "duzarirad_greedy_evictions_total{channel=\"we\\\"ird\\\\na\\nme\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("duzarirad_greedy_bytes_resident{channel=\"duzarirad/greedy/00a0\"} 5\n"), std::string::npos);

  GreedyMetrics many;
  // Fills the table exactly to its limit. The next new name, c1024, and any later one share a
  // single overflow entry, and asking for the overflow name directly gives that same entry.
  for (int i = 0; i < 1024; ++i) many.channel_stats("c" + std::to_string(i));
  auto over = many.channel_stats("c1024");
  EXPECT_EQ(over, many.channel_stats("c9999"));
  EXPECT_EQ(over, many.channel_stats(std::string(kOverflowChannel)));
  // Names tracked before the limit was reached keep their own entry afterwards.
  EXPECT_EQ(many.channel_stats("c5"), many.find("c5"));
  // 1024 real names plus the overflow entry, which is counted too.
  EXPECT_EQ(many.tracked(), 1025u);
  over->cache_hits = 3;
  EXPECT_NE(prometheus_text(many.collect()).find("duzarirad_greedy_cache_hits_total{channel=\"__overflow__\"} 3\n"),
            std::string::npos);
}

TEST(GreedyBlobPath, Verdicts) {
  // Holds the three tags a node needs before it pulls blobs. The first cases leave out one at a
  // time to reach one refusal each; the later ones start from the full set and vary the scopes.
  const std::initializer_list<std::string_view> full = {"duzarirad.blob.storage", "duzarirad.greedy.enabled",
                                                        "duzarirad.greedy.proximity=3"};
  struct Case {
    CapabilitySet local, publisher;
    BlobPullVerdict verdict;
  };
  // Adds tags to the full set, so a case differs from an admitted node only by what it names.
  auto with = [&](std::initializer_list<std::string_view> extra) {
    CapabilitySet s = tags(full);
    for (auto t : extra) s.insert_parsed(std::string(t));
    return s;
  };
  // For the scope cases the publisher carries two scopes, greedy and gravity, and a missing one
  // does not restrict. A local zone refuses a publisher only when both of its scopes are narrower:
  // node with node gives ScopeMismatch, but node with the other one unset is admitted. Equal
  // scopes pass, and a local mesh scope admits even node with node.
  const std::vector<Case> cases = {
      {tags({"duzarirad.greedy.enabled", "duzarirad.greedy.proximity=3"}), {}, BlobPullVerdict::NoStorage},
      {tags({"duzarirad.blob.storage", "duzarirad.greedy.proximity=3"}), {}, BlobPullVerdict::GreedyDisabled},
      {tags({"duzarirad.blob.storage", "duzarirad.greedy.enabled"}), {}, BlobPullVerdict::ProximityZero},
      {tags({"duzarirad.blob.storage", "duzarirad.greedy.enabled", "duzarirad.greedy.proximity=0"}), {},
       BlobPullVerdict::ProximityZero},
      {with({"duzarirad:blob-storage-unhealthy"}), {}, BlobPullVerdict::Unhealthy},
      {with({}), {}, BlobPullVerdict::Admit},
      {with({"duzarirad.greedy.scope=zone"}), {}, BlobPullVerdict::Admit},
      {with({"duzarirad.greedy.scope=zone"}), tags({"duzarirad.greedy.scope=node", "duzarirad.gravity.scope=node"}),
       BlobPullVerdict::ScopeMismatch},
      {with({"duzarirad.greedy.scope=zone"}), tags({"duzarirad.greedy.scope=node"}), BlobPullVerdict::Admit},
      {with({"duzarirad.greedy.scope=zone"}), tags({"duzarirad.gravity.scope=node"}), BlobPullVerdict::Admit},
      {with({"duzarirad.greedy.scope=region"}), tags({"duzarirad.greedy.scope=zone", "duzarirad.gravity.scope=node"}),
       BlobPullVerdict::ScopeMismatch},
      {with({"duzarirad.greedy.scope=region"}), tags({"duzarirad.greedy.scope=zone"}), BlobPullVerdict::Admit},
      {with({"duzarirad.greedy.scope=node"}), tags({"duzarirad.greedy.scope=node", "duzarirad.gravity.scope=node"}),
       BlobPullVerdict::Admit},
      {with({"duzarirad.greedy.scope=mesh"}), tags({"duzarirad.greedy.scope=node", "duzarirad.gravity.scope=node"}),
       BlobPullVerdict::Admit},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(blob_pull_verdict(cases[i].local.tags(), cases[i].publisher.tags()), cases[i].verdict) << i;
}

// Counts follow acquire and release, and stop at zero instead of wrapping around.
TEST(GreedyBlobPath, RegistryCountsSaturateAndRelease) {
  BlobReferenceRegistry r;
  BlobHash h{};
  h[0] = 1;
  // The early release must not create an entry either, as the next line checks.
  r.release(h, 5);  // nothing to release
  EXPECT_FALSE(r.get(h));
  r.acquire(h, 10);
  r.acquire(h, 20);
  EXPECT_EQ(r.get(h)->count, 2u);
  EXPECT_EQ(r.get(h)->first_seen_ms, 10u);
  EXPECT_EQ(r.get(h)->last_seen_ms, 20u);
  // Three releases meet a count of 2, so it goes 1, 0, 0. The entry stays after reaching zero, and
  // the surplus release still moves last_seen_ms to 32.
  r.release(h, 30);
  r.release(h, 31);
  r.release(h, 32);
  EXPECT_EQ(r.get(h)->count, 0u);
  EXPECT_EQ(r.get(h)->last_seen_ms, 32u);
}

// A chain sink that records and can hold announcements until released.
struct RecordingChains : ChainTagSink {
  // Guards the log and the gate, because announcements run on the runtime while the test thread
  // reads the log.
  std::mutex mu;
  std::vector<std::string> log;
  // Empty means announcements do not wait. A test that wants them held sets it before offering its
  // first event.
  std::optional<OneShot<int>> gate;
  asio::awaitable<void> announce_chain(uint64_t origin, uint64_t n) override {
    // The gate is copied out under the lock and awaited after the lock is gone. Waiting with the
    // mutex held would block snapshot(), which the overload test calls while an announcement is
    // held.
    std::optional<OneShot<int>> g;
    {
      std::lock_guard l(mu);
      // Logged before the wait, so a test can see that an announcement has begun while it is still
      // held back. The entry reads "+origin:n", for example "+101:0".
      log.push_back("+" + std::to_string(origin) + ":" + std::to_string(n));
      g = gate;
    }
    if (g) (void)co_await g->wait();
  }
  asio::awaitable<void> withdraw_chain(uint64_t origin) override {
    std::lock_guard l(mu);
    log.push_back("-" + std::to_string(origin));
    // The co_return is what makes this function a coroutine; without it the body would have no
    // awaitable to return.
    co_return;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return log;
  }
};

// Wires a GreedyRuntime to a real log manager, a recording sink and a manual clock. Member order
// matters: rt is declared first, so it exists before the others use it and is destroyed after
// them, and g, declared last, drops its reference first.
struct Fixture {
  TestRuntime rt;
  // With the runtime the faces give their managers, so a cached channel's
  // retention acts as it does there.
  std::shared_ptr<redex::Redex> redex = [this] {
    redex::RedexOptions o;
    // The lambda holds a pointer to this Fixture, so a Fixture has to stay at one address while
    // the manager lives.
    o.runtime = [this]() -> Runtime& { return rt.runtime(); };
    return std::make_shared<redex::Redex>(std::move(o));
  }();
  std::shared_ptr<RecordingChains> chains = std::make_shared<RecordingChains>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<GreedyRuntime> g;

  // With no second argument the local view is empty. Under the default intent mode that refuses
  // every event, which is why most tests start from open_config().
  explicit Fixture(GreedyConfig c, CapabilitySet local = {}) {
    GreedyRuntime::Parts p;
    p.config = std::move(c);
    p.redex = redex;
    p.chains = chains;
    p.local_view = std::move(local);
    p.intents = GreedyConfig::default_intent_table();
    p.clock = clock;
    p.fallback_runtime = &rt.runtime();
    g = std::make_shared<GreedyRuntime>(std::move(p));
  }
  // Offers one event from this thread (off the runtime: the fallback runs it).
  void offer(uint16_t key, uint64_t origin, CapabilitySet publisher, size_t bytes, uint8_t fill = 'x') {
    std::vector<uint8_t> payload(bytes, fill);
    g->observe_event(key, origin, std::make_shared<const CapabilitySet>(std::move(publisher)),
                     wire::SharedBytes::copy_of(std::span<const uint8_t>(payload)));
  }
  // Sends the bytes as given, for payloads whose content matters, such as encoded blob references.
  void offer_payload(uint16_t key, uint64_t origin, std::vector<uint8_t> payload, CapabilitySet publisher = {}) {
    g->observe_event(key, origin, std::make_shared<const CapabilitySet>(std::move(publisher)),
                     wire::SharedBytes::copy_of(std::span<const uint8_t>(payload)));
  }
  // Every task finished: all permits back.
  void settle() {
    // Waiting for the full number of permits covers every event already offered. On a timeout
    // ASSERT_TRUE marks the test as failed but returns only from settle(), so the caller's next
    // lines still run.
    ASSERT_TRUE(eventually([&] { return g->observer_permits_available() == g->config().observer_inflight_cap; }));
  }
  uint64_t counter(Counter c) { return g->counters().get(c); }
  // Opens the log through the manager and not through the cache, so it also counts events of
  // channels that have been evicted. A log that cannot be opened and one that does not exist both
  // count as 0. The name must be valid, since the parse result is used unchecked.
  uint64_t events_in(const std::string& channel) {
    auto f = redex->open_existing(*wire::ChannelName::parse(channel), {});
    return f && *f ? (*f)->len() : 0;
  }
};

// Switches the intent check off so that a test can reach the gate it is about without first
// describing a capable local node.
GreedyConfig open_config() {
  GreedyConfig c;
  c.intent_match = IntentMatch::Disabled;
  return c;
}

// The second event shows whose capabilities count: the publisher has 64 cores, yet the event is
// refused because the local view is empty.
TEST(GreedyAdmission, EmptyLocalViewRejectsEveryEventForIntent) {
  Fixture f(GreedyConfig{});
  f.offer(1, 7, {}, 10);
  f.offer(2, 7, tags({"hardware.cpu_cores=64"}), 10);
  f.settle();
  EXPECT_EQ(f.counter(Counter::RejectedIntent), 2u);
  EXPECT_EQ(f.g->cached_channel_count(), 0u);
  // With a local view that holds a class, the same event is admitted.
  f.g->set_local_view(tags({"hardware.cpu_cores=8"}));
  f.offer(1, 7, {}, 10);
  f.settle();
  EXPECT_EQ(f.g->cached_channels(), std::vector<std::string>{"duzarirad/greedy/0001"});
}

// Neither a different case ("EU") nor a longer name ("eu-west") matches "eu", and a publisher
// without a scope tag is refused as well once the config lists scopes.
TEST(GreedyAdmission, ScopesMatchByteForByte) {
  auto c = open_config();
  c.scopes = {"eu"};
  Fixture f(c);
  f.offer(1, 7, tags({"scope:EU"}), 10);
  f.offer(2, 7, tags({"scope:eu-west"}), 10);
  f.offer(3, 7, {}, 10);
  f.settle();
  EXPECT_EQ(f.counter(Counter::RejectedScope), 3u);
  f.offer(4, 7, tags({"scope:eu"}), 10);
  f.settle();
  // The count is still 3, so the fourth event passed the scope check.
  EXPECT_EQ(f.counter(Counter::RejectedScope), 3u);
  EXPECT_EQ(f.g->cached_channels(), std::vector<std::string>{"duzarirad/greedy/0004"});
}

// Strict mode looks up the one class the publisher names. The local node has 2 cores and fails
// cpu-bound, so event 1 is refused. A class missing from the table and no class at all put no
// demand on the node, so events 2 and 3 are admitted.
TEST(GreedyAdmission, StrictIntentReadsThePublishersClass) {
  auto c = open_config();
  c.intent_match = IntentMatch::Strict;
  Fixture f(c, tags({"hardware.cpu_cores=2"}));
  f.offer(1, 7, tags({}, {{"intent", "cpu-bound"}}), 10);  // the local node cannot
  f.offer(2, 7, tags({}, {{"intent", "unknown-class"}}), 10);
  f.offer(3, 7, {}, 10);
  f.settle();
  EXPECT_EQ(f.counter(Counter::RejectedIntent), 1u);
  EXPECT_EQ(f.g->cached_channel_count(), 2u);
}

// The wanted origin is read as hexadecimal, with either case, a leading plus and extra leading
// zeros allowed. It must already have a cached channel here when the check is strict.
TEST(GreedyAdmission, Colocation) {
  auto c = open_config();
  c.colocation_policy = ColocationPolicy::StrictRequired;
  Fixture f(c);
  f.offer(1, 0xabc, {}, 10);  // makes origin abc resident
  // Needed before the next offers: they run as separate tasks, and each looks for origin abc among
  // the channels already cached.
  f.settle();
  f.offer(2, 5, tags({}, {{"colocate-with", "0"}}), 10);
  f.offer(3, 5, tags({}, {{"colocate-with", "+ABC"}}), 10);
  f.offer(4, 5, tags({}, {{"colocate-with", "def"}}), 10);
  f.offer(5, 5, tags({}, {{"colocate-with", "0000000000000000000abc"}}), 10);
  f.offer(6, 5, tags({}, {{"colocate-with", "10000000000000000"}}), 10);  // overflows
  f.settle();
  // Refused are "0", "def" and the 17-digit value, which does not fit in 64 bits. "+ABC" and the
  // zero-padded form both read as abc, so channels 3 and 5 join channel 1.
  EXPECT_EQ(f.counter(Counter::RejectedColocation), 3u);
  EXPECT_EQ(f.g->cached_channel_count(), 3u);

  auto soft = open_config();
  // Under the default policy the plain key is only a preference, while the colocate-with-strict
  // key still binds: abc passes and def is refused.
  Fixture s(soft);
  s.offer(1, 0xabc, {}, 10);
  s.settle();
  s.offer(2, 5, tags({}, {{"colocate-with", "def"}}), 10);         // soft: never refused
  s.offer(3, 5, tags({}, {{"colocate-with-strict", "abc"}}), 10);  // resident
  s.offer(4, 5, tags({}, {{"colocate-with-strict", "def"}}), 10);  // not resident
  s.settle();
  EXPECT_EQ(s.counter(Counter::RejectedColocation), 1u);
  EXPECT_EQ(s.g->cached_channel_count(), 3u);
}

// Calls the bucket directly with chosen times first, then through events. The rate is 1000 bytes
// per second times a fraction of 1.0, so a full bucket holds 1000.
TEST(GreedyAdmission, TokenBucketOfOneThousandBytesPerSecond) {
  auto c = open_config();
  c.nic_peak_bytes_per_s = 1000;
  c.bandwidth_budget_fraction = 1.0f;
  Fixture f(c);
  const uint64_t t0 = f.clock->monotonic_ns();
  // Leaves 400 bytes, so the second request for 600 fails half a millisecond later. A request for
  // 0 bytes passes whatever is left.
  EXPECT_TRUE(f.g->take_bandwidth(600, t0));
  EXPECT_FALSE(f.g->take_bandwidth(600, t0 + 500'000));  // same millisecond
  EXPECT_TRUE(f.g->take_bandwidth(0, t0 + 500'000));
  // 5000 bytes: larger than the bucket, only through a full one.
  EXPECT_FALSE(f.g->take_bandwidth(5000, t0 + 1'000'000));
  // Two seconds refill the bucket to the brim, which lets the oversized request through. It
  // empties the bucket, so even 1 byte is refused at the same instant.
  EXPECT_TRUE(f.g->take_bandwidth(5000, t0 + 2'000'000'000));
  EXPECT_FALSE(f.g->take_bandwidth(1, t0 + 2'000'000'000));

  // Through the observer: the clock stands still, so both tasks start in
  // the same instant.
  Fixture o(c);
  // Whichever of the two 600-byte events runs first takes the tokens and the other is refused, so
  // the counts hold for either order. The empty event needs none and is cached.
  o.offer(1, 7, {}, 600);
  o.offer(2, 7, {}, 600);
  o.offer(3, 7, {}, 0);
  o.settle();
  EXPECT_EQ(o.counter(Counter::RejectedBandwidth), 1u);
  EXPECT_EQ(o.g->cached_channel_count(), 2u);
}

// When the total goes over the cap, the channel admitted first is evicted, however recently it was
// used.
TEST(GreedyAdmission, TotalCapEvictsInAdmissionOrder) {
  auto c = open_config();
  c.per_channel_cap_bytes = 1048576;
  c.total_cap_bytes = 1048576;
  Fixture f(c);
  // Two parts fit under the cap of 1,048,576 and three do not, so each further part forces one
  // eviction.
  const size_t part = 400'000;
  f.offer(0x10, 101, {}, part);
  // Each offer is settled before the next one. Otherwise the tasks could run in any order, and so
  // would the admissions this test depends on.
  f.settle();
  f.offer(0x20, 102, {}, part);
  f.settle();
  f.offer(0x10, 101, {}, 10);  // a later event does not refresh the stamp
  f.settle();
  // Two entries for three events: a channel is announced when it is admitted, not for each event.
  EXPECT_EQ(f.chains->snapshot(), (std::vector<std::string>{"+101:0", "+102:0"}));
  f.offer(0x30, 103, {}, part);  // 1,200,010 > cap: 0010 goes
  f.settle();
  EXPECT_EQ(f.g->cached_channels(), (std::vector<std::string>{"duzarirad/greedy/0020", "duzarirad/greedy/0030"}));
  // Evicting 0010 frees 400,010 bytes, its first event and the later small one, which leaves
  // 800,000.
  EXPECT_EQ(f.g->total_bytes(), 2 * part);
  // The newcomer's announcement is logged before the evicted origin is withdrawn.
  EXPECT_EQ(f.chains->snapshot(), (std::vector<std::string>{"+101:0", "+102:0", "+103:0", "-101"}));
  // The stats entry outlives the channel: its eviction counter moves to 1 while its resident bytes
  // drop to 0.
  auto evicted = f.g->metrics().find("duzarirad/greedy/0010");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->evictions.load(), 1u);
  EXPECT_EQ(evicted->bytes_resident.load(), 0u);
  EXPECT_EQ(f.g->metrics().find("duzarirad/greedy/0030")->bytes_resident.load(), part);
  // The evicted channel's log stays with the manager; seen again, it is
  // admitted anew at the back.
  EXPECT_EQ(f.events_in("duzarirad/greedy/0010"), 2u);
  f.offer(0x10, 101, {}, 10);
  f.settle();
  EXPECT_EQ(f.g->cached_channels(), (std::vector<std::string>{"duzarirad/greedy/0020", "duzarirad/greedy/0030",
                                                             "duzarirad/greedy/0010"}));
  // Two old events plus the new one: being admitted again continues the existing log.
  EXPECT_EQ(f.events_in("duzarirad/greedy/0010"), 3u);
  // Origin 0 is neither announced nor withdrawn.
  f.offer(0x40, 0, {}, part);
  f.settle();
  auto log = f.chains->snapshot();
  EXPECT_EQ(std::count(log.begin(), log.end(), "+0:0"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "-0"), 0);
  // The 400,000 bytes of 0040 bring the total to 1,200,010 again. The front of the queue is now
  // 0020, whose origin 102 is withdrawn.
  EXPECT_EQ(log.back(), "-102");
}

TEST(GreedyAdmission, ACachedChannelsLogIsBoundedByItsRetention) {
  // The cache opens its channels with its per-channel cap as their byte
  // retention: the log drops its oldest events rather than grow with every
  // event observed (the manager keeps the log, cached or not).
  auto c = open_config();
  c.per_channel_cap_bytes = 1048576;
  // Six events add up to 2,400,000 bytes, well below this total, so eviction cannot be what
  // shortens the log.
  c.total_cap_bytes = 4 * 1048576;
  Fixture f(c);
  for (int i = 0; i < 6; ++i) {
    // Each event is filled with its own letter, 'a' to 'f', so the survivors can be told apart
    // below.
    f.offer(0x10, 101, {}, 400'000, uint8_t('a' + i));
    f.settle();
  }
  // Three events of 400,000 bytes exceed 1,048,576 and two do not, so two remain. The check polls
  // because trimming may end later than the event's own task.
  ASSERT_TRUE(eventually([&] { return f.events_in("duzarirad/greedy/0010") == 2; }));
  auto file = f.redex->open_existing(*wire::ChannelName::parse("duzarirad/greedy/0010"), {});
  ASSERT_TRUE(file && *file);
  // Asks for every sequence number ever given out and gets back only what the log still holds, the
  // two newest events, 'e' and 'f'.
  auto kept = (*file)->read_range(0, (*file)->next_seq());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.front().payload.data()[0], uint8_t('e'));
  EXPECT_EQ(kept.back().payload.data()[0], uint8_t('f'));
}

// An origin is withdrawn with its last cached channel, not with its first evicted one. A
// withdrawal too early would hide a chain this node still holds.
TEST(GreedyAdmission, ChainStaysAnnouncedWhileAnotherChannelOfItsOriginIsCached) {
  auto c = open_config();
  c.per_channel_cap_bytes = 1048576;
  c.total_cap_bytes = 1048576;
  Fixture f(c);
  f.offer(1, 55, {}, 400'000);
  f.settle();
  f.offer(2, 55, {}, 400'000);
  f.settle();
  f.offer(3, 66, {}, 400'000);  // evicts channel 1; origin 55 still held by 2
  f.settle();
  // Every admitted channel announces its origin, even when another channel of the same origin did
  // so before. No "-55" appears yet.
  EXPECT_EQ(f.chains->snapshot(), (std::vector<std::string>{"+55:0", "+55:0", "+66:0"}));
  f.offer(4, 66, {}, 400'000);  // evicts channel 2: the last of 55
  f.settle();
  EXPECT_EQ(f.chains->snapshot(), (std::vector<std::string>{"+55:0", "+55:0", "+66:0", "+66:0", "-55"}));
}

// With a single permit, one task stuck in its announcement is enough to fill the observer.
TEST(GreedyAdmission, OverloadedObserverDropsAndCounts) {
  auto c = open_config();
  c.observer_inflight_cap = 1;
  Fixture f(c);
  OneShot<int> gate;
  // The sink keeps its own copy, and setting the local object further down still releases the
  // waiting announcement.
  f.chains->gate = gate;
  f.offer(1, 9, {}, 10);  // a new admission: waits in announce_chain
  // The log entry proves that the first task is running and holds the permit. Without this wait
  // the permit check would race with the task.
  ASSERT_TRUE(eventually([&] { return f.chains->snapshot().size() == 1; }));
  EXPECT_EQ(f.g->observer_permits_available(), 0u);
  f.offer(2, 9, {}, 10);
  // Read straight after the offer, with no settle(): the drop is decided inside observe_event
  // itself. Calling settle() here would time out, since the first task is still held.
  EXPECT_EQ(f.counter(Counter::ObserverDroppedOverloaded), 1u);
  gate.set(1);
  f.settle();
  // The dropped event leaves nothing behind: it is not queued for later, so only channel 1 is
  // cached.
  EXPECT_EQ(f.g->cached_channel_count(), 1u);
  EXPECT_NE(f.g->prometheus_text().find("duzarirad_greedy_observer_dropped_total{reason=\"overloaded\"} 1\n"),
            std::string::npos);
}

// The key is written as four lowercase hex digits with leading zeros, so names have equal length
// and sort in key order.
TEST(GreedyAdmission, ChannelNames) {
  EXPECT_EQ(cache_channel_name(0), "duzarirad/greedy/0000");
  EXPECT_EQ(cache_channel_name(0xa3), "duzarirad/greedy/00a3");
  EXPECT_EQ(cache_channel_name(0xffff), "duzarirad/greedy/ffff");
}

// An adapter whose prefetch waits until released, counting calls.
struct SlowAdapter : testing::PrefetchOnlyAdapter {
  SlowAdapter() : PrefetchOnlyAdapter("slow") {}
  OneShot<int> gate;
  // Atomic, because prefetches raise it on the runtime while the test thread reads it.
  std::atomic<int> calls{0};
  asio::awaitable<Result<void, blob::BlobError>> prefetch(const blob::BlobRef&) override {
    ++calls;
    (void)co_await gate.wait();
    // Reports success whatever the wait gave, so every call that ends counts as ok.
    co_return Result<void, blob::BlobError>{};
  }
};

// Encodes a reference whose hash is one repeated byte, so different seeds give different hashes.
std::vector<uint8_t> small_ref(uint8_t seed) {
  blob::Hash h{};
  h.fill(seed);
  return blob::BlobRef::small("mesh://x", h, 10).encode();
}

// More references arrive than there are prefetch slots. Each is judged and recorded, but only
// those that find a free slot reach the adapter.
TEST(GreedyBlobPath, PrefetchesAreBoundedAndReferencesRecorded) {
  auto c = open_config();
  Fixture f(c, tags({"duzarirad.blob.storage", "duzarirad.greedy.enabled", "duzarirad.greedy.proximity=1"}));
  auto adapter = std::make_shared<SlowAdapter>();
  auto registry = std::make_shared<BlobReferenceRegistry>();
  f.g->attach_blob_adapter(adapter);
  f.g->attach_blob_registry(registry);
  // Bandwidth: enough for all of them.
  const uint64_t n = kMaxPrefetchesInFlight + 5;
  for (uint64_t i = 0; i < n; ++i) f.offer_payload(1, 7, small_ref(uint8_t(i)));
  // Succeeds although every prefetch is still held at the gate, so prefetches do not keep observer
  // permits. Slow storage therefore cannot use them up.
  f.settle();
  // Admitted counts verdicts, not started prefetches, so it includes the five that found no slot.
  EXPECT_EQ(f.counter(Counter::BlobPullsAdmitted), n);
  // The admitted prefetches are spawned; each reaches the adapter in its own time.
  EXPECT_TRUE(eventually([&] { return adapter->calls.load() == int(kMaxPrefetchesInFlight); }))
      << adapter->calls.load();
  EXPECT_EQ(f.g->collect_channel_stats().prefetches_dropped, 5u);
  // A reference is recorded even when its prefetch was dropped.
  EXPECT_EQ(registry->size(), n);
  adapter->gate.set(1);
  // One waiter gets the value; the rest see it taken, which is still an end.
  ASSERT_TRUE(eventually([&] { return f.g->prefetches_in_flight() == 0; }));
  // Only prefetches that ran are counted as ok; the five dropped ones were not queued to start
  // later.
  EXPECT_EQ(f.counter(Counter::BlobPrefetchesOk), kMaxPrefetchesInFlight);

  // A publisher that is not the right one for this node: counted by reason.
  Fixture r(c, tags({"duzarirad.blob.storage"}));
  r.offer_payload(1, 7, small_ref(1));
  // A payload that does not decode as a blob reference gets no verdict at all, so it adds to no
  // rejection count.
  r.offer_payload(1, 7, {'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'f'});
  r.settle();
  EXPECT_EQ(r.counter(Counter::BlobPullsAdmitted), 0u);
  // The rejection reasons sit in consecutive slots, with no_storage first, so + 1 selects the
  // second.
  EXPECT_EQ(r.g->counters().values[size_t(Counter::BlobPullsRejectedFirst) + 1].load(), 1u);  // greedy_disabled
}

// Each channel holds one registry reference per distinct hash, for a limited number of hashes. It
// gives a reference back when the hash is pushed out or the channel is evicted.
TEST(GreedyBlobPath, ChannelSetHoldsAtMost8192AndEvictionReleases) {
  auto c = open_config();
  c.per_channel_cap_bytes = 1048576;
  c.total_cap_bytes = 1048576;
  Fixture f(c);
  auto registry = std::make_shared<BlobReferenceRegistry>();
  f.g->attach_blob_registry(registry);
  // A Manifest naming one chunk twice adds it once.
  blob::Hash a{}, b{};
  a.fill(0xA);
  b.fill(0xB);
  auto manifest = blob::BlobRef::manifest(std::vector<blob::ChunkRef>{{a, 4194304}, {b, 4194304}, {a, 4}}, "mesh://m");
  ASSERT_TRUE(manifest);
  f.offer_payload(1, 7, manifest->encode());
  // Makes sure a and b enter the set first; the offers in the loop run as tasks of their own and
  // could otherwise overtake them.
  f.settle();
  EXPECT_EQ(registry->get(a)->count, 1u);
  EXPECT_EQ(registry->get(b)->count, 1u);
  // Filling the channel past its set's limit releases the oldest.
  for (uint32_t i = 0; i < kChannelBlobSetLimit - 1; ++i) {
    blob::Hash h{};
    // The index fills the first four bytes and the last byte is 1, so each hash is new and none
    // equals a or b, whose bytes all repeat.
    std::memcpy(h.data(), &i, 4);
    h[31] = 1;
    f.offer_payload(1, 7, blob::BlobRef::small("mesh://s", h, 1).encode());
    // Lets the tasks catch up now and then. Should the backlog use up the observer permits, events
    // would be dropped, their hashes would not reach the set, and a would not be pushed out.
    if (i % 512 == 0) f.settle();
  }
  f.settle();
  EXPECT_EQ(registry->get(a)->count, 0u);  // the 8193rd hash pushed out the first
  EXPECT_EQ(registry->get(b)->count, 1u);
  // Evicting the channel releases every hash it held.
  f.offer(2, 8, {}, 1048576);
  f.settle();
  EXPECT_EQ(f.g->cached_channels(), std::vector<std::string>{"duzarirad/greedy/0002"});
  // b was still held just before, so this release comes from the eviction.
  EXPECT_EQ(registry->get(b)->count, 0u);
}

}  // namespace
}  // namespace orv::greedy
