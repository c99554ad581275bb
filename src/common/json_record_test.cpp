// Expected texts and positions of the typed decoder, one shape per case.
#include "common/json_record.h"

#include <gtest/gtest.h>

namespace orv::json {
namespace {

// Nested in Outer, so one table can provoke faults one level down; a required and an optional
// member cover both ways a field can be absent.
struct Inner {
  uint32_t a = 0;
  std::optional<std::string> b;
};
// Node::as<T>() finds this overload by argument-dependent lookup when it is instantiated, through
// the namespace of Inner, so it may be declared after the header's templates.
void decode_json(const Node& n, Inner& out) {
  // The count 2 is what the array form is measured against: `[3]` fails with "invalid length 1,
  // expected struct Inner with 2 elements". Keep it equal to the number of fields read below.
  RecordReader r(n, "struct Inner", 2);
  out.a = r.required<uint32_t>("a");
  out.b = r.optional<std::string>("b");
  // Stands after the last field, because it refuses whatever has not been declared by then; placed
  // before the read of `b`, it would reject a valid `b`.
  r.deny_unknown();
}

struct Outer {
  std::string name;
  Inner inner;
  std::vector<uint8_t> bytes;
  uint64_t n = 0;
};
// Unlike Inner, this decoder leaves out deny_unknown(), so stray members such as `zz` are skipped
// here while `c` inside `inner` is an error. The order of the reads is also the element order of
// the array form: name, inner, bytes, n.
void decode_json(const Node& n, Outer& out) {
  RecordReader r(n, "struct Outer", 4);
  out.name = r.required<std::string>("name");
  out.inner = r.required<Inner>("inner");
  // The last two fields have defaults, so a two-element array such as `["n",[3,"b"]]` is complete.
  // Without a default here, that input would fail with "invalid length".
  out.bytes = r.or_default<std::vector<uint8_t>>("bytes");
  out.n = r.or_default<uint64_t>("n");
}

// The order matters twice: Axis stores the position in this table ("devices" gives 2), and the
// "unknown variant" text lists the names in the same order.
constexpr std::string_view kAxes[] = {"hardware", "software", "devices"};
struct Axis {
  std::size_t index = 0;
};
void decode_json(const Node& n, Axis& out) {
  // On an unknown name the error is already recorded in the node and nothing is returned, so index
  // keeps 0. That 0 does not reach a caller of read(), which returns the error instead.
  if (auto i = n.unit_variant(kAxes)) out.index = *i;
}

// An internally tagged enum with struct variants and one unit variant.
constexpr std::string_view kKinds[] = {"exact", "axis", "pay", "busy"};
// One flat struct holds the fields of all variants; `kind` is the index into kKinds and tells
// which of them were filled. The others keep their defaults.
struct Matcher {
  std::size_t kind = 0;
  std::string value;
  Axis axis;
  uint32_t n = 0;
  std::array<uint8_t, 4> payer{};
  std::optional<std::string> note;
};
void decode_json(const Node& node, Matcher& out) {
  auto t = node.tagged("kind", "internally tagged enum M", kKinds);
  // The tag fault is recorded by then and there is no content to read, so no variant field can add
  // a second error.
  if (!t) return;
  out.kind = t->variant;
  switch (t->variant) {
    case 0: {
      // The braces of each case bound the reader's lifetime: its destructor runs at the end of the
      // case and checks the array length. The count leaves out the tag, so `["exact","v","w"]` is
      // seen as 2 elements where 1 is expected.
      RecordReader r(t->content, "struct variant M::Exact", 1);
      out.value = r.required<std::string>("value");
      break;
    }
    case 1: {
      RecordReader r(t->content, "struct variant M::Axis", 2);
      out.axis = r.required<Axis>("axis");
      out.n = r.required<uint32_t>("n");
      break;
    }
    case 2: {
      RecordReader r(t->content, "struct variant M::Pay", 2);
      out.payer = r.required<std::array<uint8_t, 4>>("payer");
      // or_default around an optional type, not r.optional: both give nullopt for an absent member
      // or null, but r.optional would refuse an array that stops after `payer` with "invalid
      // length".
      out.note = r.or_default<std::optional<std::string>>("note");
      break;
    }
    default: {
      // No field is read, yet the reader is needed: its destructor refuses `["busy",1]` with
      // "invalid length 1, expected 0 elements in sequence". Extra object members such as `zz`
      // still pass, since deny_unknown() is not called.
      RecordReader r(t->content, "unit variant M::Busy", 0);
      break;
    }
  }
}

// Wraps Matcher as a member and as list elements, so faults in a tagged value are met below the
// top level, where they carry a position.
struct Holder {
  Matcher m;
  std::vector<Matcher> list;
  std::optional<std::array<uint8_t, 3>> arr;
  int32_t i = 0;
  bool b = false;
  double f = 0;
};
void decode_json(const Node& n, Holder& out) {
  RecordReader r(n, "struct Holder", 6);
  out.m = r.required<Matcher>("m");
  out.list = r.or_default<std::vector<Matcher>>("list");
  // The inner optional accepts an explicit null and the default accepts absence; both leave `arr`
  // empty.
  out.arr = r.or_default<std::optional<std::array<uint8_t, 3>>>("arr");
  out.i = r.or_default<int32_t>("i");
  out.b = r.or_default<bool>("b");
  out.f = r.or_default<double>("f");
}

struct Case {
  std::string text;
  const char* expected;  // "OK" or the error text
};

// Success collapses to "OK" whatever was decoded, so tests that care about the values call read()
// again and inspect the result.
template <class T>
std::string outcome(std::string_view text) {
  auto r = read<T>(text);
  return r ? "OK" : r.error().to_string();
}

template <class T>
void run_table(std::span<const Case> cases) {
  for (const auto& c : cases) {
    // Names the input in a failure message; EXPECT_EQ does not stop the loop, so one run shows
    // every failing row.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<T>(c.text), c.expected);
  }
}

TEST(JsonRecord, ReadsObjectsInAnyOrder) {
  // Covers several rules at once: members out of declaration order, whitespace around the
  // document, an unknown `zz` given twice without complaint, the largest u32 and u8 values, and an
  // absent `n` that falls back to 0.
  auto r = read<Outer>(R"( {"zz":[1,{"q":2}],"bytes":[0,255],"inner":{"b":"x","a":4294967295},"name":"n","zz":3} )");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->inner.a, 4294967295u);
  EXPECT_EQ(r->inner.b, "x");
  EXPECT_EQ(r->bytes, (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(r->n, 0u);
  // An empty string counts as a present `name`, and a null `b` reads the same as a missing one.
  auto nulls = read<Outer>(R"({"name":"","inner":{"a":0,"b":null}})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->inner.b);
}

TEST(JsonRecord, FieldErrors) {
  // Columns count from 1 and depend on the kind of fault. A scalar is reported at its last
  // character: the 5 in `{"name":5}` is column 9. An array or object is reported just before its
  // opening bracket, a bad key just before its colon, and a missing field at the closing brace.
  // Integers that fit 64 bits but not the target give "invalid value"; 18446744073709551616
  // exceeds u64, is held as floating point, and so gives "invalid type".
  const Case cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\n  \"name\": \"n\"\n}", "missing field `inner` at line 3 column 1"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {R"({"name":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {R"({"name":1e20})", "invalid type: floating point `1e20`, expected a string at line 1 column 12"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":{"x":1}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":  [1, 2]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"name":"n","inner":{"a":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {R"({"name":"n","inner":{"a":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {R"({"name":"n","inner":{"a":"7"}})", "invalid type: string \"7\", expected u32 at line 1 column 28"},
      {R"({"name":"n","inner":{"a":7.0}})", "invalid type: floating point `7.0`, expected u32 at line 1 column 28"},
      {R"({"name":"n","inner":{"a":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 45"},
      {R"({"name":"n","inner":{"a":1},"n":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"name":"n","inner":{"a":1},"bytes":[1,256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 42"},
      {R"({"name":"n","inner":{"a":1},"bytes":{}})", "invalid type: map, expected a sequence at line 1 column 36"},
      {R"({"name":"n","inner":{"a":1},"n":"a\"b\n\u0000\u00e9\u0007\t\\'\r\u007f\u200b"})",
       "invalid type: string \"a\\\"b\\n\\0\xC3\xA9\\u{7}\\t\\\\'\\r\\u{7f}\\u{200b}\", expected u64 at line 1 column 77"},
      {R"({"name":"n","name" :"m"})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":"n","inner":{"a":1,"c":2}})", "unknown field `c`, expected `a` or `b` at line 1 column 30"},
      {"{\"name\":\"n\",\"inner\":{\"a\":1,\n  \"b\":null,\n  \"c\" : 2}}",
       "unknown field `c`, expected `a` or `b` at line 3 column 6"},
      {R"("text")", "invalid type: string \"text\", expected struct Outer at line 1 column 6"},
  };
  run_table<Outer>(cases);
}

TEST(JsonRecord, FirstFaultInReadingOrderWins) {
  // Order means place in the text, not the order of the decoder's calls. In
  // `{"inner":{"a":"s"},"name":1}` the decoder reads `name` first and records its fault, but the
  // string at column 17 lies earlier and replaces it. A missing field ranks at the closing brace,
  // so a wrong member inside the object wins over it.
  const Case cases[] = {
      // A fault inside the document beats a later syntax error ...
      {R"({"name":"n","inner":{"a":1}} x)", "trailing characters at line 1 column 30"},
      {R"({"name":"n","inner":{"a":"x"}} x)", "invalid type: string \"x\", expected u32 at line 1 column 28"},
      {R"({"name":7,"inner":{"a":1)", "invalid type: integer `7`, expected a string at line 1 column 9"},
      // ... and a syntax error beats what could only be found after it.
      {R"({"name":"n","inner":{"a":1,)", "EOF while parsing a value at line 1 column 27"},
      {R"({"name":"n","zz":[1,2)", "EOF while parsing a list at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"name\":\"n\",\"inner\":{\"a\":1}}\n \t\r\n", "OK"},
      // Both fields wrong: the earlier one is reported.
      {R"({"inner":{"a":"s"},"name":1})", "invalid type: string \"s\", expected u32 at line 1 column 17"},
      // The object's own fault (missing field) comes after its members'.
      {R"({"inner":{"a":true}})", "invalid type: boolean `true`, expected u32 at line 1 column 18"},
  };
  run_table<Outer>(cases);
}

TEST(JsonRecord, ArrayForm) {
  // A field read with optional() may be null here but not left out: `[3,null]` passes for Inner
  // and `[3]` does not. Surplus elements are reported at the first one, such as the 6 in column
  // 23.
  const Case cases[] = {
      {R"(["n",[3,"b"]])", "OK"},
      {"[\"n\",[3,null],[],0]  \n", "OK"},
      {R"(["n",[3]])", "invalid length 1, expected struct Inner with 2 elements at line 1 column 8"},
      {R"(["n"])", "invalid length 1, expected struct Outer with 4 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Outer with 4 elements at line 1 column 2"},
      {R"(["n",[3,null],[1,2],5,6])", "trailing characters at line 1 column 23"},
      {R"(["n",[3,null,4]])", "trailing characters at line 1 column 14"},
  };
  run_table<Outer>(cases);
  // The table proves only that the short form is accepted; this checks that the elements reached
  // the right fields and the missing ones kept their defaults.
  auto r = read<Outer>(R"(["n",[3,"b"]])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inner.b, "b");
  EXPECT_TRUE(r->bytes.empty());
}

TEST(JsonRecord, TaggedEnums) {
  // Faults in the tag itself keep their own place, such as `nope` at column 19. Field faults move
  // to where reading resumes: at a closing bracket if one follows, just before the comma in an
  // object, and past the comma and spaces in an array. Thus `{"m":{"kind":"exact"}  ,"i":1}` gives
  // column 23, with the comma at 24.
  const Case nested[] = {
      {R"({"m":{"kind":"exact","value":"v"}})", "OK"},
      {R"({"m":{"value":"v"}})", "missing field `kind` at line 1 column 18"},
      {R"({"m":{"kind":"nope"}})",
       "unknown variant `nope`, expected one of `exact`, `axis`, `pay`, `busy` at line 1 column 19"},
      {R"({"m":{"value":7,"kind":"nope"}})",
       "unknown variant `nope`, expected one of `exact`, `axis`, `pay`, `busy` at line 1 column 29"},
      {R"({"m":{"kind":5}})", "invalid type: integer `5`, expected variant identifier at line 1 column 14"},
      {R"({"m":{"kind":"exact","kind":"exact","value":"v"}})", "duplicate field `kind` at line 1 column 27"},
      {R"({"m":"exact"})", "invalid type: string \"exact\", expected internally tagged enum M at line 1 column 12"},
      // A fault among the variant's fields surfaces where the reader stands
      // after the whole tagged value.
      {R"({"m":{"kind":"exact"}})", "missing field `value` at line 1 column 22"},
      {R"({"m":{"kind":"exact"} })", "missing field `value` at line 1 column 23"},
      {R"({"m":{"kind":"exact"}  ,"i":1})", "missing field `value` at line 1 column 23"},
      {R"({"list":[{"kind":"exact"}  ,  {"kind":"busy"}],"m":{"kind":"busy"}})",
       "missing field `value` at line 1 column 30"},
      {R"({"list":[{"kind":"exact"} ]  ,"m":{"kind":"busy"}})", "missing field `value` at line 1 column 27"},
      {R"({"m":{"kind":"exact","value":7}})", "invalid type: integer `7`, expected a string at line 1 column 32"},
      {R"({"m":["exact","v"]})", "OK"},
      {R"({"m":["exact"]})", "invalid length 0, expected struct variant M::Exact with 1 element at line 1 column 15"},
      {R"({"m":["exact","v","w"]})", "invalid length 2, expected 1 element in sequence at line 1 column 23"},
      {R"({"m":["busy",1]})", "invalid length 1, expected 0 elements in sequence at line 1 column 16"},
      {R"({"m":[]})", "missing field `kind` at line 1 column 7"},
      {R"({"m":{"kind":"busy","zz":1}})", "OK"},
      {R"({"m":{"kind":"pay","payer":[1,2,3]}})", "invalid length 3, expected an array of length 4 at line 1 column 36"},
      {R"({"m":{"kind":"pay","payer":[1,2,3,4,5]}})",
       "invalid length 5, expected 4 elements in sequence at line 1 column 40"},
      {R"({"m":{"kind":"pay","payer":[1,2,3,256]}})", "invalid value: integer `256`, expected u8 at line 1 column 40"},
      {R"({"m":{"kind":"pay","payer":"x"}})",
       "invalid type: string \"x\", expected an array of length 4 at line 1 column 32"},
  };
  run_table<Holder>(nested);

  // At the top level such faults have no position at all.
  const Case top[] = {
      {R"({"kind":"exact"})", "missing field `value`"},
      {"\n{\"kind\":\"exact\"}  ", "missing field `value`"},
      {R"({"kind":"exact"} x)", "missing field `value`"},
      {R"({"kind":"exact","value":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"exact","value":"v","value":"w"})", "duplicate field `value`"},
      {R"(["exact"])", "invalid length 0, expected struct variant M::Exact with 1 element"},
      {R"(["pay",[1,2,3,4,5]])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"kind":"nope"})", "unknown variant `nope`, expected one of `exact`, `axis`, `pay`, `busy` at line 1 column 14"},
      {R"({"value":"v"})", "missing field `kind` at line 1 column 13"},
      {"7", "invalid type: integer `7`, expected internally tagged enum M at line 1 column 1"},
      {R"({"kind":"exact","value":"v")", "EOF while parsing an object at line 1 column 27"},
      {R"({"kind":"nope","value":)",
       "unknown variant `nope`, expected one of `exact`, `axis`, `pay`, `busy` at line 1 column 14"},
      {R"({"kind":"exact","value":"v"})", "OK"},
  };
  // Reading Matcher as the root uses the default TopLevelTagged::Unpositioned. Ranking still works
  // without a printed position: for `{"kind":"exact"} x` the missing `value` beats the stray x
  // that follows.
  run_table<Matcher>(top);
  // In the array form the tag comes first and the variant's fields follow in declaration order,
  // here payer and then note.
  auto m = read<Matcher>(R"(["pay",[9,8,7,6],"memo"])");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->kind, 2u);
  EXPECT_EQ(m->payer, (std::array<uint8_t, 4>{9, 8, 7, 6}));
  EXPECT_EQ(m->note, "memo");
}

TEST(JsonRecord, UnitVariants) {
  const Case cases[] = {
      {R"({"m":{"kind":"axis","axis":"software","n":1}})", "OK"},
      {R"({"m":{"kind":"axis","axis":{"devices":null},"n":1}})", "OK"},
      {R"({"m":{"kind":"axis","axis":{"devices":null,"x":null},"n":1}})",
       "invalid value: map, expected map with a single key at line 1 column 60"},
      {R"({"m":{"kind":"axis","axis":{"devices":1},"n":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 48"},
      {R"({"m":{"kind":"axis","axis":5,"n":1}})", "invalid type: integer `5`, expected string or map at line 1 column 36"},
      {R"({"m":{"kind":"axis","axis":"Hardware","n":1}})",
       "unknown variant `Hardware`, expected one of `hardware`, `software`, `devices` at line 1 column 45"},
  };
  run_table<Holder>(cases);
  // The tag comes last, so `n` and `axis` must still be readable once the variant is known.
  auto h = read<Holder>(R"({"m":{"n":2,"axis":{"devices":null},"kind":"axis"}})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->m.axis.index, 2u);
  EXPECT_EQ(h->m.n, 2u);

  // Read directly (not inside a tagged value): names, or {"name": null}.
  EXPECT_EQ(outcome<Axis>(R"("devices")"), "OK");
  EXPECT_EQ(outcome<Axis>(R"({"devices":null})"), "OK");
  EXPECT_EQ(outcome<Axis>(R"("x")"), "unknown variant `x`, expected one of `hardware`, `software`, `devices` at line 1 column 3");
  // Outside a tagged value the same mistake has another text: a number gives "expected value",
  // where the table above expects "invalid type: integer `5`, expected string or map".
  EXPECT_EQ(outcome<Axis>("5"), "expected value at line 1 column 1");
  EXPECT_EQ(outcome<Axis>("{}"), "expected value at line 1 column 2");
  EXPECT_EQ(outcome<Axis>(R"({"devices":1})"), "invalid type: integer `1`, expected unit at line 1 column 12");
}

TEST(JsonRecord, FixedArraysAndScalars) {
  // Too many elements give "trailing characters" here, unlike the "invalid length 5, expected 4
  // elements in sequence" of an array inside a tagged value. A comma followed by `]` is reported
  // as "trailing comma" at the bracket, but if the text ends after that comma, the fault is
  // "trailing characters" at the comma.
  const Case cases[] = {
      {R"({"m":{"kind":"busy"},"arr":[1,2]})", "invalid length 2, expected an array of length 3 at line 1 column 32"},
      {R"({"m":{"kind":"busy"},"arr":[1,2,3,4]})", "trailing characters at line 1 column 35"},
      {R"({"m":{"kind":"busy"},"arr":[1,2,3"]})", "trailing characters at line 1 column 34"},
      {R"({"m":{"kind":"busy"},"arr":[1,2,3,]})", "trailing comma at line 1 column 35"},
      {R"({"m":{"kind":"busy"},"arr":[1,2,3)", "EOF while parsing a list at line 1 column 33"},
      {R"({"m":{"kind":"busy"},"arr":[1,2,3,)", "trailing characters at line 1 column 34"},
      {R"({"m":{"kind":"busy"},"arr":null,"i":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 47"},
      {R"({"m":{"kind":"busy"},"i":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 35"},
      {R"({"m":{"kind":"busy"},"b":1})", "invalid type: integer `1`, expected a boolean at line 1 column 26"},
      {R"({"m":{"kind":"busy"},"f":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 28"},
      {R"({"m":{"kind":"busy"},"f":-3,"i":-7,"b":true,"arr":[1,2,3]})", "OK"},
  };
  run_table<Holder>(cases);
  // An integer literal is accepted for a double, so -3 becomes -3.0; the table shows that 1 is not
  // accepted for a bool.
  auto h = read<Holder>(R"({"m":{"kind":"busy"},"f":-3,"i":-7,"arr":[1,2,3]})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->f, -3.0);
  EXPECT_EQ(h->i, -7);
  EXPECT_EQ(h->arr, (std::array<uint8_t, 3>{1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Smaller helpers

struct Event {
  RawJson r;
  uint16_t s = 0;
  uint64_t t = 0;
  Value meta;
  Usize limit;
  std::string amount;
};
void decode_json(const Node& n, Event& out) {
  RecordReader r(n, "struct Event", 6);
  out.r = r.required<RawJson>("r");
  out.s = r.required<uint16_t>("s");
  out.t = r.required<uint64_t>("t");
  out.meta = r.or_default<Value>("meta");
  out.limit = r.or_default<Usize>("limit");
  // Calls field() directly because or_default() takes no aliases. An alias counts as the same
  // field: giving both names is a duplicate, reported under the declared name `amount` at the
  // second key. When both are absent, the string stays empty.
  if (auto a = r.field("amount", Presence::Default, {"maxAmountRequired"})) out.amount = a->as<std::string>();
}

TEST(JsonRecord, RawValuesAndAliases) {
  std::string text = R"({"t":18446744073709551615, "r" : { "x" : [1, 2.50] } ,"s":65535,"meta":{"a":1,"a":2}})";
  auto e = read<Event>(text);
  ASSERT_TRUE(e) << e.error().to_string();
  // The slice keeps inner spacing and the digits `2.50` as written, but not the spaces around the
  // value.
  EXPECT_EQ(e->r.text, R"({ "x" : [1, 2.50] })");
  EXPECT_EQ(e->s, 65535);
  // The largest u64 must survive exactly, without a detour through floating point.
  EXPECT_EQ(e->t, UINT64_MAX);
  EXPECT_EQ(to_string(e->meta), R"({"a":2})");  // a plain value keeps the last of repeated keys

  EXPECT_EQ(outcome<Event>(R"({"r":1,"s":65536,"t":0})"), "invalid value: integer `65536`, expected u16 at line 1 column 16");
  // Usize differs from a plain uint64_t in its expected text: "usize" instead of "u64".
  EXPECT_EQ(outcome<Event>(R"({"r":1,"s":1,"t":0,"limit":-1})"), "invalid value: integer `-1`, expected usize at line 1 column 29");
  EXPECT_EQ(outcome<Event>(R"({"r":1,"s":1,"t":0,"limit":"x"})"), "invalid type: string \"x\", expected usize at line 1 column 30");

  auto alias = read<Event>(R"({"r":1,"s":1,"t":0,"maxAmountRequired":"5"})");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->amount, "5");
  EXPECT_EQ(outcome<Event>(R"({"r":1,"s":1,"t":0,"amount":"4","maxAmountRequired":"5"})"),
            "duplicate field `amount` at line 1 column 51");
}

struct Strict {
  int x = 0;
};
// Declares no field at all, so deny_unknown() refuses any member, even one called `x` like the
// struct's own, with the "there are no fields" wording.
void decode_json(const Node& n, Strict& out) {
  RecordReader r(n, "struct Strict", 0);
  (void)out;
  r.deny_unknown();
}
struct ThreeFields {
  int a = 0, b = 0, c = 0;
};
// Three declared names select the "expected one of" wording; OneField below gives a bare name and
// Inner gives "`a` or `b`". The defaults let a test leave members out without a missing-field
// error.
void decode_json(const Node& n, ThreeFields& out) {
  RecordReader r(n, "struct ThreeFields", 3);
  out.a = r.or_default<int>("a");
  out.b = r.or_default<int>("b");
  out.c = r.or_default<int>("c");
  r.deny_unknown();
}
struct OneField {
  int a = 0;
};
void decode_json(const Node& n, OneField& out) {
  RecordReader r(n, "struct OneField", 1);
  out.a = r.or_default<int>("a");
  r.deny_unknown();
}

TEST(JsonRecord, UnknownFieldTexts) {
  EXPECT_EQ(outcome<Strict>(R"({"x":1})"), "unknown field `x`, there are no fields at line 1 column 4");
  EXPECT_EQ(outcome<OneField>(R"({"a":1,"x":1})"), "unknown field `x`, expected `a` at line 1 column 10");
  EXPECT_EQ(outcome<ThreeFields>(R"({"a":1,"x":1})"), "unknown field `x`, expected one of `a`, `b`, `c` at line 1 column 10");
  // Refusing unknown members demands neither completeness nor order: `a` is absent and `c`
  // precedes `b`.
  EXPECT_EQ(outcome<ThreeFields>(R"({"c":1,"b":2})"), "OK");
}

TEST(JsonRecord, DecodeFromParsedValue) {
  std::string text = "{\"outer\": {\"name\": 1}}";
  Value doc = *parse(text, record_parse_options());
  // Refers into `doc`, which must stay alive while `part` is decoded.
  const Value& part = *doc.find("outer");
  // The source is the whole text, not the slice for `outer`, because positions are counted from
  // the start of the document: the 1 stands at column 20 of it.
  auto with_pos = decode<Outer>(part, text);
  ASSERT_FALSE(with_pos);
  EXPECT_EQ(with_pos.error().to_string(), "invalid type: integer `1`, expected a string at line 1 column 20");
  auto without = decode<Outer>(part);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().to_string(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(without.error().category, ErrorCategory::Data);

  // A value assembled in code has no text behind it, so it is decoded without a source; that costs
  // only the positions in errors.
  Value built(Object{Member{"name", Value("n"), {}}, Member{"inner", Value(Object{Member{"a", Value(3), {}}}), {}}});
  auto ok = decode<Outer>(built);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->inner.a, 3u);
}

TEST(JsonRecord, DeepDocumentsFailCleanly) {
  // The text before the brackets is 33 characters long and its outer object takes one of the 128
  // levels. The 128th bracket, at column 33 + 128 = 161, is therefore one too many. The member is
  // unknown and would be skipped, but its nesting still counts.
  std::string deep = R"({"name":"n","inner":{"a":1},"zz":)" + std::string(100000, '[');
  EXPECT_EQ(outcome<Outer>(deep), "recursion limit exceeded at line 1 column 161");
  // With 127 brackets plus the object the depth is exactly 128, the deepest the default limit
  // accepts.
  std::string ok = R"({"name":"n","inner":{"a":1},"zz":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(outcome<Outer>(ok), "OK");
  // Lowering the limit by one makes the same text fail at its last opening bracket, column 33 +
  // 127 = 160.
  auto tighter = read<Outer>(ok, 127);
  ASSERT_FALSE(tighter);
  EXPECT_EQ(tighter.error().to_string(), "recursion limit exceeded at line 1 column 160");
}

}  // namespace
}  // namespace orv::json
