/*
 * Exercises predicates in three ways: their flat wire form, their evaluation against tags and
 * metadata, and the labels, traces and debug texts they produce. The wire tests build node lists
 * by hand, including ones that no predicate would flatten to, and compare the error texts. The
 * evaluation tests go through a helper that runs written order, cheaper-first order and the traced
 * run together, so a difference between them fails even where the expected answer is right. The
 * last test repeats that comparison on random predicates and sends each one through JSON and back.
 */
#include "behavior/predicate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "common/hex.h"

namespace orv::behavior {
namespace {

using K = PredicateKind;

TagKey hw(std::string key) { return TagKey{TagAxis::Hardware, std::move(key)}; }
TagKey sw(std::string key) { return TagKey{TagAxis::Software, std::move(key)}; }

// Meant for leaves: a leaf flattens to a single node, so node 0 is the leaf itself. For a
// composite with children, node 0 would be a descendant, because children are listed first.
PredicateNodeWire leaf_node(Predicate p) { return p.to_wire().nodes[0]; }
// Takes the indexes unchecked, which lets the tests build lists with forward, self and missing
// references.
PredicateNodeWire and_node(std::vector<uint32_t> children) {
  PredicateNodeWire n;
  n.kind = K::And;
  n.children = std::move(children);
  return n;
}
PredicateNodeWire not_node(uint32_t child) {
  PredicateNodeWire n;
  n.kind = K::Not;
  n.child = child;
  return n;
}

// Gives the outcome as text, so a test can compare acceptance and the exact refusal in the same
// way.
std::string wire_error(PredicateWire w) {
  auto r = Predicate::from_wire(std::move(w));
  return r ? "OK" : r.error().to_string();
}

// Holds the tags and metadata of one evaluation. Each tag text has to parse, since the result is
// dereferenced without a check.
struct Ctx {
  std::vector<Tag> tags;
  CapabilitySet::Metadata metadata;
  explicit Ctx(std::initializer_list<const char*> t, CapabilitySet::Metadata m = {}) : metadata(std::move(m)) {
    for (const char* s : t) tags.push_back(*Tag::parse(s));
  }
  PredicateContext view() const { return PredicateContext{tags, metadata}; }
};

// Evaluates in all three orders and returns the written-order answer. A mismatch is recorded with
// EXPECT because an ASSERT cannot be used in a function that returns a value.
bool holds(const Predicate& p, const Ctx& c) {
  const bool written = p.evaluate_node(c.view());
  EXPECT_EQ(written, p.evaluate_cheaper_first(c.view()));
  EXPECT_EQ(written, p.evaluate_traced(c.view()).first);
  return written;
}

TEST(BehaviorPredicateWire, FromWireRefusals) {
  const auto leaf = leaf_node(Predicate::exists(hw("gpu")));
  // The empty list is reported before the root index is looked at; 5 would be out of bounds as
  // well.
  EXPECT_EQ(wire_error(PredicateWire{{}, 5}), "Empty");
  // The root index equals the length, the first value out of range for three nodes.
  EXPECT_EQ(wire_error(PredicateWire{{leaf, leaf, leaf}, 3}), "RootOutOfBounds { root_idx: 3, len: 3 }");
  // A child must have a lower index than its parent. That one rule makes cycles impossible, so a
  // reference to itself and one past the end of the list (the next case) give the same error.
  EXPECT_EQ(wire_error(PredicateWire{{leaf, leaf, not_node(2)}, 2}), "CycleDetected { parent: 2, child: 2 }");
  EXPECT_EQ(wire_error(PredicateWire{{leaf, leaf, not_node(7)}, 2}), "CycleDetected { parent: 2, child: 7 }");
  // Every index of a composite is checked before any child is rebuilt: the
  // bad node 1 is never reached.
  EXPECT_EQ(wire_error(PredicateWire{{leaf, not_node(1), leaf, and_node({0, 1, 5, 9})}, 3}),
            "CycleDetected { parent: 3, child: 5 }");
  // Both indexes of the `and` are lower than its own, so rebuilding goes on to node 1 and finds
  // that it names itself.
  EXPECT_EQ(wire_error(PredicateWire{{leaf, not_node(1), and_node({0, 1})}, 2}),
            "CycleDetected { parent: 1, child: 1 }");
  // Unreached nodes are not examined.
  EXPECT_EQ(wire_error(PredicateWire{{leaf, not_node(9), and_node({7})}, 0}), "OK");
}

TEST(BehaviorPredicateWire, SharedNodesAreRebuiltOnce) {
  // Both children are the same index 0, so two listed nodes stand for a tree of three.
  auto p = Predicate::from_wire(PredicateWire{{leaf_node(Predicate::exists(hw("gpu"))), and_node({0, 0})}, 1});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->children().size(), 2u);
  EXPECT_EQ(p->children()[0], p->children()[1]);
  EXPECT_EQ(*p, Predicate::all_of({Predicate::exists(hw("gpu")), Predicate::exists(hw("gpu"))}));
  // Flattening lists a node per reference again.
  EXPECT_EQ(p->to_wire().nodes.size(), 3u);
}

TEST(BehaviorPredicateWire, ToWireIsPostOrder) {
  auto a = Predicate::exists(hw("a"));
  auto b = Predicate::metadata_exists("b");
  EXPECT_EQ(a.to_wire(), (PredicateWire{{leaf_node(a)}, 0}));
  auto tree = Predicate::all_of({a, Predicate::negate(b)});
  auto w = tree.to_wire();
  // The leaf a is 0, b is 1, the `not` over b is 2, and the `and` comes last as 3 and is the root.
  // Children before parents is exactly what from_wire demands of the indexes.
  EXPECT_EQ(w, (PredicateWire{{leaf_node(a), leaf_node(b), not_node(1), and_node({0, 2})}, 3}));
  EXPECT_EQ(*Predicate::from_wire(w), tree);
  // An `and` without children is still one node, so its list is not refused as empty.
  auto empty = Predicate::all_of({});
  EXPECT_EQ(empty.to_wire(), (PredicateWire{{and_node({})}, 0}));
  EXPECT_EQ(*Predicate::from_wire(empty.to_wire()), empty);
}

TEST(BehaviorPredicateWire, HostileShapesAreRefusedByTheLimits) {
  // Each `and` names the previous node twice: 40 nodes would expand to a
  // tree of 2^40 nodes.
  PredicateWire doubling;
  // Node i stands for a tree of 2^(i+1)-1 nodes. The list is only 40 long and 40 deep, within both
  // other limits, so the size of the tree has to be counted without expanding it.
  doubling.nodes.push_back(leaf_node(Predicate::exists(hw("gpu"))));
  for (uint32_t i = 1; i < 40; ++i) doubling.nodes.push_back(and_node({i - 1, i - 1}));
  doubling.root_idx = 39;
  EXPECT_EQ(wire_error(doubling), "TooLarge { max: 65536 }");
  // Fifteen doublings (65535 nodes) are still fine, and evaluate.
  doubling.nodes.resize(16);
  // The root moves with the shortened list. Node 15 stands for 2^16-1 = 65535 nodes, one under the
  // limit; one more doubling would give 131071.
  doubling.root_idx = 15;
  auto ok = Predicate::from_wire(doubling);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tree_size(), 65535u);
  EXPECT_TRUE(holds(*ok, Ctx({"hardware.gpu"})));

