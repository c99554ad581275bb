// Fills "{}" placeholders in order: numbers in decimal, texts unchanged.
// (The toolchain has no <format>.)
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace orv::dazade {

namespace detail {
inline void put(std::string& out, std::string_view s) { out += s; }
inline void put(std::string& out, const char* s) { out += s; }
inline void put(std::string& out, const std::string& s) { out += s; }
template <std::integral I>
void put(std::string& out, I v) {
  out += std::to_string(v);
}
}  // namespace detail

template <class... A>
std::string fill(std::string_view tmpl, const A&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(args));
  auto one = [&](const auto& arg) {
    auto p = tmpl.find("{}");
    if (p == std::string_view::npos) return;
    out.append(tmpl.substr(0, p));
    detail::put(out, arg);
    tmpl.remove_prefix(p + 2);
  };
  (one(args), ...);
  out.append(tmpl);
  return out;
}

}  // namespace orv::dazade
