/*
 * Checks the JSON reader, value type and writer by feeding in short texts and comparing exact
 * results: kinds, output text, error strings with line and column, and source spans. Two helpers
 * carry most cases: parse_ok yields a value for texts that should parse, and error_of turns either
 * outcome into one string. Many tests send a value through parse and then to_string, so a change
 * in reader or writer can break both groups. Error wording, positions and number layout are
 * compared character for character, so changing one of them means changing the tables here. The
 * tests share no state and can run in any order.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace orv::json {
namespace {

// Success comes back as "OK " plus the written value, so an unexpected success shows up as a
// readable mismatch. The nested key test relies on this prefix to state that a text is accepted.
std::string error_of(std::string_view text, const ParseOptions& o = {}) {
  auto r = parse(text, o);
  if (r) return "OK " + to_string(*r);
  return r.error().to_string();
}

// Uses EXPECT because gtest's fatal ASSERT macros need a void function. After a failure the caller
// goes on with a default Value, which is null.
Value parse_ok(std::string_view text, const ParseOptions& o = {}) {
  auto r = parse(text, o);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : Value();
}

// ---------------------------------------------------------------------------
// Number classes

struct NumberCase {
  const char* text;
  Value::Kind kind;
  // Text that to_string gives back. It may differ from the input: "1E+0" is written as "1.0".
  const char* written;
};

// The spelling picks the class. Digits alone give Unsigned, or Signed after a minus, while they
// fit 64 bits; a fraction, an exponent, the text "-0" or an integer out of range gives Float. So
// 18446744073709551615 stays exact, and one more becomes the double 2^64, written
// 1.8446744073709552e19. Underflow is no error: 1e-400 reads as 0.0 and keeps its sign.
TEST(JsonReader, NumberClasses) {
  const NumberCase cases[] = {
      {"0", Value::Kind::Unsigned, "0"},
      {"1", Value::Kind::Unsigned, "1"},
      {"1.0", Value::Kind::Float, "1.0"},
      {"1e0", Value::Kind::Float, "1.0"},
      {"1E+0", Value::Kind::Float, "1.0"},
      {"-0", Value::Kind::Float, "-0.0"},
      {"-0.0", Value::Kind::Float, "-0.0"},
      {"-1", Value::Kind::Signed, "-1"},
      {"18446744073709551615", Value::Kind::Unsigned, "18446744073709551615"},
      {"18446744073709551616", Value::Kind::Float, "1.8446744073709552e19"},
      {"-9223372036854775808", Value::Kind::Signed, "-9223372036854775808"},
      {"-9223372036854775809", Value::Kind::Float, "-9.223372036854776e18"},
      {"100000000000000000000000", Value::Kind::Float, "1e23"},
      {"1e-400", Value::Kind::Float, "0.0"},
      {"-1e-400", Value::Kind::Float, "-0.0"},
      {"0e99999999999", Value::Kind::Float, "0.0"},
  };
  for (const auto& c : cases) {
    // Adds the input text to failure messages, since the checks in the loop share the same source
    // lines.
    SCOPED_TRACE(c.text);
    Value v = parse_ok(c.text);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(to_string(v), c.written);
  }
  EXPECT_EQ(*parse_ok("18446744073709551615").as_u64(), UINT64_MAX);
  EXPECT_EQ(*parse_ok("-9223372036854775808").as_i64(), INT64_MIN);
  // The sign bit is tested directly because -0.0 == 0.0 holds, so comparing the doubles would not
  // notice a lost sign.
  EXPECT_TRUE(std::signbit(*parse_ok("-0").as_f64()));
  EXPECT_EQ(*parse_ok("18446744073709551616").as_f64(), 18446744073709551616.0);
}

TEST(JsonReader, FloatsAreCorrectlyRounded) {
  // Expected doubles from Python's float(), which rounds correctly.
  EXPECT_EQ(*parse_ok("9007199254740993").as_u64(), 9007199254740993u);
  // 2^53 + 1 lies exactly halfway between two doubles, 9007199254740992 and 9007199254740994, and
  // the tie goes to the even one. Without the ".0" the same digits stay an exact integer, as the
  // check above shows.
  EXPECT_EQ(*parse_ok("9007199254740993.0").as_f64(), 9007199254740992.0);
  // The final 4, in the nineteenth decimal place, is just enough to move the result to the double
  // above the one for 0.013. A reader that drops late digits would miss it.
  EXPECT_EQ(*parse_ok("0.0130000000000000004").as_f64(), 0.013000000000000001);
  EXPECT_EQ(*parse_ok("1e-30").as_f64(), 1e-30);
  // The edges of the double range follow: the smallest normal value, the smallest subnormal, which
  // 4.9e-324 must round to, and the largest finite value.
  EXPECT_EQ(*parse_ok("2.2250738585072014e-308").as_f64(), 2.2250738585072014e-308);
  EXPECT_EQ(*parse_ok("4.9e-324").as_f64(), 5e-324);
  EXPECT_EQ(*parse_ok("1.7976931348623157e308").as_f64(), 1.7976931348623157e308);
}

// Kind is part of equality, so 1 and 1.0 differ although their numeric values match. Member order
// in objects does not count, but element order in arrays does.
TEST(JsonValue, EqualityKeepsNumberClasses) {
  EXPECT_NE(parse_ok("1"), parse_ok("1.0"));
  EXPECT_NE(parse_ok("-1"), parse_ok("-1.0"));
  EXPECT_NE(parse_ok("0"), parse_ok("-0"));
  EXPECT_EQ(parse_ok("1.0"), parse_ok("1e0"));
  EXPECT_EQ(parse_ok("-0.0"), parse_ok("0.0"));  // compared as doubles
  EXPECT_EQ(parse_ok("1"), Value(1));
  EXPECT_EQ(Value(int64_t{5}).kind(), Value::Kind::Unsigned);  // non-negative is unsigned
  EXPECT_EQ(Value(-5).kind(), Value::Kind::Signed);
  EXPECT_EQ(parse_ok(R"({"a":1,"b":[true,null]})"), parse_ok(R"({"b":[true,null],"a":1})"));
  EXPECT_NE(parse_ok(R"({"a":1})"), parse_ok(R"({"a":1.0})"));
  EXPECT_NE(parse_ok(R"({"a":1})"), parse_ok(R"({"a":1,"b":2})"));
  EXPECT_NE(parse_ok("[1,2]"), parse_ok("[2,1]"));
  EXPECT_NE(parse_ok(R"("1")"), parse_ok("1"));
  // Large objects compare through sorting.
  std::string a = "{", b = "{";
  for (int i = 0; i < 40; ++i) {
    // The std::string in the middle is needed: without it the + would try to add two char
    // pointers. Text a lists k0 to k39 and b lists k39 down to k0, so both hold the same members
    // in opposite order.
    a += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
    b += (i ? "," : "") + std::string("\"k") + std::to_string(39 - i) + "\":" + std::to_string(39 - i);
  }
  EXPECT_EQ(parse_ok(a + "}"), parse_ok(b + "}"));
  Value changed = parse_ok(b + "}");
  // Changes one member out of 40, from integer 0 to float 7.0, to show that the comparison still
  // looks at values once the keys match.
  changed.set("k0", Value(7.0));
  EXPECT_NE(parse_ok(a + "}"), changed);
}

TEST(JsonValue, AccessorsAndSet) {
  Value v = parse_ok(R"({"a":1,"b":"x","c":[1,-2,3.5],"d":null})");
  // Fatal on failure, because the lines below dereference the results of find.
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(*v.find("a")->as_u64(), 1u);
  EXPECT_EQ(*v.find("b")->as_string(), "x");
  EXPECT_EQ(v.find("c")->as_array()->size(), 3u);
  EXPECT_EQ(*(*v.find("c")->as_array())[1].as_i64(), -2);
  // A negative number has no unsigned reading, so the accessor comes back empty instead of
  // wrapping around.
  EXPECT_FALSE((*v.find("c")->as_array())[1].as_u64());
  EXPECT_EQ(*(*v.find("c")->as_array())[2].as_f64(), 3.5);
  EXPECT_TRUE(v.find("d")->is_null());
  // A missing key gives a null pointer, which differs from a key that is present with a JSON null,
  // like "d" above.
  EXPECT_EQ(v.find("zz"), nullptr);
  // Setting an existing key replaces the value where it stands, while a new key goes to the end.
  // That is why "a" stays first and "e" comes last in the text below.
  v.set("a", Value("y"));
  v.set("e", Value(true));
  EXPECT_EQ(to_string(v), R"({"a":"y","b":"x","c":[1,-2,3.5],"d":null,"e":true})");
  Value fresh;
  // A default Value is null, and set turns it into an object.
  fresh.set("k", Value(Array{Value(1), Value(nullptr)}));
  EXPECT_EQ(to_string(fresh), R"({"k":[1,null]})");
}

// ---------------------------------------------------------------------------
// Nesting

TEST(JsonReader, DepthLimit) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  // The limit is inclusive: 128 open containers pass, and the error points at the bracket that
  // opens number 129.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 129");
  std::string objs;
  for (int i = 0; i < 129; ++i) objs += "{\"a\":";
  // Objects count towards the same limit. One repeat is 5 characters, so 128 of them fill 640
  // columns and the next brace stands at 641.
  EXPECT_EQ(error_of(objs), "recursion limit exceeded at line 1 column 641");
  ParseOptions o;
  o.max_depth = 127;
  // With the limit at 127 the 128th bracket fails. The text has no closing brackets, yet the depth
  // error is reported, not an early end of input.
  EXPECT_EQ(error_of(std::string(128, '['), o), "recursion limit exceeded at line 1 column 128");
}

// The position shows that parsing stops at the first bracket past the limit, whatever follows it.
// Recursion therefore stays bounded for 100000 brackets, closed or not.
TEST(JsonReader, HostileNestingFailsCleanly) {
  std::string deep(100000, '[');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 129");
  std::string closed = deep + std::string(100000, ']');
  EXPECT_EQ(error_of(closed), "recursion limit exceeded at line 1 column 129");
  std::string mixed;
  for (int i = 0; i < 50000; ++i) mixed += "[{\"k\":";
  // Each repeat is 6 characters and opens two levels, so 64 repeats reach depth 128 in 384 columns
  // and the next bracket is at 385.
  EXPECT_EQ(error_of(mixed), "recursion limit exceeded at line 1 column 385");
}

// ---------------------------------------------------------------------------
// Duplicate keys

TEST(JsonReader, DuplicateKeyPolicies) {
  const char* doc = R"({"a":1,"b":2,"a":3})";
  Value last = parse_ok(doc);
  EXPECT_EQ(to_string(last), R"({"a":3,"b":2})");  // later value, first position

  ParseOptions keep;
  keep.duplicates = DuplicateKeys::KeepAll;
  EXPECT_EQ(to_string(parse_ok(doc, keep)), R"({"a":1,"b":2,"a":3})");

  ParseOptions reject;
  reject.duplicates = DuplicateKeys::Reject;
  auto r = parse(doc, reject);
  // Fatal if parsing succeeds, because the lines below read the error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, ErrorCategory::Data);
  EXPECT_EQ(r.error().to_string(), "duplicate field `a` at line 1 column 16");
  // The position is taken after the spaces that follow the key, just before the colon: the key
  // ends at column 4, two spaces follow, and column 6 is reported. In the case above no space
  // follows, so the column is that of the closing quote.
  EXPECT_EQ(error_of("{\"a\":1,\n \"a\"  : 2}", reject), "duplicate field `a` at line 2 column 6");

  // The braces are replaced by the bare key, without the backquotes of the default message. The
  // position is still added at the end.
  reject.duplicate_message = "duplicate key {} in options";
  EXPECT_EQ(error_of(doc, reject), "duplicate key a in options at line 1 column 16");
  // Nested objects have their own key sets.
  EXPECT_EQ(error_of(R"({"a":{"a":1},"b":{"a":2}})", reject), R"(OK {"a":{"a":1},"b":{"a":2}})");
}

TEST(JsonReader, DuplicateChecksStayLinearOnLargeObjects) {
  std::string doc = "{";
  for (int i = 0; i < 20000; ++i) doc += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Must be built before the next statement, while doc still ends in a comma. That comma is then
  // overwritten with the closing brace to make the document without duplicates.
  std::string dup = doc + "\"key123\":0}";
  doc.back() = '}';
  ParseOptions reject;
  // Comparing each new key with the earlier ones would take about 200 million comparisons for
  // 20000 keys, so a quadratic check would show in the running time.
  reject.duplicates = DuplicateKeys::Reject;
  EXPECT_EQ(parse_ok(doc, reject).as_object()->size(), 20000u);
  auto r = parse(dup, reject);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `key123`");
  // The default policy keeps the later value without adding a member: key123 becomes 0 and the
  // size stays 20000.
  Value lw = parse_ok(dup);
  EXPECT_EQ(*lw.find("key123")->as_u64(), 0u);
  EXPECT_EQ(lw.as_object()->size(), 20000u);
}

// ---------------------------------------------------------------------------
// Error texts and positions

struct ErrorCase {
  // A std::string and not a char pointer, because one case holds a NUL byte and needs its explicit
  // length of 3.
  std::string text;
  const char* expected;
};

TEST(JsonReader, SyntaxErrorTexts) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"truex", "trailing characters at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"]", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"[1,2]//c", "trailing characters at line 1 column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,2,3]  ,", "trailing characters at line 1 column 10"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"18446744073709551616.", "EOF while parsing a value at line 1 column 21"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e9999999999", "number out of range at line 1 column 12"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {std::string("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      // Multi-line documents.
      {"{\n  \"a\": [1, 2,\n    3 4]\n}", "expected `,` or `]` at line 3 column 7"},
      {"{\n  \"a\": 1,\n  \"b\": tru\n}", "expected ident at line 4 column 0"},
      {"[\n  1,\n  2,\n]", "trailing comma at line 4 column 1"},
      {"{\n  \"k\": \"v\"\n}\n\nx", "trailing characters at line 5 column 1"},
      {"\n\n\n", "EOF while parsing a value at line 4 column 0"},
      {"{\"a\":\n", "EOF while parsing a value at line 2 column 0"},
      {"[\n\"abc\n", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
      {"{\r\n\"a\" :\r\n[true,\r\nfalse,\r\n nul]}", "expected ident at line 5 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.expected);
  }
}

TEST(JsonReader, ErrorCategories) {
  EXPECT_EQ(parse("[1,").error().category, ErrorCategory::Eof);
  EXPECT_EQ(parse("\"ab").error().category, ErrorCategory::Eof);
  EXPECT_EQ(parse("[1 2]").error().category, ErrorCategory::Syntax);
  EXPECT_EQ(parse("1 2").error().category, ErrorCategory::Syntax);
  // The message holds the bare text, and what() adds the position, so callers can use either form.
  Error e = parse("{\n}x").error();
  EXPECT_EQ(e.message, "trailing characters");
  EXPECT_EQ(e.line, 2u);
  EXPECT_EQ(e.column, 2u);
  EXPECT_EQ(e.what(), "trailing characters at line 2 column 2");
}

// ---------------------------------------------------------------------------
// Strings

TEST(JsonReader, InvalidUtf8IsRefused) {
  // Strings are checked once the closing quote has been read, so the column is that of the quote
  // and not of the bad byte. In the first case the bad byte is at column 3 and the error says 4.
  // Outside a string such bytes are just an unexpected token, as in the last case.
  const ErrorCase cases[] = {
      {"[\"\xFF\"]", "invalid unicode code point at line 1 column 4"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},      // encoded surrogate
      {"\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 5"},      // overlong
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},          // overlong '/'
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
      {"{\"k\xFF\":1}", "invalid unicode code point at line 1 column 5"},         // in a key
      {"\"ok\\n\x80\"", "invalid unicode code point at line 1 column 7"},
      {"[\xC3\xA9]", "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.expected);
  }
  // Valid sequences of two, three and four bytes pass unchanged, and so does U+FFFF, which is a
  // noncharacter but still well-formed UTF-8.
  Value ok = parse_ok("\"ok\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\"");
  EXPECT_EQ(*ok.as_string(), "ok\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF");
}

TEST(JsonReader, EscapesAndSurrogatePairs) {
  // The raw literal leaves the escapes for the JSON reader to decode. A surrogate pair joins into
  // one code point: d83d and de00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, written as four
  // UTF-8 bytes.
  Value v = parse_ok(R"("\"\\\/\b\f\n\r\t\u0000\u001f\u00e9\u20AC\ud83d\ude00\uD834\uDD1E\u007f")");
  // The length 10 is required because the expected text contains a NUL, where a plain C string
  // would end.
  EXPECT_EQ(*v.as_string(), std::string("\"\\/\b\f\n\r\t\0\x1f", 10) +
                                "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF0\x9D\x84\x9E\x7F");
  EXPECT_EQ(*parse_ok(R"("\uDBFF\uDFFF")").as_string(), "\xF4\x8F\xBF\xBF");
  // Keys are decoded like string values, so lookups use the decoded name and not the escaped
  // spelling.
  Value key = parse_ok(R"({"\u0041\n":1})");
  EXPECT_EQ(key.as_object()->front().key, "A\n");
}

// ---------------------------------------------------------------------------
// Spans

TEST(JsonReader, SpansGiveExactSourceText) {
  std::string text = " {\n \"r\" : {\"b\": [1, 2.50,\"x\\u0041\"] } ,\"s\":-0 ,\"t\":true}  ";
  Value v = parse_ok(text);
  // The root span leaves out the one space before the document and the two after it, hence size
  // minus 3.
  EXPECT_EQ(source_of(text, v), text.substr(1, text.size() - 3));
  const Member& r = v.as_object()->at(0);
  EXPECT_EQ(source_of(text, r.value), R"({"b": [1, 2.50,"x\u0041"] })");
  // Key spans are byte offsets with an exclusive end. They include the quotes, unlike the decoded
  // key.
  EXPECT_EQ(text.substr(r.key_span.begin, r.key_span.end - r.key_span.begin), "\"r\"");
  const Value& arr = *r.value.find("b");
  EXPECT_EQ(source_of(text, arr), R"([1, 2.50,"x\u0041"])");
  // The source spelling survives here, while to_string would write this number as 2.5.
  EXPECT_EQ(source_of(text, (*arr.as_array())[1]), "2.50");
  EXPECT_EQ(source_of(text, (*arr.as_array())[2]), R"("x\u0041")");
  EXPECT_EQ(source_of(text, *v.find("s")), "-0");
  EXPECT_EQ(source_of(text, *v.find("t")), "true");

  // Re-emitting a member byte for byte inside new output.
  std::string out;
  Writer w(out);
  // raw counts as the value for the pending key, so the writer puts the comma before "n" itself.
  // The inserted text keeps its own spacing.
  w.begin_object().key("raw").raw(source_of(text, r.value)).key("n").value(1).end_object();
  EXPECT_EQ(out, R"({"raw":{"b": [1, 2.50,"x\u0041"] },"n":1})");

  // Values built by code have no span.
  EXPECT_FALSE(Value(1).span().known());
  EXPECT_EQ(source_of(text, Value(1)), "");
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriter, StringEscapes) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  EXPECT_EQ(to_string(Value(all_controls)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\"");
  EXPECT_EQ(to_string(Value("q\"b\\s/\x7F\xC3\xA9\xF0\x9F\x98\x80")),
            "\"q\\\"b\\\\s/\x7F\xC3\xA9\xF0\x9F\x98\x80\"");
  // Invalid UTF-8 from code is replaced, never written as is.
  EXPECT_EQ(to_string(Value("a\xFF" "b\xE2\x82" "c\xED\xA0\x80")),
            "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonWriter, FloatForms) {
  // Shortest digits as Python's repr gives them; the layout is the writer's own.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e17, "1e17"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {1e21, "1e21"},
      {1e-5, "0.00001"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.23e-18, "1.23e-18"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {3.141592653589793, "3.141592653589793"},
      {12345678.9, "12345678.9"},
      {9007199254740992.0, "9007199254740992.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e300, "1e300"},
      {4.35, "4.35"},
  };
  // Plain notation covers 1e-5 up to 1e15 in this table, while 1e-6 and 1e16 use an exponent.
  // Plain forms keep a ".0" where needed, so the text reads back as Float and not as an integer.
  // The sign of -0.0 is caught by the text check, since the final comparison treats both zeros as
  // equal.
  for (const auto& [d, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_string(Value(d)), text);
    Value back = parse_ok(text);
    EXPECT_TRUE(back.is_float());
    EXPECT_EQ(*back.as_f64(), d);
  }
  // JSON has no spelling for NaN or infinity, so null is written. These values cannot make the
  // round trip and are kept out of the table above.
  EXPECT_EQ(to_string(Value(std::nan(""))), "null");
  EXPECT_EQ(to_string(Value(INFINITY)), "null");
  EXPECT_EQ(to_string(Value(-INFINITY)), "null");
}

TEST(JsonWriter, RoundTripIsExactForCompactText) {
  // The texts are already in the writer's own form, with shortest digits, lowercase escapes and no
  // spaces. An entry such as 1.50 or 1E20 would parse but fail the text comparison.
  const char* docs[] = {
      R"({"a":[1,-1,1.0,-0.0,1e20,0.5,"x"],"b":{"c":null,"d":true,"e":false},"f":"\u0000\n"})",
      R"([18446744073709551615,-9223372036854775808,1.8446744073709552e19,5e-324])",
      R"({"é":"😀","":[],"k":{}})",
      R"([[[[[]]]],{"a":{"b":{"c":[{}]}}}])",
  };
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    Value v = parse_ok(d);
    EXPECT_EQ(to_string(v), d);
    EXPECT_EQ(parse_ok(to_string(v)), v);
  }
}

TEST(JsonWriter, StreamingAndPretty) {
  std::string out;
  Writer w(out);
  w.begin_object()
      .key("id").value(uint64_t{7})
      .key("neg").value(-3)
      .key("s").value("t")
      .key("l").begin_array().value(true).null().value(1.5).begin_object().end_object().end_array()
      .key("e").begin_array().end_array()
      .end_object();
  EXPECT_EQ(out, R"({"id":7,"neg":-3,"s":"t","l":[true,null,1.5,{}],"e":[]})");

  Value v = parse_ok(out);
  // Pretty style indents by two spaces per level and puts a space after the colon, but keeps empty
  // containers on one line. The second option turns key sorting on or off.
  EXPECT_EQ(to_string(v, {Style::Pretty, false}),
            "{\n"
            "  \"id\": 7,\n"
            "  \"neg\": -3,\n"
            "  \"s\": \"t\",\n"
            "  \"l\": [\n"
            "    true,\n"
            "    null,\n"
            "    1.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(to_string(parse_ok("{}"), {Style::Pretty, false}), "{}");
  EXPECT_EQ(to_string(parse_ok("[]"), {Style::Pretty, false}), "[]");
  EXPECT_EQ(to_string(parse_ok("3"), {Style::Pretty, false}), "3");
}

TEST(JsonWriter, SortedKeys) {
  // KeepAll is needed so that both "b" members reach the writer.
  ParseOptions keep;
  keep.duplicates = DuplicateKeys::KeepAll;
  Value v = parse_ok(R"({"b":1,"a":{"z":1,"y":[{"d":1,"c":2}]},"B":0,"é":1,"b":2})", keep);
  // Keys sort by byte value, so "B" comes before "a" and "é" after "b". Equal keys keep their
  // source order, and objects inside arrays are sorted too.
  EXPECT_EQ(to_string(v, {Style::Compact, true}), R"({"B":0,"a":{"y":[{"c":2,"d":1}],"z":1},"b":1,"b":2,"é":1})");
  // The document itself keeps source order.
  EXPECT_EQ(to_string(v), R"({"b":1,"a":{"z":1,"y":[{"d":1,"c":2}]},"B":0,"é":1,"b":2})");
}

TEST(JsonWriter, DeepValuesBuiltByCode) {
  Value v;
  // The depth limit applies to reading, so code can build and write 1000 nested arrays although
  // the reader would refuse that text under its default options.
  for (int i = 0; i < 1000; ++i) v = Value(Array{std::move(v)});
  std::string s = to_string(v);
  // One opening and one closing bracket per level, plus the 4 letters of the innermost null.
  EXPECT_EQ(s.size(), 1000u * 2 + 4);
  EXPECT_EQ(s.substr(0, 3), "[[[");
}

}  // namespace
}  // namespace orv::json
