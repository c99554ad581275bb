#include "redex/sync_window.h"

#include <algorithm>
#include <limits>

#include "redex/file.h"

namespace orv::redex {
namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

Result<SyncWindow, SyncWindowError> RedexFile::read_sync_window(const SyncRequest& request,
                                                                const ChannelId& expected) {
  uint64_t first_retained;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first_retained = index_.empty() ? 0 : index_.front().seq;
  }
  if (request.channel_id != expected) {
    return fail(SyncWindowError{"channel mismatch: request " + channel_id_debug(request.channel_id) + " vs expected " +
                                    channel_id_debug(expected),
                                first_retained, 4});
  }
  uint64_t next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    next = next_seq_.load(std::memory_order_relaxed);
  }
  if (request.since_seq >= next) {
    return SyncWindow{{}, expected, request.since_seq, first_retained, request.request_id, {}};
  }
  uint64_t budget = request.max_bytes == 0 ? kSyncDefaultBudget : std::min<uint64_t>(request.max_bytes, kSyncDefaultBudget);
  if (request.sync_class == 1) budget = std::min(budget, kSyncBackgroundBudget);

  std::vector<RedexEvent> read;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto by_seq = [](const RedexEntry& e, uint64_t s) { return e.seq < s; };
    size_t lo = static_cast<size_t>(std::lower_bound(index_.begin(), index_.end(), request.since_seq, by_seq) -
                                    index_.begin());
    size_t hi = static_cast<size_t>(std::lower_bound(index_.begin(), index_.end(), next, by_seq) - index_.begin());
    // Measured from the index first, so a large backlog costs no more reads
    // than the budget allows.
    size_t count = 0;
    uint64_t total = 0;
    for (size_t i = lo; i < hi; ++i) {
      total = sat_add(total, uint64_t(index_[i].payload_len) + kSyncEventOverhead);
      if (i > lo && total > budget) break;
      ++count;
    }
    read.reserve(count);
    for (size_t i = lo; i < lo + count; ++i) {
      if (auto ev = segment_.read_entry(index_[i])) read.push_back(std::move(*ev));
    }
  }
  if (read.empty()) {
    return fail(SyncWindowError{"since_seq " + std::to_string(request.since_seq) + " below first retained event",
                                first_retained, 2});
  }
  SyncWindow w{{}, expected, read.front().seq(), first_retained, request.request_id, {}};
  uint64_t total = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    uint64_t cost = uint64_t(read[i].payload.size()) + kSyncEventOverhead;
    if (i == 0) {
      if (cost > kSyncDefaultBudget) {
        return fail(SyncWindowError{"event at seq " + std::to_string(read[i].seq()) + " exceeds hard ceiling (" +
                                        std::to_string(cost) + " bytes > " + std::to_string(kSyncDefaultBudget) + ")",
                                    first_retained, 2});
      }
    } else if (sat_add(total, cost) > budget) {
      break;
    }
    total = sat_add(total, cost);
    w.events.emplace_back(read[i].seq(), std::move(read[i].payload));
  }
  return w;
}

}  // namespace orv::redex
