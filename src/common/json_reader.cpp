// The strict reader. One pass over the bytes with an explicit stack of open
// containers; no recursion on input.
//
// Error positions: an error found after consuming a byte reports the offset
// after it ("error"), an error found by looking at the next byte reports the
// offset after that byte ("peek"); both are then turned into line and column
// by position_of.
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include "common/codec.h"
#include "common/json.h"

namespace orv::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kDuplicateField = "duplicate field `{}`";

// Objects beyond this many members get a hash index for duplicate checks, so
// a document with many keys cannot make the reader quadratic.
constexpr std::size_t kLinearKeyScan = 16;

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string format_duplicate(std::string_view pattern, std::string_view key) {
  if (pattern.empty()) pattern = kDuplicateField;
  std::string out;
  auto at = pattern.find("{}");
  if (at == std::string_view::npos) return std::string(pattern);
  out.append(pattern.substr(0, at)).append(key).append(pattern.substr(at + 2));
  return out;
}

ErrorCategory category_of(std::string_view message) {
  return message.starts_with("EOF while parsing") ? ErrorCategory::Eof : ErrorCategory::Syntax;
}

// Hash of key -> member index; compares through the member vector, whose
// strings may move when it grows.
using KeyIndex = std::unordered_multimap<std::size_t, std::size_t>;

// An open container; its children collect in its own vector. (Collecting
// them on a shared stack and copying them into exactly sized vectors at the
// close was tried: fewer allocations, but each parse then takes all its
// memory fresh from the top of the heap, which the allocator hands back to
// the system when the document is freed; large documents parsed in a loop
// became several times slower.)
struct Frame {
  bool is_object = false;
  std::size_t begin = 0;  // offset of the bracket
  Array array;
  Object object;
  // Object only: the key whose value is being read.
  bool has_key = false;
  std::string key;
  Span key_span;
  std::size_t replace = detail::kOpenEnd;  // LastWins: member the value replaces
  std::unique_ptr<KeyIndex> index;
};

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options, bool keep_partial)
      : s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        text_(text),
        opt_(options),
        keep_partial_(keep_partial) {}

  detail::PartialParse run();

 private:
  // Error after consuming the offending byte(s): reports the current offset.
  bool fail_here(std::string_view msg) { return fail_at(msg, i_, i_); }
  // Error on the byte about to be read: reports the offset after it.
  bool fail_peek(std::string_view msg) { return fail_at(msg, std::min(n_, i_ + 1), i_); }
  bool fail_at(std::string_view msg, std::size_t report, std::size_t natural) {
    return fail_with(std::string(msg), category_of(msg), report, natural);
  }
  bool fail_with(std::string msg, ErrorCategory cat, std::size_t report, std::size_t natural) {
    Position p = position_of(text_, report);
    out_.error = Error{cat, std::move(msg), p.line, p.column};
    out_.error_offset = natural;
    return false;
  }

  void skip_ws() {
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
  }

  bool parse_ident(const char* rest);
  bool parse_number(std::size_t start, bool negative, Value& out);
  bool parse_string(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool read_hex4(uint32_t& v);
  bool parse_key();

  std::optional<std::size_t> find_key(Frame& f, const std::string& key);
  void add_member(Frame& f, Value v);
  void open_frame(bool is_object, std::size_t begin);
  Value close_top(std::size_t end);
  void build_partial();

  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::string_view text_;
  const ParseOptions& opt_;
  bool keep_partial_;
  std::vector<Frame> stack_;
  detail::PartialParse out_;
};

bool Parser::parse_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (i_ == n_) return fail_here(kEofValue);
    if (s_[i_++] != static_cast<unsigned char>(*p)) return fail_here(kExpectedIdent);
  }
  return true;
}

