// The 32-byte channel id: keyed BLAKE2s-256 of the channel name under a
// fixed label, so every node derives the same id for the same name. It keys
// replication state only; no file or directory is named after it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::redex {

using ChannelId = std::array<uint8_t, 32>;

// The 19-byte key, versioned so a later derivation can coexist.
inline constexpr std::string_view kChannelIdLabel = "orv.redex.channel@1";
static_assert(kChannelIdLabel.size() == 19);

ChannelId derive_redex_channel_id(std::string_view name) noexcept;

// "ChannelId([1, 2, ..., 32])": the byte values in decimal.
std::string channel_id_debug(const ChannelId& id);

}  // namespace orv::redex
