// One channel of the event log: an append-only sequence of opaque payloads,
// each with a 64-bit seq, a 28-bit checksum and a wall-clock timestamp,
// kept in memory and, for a persistent channel, in its files.
//
// Shared by reference (std::shared_ptr) between every opener of the name and
// the channel's background tasks. Concurrency:
// - the state lock guards the segment, the index, the timestamps and the
//   tail subscribers; appends, reads, tail registration, close's tail drain
//   and retention all take it, and appends hold it across their file
//   writes, so a channel's appends are serialised in seq order;
// - next_seq changes only under the state lock (an atomic so it can be
//   read without tearing); `closed` is read before the lock is taken, and
//   appends read it again under it;
// - flushes (sync, close, background tasks) never take the state lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async_cancel.h"
#include "common/clock.h"
#include "redex/bytes.h"
#include "redex/config.h"
#include "redex/disk.h"
#include "redex/entry_index.h"
#include "redex/error.h"
#include "redex/segment.h"
#include "redex/sync_window.h"
#include "redex/tail.h"

namespace orv::redex {

// Who may append locally to a replicated channel. A member node's
// replication runtime installs one, so that only the group's confirmed
// leader acknowledges appends and the members' logs cannot fork.
class AppendGate {
 public:
  virtual ~AppendGate() = default;
  // Before a local append of `count` events: nothing, or why it may not
  // happen. It may wait a while (a leader confirming its leadership, or
  // letting its replicas catch up); it is called without any lock held.
  virtual Result<void, RedexError> admit(uint64_t count) = 0;
  // Under the state lock, just before an admitted append takes its seqs:
  // nothing, or why the admission no longer holds (the wait for the lock
  // outlasted a leader's lease). Must not block or call back into the
  // channel.
  virtual Result<void, RedexError> still_admitted() = 0;
  // After an append (local or replicated), under the state lock: the next
  // seq now. Must not block or call back into the channel.
  virtual void appended(uint64_t next_seq) noexcept = 0;
  // When an admitted append ends, whether it took its seqs or failed after
  // its admission (after appended, nothing is left to end). Must not block.
  virtual void admission_ended() noexcept {}
};

class RedexFile {
 public:
  // What the opener builds a channel from.
  struct Parts {
    RedexFileConfig config;
    std::shared_ptr<const std::string> name;
    std::shared_ptr<Clock> clock;
    RedexSegment segment;
    EntryIndex index;
    StampIndex timestamps;
    uint64_t next_seq = 0;
    std::shared_ptr<RedexDisk> disk;
    // The seqs below next_seq recovery found lost (ascending).
    std::vector<LostRange> lost;
    // The first of them this open found damaged or missing itself.
    std::optional<uint64_t> damaged_first;
    // What the index's entries count against the byte limit, where the
    // opener knows it (else it is summed from the index).
    std::optional<uint64_t> retained_cost;
  };
  explicit RedexFile(Parts parts);
  RedexFile(const RedexFile&) = delete;
  RedexFile& operator=(const RedexFile&) = delete;
  // Raises the stop signal of the channel's background tasks.
  ~RedexFile();

  const RedexFileConfig& config() const noexcept { return config_; }
  const std::string& name() const noexcept { return *name_; }
  bool is_persistent() const noexcept { return disk_ != nullptr; }
  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  const std::shared_ptr<RedexDisk>& disk() const noexcept { return disk_; }

  // Appends one payload; its seq.
  Result<uint64_t, RedexError> append(std::span<const uint8_t> payload);
  // Appends every payload atomically, with consecutive seqs; the first, or
  // nothing for an empty list (no lock taken).
  Result<std::optional<uint64_t>, RedexError> append_batch(const std::vector<Bytes>& payloads);
  // The same, only when next_seq equals `expected` (SeqMismatch otherwise).
  Result<std::optional<uint64_t>, RedexError> append_batch_expecting(const std::vector<Bytes>& payloads,
                                                                     uint64_t expected);

