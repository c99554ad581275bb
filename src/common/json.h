// JSON of our own: a strict reader and a compact (or pretty) writer.
//
// The reader accepts exactly RFC 8259 text (UTF-8, no comments, no trailing
// commas, no NaN/Infinity, no leading zeros, no lone surrogates), uses an
// explicit stack so that hostile nesting cannot exhaust the call stack, and
// refuses nesting beyond a limit (128 by default). Its error texts and
// positions are part of the interface, because users see them and other
// programs compare them: "<message> at line L column C", line counted from 1,
// column the number of bytes of that line before the fault (so an empty input
// is "EOF while parsing a value at line 1 column 0").
//
// Numbers keep their class: an integer without fraction or exponent is
// Unsigned when >= 0 and Signed when negative; everything else (and integers
// beyond 64 bits) is Float. 1, 1.0 and -0 are three different values.
//
// Every parsed value records the byte range of its source text (its Span), so
// a caller can re-emit a member byte for byte; typed records decode through
// json_record.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace orv::json {

// Byte range [begin, end) of a value's source text. end == 0 means the value
// was not parsed from text (built by code); spans never apply to copies made
// from another document.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool known() const { return end != 0; }
  bool operator==(const Span&) const = default;
};

class Value;
struct Member;

using Array = std::vector<Value>;
// Members in source (or insertion) order. Keys are unique unless the document
// was parsed with DuplicateKeys::KeepAll.
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value();
  Value(std::nullptr_t);
  Value(bool b);
  // Non-negative integers of any type become Unsigned, negative ones Signed.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  // Declared here and defined after Member: Object must be complete where
  // the variant's members are copied or destroyed (clang insists).
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const {
    auto k = kind();
    return k == Kind::Unsigned || k == Kind::Signed || k == Kind::Float;
  }
  bool is_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_signed() const { return kind() == Kind::Signed; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  std::optional<bool> as_bool() const;
  // Unsigned values only.
  std::optional<uint64_t> as_u64() const;
  // Signed values, and Unsigned ones up to INT64_MAX.
  std::optional<int64_t> as_i64() const;
  // Any number, converted.
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // First member named `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The one member named `key`; nullptr when absent, repeated (a document
  // parsed with DuplicateKeys::KeepAll) or not an object.
  const Value* find_unique(std::string_view key) const;
  // Replaces the first member named `key` or appends one; turns null into an
  // empty object first. Calls bug() on any other kind.
  Value& set(std::string key, Value v);

  Span span() const { return span_; }
  void set_span(Span s) { span_ = s; }

  // Number classes differ (1 != 1.0 != -1.0 ...); floats compare as doubles
  // (so -0.0 == 0.0); objects compare as maps (member order does not matter).
  // Spans are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
  Span span_;
};

struct Member {
  std::string key;
  Value value;
  Span key_span;  // the quoted key in the source, quotes included
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
template <std::integral I>
  requires(!std::same_as<I, bool>)
inline Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      v_ = static_cast<int64_t>(i);
      return;
    }
  }
  v_ = static_cast<uint64_t>(i);
}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// A copy of `v` in which every object holds each key once, its last value in
// the place of its first: what DuplicateKeys::LastWins parsing gives.
Value with_last_duplicates(const Value& v);

// The exact source text of a parsed value; empty when its span is unknown or
// does not fit `source`.
std::string_view source_of(std::string_view source, const Value& v);

// ---------------------------------------------------------------------------
// Errors

enum class ErrorCategory : uint8_t {
  Syntax,  // not JSON
  Eof,     // the input ended inside a value
  Data,    // JSON, but not what the reader wanted (duplicate key, typed records)
};

struct Error {
  ErrorCategory category = ErrorCategory::Syntax;
  std::string message;  // without position, e.g. "expected value"
  uint64_t line = 0;    // from 1; 0 when no position is known
  uint64_t column = 0;  // bytes of that line before the fault

