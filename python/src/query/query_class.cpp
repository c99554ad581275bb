// MeshQuery (static factories mirroring the engine's operators) and
// QueryBuilder (the fluent form of the common shapes). Both hold plan trees
// by value: every operator deep-copies the queries it wraps.
#include <bit>
#include <cmath>

#include "query/query_family.h"

namespace orv::py::query {

namespace {

using core::OperatorNode;
using core::OperatorPlan;

// An empty pipeline means that no source has been chosen yet. The methods below never modify a
// stored value; they wrap a new one, so an earlier builder stays usable and can be extended in
// several directions.
struct BuilderValue {
  std::optional<OperatorNode> pipeline;
};

// Declared ahead of its definition near the end because wrap_builder and the method declarations
// need it. The extern is required: without it a const object here would be a definition.
extern const Class<BuilderValue> builder_class;

Ref wrap_query(OperatorNode n) { return query_class.create(QueryValue{core::MeshQuery{std::move(n), 0, 0}}); }
Ref wrap_builder(std::optional<OperatorNode> n) { return builder_class.create(BuilderValue{std::move(n)}); }

// --- operator arguments: converted first, checked and built afterwards ---

enum class Agg : uint8_t { Count, Sum, Avg, Min, Max, Percentile, Distinct };

// Holds the converted Python arguments before any check on their values. field stays empty for
// Count, and p has a meaning for Percentile alone.
struct AggArgs {
  Agg op;
  std::string field;
  double p = 0;
  std::optional<std::vector<std::string>> group_by;
};

AggArgs convert_agg(Args& a, size_t i, Agg op) {
  AggArgs out{op, {}, 0, std::nullopt};
  if (op != Agg::Count) out.field = a.get<std::string>(i++);
  if (op == Agg::Percentile) out.p = a.get<double>(i++);
  out.group_by = a.get<std::optional<std::vector<std::string>>>(i);
  return out;
}

// Turns the Python list into a key mode. None and an empty list both give nullopt, meaning no
// grouping. Order matters for the pair: ['origin', 'seq'] is accepted, while ['seq', 'origin'] is
// refused.
std::optional<core::JoinKeyMode> parse_group_by(const std::optional<std::vector<std::string>>& g) {
  if (!g || g->empty()) return std::nullopt;
  const auto& v = *g;
  if (v.size() == 1) {
    if (v[0] == "origin") return core::JoinKeyMode::origin();
    if (v[0] == "seq") return core::JoinKeyMode::seq();
    // A single unknown name gets its own message, which quotes the field. Lists of two or more
    // that do not match fall through to the message that prints the whole shape, for example [seq,
    // origin].
    throw refusal("group_by field '" + v[0] + "' is not a row-intrinsic key; only 'origin' / 'seq' supported");
  }
  if (v.size() == 2 && v[0] == "origin" && v[1] == "seq") return core::JoinKeyMode::origin_seq();
  std::string shape = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) shape += ", ";
    shape += v[i];
  }
  throw refusal("group_by shape " + shape + "] not supported; use [], ['origin'], ['seq'], or ['origin', 'seq']");
}

