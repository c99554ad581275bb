// Typed records from JSON, with the reader's standard messages.
//
// A record type gets one function found by argument-dependent lookup:
//
//   void decode_json(const json::Node& n, Config& out) {
//     json::RecordReader r(n, "struct Config", 3);   // expecting text, field count
//     out.port = r.required<uint16_t>("port");
//     out.name = r.optional<std::string>("name");     // absent or null -> nullopt
//     out.tags = r.or_default<std::vector<std::string>>("tags");
//     r.deny_unknown();                                 // only where unknown members are refused
//   }
//   Result<Config, json::Error> c = json::read<Config>(text);
//
// Errors have fixed texts and positions ("missing field `port` at
// line 1 column 12", "invalid type: string \"x\", expected u16 at ...",
// "invalid value: integer `-1`, expected u32", "duplicate field `x`",
// "unknown field `x`, expected one of `a`, `b`, `c`", "invalid length 3,
// expected struct Config with 5 elements", "unknown variant `x`, expected
// `a` or `b`", "trailing characters", and every syntax message of json.h).
// When several faults exist, the one a streaming reader meets first is
// reported, syntax errors included.
//
// Rules a record gets without asking:
// - members in any order; unknown members skipped (unless deny_unknown());
//   a declared member given twice is refused at its second key;
// - the array form: a record may also be a JSON array of its field values in
//   declaration order. Fields are therefore read in declaration order, every
//   declared field once (skip() for one the code ignores); a short array
//   fails with "invalid length" at the first missing field that has no
//   default, a long one with "trailing characters";
// - internally tagged enums (Node::tagged) read their variant's fields from a
//   buffered copy of the object: errors found there carry the position after
//   the whole tagged value; at the top level they carry none, unless the
//   read asks for TopLevelTagged::Positioned.
//
// Names and expecting texts passed as string_view must outlive the reader
// (string literals, normally).
#pragma once

#include <array>
#include <initializer_list>
#include <limits>
#include <map>
#include <span>
#include <type_traits>

#include "common/json.h"

namespace orv::json {

class Decoding;
class RecordReader;
struct Tagged;

enum class Presence : uint8_t {
  Required,  // absent: "missing field"; short array: "invalid length"
  Optional,  // absent or null: nothing; short array: "invalid length"
  Default,   // absent or beyond the end of the array: the caller's default
};

// One value being decoded, with what the errors need to find their position.
// Error functions record the error in the decode (the first fault in reading
// order wins) and return; decoding then carries on with defaults.
class Node {
 public:
  const Value& value() const { return *v_; }
  // Exact source text of the value; empty when unknown.
  std::string_view source() const;
  // Whether any error was recorded in this decode so far.
  bool failed() const;

  // "invalid type: <what the value is>, expected <expected>"
  void invalid_type(std::string_view expected) const;
  // "invalid value: <what the value is>, expected <expected>"
  void invalid_value(std::string_view expected) const;
  // "invalid length <len>, expected <expected>"
  void invalid_length(std::size_t len, std::string_view expected) const;
  // "unknown variant `<the string value>`, expected ..."
  void unknown_variant(std::span<const std::string_view> variants) const;
  // Any other text, positioned after the value.
  void custom(std::string message) const;

  // Arrays: element access (size() is 0 for anything else).
  std::size_t size() const;
  Node element(std::size_t i) const;
  // Objects: member access (member_count() is 0 for anything else).
  std::size_t member_count() const;
  std::string_view member_key(std::size_t i) const;
  Node member(std::size_t i) const;

  // An array holding more than `consumed` elements: "trailing characters" at
  // the first extra one (or, inside a tagged value, "invalid length N,
  // expected M elements in sequence").
  void extra_elements(std::size_t consumed) const;

  // Internally tagged enum: the object's member `tag_key` (or an array's first
  // element) names the variant. Errors: "invalid type: ..., expected
  // <expecting>" for a value that is neither object nor array, "missing
  // field", "duplicate field", "invalid type: ..., expected variant
  // identifier", "unknown variant". The content is the value without its tag,
  // to be read with a RecordReader (or ignored for a unit variant).
  std::optional<Tagged> tagged(std::string_view tag_key, std::string_view expecting,
                               std::span<const std::string_view> variants) const;
  // A unit-only enum written as its name (or as {"name": null}).
  std::optional<std::size_t> unit_variant(std::span<const std::string_view> variants) const;

  template <class T>
  T as() const {
    T out{};
    decode_json(*this, out);
    return out;
  }

