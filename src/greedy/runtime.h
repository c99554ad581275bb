// The greedy cache's shared state and its admission task: each event the
// mesh node offers either takes an observer permit and becomes one task that
// checks scope, intent, colocation and the I/O budget, appends the event to
// an in-memory channel named after the observed one, keeps all cached
// channels within the total cap by evicting the earliest admitted, and tells
// the mesh which chains this node holds; or it is dropped and counted.
//
// Locks: the cache mutex and the bucket mutex are never held together nor
// across a suspension; the local view is swapped atomically; the blob slots
// are reader-writer locked; the channel-set map has its own mutex.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "behavior/capability_set.h"
#include "blob/blob_adapter.h"
#include "common/atomic_shared_ptr.h"
#include "common/clock.h"
#include "common/runtime.h"
#include "greedy/blob_path.h"
#include "greedy/config.h"
#include "greedy/metrics.h"
#include "mesh/receive/event_observer.h"
#include "redex/file.h"
#include "redex/gravity.h"
#include "redex/manager.h"

namespace orv::greedy {

// Where the cache announces the chains it holds ("causal:<origin>:<n>") and
// withdraws them; outcomes are the sink's business.
class ChainTagSink {
 public:
  virtual ~ChainTagSink() = default;
  virtual asio::awaitable<void> announce_chain(uint64_t origin_hash, uint64_t n) = 0;
  virtual asio::awaitable<void> withdraw_chain(uint64_t origin_hash) = 0;
};

// The local node's capability view, when something keeps it current: the
// runtime re-reads it whenever the version moved.
class LocalViewSource {
 public:
  virtual ~LocalViewSource() = default;
  virtual uint64_t version() const = 0;
  virtual behavior::CapabilitySet view() const = 0;
};

// "duzarirad/greedy/" + the key as four lower-case hex digits.
std::string cache_channel_name(uint16_t channel_key);

// Admission tasks in flight: permits taken with one compare-and-swap loop,
// never waiting.
class ObserverPermits {
 public:
  explicit ObserverPermits(uint64_t n) : free_(n) {}
  bool try_take() noexcept;
  void give() noexcept { free_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t available() const noexcept { return free_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> free_;
};

// Prefetches started from admitted blob references and not yet finished;
// more are dropped and counted.
inline constexpr uint64_t kMaxPrefetchesInFlight = 32;

// The local node's view with its tags in a list, as predicates read them.
struct LocalView {
  behavior::CapabilitySet set;
  std::vector<behavior::Tag> tags;
};

class GreedyRuntime;
// One admission task's permit, given back when the task ends.
class ObserverPermit {
 public:
  explicit ObserverPermit(std::shared_ptr<GreedyRuntime> rt) : rt_(std::move(rt)) {}
  ObserverPermit(ObserverPermit&&) noexcept = default;
  ObserverPermit& operator=(ObserverPermit&&) = delete;
  ~ObserverPermit();

 private:
  std::shared_ptr<GreedyRuntime> rt_;
};

struct GreedyCacheEntry {
  uint64_t bytes = 0;
  uint64_t origin_hash = 0;
  uint64_t stamp = 0;
  std::shared_ptr<redex::RedexFile> file;
  uint64_t admitted_at_ns = 0;  // monotonic
};

struct GreedyCache {
  std::unordered_map<std::string, GreedyCacheEntry> entries;
  std::unordered_map<uint64_t, uint64_t> origins;  // non-zero origin -> entries
  std::map<uint64_t, std::string> order;           // stamp -> channel
  uint64_t next_stamp = 0;
  uint64_t total_bytes = 0;
  uint64_t total_cap = 0;
};

struct IoTokenBucket {
  double tokens = 0, rate = 0, capacity = 0;
  uint64_t last_refill_ns = 0;  // monotonic
};

class GreedyRuntime : public redex::GreedyRuntime,
                      public mesh::EventObserver,
                      public std::enable_shared_from_this<GreedyRuntime> {
 public:
  struct Parts {
    GreedyConfig config;  // validated
    std::weak_ptr<redex::Redex> redex;
    std::shared_ptr<ChainTagSink> chains;  // may be empty
    behavior::CapabilitySet local_view;
    std::shared_ptr<LocalViewSource> view_source;  // may be empty
    IntentTable intents;
    std::shared_ptr<Clock> clock;  // the system clock when empty
    // Where tasks run when observe_event is called off every runtime.
    Runtime* fallback_runtime = nullptr;
  };
  explicit GreedyRuntime(Parts parts);

  const GreedyConfig& config() const { return config_; }
  GreedyMetrics& metrics() { return metrics_; }
  const GreedyCounters& counters() const { return metrics_.counters(); }

  // The observer's hot path: a task or a counted drop, never a wait.
  void observe_event(uint16_t channel_key, uint64_t origin_hash,
                     std::shared_ptr<const behavior::CapabilitySet> publisher, wire::SharedBytes payload) override;

  // One admitted event; every outcome is reported through counters.
  static asio::awaitable<void> run(std::shared_ptr<GreedyRuntime> self, std::string channel, uint64_t origin_hash,
                                   std::shared_ptr<const behavior::CapabilitySet> publisher,
                                   wire::SharedBytes payload, ObserverPermit permit);

  uint64_t cached_channel_count() const override;
  std::string prometheus_text() const override;
  GreedyMetricsSnapshot collect_channel_stats() const { return metrics_.collect(); }
  // Channels in admission order (oldest first), for diagnostics and tests.
  std::vector<std::string> cached_channels() const;
  uint64_t total_bytes() const;
  uint64_t observer_permits_available() const { return permits_.available(); }
  uint64_t prefetches_in_flight() const { return prefetches_.load(); }

  void set_local_view(behavior::CapabilitySet view);
  std::shared_ptr<const LocalView> local_view();

  // The blob path's attachments (none by default).
  void attach_blob_adapter(std::shared_ptr<blob::BlobAdapter> adapter);
  void attach_blob_registry(std::shared_ptr<BlobReferenceRegistry> registry);
  std::shared_ptr<BlobReferenceRegistry> blob_registry() const;

  // The I/O budget check of one event of `n` bytes at monotonic `now_ns`.
  bool take_bandwidth(uint64_t n, uint64_t now_ns);

 private:
  friend class ObserverPermit;
  struct Evicted {
    std::string channel;
    uint64_t origin = 0;
    bool last_of_origin = false;
  };
  bool colocation_target_resident(const behavior::CapabilitySet& publisher);
  bool scope_passes(const behavior::CapabilitySet& publisher) const;
  bool intent_passes(const behavior::CapabilitySet& publisher, const LocalView& local) const;
  void spawn_blob_prefetch(const blob::BlobRef& ref);
  void record_blob_references(const std::string& channel, const blob::BlobRef& ref);
  void release_channel_blobs(const std::vector<Evicted>& evicted);

  const GreedyConfig config_;
  const std::weak_ptr<redex::Redex> redex_;
  const std::shared_ptr<ChainTagSink> chains_;
  const std::shared_ptr<LocalViewSource> view_source_;
  const IntentTable intents_;
  Runtime* const fallback_runtime_;
  GreedyMetrics metrics_;
  ObserverPermits permits_;

  mutable std::mutex cache_mu_;
  GreedyCache cache_;
  std::mutex bucket_mu_;
  IoTokenBucket bucket_;

  AtomicSharedPtr<const LocalView> local_view_;
  std::atomic<uint64_t> view_version_{UINT64_MAX};
  std::mutex view_mu_;  // one refresh at a time

  mutable std::shared_mutex blob_mu_;
  std::shared_ptr<blob::BlobAdapter> blob_adapter_;
  std::shared_ptr<BlobReferenceRegistry> blob_registry_;
  std::mutex channel_sets_mu_;
  std::unordered_map<std::string, ChannelBlobSet> channel_sets_;
  std::atomic<uint64_t> prefetches_{0};
};

}  // namespace orv::greedy
