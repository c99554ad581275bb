// The configuration document of orv_redex_open_file: reading it (one JSON
// object, or the array of its members in order; unknown members ignored, a
// member twice refused, nesting at most 128 deep) and turning it into a
// channel configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "redex/config.h"

namespace orv::capi {

struct RedexReplicationDoc {
  std::optional<uint8_t> factor;
  std::optional<uint64_t> heartbeat_ms;
  std::optional<std::string> placement;
  std::optional<std::vector<uint64_t>> pinned_nodes;
  std::optional<uint64_t> leader_pinned;
  std::optional<std::string> on_under_capacity;
  std::optional<float> replication_budget_fraction;
};

struct RedexFileDoc {
  bool persistent = false;
  std::optional<uint64_t> fsync_every_n;
  std::optional<uint64_t> fsync_interval_ms;
  std::optional<uint64_t> retention_max_events;
  std::optional<uint64_t> retention_max_bytes;
  std::optional<uint64_t> retention_max_age_ms;
  std::optional<RedexReplicationDoc> replication;
};

// The reader's message when the text is not an acceptable document.
Result<RedexFileDoc, std::string> read_redex_file_doc(std::string_view text);

// The channel configuration, or the refusal's message (fsync keys both given
// or zero, a zero retention limit, an unknown placement or policy, a
// replication part that fails validation).
Result<redex::RedexFileConfig, std::string> redex_file_config(const RedexFileDoc& doc);

}  // namespace orv::capi
