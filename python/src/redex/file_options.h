// The keywords of Redex.open_file and the channel configuration they make.
#pragma once

#include "core/function.h"
#include "redex/config.h"
#include "wire/channel_name.h"

namespace orv::py::redex {

inline constexpr const char* kOpenFileSignature =
    "open_file($self, name, *, persistent=False, fsync_every_n=None, fsync_interval_ms=None, "
    "retention_max_events=None, retention_max_bytes=None, retention_max_age_ms=None, replication=False, "
    "replication_factor=None, replication_heartbeat_ms=None, replication_placement=None, "
    "replication_pinned_nodes=None, replication_leader_pinned=None, replication_on_under_capacity=None, "
    "replication_budget_fraction=None)";

struct OpenRequest {
  orv::wire::ChannelName name;
  orv::redex::RedexFileConfig config;
};

// Converts the arguments in signature order (argument errors), then checks
// them; the first refused combination raises RedexError with its message.
OpenRequest open_request(Args& a);

}  // namespace orv::py::redex
