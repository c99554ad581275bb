// A leader's window of events for one replica's sync request: the events
// from the replica's since_seq that fit a byte budget.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "redex/bytes.h"
#include "redex/channel_id.h"

namespace orv::redex {

inline constexpr uint64_t kSyncEventOverhead = 12;
inline constexpr uint64_t kSyncDefaultBudget = 0x4000000;    // also the ceiling of any one event
inline constexpr uint64_t kSyncBackgroundBudget = 0x400000;  // class 1

struct SyncRequest {
  ChannelId channel_id{};
  uint64_t since_seq = 0;
  uint64_t request_id = 0;
  uint32_t max_bytes = 0;  // 0: the default budget
  uint8_t sync_class = 0;
  bool operator==(const SyncRequest&) const = default;
};

struct SyncWindow {
  std::vector<std::pair<uint64_t, Bytes>> events;
  ChannelId channel_id{};
  uint64_t start_seq = 0;
  uint64_t first_retained_seq = 0;
  uint64_t request_id = 0;
};

struct SyncWindowError {
  std::string message;
  uint64_t first_retained_seq = 0;
  uint8_t kind = 2;  // 2: cannot be served; 4: channel mismatch
};

}  // namespace orv::redex
