// A small appender for the fixed-layout JSON documents of DazaDE and the deck:
// field order, null for absent values and the number forms are decided by the
// caller, so this only spells tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"

namespace orv::dazade {

// Shortest text of a float32 that reads back to the same value, always with
// a fraction or an exponent; "null" when not finite.
void append_f32(std::string& out, float v);
// The same for a float64.
void append_f64(std::string& out, double v);

class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}
  JsonOut& key(std::string_view k);  // "k":
  JsonOut& comma() {
    out_.push_back(',');
    return *this;
  }
  JsonOut& str(std::string_view s);
  JsonOut& u64(uint64_t v);
  JsonOut& opt_u64(const std::optional<uint64_t>& v) { return v ? u64(*v) : null(); }
  JsonOut& boolean(bool b) {
    out_ += b ? "true" : "false";
    return *this;
  }
  JsonOut& null() {
    out_ += "null";
    return *this;
  }
  JsonOut& f32(float v) {
    append_f32(out_, v);
    return *this;
  }
  JsonOut& duration(const codec::TimeSpan& d);  // {"secs":S,"nanos":N}
  JsonOut& u64_list(const std::vector<uint64_t>& v);
  JsonOut& raw(std::string_view s) {
    out_ += s;
    return *this;
  }

 private:
  std::string& out_;
};

}  // namespace orv::dazade
