#include "common/decimal.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace orv {
namespace {

// Lays out to_chars' shortest scientific form ("d.ddde±x") without the
// exponent. (The fixed form picks, among forms of one length, the exact
// binary value: 123456792 where the shortest digits give 123456790.)
template <class T>
std::string plain(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view ex = sci.substr(e + 1);
  const bool down = ex.front() == '-';
  if (ex.front() == '-' || ex.front() == '+') ex.remove_prefix(1);
  int exp = 0;
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  if (digits == "0") return out + "0";
  // Digits before the decimal point.
  const long point = (down ? -long(exp) : long(exp)) + 1;
  const long len = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    out += digits;
    out.append(static_cast<size_t>(point - len), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string plain_decimal(double d) { return plain(d); }
std::string plain_decimal(float f) { return plain(f); }

}  // namespace orv