  PredicateWire chain;
  // Node i of the chain is i+1 levels deep, counting the leaf, so the root at 199 makes 200
  // levels.
  chain.nodes.push_back(leaf_node(Predicate::exists(hw("gpu"))));
  for (uint32_t i = 1; i < 200; ++i) chain.nodes.push_back(not_node(i - 1));
  chain.root_idx = 199;
  EXPECT_EQ(wire_error(chain), "TooDeep { max: 128 }");
  // Node 127 is exactly 128 levels deep, the deepest allowed. The longer nodes behind it stay in
  // the list and do no harm, as the root does not reach them.
  chain.root_idx = kMaxPredicateDepth - 1;
  ASSERT_TRUE(Predicate::from_wire(chain));

  // An `and` of a chain and of a second chain built on the first: the first
  // is rebuilt through a short path, and the second only reaches it. The
  // tree is as deep as both chains and the `and`.
  auto stacked = [&](uint32_t first, uint32_t second) {
    // The leaf is node 0, the `not` nodes run from 1 to first + second, and the `and` names the
    // end of each chain. The tree is first + second + 2 levels deep.
    PredicateWire w;
    w.nodes.push_back(leaf_node(Predicate::exists(hw("gpu"))));
    for (uint32_t i = 1; i <= first + second; ++i) w.nodes.push_back(not_node(i - 1));
    w.nodes.push_back(and_node({first, first + second}));
    w.root_idx = first + second + 1;
    return w;
  };
  // By itself, each path walked is short: about a hundred levels to the first chain's end, and
  // about as many from the `and` down to where the second chain meets it. Only adding the height
  // of the part already rebuilt shows the real 202 levels.
  EXPECT_EQ(wire_error(stacked(100, 100)), "TooDeep { max: 128 }");
  EXPECT_EQ(wire_error(stacked(63, 63)), "OK");  // 128 deep
  // One `not` more than the case before: 63 + 64 + 2 = 129 levels.
  EXPECT_EQ(wire_error(stacked(63, 64)), "TooDeep { max: 128 }");

