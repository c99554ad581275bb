// Plans built from fuzzed operator trees (any variant, any field values,
// predicate wires in their compact form) run through the executor over a
// small fixed store: each answers rows or a planner, executor or join-memory
// error, never a crash; a repeated execution is answered from the cache with
// the same rows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/codec.h"
#include "common/error.h"
#include "fuzz_target.h"
#include "query/executor.h"

using namespace orv::query;
namespace codec = orv::codec;

namespace {

// Built on first use and then shared by every run: three origins, each with 20 entries at sequence
// numbers 0, 3, up to 57, so reads can also land in gaps. The payloads mix numbers, a numeric
// string, a boolean, an array, a negative zero and text that is not JSON.
const std::shared_ptr<InMemoryChainReader>& store() {
  static const auto r = [] {
    auto s = std::make_shared<InMemoryChainReader>();
    const char* payloads[] = {R"({"x":1,"k":"a"})", R"({"x":2.5,"k":"b","n":{"v":-1}})", "raw",
                              R"({"x":"5","k":"a"})", R"({"x":true})", "[1]", R"({"x":-0.0,"k":1})"};
    for (uint64_t o : {1ull, 256ull, 0xFFFFFFFFFFFFFFFFull}) {
      for (uint64_t seq = 0; seq < 20; ++seq) {
        // The payload index rotates per origin: 256 starts at 256 % 7 = 4. For the largest origin
        // the unsigned sum wraps, so seq 0 takes index 1 and seq 1 takes index 0.
        std::string p = payloads[(o + seq) % 7];
        s->append(o, seq * 3, std::vector<uint8_t>(p.begin(), p.end()));
      }
    }
    return s;
  }();
  return r;
}

// Turns the input into an operator tree by pulling every choice from one shared reader, so the
// order of reads decides the tree. A read that fails yields zero, an empty text or another
// default, so a short input still gives a complete tree.
struct Builder {
  codec::Reader& in;
  int nodes = 0;
  int joins = 0;

  uint64_t u64() { return in.u64().value_or(0); }
  uint8_t byte() { return in.u8().value_or(0); }
  std::string text() {
    auto s = in.bytes();
    return s ? std::string(s->begin(), s->end()) : std::string();
  }
  std::optional<JoinKeyMode> group() {
    switch (byte() % 5) {
      case 0: return std::nullopt;
      case 1: return JoinKeyMode::origin();
      case 2: return JoinKeyMode::seq();
      case 3: return JoinKeyMode::origin_seq();
      default: return JoinKeyMode::field(text());
    }
  }
  // A join needs a key, so the "no grouping" choice falls back to field "k", which several store
  // payloads carry.
  JoinKeyMode key() { return group().value_or(JoinKeyMode::field("k")); }

  OperatorNode node(int depth) {
    const uint8_t v = byte() % 12;
    // Counted over the whole tree, not per path, so siblings draw on the same budget as
    // descendants.
    ++nodes;
    // Leaves once the budget is spent, so a tree stays small.
    const bool leaf = depth > 6 || nodes > 16;
    auto child = [&] { return Box<OperatorNode>(node(depth + 1)); };
    // Past the budget the choice folds onto the three reads, which have no children: v = 10
    // becomes 10 % 3 = 1, a BetweenRead. This is what ends the recursion.
    switch (leaf ? v % 3 : v) {
      case 0: return orv::query::node(AtRead{u64() % 4 == 0 ? uint64_t{7} : uint64_t{1}, u64()});
      case 1: return orv::query::node(BetweenRead{byte() % 2 ? uint64_t{256} : uint64_t{1}, u64(), u64()});
      case 2: return orv::query::node(LatestRead{0xFFFFFFFFFFFFFFFFull});
      case 3: {
        auto input = child();
        // A predicate that does not decode is replaced by an empty wire, so the executor still
        // gets a Filter to judge.
        auto wire = orv::behavior::PredicateWire::decode(in);
        return orv::query::node(Filter{std::move(input), wire ? std::move(*wire) : orv::behavior::PredicateWire{}});
      }
      case 4: {
        LineageEmit l{u64(), {}, LineageDirection::Back};
        for (uint8_t i = byte() % 5; i > 0; --i) {
          l.entries.push_back({u64(), 0, byte() % 2 ? std::optional<uint64_t>(u64()) : std::nullopt});
        }
        return orv::query::node(std::move(l));
      }
      // Braces evaluate their elements left to right, so the child takes its bytes before the
      // grouping does.
      case 5: return orv::query::node(AggregateCount{child(), group()});
      case 6: return orv::query::node(AggregateNumeric{child(), group(), text(), byte() % 2 ? NumericKind::Sum : NumericKind::Avg});
      case 7: {
        auto input = child();
        auto g = group();
        auto f = text();
        ReductionKind r{static_cast<ReductionKind::Kind>(byte() % 3), in.f64().value_or(0.5)};
        return orv::query::node(AggregateReduction{std::move(input), std::move(g), std::move(f), r});
      }
      case 8: return orv::query::node(AggregateDistinct{child(), group(), text()});
      case 9: return orv::query::node(Window{child(), {u64()}});
      case 10: {
        // Counted before the children are built, so nested joins share the limit of two; a third
        // becomes a plain read.
        if (++joins > 2) return orv::query::node(LatestRead{1});
        auto left = child();
        auto right = child();
        // One byte sets both enums: k = 6 gives kind 6 % 4 = 2 and strategy (6 >> 2) % 2 = 1.
        const uint8_t k = byte();
        return orv::query::node(HashJoin{std::move(left), std::move(right), key(), static_cast<JoinKind>(k % 4),
                                         static_cast<JoinStrategy>((k >> 2) % 2), {u64(), 0}});
      }
      default: {
        NotYetImplemented n{text(), std::nullopt};
        if (byte() % 2) n.input = child();
        return orv::query::node(std::move(n));
      }
    }
  }
};

}  // namespace

ORV_FUZZ_TARGET(query_plan_fuzz, data, size) {
  codec::Reader in(std::span<const uint8_t>(data, size));
  Builder b{in};
  MeshQuery q{b.node(0), 0, 0};
  // Static, so its state carries over from one input to the next.
  static LocalMeshQueryExecutor executor(store(), true);
  auto first = executor.execute(q, {});
  auto second = executor.execute(q, {});
  // Must come before the rows are read: only first is tested below, and second is dereferenced on
  // the strength of this match.
  if (first.has_value() != second.has_value()) orv::bug("a repeated execution changed outcome");
  if (!first) {
    const auto k = first.error().kind;
    if (k != MeshErrorKind::PlannerError && k != MeshErrorKind::ExecutorError &&
        k != MeshErrorKind::JoinMemoryExceeded) {
      orv::bug("an execution failed with an unexpected kind");
    }
    return 0;
  }
  std::vector<ResultRow> a, c;
  while (auto r = first->rows.next()) a.push_back(std::move(**r));
  while (auto r = second->rows.next()) c.push_back(std::move(**r));
  // Rows are compared in the order they were returned, so a reordered answer counts as different.
  if (a != c) orv::bug("the cached answer differs from the evaluated one");
  return 0;
}