  // Installs (or, with nullptr, removes) the gate of local appends.
  void set_append_gate(std::shared_ptr<AppendGate> gate);
  // Whether local appends go through a gate (and so may wait in it).
  bool has_append_gate() const noexcept { return has_gate_.load(std::memory_order_acquire); }
  // A batch a replica pulled from its leader, at exactly `expected`; the
  // gate is told but not asked.
  Result<std::optional<uint64_t>, RedexError> append_replicated(const std::vector<Bytes>& payloads, uint64_t expected);
  // Seqs a replica's leader lost, taken as lost here too, so that the next
  // event gets the leader's number: `range.first` must be next_seq
  // (SeqMismatch otherwise). A persistent channel writes lost records.
  Result<void, RedexError> append_replicated_lost(const LostRange& range);
  // Drops every event from `seq` on and moves next_seq back to it (nothing
  // when next_seq is not above it): a replica whose tail diverged from its
  // leader's gives the diverged events up before it pulls the leader's.
  // Seqs named lost below the cut stay so; none from it on. A persistent
  // channel is rewritten as a new generation first; a failure leaves it as
  // it was. Live tails end (Lagged, however full their queues): they may
  // have been handed what went, and the same seqs will hold other events.
  Result<void, RedexError> truncate_from(uint64_t seq);

  // The seq the next append would get.
  uint64_t next_seq();
  // The same without the state lock (a reader that must not queue behind
  // busy writers, and may see an append in progress either way).
  uint64_t next_seq_unlocked() const noexcept { return next_seq_.load(std::memory_order_acquire); }
  // Events retained now.
  uint64_t len();
  // The retained events with start <= seq < end, ascending; unreadable ones
  // are left out, and named lost (recovery_losses). Works on a closed channel.
  std::vector<RedexEvent> read_range(uint64_t start, uint64_t end);
  // The same events handed to `visit` one by one under the state lock, for
  // a reader that only looks at them (a digest): no view of an in-memory
  // channel's heap outlives the call, so an append meanwhile never copies
  // the whole heap away from one. `visit` must not call into the channel.
  void visit_range(uint64_t start, uint64_t end, const std::function<void(const RedexEvent&)>& visit);
  // The lowest seq in [start, end) the channel names lost (recovery found
  // it lost when the channel was opened, or a replica's leader had lost it),
  // and so is missing although later events are held.
  std::optional<uint64_t> lost_at_open(uint64_t start, uint64_t end) const;
  // Every seq the channel names lost, and why, ascending: what recovery
  // found when the channel was opened (none for a channel kept in memory)
  // and, on a replica, what its leader had lost; and how many.
  std::vector<LostRange> recovery_losses() const;
  uint64_t lost_at_open_count() const noexcept;
  // Events a read found unreadable since the open, each counted once.
  uint64_t losses_found_by_reads() const noexcept { return found_by_reads_.load(std::memory_order_acquire); }
  // The first seq this node's own files lost, found damaged or missing by
  // the open or by a read since; none when every seq named lost came from a
  // lost record the files held already (a loss of the group's, say).
  std::optional<uint64_t> first_damaged() const noexcept {
    const uint64_t d = damaged_first_.load(std::memory_order_acquire);
    if (d == kNoDamage) return std::nullopt;
    return d;
  }
  // A leader's answer to one sync request (see sync_window.h).
  Result<SyncWindow, SyncWindowError> read_sync_window(const SyncRequest& request, const ChannelId& expected);

  // A live tail from `from_seq`: the retained events first, then every new
  // append, exactly once and in order. Refusals arrive as the stream's item.
  RedexTail tail(uint64_t from_seq);
  // Live subscribers (a dropped tail counts until the next delivery).
  size_t tail_count();

  // Moves an in-memory channel forward to `target`, dropping every retained
  // event (all lie below it); nothing when it is already there. A replica
  // does this when its leader no longer holds the events in between.
  // Errors: Closed; Channel for a persistent channel, whose files cannot
  // hold a gap.
  Result<void, RedexError> skip_to(uint64_t target);

  // Flushes a persistent channel's files (nothing for a memory channel).
  // Also the report of a background retention pass that failed (and was not
  // followed by one that succeeded): the channel then holds more than its
  // limits allow, which nobody else would ever be told.
  Result<void, RedexError> sync();
  // Refuses further appends, ends the tails and the background tasks,
  // flushes one last time and gives the channel directory up (see
  // RedexDisk::release). Only the first call acts.
  Result<void, RedexError> close();

  // Readies the in-memory heap for about `bytes` more payload bytes (its
  // pages brought in), so that the appends that follow do not wait for
  // fresh memory. Changes nothing a reader can see.
  void prepare_room(size_t bytes);
  // Whether prepare_room(bytes) would have nothing to do.
  bool room_prepared(size_t bytes);