  PredicateWire many;
  // Here the length of the list itself is refused, although no node refers to another.
  many.nodes.assign(kMaxPredicateNodes + 1, leaf_node(Predicate::exists(hw("gpu"))));
  EXPECT_EQ(wire_error(many), "TooManyNodes { len: 65537, max: 65536 }");
}

TEST(BehaviorPredicateWire, JsonForm) {
  // The values are picked for how they are written: a quote that needs escaping, a whole number
  // that must keep its ".0", and a negative zero that must keep its sign.
  auto p = Predicate::all_of({Predicate::equals(hw("gpu"), "a\"b"), Predicate::numeric_in_range(sw("x"), 1, 2.5),
                              Predicate::negate(Predicate::metadata_numeric_at_least("m", -0.0))});
  const std::string text = p.to_wire().to_json();
  EXPECT_EQ(text,
            R"({"nodes":[{"kind":"equals","key":{"axis":"hardware","key":"gpu"},"value":"a\"b"},)"
            R"({"kind":"numeric_in_range","key":{"axis":"software","key":"x"},"min":1.0,"max":2.5},)"
            R"({"kind":"metadata_numeric_at_least","key":"m","threshold":-0.0},{"kind":"not","child":2},)"
            R"({"kind":"and","children":[0,1,3]}],"root_idx":4})");
  auto back = PredicateWire::from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, p.to_wire());

  // Gives "OK" or the error text with its position, so the cases below fix the wording and the
  // column too.
  auto read = [](std::string_view t) {
    auto r = PredicateWire::from_json(t);
    return r ? std::string("OK") : r.error().to_string();
  };
  // Fields may come in any order, even before the kind that says which fields are needed, and
  // unknown fields are skipped.
  EXPECT_EQ(read(R"({"nodes":[{"key":{"axis":"devices","key":"k"},"extra":[1],"kind":"exists"}],"root_idx":0})"), "OK");
  // Arrays stand in for objects at each level: the document is [nodes, root_idx], a node starts
  // with its kind, and a key is [axis, key].
  EXPECT_EQ(read(R"([[["numeric_at_least",["hardware","k"],5]],0])"), "OK");
  // A threshold written as an integer is read as a double.
  auto int_threshold = PredicateWire::from_json(R"([[["numeric_at_least",["hardware","k"],5]],0])");
  EXPECT_EQ(int_threshold->nodes[0].a, 5.0);
  // The key has the wrong type as well, but the missing kind is reported first, at the closing
  // brace of the node.
  EXPECT_EQ(read(R"({"nodes":[{"key":"k"}],"root_idx":0})"), "missing field `kind` at line 1 column 21");
  // Kind names are case-sensitive. The comparison stops before the list of accepted names, so
  // adding a kind does not break it.
  EXPECT_EQ(read(R"({"nodes":[{"kind":"Exists","key":"k"}],"root_idx":0})").substr(0, 27),
            "unknown variant `Exists`, e");
  // Column 28 is the character after the closing brace: a fault in a field of a node is reported
  // once the whole node has been read, not where the field stands. The next case, at column 59,
  // follows the same rule.
  EXPECT_EQ(read(R"({"nodes":[{"kind":"exists"}],"root_idx":0})"), "missing field `key` at line 1 column 28");
  EXPECT_EQ(read(R"({"nodes":[{"kind":"exists","key":{"axis":"gpu","key":"k"}}],"root_idx":0})"),
            "unknown variant `gpu`, expected one of `hardware`, `software`, `devices`, `duzarirad` at line 1 "
            "column 59");
  EXPECT_EQ(read(R"({"nodes":[{"kind":"numeric_at_most","key":["hardware","k"],"threshold":null}],"root_idx":0})")
                .substr(0, 29),
            "invalid type: null, expected ");
  EXPECT_EQ(read(R"({"nodes":[{"kind":"numeric_at_most","key":["hardware","k"],"threshold":"5"}],"root_idx":0})")
                .substr(0, 30),
            "invalid type: string \"5\", expe");
  // An integer may serve as a threshold, but a floating point number never serves as an index, not
  // even a whole one.
  EXPECT_EQ(read(R"({"nodes":[],"root_idx":1.0})"), "invalid type: floating point `1.0`, expected u32 at line 1 column 26");
  EXPECT_EQ(read(R"({"nodes":[],"root_idx":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 33");
  // A repeated field is an error rather than the last one winning, both for the document and for a
  // node.
  EXPECT_EQ(read(R"({"nodes":[],"nodes":[],"root_idx":0})"), "duplicate field `nodes` at line 1 column 19");
  EXPECT_EQ(read(R"({"nodes":[{"kind":"exists","kind":"exists","key":["hardware","k"]}],"root_idx":0})"),
            "duplicate field `kind` at line 1 column 33");
  // Non-finite numbers are written null, which does not read back.
  auto inf = Predicate::numeric_at_least(hw("k"), INFINITY).to_wire().to_json();
  // Infinity has no JSON form, so a predicate with such a threshold can be written but not
  // restored from its text.
  EXPECT_NE(inf.find("\"threshold\":null"), std::string::npos);
  EXPECT_FALSE(PredicateWire::from_json(inf));
}

