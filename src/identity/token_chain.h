// Token chains: one count byte, then that many 169-byte tokens in chain order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "identity/permission_token.h"

namespace orv::identity {

inline constexpr size_t kMaxChainLinks = 8;

// InvalidFormat for more tokens than the count byte can hold (255).
Result<std::vector<uint8_t>, TokenError> encode_chain(std::span<const PermissionToken> tokens);
// 1 to 8 tokens and a total length of exactly 1 + 169 * count, else
// InvalidFormat. Nothing is verified.
Result<std::vector<PermissionToken>, TokenError> decode_chain(std::span<const uint8_t> bytes);

}  // namespace orv::identity
