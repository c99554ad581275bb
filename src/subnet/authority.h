// An installed subnet authority: the root keys a node trusts for one subnet
// tree, and the time and signature rules shared by everything it signs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "subnet/subnet_error.h"

namespace orv::subnet {

using Key32 = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

struct SubnetAuthority {
  std::vector<Key32> roots;  // tried in list order
  Key32 id{};
  uint64_t maximum_grant_lifetime_secs = 0;
};

// The first authority of the list with this id (lookups by id take the first
// match).
const SubnetAuthority* find_authority(std::span<const SubnetAuthority> authorities, const Key32& id);

// Tolerance on both sides of every subnet validity window.
inline constexpr uint64_t kSubnetSkewSecs = 60;
// Longest window of a grant or issuer grant.
inline constexpr uint64_t kMaxSubnetGrantSecs = 2'592'000;

// The window check with the 60-second tolerance: not_yet_valid when now is
// before not_before − 60 (saturating at 0), expired when now is at or after
// not_after + 60 (saturating).
std::optional<SubnetError> check_window(uint64_t now, uint64_t not_before, uint64_t not_after);

// A valid Ed25519 key whose signature over label || body verifies (strict
// verification: canonical encodings, no small-order key or R).
bool signature_valid(const Key32& key, std::string_view label, std::span<const uint8_t> body,
                     const Signature& signature);

}  // namespace orv::subnet