TEST(BehaviorPredicateWire, CompactForm) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(codec::encode(Predicate::exists(sw("gpu")).to_wire(), bytes));
  EXPECT_EQ(hex::encode(bytes), "01" "06657869737473" "0103677075" "00");
  // Nests a number, an empty `and` and a version leaf on the fourth axis under `not`, so both
  // child forms and a node without children take part in the round trip.
  auto p = Predicate::any_of({Predicate::numeric_at_most(hw("t"), 0.5), Predicate::all_of({}),
                              Predicate::negate(Predicate::semver_compatible(TagKey{TagAxis::Duzarirad, "v"}, "1.2"))});
  bytes.clear();
  ASSERT_TRUE(codec::encode(p.to_wire(), bytes));
  auto back = codec::decode<PredicateWire>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p.to_wire());
  // The threshold is 8 little-endian bytes.
  EXPECT_NE(hex::encode(bytes).find("000000000000e03f"), std::string::npos);
  // Unknown names, axes past the fourth and truncation are refused.
  std::vector<uint8_t> bad_axis = {1, 6, 'e', 'x', 'i', 's', 't', 's', 4, 0, 0};
  // The name is a known kind, so it is the axis value 4 that is refused; the four axes take 0 to
  // 3.
  EXPECT_FALSE(codec::decode<PredicateWire>(bad_axis));
  std::vector<uint8_t> bad_name = {1, 3, 'a', 'n', 'y', 0, 0};
  EXPECT_FALSE(codec::decode<PredicateWire>(bad_name));
  // The dropped byte belongs to the root index, which comes last. All nodes are still complete,
  // yet the input is refused rather than given a default root.
  bytes.pop_back();
  EXPECT_FALSE(codec::decode<PredicateWire>(bytes));
}