 private:
  friend class Decoding;
  friend class RecordReader;
  enum class Parent : uint8_t { None, Array, Object };

  Node(Decoding* d, const Value* v, Parent p) : d_(d), v_(v), parent_(p) {}
  Node child(const Value* v, Parent p) const;
  // Offsets where an error about this value is met in reading order, and
  // where it is reported (kOpenEnd: no position).
  struct At {
    std::size_t order;
    std::size_t report;
  };
  At at_end() const;
  At at_type() const;
  At at_key_end(const Member& m) const;
  void record(At at, std::string message, ErrorCategory category) const;
  Node buffered_content() const;
  void trailing_after(std::size_t consumed) const;

  Decoding* d_;
  const Value* v_;
  Parent parent_ = Parent::None;
  bool buffered_ = false;
  At anchor_{0, detail::kOpenEnd};
  // Content of a tagged value: its tag member / leading tag element.
  bool skip_key_set_ = false;
  std::string_view skip_key_;
  std::size_t skip_elements_ = 0;
};

struct Tagged {
  std::size_t variant;
  Node content;
};

// Where a fault inside the fields of a tagged value that is the whole text
// is reported: nowhere, or after the value (as when it is nested).
enum class TopLevelTagged : uint8_t { Unpositioned, Positioned };

// The state of one decode: the source text and the first error so far.
class Decoding {
 public:
  // `source`: the text the values were parsed from; empty when unknown (the
  // errors then carry no position).
  explicit Decoding(std::string_view source, TopLevelTagged top = TopLevelTagged::Unpositioned)
      : source_(source), top_tagged_(top) {}
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;

  Node root(const Value& v) { return Node(this, &v, Node::Parent::None); }
  // A reader error met at `offset` while parsing; it is reported unless a
  // decode error comes before it.
  void set_syntax_error(Error e, std::size_t offset);
  bool failed() const { return has_error_ || syntax_.has_value(); }
  std::optional<Error> error() const;

 private:
  friend class Node;
  friend class RecordReader;
  void record(std::size_t primary, std::size_t secondary, std::size_t report, std::string message,
              ErrorCategory category);
  std::size_t skip_ws(std::size_t i) const;

  std::string_view source_;
  TopLevelTagged top_tagged_;
  bool has_error_ = false;
  std::size_t primary_ = 0, secondary_ = 0, report_ = 0;
  std::string message_;
  ErrorCategory category_ = ErrorCategory::Data;
  std::optional<Error> syntax_;
  std::size_t syntax_offset_ = 0;
};

// Reads the fields of one record (object or array form); see the top of the
// file. Destruction calls finish().
class RecordReader {
 public:
  // `expecting`: "struct Name" (or "struct variant Enum::Name"); `field_count`:
  // the number of declared fields, for the array form.
  RecordReader(const Node& node, std::string_view expecting, std::size_t field_count);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader() { finish(); }

  // The next declared field; nullopt when absent (and the error recorded,
  // where absence is one). `aliases` are other accepted member names.
  std::optional<Node> field(std::string_view name, Presence presence,
                            std::initializer_list<std::string_view> aliases = {});

  template <class T>
  T required(std::string_view name) {
    auto n = field(name, Presence::Required);
    return n ? n->template as<T>() : T{};
  }
  template <class T>
  std::optional<T> optional(std::string_view name) {
    auto n = field(name, Presence::Optional);
    return n ? n->template as<std::optional<T>>() : std::nullopt;
  }
  template <class T>
  T or_default(std::string_view name, T fallback = T{}) {
    auto n = field(name, Presence::Default);
    return n ? n->template as<T>() : std::move(fallback);
  }
  // A declared field the code does not use.
  void skip(std::string_view name) { field(name, Presence::Default); }

  // Refuses members other than the fields declared so far:
  // "unknown field `x`, expected one of `a`, `b`, `c`".
  void deny_unknown();
  // For a record that only an object may hold: refuses the array form with
  // "invalid type: sequence, expected <expecting>". Call before any field.
  void object_only();
  // Refuses a member that is not declared but occurs more than once,
  // "duplicate field `x`" at its second key (declared ones are refused by
  // field() already). Call after the last field.
  void deny_repeated_unknown();
  // Checks the array form's length. Returns whether the decode is error-free.
  bool finish();
  bool ok() const { return !node_.failed(); }

 private:
  enum class Shape : uint8_t { Invalid, Object, Array };
  bool skipped_member(const Member& m) const;

