/*
 * Checks the filter from JSON text to verdict by chaining Filter::parse, compile and
 * matches_payload, and uses form() where the chosen reading matters. Most tests are tables of
 * filter, payload and expected verdict, run through one of two small helpers that do the chaining.
 * The rest cover refused documents, the order in which forms are tried, nesting limits and large
 * inputs. Several depth tests use "$not" on purpose, because it makes a payload that was read and
 * missed differ from one that was refused.
 */
#include "bus/filter.h"

#include <gtest/gtest.h>

namespace orv::bus {
namespace {

// A filter that fails to parse is recorded as a test failure before false is returned, so a row
// that expects false cannot pass through a broken filter. ADD_FAILURE is not fatal, so the
// remaining rows still run.
bool matches(std::string_view filter, std::string_view payload) {
  auto f = Filter::parse(filter);
  if (!f) {
    ADD_FAILURE() << filter << ": " << f.error();
    return false;
  }
  auto c = f->compile();
  // The span only borrows the payload text, which has to stay alive until the call returns.
  return c.matches_payload(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

TEST(BusFilter, MatchingTable) {
  struct Case {
    const char* filter;
    const char* payload;
    bool match;
  };
  // Some rows work in pairs. An empty "$and" under "$not" is true for a readable payload but false
  // for "not json", since parsing fails before the negation is reached. Path "0" works on an
  // object and on an array, while "+0" is a different member name on an object even though it
  // would be index 0 on an array.
  const Case cases[] = {
      {R"({"$and": []})", R"({"a":1})", false},
      {R"({"$or": []})", R"({"a":1})", false},
      {R"({"$not": {"$and": []}})", R"({"a":1})", true},
      {R"({"$not": {"$and": []}})", R"(not json)", false},
      {R"({"$not": {"path": "x", "value": 1}})", R"({"y":1})", true},
      {R"({"$not": {"path": "x", "value": 1}})", R"({"x":1)", false},
      {R"({"path": "", "value": {"a": 1}})", R"({"a":1})", true},
      {R"({"path": "", "value": {"a": 1}})", R"( {"a":1} )", true},
      {R"({"path": "items.1.name", "value": "b"})", R"({"items":[{"name":"a"},{"name":"b"}]})", true},
      {R"({"path": "items.+1.name", "value": "b"})", R"({"items":[{"name":"a"},{"name":"b"}]})", true},
      {R"({"path": "items.01.name", "value": "b"})", R"({"items":[{"name":"a"},{"name":"b"}]})", true},
      {R"({"path": "items.-1.name", "value": "b"})", R"({"items":[{"name":"a"},{"name":"b"}]})", false},
      {R"({"path": "items.2.name", "value": "b"})", R"({"items":[{"name":"a"},{"name":"b"}]})", false},
      {R"({"path": "0", "value": "x"})", R"({"0":"x"})", true},
      {R"({"path": "0", "value": "x"})", R"(["x"])", true},
      {R"({"path": "+0", "value": "x"})", R"({"0":"x"})", false},
      {R"({"path": "a..b", "value": 1})", R"({"a":{"":{"b":1}}})", true},
      {R"({"path": "n", "value": 1})", R"({"n":1.0})", false},
      {R"({"path": "n", "value": 1})", R"({"n":1e0})", false},
      {R"({"path": "n", "value": 1})", R"({"n":1})", true},
      {R"({"path": "n", "value": 1.0})", R"({"n":1.00})", true},
      {R"({"path": "n", "value": -5})", R"({"n":-5})", true},
      {R"({"path": "n", "value": -5})", R"({"n":-5.0})", false},
      {R"({"path": "n", "value": "1"})", R"({"n":1})", false},
      {R"({"path": "n", "value": null})", R"({"n":null})", true},
      {R"({"path": "n", "value": null})", R"({"m":null})", false},
      {R"({"path": "o", "value": {"a":1,"b":2}})", R"({"o":{"b":2,"a":1}})", true},
      {R"({"path": "o", "value": [1,2]})", R"({"o":[2,1]})", false},
      {R"({"path": "n", "value": 2})", R"({"n":1,"n":2})", true},  // a repeated name keeps its last value
      {R"({"path": "s.x", "value": 1})", R"({"s":"x"})", false},
      {R"({"$eq": {"path": "k", "value": 2}, "path": "k", "value": 3})", R"({"k":2})", true},
      {R"({"$eq": {"path": "k", "value": 2}, "path": "k", "value": 3})", R"({"k":3})", false},
      {R"({"$and": [{"path":"a","value":1},{"path":"b","value":2}]})", R"({"a":1,"b":2})", true},
      {R"({"$and": [{"path":"a","value":1},{"path":"b","value":2}]})", R"({"a":1,"b":3})", false},
      {R"({"$or": [{"path":"a","value":9},{"path":"b","value":2}]})", R"({"a":1,"b":2})", true},
      {R"({"$and": [{"path":"a","value":1}], "$or": []})", R"({"a":1})", true},  // $and wins
      {R"({"$not": {"$not": {"path":"a","value":1}}})", R"({"a":1})", true},
      {R"({"path": "a", "value": 1})", R"({"a":1} trailing)", false},
      {R"({"path": "a", "value": 1})", R"()", false},
  };
  // The row is printed with a failure because the source line is the same for the whole table.
  for (const auto& c : cases) EXPECT_EQ(matches(c.filter, c.payload), c.match) << c.filter << " on " << c.payload;
}

TEST(BusFilter, TooDeepPayloadNeverMatches) {
  // 127 levels stay inside the nesting limit of 128 and 129 exceed it.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  std::string deep = std::string(129, '[') + std::string(129, ']');
  // The payload is an array and "x" is no index, so the inner test is false and "$not" makes it
  // true. A true result therefore proves that the payload was parsed.
  EXPECT_TRUE(matches(R"({"$not": {"path": "x", "value": 1}})", ok));
  EXPECT_FALSE(matches(R"({"$not": {"path": "x", "value": 1}})", deep));
  // These brackets are never closed, so the false alone does not prove the depth limit; the point
  // is also that the call returns at this depth.
  std::string huge(200000, '[');
  EXPECT_FALSE(matches(R"({"$not": {"path": "x", "value": 1}})", huge));
}

TEST(BusFilter, MalformedDocumentsAreRefused) {
  // These are all well-formed JSON, so the refusal has to come from matching the forms and not
  // from the parser. In the first row one unreadable child rejects the list, and the object then
  // has no "path" for the bare form to fall back on.
  const char* docs[] = {
      R"({"$and": [{"path": "a", "value": 1}, {"kind": true}]})",
      R"({"path": "a"})",
      R"({})",
      R"({"path": 1, "value": 1})",
      R"({"$and": {"path": "a", "value": 1}})",
      R"({"$not": 5})",
      R"({"$eq": {"path": "a"}})",
      R"([])",
      R"("text")",
      R"(null)",
      // A member a form names appears at most once.
      R"({"path": "a", "path": "b", "value": 1})",
      R"({"path": "a", "value": 1, "value": 2})",
      R"({"$eq": {"path": "a", "path": "a", "value": 1}})",
      R"({"$not": {"path": "a", "value": 1, "value": 1}})",
      R"({"$and": [{"path": "a", "value": 1}, {"value": 1, "path": "b", "path": "c"}]})",
      R"({"$not": {"path": "a", "value": 1}, "$not": {"path": "b", "value": 2}})",
  };
  for (const char* d : docs) {
    auto f = Filter::parse(d);
    // Fatal, because error() may be read only when the result holds no filter.
    ASSERT_FALSE(f) << d;
    EXPECT_EQ(f.error(), "data did not match any variant of untagged enum Filter") << d;
  }
}

TEST(BusFilter, JsonSyntaxErrorsGiveTheReadersMessage) {
  auto f = Filter::parse(R"({"path": "a", "value": 1} x)");
  ASSERT_FALSE(f);
  // Looks only for the position part of the message, leaving the rest of the wording free to
  // change.
  EXPECT_NE(f.error().find("at line 1 column"), std::string::npos) << f.error();
  EXPECT_FALSE(Filter::parse(""));
}

TEST(BusFilter, FormsReadInOrder) {
  EXPECT_EQ(Filter::parse(R"({"$and": [], "$or": []})")->form(), Filter::Form::And);
  // The number is not a list, so "$and" does not fit and the next form is tried.
  EXPECT_EQ(Filter::parse(R"({"$and": 1, "$or": []})")->form(), Filter::Form::Or);
  EXPECT_EQ(Filter::parse(R"({"$not": {"path":"a","value":1}, "path": "b", "value": 2})")->form(), Filter::Form::Not);
  EXPECT_EQ(Filter::parse(R"({"$eq": {"path":"a","value":1}})")->form(), Filter::Form::EqWrapped);
  // Here "$and" is a list, but its child 5 is not an object. The list fails as a whole and reading
  // goes on down to the bare form.
  EXPECT_EQ(Filter::parse(R"({"$and": [5], "path":"a","value":1})")->form(), Filter::Form::Eq);
  // A repeated "$and" counts as not fitting, yet it does not spoil the object: "path" and "value"
  // appear once and are still read.
  EXPECT_EQ(Filter::parse(R"({"$and": [], "$and": [], "path":"a","value":1})")->form(), Filter::Form::Eq);
}

TEST(BusFilter, DeepDocumentsAreReadOrRefusedWithoutCrashing) {
  std::string failing = R"({"kind": 1})";
  // Gives 121 nested objects, within the parser's limit, with the unreadable one innermost. The
  // failure passes up through 120 levels, and a level must not read its child again for another
  // form, or the work would double at each step.
  for (int i = 0; i < 120; ++i) failing = R"({"$not": )" + failing + "}";
  EXPECT_FALSE(Filter::parse(failing));
  std::string nested = R"({"path":"a","value":1})";
  // Two nesting levels per step: 60 steps stay within the reader's 128.
  for (int i = 0; i < 60; ++i) nested = R"({"$and": [)" + nested + R"(], "$or": [1], "$not": 1})";
  // The depth is 60 * 2 + 1 = 121. The "$or" and "$not" members beside each "$and" are unreadable,
  // so the parse succeeds only if the fitting "$and" is taken first and the others are ignored.
  auto f = Filter::parse(nested);
  ASSERT_TRUE(f);
  EXPECT_TRUE(matches(nested, R"({"a":1})"));
  std::string too_deep = std::string(100000, '[');
  EXPECT_FALSE(Filter::parse(too_deep));
}

}  // namespace
}  // namespace orv::bus

namespace orv::bus {
namespace {

// As in matches above, a filter that does not parse fails the test instead of passing for a
// non-match.
bool matches_text(std::string_view filter, std::string_view payload) {
  auto f = Filter::parse(filter);
  if (!f) {
    ADD_FAILURE() << filter << ": " << f.error();
    return false;
  }
  return f->compile().matches_payload(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// Objects compared whole follow the same rule as a path lookup: a repeated
// name stands for its last value, on either side.
TEST(BusFilter, RepeatedNamesInsideComparedObjectsKeepTheLastValue) {
  struct Case {
    const char* filter;
    const char* payload;
    bool match;
  };
  // The row with "a" twice inside the filter's value is accepted because only the names a form
  // itself reads must be unique; the value is reduced to its last duplicates, here {"a":2}. The
  // last row has 17 names in reverse order with "a" given twice, so neither member order nor the
  // raw member count may affect equality.
  const Case cases[] = {
      {R"({"path": "", "value": {"a": 2}})", R"({"a":1,"a":2})", true},
      {R"({"path": "", "value": {"a": 1}})", R"({"a":1,"a":2})", false},
      {R"({"path": "o", "value": {"a": 2, "b": 1}})", R"({"o":{"a":1,"b":1,"a":2}})", true},
      {R"({"path": "o", "value": {"a": 2, "b": 1}})", R"({"o":{"a":2,"a":3,"b":1}})", false},
      {R"({"path": "o", "value": {"a": 1, "a": 2}})", R"({"o":{"a":2}})", true},
      {R"({"path": "o", "value": [{"k": 2}]})", R"({"o":[{"k":1,"k":2}]})", true},
      {R"({"path": "o", "value": {"a": {"b": 2}}})", R"({"o":{"a":{"b":1,"b":2}}})", true},
      {R"({"path": "", "value": {"a": 2, "b": 3, "c": 4, "d": 5, "e": 6, "f": 7, "g": 8, "h": 9, "i": 10,
           "j": 11, "k": 12, "l": 13, "m": 14, "n": 15, "o": 16, "p": 17, "q": 18}})",
       R"({"q":18,"p":17,"o":16,"n":15,"m":14,"l":13,"k":12,"j":11,"i":10,"h":9,"g":8,"f":7,"e":6,"d":5,
           "c":4,"b":3,"a":1,"a":2})",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_text(c.filter, c.payload), c.match) << c.filter << " on " << c.payload;
}

TEST(BusFilter, NumberClassesAndOddPaths) {
  struct Case {
    const char* filter;
    const char* payload;
    bool match;
  };
  // The rows for -0 show that it equals 0.0 but not the integer 0. The long numbers sit on the
  // edges of the 64-bit ranges: 18446744073709551615 is the largest unsigned value and must stay
  // distinct from its successor. A segment too large for size_t has no index, so it misses in an
  // array but still works as a member name. Blanks are not digits, so "1 " is no index either.
  const Case cases[] = {
      {R"({"path": "n", "value": 0})", R"({"n":-0})", false},
      {R"({"path": "n", "value": 0.0})", R"({"n":-0})", true},
      {R"({"path": "n", "value": 18446744073709551615})", R"({"n":18446744073709551615})", true},
      {R"({"path": "n", "value": 18446744073709551616})", R"({"n":18446744073709551616})", true},
      {R"({"path": "n", "value": 18446744073709551615})", R"({"n":18446744073709551616})", false},
      {R"({"path": "n", "value": -9223372036854775808})", R"({"n":-9223372036854775808})", true},
      {R"({"path": "n", "value": -9223372036854775808})", R"({"n":-9223372036854775809})", false},
      {R"({"path": "n", "value": 1e2})", R"({"n":100.0})", true},
      {R"({"path": "n", "value": 100})", R"({"n":1e2})", false},
      {R"({"path": "a.99999999999999999999999", "value": 1})", R"({"a":[1]})", false},
      {R"({"path": "a.99999999999999999999999", "value": 1})", R"({"a":{"99999999999999999999999":1}})", true},
      {R"({"path": ".", "value": 1})", R"({"":{"":1}})", true},
      {R"({"path": "a.", "value": 1})", R"({"a":{"":1}})", true},
      {R"({"path": "a. 1", "value": 1})", R"({"a":[0,1]})", false},
      {R"({"path": "a.1 ", "value": 1})", R"({"a":[0,1]})", false},
      {R"({"path": "é.\u0000", "value": 1})", R"({"é":{"\u0000":1}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_text(c.filter, c.payload), c.match) << c.filter << " on " << c.payload;
}

TEST(BusFilter, HugeArraysAndDeepFiltersEvaluate) {
  std::string arr = "[";
  for (int i = 0; i < 200000; ++i) arr += (i ? ",": "") + std::to_string(i);
  arr += "]";
  // Index 199999 is the last element, and its value equals its index.
  EXPECT_TRUE(matches_text(R"({"path": "a.199999", "value": 199999})", R"({"a":)" + arr + "}"));
  // Compares two arrays of 200000 elements as whole values.
  EXPECT_TRUE(matches_text(R"({"path": "a", "value": )" + arr + "}", R"({"a":)" + arr + "}"));
  std::string deep;
  // An even number of negations cancels out, so the verdict is that of the innermost equality; 61
  // of them would turn it to false.
  for (int i = 0; i < 60; ++i) deep += R"({"$not":)";
  deep += R"({"path":"x","value":1})";
  for (int i = 0; i < 60; ++i) deep += "}";
  EXPECT_TRUE(matches_text(deep, R"({"x":1})"));
}

}  // namespace
}  // namespace orv::bus
