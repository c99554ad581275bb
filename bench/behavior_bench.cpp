// Capabilities, predicates, folds and the load balancer, each beside a
// baseline measured in the same run:
//   predicate evaluation (1,001 nodes)  vs a hand-written function making the same checks
//   FoldHandler::apply_wire             vs raw Ed25519 verification
//   find_nodes (1e3, 1e4, 1e5 entries)  vs a linear scan of the same entries
//   LoadBalancer::select on 32 threads  vs an atomic round-robin counter
//   aggregation walk                    against fold size
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "behavior/capability_aggregation.h"
#include "behavior/capability_filter.h"
#include "behavior/fold.h"
#include "behavior/load_balancer.h"
#include "behavior/predicate.h"
#include "common/crypto.h"

using namespace orv::behavior;

namespace {

// ---------------------------------------------------------------------------
// Predicates: And of 10 Ors of 99 leaves; in every Or only the last leaf
// holds, so every one of the 1,001 nodes is evaluated.

constexpr int kGroups = 10, kLeaves = 99;

// Names the leaf of group g at position j, so group 3, leaf 98 is "k3_98". The predicate tree, the
// tags and metadata, and the keys of the hand-written baseline all take their names from here; if
// one of them spelled keys differently, its lookups would miss.
std::string leaf_key(int g, int j) { return "k" + std::to_string(g) + "_" + std::to_string(j); }

// Holds a predicate tree together with the data it is evaluated against. Even leaves test a
// hardware tag and odd leaves a metadata number, which gives 500 tags and 490 metadata entries
// over the ten groups.
struct PredicateCase {
  // Starts as an empty And and is replaced in the constructor body once the groups are built.
  Predicate predicate = Predicate::all_of({});
  std::vector<Tag> tags;
  CapabilitySet::Metadata metadata;

