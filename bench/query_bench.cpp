// The query engine's operators over 1,000,000 rows, each beside a plain loop
// doing the same work on the same rows (the baselines parse the same JSON
// with the same reader where the operator must), and a cache hit beside a
// raw map lookup that copies the same result.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/json.h"
#include "query/aggregate.h"
#include "query/cache.h"
#include "query/executor.h"
#include "query/join.h"
#include "query/row_fields.h"

namespace {

using namespace orv::query;
namespace json = orv::json;

// Also the factor in the items-processed totals, so the reported rates are left-side rows per
// second, for the joins too.
constexpr size_t kRows = 1'000'000;

// Built on the first call and then shared, read-only, by all benchmarks in this file. The plain
// loops keep pointers into it, which stay valid because the vector never changes.
const Rows& rows() {
  static const Rows r = [] {
    Rows out;
    out.reserve(kRows);
    // The fixed seed yields the same number sequence in every run, so figures from different runs
    // refer to the same data.
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < kRows; ++i) {
      // A payload looks like {"x":48213.7,"k":"key512","n":{"v":3}}. x lies between 0.0 and
      // 99999.9, k takes at most 1,000 values and v runs from 0 to 6.
      const std::string p = R"({"x":)" + std::to_string(rng() % 100000) + "." + std::to_string(rng() % 10) +
                            R"(,"k":"key)" + std::to_string(rng() % 1000) + R"(","n":{"v":)" +
                            std::to_string(rng() % 7) + "}}";
      // The origin is one of 16 values, which bounds the number of groups in the grouped
      // benchmarks. The seq is the loop index, so it is unique and ascending; the join baselines
      // depend on the uniqueness.
      out.push_back(ResultRow{rng() % 16, i, std::vector<uint8_t>(p.begin(), p.end())});
    }
    return out;
  }();
  return r;
}

// The right side of the joins: every other seq, shuffled.
const Rows& right_rows() {
  // Holds 500,000 rows with seq 0, 2, 4 and so on up to 999,998. Each matches exactly one left
  // row, so an inner join on seq yields 500,000 pairs.
  static const Rows r = [] {
    Rows out;
    for (size_t i = 0; i < kRows; i += 2) out.push_back(ResultRow{1, i, {'r'}});
    // The shuffle gives the sorting side of a merge join real work; in seq order the input would
    // already be sorted. The seed is fixed, so the order repeats.
    std::shuffle(out.begin(), out.end(), std::mt19937_64(9));
    return out;
  }();
  return r;
}

// Returns nothing in three cases: the payload does not parse, it has no "x", or x has no numeric
// value. Callers skip such rows.
std::optional<double> plain_x(const ResultRow& r) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()));
  if (!v) return std::nullopt;
  const json::Value* x = v->find("x");
  return x ? x->as_f64() : std::nullopt;
}

// Times one operator. op takes its rows by value and may consume them, so each iteration needs a
// fresh copy of the whole input.
template <class F>
void engine(benchmark::State& state, F&& op) {
  for (auto _ : state) {
    // Copying a million rows, each with its own payload buffer, would swamp the operator's time,
    // so the clock stops for it. The destruction of the result is timed, as it is in the plain
    // loops.
    state.PauseTiming();
    Rows input = rows();
    state.ResumeTiming();
    auto out = op(std::move(input));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

// The wire form is built once and reused, so the filter benchmark does not rebuild the predicate
// in every iteration.
const orv::behavior::PredicateWire& at_least_wire() {
  static const auto w =
      orv::behavior::Predicate::numeric_at_least({orv::behavior::TagAxis::Duzarirad, "x"}, 50000).to_wire();
  return w;
}

void BM_Filter(benchmark::State& s) {
  engine(s, [](Rows in) { return rebuild_filter(std::move(in), at_least_wire()); });
}
void BM_FilterPlainLoop(benchmark::State& s) {
  for (auto _ : s) {
    Rows out;
    for (const auto& r : rows()) {
      // x is spread evenly from 0.0 to 99999.9, so about half of the rows pass, and push_back
      // copies each of those with its payload.
      if (auto x = plain_x(r); x && *x >= 50000) out.push_back(r);
    }
    benchmark::DoNotOptimize(out);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * kRows));
}

void BM_Window(benchmark::State& s) {
  engine(s, [](Rows in) { return window_rows(std::move(in), 100); });
}
void BM_WindowPlainLoop(benchmark::State& s) {
  for (auto _ : s) {
    std::map<uint64_t, std::vector<const ResultRow*>> buckets;
    // Integer division forms the windows: seq 0 to 99 goes to bucket 0 and 100 to 199 to bucket 1,
    // which gives 10,000 buckets of 100 rows. Only pointers are stored, so no payload is copied.
    for (const auto& r : rows()) buckets[r.seq / 100].push_back(&r);
    benchmark::DoNotOptimize(buckets);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * kRows));
}

