// The writer: compact output (no blanks), or pretty output with a two-space
// indent. Both are stable byte for byte: stored documents and texts compared
// by other programs depend on them.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/json.h"

namespace orv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy; 'u': \u00xx; other: the letter after the backslash.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  // These must follow the loop, since they replace its 'u' for the control characters that have a
  // short escape.
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Length of the valid UTF-8 sequence at p[0..n), or 0 when invalid; then
// `bad` is the length of the maximal invalid prefix to replace by U+FFFD.
std::size_t utf8_seq(const unsigned char* p, std::size_t n, std::size_t& bad) {
  // Reads p[0] unconditionally, so n must be at least 1.
  unsigned char c = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall to the invalid branch, as do stray
  // continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // Only the second byte has a narrower range: after E0 and F0 it rules out overlong forms,
    // after ED surrogates, after F4 code points above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < len && k < n; ++k) {
    unsigned char b = p[k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == len) return len;
  // k counts the bytes accepted so far and is at least 1. For E2 82 41 it is 2: the two bytes
  // become one U+FFFD and the 'A' is read afresh.
  bad = k;
  return 0;
}

void append_u64(std::string& out, uint64_t u) {
  // 24 bytes hold the longest results, 20 digits here and 19 digits with a sign in append_i64, so
  // to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  out.push_back('"');
  // [start, i) is the pending run of bytes that need no change. It is appended in one piece only
  // when an escape, a replacement or the end of the text interrupts it.
  std::size_t start = 0, i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      char e = kEscape[c];
      if (e == 0) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      out.push_back(e);
      if (e == 'u') {
        out.append("00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = utf8_seq(p + i, n - i, bad);
    if (len) {
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    // U+FFFD in UTF-8. `bad` is never 0 here, so the loop moves on.
    out.append("\xEF\xBF\xBD");
    i += bad;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// Floats: the shortest digits that read back to the same double, plain
// notation while the decimal exponent stays within 16 digits left of the
// point or 5 right of it, scientific ("1e16", "1.5e-7") beyond.
namespace {

// The writer's layout of to_chars' scientific digits: plain notation while
// the decimal exponent stays small, "1e16" / "1.5e-7" beyond.
void layout_scientific(std::string& out, std::string_view t) {
  // `t` must have the form to_chars gives a finite number, such as "-1.25e+01"; the sign is
  // written first and the rest works on the magnitude.
  if (t.front() == '-') {
    out.push_back('-');
    t.remove_prefix(1);
  }
  auto e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars refuses a leading '+', so that sign is skipped, while a '-' is left for it to read.
  std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), exp10);
  int len = static_cast<int>(digits.size());
  // k is the power of ten of the last digit and kk the number of digits left of the point.
  // "1.25e+01" has digits 125 and exp10 1, so k = -1 and kk = 2, which gives 12.5.
  int k = exp10 - (len - 1);
  int kk = exp10 + 1;
  if (k >= 0 && kk <= 16) {
    // A whole number: 1e+02 has k = 2 and becomes 100.0. The ".0" keeps it from looking like an
    // integer.
    out.append(digits).append(static_cast<std::size_t>(k), '0').append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, kk).push_back('.');
    out.append(digits, kk);
  } else if (kk > -5 && kk <= 0) {
    // 1.234e-05 has kk = -4: four zeros after the point, 0.00001234. At kk = -5 the scientific
    // form takes over, so 1e-06 becomes 1e-6.
    out.append("0.").append(static_cast<std::size_t>(-kk), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // kk - 1 is exp10 again, written without the '+' and zero padding of to_chars.
    append_i64(out, kk - 1);
  }
}

// `d` must be finite, since "inf" and "nan" have no exponent for layout_scientific to find;
// Writer::value(double) checks this first.
template <class F>
void append_float_t(std::string& out, F d) {
  if (d == 0) {
    // -0.0 == 0 holds, so only signbit can tell the two zeros apart.
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  layout_scientific(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

// Floats: the shortest digits that read back to the same value.
void append_float(std::string& out, double d) { append_float_t(out, d); }
// Stays in float, because the shortest digits depend on the type: 0.1f gives 0.1, but widened to
// double it would give 0.10000000149011612.
void append_f32(std::string& out, float f) { append_float_t(out, f); }

// Writes whatever must stand before the next key or value. After a key that is nothing, as key()
// has already placed the comma and indent for the pair.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (style_ == Style::Compact) {
    if (has_value_) out_.push_back(',');
    return;
  }
  if (indent_ == 0) return;
  out_.append(has_value_ ? ",\n" : "\n");
  out_.append(2 * static_cast<std::size_t>(indent_), ' ');
}

void Writer::open(char c) {
  before_value();
  out_.push_back(c);
  ++indent_;
  // The new container has no members yet, so its first one gets no comma.
  has_value_ = false;
}

void Writer::close(char c) {
  if (indent_ > 0) --indent_;
  // An empty container skips the line break and stays {} or [].
  if (style_ == Style::Pretty && has_value_) {
    out_.push_back('\n');
    out_.append(2 * static_cast<std::size_t>(indent_), ' ');
  }
  out_.push_back(c);
  // The closed container is itself a value of its parent. The parent's state is thus known without
  // a stack.
  has_value_ = true;
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_.append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  has_value_ = true;
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  has_value_ = true;
  return *this;
}

Writer& Writer::value(uint64_t u) {
  before_value();
  append_u64(out_, u);
  has_value_ = true;
  return *this;
}

Writer& Writer::value(int64_t i) {
  before_value();
  append_i64(out_, i);
  has_value_ = true;
  return *this;
}

Writer& Writer::value(double d) {
  before_value();
  // JSON has no NaN or infinity, so they are written as null.
  if (std::isfinite(d)) {
    append_float(out_, d);
  } else {
    out_.append("null");
  }
  has_value_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  has_value_ = true;
  return *this;
}

// The text is copied unchecked, so the caller must pass exactly one complete JSON value.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  has_value_ = true;
  return *this;
}

Writer& Writer::value(const Value& root, bool sorted_keys) {
  // Explicit stack: values built by code may nest deeper than any parsed one.
  struct Frame {
    const Value* v;
    std::size_t next = 0;
    std::vector<const Member*> order;  // sorted_keys only
  };
  auto scalar = [this](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: null(); break;
      case Value::Kind::Bool: value(*v.as_bool()); break;
      case Value::Kind::Unsigned: value(*v.as_u64()); break;
      case Value::Kind::Signed: value(*v.as_i64()); break;
      case Value::Kind::Float: value(*v.as_f64()); break;
      case Value::Kind::String: value(std::string_view(*v.as_string())); break;
      default: break;
    }
  };
  std::vector<Frame> stack;
  auto enter = [&](const Value& v) {
    if (v.is_array()) {
      begin_array();
      stack.push_back(Frame{&v, 0, {}});
    } else if (v.is_object()) {
      begin_object();
      Frame f{&v, 0, {}};
      if (sorted_keys) {
        const Object& o = *v.as_object();
        f.order.reserve(o.size());
        for (const Member& m : o) f.order.push_back(&m);
        // A stable sort keeps members with equal keys in their stored order, so the output is
        // deterministic.
        std::stable_sort(f.order.begin(), f.order.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      stack.push_back(std::move(f));
    } else {
      scalar(v);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (const Array* a = f.v->as_array()) {
      if (f.next == a->size()) {
        end_array();
        stack.pop_back();
        continue;
      }
      // enter() may push a frame and reallocate the stack, which leaves `f` dangling. `next` is
      // therefore advanced before the call runs, and `f` is not used after it.
      enter((*a)[f.next++]);
      continue;
    }
    const Object& o = *f.v->as_object();
    if (f.next == o.size()) {
      end_object();
      stack.pop_back();
      continue;
    }
    const Member& m = sorted_keys ? *f.order[f.next] : o[f.next];
    // Advanced before enter() for the same reason; `m` stays valid because it refers to the tree,
    // not to the stack.
    ++f.next;
    key(m.key);
    enter(m.value);
  }
  return *this;
}

std::string to_string(const Value& v, const WriteOptions& options) {
  std::string out;
  // A parsed value's source length is a good first guess of its size.
  Span s = v.span();
  if (s.known() && s.end != detail::kOpenEnd) out.reserve(s.end - s.begin + 16);
  Writer w(out, options.style);
  w.value(v, options.sorted_keys);
  return out;
}

}  // namespace orv::json