  PredicateCase() {
    std::vector<Predicate> groups;
    for (int g = 0; g < kGroups; ++g) {
      std::vector<Predicate> leaves;
      for (int j = 0; j < kLeaves; ++j) {
        const std::string k = leaf_key(g, j);
        if (j % 2 == 0) {
          leaves.push_back(Predicate::equals(TagKey{TagAxis::Hardware, k}, "yes"));
        } else {
          leaves.push_back(Predicate::metadata_numeric_at_least(k, 100));
        }
      }
      groups.push_back(Predicate::any_of(std::move(leaves)));
    }
    predicate = Predicate::all_of(std::move(groups));
    // This second pass must follow the same even/odd split as the first, or a leaf would look for
    // its key in the wrong container. The last leaf of a group is j = 98, an even one, so a tag
    // decides each group, while the metadata leaves see "50" and fail the bound of 100.
    for (int g = 0; g < kGroups; ++g) {
      for (int j = 0; j < kLeaves; ++j) {
        const std::string k = leaf_key(g, j);
        const bool last = j == kLeaves - 1;
        if (j % 2 == 0) {
          tags.push_back(*Tag::parse("hardware." + k + "=" + (last ? "yes" : "no")));
        } else {
          metadata[k] = last ? "150" : "50";
        }
      }
    }
  }
};

// Built on the first call and then shared read-only by the predicate benchmarks, so they all
// measure identical data.
const PredicateCase& predicate_case() {
  static const PredicateCase c;
  return c;
}

// The same checks, written out by hand over the same data.
bool hand_written(const std::vector<Tag>& tags, const CapabilitySet::Metadata& md,
                  const std::vector<std::vector<std::string>>& keys) {
  // An And over groups, each an Or over its leaves. Setting `any` ends the group's loop, but since
  // only leaf 98 holds, all 99 are visited. `keys` must have kGroups rows of kLeaves names, as the
  // indexing is unchecked.
  for (int g = 0; g < kGroups; ++g) {
    bool any = false;
    for (int j = 0; j < kLeaves && !any; ++j) {
      const std::string& k = keys[g][j];
      if (j % 2 == 0) {
        // A failing tag leaf walks all 500 tags, because its key is present with the value "no"
        // and nothing breaks the loop. The leaf that holds stops early: for group 0 at the 50th
        // tag, for group 9 at the 500th.
        for (const Tag& t : tags) {
          if (t.kind() == Tag::Kind::KeyValue && t.axis() == TagAxis::Hardware && t.key() == k && t.value() == "yes") {
            any = true;
            break;
          }
        }
      } else if (auto it = md.find(k); it != md.end()) {
        // A missing key leaves `any` false, and text that is not a number parses as 0, so both
        // count as a failed leaf.
        any = std::strtod(it->second.c_str(), nullptr) >= 100;
      }
    }
    if (!any) return false;
  }
  return true;
}

void BM_Predicate_EvaluateWrittenOrder(benchmark::State& st) {
  const auto& c = predicate_case();
  const PredicateContext ctx{c.tags, c.metadata};
  for (auto _ : st) benchmark::DoNotOptimize(c.predicate.evaluate_node(ctx));
  // One item is one evaluation of the whole tree, not one node.
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Predicate_EvaluateWrittenOrder);

void BM_Predicate_EvaluateCheaperFirst(benchmark::State& st) {
  const auto& c = predicate_case();
  const PredicateContext ctx{c.tags, c.metadata};
  for (auto _ : st) benchmark::DoNotOptimize(c.predicate.evaluate_cheaper_first(ctx));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Predicate_EvaluateCheaperFirst);

void BM_Predicate_HandWrittenBaseline(benchmark::State& st) {
  const auto& c = predicate_case();
  // The key names are built before timing starts, so the baseline does not pay for string building
  // that the predicate did once in its constructor.
  std::vector<std::vector<std::string>> keys(kGroups);
  for (int g = 0; g < kGroups; ++g) {
    for (int j = 0; j < kLeaves; ++j) keys[g].push_back(leaf_key(g, j));
  }
  // The data is laid out so that the predicate holds; a false from either side therefore stops the
  // run. After SkipWithError the timing loop below runs no iterations.
  if (!hand_written(c.tags, c.metadata, keys) || !c.predicate.evaluate_node({c.tags, c.metadata})) {
    st.SkipWithError("the two evaluations disagree");
  }
  for (auto _ : st) benchmark::DoNotOptimize(hand_written(c.tags, c.metadata, keys));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Predicate_HandWrittenBaseline);

// The hostile 40-node document whose nodes each name the previous one twice.
void BM_Predicate_RefuseDoublingDag(benchmark::State& st) {
  PredicateWire w;
  w.nodes.push_back(Predicate::metadata_exists("k").to_wire().nodes[0]);
  // Each node is an And whose two children are both the node before it. Written out as a tree,
  // node 1 stands for 3 nodes, node 2 for 7, and node 39 for 2^40 - 1, though the wire form holds
  // only 40. Starting at 1 keeps i - 1 from wrapping.
  for (uint32_t i = 1; i < 40; ++i) {
    PredicateNodeWire n;
    n.kind = PredicateKind::And;
    n.children = {i - 1, i - 1};
    w.nodes.push_back(n);
  }
  w.root_idx = 39;
  for (auto _ : st) benchmark::DoNotOptimize(Predicate::from_wire(w).has_value());
}
BENCHMARK(BM_Predicate_RefuseDoublingDag);

// ---------------------------------------------------------------------------
// Folds

orv::identity::EntityKeypair bench_key() {
  // A fixed seed gives the same keypair on every run.
  std::array<uint8_t, 32> seed{};
  seed.fill(3);
  return orv::identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
}

void BM_Fold_ApplyWire(benchmark::State& st) {
  const auto key = bench_key();
  FoldEnvelope e;
  e.kind = 1;
  e.publisher = key.node_id();
  e.generation = 1;
  CapabilityEntry entry;
  entry.tags = {"hardware.gpu", "hardware.memory_gb=64", "software.model.0.id=llama", "scope:region:eu"};
  e.payload = entry;
  // Signing comes after every field is set and before encoding, so that the bytes carry a
  // signature made over the finished envelope.
  e.sign(key);
  std::vector<uint8_t> bytes;
  (void)orv::codec::encode(e, bytes);
  Fold fold(FoldKind::Capability);
  FoldHandler handler(fold);
  // The fold outlives the iterations and the bytes never change, so from the second iteration on
  // it is offered an envelope it has already been given.
  for (auto _ : st) benchmark::DoNotOptimize(handler.apply_wire(bytes, key.entity_id()).has_value());
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Fold_ApplyWire);

void BM_Fold_RawEd25519VerifyBaseline(benchmark::State& st) {
  const auto key = bench_key();
  std::vector<uint8_t> msg(120, 7);
  const auto sig = key.sign(msg);
  orv::crypto::Key32 pk;
  std::copy(key.entity_id().bytes.begin(), key.entity_id().bytes.end(), pk.begin());
  for (auto _ : st) benchmark::DoNotOptimize(orv::crypto::ed25519_verify_strict(pk, msg, sig));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Fold_RawEd25519VerifyBaseline);

// A capability fold of n entries; one in a hundred carries "rare=1".
Fold& fold_of(int64_t n) {
  // One fold per size, built on first use and kept, so the search, scan and aggregation benchmarks
  // share the same entries. The map has no lock; the benchmarks that call this run on one thread.
  static std::map<int64_t, std::unique_ptr<Fold>> folds;
  auto& f = folds[n];
  if (!f) {
    f = std::make_unique<Fold>(FoldKind::Capability);
    for (int64_t i = 1; i <= n; ++i) {
      CapabilityEntry e;
      e.tags = {"hardware.gpu", "software.model.0.id=m" + std::to_string(i % 50), "scope:region:r" + std::to_string(i % 7),
                "site.s" + std::to_string(i % 13), "hardware.slots=" + std::to_string(i % 5)};
      // Entries 100, 200 and so on carry the tag, so a fold of 1,000 entries has 10 of them.
      if (i % 100 == 0) e.tags.push_back("rare=1");
      e.region = "r" + std::to_string(i % 7);
      e.hardware = HardwareSummary{"nvidia", 1, static_cast<uint32_t>(i % 128), 24u};
      e.state = static_cast<EntryState>(i % 4);
      FoldEnvelope env;
      env.kind = 1;
      env.publisher = static_cast<uint64_t>(i);
      env.generation = 1;
      env.ttl_secs = 3600;
      env.payload = std::move(e);
      (void)f->apply(env);
    }
  }
  return *f;
}

CapabilityFilter rare_filter() {
  CapabilityFilter f;
  f.require_tags = {"rare=1"};
  f.min_memory_gb = 16;
  return f;
}

void BM_Fold_FindNodes(benchmark::State& st) {
  Fold& fold = fold_of(st.range(0));
  const CapabilityFilter f = rare_filter();
  for (auto _ : st) benchmark::DoNotOptimize(find_nodes(fold, f).size());
}
BENCHMARK(BM_Fold_FindNodes)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_Fold_LinearScanBaseline(benchmark::State& st) {
  Fold& fold = fold_of(st.range(0));
  for (auto _ : st) {
    std::vector<uint64_t> out;
    fold.read([&](const FoldEntries& entries) {
      for (const auto& [key, fe] : entries) {
        const auto& e = std::get<CapabilityEntry>(fe.payload);
        // These two tests repeat rare_filter() by hand and must change with it. An entry without
        // hardware is left out, and an unset memory size counts as 0.
        if (std::find(e.tags.begin(), e.tags.end(), "rare=1") == e.tags.end()) continue;
        if (e.hardware && e.hardware->memory_gb.value_or(0) >= 16) out.push_back(fe.publisher);
      }
    });
    // Sorting makes the list independent of the order in which the fold's entries are visited.
    std::sort(out.begin(), out.end());
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_Fold_LinearScanBaseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_Fold_AggregateByRegion(benchmark::State& st) {
  Fold& fold = fold_of(st.range(0));
  GroupBy g;
  g.kind = GroupBy::Kind::Region;
  Aggregation count;
  for (auto _ : st) benchmark::DoNotOptimize(aggregate(fold, std::nullopt, g, count)->size());
  // Items are entries walked, not calls, so a walk that is linear in the fold size shows about the
  // same rate at all three sizes.
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Fold_AggregateByRegion)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_Fold_AggregateSumByTagStem(benchmark::State& st) {
  Fold& fold = fold_of(st.range(0));
  GroupBy g;
  g.kind = GroupBy::Kind::TagStem;
  g.prefix = "site";
  Aggregation sum;
  sum.kind = Aggregation::Kind::SumNumericTag;
  // Slot values cycle through 0 to 4, so 1,000 entries hold 200 of each and their slots add up to
  // 2,000.
  sum.axis_key = "hardware.slots";
  for (auto _ : st) benchmark::DoNotOptimize(aggregate(fold, std::nullopt, g, sum)->size());
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Fold_AggregateSumByTagStem)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Load balancer

LoadBalancer& balancer() {
  // Static initialisation runs once even when 32 threads arrive together, and all of them then use
  // this one balancer. It is never deleted, so no destructor runs at exit.
  static LoadBalancer* lb = [] {
    auto* b = new LoadBalancer(LoadBalanceStrategy::RoundRobin);
    for (uint8_t n = 0; n < 8; ++n) {
      EndpointConfig s;
      s.node_id.fill(n);
      b->register_endpoint(s, 100 + n);
    }
    return b;
  }();
  return *lb;
}

void BM_LoadBalancer_Select(benchmark::State& st) {
  LoadBalancer& lb = balancer();
  const RouteContext ctx;
  for (auto _ : st) {
    auto s = lb.select(ctx);
    benchmark::DoNotOptimize(s->origin_hash());
  }
  st.SetItemsProcessed(st.iterations());
}
// With 32 threads on one balancer, wall-clock time is what shows the cost of contention.
BENCHMARK(BM_LoadBalancer_Select)->Threads(1)->Threads(32)->UseRealTime();

void BM_LoadBalancer_AtomicCounterBaseline(benchmark::State& st) {
  // Shared by all threads, so they contend for one counter. Relaxed order is enough because no
  // other data is published through it. A count of 9 picks origins[1], which is 101; the eight
  // values match the origins registered in balancer().
  static std::atomic<uint64_t> counter{0};
  static const uint64_t origins[8] = {100, 101, 102, 103, 104, 105, 106, 107};
  for (auto _ : st) benchmark::DoNotOptimize(origins[counter.fetch_add(1, std::memory_order_relaxed) % 8]);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LoadBalancer_AtomicCounterBaseline)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace
