#include "dazade/json_out.h"

#include <charconv>
#include <cmath>

#include "common/json.h"

namespace orv::dazade {

namespace {

// Turns the scientific digits of to_chars into the writer's layout: plain
// notation while the exponent is small, "1e-7" style beyond.
void layout(std::string& out, std::string_view t) {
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
  std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), exp10);
  int len = static_cast<int>(digits.size());
  int kk = exp10 + 1;
  int k = exp10 - (len - 1);
  if (k >= 0 && kk <= 16) {
    out.append(digits).append(static_cast<std::size_t>(k), '0').append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, kk).push_back('.');
    out.append(digits, kk);
  } else if (kk > -5 && kk <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-kk), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

template <class F>
void append_float_t(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

}  // namespace

void append_f32(std::string& out, float v) { append_float_t(out, v); }
void append_f64(std::string& out, double v) { append_float_t(out, v); }

JsonOut& JsonOut::key(std::string_view k) {
  json::append_quoted(out_, k);
  out_.push_back(':');
  return *this;
}

JsonOut& JsonOut::str(std::string_view s) {
  json::append_quoted(out_, s);
  return *this;
}

JsonOut& JsonOut::u64(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonOut& JsonOut::duration(const codec::TimeSpan& d) {
  out_ += "{\"secs\":";
  u64(d.secs);
  out_ += ",\"nanos\":";
  u64(d.nanos);
  out_ += "}";
  return *this;
}

JsonOut& JsonOut::u64_list(const std::vector<uint64_t>& v) {
  out_.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out_.push_back(',');
    u64(v[i]);
  }
  out_.push_back(']');
  return *this;
}

}  // namespace orv::dazade
