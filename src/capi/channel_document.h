// The two JSON documents of the channel exports: a channel registration
// (an object, or an array of its nine values in order) and the publish
// options (an object, or an array of its three values). Both read with
// repeated keys refused and unknown keys ignored; null means absent.
// Failures are the export's status code: -3 for a document that does not
// parse or has a value of the wrong type or range, -115 for a value the
// channel layer refuses (the name, the visibility, a token root, an option
// text).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "mesh/channel/channel_access.h"
#include "mesh/channel/channel_ops.h"

namespace orv::capi {

inline constexpr int32_t kChannelRefused = -115;
inline constexpr int32_t kChannelUnauthorized = -116;

Result<mesh::ChannelConfig, int32_t> read_channel_document(std::string_view text);

struct PublishOptions {
  bool reliable = false;
  mesh::OnFailure on_failure = mesh::OnFailure::BestEffort;
  uint64_t max_inflight = 32;
};
Result<PublishOptions, int32_t> read_publish_options(std::string_view text);

}  // namespace orv::capi