TEST(BehaviorPredicateEval, LeafRules) {
  const Ctx ns({"hardware.gpu"});
  const Ctx kv_eq({"hardware.gpu=a"});
  const Ctx kv_colon({"hardware.gpu:a"});
  // Near misses for hardware.gpu: another axis, no axis, a scope prefix, and a longer key that
  // merely begins the same way.
  const Ctx others({"software.gpu=a", "gpu", "scope:gpu", "hardware.gpu.vendor=a"});
  EXPECT_TRUE(holds(Predicate::exists(hw("gpu")), ns));
  EXPECT_TRUE(holds(Predicate::exists(hw("gpu")), kv_eq));
  EXPECT_FALSE(holds(Predicate::exists(hw("gpu")), others));
  // A tag without a value is not a tag with an empty value, so comparing with "" does not hold.
  EXPECT_FALSE(holds(Predicate::equals(hw("gpu"), ""), ns));
  EXPECT_TRUE(holds(Predicate::equals(hw("gpu"), "a"), kv_eq));
  // The separator makes no difference: "gpu:a" and "gpu=a" carry the same value.
  EXPECT_TRUE(holds(Predicate::equals(hw("gpu"), "a"), kv_colon));
  EXPECT_FALSE(holds(Predicate::equals(hw("gpu"), "a"), others));
  // Tags are matched without regard to the separator, in both directions.
  EXPECT_TRUE(PlannedPredicate::has_tag(*Tag::parse("hardware.gpu=a")).evaluate(kv_colon.view()));
  EXPECT_TRUE(PlannedPredicate::has_tag(*Tag::parse("hardware.gpu:a")).evaluate(kv_eq.view()));
  // A whole tag is compared, value included, so the bare tag does not match one with a value.
  // Predicate::exists does, as shown above.
  EXPECT_FALSE(PlannedPredicate::has_tag(*Tag::parse("hardware.gpu")).evaluate(kv_eq.view()));
  EXPECT_TRUE(PlannedPredicate::has_tag(*Tag::parse("scope:gpu")).evaluate(others.view()));
  EXPECT_TRUE(PlannedPredicate::has_axis(TagAxis::Devices).evaluate(Ctx({"devices.cam"}).view()));
  // "devices" alone has no key after the axis and does not count as a tag of that axis.
  EXPECT_FALSE(PlannedPredicate::has_axis(TagAxis::Devices).evaluate(Ctx({"devices"}).view()));
  EXPECT_TRUE(PlannedPredicate::has_tag_key(hw("gpu")).evaluate(ns.view()));
  EXPECT_TRUE(PlannedPredicate::unplanned(Predicate::exists(hw("gpu"))).evaluate(ns.view()));

  // An unreadable value is skipped, another candidate decides.
  EXPECT_TRUE(holds(Predicate::numeric_at_least(hw("m"), 24), Ctx({"hardware.m=abc", "hardware.m=30"})));
  // 1e400 is beyond the range of a double and reads as infinity, which is at least 24. ".5e2" is
  // 50.
  for (const char* v : {"24", "24.0", "+24", "1e2", "inf", "Infinity", "24.", ".5e2", "1e400"}) {
    EXPECT_TRUE(holds(Predicate::numeric_at_least(hw("m"), 24), Ctx({(std::string("hardware.m=") + v).c_str()})))
        << v;
  }
  // The value must be a number from end to end, with no spaces, units, separators or hexadecimal;
  // 0x20 would be 32 and pass if it were read. "-inf" would fail on comparison alone, and NaN
  // compares false with everything.
  for (const char* v : {" 24", "24 ", "24GB", "24,0", "nan", "NaN", "-inf", "0x20", "2_4", "", ".", "e5", "1e",
                        "nan(1)"}) {
    EXPECT_FALSE(holds(Predicate::numeric_at_least(hw("m"), 24), Ctx({(std::string("hardware.m=") + v).c_str()})))
        << v;
  }
  EXPECT_FALSE(holds(Predicate::numeric_at_least(hw("m"), NAN), Ctx({"hardware.m=1"})));
  // Overflow keeps the sign: -1e400 becomes minus infinity and is at most 0.
  EXPECT_TRUE(holds(Predicate::numeric_at_most(hw("m"), 0), Ctx({"hardware.m=-1e400"})));
  // Both ends of a range belong to it.
  EXPECT_TRUE(holds(Predicate::numeric_in_range(hw("m"), 1, 4), Ctx({"hardware.m=1"})));
  EXPECT_TRUE(holds(Predicate::numeric_in_range(hw("m"), 1, 4), Ctx({"hardware.m=4"})));
  EXPECT_FALSE(holds(Predicate::numeric_in_range(hw("m"), 1, 4), Ctx({"hardware.m=4.0000001"})));

  const Ctx md({}, {{"n", "10"}, {"s", "nvidia-gpu"}});
  EXPECT_TRUE(holds(Predicate::metadata_numeric_at_least("n", 9.5), md));
  EXPECT_FALSE(holds(Predicate::metadata_numeric_at_least("missing", 9.5), md));
  // A missing name makes the clause plain false, not unknown, so its negation holds.
  EXPECT_TRUE(holds(Predicate::negate(Predicate::metadata_numeric_at_least("missing", 9.5)), md));
  EXPECT_TRUE(holds(Predicate::metadata_matches("s", "gpu"), md));
  EXPECT_FALSE(holds(Predicate::metadata_matches("s", "GPU"), md));
  EXPECT_TRUE(holds(Predicate::metadata_equals("s", "nvidia-gpu"), md));
  EXPECT_TRUE(holds(Predicate::metadata_exists("n"), md));

  const Ctx strs({"software.os=nvidia-gpu", "software.e="});
  EXPECT_FALSE(holds(Predicate::string_matches(sw("os"), "GPU"), strs));
  EXPECT_TRUE(holds(Predicate::string_matches(sw("os"), "a-g"), strs));
  // The tag "software.e=" has an empty value, and the empty text is both a prefix and a part of
  // it.
  EXPECT_TRUE(holds(Predicate::string_prefix(sw("e"), ""), strs));
  EXPECT_TRUE(holds(Predicate::string_matches(sw("e"), ""), strs));
  // "gpu" occurs in the value, but not at its start.
  EXPECT_FALSE(holds(Predicate::string_prefix(sw("os"), "gpu"), strs));

  // With no clauses, `and` holds and `or` does not, the neutral answers for joining more clauses.
  EXPECT_TRUE(holds(Predicate::all_of({}), md));
  EXPECT_FALSE(holds(Predicate::any_of({}), md));
  EXPECT_FALSE(holds(Predicate::negate(Predicate::all_of({})), md));
}

