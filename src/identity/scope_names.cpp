/*
 * Both directions scan kScopeNames, so an entry added to that one table extends name parsing and
 * listing together.
 */
#include "identity/scope_names.h"

namespace orv::identity {

std::optional<uint32_t> scope_bit(std::string_view name) noexcept {
  for (const auto& [n, bit] : kScopeNames) {
    if (n == name) return bit;
  }
  return std::nullopt;
}

std::vector<std::string_view> scope_names(uint32_t bits) {
  std::vector<std::string_view> out;
  for (const auto& [n, bit] : kScopeNames) {
    if (bits & bit) out.push_back(n);
  }
  return out;
}

}  // namespace orv::identity