void BM_HashJoin(benchmark::State& s) {
  // Both join benchmarks use the same inputs, key and join kind, so the strategy is the only
  // difference between them.
  engine(s, [](Rows in) { return run_join(std::move(in), right_rows(), JoinKeyMode::seq(), JoinKind::Inner,
                                          JoinStrategy::HashBroadcast); });
}
void BM_SortMergeJoin(benchmark::State& s) {
  engine(s, [](Rows in) { return run_join(std::move(in), right_rows(), JoinKeyMode::seq(), JoinKind::Inner,
                                          JoinStrategy::SortMerge); });
}
void BM_JoinPlainLoop(benchmark::State& s) {
  for (auto _ : s) {
    std::unordered_map<uint64_t, const ResultRow*> table;
    // Reserving for every left row up front avoids rehashing while the table fills.
    table.reserve(kRows);
    // emplace keeps the first row for a repeated key. The seq values are unique, so no row is
    // dropped here.
    for (const auto& r : rows()) table.emplace(r.seq, &r);
    std::vector<std::pair<const ResultRow*, const ResultRow*>> out;
    for (const auto& r : right_rows()) {
      if (auto it = table.find(r.seq); it != table.end()) out.emplace_back(it->second, &r);
    }
    benchmark::DoNotOptimize(out);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * kRows));
}
void BM_SortMergePlainLoop(benchmark::State& s) {
  for (auto _ : s) {
    std::vector<std::pair<uint64_t, const ResultRow*>> a, b;
    for (const auto& r : rows()) a.emplace_back(r.seq, &r);
    for (const auto& r : right_rows()) b.emplace_back(r.seq, &r);
    // Compares the key alone, so the pointer plays no part in the order and the stable sort leaves
    // equal keys as they came.
    auto by_key = [](const auto& x, const auto& y) { return x.first < y.first; };
    std::stable_sort(a.begin(), a.end(), by_key);
    std::stable_sort(b.begin(), b.end(), by_key);
    std::vector<std::pair<const ResultRow*, const ResultRow*>> out;
    // Advances whichever side has the smaller key and stops when either runs out. With left 0, 1,
    // 2 and right 0, 2, the zeros pair up, 1 is less than 2 so the left moves on, then the twos
    // pair up.
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
      if (a[i].first < b[j].first) {
        ++i;
      } else if (a[i].first > b[j].first) {
        ++j;
      } else {
        // Both sides may advance after a match only because seq is unique on each side. Repeated
        // keys would need every combination of the equal rows.
        out.emplace_back(a[i++].second, b[j++].second);
      }
    }
    benchmark::DoNotOptimize(out);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * kRows));
}

void BM_GroupedCount(benchmark::State& s) {
  engine(s, [](Rows in) { return aggregate_count(std::move(in), JoinKeyMode::origin()); });
}
void BM_GroupedCountPlainLoop(benchmark::State& s) {
  for (auto _ : s) {
    std::map<uint64_t, uint64_t> groups;
    // A missing key starts at zero through operator[], so the first row of an origin makes its
    // count 1.
    for (const auto& r : rows()) ++groups[r.origin];
    benchmark::DoNotOptimize(groups);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * kRows));
}

