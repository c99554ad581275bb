#include "db/adapter.h"

#include <algorithm>

#include <asio/awaitable.hpp>

#include "common/atomic_max.h"
#include "common/async.h"
#include "wire/channel_name.h"

namespace orv::db {

using redex::RedexError;
using redex::RedexErrorKind;
using redex::RedexEvent;
using Clock = std::chrono::steady_clock;

void ChangeHub::publish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

void ChangeHub::end() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void ChangeHub::wake_all() {
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

uint64_t ChangeHub::generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

ChangeHub::Look ChangeHub::wait(uint64_t seen, const std::function<bool()>& stop,
                                std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  auto done = [&] { return generation_ != seen || ended_ || (stop && stop()); };
  if (deadline) {
    cv_.wait_until(lock, *deadline, done);
  } else {
    cv_.wait(lock, done);
  }
  return {generation_, ended_};
}

FoldCore::FoldCore(Options o)
    : file_(std::move(o.file)),
      counter_(std::move(o.write_counter)),
      origin_(o.origin_hash),
      state_lock_(std::move(o.state_lock)),
      apply_(std::move(o.apply)),
      policy_(o.config.on_error),
      max_token_waiters_(o.config.max_token_waiters) {
  switch (o.config.start.kind) {
    case StartKind::Beginning:
      start_ = 0;
      break;
    case StartKind::Tail:
      start_ = file_->next_seq();
      break;
    case StartKind::FromSeq:
      // A position past the channel's end is one in another channel (a
      // snapshot restored into a fresh one): starting there would skip the
      // next writes while every wait for them succeeded, so the fold starts
      // at the end the channel has.
      start_ = std::min(o.config.start.seq, file_->next_seq());
      break;
  }
  folded_.store(start_ - 1, std::memory_order_relaxed);
  applied_.store(start_ - 1, std::memory_order_relaxed);
}

FoldCore::~FoldCore() { hub_->end(); }

namespace {

// How often a fold that waits at open looks again at what the channel lost.
constexpr std::chrono::milliseconds kLossRecheck{100};

// The highest seq in [from, end) the channel did not name lost (kNone when
// it lost them all). Lost ranges come in order and may touch.
uint64_t last_held_below(const redex::RedexFile& file, uint64_t from, uint64_t end) {
  const auto lost = file.recovery_losses();
  uint64_t seq = end;  // the candidate is seq - 1
  for (auto it = lost.rbegin(); it != lost.rend() && seq > from; ++it) {
    if (it->first >= seq) continue;  // wholly above the candidate
    if (it->end() < seq) break;      // the candidate lies above this range: held
    seq = it->first;
  }
  return seq > from ? seq - 1 : kNone;
}

}  // namespace

struct FoldCore::Loop {
  // Reads the missed range after a lag, then subscribes again. False: stop.
  static bool catch_up(FoldCore& core, std::unique_ptr<redex::RedexTail>& tail) {
    for (;;) {
      uint64_t folded = core.folded_.load(std::memory_order_acquire);
      uint64_t from = folded == kNone ? core.start_ : folded + 1;
      uint64_t end = core.file_->next_seq();
      if (from >= end) {
        tail = std::make_unique<redex::RedexTail>(core.file_->tail(end));
        return true;
      }
      auto events = core.file_->read_range(from, end);
      if (events.empty()) {
        // Seqs the channel lost at its end never come: the fold goes on
        // from the end, where the next write is a gap after them.
        if (last_held_below(*core.file_, from, end) != kNone) return false;
        tail = std::make_unique<redex::RedexTail>(core.file_->tail(end));
        return true;
      }
      for (const auto& e : events) {
        if (!core.apply_one(e)) return false;
      }
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<FoldCore> core) {
    auto tail = std::make_unique<redex::RedexTail>(core->file_->tail(core->start_));
    CancellationToken stop = core->stop_.token();
    for (;;) {
      if (stop.is_cancelled()) break;
      auto item = co_await with_cancel(stop, tail->next());
      if (!item || !*item) break;
      if (auto* event = std::get_if<RedexEvent>(&**item)) {
        if (!core->apply_one(*event)) break;
        continue;
      }
      if (std::get<RedexError>(**item).kind != RedexErrorKind::Lagged) break;
      if (!catch_up(*core, tail)) break;
    }
    tail.reset();
    core->finish();
    // The channel (and, once nothing else holds it, its directory lock) is
    // let go with this reference; a close that waits learns it here.
    std::shared_ptr<Released> released = core->released_;
    core.reset();
    {
      std::lock_guard<std::mutex> lock(released->mu);
      released->done = true;
    }
    released->cv.notify_all();
  }
};

std::shared_ptr<FoldCore> FoldCore::start(Options options, Runtime& rt) {
  std::shared_ptr<FoldCore> core(new FoldCore(std::move(options)));
  spawn(rt, Loop::run(core));
  return core;
}

void FoldCore::signal_progress() {
  { std::lock_guard<std::mutex> lock(progress_mu_); }
  progress_cv_.notify_all();
}

bool FoldCore::apply_one(const RedexEvent& event) {
  uint64_t seq = event.seq();
  if (seq == kNone) return false;
  uint64_t folded = folded_.load(std::memory_order_relaxed);
  // A repeat of an event already processed (never expected from the log).
  if (folded != kNone && seq <= folded) return true;
  bool go_on = true;
  {
    std::unique_lock<WriterFirstLock> lock(*state_lock_);
    // A seq the channel skipped (a corrupt record recovery left out, or one
    // no longer held) ends the applied run for good while it was unbroken:
    // token waits past it are told so rather than left to time out.
    uint64_t expected = folded + 1;  // start_ when nothing was folded yet
    if (seq != expected && held_at_.load(std::memory_order_relaxed) == kNone &&
        applied_.load(std::memory_order_relaxed) == folded) {
      auto lost = file_->lost_at_open(expected, seq);
      held_missing_ = lost ? *lost : expected;
      held_corrupt_ = lost.has_value();
      held_at_.store(expected, std::memory_order_release);
    }
    ApplyResult r = apply_(event);
    bool decode_failed = !r && r.error().decode;
    if ((r || decode_failed) && event.payload.size() >= kEnvelopeLen) {
      EventMeta meta = EventMeta::read(event.payload.span());
      if (meta.origin_hash == origin_ && meta.origin_seq != kNone) {
        uint64_t want = meta.origin_seq + 1;
        raise_to(*counter_, want, std::memory_order_acq_rel, std::memory_order_acquire);
      }
    }
    if (r) {
      uint64_t applied = applied_.load(std::memory_order_relaxed);
      if ((applied == kNone && seq == start_) || (applied != kNone && seq == applied + 1)) {
        applied_.store(seq, std::memory_order_release);
      }
      folded_.store(seq, std::memory_order_release);
    } else if (decode_failed || policy_ == FoldErrorPolicy::Skip) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      folded_.store(seq, std::memory_order_release);
    } else {
      go_on = false;
    }
  }
  signal_progress();
  if (go_on) hub_->publish();
  return go_on;
}

void FoldCore::finish() {
  {
    std::lock_guard<std::mutex> lock(progress_mu_);
    running_.store(false, std::memory_order_release);
  }
  progress_cv_.notify_all();
  // A stopped fold changes nothing more: its watches end now, not when the
  // last reference to the model goes (a closed model still held would
  // leave every reader of its watches waiting for good).
  hub_->end();
}

SeqWait FoldCore::wait_for_seq(uint64_t seq, std::optional<Clock::time_point> deadline, uint64_t* folded_out,
                               const std::atomic<bool>* abandoned) {
  if (seq < start_) return SeqWait::Reached;
  std::unique_lock<std::mutex> lock(progress_mu_);
  for (;;) {
    uint64_t folded = folded_.load(std::memory_order_acquire);
    if (folded != kNone && folded >= seq) return SeqWait::Reached;
    if (!running_.load(std::memory_order_acquire)) {
      if (folded_out) *folded_out = folded;
      return SeqWait::Stopped;
    }
    if (abandoned && abandoned->load(std::memory_order_acquire)) return SeqWait::TimedOut;
    if (!deadline) {
      progress_cv_.wait(lock);
    } else if (progress_cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
      folded = folded_.load(std::memory_order_acquire);
      if (folded != kNone && folded >= seq) return SeqWait::Reached;
      return SeqWait::TimedOut;
    }
  }
}

std::optional<ReadYourWritesError> FoldCore::unreachable(const WriteToken& token) const {
  uint64_t held = held_at_.load(std::memory_order_acquire);
  if (held == kNone || token.seq < held) return std::nullopt;
  ReadYourWritesError e{TokenWaitError::Unreachable, 0, 0, applied_.load(std::memory_order_acquire)};
  e.token_seq = token.seq;
  e.missing = held_missing_;
  e.corrupt = held_corrupt_;
  return e;
}

Result<SeqWait, ReadYourWritesError> FoldCore::poll_token(const WriteToken& token) const {
  if (token.origin_hash != origin_) {
    return fail(ReadYourWritesError{TokenWaitError::WrongOrigin, token.origin_hash, origin_, kNone});
  }
  if (token.seq < start_) return SeqWait::Reached;
  uint64_t applied = applied_.load(std::memory_order_acquire);
  if (applied != kNone && applied >= token.seq) return SeqWait::Reached;
  if (auto e = unreachable(token)) return fail(std::move(*e));
  return running_.load(std::memory_order_acquire) ? SeqWait::TimedOut : SeqWait::Stopped;
}

Result<void, ReadYourWritesError> FoldCore::wait_for_token(const WriteToken& token, std::chrono::nanoseconds d,
                                                           const std::atomic<bool>* abandoned) {
  if (token.origin_hash != origin_) {
    count_wrong_origin();
    return fail(ReadYourWritesError{TokenWaitError::WrongOrigin, token.origin_hash, origin_, kNone});
  }
  struct Place {
    std::atomic<uint64_t>* count = nullptr;
    ~Place() {
      if (count) count->fetch_sub(1, std::memory_order_acq_rel);
    }
  } place;
  if (max_token_waiters_ > 0) {
    if (token_waiters_.fetch_add(1, std::memory_order_acq_rel) >= max_token_waiters_) {
      token_waiters_.fetch_sub(1, std::memory_order_acq_rel);
      saturated_.fetch_add(1, std::memory_order_relaxed);
      return fail(ReadYourWritesError{TokenWaitError::Saturated, 0, 0, kNone});
    }
    place.count = &token_waiters_;
  }
  waits_started_.fetch_add(1, std::memory_order_relaxed);
  const auto now = Clock::now();
  // The time spent counts on every way out, an abandoned wait's too.
  struct Spent {
    std::atomic<uint64_t>& total;
    Clock::time_point since;
    ~Spent() {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
      total.fetch_add(ns > 0 ? static_cast<uint64_t>(ns) : 0, std::memory_order_relaxed);
    }
  } spent{wait_ns_, now};
  // A timeout too long to add to the clock waits about 30 years.
  constexpr std::chrono::seconds kFarDeadline{946080000};
  std::optional<Clock::time_point> deadline;
  if (d < Clock::time_point::max() - now) {
    deadline = now + std::chrono::duration_cast<Clock::duration>(d);
  } else {
    deadline = now + kFarDeadline;
  }
  if (token.seq < start_) return {};
  std::unique_lock<std::mutex> lock(progress_mu_);
  for (;;) {
    uint64_t applied = applied_.load(std::memory_order_acquire);
    if (applied != kNone && applied >= token.seq) return {};
    if (auto e = unreachable(token)) return fail(std::move(*e));
    if (!running_.load(std::memory_order_acquire)) {
      return fail(ReadYourWritesError{TokenWaitError::Stopped, 0, 0, applied});
    }
    if (abandoned && abandoned->load(std::memory_order_acquire)) {
      return fail(ReadYourWritesError{TokenWaitError::Timeout, 0, 0, kNone});
    }
    if (!deadline) {
      progress_cv_.wait(lock);
    } else if (Clock::now() >= *deadline ||
               progress_cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
      applied = applied_.load(std::memory_order_acquire);
      if (applied != kNone && applied >= token.seq) return {};
      if (auto e = unreachable(token)) return fail(std::move(*e));
      timeouts_.fetch_add(1, std::memory_order_relaxed);
      return fail(ReadYourWritesError{TokenWaitError::Timeout, 0, 0, kNone});
    }
  }
}

FoldCore::TokenWaitCounters FoldCore::token_wait_counters() const noexcept {
  TokenWaitCounters c;
  c.wrong_origin = wrong_origin_.load(std::memory_order_relaxed);
  c.saturated = saturated_.load(std::memory_order_relaxed);
  c.started = waits_started_.load(std::memory_order_relaxed);
  c.timed_out = timeouts_.load(std::memory_order_relaxed);
  c.wait_ns = wait_ns_.load(std::memory_order_relaxed);
  return c;
}

DaduzoResult<void> FoldCore::catch_up() {
  uint64_t next = file_->next_seq();
  if (next == 0) return {};
  for (;;) {
    // The last event the channel holds, not the last seq it gave out: the
    // seqs of events a crash lost at its end are never given out again, so
    // no event would ever end a wait for them. A record found unreadable
    // while the fold reads is lost as well, hence the looks again.
    const uint64_t target = last_held_below(*file_, start_, next);
    if (target == kNone) return {};
    uint64_t folded = kNone;
    switch (wait_for_seq(target, Clock::now() + kLossRecheck, &folded)) {
      case SeqWait::Reached:
        return {};
      case SeqWait::Stopped:
        return fail(DaduzoError::stopped_before(next - 1, folded));
      case SeqWait::TimedOut:
        break;
    }
  }
}

void FoldCore::close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel)) stop_.cancel();
}