TEST(BehaviorPredicateEval, Versions) {
  auto v = [](std::string_view t) { return parse_semver(t); };
  EXPECT_EQ(v("1.2.3+build"), (VersionTriple{1, 2, 3}));
  // Everything from the first '-' or '+' is cut off before the parts are split, leaving "1";
  // missing parts count as 0.
  EXPECT_EQ(v("1-2.3"), (VersionTriple{1, 0, 0}));
  // White space around each part is ignored, including a multi-byte Unicode space at the end.
  EXPECT_EQ(v(" 1 . 2 .\t3\xe3\x80\x80"), (VersionTriple{1, 2, 3}));
  EXPECT_EQ(v("1"), (VersionTriple{1, 0, 0}));
  EXPECT_EQ(v("1.2"), (VersionTriple{1, 2, 0}));
  // "+1.2.3" has nothing left before the '+'. The others have too many parts, an empty part, a
  // part that is not all digits, or a number one past the 64-bit range.
  for (const char* bad : {"+1.2.3", "1.2.3.4", "1..3", "1.2.", "", "v1.2.0", "1.x", "18446744073709551616"}) {
    EXPECT_FALSE(v(bad)) << bad;
  }
  auto at_least = [](const char* value) {
    return holds(Predicate::semver_at_least(sw("v"), "1.2"), Ctx({(std::string("software.v=") + value).c_str()}));
  };
  EXPECT_TRUE(at_least("1.2.0"));
  // Parts compare as numbers: 10 is above 2, although "1.10" sorts before "1.2" as text.
  EXPECT_TRUE(at_least("1.10.0"));
  // The pre-release suffix is dropped, so this counts as 2.0.0.
  EXPECT_TRUE(at_least("2.0.0-rc1"));
  EXPECT_FALSE(at_least("1.1.9"));
  EXPECT_FALSE(at_least("v1.2.0"));
  auto compat = [](const char* want, const char* have) {
    return holds(Predicate::semver_compatible(sw("v"), want), Ctx({(std::string("software.v=") + have).c_str()}));
  };
  // Compatible means not older, and equal up to the first part that is not zero. 1.2.3 accepts
  // versions from 1.2.3 up to but not including 2.0.0.
  EXPECT_TRUE(compat("1.2.3", "1.2.3"));
  EXPECT_TRUE(compat("1.2.3", "1.9.0"));
  EXPECT_FALSE(compat("1.2.3", "1.2.2"));
  EXPECT_FALSE(compat("1.2.3", "2.0.0"));
  // With a leading 0 the second part must stay the same: 0.2.3 accepts 0.2.9 but not 0.3.0.
  EXPECT_TRUE(compat("0.2.3", "0.2.9"));
  EXPECT_FALSE(compat("0.2.3", "0.3.0"));
  // With two leading zeros the third part must match as well, so only 0.0.3 is left.
  EXPECT_TRUE(compat("0.0.3", "0.0.3"));
  EXPECT_FALSE(compat("0.0.3", "0.0.4"));
  // The wanted version cannot be read, so the clause does not hold for any value, however low.
  EXPECT_FALSE(holds(Predicate::semver_at_most(sw("v"), "1.x"), Ctx({"software.v=0.1"})));
  EXPECT_TRUE(holds(Predicate::semver_at_most(sw("v"), "1.2"), Ctx({"software.v=1.1.9"})));
}

