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
#include "redex/index_record.h"

namespace orv::redex {

inline constexpr uint64_t kSyncEventOverhead = 12;
// What one lost range costs an answer: its first seq, count and reason.
inline constexpr uint64_t kSyncLostRangeOverhead = 8 + 8 + 1;
inline constexpr uint64_t kSyncDefaultBudget = 0x4000000;    // also the ceiling of any one event
inline constexpr uint64_t kSyncBackgroundBudget = 0x400000;  // class 1

// One leadership's first seq in a log: the epoch, the node that led it, and
// the first seq it wrote. Epoch 0: a leadership the log's node does not know.
struct EpochStart {
  uint64_t epoch = 0;
  uint64_t leader = 0;
  uint64_t start = 0;
  bool operator==(const EpochStart&) const = default;
};

// Digest forms: each range's digest chained over its events in order, or
// the sum of a digest per event (which block sums make cheap for any range).
inline constexpr uint8_t kDigestChained = 1;
inline constexpr uint8_t kDigestSummed = 2;

// A later replica's addition to a request (absent from one that predates
// it): the digest form of its prefix digests, and, to ask where its log and
// the leader's part, its epoch history.
struct HistoryQuery {
  uint8_t form = kDigestSummed;
  bool ask = false;
  std::vector<EpochStart> entries = {};
  bool operator==(const HistoryQuery&) const = default;
};

// What a later leader adds to an answer for such a replica: where the two
// histories part (to the query that asked), and its history's entries for
// the seqs the answer covers (its whole history, to that query).
struct HistoryAnswer {
  std::optional<uint64_t> agree_to;
  std::vector<EpochStart> entries = {};
  bool operator==(const HistoryAnswer&) const = default;
};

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
  std::optional<HistoryQuery> history = std::nullopt;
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
// the leadership it follows sent, the outcome of the prefix check, and the
// seqs of the window the leader holds no event for because it lost them
// (ascending): with the events they cover the window's seqs exactly, so a
// replica names the same seqs lost instead of numbering later events into
// them.
struct SyncResponseExt {
  uint64_t epoch = 0;
  PrefixCheck check = PrefixCheck::None;
  std::vector<LostRange> lost = {};
  std::optional<HistoryAnswer> history = std::nullopt;
  bool operator==(const SyncResponseExt&) const = default;
};

struct SyncWindow {
  std::vector<std::pair<uint64_t, Bytes>> events;
  ChannelId channel_id{};
  uint64_t start_seq = 0;
  uint64_t first_retained_seq = 0;
  uint64_t request_id = 0;
  std::optional<SyncResponseExt> ext;
  // The lost seqs among the window's (only for a request with an extension,
  // whose sender can take them); sent in the answer's extension.
  std::vector<LostRange> lost = {};
};

struct SyncWindowError {
  std::string message;
  uint64_t first_retained_seq = 0;
  uint8_t kind = 2;  // 2: cannot be served; 4: channel mismatch
};

}  // namespace orv::redex
