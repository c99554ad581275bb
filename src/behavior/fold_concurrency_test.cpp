// Eight threads applying, expiring and searching one capability fold at
// once (run under ThreadSanitizer by scripts/tsan): the counters and the
// index must agree with the entries when they stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "behavior/capability_aggregation.h"
#include "behavior/capability_filter.h"
#include "behavior/fold_expiry.h"

namespace orv::behavior {
namespace {

FoldEnvelope entry_publication(uint64_t publisher, uint64_t generation, uint32_t ttl) {
  CapabilityEntry e;
  e.tags = {"hardware.gpu", "software.model.0.id=m" + std::to_string(publisher % 5),
            "scope:region:r" + std::to_string(publisher % 3)};
  e.region = "r" + std::to_string(publisher % 3);
  e.hardware = HardwareSummary{"nvidia", 1, 16u, 24u};
  e.state = static_cast<EntryState>(publisher % 4);
  FoldEnvelope env;
  env.kind = 1;
  env.publisher = publisher;
  env.generation = generation;
  env.ttl_secs = ttl;
  env.payload = std::move(e);
  return env;
}

TEST(BehaviorFoldConcurrency, ApplyExpireAndSearchTogether) {
  auto clock = std::make_shared<ManualClock>();
  Fold fold(FoldKind::Capability, clock);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> applied{0};
  std::vector<std::thread> threads;

  // Four appliers over overlapping publishers, with short and long lives.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 1; i <= 3000; ++i) {
        const uint64_t publisher = (i * 7 + t) % 400 + 1;
        if (fold.apply(entry_publication(publisher, i, (i % 3 == 0) ? 0 : 30))) applied.fetch_add(1);
      }
    });
  }
  // One sweeper that also moves time on.
  threads.emplace_back([&] {
    while (!stop.load()) {
      clock->advance_ns(200'000'000);
      (void)sweep_expired(fold.core());
    }
  });
  // Three readers: node search, aggregation and capacity ranking.
  threads.emplace_back([&] {
    CapabilityFilter f;
    f.require_gpu = true;
    f.require_models = {"m1", "m2"};
    f.min_memory_gb = 8;
    while (!stop.load()) {
      auto nodes = find_nodes(fold, f);
      EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
      (void)node_tag_set(fold, 7);
    }
  });
  threads.emplace_back([&] {
    GroupBy by_region;
    by_region.kind = GroupBy::Kind::Region;
    Aggregation count;
    while (!stop.load()) EXPECT_TRUE(aggregate(fold, std::nullopt, by_region, count));
  });
  threads.emplace_back([&] {
    CapacityQuery q;
    q.group_by.kind = GroupBy::Kind::State;
    while (!stop.load()) EXPECT_TRUE(capacity_ranking(fold, q, {}));
  });

  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();

  const FoldStats s = fold.stats();
  EXPECT_EQ(applied.load(), 12000u);
  EXPECT_EQ(s.applied, 12000u);
  EXPECT_EQ(s.entries, fold.len());
  EXPECT_EQ(s.inserted - s.expired, s.entries);
  // The index holds exactly the live entries.
  fold.read_indexed([&](const FoldEntries& entries, const CapabilityIndex& index) {
    CapabilityIndexQuery q;
    q.required_tags = {"hardware.gpu"};
    const KeySetRef all = index.query(entries, q);
    EXPECT_EQ(all.get().size(), entries.size());
  });
}

}  // namespace
}  // namespace orv::behavior