TEST(BehaviorPredicateTrace, LabelsAndShortCircuits) {
  const Ctx empty({});
  auto [r1, t1] = Predicate::exists(hw("gpu")).evaluate_traced(empty.view());
  EXPECT_FALSE(r1);
  EXPECT_EQ(t1.label, "Exists(hardware.gpu)");
  EXPECT_TRUE(t1.children.empty());

  // The costlier clause is written first on purpose, so that a trace in written order would differ
  // from the expected one.
  auto and2 = Predicate::all_of({Predicate::semver_at_least(sw("cuda"), "12.0"), Predicate::metadata_exists("region")});
  auto [r2, t2] = and2.evaluate_traced(empty.view());
  EXPECT_FALSE(r2);
  EXPECT_EQ(t2.label, "And(2 clauses)");
  // The metadata clause is cheaper, goes first and fails, which settles the `and`. A clause that
  // was not evaluated leaves no node in the trace.
  ASSERT_EQ(t2.children.size(), 1u);
  EXPECT_EQ(t2.children[0].label, "MetadataExists(region)");
  EXPECT_FALSE(t2.children[0].result);

  auto or1 = Predicate::any_of({Predicate::metadata_exists("x")});
  EXPECT_EQ(or1.evaluate_traced(empty.view()).second.label, "Or(1 clauses)");
  // The cheaper clause goes first in Or too; the result equals written order.
  auto or2 = Predicate::any_of({Predicate::equals(hw("a"), "b"), Predicate::metadata_exists("k")});
  EXPECT_EQ(or2.evaluate_traced(empty.view()).second.children[0].label, "MetadataExists(k)");

  auto [r3, t3] = Predicate::negate(Predicate::exists(hw("gpu"))).evaluate_traced(Ctx({"hardware.gpu"}).view());
  EXPECT_FALSE(r3);
  EXPECT_EQ(t3.label, "Not");
  ASSERT_EQ(t3.children.size(), 1u);
  // The child keeps its own result, true, while the `not` above it reports false.
  EXPECT_TRUE(t3.children[0].result);

  EXPECT_EQ(Predicate::all_of({}).evaluate_traced(empty.view()).second.label, "And(0 clauses)");
  EXPECT_TRUE(Predicate::all_of({}).evaluate_traced(empty.view()).first);
  EXPECT_FALSE(Predicate::any_of({}).evaluate_traced(empty.view()).first);

  struct Row {
    Predicate p;
    const char* label;
  };
  // Text between quotes is escaped; the value of an Equals label stands as it is. Two strings are
  // given with their length: the first holds a NUL, where a plain literal would end. Numbers in
  // labels are written out without an exponent, whether 1e20 or 1e-7.
  const Row rows[] = {
      {Predicate::string_matches(sw("os"), "x"), "StringMatches(software.os contains \"x\")"},
      {Predicate::string_prefix(sw("os"), std::string("a\"\\\n\t\r\0b", 8)), "StringPrefix(software.os starts with \"a\\\"\\\\\\n\\t\\r\\0b\")"},
      {Predicate::metadata_matches("k", std::string("\x01", 1)), "MetadataMatches(k contains \"\\u{1}\")"},
      {Predicate::metadata_equals("region", "eu"), "MetadataEquals(region=eu)"},
      {Predicate::numeric_in_range(hw("cpu_cores"), 4, 64), "NumericInRange(hardware.cpu_cores in [4, 64])"},
      {Predicate::numeric_at_least(hw("gpu.vram_gb"), 0.5), "NumericAtLeast(hardware.gpu.vram_gb >= 0.5)"},
      {Predicate::numeric_at_most(hw("x"), 1e20), "NumericAtMost(hardware.x <= 100000000000000000000)"},
      // Past 2^53 the shortest digits, then zeros: not the value's binary digits.
      {Predicate::numeric_at_most(hw("x"), 1e23), "NumericAtMost(hardware.x <= 100000000000000000000000)"},
      {Predicate::numeric_at_most(hw("x"), 18446744073709551616.0), "NumericAtMost(hardware.x <= 18446744073709552000)"},
      {Predicate::numeric_at_most(hw("x"), -1.5e30), "NumericAtMost(hardware.x <= -1500000000000000000000000000000)"},
      {Predicate::numeric_at_most(hw("x"), 1e-7), "NumericAtMost(hardware.x <= 0.0000001)"},
      {Predicate::numeric_at_most(hw("x"), -0.0), "NumericAtMost(hardware.x <= -0)"},
      {Predicate::numeric_at_most(hw("x"), 123.25), "NumericAtMost(hardware.x <= 123.25)"},
      {Predicate::metadata_numeric_at_least("n", NAN), "MetadataNumericAtLeast(n >= NaN)"},
      {Predicate::numeric_in_range(hw("x"), -INFINITY, INFINITY), "NumericInRange(hardware.x in [-inf, inf])"},
      {Predicate::semver_compatible(TagKey{TagAxis::Devices, "v"}, "1.2"), "SemverCompatible(devices.v ~= 1.2)"},
      {Predicate::semver_at_most(TagKey{TagAxis::Duzarirad, "v"}, "2"), "SemverAtMost(duzarirad.v <= 2)"},
      {Predicate::equals(hw("k"), "v"), "Equals(hardware.k=v)"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.p.label(), r.label);
}

TEST(BehaviorPredicateTrace, DebugTexts) {
  // Debug texts keep ".0" on whole numbers, where a label would show 24.
  EXPECT_EQ(Predicate::numeric_at_least(hw("gpu.vram_gb"), 24).debug_text(),
            "NumericAtLeast { key: TagKey { axis: Hardware, key: \"gpu.vram_gb\" }, threshold: 24.0 }");
  EXPECT_EQ(Predicate::all_of({}).debug_text(), "And([])");
  // These two numbers are written with an exponent, unlike 0.0001 below, which stays in plain
  // decimals.
  auto p = Predicate::any_of({Predicate::metadata_equals("k", "v"),
                              Predicate::negate(Predicate::numeric_in_range(sw("x"), 1e16, 2.5e-5))});
  EXPECT_EQ(p.debug_text(),
            "Or([MetadataEquals { key: \"k\", value: \"v\" }, Not(NumericInRange { key: TagKey { axis: Software, "
            "key: \"x\" }, min: 1e16, max: 2.5e-5 })])");
  // The tree nests its clauses, as in Not(...), while the flat form shows the indexes: Not names
  // node 1, and Or names 0 and 2.
  EXPECT_EQ(p.to_wire().debug_text(),
            "PredicateWire { nodes: [MetadataEquals { key: \"k\", value: \"v\" }, NumericInRange { key: TagKey { "
            "axis: Software, key: \"x\" }, min: 1e16, max: 2.5e-5 }, Not { child: 1 }, Or { children: [0, 2] }], "
            "root_idx: 3 }");
  EXPECT_EQ(Predicate::metadata_numeric_at_least("n", 0.0001).debug_text(),
            "MetadataNumericAtLeast { key: \"n\", threshold: 0.0001 }");
  EXPECT_EQ(Predicate::metadata_numeric_at_least("n", -0.0).debug_text(),
            "MetadataNumericAtLeast { key: \"n\", threshold: -0.0 }");
  EXPECT_EQ(Predicate::metadata_numeric_at_least("n", 123456789012345680.0).debug_text(),
            "MetadataNumericAtLeast { key: \"n\", threshold: 1.2345678901234568e17 }");
}

// Random predicates over a small vocabulary against random contexts: the
// three orders must agree everywhere.
TEST(BehaviorPredicateEval, OrdersAgreeOnRandomPredicates) {
  // The fixed seed makes a failing case come up again on the next run.
  std::mt19937_64 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* keys[] = {"a", "b", "c"};
  const char* values[] = {"1", "24", "1.2.3", "x", "", "nan", "0.2"};
  // A std::function, because the lambda has to call itself by name.
  std::function<Predicate(int)> make = [&](int depth) -> Predicate {
    // At depth 0 only the 14 leaf kinds can be drawn, which ends the recursion. Above that, 14 is
    // `and`, 15 is `or` and 16 is `not`.
    const size_t k = depth <= 0 ? pick(14) : pick(17);
    TagKey key{static_cast<TagAxis>(pick(2)), keys[pick(3)]};
    std::string v = values[pick(7)];
    switch (k) {
      case 0: return Predicate::exists(key);
      case 1: return Predicate::equals(key, v);
      case 2: return Predicate::numeric_at_least(key, double(pick(30)));
      case 3: return Predicate::numeric_at_most(key, double(pick(30)));
      // The lower end can exceed the upper one, for example 4 and 2; such a range holds for no
      // number.
      case 4: return Predicate::numeric_in_range(key, double(pick(5)), double(pick(30)));
      case 5: return Predicate::semver_at_least(key, v);
      case 6: return Predicate::semver_at_most(key, v);
      case 7: return Predicate::semver_compatible(key, v);
      case 8: return Predicate::string_prefix(key, v);
      case 9: return Predicate::string_matches(key, v);
      case 10: return Predicate::metadata_exists(keys[pick(3)]);
      case 11: return Predicate::metadata_equals(keys[pick(3)], v);
      case 12: return Predicate::metadata_matches(keys[pick(3)], v);
      case 13: return Predicate::metadata_numeric_at_least(keys[pick(3)], double(pick(30)));
      case 16: return Predicate::negate(make(depth - 1));
      default: {
        std::vector<Predicate> kids;
        // From none to four children, so empty composites come up too.
        for (size_t i = pick(5); i > 0; --i) kids.push_back(make(depth - 1));
        return k == 14 ? Predicate::all_of(std::move(kids)) : Predicate::any_of(std::move(kids));
      }
    }
  };
  int held = 0;
  for (int i = 0; i < 10000; ++i) {
    // At most five levels with up to four children each, or 1+4+16+64+256 = 341 nodes, far below
    // the limits on depth and size. The round trip further down can therefore never be refused for
    // them.
    Predicate p = make(4);
    std::vector<Tag> tags;
    for (size_t t = pick(6); t > 0; --t) {
      std::string text = std::string(pick(2) ? "hardware." : "software.") + keys[pick(3)];
      // About one tag in four stays without a value. The same key can be drawn again with another
      // value, so several tags may compete for one clause.
      if (pick(4)) text += std::string(pick(2) ? "=" : ":") + values[pick(7)];
      tags.push_back(*Tag::parse(text));
    }
    CapabilitySet::Metadata md;
    // Drawing the same name twice overwrites the earlier value.
    for (size_t m = pick(3); m > 0; --m) md[keys[pick(3)]] = values[pick(7)];
    PredicateContext ctx{tags, md};
    const bool written = p.evaluate_node(ctx);
    ASSERT_EQ(written, p.evaluate_cheaper_first(ctx)) << p.debug_text();
    ASSERT_EQ(written, p.evaluate_traced(ctx).first) << p.debug_text();
    ASSERT_EQ(written, PlannedPredicate::unplanned(p).evaluate(ctx));
    if (p.kind() == K::And || p.kind() == K::Or) {
      // Evaluates the clauses without their parent node; the last argument says whether they are
      // joined by `or`.
      ASSERT_EQ(written, Predicate::evaluate_unplanned(p.children(), ctx, p.kind() == K::Or));
    }
    // The flat forms carry it unchanged.
    auto back = Predicate::from_wire(*PredicateWire::from_json(p.to_wire().to_json()));
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, p);
    // A bool adds 0 or 1, so this counts the predicates that held.
    held += written;
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(held, 1000);
  EXPECT_LT(held, 9000);
}

}  // namespace
}  // namespace orv::behavior