  Node node_;
  std::string_view expecting_;
  std::size_t count_;
  std::size_t next_ = 0;
  Shape shape_;
  bool finished_ = false;
  std::vector<std::string_view> declared_;
  std::vector<std::string_view> accepted_;
};

// The exact source text of a value, kept as it was (for re-emission).
struct RawJson {
  std::string text;
};

// An unsigned integer whose expected text is "usize".
struct Usize {
  std::size_t value = 0;
};

// The bytes of a value written as a string of hex digits; none once the
// fault ("invalid type: ..., expected a string of hex digits", or the hex
// reader's text) is recorded.
std::optional<std::vector<uint8_t>> hex_string_bytes(const Node& n);

// A string as Rust's `{:?}` shows it (the form the error messages quote):
// between double quotes, with \" \\ \n \r \t \0, and \u{hex} for controls
// and invisible format characters.
void append_debug_quoted(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Decoders for standard types

namespace detail {
// Integer in [min, max]; records the error otherwise.
bool read_integer(const Node& n, std::string_view expected, int64_t min, uint64_t max, uint64_t& u,
                  int64_t& s);

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

std::string array_expecting(std::size_t n);
}  // namespace detail

void decode_json(const Node& n, bool& out);
void decode_json(const Node& n, double& out);
void decode_json(const Node& n, float& out);
void decode_json(const Node& n, std::string& out);
// Any JSON value; repeated keys keep the last value at the first position.
void decode_json(const Node& n, Value& out);
void decode_json(const Node& n, RawJson& out);
void decode_json(const Node& n, Usize& out);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
void decode_json(const Node& n, I& out) {
  uint64_t u = 0;
  int64_t s = 0;
  if (!detail::read_integer(n, detail::integer_name<I>(), static_cast<int64_t>(std::numeric_limits<I>::min()),
                            static_cast<uint64_t>(std::numeric_limits<I>::max()), u, s)) {
    return;
  }
  out = n.value().is_signed() ? static_cast<I>(s) : static_cast<I>(u);
}

template <class T>
void decode_json(const Node& n, std::optional<T>& out) {
  if (n.value().is_null()) {
    out.reset();
    return;
  }
  out = n.template as<T>();
}

template <class T>
void decode_json(const Node& n, std::vector<T>& out) {
  if (!n.value().is_array()) {
    n.invalid_type("a sequence");
    return;
  }
  out.clear();
  out.reserve(n.size());
  for (std::size_t i = 0; i < n.size(); ++i) out.push_back(n.element(i).template as<T>());
}

template <class T, std::size_t N>
void decode_json(const Node& n, std::array<T, N>& out) {
  if (!n.value().is_array()) {
    n.invalid_type(detail::array_expecting(N));
    return;
  }
  std::size_t have = n.size();
  for (std::size_t i = 0; i < N && i < have; ++i) out[i] = n.element(i).template as<T>();
  if (have < N) {
    n.invalid_length(have, detail::array_expecting(N));
  } else {
    n.extra_elements(N);
  }
}

template <class T>
void decode_json(const Node& n, std::map<std::string, T>& out) {
  if (!n.value().is_object()) {
    n.invalid_type("a map");
    return;
  }
  out.clear();
  for (std::size_t i = 0; i < n.member_count(); ++i) {
    out.insert_or_assign(std::string(n.member_key(i)), n.member(i).template as<T>());
  }
}

// ---------------------------------------------------------------------------
// Entry points

// The options records are parsed with: every member kept (duplicates are
// decided per field) and the given nesting limit.
inline ParseOptions record_parse_options(uint32_t max_depth = 128) {
  ParseOptions o;
  o.duplicates = DuplicateKeys::KeepAll;
  o.max_depth = max_depth;
  return o;
}

// Parses `text` (one value, whitespace around it) and decodes a T.
template <class T>
Result<T, Error> read(std::string_view text, uint32_t max_depth = 128,
                      TopLevelTagged top = TopLevelTagged::Unpositioned) {
  detail::PartialParse p = detail::parse_partial(text, record_parse_options(max_depth));
  Decoding d(text, top);
  if (p.error) d.set_syntax_error(std::move(*p.error), p.error_offset);
  T out{};
  if (p.has_root) decode_json(d.root(p.root), out);
  if (auto e = d.error()) return fail(std::move(*e));
  return out;
}

// Decodes a T from a value already parsed from `source` (which gives the
// positions; pass an empty source for a value built by code).
template <class T>
Result<T, Error> decode(const Value& v, std::string_view source = {}) {
  Decoding d(source);
  T out{};
  decode_json(d.root(v), out);
  if (auto e = d.error()) return fail(std::move(*e));
  return out;
}

}  // namespace orv::json