// Checks the values and builds the plan node for both the static factories and the builder, so the
// two forms refuse the same input. Percentile's range is checked before group_by, which decides
// the message when both are wrong.
OperatorPlan build_agg(AggArgs args, OperatorNode input) {
  // Written as a negated range test so that NaN is refused as well: both comparisons are false for
  // NaN, and the negation makes the condition true. The ends 0.0 and 1.0 are accepted.
  if (args.op == Agg::Percentile && !(args.p >= 0.0 && args.p <= 1.0)) {
    throw refusal("percentile: p must be in [0.0, 1.0], got " + plain_decimal(args.p));
  }
  auto group = parse_group_by(args.group_by);
  switch (args.op) {
    case Agg::Count: return core::AggregateCount{std::move(input), group};
    case Agg::Sum: return core::AggregateNumeric{std::move(input), group, std::move(args.field), core::NumericKind::Sum};
    case Agg::Avg: return core::AggregateNumeric{std::move(input), group, std::move(args.field), core::NumericKind::Avg};
    case Agg::Min:
      // Min, Max and Percentile share one node type and differ in the kind. Min and Max put 0 in
      // the place where Percentile carries p.
      return core::AggregateReduction{std::move(input), group, std::move(args.field), {core::ReductionKind::Kind::Min, 0}};
    case Agg::Max:
      return core::AggregateReduction{std::move(input), group, std::move(args.field), {core::ReductionKind::Kind::Max, 0}};
    case Agg::Percentile:
      return core::AggregateReduction{std::move(input), group, std::move(args.field),
                                      {core::ReductionKind::Kind::Percentile, args.p}};
    case Agg::Distinct: return core::AggregateDistinct{std::move(input), group, std::move(args.field)};
  }
  // The cases above return for each enumerator of Agg, so this line merely gives the function a
  // return on the path after the switch. A new enumerator without a case would end up here and
  // build a count.
  return core::AggregateCount{std::move(input), group};
}

// A bucket of width zero could hold no seq, so it is refused before a node exists. Size 1 is the
// smallest accepted width.
OperatorPlan build_window(uint64_t size, OperatorNode input) {
  if (size == 0) throw refusal("window: size must be >= 1");
  return core::Window{std::move(input), {size}};
}

OperatorPlan build_between(uint64_t origin, uint64_t start, uint64_t end) {
  // The range excludes its end, so start=5, end=6 reads the single seq 5, and start=5, end=5 would
  // be empty and is refused. Being exclusive, even the largest end, 2**64 - 1, leaves that seq
  // itself out.
  if (start >= end) {
    throw refusal("between: start (" + std::to_string(start) + ") must be < end (" + std::to_string(end) + ")");
  }
  return core::BetweenRead{origin, start, end};
}

// The converted join arguments without the left side, which comes from the first argument in
// MeshQuery.join and from the pipeline in the builder. kind, key and strategy are still raw text
// here; build_join interprets them.
struct JoinArgs {
  OperatorNode right;
  std::string kind, key;
  std::optional<std::string> strategy;
  double watermark = 5.0;
};

// `right` at index i, then kind, key, strategy, watermark_secs.
JoinArgs convert_join(Args& a, size_t i) {
  // Initialising right copies the plan out of the borrowed query, so build_join can later move
  // from it without disturbing the Python object.
  JoinArgs out{a.borrow(i, query_class)->q.root, {}, {}, std::nullopt, 5.0};
  out.kind = a.get<std::string>(i + 1);
  out.key = a.get<std::string>(i + 2);
  out.strategy = a.get<std::optional<std::string>>(i + 3);
  out.watermark = a.get_or<double>(i + 4, 5.0);
  return out;
}

// Interprets the text arguments in a fixed order: kind, strategy, key, watermark. With several bad
// values the first in that order is the one reported. Names are compared exactly, so 'Inner' is
// refused.
OperatorPlan build_join(JoinArgs args, OperatorNode left) {
  core::JoinKind kind;
  if (args.kind == "inner") {
    kind = core::JoinKind::Inner;
  } else if (args.kind == "left_outer") {
    kind = core::JoinKind::LeftOuter;
  } else if (args.kind == "right_outer") {
    kind = core::JoinKind::RightOuter;
  } else if (args.kind == "full_outer") {
    kind = core::JoinKind::FullOuter;
  } else {
    throw refusal("join kind '" + args.kind +
                  "' not recognised; expected one of: inner, left_outer, right_outer, full_outer");
  }
  // Hash broadcast is the default: leaving strategy out and passing 'hash_broadcast' have the same
  // effect. Other names besides 'sort_merge' are refused rather than mapped to the default.
  core::JoinStrategy strategy = core::JoinStrategy::HashBroadcast;
  if (args.strategy && *args.strategy == "sort_merge") {
    strategy = core::JoinStrategy::SortMerge;
  } else if (args.strategy && *args.strategy != "hash_broadcast") {
    throw refusal("join strategy '" + *args.strategy +
                  "' not recognised; expected one of: hash_broadcast, sort_merge");
  }
  // Only these three exact texts select a row-intrinsic key. Other text is taken as a field name
  // and is not refused here, so 'origin,seq' joins on the pair while 'origin, seq' with a space
  // becomes a field key.
  core::JoinKeyMode mode = args.key == "origin"       ? core::JoinKeyMode::origin()
                           : args.key == "seq"        ? core::JoinKeyMode::seq()
                           : args.key == "origin,seq" ? core::JoinKeyMode::origin_seq()
                                                      : core::JoinKeyMode::field(args.key);
  double w = args.watermark;
  // Unusable watermarks are replaced, not refused: NaN, either infinity and negative values such
  // as -1 all become 5.0. Zero is kept. This also meets the precondition of seconds_to_span, which
  // cannot take NaN or a negative number.
  if (!std::isfinite(w) || (w < 0 && w != 0)) w = 5.0;
  // Negative zero passes the test above and is turned into plain 0.0 here. A finite but huge value
  // such as 1e20 is not replaced; seconds_to_span raises an overflow error that names
  // watermark_secs.
  const codec::TimeSpan watermark = seconds_to_span(w == 0 ? 0.0 : w, "watermark_secs");
  return core::HashJoin{std::move(left), std::move(args.right), std::move(mode), kind, strategy, watermark};
}

