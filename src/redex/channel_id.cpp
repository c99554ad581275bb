/*
 * Hashes a channel name into its id, with the fixed label as the key and the name as the message,
 * and formats ids.
 */
#include "redex/channel_id.h"

#include "common/hash.h"

namespace orv::redex {

ChannelId derive_redex_channel_id(std::string_view name) noexcept {
  return hash::blake2s_keyed(hash::as_bytes(kChannelIdLabel), hash::as_bytes(name));
}

std::string channel_id_debug(const ChannelId& id) {
  std::string out = "ChannelId([";
  for (size_t i = 0; i < id.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(id[i]);
  }
  return out + "])";
}

}  // namespace orv::redex