bool Parser::parse_number(std::size_t start, bool negative, Value& out) {
  // i_ is at the first digit (after any '-').
  if (i_ == n_) return fail_here(kEofValue);
  unsigned char c = s_[i_++];
  uint64_t sig = 0;
  bool overflow = false;
  bool nonzero = false;
  bool is_float = false;
  std::size_t int_begin = i_ - 1;
  if (c == '0') {
    if (i_ < n_ && is_digit(s_[i_])) return fail_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    nonzero = true;
    sig = c - '0';
    while (i_ < n_ && is_digit(s_[i_])) {
      unsigned d = s_[i_] - '0';
      if (!overflow) {
        if (sig > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          sig = sig * 10 + d;
        }
      }
      ++i_;
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  std::size_t int_end = i_;
  std::size_t frac_begin = i_, frac_end = i_;
  if (overflow) is_float = true;
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    frac_begin = i_;
    while (i_ < n_ && is_digit(s_[i_])) {
      if (s_[i_] != '0') nonzero = true;
      ++i_;
    }
    frac_end = i_;
    if (frac_end == frac_begin) return i_ < n_ ? fail_peek(kInvalidNumber) : fail_peek(kEofValue);
    is_float = true;
  }
  int64_t exp = 0;
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    bool neg_exp = false;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) {
      neg_exp = s_[i_] == '-';
      ++i_;
    }
    if (i_ == n_) return fail_here(kEofValue);
    unsigned char e = s_[i_++];
    if (!is_digit(e)) return fail_here(kInvalidNumber);
    int32_t ev = e - '0';
    while (i_ < n_ && is_digit(s_[i_])) {
      int32_t d = s_[i_++] - '0';
      if (ev > (INT32_MAX - d) / 10) {
        // An exponent beyond 32 bits: the value is zero or out of range.
        if (nonzero && !neg_exp) return fail_here(kNumberOutOfRange);
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
        out = Value(negative ? -0.0 : 0.0);
        return true;
      }
      ev = ev * 10 + d;
    }
    exp = neg_exp ? -static_cast<int64_t>(ev) : ev;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out = Value(sig);
    } else if (sig == 0) {
      out = opt_.negative_zero_is_integer ? Value(uint64_t{0}) : Value(-0.0);
    } else if (sig <= (uint64_t{1} << 63)) {
      out = Value(static_cast<int64_t>(0 - sig));
    } else {
      is_float = true;
    }
    if (!is_float) return true;
  }
  double d = 0;
  auto r = std::from_chars(text_.data() + start, text_.data() + i_, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell which from the decimal
    // magnitude of the first significant digit.
    int64_t mag = 0;
    bool found = false;
    for (std::size_t k = int_begin; k < int_end && !found; ++k) {
      if (s_[k] != '0') {
        mag = static_cast<int64_t>(int_end - k);
        found = true;
      }
    }
    for (std::size_t k = frac_begin; k < frac_end && !found; ++k) {
      if (s_[k] != '0') {
        mag = -static_cast<int64_t>(k - frac_begin);
        found = true;
      }
    }
    if (found && mag + exp > 0) return fail_here(kNumberOutOfRange);
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != text_.data() + i_) {
    // Cannot happen for text the grammar above accepted.
    return fail_here(kInvalidNumber);
  }
  out = Value(d);
  return true;
}

bool Parser::read_hex4(uint32_t& v) {
  if (n_ - i_ < 4) {
    i_ = n_;
    return fail_here(kEofString);
  }
  uint32_t acc = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_val(s_[i_ + k]);
    if (h < 0) ok = false;
    acc = (acc << 4) | static_cast<uint32_t>(h & 0xF);
  }
  i_ += 4;
  if (!ok) return fail_here(kInvalidEscape);
  v = acc;
  return true;
}