// --- repr ---

std::string repr_text(const OperatorNode& n) {
  // Describes the outermost operator and does not descend into its inputs, so the text stays short
  // however deep the plan is. A count over a filter prints as MeshQuery.count(...).
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, core::AtRead>) {
          return "MeshQuery.at(origin=0x" + core::hex16(v.origin) + ", seq=" + std::to_string(v.seq) + ")";
        } else if constexpr (std::is_same_v<T, core::BetweenRead>) {
          return "MeshQuery.between(origin=0x" + core::hex16(v.origin) + ", start=" + std::to_string(v.start) +
                 ", end=" + std::to_string(v.end) + ")";
        } else if constexpr (std::is_same_v<T, core::LatestRead>) {
          return "MeshQuery.latest(origin=0x" + core::hex16(v.origin) + ")";
        } else if constexpr (std::is_same_v<T, core::Filter>) {
          return "MeshQuery.filter(...)";
        } else if constexpr (std::is_same_v<T, core::LineageEmit>) {
          return "MeshQuery.lineage_emit(origin=" + core::hex_id(v.origin) + ", direction=" +
                 (v.direction == core::LineageDirection::Back ? "Back" : "Forward") + ", entries=<" +
                 std::to_string(v.entries.size()) + " entries>)";
        } else if constexpr (std::is_same_v<T, core::AggregateCount>) {
          return "MeshQuery.count(...)";
        } else if constexpr (std::is_same_v<T, core::AggregateNumeric>) {
          return std::string(v.kind == core::NumericKind::Sum ? "MeshQuery.sum" : "MeshQuery.avg") +
                 "(field=" + v.field_path + ")";
        } else if constexpr (std::is_same_v<T, core::AggregateReduction>) {
          // Here the node type alone does not settle the name, so the kind inside it is examined.
          // p is printed for Percentile and left out for the other two.
          switch (v.kind.kind) {
            case core::ReductionKind::Kind::Min: return "MeshQuery.min(field=" + v.field_path + ")";
            case core::ReductionKind::Kind::Max: return "MeshQuery.max(field=" + v.field_path + ")";
            case core::ReductionKind::Kind::Percentile:
              return "MeshQuery.percentile(field=" + v.field_path + ", p=" + plain_decimal(v.kind.p) + ")";
          }
          return {};
        } else if constexpr (std::is_same_v<T, core::AggregateDistinct>) {
          return "MeshQuery.distinct_count(field=" + v.field_path + ")";
        } else if constexpr (std::is_same_v<T, core::Window>) {
          return "MeshQuery.window(size=" + std::to_string(v.window.size) + ")";
        } else if constexpr (std::is_same_v<T, core::HashJoin>) {
          // Indexed by the numeric value of JoinKind, so these names must stay in the order of
          // that enum's values. A new kind needs an entry here, or the index runs past the array.
          constexpr const char* kinds[] = {"Inner", "LeftOuter", "RightOuter", "FullOuter"};
          return std::string("MeshQuery.join(kind=") + kinds[static_cast<uint8_t>(v.kind)] + ")";
        } else {
          // This branch takes whichever alternatives the tests above leave over and reads their
          // detail member. A new plan type without such a member therefore fails to compile until
          // it gets a branch of its own.
          return "MeshQuery(<NotYetImplemented { detail: \"" + v.detail + "\" }>)";
        }
      },
      n.op);
}

