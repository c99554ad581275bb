// The consumer side: one poll reads every polled shard from the adapter after
// that shard's cursor position, concurrently, merges the results into one
// page (optionally ordered by insertion time), filters it, cuts it to the
// limit and computes the next cursor so that nothing matching is skipped or
// repeated. A shard whose read fails is named and keeps its place; only a
// poll in which no shard could be read fails.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/adapter.h"
#include "bus/bus_error.h"
#include "bus/event.h"
#include "bus/filter.h"

namespace orv::bus {

enum class PollOrdering : uint8_t { None, InsertionTs };

// Accepts exactly "none" and "insertion_ts".
Result<PollOrdering, std::string> parse_poll_ordering(std::string_view text);

struct PollRequest {
  size_t limit = 100;
  std::optional<std::string> cursor;
  std::optional<Filter> filter;
  std::optional<std::vector<uint16_t>> shards;  // absent: the bus's active shards
  PollOrdering ordering = PollOrdering::None;
};

struct PollResponse {
  std::vector<StoredEvent> events;
  std::optional<std::string> next_id;
  bool has_more = false;
  std::vector<uint16_t> stalled_shards;
  std::vector<uint16_t> failed_shards;
  bool per_shard_limit_capped = false;
};

inline constexpr size_t kMaxPerShardRead = 10'000;

asio::awaitable<Result<PollResponse, BusError>> merge_shard_polls(std::shared_ptr<Adapter> adapter,
                                                                  std::vector<uint16_t> active_shard_ids,
                                                                  PollRequest request);

// The same poll on the calling thread, reading each shard with the adapter's
// inline form one after another. For adapters whose polls_inline() holds;
// others fail every read, so the poll fails.
Result<PollResponse, BusError> merge_shard_polls_inline(Adapter& adapter, std::vector<uint16_t> active_shard_ids,
                                                        PollRequest request);

}  // namespace orv::bus
