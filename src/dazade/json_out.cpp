/*
 * Appends JSON tokens to a string owned by the caller, each method returning the object so calls
 * chain. Nothing checks nesting or commas, so the call order alone makes the document valid.
 */
#include "dazade/json_out.h"

#include <charconv>
#include <cmath>

#include "common/json.h"

namespace orv::dazade {


void append_f32(std::string& out, float v) {
  // JSON has no spelling for NaN or infinity.
  if (std::isfinite(v)) json::append_f32(out, v);
  else out += "null";
}

void append_f64(std::string& out, double v) {
  if (std::isfinite(v)) json::append_float(out, v);
  else out += "null";
}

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
  // The largest uint64 has 20 digits, so the conversion always fits and its error code needs no
  // check.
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
