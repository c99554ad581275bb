// Folds: a node's local view of the facts nodes publish about themselves,
// one fold per kind (capability, resource, island). Publications replace
// older ones by a per-publisher generation under each kind's own rule;
// entries live until their time to live has passed (the expiry task removes
// them).
//
// Concurrency: a Fold is a handle; copies share one core. The state lock
// (entries and by_publisher) is always taken before the index lock, both
// exclusively by every mutation (apply, expiry) and shared by readers. The
// observer slot is taken before the state lock, never while holding it.
// Counters are atomics read without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "behavior/capability_index.h"
#include "behavior/fold_entry.h"
#include "common/writer_first_lock.h"
#include "common/channel.h"
#include "common/clock.h"
#include "common/error.h"
#include "identity/entity_id.h"

namespace orv::behavior {

enum class ApplyOutcome : uint8_t { Inserted = 0, Replaced = 1, Stale = 2 };

// "invalid generation 0 from publisher {}", "restore refused: fold is
// non-empty (len={})".
enum class FoldApplyErrorKind : uint8_t { InvalidGeneration, RestoreNonEmpty };
using FoldApplyError = AreaError<FoldApplyErrorKind>;

enum class FoldWireErrorKind : uint8_t {
  Decode,
  SignatureLength,
  ZeroSignature,
  BadSignature,
  BadPublicKey,
  NodeIdMismatch,
  KindMismatch,
  Apply,
  NoKind,       // from the registry: no readable leading kind
  UnknownKind,  // from the registry: no handler for the kind
};

struct FoldWireError : AreaError<FoldWireErrorKind> {
  using AreaError::AreaError;
  // SignatureLength: the length received; UnknownKind: the kind.
  uint64_t value = 0;
};

// A change counter with waiters: each bump adds 1 and wakes them all, the
// blocked threads and the asynchronous subscribers alike.
class Revision {
 public:
  Revision() = default;
  Revision(const Revision&) = delete;
  Revision& operator=(const Revision&) = delete;
  // The counter is gone: subscribers see their channel closed.
  ~Revision();

  uint64_t value() const noexcept { return v_.load(std::memory_order_acquire); }
  void bump() noexcept;
  // Blocks until the value differs from `seen`; returns the new value.
  uint64_t wait_changed(uint64_t seen) const noexcept {
    v_.wait(seen, std::memory_order_acquire);
    return value();
  }
  // A receiver that has seen the current value: its channel (capacity 1)
  // holds a token whenever bumps came since the last one was taken, so
  // many bumps between two waits read as one change. Closing the channel
  // unsubscribes it.
  Channel<uint8_t> subscribe() const;

 private:
  std::atomic<uint64_t> v_{0};
  mutable std::mutex subscribers_mu_;
  mutable std::vector<Channel<uint8_t>> subscribers_;
  mutable std::atomic<size_t> subscriber_count_{0};
};

struct FoldCounters {
  std::atomic<uint64_t> entries{0};  // live entries
  std::atomic<uint64_t> inserted{0};
  std::atomic<uint64_t> replaced{0};
  std::atomic<uint64_t> rejected{0};  // stale publications and generation 0
  std::atomic<uint64_t> expired{0};
  std::atomic<uint64_t> further1{0};  // not changed by the fold itself
  std::atomic<uint64_t> lookups{0};
  std::atomic<uint64_t> further2{0};
  std::atomic<uint64_t> further3{0};
  // Publications refused because their publisher or the fold is at its cap
  // (also counted in `rejected`).
  std::atomic<uint64_t> capped{0};
};

// Bounds on what peers can make a fold keep: live entries per publisher and
// in all. Publications of the node itself are never refused by them.
inline constexpr size_t kFoldEntriesPerPublisher = 4096;
inline constexpr size_t kFoldEntriesTotal = 65536;

struct FoldStats {
  std::string name;
  uint64_t entries = 0, inserted = 0, replaced = 0, rejected = 0;
  uint64_t applied = 0;  // inserted + replaced + rejected
  uint64_t expired = 0, further1 = 0, lookups = 0, further2 = 0, further3 = 0;
  uint8_t kind = 0;
  bool observer_installed = false;
  // Of `rejected`: publications refused because their publisher or the
  // fold was at its entry cap.
  uint64_t capped = 0;
};

using FoldObserver = std::function<void()>;

// Everything a fold's handle, handler and expiry task share.
struct FoldCore {
  FoldCore(FoldKind k, std::shared_ptr<const Clock> c) : kind(k), clock(std::move(c)) {}

  const FoldKind kind;
  const std::shared_ptr<const Clock> clock;

  mutable WriterFirstLock state_lock;
  FoldEntries entries;
  std::unordered_map<uint64_t, std::unordered_set<EntryKey, EntryKeyHash>> by_publisher;

  mutable WriterFirstLock index_lock;
  CapabilityIndex index;  // the capability fold's; empty for the others

  FoldCounters counters;

  std::atomic<uint64_t> local_publisher{0};  // the node's own id; 0: none
  size_t per_publisher_cap = kFoldEntriesPerPublisher;
  size_t total_cap = kFoldEntriesTotal;

  mutable std::shared_mutex observer_lock;
  FoldObserver observer;  // installed by others; the fold delivers nothing to it

  Revision revision;

  // Removes one entry (both locks held exclusively by the caller): its
  // publisher's key set and, for the capability fold, its index filing.
  void erase_locked(FoldEntries::iterator it);
  void insert_locked(const EntryKey& key, FoldEntry entry);
};

// The fold's name in its statistics: "fold:cap:", "fold:res:", "fold:island:".
std::string_view fold_name(FoldKind kind);

class Fold {
 public:
  explicit Fold(FoldKind kind, std::shared_ptr<const Clock> clock = Clock::system());