  // "<message> at line L column C", or the message alone without a position.
  std::string to_string() const;
  std::string what() const { return to_string(); }
  bool operator==(const Error&) const = default;
};

// Line and column of byte offset `index` in `source`, as the errors report them.
struct Position {
  uint64_t line = 1;
  uint64_t column = 0;
};
Position position_of(std::string_view source, std::size_t index);

// ---------------------------------------------------------------------------
// Reading

enum class DuplicateKeys : uint8_t {
  LastWins,  // the later value replaces the earlier, keeping the first position
  Reject,    // error (ErrorCategory::Data) at the second key
  KeepAll,   // every member is kept in order
};

struct ParseOptions {
  DuplicateKeys duplicates = DuplicateKeys::LastWins;
  // Message for DuplicateKeys::Reject; "{}" stands for the key. Empty means
  // "duplicate field `{}`".
  std::string_view duplicate_message;
  // Arrays and objects may nest this deep; one more level fails with
  // "recursion limit exceeded".
  uint32_t max_depth = 128;
  // "-0" (no fraction, no exponent) reads as the integer 0 instead of the
  // double -0.0: for readers that keep every integer literal an integer.
  bool negative_zero_is_integer = false;
};

// Parses one JSON value; only whitespace (space, tab, line feed, carriage
// return) may surround it.
Result<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------------------
// Writing

enum class Style : uint8_t {
  Compact,  // no whitespace at all
  Pretty,   // two-space indent, "key": value, empty containers as [] and {}
};

// Streaming writer appending to `out`. The caller keeps the structure right:
// key() before each object member value, matching begin/end calls.
// Strings escape '"', '\\' and control characters (\b \f \n \r \t, others as
// \u00xx); '/' and non-ASCII pass through; invalid UTF-8 in a string becomes
// U+FFFD. Floats use the shortest form that reads back to the same double
// (1.0, 1e20, 1.5e-7, -0.0); NaN and infinities are written as null.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(bool b);
  Writer& value(uint64_t u);
  Writer& value(int64_t i);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, uint64_t> && !std::same_as<I, int64_t>)
  Writer& value(I i) {
    if constexpr (std::is_signed_v<I>) return value(static_cast<int64_t>(i));
    else return value(static_cast<uint64_t>(i));
  }
  Writer& value(double d);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  // A whole value; `sorted_keys` writes object members in byte order of their
  // keys (a stable sort, so kept duplicates stay in order).
  Writer& value(const Value& v, bool sorted_keys = false);
  // Already-encoded JSON text, written as is (e.g. a member's source span).
  Writer& raw(std::string_view json_text);

 private:
  void before_value();
  void open(char c);
  void close(char c);

  std::string& out_;
  Style style_;
  bool has_value_ = false;  // the open container has an element already
  bool after_key_ = false;  // the next value completes a member
  uint32_t indent_ = 0;     // open containers
};

struct WriteOptions {
  Style style = Style::Compact;
  bool sorted_keys = false;
};

std::string to_string(const Value& v, const WriteOptions& options = {});

// The writer's text for a finite double ("1.0", "1e20", "-0.0", "5e-324").
void append_float(std::string& out, double d);
// The same for a finite float32: its own shortest digits ("0.1", not the double's).
void append_f32(std::string& out, float f);
// The writer's text for a string, quotes included.
void append_quoted(std::string& out, std::string_view s);

namespace detail {

// A parse that keeps what it had read when it failed: open containers are
// closed (their span ends at SIZE_MAX) and a key whose value was not read
// gets a null whose span ends at SIZE_MAX. Typed readers decode this partial
// tree so that a fault they would meet before the syntax error wins over it.
struct PartialParse {
  Value root;
  bool has_root = false;
  std::optional<Error> error;
  std::size_t error_offset = 0;  // where the reader stood when it failed
};
PartialParse parse_partial(std::string_view text, const ParseOptions& options);

inline constexpr std::size_t kOpenEnd = static_cast<std::size_t>(-1);

}  // namespace detail

}  // namespace orv::json