// --- MeshQuery factories ---

OperatorNode inner_arg(Args& a) { return a.borrow(0, query_class)->q.root; }

// origin is read in its own statement, so it is converted, and reported if bad, before seq. The
// functions below keep the same left-to-right order.
Ref q_at(Args& a) {
  const uint64_t origin = a.get<uint64_t>(0);
  return wrap_query(core::node(core::AtRead{origin, a.get<uint64_t>(1)}));
}
Ref q_between(Args& a) {
  const uint64_t origin = a.get<uint64_t>(0);
  const uint64_t start = a.get<uint64_t>(1);
  const uint64_t end = a.get<uint64_t>(2);
  return wrap_query(core::node(build_between(origin, start, end)));
}
Ref q_latest(Args& a) { return wrap_query(core::node(core::LatestRead{a.get<uint64_t>(0)})); }
Ref q_builder(Args&) { return wrap_builder(std::nullopt); }
Ref q_filter(Args& a) {
  auto input = inner_arg(a);
  // The plan stores the wire form produced at this moment, not the Predicate object.
  auto wire = a.borrow(1, predicate_class)->p->to_wire();
  return wrap_query(core::node(core::Filter{std::move(input), std::move(wire)}));
}
Ref q_window(Args& a) {
  auto input = inner_arg(a);
  const uint64_t size = a.get<uint64_t>(1);
  return wrap_query(core::node(build_window(size, std::move(input))));
}
// One template serves the seven aggregates. The operator is a template argument because each table
// entry needs a plain function pointer, which cannot carry the choice at run time. Conversion
// starts at index 1, after the inner query.
template <Agg Op>
Ref q_agg(Args& a) {
  auto input = inner_arg(a);
  auto args = convert_agg(a, 1, Op);
  return wrap_query(core::node(build_agg(std::move(args), std::move(input))));
}
// All three arguments are converted before the direction's text is checked, so a wrong item in
// entries is reported ahead of an unknown direction. Entries are copied out in the order given,
// and an empty list is accepted here.
Ref q_lineage(Args& a) {
  const uint64_t origin = a.get<uint64_t>(0);
  std::vector<core::LineageEntry> entries;
  with_argument_note(a.name(1), [&] {
    for_each_item(a.raw(1), [&](PyObject* item) { entries.push_back(lineage_entry_class.borrow(item)->e); });
  });
  const std::string direction = a.get<std::string>(2);
  core::LineageDirection dir;
  if (direction == "back") {
    dir = core::LineageDirection::Back;
  } else if (direction == "forward") {
    dir = core::LineageDirection::Forward;
  } else {
    throw refusal("lineage direction '" + direction + "' not recognised; expected 'back' or 'forward'");
  }
  return wrap_query(core::node(core::LineageEmit{origin, std::move(entries), dir}));
}
// The left query is index 0, which is why convert_join starts at 1. Both sides are copies, so
// joining a query with itself is fine.
Ref q_join(Args& a) {
  auto left = inner_arg(a);
  auto args = convert_join(a, 1);
  return wrap_query(core::node(build_join(std::move(args), std::move(left))));
}

PyObject* query_repr(PyObject* self) {
  return entry([&] { return to_python(repr_text(query_class.borrow(self)->q.root)); });
}