  FoldKind kind() const noexcept { return core_->kind; }

  // Applies an already trusted publication (signature, context, published
  // time and flags are not looked at).
  Result<ApplyOutcome, FoldApplyError> apply(const FoldEnvelope& publication);
  // Removes every entry `publisher` published (a peer that failed): its
  // index filings go with them, and watchers are woken once when anything
  // went. How many entries went.
  size_t remove_publisher(uint64_t publisher);
  // The same, handing the removed entries over, so that they can be put
  // back as they were.
  std::vector<std::pair<EntryKey, FoldEntry>> take_publisher(uint64_t publisher);
  // Puts entries taken from `publisher` back: none where the key holds an
  // entry again (the publisher published since), none past its lifetime,
  // none past the fold's entry cap. How many went back.
  size_t put_back(uint64_t publisher, std::vector<std::pair<EntryKey, FoldEntry>> taken);
  // Fills an empty fold from a snapshot of trusted publications, each
  // applied by the kind's rule (generation 0 and stale ones are counted as
  // rejected and left out); the number of entries it then holds. A fold
  // that holds any entry refuses with RestoreNonEmpty and is left as it is.
  Result<size_t, FoldApplyError> restore(std::span<const FoldEnvelope> snapshot);
  // Resource fold: the holder of a Reserved or Held island.
  std::optional<uint64_t> holder_of(uint64_t island);
  size_t len() const;
  FoldStats stats() const;
  uint64_t revision() const noexcept { return core_->revision.value(); }
  const Revision& revision_watch() const noexcept { return core_->revision; }
  // Wakes every watcher of the fold once, as a change of its entries does:
  // for what the entries stand for that changed outside them.
  void notify_watchers() noexcept { core_->revision.bump(); }
  const FoldCounters& counters() const noexcept { return core_->counters; }
  void count_lookup() const noexcept { core_->counters.lookups.fetch_add(1, std::memory_order_relaxed); }

  void set_observer(FoldObserver observer);
  // The node whose publications the entry caps never refuse.
  void set_local_publisher(uint64_t node_id) noexcept {
    core_->local_publisher.store(node_id, std::memory_order_relaxed);
  }
  // Tests: smaller caps (set before the fold is shared).
  void set_caps_for_testing(size_t per_publisher, size_t total) {
    core_->per_publisher_cap = per_publisher;
    core_->total_cap = total;
  }

  // Runs f(entries) under the state lock held shared.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock state(core_->state_lock);
    return std::forward<F>(f)(std::as_const(core_->entries));
  }
  // Runs f(entries, by_publisher) under the state lock held shared.
  template <class F>
  decltype(auto) read_publishers(F&& f) const {
    std::shared_lock state(core_->state_lock);
    return std::forward<F>(f)(std::as_const(core_->entries), std::as_const(core_->by_publisher));
  }
  // Runs f(entries, index) under the state lock and then the index lock,
  // both shared.
  template <class F>
  decltype(auto) read_indexed(F&& f) const {
    std::shared_lock state(core_->state_lock);
    std::shared_lock index(core_->index_lock);
    return std::forward<F>(f)(std::as_const(core_->entries), std::as_const(core_->index));
  }
  // Runs f(entries, by_publisher, index) under the state lock and then the
  // index lock, both shared: one consistent state for a whole search.
  template <class F>
  decltype(auto) read_indexed_publishers(F&& f) const {
    std::shared_lock state(core_->state_lock);
    std::shared_lock index(core_->index_lock);
    return std::forward<F>(f)(std::as_const(core_->entries), std::as_const(core_->by_publisher),
                              std::as_const(core_->index));
  }

  const std::shared_ptr<FoldCore>& core() const noexcept { return core_; }

 private:
  // Both locks held exclusively; generation and payload kind checked.
  Result<ApplyOutcome, FoldApplyError> apply_locked(const FoldEnvelope& publication,
                                                    std::shared_ptr<const CapabilityView> view, uint64_t wall_us);

  std::shared_ptr<FoldCore> core_;
};

// The per-kind receive side: decodes, verifies and applies envelopes.
class FoldHandler {
 public:
  explicit FoldHandler(Fold fold) : fold_(std::move(fold)) {}
  uint16_t kind() const noexcept { return static_cast<uint16_t>(fold_.kind()); }
  // `sender` is the 32-byte entity id of the peer the bytes came from.
  Result<ApplyOutcome, FoldWireError> apply_wire(std::span<const uint8_t> bytes, const identity::EntityId& sender);
  FoldStats stats() const { return fold_.stats(); }

 private:
  Fold fold_;
};

// Handlers by kind, behind a reader-writer lock held only for the lookup.
class FoldRegistry {
 public:
  // Replaces a handler of the same kind.
  void register_handler(std::shared_ptr<FoldHandler> handler);
  Result<ApplyOutcome, FoldWireError> dispatch(std::span<const uint8_t> bytes, const identity::EntityId& sender) const;
  std::vector<FoldStats> stats() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<uint16_t, std::shared_ptr<FoldHandler>> handlers_;
};

// The three folds of a node and their registry (kinds 1, 3, 4 in order).
struct NodeFolds {
  explicit NodeFolds(std::shared_ptr<const Clock> clock = Clock::system());
  void set_local_publisher(uint64_t node_id) noexcept;
  Fold capability;
  Fold resource;
  Fold island;
  FoldRegistry registry;
};

}  // namespace orv::behavior