  // Drops the oldest events down to the retention limits; for a persistent
  // channel through a new generation. Failures leave the channel as it was;
  // the latest one is kept for sync and close to report, until a later pass
  // succeeds.
  void enforce_retention();
  // The failure kept from the latest retention pass, if it failed.
  std::optional<RedexError> retention_failure() const;
  // The same, telling what happened (tests).
  Result<void, RedexError> enforce_retention_checked();

  // The token that ends the channel's background tasks (close or destruction).
  CancellationToken stop_token() const { return stop_.token(); }
  // Raised after an append that took the channel past a retention limit.
  const Notifier& retention_notifier() const noexcept { return retention_notify_; }

  // Test seams: a lower heap ceiling, and a base near 2^32 on an empty
  // channel, so the 32-bit offset and 3 GiB limits can be reached cheaply.
  void set_heap_limit_for_test(uint64_t limit);
  void set_segment_base_for_test(uint64_t base);

 private:
  Result<std::optional<uint64_t>, RedexError> append_batch_impl(const std::vector<Bytes>& payloads,
                                                                std::optional<uint64_t> expected, bool gated = true);
  std::shared_ptr<AppendGate> gate() const;
  // The gate's lease checked again once an append's records are written,
  // the records taken back when it ran out.
  Result<void, RedexError> lease_held_after_write(AppendGate* gate, const RedexDisk::RecordsAt* at);
  void deliver_locked(const RedexEvent& event);
  uint64_t now_ns() const noexcept;
  // After an append: wake the retention task when a limit is crossed.
  void check_retention_locked(uint64_t now);
  Result<void, RedexError> compact_to_locked(size_t drop, uint64_t dat_base);
  // A sync window for a requester that takes lost seqs: from `since` on,
  // every seq below `next` an event or named lost, until one is neither or
  // the budget is spent. Whether it holds anything.
  bool walk_window_locked(uint64_t since, uint64_t next, uint64_t budget, std::vector<RedexEvent>& read,
                          std::vector<LostRange>& lost);
  // Switches the disk to a new generation holding index_[from, to) with its
  // stamps, the lost records of seqs in [base, next), and the payload bytes
  // of logical offsets [dat_base, dat_end), the kept records' offsets made
  // relative to dat_base.
  Result<void, RedexError> write_generation_locked(size_t from, size_t to, uint64_t base, uint64_t next,
                                                   uint64_t dat_base, uint64_t dat_end, std::string_view poisoned_text,
                                                   std::string_view what);
  // Cuts the records of seqs from `seq` on out of "idx" and "ts" in place:
  // true when done, false when the files must be rewritten instead.
  Result<bool, RedexError> cut_records_locked(uint64_t seq);
  uint64_t entry_cost(const RedexEntry& e) const noexcept { return retained_cost_of(e); }
  // An entry whose event a read could not serve (its payload fails its
  // checksum or lies outside the file, or its record changed since the
  // open): its seq is named lost, with the reason, from then on. Under the
  // state lock.
  void name_unreadable_locked(const RedexEntry& e);

  const RedexFileConfig config_;
  const std::shared_ptr<const std::string> name_;
  const std::shared_ptr<Clock> clock_;
  std::atomic<uint64_t> next_seq_;
  std::mutex mu_;  // the state lock
  RedexSegment segment_;
  EntryIndex index_;
  StampIndex timestamps_;
  std::vector<TailSender> tails_;
  uint64_t retained_cost_ = 0;  // sum of entry costs, for the byte limit
  const std::shared_ptr<RedexDisk> disk_;
  CancellationSource stop_;
  Notifier retention_notify_;
  std::atomic<bool> closed_{false};
  uint64_t heap_limit_ = kMaxHeapBytes;
  // Changed under the state lock and lost_mu_ both (a replica's holes, a
  // truncation); read under either.
  std::vector<LostRange> lost_;
  mutable std::mutex lost_mu_;
  std::atomic<uint64_t> found_by_reads_{0};
  static constexpr uint64_t kNoDamage = ~uint64_t{0};
  std::atomic<uint64_t> damaged_first_{kNoDamage};
  std::mutex retention_pass_mu_;  // taken before the state lock, never after
  mutable std::mutex retention_failure_mu_;
  std::optional<RedexError> retention_failure_;
  std::atomic<bool> has_gate_{false};
  mutable std::mutex gate_mu_;
  std::shared_ptr<AppendGate> gate_;
};

}  // namespace orv::redex