constexpr const char* kQ = "MeshQuery";
const StaticMethodDecl kAt{kQ, "at", "at(origin, seq)\n--\n\nThe event at `seq` of chain `origin`.", q_at};
const StaticMethodDecl kBetween{kQ, "between",
                                "between(origin, start, end)\n--\n\nThe events of chain `origin` whose seq lies in "
                                "the half-open range [`start`, `end`); `start` must be below `end`, so equal bounds are refused with "
                                "`ZazuVuError`.",
                                q_between};
const StaticMethodDecl kLatest{kQ, "latest", "latest(origin)\n--\n\nThe tip event of chain `origin`.", q_latest};
const StaticMethodDecl kBuilder{kQ, "builder", "builder()\n--\n\nA new, empty `QueryBuilder`.", q_builder};
const StaticMethodDecl kFilter{
    kQ, "filter",
    "filter(inner, predicate)\n--\n\nThe rows of `inner` for which `predicate` holds, evaluated against a per-row "
    "view made of the row-intrinsic fields `origin` and `seq` and the flattened fields of a JSON-object payload. "
    "Rows pass unchanged; payload field references never match a payload that is not JSON, nor a member "
    "that holds null or an array (the view has no entry for those).",
    q_filter};
const StaticMethodDecl kWindow{kQ, "window",
                               "window(inner, size)\n--\n\nA tumbling window over seq with bucket width `size`: one "
                               "row per non-empty bucket, whose payload `ResultRow.decode_window()` decodes. The bucket "
                               "holding seq 2**64 - 1 reports its end as 2**64 - 1, the largest value an end can "
                               "hold.",
                               q_window};
const StaticMethodDecl kCount{kQ, "count",
                              "count(inner, group_by=None)\n--\n\nThe number of rows, in one bucket or per group.",
                              q_agg<Agg::Count>};
const StaticMethodDecl kSum{kQ, "sum",
                            "sum(inner, field, group_by=None)\n--\n\nThe sum of a numeric field; rows whose field is "
                            "missing or not numeric are left out, while true and false count as 1 and 0. The sum "
                            "of no values is 0.0, never `None`. With `group_by`, only rows that give a value form "
                            "groups: a group whose rows hold no value does not appear.",
                            q_agg<Agg::Sum>};
const StaticMethodDecl kAvg{kQ, "avg",
                            "avg(inner, field, group_by=None)\n--\n\nThe arithmetic mean of a numeric field; rows "
                            "whose field is missing or not numeric are left out of numerator and denominator (true and false count as "
                            "1 and 0); `None` when no value is left.",
                            q_agg<Agg::Avg>};
const StaticMethodDecl kMin{kQ, "min", "min(inner, field, group_by=None)\n--\n\nThe minimum of a numeric field "
                            "(true and false count as 1 and 0).",
                            q_agg<Agg::Min>};
const StaticMethodDecl kMax{kQ, "max", "max(inner, field, group_by=None)\n--\n\nThe maximum of a numeric field "
                            "(true and false count as 1 and 0).",
                            q_agg<Agg::Max>};
const StaticMethodDecl kPercentile{
    kQ, "percentile",
    "percentile(inner, field, p, group_by=None)\n--\n\nThe exact percentile at `p` of a numeric field, taken "
    "from the values without interpolation: of the n values sorted ascending, the one at 0-based index "
    "floor((n - 1) * p). So p = 0.5 over four values gives the second smallest and p = 1.0 the largest. "
    "True and false count as 1 and 0.",
    q_agg<Agg::Percentile>};
const StaticMethodDecl kDistinct{kQ, "distinct_count",
                                 "distinct_count(inner, field, group_by=None)\n--\n\nThe exact number of distinct "
                                 "values of the field's canonical text form.",
                                 q_agg<Agg::Distinct>};
const StaticMethodDecl kLineage{kQ, "lineage_emit",
                                "lineage_emit(origin, entries, direction)\n--\n\nOne row per given entry: `origin` "
                                "of the entry, seq = the entry's `tip_seq` or 0, empty payload.",
                                q_lineage};
const StaticMethodDecl kJoin{kQ, "join",
                             "join(left, right, kind, key, strategy=None, watermark_secs=5.0)\n--\n\nInner or outer "
                             "join of two queries' rows on a shared key.",
                             q_join};

