// The names hosts use for the scope bits of a permission token.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/permission_token.h"

namespace orv::identity {

// In the order names are listed when a bit set is shown.
inline constexpr std::array<std::pair<std::string_view, uint32_t>, 5> kScopeNames{{
    {"publish", scope::kPublish},
    {"subscribe", scope::kSubscribe},
    {"admin", scope::kAdmin},
    {"delegate", scope::kDelegate},
    {"wildcard", scope::kWildcard},
}};

// The bit of one name, exact and case-sensitive.
std::optional<uint32_t> scope_bit(std::string_view name) noexcept;
// The names of the set bits in table order; bits outside the table are not shown.
std::vector<std::string_view> scope_names(uint32_t bits);

}  // namespace orv::identity
