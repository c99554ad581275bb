/*
 * Escapes label values byte by byte, so UTF-8 passes through unchanged.
 */
#include "common/prometheus.h"

namespace orv {

std::string escape_label_value(std::string_view value) {
  std::string out;
  // Enough when nothing needs escaping; each escaped character adds one byte.
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace orv