// A factory declared above is visible in Python once it appears in this table, and the end marker
// has to remain the last element.
PyMethodDef query_methods[] = {
    static_method<kAt>(),    static_method<kBetween>(), static_method<kLatest>(),     static_method<kBuilder>(),
    static_method<kFilter>(), static_method<kWindow>(), static_method<kCount>(),      static_method<kSum>(),
    static_method<kAvg>(),   static_method<kMin>(),     static_method<kMax>(),        static_method<kPercentile>(),
    static_method<kDistinct>(), static_method<kLineage>(), static_method<kJoin>(),    kMethodEnd};
PyType_Slot query_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&query_repr)}, {0, nullptr}};

// --- QueryBuilder ---

constexpr const char* kNoSourceTail = ": builder has no source \xE2\x80\x94 call .at(...), .between(...), or .latest(...) first";

// Returns a copy of the pipeline, which the caller moves into the new node while the builder keeps
// its own. On an empty builder it refuses, with name in front of the shared tail, so the message
// tells which call came too early.
OperatorNode require_source(const BuilderValue& b, const char* name) {
  if (!b.pipeline) throw refusal(std::string(name) + kNoSourceTail);
  return *b.pipeline;
}

// The builder argument is unnamed because a source ignores what was there: calling at on a builder
// with filters drops them and starts anew. The braces also fix the evaluation order, so origin is
// converted before seq.
Ref b_at(Shared<BuilderValue>&, Args& a) { return wrap_builder(core::node(core::AtRead{a.get<uint64_t>(0), a.get<uint64_t>(1)})); }
Ref b_between(Shared<BuilderValue>&, Args& a) {
  const uint64_t origin = a.get<uint64_t>(0);
  const uint64_t start = a.get<uint64_t>(1);
  const uint64_t end = a.get<uint64_t>(2);
  return wrap_builder(core::node(build_between(origin, start, end)));
}
Ref b_latest(Shared<BuilderValue>&, Args& a) { return wrap_builder(core::node(core::LatestRead{a.get<uint64_t>(0)})); }
// The argument is converted before the source is looked for. Calling filter on an empty builder
// with something that is not a Predicate thus complains about the argument, not the missing
// source. The aggregate, window and join methods use the same order.
Ref b_filter(Shared<BuilderValue>& self, Args& a) {
  auto wire = a.borrow(0, predicate_class)->p->to_wire();
  auto input = require_source(*self, "filter");
  return wrap_builder(core::node(core::Filter{std::move(input), std::move(wire)}));
}
// Supplies the method name for the missing-source message. The array follows the order in which
// Agg declares its enumerators, and the two must change together.
template <Agg Op>
constexpr const char* agg_name() {
  constexpr const char* names[] = {"count", "sum", "avg", "min", "max", "percentile", "distinct_count"};
  return names[static_cast<uint8_t>(Op)];
}
// Works in three steps: convert the arguments, require a source, then check the values in
// build_agg. On an empty builder, percentile('x', 2.0) therefore reports the missing source; with
// a source it reports that p is out of range.
template <Agg Op>
Ref b_agg(Shared<BuilderValue>& self, Args& a) {
  auto args = convert_agg(a, 0, Op);
  auto input = require_source(*self, agg_name<Op>());
  return wrap_builder(core::node(build_agg(std::move(args), std::move(input))));
}
// As with percentile, the value check comes last: window(0) on an empty builder reports the
// missing source rather than the size.
Ref b_window(Shared<BuilderValue>& self, Args& a) {
  const uint64_t size = a.get<uint64_t>(0);
  auto input = require_source(*self, "window");
  return wrap_builder(core::node(build_window(size, std::move(input))));
}
// The pipeline becomes the left side, and right must be a built MeshQuery, since convert_join
// borrows it through query_class. Another builder has to go through build() first.
Ref b_join(Shared<BuilderValue>& self, Args& a) {
  auto args = convert_join(a, 0);
  auto input = require_source(*self, "join");
  return wrap_builder(core::node(build_join(std::move(args), std::move(input))));
}
// Wraps a copy of the pipeline, so the builder remains valid afterwards and can be extended or
// built again without affecting the returned query.
Ref b_build(Shared<BuilderValue>& self, Args&) { return wrap_query(require_source(*self, "build")); }

