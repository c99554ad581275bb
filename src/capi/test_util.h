// Helpers shared by the C face's tests.
#pragma once

#include <string>
#include <string_view>

namespace orv::capi::testing {

// A POSIX extended regular expression matching exactly `line` and its line
// break as the whole of standard error.
inline std::string whole_stderr(std::string_view line) {
  std::string out = "^";
  for (char c : line) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  out += "\n$";
  return out;
}

}  // namespace orv::capi::testing