void BM_GroupedAvg(benchmark::State& s) {
  engine(s, [](Rows in) { return aggregate_numeric(std::move(in), "x", NumericKind::Avg, JoinKeyMode::origin()); });
}
void BM_GroupedAvgPlainLoop(benchmark::State& s) {
  for (auto _ : s) {
    // Each group holds the sum of x and the number of rows that had one; a row without x touches
    // neither.
    std::map<uint64_t, std::pair<double, uint64_t>> groups;
    for (const auto& r : rows()) {
      if (auto x = plain_x(r)) {
        auto& g = groups[r.origin];
        g.first += *x;
        ++g.second;
      }
    }
    benchmark::DoNotOptimize(groups);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * kRows));
}

void BM_Percentile(benchmark::State& s) {
  engine(s, [](Rows in) {
    return aggregate_reduction(std::move(in), "x", {ReductionKind::Kind::Percentile, 0.9}, std::nullopt);
  });
}
void BM_PercentilePlainLoop(benchmark::State& s) {
  for (auto _ : s) {
    std::vector<double> v;
    for (const auto& r : rows()) {
      if (auto x = plain_x(r)) v.push_back(*x);
    }
    std::stable_sort(v.begin(), v.end());
    // For 1,000,000 values the index is 999,999 * 0.9 = 899,999.1, cut to 899,999. The size() - 1
    // needs at least one value, which holds because every generated row carries a numeric x.
    benchmark::DoNotOptimize(v[static_cast<size_t>((v.size() - 1) * 0.9)]);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * kRows));
}

void BM_Distinct(benchmark::State& s) {
  engine(s, [](Rows in) { return aggregate_distinct(std::move(in), "k", std::nullopt); });
}
void BM_DistinctPlainLoop(benchmark::State& s) {
  for (auto _ : s) {
    std::unordered_set<std::string> seen;
    for (const auto& r : rows()) {
      auto v = json::parse(std::string_view(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()));
      if (!v) continue;
      // The set keeps the value's text, so it ends with at most 1,000 entries however many rows
      // are read.
      if (const json::Value* k = v->find("k")) seen.insert(json::to_string(*k));
    }
    benchmark::DoNotOptimize(seen);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * kRows));
}

void BM_CacheHit(benchmark::State& s) {
  ZazuVuCache cache;
  const Rows result = {ResultRow{1, 2, std::vector<uint8_t>(64, 'p')}};
  for (uint64_t k = 0; k < 1024; ++k) cache.put(k, 0, CacheEntry{result, 0, CachePolicy::forever(), 104});
  uint64_t k = 0;
  for (auto _ : s) {
    // The mask wraps the counter into 0 to 1023, so 1024 becomes 0 again and every lookup asks for
    // a stored key. This works because 1024 is a power of two; the 0 matches the second argument
    // given to put.
    auto hit = cache.get(k++ & 1023, 0);
    benchmark::DoNotOptimize(hit);
  }
}
void BM_CacheHitRawMap(benchmark::State& s) {
  std::unordered_map<uint64_t, Rows> map;
  const Rows result = {ResultRow{1, 2, std::vector<uint8_t>(64, 'p')}};
  for (uint64_t k = 0; k < 1024; ++k) map.emplace(k, result);
  uint64_t k = 0;
  for (auto _ : s) {
    auto it = map.find(k++ & 1023);
    // An explicit deep copy, so this side also pays for allocating the row vector and its 64-byte
    // payload.
    Rows copy = it->second;
    benchmark::DoNotOptimize(copy);
  }
}

// One iteration covers a million rows, so these report milliseconds. The two cache benchmarks
// handle a single lookup and keep the default of nanoseconds.
BENCHMARK(BM_Filter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Window)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortMergeJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortMergePlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupedCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupedCountPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupedAvg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupedAvgPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Percentile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PercentilePlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Distinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistinctPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheHit);
BENCHMARK(BM_CacheHitRawMap);

}  // namespace