// The empty state is handled here instead of through require_source, so that printing a fresh
// builder gives text and does not raise.
PyObject* builder_repr(PyObject* self) {
  return entry([&] {
    auto use = builder_class.borrow(self);
    if (!use->pipeline) return to_python("QueryBuilder(empty)");
    return to_python("QueryBuilder(state=" + repr_text(*use->pipeline) + ")");
  });
}

using BM = MethodDecl<BuilderValue>;
// The $self marker tells CPython's signature parser that this parameter is bound, so help() leaves
// it out for a method called on an instance. The index 0 read by the functions is accordingly the
// first argument after self.
const BM kBAt{&builder_class, "at",
              "at($self, origin, seq)\n--\n\nSource: read a single event; resets any prior builder state.", b_at};
const BM kBBetween{&builder_class, "between",
                   "between($self, origin, start, end)\n--\n\nSource: read the half-open seq range; resets any prior "
                   "builder state.",
                   b_between};
const BM kBLatest{&builder_class, "latest",
                  "latest($self, origin)\n--\n\nSource: read the tip event; resets any prior builder state.", b_latest};
const BM kBFilter{&builder_class, "filter", "filter($self, predicate)\n--\n\nFilter the current pipeline.", b_filter};
const BM kBCount{&builder_class, "count", "count($self, group_by=None)\n--\n\nCount the current pipeline's rows.",
                 b_agg<Agg::Count>};
const BM kBSum{&builder_class, "sum",
               "sum($self, field, group_by=None)\n--\n\nsum, avg, min, max, percentile and distinct_count work over "
               "the current pipeline with the signatures of the `MeshQuery` factories.",
               b_agg<Agg::Sum>};
const BM kBAvg{&builder_class, "avg", "avg($self, field, group_by=None)\n--\n\nAverage over the current pipeline.",
               b_agg<Agg::Avg>};
const BM kBMin{&builder_class, "min", "min($self, field, group_by=None)\n--\n\nMinimum over the current pipeline.",
               b_agg<Agg::Min>};
const BM kBMax{&builder_class, "max", "max($self, field, group_by=None)\n--\n\nMaximum over the current pipeline.",
               b_agg<Agg::Max>};
const BM kBPercentile{&builder_class, "percentile",
                      "percentile($self, field, p, group_by=None)\n--\n\nPercentile over the current pipeline.",
                      b_agg<Agg::Percentile>};
const BM kBDistinct{&builder_class, "distinct_count",
                    "distinct_count($self, field, group_by=None)\n--\n\nDistinct count over the current pipeline.",
                    b_agg<Agg::Distinct>};
const BM kBWindow{&builder_class, "window", "window($self, size)\n--\n\nTumbling window over the current pipeline.",
                  b_window};
const BM kBJoin{&builder_class, "join",
                "join($self, right, kind, key, strategy=None, watermark_secs=5.0)\n--\n\nJoin the current pipeline "
                "(left) with `right` on `key`, like `MeshQuery.join` over the built query.",
                b_join};
const BM kBBuild{&builder_class, "build",
                 "build($self)\n--\n\nThe `MeshQuery`; surfaces `ZazuVuError` when no source was set.", b_build};

PyMethodDef builder_methods[] = {method<kBAt>(),    method<kBBetween>(),  method<kBLatest>(),     method<kBFilter>(),
                                 method<kBCount>(), method<kBSum>(),      method<kBAvg>(),        method<kBMin>(),
                                 method<kBMax>(),   method<kBPercentile>(), method<kBDistinct>(), method<kBWindow>(),
                                 method<kBJoin>(),  method<kBBuild>(),    kMethodEnd};
PyType_Slot builder_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&builder_repr)}, {0, nullptr}};

}  // namespace

