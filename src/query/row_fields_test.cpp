/*
 * Pins down how a row's origin, seq and JSON payload turn into filter tags, projected strings,
 * numbers and join keys, and then how predicates judge the result. The first two tests read the
 * tag view directly, the third covers projection, numeric extraction and key bytes, and the filter
 * tests send predicates through their wire form into rebuild_filter. Expected texts are exact, so
 * a change in number formatting, member order or tag order shows up here.
 */
#include "query/row_fields.h"

#include <gtest/gtest.h>

#include "query/test_support.h"

namespace orv::query {
namespace {

using behavior::Predicate;
using namespace testing;

using Tags = std::vector<std::pair<std::string, std::string>>;

// Origin is rendered as 16 lowercase hex digits (255 ends in ff) and seq as plain decimal. Payload
// members follow in key order, not in the order written: a.b, ok, severity. The array a.c and the
// null n leave no tag at all.
TEST(RowView, IntrinsicTagsThenFlattenedMembersInKeyOrder) {
  auto v = synthetic_row_view(row(255, 7, R"({"severity":3,"ok":true,"a":{"c":[1,2],"b":"x"},"n":null})"));
  EXPECT_EQ(v.tags, (Tags{{"origin", "00000000000000ff"}, {"seq", "7"}, {"a.b", "x"}, {"ok", "true"}, {"severity", "3"}}));
}

TEST(RowView, NumberTextsAndRepeatedNames) {
  struct Case {
    std::string payload;
    Tags payload_tags;
  };
  // Integers up to 18446744073709551615 keep their digits; one more turns into a double and prints
  // as 1.8446744073709552e19. A repeated member name keeps its last value. A payload whose root is
  // not an object adds no tags.
  const Case cases[] = {
      {R"({"x":1.0})", {{"x", "1.0"}}},
      {R"({"x":2.5e0})", {{"x", "2.5"}}},
      {R"({"x":1e21})", {{"x", "1e21"}}},
      {R"({"x":-3})", {{"x", "-3"}}},
      // "-0" is an integer literal: its value is 0, not negative.
      {R"({"x":-0})", {{"x", "0"}}},
      {R"({"x":-0.0})", {{"x", "-0.0"}}},
      {R"({"x":-0e0})", {{"x", "-0.0"}}},
      {R"({"x":18446744073709551615})", {{"x", "18446744073709551615"}}},
      {R"({"x":18446744073709551616})", {{"x", "1.8446744073709552e19"}}},
      {R"({"x":1,"x":2})", {{"x", "2"}}},
      // a member named a.b, then a holding b: both tags, the nested one first.
      {R"({"a.b":1,"a":{"b":2}})", {{"a.b", "2"}, {"a.b", "1"}}},
      {R"({"origin":"abc"})", {{"origin", "abc"}}},
      // The empty text is a member name like any other, at the top and inside.
      {R"({"":5})", {{"", "5"}}},
      {R"({"":{"b":"x"}})", {{".b", "x"}}},
      {R"({"":{"":"y"}})", {{".", "y"}}},
      {R"({"a":{"":1}})", {{"a.", "1"}}},
      {R"([1,2])", {}},
      {R"(42)", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    auto v = synthetic_row_view(row(1, 2, c.payload));
    // The first two tags are origin and seq, present for every payload including "not json", so
    // they are skipped and the table lists payload tags only.
    Tags rest(v.tags.begin() + 2, v.tags.end());
    EXPECT_EQ(rest, c.payload_tags) << c.payload;
  }
  // Both members flatten to a.b, with the nested 2 first and the literal name's 1 second. The
  // lookup takes the last one, hence 1.
  auto v = synthetic_row_view(row(1, 2, R"({"a.b":1,"a":{"b":2}})"));
  EXPECT_EQ(*v.metadata("a.b"), "1");
}

// Projection yields JSON text, so strings keep their quotes and objects come back with sorted
// members. A null member projects to the text null, which differs from a missing path, although
// the tag view drops both.
TEST(RowFields, ProjectionExtractionAndKeys) {
  auto r = row(1, 9, R"({"s":"abc","n":1,"f":1.0,"t":true,"o":{"z":1,"a":[1,"x"]},"q":"5","e":null})");
  EXPECT_EQ(project_field_string(r, "s"), "\"abc\"");
  EXPECT_EQ(project_field_string(r, "n"), "1");
  EXPECT_EQ(project_field_string(r, "f"), "1.0");
  EXPECT_EQ(project_field_string(row(1, 9, R"({"z":-0,"o":{"w":-0}})"), "z"), "0");
  EXPECT_EQ(project_field_string(row(1, 9, R"({"z":-0,"o":{"w":-0}})"), "o"), R"({"w":0})");
  EXPECT_EQ(project_field_string(r, "o"), R"({"a":[1,"x"],"z":1})");
  EXPECT_EQ(project_field_string(r, "e"), "null");
  EXPECT_EQ(project_field_string(r, "missing"), std::nullopt);
  EXPECT_EQ(project_field_string(r, "seq"), "9");
  EXPECT_EQ(project_field_string(r, "origin"), "0000000000000001");
  // Here true counts as 1.0 and the string "5" is no number. The filter leaves below go the other
  // way: the text 12 passes a numeric bound and true does not.
  EXPECT_EQ(extract_numeric(r, "t"), 1.0);
  EXPECT_EQ(extract_numeric(r, "q"), std::nullopt);
  EXPECT_EQ(extract_numeric(r, "o.z"), 1.0);
  EXPECT_EQ(extract_numeric(r, "seq"), 9.0);
  EXPECT_EQ(extract_numeric(row(1, 1, "raw"), "x"), std::nullopt);

  // The explicit length 8 is needed because the literals contain zero bytes; without it the string
  // would end after its first byte.
  const std::string origin_le("\x01\0\0\0\0\0\0\0", 8), seq_le("\x09\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(join_key_bytes(r, JoinKeyMode::origin()), origin_le);
  EXPECT_EQ(join_key_bytes(r, JoinKeyMode::seq()), seq_le);
  EXPECT_EQ(join_key_bytes(r, JoinKeyMode::origin_seq()), origin_le + seq_le);
  EXPECT_EQ(join_key_bytes(r, JoinKeyMode::field("origin,seq")), origin_le + seq_le);
  // Only the exact spelling "origin,seq" selects the composite key. With a space it gives no key
  // for this row.
  EXPECT_EQ(join_key_bytes(r, JoinKeyMode::field("origin, seq")), std::nullopt);
  EXPECT_EQ(join_key_bytes(r, JoinKeyMode::field("s")), "\"abc\"");
  // Least significant byte first: origin 256 sorts before origin 1.
  EXPECT_LT(*join_key_bytes(row(256, 0), JoinKeyMode::origin()), *join_key_bytes(row(1, 0), JoinKeyMode::origin()));
}

// Sends the predicate through its wire form, as a plan would carry it, and filters a single row. A
// failed rebuild also reads as not kept.
bool keeps(const Predicate& p, const ResultRow& r) {
  auto out = rebuild_filter(Rows{r}, p.to_wire());
  return out && out->size() == 1;
}

TEST(Filter, LeafRulesAgainstTheView) {
  struct Case {
    Predicate p;
    std::string payload;
    bool kept;
  };
  // Numeric parts of a version compare as numbers, so 1.10 passes a bound of 1.2. Surrounding
  // blanks are accepted, while four parts or an unparsable bound match nothing. A leaf whose key
  // is absent is false even for an empty pattern, and an object has no tag of its own: a is absent
  // where a.b exists.
  const Case cases[] = {
      {Predicate::equals(field("seq"), "7"), "raw", true},
      {Predicate::equals(field("seq"), "07"), "raw", false},
      {Predicate::equals(field("origin"), "000000000000002a"), "", true},
      {Predicate::equals(field("origin"), "0x2a"), "", false},
      {Predicate::equals(field("origin"), "abc"), R"({"origin":"abc"})", true},
      {Predicate::exists(field("a")), R"({"a":{"b":3}})", false},
      {Predicate::exists(field("a.b")), R"({"a":{"b":3}})", true},
      {Predicate::numeric_at_most(field("a.b"), 3), R"({"a":{"b":3}})", true},
      {Predicate::numeric_at_least(field("n"), 10), R"({"n":"12"})", true},
      {Predicate::equals(field("ok"), "true"), R"({"ok":true})", true},
      {Predicate::numeric_at_least(field("ok"), 0), R"({"ok":true})", false},
      {Predicate::exists(field("v")), R"({"v":null})", false},
      {Predicate::exists(field("v")), R"({"v":[1]})", false},
      {Predicate::negate(Predicate::exists(field("a"))), "[1, 2]", true},
      {Predicate::numeric_at_least(field("seq"), 7), "", true},
      {Predicate::semver_at_least(field("ver"), "1.2"), R"({"ver":" 1.2.0 "})", true},
      {Predicate::semver_at_least(field("ver"), "1.2"), R"({"ver":"1.10"})", true},
      {Predicate::semver_at_least(field("ver"), "1.2"), R"({"ver":"2.0.0-rc1"})", true},
      {Predicate::semver_at_least(field("ver"), "1.2"), R"({"ver":"1.1.9"})", false},
      {Predicate::semver_at_least(field("ver"), "1.2"), R"({"ver":"1.2.3.4"})", false},
      {Predicate::semver_at_least(field("ver"), "x"), R"({"ver":"9"})", false},
      {Predicate::string_prefix(field("msg"), ""), R"({"msg":"x"})", true},
      {Predicate::string_matches(field("msg"), "ell"), R"({"msg":"hello"})", true},
      {Predicate::string_matches(field("msg"), ""), R"({"other":"x"})", false},
      {Predicate::exists(behavior::TagKey{behavior::TagAxis::Hardware, "seq"}), "", false},
      {Predicate::all_of({}), "", true},
      {Predicate::any_of({}), "", false},
      {Predicate::negate(Predicate::any_of({})), "", true},
      {Predicate::equals(field("k=v"), "x:y"), R"({"k=v":"x:y"})", true},
  };
  for (const auto& c : cases) {
    // Every case runs over origin 42 and seq 7, which the view shows as 000000000000002a and 7.
    // Leaves compare these texts, so 0x2a and 07 do not match.
    EXPECT_EQ(keeps(c.p, row(42, 7, c.payload)), c.kept) << c.p.debug_text() << " over " << c.payload;
  }
}

TEST(Filter, ABrokenWireFailsEvenOverNoRows) {
  // A wire without nodes has to fail although there is no row to evaluate, so a bad plan is not
  // hidden by empty input.
  auto out = rebuild_filter({}, behavior::PredicateWire{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "planner error: Filter predicate rebuild failed: Empty");
  EXPECT_EQ(out.error().kind_code(), "planner_error");
  // The node list holds one node, so 0 is the only valid root index and 3 is out of bounds.
  behavior::PredicateWire root_out{Predicate::exists(field("a")).to_wire().nodes, 3};
  EXPECT_EQ(rebuild_filter({row(1, 1)}, root_out).error().message,
            "planner error: Filter predicate rebuild failed: RootOutOfBounds { root_idx: 3, len: 1 }");
  auto ok = rebuild_filter({}, Predicate::exists(field("a")).to_wire());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
}

}  // namespace
}  // namespace orv::query
