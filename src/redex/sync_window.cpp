/*
 * Builds a leader's answer to a replica's sync request from the channel's index and segment.
 * read_sync_window checks the channel, fixes the upper seq and the budget, then lets
 * walk_window_locked assemble events and lost ranges when the request has an extension. Without
 * one, or when the walk yields nothing, it measures a run of entries, reads them and trims to the
 * budget. mu_ is taken in short steps, and payloads are moved into the window after it is
 * released.
 */
#include "redex/sync_window.h"

#include <algorithm>
#include <limits>

#include "redex/file.h"

namespace orv::redex {
namespace {

// Sticks at 2^64 - 1 instead of wrapping, so a huge total still compares above the budget.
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
  // This bound is kept for the rest of the call, so events appended while mu_ is free stay out of
  // the window.
  uint64_t next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    next = next_seq_.load(std::memory_order_relaxed);
  }
  if (request.since_seq >= next) {
    return SyncWindow{{}, expected, request.since_seq, first_retained, request.request_id, {}};
  }
  uint64_t budget = request.max_bytes == 0 ? kSyncDefaultBudget : std::min<uint64_t>(request.max_bytes, kSyncDefaultBudget);
  // Class 1 with max_bytes 0 goes from 64 MiB down to 4 MiB.
  if (request.sync_class == 1) budget = std::min(budget, kSyncBackgroundBudget);

  std::vector<RedexEvent> read;
  if (request.ext) {
    std::vector<LostRange> lost;
    bool walked;
    {
      std::lock_guard<std::mutex> lock(mu_);
      walked = walk_window_locked(request.since_seq, next, budget, read, lost);
    }
    // A walk that returns false has left read empty, so the path below can fill the same vector.
    if (walked) {
      SyncWindow w{{}, expected, request.since_seq, first_retained, request.request_id, {}, std::move(lost)};
      w.events.reserve(read.size());
      for (auto& ev : read) w.events.emplace_back(ev.seq(), std::move(ev.payload));
      return w;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t lo = index_.lower_bound(request.since_seq);
    size_t hi = index_.lower_bound(next);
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
      if (auto ev = segment_.read_entry(index_[i])) {
        read.push_back(std::move(*ev));
      } else {
        name_unreadable_locked(index_[i]);
      }
    }
  }
  if (read.empty()) {
    return fail(SyncWindowError{"since_seq " + std::to_string(request.since_seq) + " below first retained event",
                                first_retained, 2});
  }
  // start_seq is the first event read, which lies above since_seq when earlier ones are gone.
  SyncWindow w{{}, expected, read.front().seq(), first_retained, request.request_id, {}};
  uint64_t total = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    uint64_t cost = uint64_t(read[i].payload.size()) + kSyncEventOverhead;
    if (i == 0) {
      // Only the ceiling binds the first event: with max_bytes 100, a 1000-byte event costs 1012
      // and goes out alone.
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

bool RedexFile::walk_window_locked(uint64_t since, uint64_t next, uint64_t budget, std::vector<RedexEvent>& read,
                                   std::vector<LostRange>& lost) {
  size_t i = index_.lower_bound(since);
  const size_t hi = index_.lower_bound(next);
  // The first lost range that ends past `since`.
  auto range = std::upper_bound(lost_.begin(), lost_.end(), since,
                                [](uint64_t s, const LostRange& r) { return s < r.end(); });
  // read and lost together cover [since, at) exactly. With events 5, 6 and 9 and a lost range of 7
  // and 8, a walk from 5 takes two events, one range, then event 9.
  uint64_t at = since, total = 0;
  while (at < next) {
    const bool any = !read.empty() || !lost.empty();
    if (i < hi && index_[i].seq == at) {
      const uint64_t cost = uint64_t(index_[i].payload_len) + kSyncEventOverhead;
      // An event above the ceiling is refused when it comes first, as before.
      if (!any && cost > kSyncDefaultBudget) break;
      if (any && sat_add(total, cost) > budget) break;
      auto ev = segment_.read_entry(index_[i]);
      if (!ev) {
        // Named lost from now on, and sent as lost like the others: the
        // requester must not wait for an event this node cannot serve.
        name_unreadable_locked(index_[i]);
        // Naming the entry can change lost_, so the iterator is looked up afresh; at stays put, so
        // the next turn can send this seq as lost.
        range = std::upper_bound(lost_.begin(), lost_.end(), at,
                                 [](uint64_t s, const LostRange& r) { return s < r.end(); });
        ++i;
        continue;
      }
      read.push_back(std::move(*ev));
      total = sat_add(total, cost);
      ++i;
      ++at;
    } else if (range != lost_.end() && range->first <= at) {
      if (any && sat_add(total, kSyncLostRangeOverhead) > budget) break;
      uint64_t stop = std::min(range->end(), next);
      if (i < hi) stop = std::min(stop, index_[i].seq);
      if (stop <= at) break;
      // A range of 3 to 7 asked for from 5 goes out as first 5, count 3.
      lost.push_back(LostRange{at, stop - at, range->reason});
      total = sat_add(total, kSyncLostRangeOverhead);
      at = stop;
      if (at >= range->end()) ++range;
    } else {
      // A seq neither held nor named lost ends the walk, so the answer leaves no silent gap.
      break;
    }
  }
  return !read.empty() || !lost.empty();
}

}  // namespace orv::redex