bool Parser::parse_unicode_escape(std::string& out) {
  uint32_t n1;
  if (!read_hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(kLoneLeadingSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(out, n1);
    return true;
  }
  if (i_ == n_) return fail_here(kEofString);
  if (s_[i_++] != '\\') return fail_here(kUnexpectedEndOfHexEscape);
  if (i_ == n_) return fail_here(kEofString);
  if (s_[i_++] != 'u') return fail_here(kUnexpectedEndOfHexEscape);
  uint32_t n2;
  if (!read_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(kLoneLeadingSurrogate);
  push_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Parser::parse_string(std::string& out) {
  // i_ is after the opening quote.
  out.clear();
  bool high = false;
  for (;;) {
    std::size_t j = i_;
    unsigned char acc = 0;
    while (j < n_) {
      unsigned char c = s_[j];
      if (c == '"' || c == '\\' || c < 0x20) break;
      acc |= c;
      ++j;
    }
    if (acc & 0x80) high = true;
    out.append(text_.data() + i_, j - i_);
    i_ = j;
    if (i_ == n_) return fail_here(kEofString);
    unsigned char c = s_[i_++];
    if (c == '"') {
      if (high && !codec::valid_utf8(out)) return fail_here(kInvalidUnicode);
      return true;
    }
    if (c != '\\') return fail_here(kControlChar);
    if (i_ == n_) return fail_here(kEofString);
    switch (s_[i_++]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        if (!parse_unicode_escape(out)) return false;
        break;
      default: return fail_here(kInvalidEscape);
    }
  }
}

// Index of an earlier member named `key`.
std::optional<std::size_t> Parser::find_key(Frame& f, const std::string& key) {
  const Object& members = f.object;
  if (!f.index) {
    if (members.size() <= kLinearKeyScan) {
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (members[k].key == key) return k;
      }
      return std::nullopt;
    }
    f.index = std::make_unique<KeyIndex>();
    f.index->reserve(members.size() * 2);
    for (std::size_t k = 0; k < members.size(); ++k) {
      f.index->emplace(std::hash<std::string>{}(members[k].key), k);
    }
  }
  auto range = f.index->equal_range(std::hash<std::string>{}(key));
  for (auto it = range.first; it != range.second; ++it) {
    if (members[it->second].key == key) return it->second;
  }
  return std::nullopt;
}

void Parser::add_member(Frame& f, Value v) {
  f.has_key = false;
  if (f.replace != detail::kOpenEnd) {
    f.object[f.replace].value = std::move(v);
    f.replace = detail::kOpenEnd;
    return;
  }
  if (f.index) f.index->emplace(std::hash<std::string>{}(f.key), f.object.size());
  f.object.push_back(Member{std::move(f.key), std::move(v), f.key_span});
}

void Parser::open_frame(bool is_object, std::size_t begin) {
  if (stack_.capacity() == 0) stack_.reserve(8);
  stack_.emplace_back();
  Frame& f = stack_.back();
  f.is_object = is_object;
  f.begin = begin;
}

bool Parser::parse_key() {
  // i_ is at the opening quote.
  Frame& f = stack_.back();
  std::size_t kb = i_++;
  if (!parse_string(f.key)) return false;
  f.key_span = Span{kb, i_};
  f.has_key = true;
  f.replace = detail::kOpenEnd;
  skip_ws();
  if (opt_.duplicates != DuplicateKeys::KeepAll) {
    if (auto at = find_key(f, f.key)) {
      if (opt_.duplicates == DuplicateKeys::Reject) {
        // Reported where a typed reader notices it: after the key, before ':'.
        return fail_with(format_duplicate(opt_.duplicate_message, f.key), ErrorCategory::Data, i_, i_);
      }
      f.replace = *at;
    }
  }
  if (i_ == n_) return fail_peek(kEofObject);
  if (s_[i_] != ':') return fail_peek(kExpectedColon);
  ++i_;
  skip_ws();
  if (i_ == n_) return fail_peek(kEofValue);
  return true;
}

Value Parser::close_top(std::size_t end) {
  Frame& f = stack_.back();
  Value v = f.is_object ? Value(std::move(f.object)) : Value(std::move(f.array));
  v.set_span(Span{f.begin, end});
  stack_.pop_back();
  return v;
}

void Parser::build_partial() {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.is_object && top.has_key && top.replace == detail::kOpenEnd) {
      Value placeholder;
      placeholder.set_span(Span{top.key_span.end, detail::kOpenEnd});
      add_member(top, std::move(placeholder));
    }
    Value v = close_top(detail::kOpenEnd);
    if (stack_.empty()) {
      out_.root = std::move(v);
      out_.has_root = true;
      return;
    }
    Frame& parent = stack_.back();
    if (parent.is_object) {
      add_member(parent, std::move(v));
    } else {
      parent.array.push_back(std::move(v));
    }
  }
}