// Sits outside the unnamed namespace, unlike builder_class, and so can be named from other source
// files.
const Class<QueryValue> query_class(
    {.name = "orv._orv.MeshQuery",
     .doc = "One ZazuVU query. Queries are constructed through static factory methods that mirror the engine's\n"
            "`OperatorPlan` variants one to one; each object carries a fully planned `OperatorNode`, so the\n"
            "runner need not plan again.",
     .methods = query_methods,
     .slots = query_slots});

namespace {
const Class<BuilderValue> builder_class(
    {.name = "orv._orv.QueryBuilder",
     .doc = "Fluent builder for the common query shapes. Each chainable method returns a fresh builder. The\n"
            "source operators (at, between, latest) seed the pipeline; the pipeline operators need a seeded\n"
            "state and raise `ZazuVuError` on an empty builder. `build()` turns the builder into a `MeshQuery`.\n"
            "The rarer operators, lineage among them, remain with the `MeshQuery` factories.",
     .methods = builder_methods,
     .slots = builder_slots});
}  // namespace

// Splits non-negative seconds into whole seconds and nanoseconds, rounding the fraction in integer
// arithmetic so that it is rounded just once. For 1.5 the fraction is 0.5, giving m = 2^52 and
// shift = 53, hence 500000000 nanoseconds and the result {1, 500000000}. Callers must rule out NaN
// and negative values first, as build_join does.
codec::TimeSpan seconds_to_span(double seconds, const char* argument) {
  // The limit is 2^64, which a double represents exactly, so any value below it has a whole part
  // that fits uint64_t. Positive infinity is refused here as well.
  if (seconds >= 18446744073709551616.0) {
    throw overflow_error(std::string(argument) + ": " + plain_decimal(seconds) + " seconds does not fit a duration");
  }
  const double whole = std::floor(seconds);
  const double frac = seconds - whole;  // exact
  uint64_t nanos = 0;
  if (frac > 0) {
    // frac = m * 2^e exactly; nanos = round_half_even(m * 10^9 * 2^e).
    int e = 0;
    const double mant = std::frexp(frac, &e);  // frac = mant * 2^e, mant in [0.5, 1)
    // A double has 53 significant bits, so scaling the mantissa by 2^53 gives an integer with
    // nothing lost in the cast.
    const auto m = static_cast<uint64_t>(std::ldexp(mant, 53));
    const int shift = 53 - e;  // frac = m / 2^shift
    // m is below 2^53 and 10^9 below 2^30, so the product stays under 2^83: too wide for 64 bits,
    // but well within 128.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * 1000000000u;
    // Shifting a 128-bit value by 128 or more is undefined. Such a shift means a fraction below
    // 2^-75 seconds, far less than half a nanosecond, so leaving nanos at 0 is the correctly
    // rounded result.
    if (shift < 128) {
      unsigned __int128 q = scaled >> shift;
      const unsigned __int128 rem = scaled - (q << shift);
      // frac is below 1, so e is at most 0 and shift at least 53; shift - 1 cannot go negative.
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      // Ties go to the even neighbour. A fraction of 1/1024 is 976562.5 nanoseconds and stays at
      // 976562, while 3/1024 is 2929687.5 and goes up to 2929688.
      if (rem > half || (rem == half && (q & 1))) ++q;
      nanos = static_cast<uint64_t>(q);
    }
  }
  uint64_t secs = static_cast<uint64_t>(whole);
  // Rounding can reach a full second: 0.9999999999 gives 10^9 nanoseconds, which is carried to {1,
  // 0} so that the nanosecond part stays below one second. The increment cannot wrap, because
  // doubles of 2^53 and above have no fraction.
  if (nanos >= 1000000000u) {
    nanos -= 1000000000u;
    ++secs;
  }
  return codec::TimeSpan{secs, static_cast<uint32_t>(nanos)};
}

PyTypeObject* query_type() { return query_class.type(); }
// builder_class has internal linkage, so code in other source files has to obtain the type through
// this function.
PyTypeObject* builder_type() { return builder_class.type(); }

}  // namespace orv::py::query
