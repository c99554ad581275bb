// The fold machinery every model shares: one task per adapter follows the
// model's channel from a start position and applies each event to the
// model's state under its write lock, keeping two watermarks:
//   folded_through  - the last event processed, applied or skipped;
//   applied_through - the end of the unbroken run of applied events that
//                     begins at the start position (what tokens wait for).
// Writers only append; readers take the state's read lock; callers that
// must see their own write wait on a watermark. Close stops the fold at its
// next turn; the state stays readable.
//
// Waits block the calling thread (the faces release their interpreter lock
// or run them off their event loop); the fold itself runs on a runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/async_cancel.h"
#include "common/writer_first_lock.h"
#include "common/runtime.h"
#include "db/event.h"
#include "redex/file.h"
#include "redex/manager.h"

namespace orv::db {

enum class StartKind : uint8_t { Beginning, Tail, FromSeq };
struct StartPosition {
  StartKind kind = StartKind::Beginning;
  uint64_t seq = 0;  // FromSeq
  static StartPosition from_seq(uint64_t s) { return {StartKind::FromSeq, s}; }
};

enum class FoldErrorPolicy : uint8_t { Stop, Skip };

struct FoldConfig {
  StartPosition start;
  FoldErrorPolicy on_error = FoldErrorPolicy::Stop;
  uint64_t max_token_waiters = 1024;  // 0: unbounded
};

// What a model's apply reports: a payload it cannot use (decode) is always
// skipped; anything else follows the policy.
struct ApplyError {
  bool decode = true;
  redex::RedexError error;
};
using ApplyResult = Result<void, ApplyError>;
// Runs under the state's write lock, one event at a time in seq order.
using ApplyFn = std::function<ApplyResult(const redex::RedexEvent&)>;

// The wake-up feed of the watches: a generation number raised after every
// event the fold passes on, ended when the adapter goes away. Watches only
// learn "something changed" and recompute, so nothing is lost by coalescing.
class ChangeHub {
 public:
  void publish();
  void end();
  // Wakes every waiter so that it re-checks its own stop condition.
  void wake_all();
  uint64_t generation() const;

  // Waits until the generation differs from `seen`, the feed ended,
  // `stop()` holds or `deadline` passed. Returns the generation then and
  // whether the feed has ended.
  struct Look {
    uint64_t generation;
    bool ended;
  };
  Look wait(uint64_t seen, const std::function<bool()>& stop,
            std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  bool ended_ = false;
};

enum class SeqWait : uint8_t { Reached, TimedOut, Stopped };

class FoldCore {
 public:
  struct Options {
    std::shared_ptr<redex::RedexFile> file;
    FoldConfig config;
    std::shared_ptr<std::atomic<uint64_t>> write_counter;
    uint64_t origin_hash = 0;
    std::shared_ptr<WriterFirstLock> state_lock;
    ApplyFn apply;
  };

  // Starts the fold task on `rt`. The caller opened the channel.
  static std::shared_ptr<FoldCore> start(Options options, Runtime& rt);
  ~FoldCore();
  FoldCore(const FoldCore&) = delete;
  FoldCore& operator=(const FoldCore&) = delete;

  // Waits until folded_through reaches `seq` or the fold stops; with a
  // deadline, TimedOut once it passes (a seq reached at the deadline counts).
  // `folded` receives folded_through when stopped. Both waits also give up
  // (as TimedOut) once `abandoned` is set and wake_waiters() called: the
  // waiter that asked for the result is gone.
  SeqWait wait_for_seq(uint64_t seq, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                       uint64_t* folded = nullptr, const std::atomic<bool>* abandoned = nullptr);
  // The bounded, origin-checked wait on applied_through.
  Result<void, ReadYourWritesError> wait_for_token(const WriteToken& token, std::chrono::nanoseconds deadline,
                                                   const std::atomic<bool>* abandoned = nullptr);
  void wake_waiters() { signal_progress(); }
  // A look without waiting and without a place in the wait queue:
  // Reached, TimedOut (not yet, fold running) or Stopped; WrongOrigin first.
  Result<SeqWait, ReadYourWritesError> poll_token(const WriteToken& token) const;

  // Waits for every event the channel held at the call (its next_seq - 1);
  // FoldStoppedBefore when the fold stops first.
  DaduzoResult<void> catch_up();

  // Idempotent stop request; appends are refused from now on.
  void close();
  // Waits until the fold task has ended and let its hold on the channel go
  // (after close, or on its own); false when `deadline` passed first.
  bool wait_released(std::chrono::steady_clock::time_point deadline);
  bool is_running() const noexcept { return running_.load(std::memory_order_acquire); }
  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // Writes one event: the counter's next value goes into the envelope that
  // `body` fills after; refused when closed.
  DaduzoResult<uint64_t> append(uint8_t kind, const std::function<void(std::vector<uint8_t>&)>& body,
                                size_t reserve = 152);