bool FoldCore::wait_released(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(released_->mu);
  return released_->cv.wait_until(lock, deadline, [&] { return released_->done; });
}

bool close_and_release(std::initializer_list<FoldCore*> folds, std::chrono::milliseconds bound) {
  for (FoldCore* f : folds) {
    if (f) f->close();
  }
  if (Runtime::inside_any_runtime()) return true;
  auto deadline = Clock::now() + bound;
  bool released = true;
  for (FoldCore* f : folds) {
    if (f) released = f->wait_released(deadline) && released;
  }
  return released;
}

DaduzoResult<uint64_t> FoldCore::append(uint8_t kind, const std::function<void(std::vector<uint8_t>&)>& body,
                                        size_t reserve) {
  uint64_t origin_seq = counter_->fetch_add(1, std::memory_order_acq_rel);
  auto payload = begin_event(kind, origin_, origin_seq, reserve);
  body(payload);
  seal_event(payload);
  if (is_closed()) return fail(DaduzoError::closed());
  auto seq = file_->append(payload);
  if (!seq) return fail(DaduzoError::wrap(std::move(seq.error())));
  return *seq;
}

redex::RedexFileConfig model_file_config(bool persistent) {
  redex::RedexFileConfig config;
  config.persistent = persistent;
  return config;
}

DaduzoResult<std::shared_ptr<redex::RedexFile>> open_channel(redex::Redex& redex, std::string_view channel,
                                                            const redex::RedexFileConfig& config) {
  auto name = wire::ChannelName::parse(channel);
  if (!name) return fail(DaduzoError::wrap(RedexError::channel(std::string(channel))));
  auto file = redex.open_file(*name, config);
  if (!file) return fail(DaduzoError::wrap(std::move(file.error())));
  return std::move(*file);
}

DaduzoResult<StartPosition> resume_start(std::optional<uint64_t> last_seq) {
  if (!last_seq) return StartPosition{};
  if (*last_seq == kNone) {
    return fail(DaduzoError::wrap(RedexError::decode("snapshot last_seq at u64::MAX; cannot resume")));
  }
  return StartPosition::from_seq(*last_seq + 1);
}

}  // namespace orv::db