detail::PartialParse Parser::run() {
  auto finish_failed = [&]() -> detail::PartialParse {
    if (keep_partial_) build_partial();
    return std::move(out_);
  };
  skip_ws();
  if (i_ == n_) {
    fail_peek(kEofValue);
    return finish_failed();
  }
  for (;;) {
    // A value starts at s_[i_]: not whitespace, not the end.
    std::size_t vb = i_;
    Value v;
    bool have = true;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return finish_failed();
        break;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return finish_failed();
        v = Value(true);
        break;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return finish_failed();
        v = Value(false);
        break;
      case '-':
        ++i_;
        if (!parse_number(vb, true, v)) return finish_failed();
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!parse_number(vb, false, v)) return finish_failed();
        break;
      case '"': {
        ++i_;
        std::string s;
        if (!parse_string(s)) return finish_failed();
        v = Value(std::move(s));
        break;
      }
      case '[':
      case '{': {
        if (stack_.size() >= opt_.max_depth) {
          fail_peek(kRecursionLimit);
          return finish_failed();
        }
        bool obj = s_[i_] == '{';
        ++i_;
        open_frame(obj, vb);
        skip_ws();
        if (i_ == n_) {
          fail_peek(obj ? kEofObject : kEofList);
          return finish_failed();
        }
        if (s_[i_] == (obj ? '}' : ']')) {
          ++i_;
          v = close_top(i_);
          break;
        }
        if (obj) {
          if (s_[i_] != '"') {
            fail_peek(kKeyMustBeString);
            return finish_failed();
          }
          if (!parse_key()) return finish_failed();
        }
        have = false;
        break;
      }
      default:
        fail_peek(kExpectedValue);
        return finish_failed();
    }
    if (!have) continue;
    if (v.span().end == 0) v.set_span(Span{vb, i_});

    // Attach the finished value; close every container it completes.
    for (;;) {
      if (stack_.empty()) {
        out_.root = std::move(v);
        out_.has_root = true;
        skip_ws();
        if (i_ != n_) fail_peek(kTrailingCharacters);
        return std::move(out_);
      }
      Frame& f = stack_.back();
      if (!f.is_object) {
        f.array.push_back(std::move(v));
        skip_ws();
        if (i_ == n_) {
          fail_peek(kEofList);
          return finish_failed();
        }
        if (s_[i_] == ',') {
          ++i_;
          skip_ws();
          if (i_ == n_) {
            fail_peek(kEofValue);
            return finish_failed();
          }
          if (s_[i_] == ']') {
            fail_peek(kTrailingComma);
            return finish_failed();
          }
          break;
        }
        if (s_[i_] == ']') {
          ++i_;
          v = close_top(i_);
          continue;
        }
        fail_peek(kExpectedListCommaOrEnd);
        return finish_failed();
      }
      add_member(f, std::move(v));
      skip_ws();
      if (i_ == n_) {
        fail_peek(kEofObject);
        return finish_failed();
      }
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ == n_) {
          fail_peek(kEofValue);
          return finish_failed();
        }
        if (s_[i_] == '"') {
          if (!parse_key()) return finish_failed();
          break;
        }
        fail_peek(s_[i_] == '}' ? kTrailingComma : kKeyMustBeString);
        return finish_failed();
      }
      if (s_[i_] == '}') {
        ++i_;
        v = close_top(i_);
        continue;
      }
      fail_peek(kExpectedObjectCommaOrEnd);
      return finish_failed();
    }
  }
}

}  // namespace

Position position_of(std::string_view source, std::size_t index) {
  if (index > source.size()) index = source.size();
  Position p;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (source[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

Result<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  Parser parser(text, options, false);
  detail::PartialParse r = parser.run();
  if (r.error) return fail(std::move(*r.error));
  return std::move(r.root);
}

namespace detail {
PartialParse parse_partial(std::string_view text, const ParseOptions& options) {
  Parser parser(text, options, true);
  return parser.run();
}
}  // namespace detail

}  // namespace orv::json