  uint64_t folded_through() const noexcept { return folded_.load(std::memory_order_acquire); }
  uint64_t applied_through() const noexcept { return applied_.load(std::memory_order_acquire); }
  uint64_t start_seq() const noexcept { return start_; }
  uint64_t origin_hash() const noexcept { return origin_; }
  // The first seq the applied watermark can never pass, because the channel
  // lacks an event the fold had to apply before it; kNone while nothing
  // holds it.
  uint64_t held_at() const noexcept { return held_at_.load(std::memory_order_acquire); }
  // Events passed over because they could not be used.
  uint64_t skipped() const noexcept { return skipped_.load(std::memory_order_relaxed); }
  // Token waits refused for a token of another origin: wait_for_token counts
  // its own; a look that decides at once (poll_token) is counted by its caller
  // where the look stands for a wait.
  uint64_t wrong_origin_waits() const noexcept { return wrong_origin_.load(std::memory_order_relaxed); }
  void count_wrong_origin() noexcept { wrong_origin_.fetch_add(1, std::memory_order_relaxed); }
  // What wait_for_token counted, each read on its own: refused for another
  // origin, refused for a full wait queue, waits started (past both
  // refusals), those of them that ran out of time, and the nanoseconds the
  // started ones spent, whatever their outcome.
  struct TokenWaitCounters {
    uint64_t wrong_origin = 0;
    uint64_t saturated = 0;
    uint64_t started = 0;
    uint64_t timed_out = 0;
    uint64_t wait_ns = 0;
  };
  TokenWaitCounters token_wait_counters() const noexcept;
  uint64_t write_counter() const noexcept { return counter_->load(std::memory_order_acquire); }
  const std::shared_ptr<redex::RedexFile>& file() const noexcept { return file_; }
  const std::shared_ptr<ChangeHub>& changes() const noexcept { return hub_; }
  WriterFirstLock& state_lock() const noexcept { return *state_lock_; }

 private:
  explicit FoldCore(Options options);
  struct Loop;
  // False: the fold must stop.
  bool apply_one(const redex::RedexEvent& event);
  // The token's failure when the applied watermark can never reach it.
  std::optional<ReadYourWritesError> unreachable(const WriteToken& token) const;
  void finish();
  void signal_progress();

  const std::shared_ptr<redex::RedexFile> file_;
  const std::shared_ptr<std::atomic<uint64_t>> counter_;
  const uint64_t origin_;
  const std::shared_ptr<WriterFirstLock> state_lock_;
  const ApplyFn apply_;
  const FoldErrorPolicy policy_;
  const uint64_t max_token_waiters_;
  uint64_t start_ = 0;
  std::atomic<uint64_t> folded_{kNone};
  std::atomic<uint64_t> applied_{kNone};
  std::atomic<uint64_t> skipped_{0};
  // Written once by the fold under the state lock: the missing seq and
  // whether it was a corrupt record before held_at_ (release), read after it.
  std::atomic<uint64_t> held_at_{kNone};
  uint64_t held_missing_ = kNone;
  bool held_corrupt_ = false;
  std::atomic<uint64_t> token_waiters_{0};
  std::atomic<uint64_t> wrong_origin_{0};
  std::atomic<uint64_t> saturated_{0};
  std::atomic<uint64_t> waits_started_{0};
  std::atomic<uint64_t> timeouts_{0};
  std::atomic<uint64_t> wait_ns_{0};
  std::atomic<bool> running_{true};
  std::atomic<bool> closed_{false};
  CancellationSource stop_;
  mutable std::mutex progress_mu_;
  std::condition_variable progress_cv_;
  std::shared_ptr<ChangeHub> hub_ = std::make_shared<ChangeHub>();
  // Set by the fold task once it has dropped its reference to this core
  // (and so to the channel); shared so that it outlives the core.
  struct Released {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Released> released_ = std::make_shared<Released>();
};

// How long a model's close waits for its fold to let the channel go.
inline constexpr std::chrono::milliseconds kReleaseBound = std::chrono::seconds(5);

// Stops each fold (null entries are passed over) and, off a runtime thread,
// waits up to `bound` in all until their tasks have let the channels go, so
// that the directory can be opened again at once once the other holders are
// gone. False when the wait ran out first (the folds still stop, later). On
// a runtime thread it only stops them: that thread may be the one the folds
// need to end on.
bool close_and_release(std::initializer_list<FoldCore*> folds, std::chrono::milliseconds bound = kReleaseBound);

// The channel-file configuration every model opens with.
redex::RedexFileConfig model_file_config(bool persistent);

// Opens `channel` on `redex`; the Redex error wrapped.
DaduzoResult<std::shared_ptr<redex::RedexFile>> open_channel(redex::Redex& redex, std::string_view channel,
                                                            const redex::RedexFileConfig& config);

// The start a snapshot's last_seq gives; refuses u64::MAX.
DaduzoResult<StartPosition> resume_start(std::optional<uint64_t> last_seq);

}  // namespace orv::db
