// A leader's window of events for one replica's sync request: the events
// from the replica's since_seq that fit a byte budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redex/bytes.h"
#include "redex/channel_id.h"

namespace orv::redex {

inline constexpr uint64_t kSyncEventOverhead = 12;
inline constexpr uint64_t kSyncDefaultBudget = 0x4000000;    // also the ceiling of any one event
inline constexpr uint64_t kSyncBackgroundBudget = 0x400000;  // class 1

// What a replica adds to a request beyond the fixed fields (absent from a
// peer that predates it): the leadership epoch it addresses, a digest of its
// own events in [verify_from, verify_to) for the leader to compare with its
// own (none when verify_from == verify_to), and whether the leader may hold
// the request until it has something new.
struct SyncRequestExt {
  uint64_t epoch = 0;
  uint64_t verify_from = 0;
  uint64_t verify_to = 0;
  uint64_t digest = 0;
  bool wait = false;
  bool operator==(const SyncRequestExt&) const = default;
};

struct SyncRequest {
  ChannelId channel_id{};
  uint64_t since_seq = 0;
  uint64_t request_id = 0;
  uint32_t max_bytes = 0;  // 0: the default budget
  uint8_t sync_class = 0;
  std::optional<SyncRequestExt> ext;
  bool operator==(const SyncRequest&) const = default;
};

// The outcome of a requested prefix check.
enum class PrefixCheck : uint8_t { None = 0, Match = 1, Mismatch = 2 };

// What a leader adds to an answer: its epoch, so a replica applies only what
// the leadership it follows sent, and the outcome of the prefix check.
struct SyncResponseExt {
  uint64_t epoch = 0;
  PrefixCheck check = PrefixCheck::None;
  bool operator==(const SyncResponseExt&) const = default;
};

struct SyncWindow {
  std::vector<std::pair<uint64_t, Bytes>> events;
  ChannelId channel_id{};
  uint64_t start_seq = 0;
  uint64_t first_retained_seq = 0;
  uint64_t request_id = 0;
  std::optional<SyncResponseExt> ext;
};

struct SyncWindowError {
  std::string message;
  uint64_t first_retained_seq = 0;
  uint8_t kind = 2;  // 2: cannot be served; 4: channel mismatch
};

}  // namespace orv::redex
