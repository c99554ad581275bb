/*
 * Turns published snapshots into a pull stream of items for one consumer. next() sleeps in wake()
 * until a tick is due or, for snapshots and summaries, until the change signal's version moves,
 * then reads the client's current status. Snapshot streams return it as it is, summary streams
 * drop repeats, and record streams run it through walk(), which queues the records past the
 * cursor. Once the signal is closed, record streams still hand out what is left before they end.
 */
#include "dazade/deck_stream.h"

#include <algorithm>

namespace orv::dazade {

namespace {
// About 3.15e12 ms, so 3.15e18 ns, which still fits the signed 64-bit nanoseconds of period_
// (about 9.22e18).
constexpr uint64_t kLongestPeriodMs = uint64_t{100} * 365 * 24 * 3600 * 1000;
}  // namespace

DeckStream::DeckStream(std::shared_ptr<DeckClient> client, Kind kind, uint64_t period_ms)
    : client_(std::move(client)),
      change_(client_->runtime()->change_signal()),
      kind_(kind),
      // A period past a century ticks no sooner than one of a century would,
      // and keeps the next tick from wrapping into the past (where every
      // wait would end at once).
      period_(std::chrono::milliseconds(std::clamp<uint64_t>(period_ms, 1, kLongestPeriodMs))),
      next_tick_(Clock::now()),
      seen_version_(change_->version()) {}

DeckStream DeckStream::audit(std::shared_ptr<DeckClient> c, AuditFilter f) {
  // Read before `c` is moved from: within the constructor call the order of the arguments is
  // unspecified.
  const uint64_t period = c->config().snapshot_poll_interval_ms;
  DeckStream s(std::move(c), Kind::Audit, period);
  s.cursor_ = f.since.value_or(0);
  s.audit_filter_ = f;
  return s;
}

DeckStream DeckStream::logs(std::shared_ptr<DeckClient> c, LogFilter f) {
  const uint64_t period = c->config().snapshot_poll_interval_ms;
  DeckStream s(std::move(c), Kind::Log, period);
  s.cursor_ = f.since_seq;
  s.log_filter_ = f;
  return s;
}

DeckStream DeckStream::failures(std::shared_ptr<DeckClient> c, uint64_t since_seq) {
  const uint64_t period = c->config().snapshot_poll_interval_ms;
  DeckStream s(std::move(c), Kind::Failure, period);
  s.cursor_ = since_seq;
  return s;
}

DeckStream::Wake DeckStream::wake(std::optional<Clock::time_point> until) {
  for (;;) {
    if (change_->closed()) return Wake::Ended;
    if (first_) {
      first_ = false;
      next_tick_ += period_;
      return Wake::Tick;
    }
    const Clock::time_point deadline = until ? std::min(next_tick_, *until) : next_tick_;
    const uint64_t v = change_->wait_change(seen_version_, deadline);
    bool woke = false;
    if (v != seen_version_) {
      // Noted for record streams too, or wait_change would return at once until the timer came
      // due.
      seen_version_ = v;
      // Record streams look at the rings on their timer only.
      woke = kind_ == Kind::Snapshot || kind_ == Kind::Summary;
    }
    if (Clock::now() >= next_tick_) {
      // Steps from the last due time and not from now, so a late consumer gets its overdue ticks
      // back to back.
      next_tick_ += period_;
      woke = true;
    }
    if (change_->closed()) return Wake::Ended;
    if (woke) return Wake::Tick;
    if (until && Clock::now() >= *until) return Wake::TimedOut;
  }
}

void DeckStream::walk(const DazaDeSnapshot& s) {
  // cursor_ stays put during the walk, so the order of the records does not matter. Records the
  // filter refuses move it as well: from cursor 5, seqs 6, 7 and 8 with 7 refused queue 6 and 8
  // and leave the cursor at 8.
  uint64_t high = cursor_;
  auto take = [&](uint64_t seq, auto&& pass, auto&& item) {
    if (seq <= cursor_) return;
    high = std::max(high, seq);
    if (pass()) queue_.emplace_back(item());
  };
  if (kind_ == Kind::Audit) {
    for (const auto& r : s.audit()) take(r.seq, [&] { return audit_filter_.matches(r, false); }, [&] { return r; });
  } else if (kind_ == Kind::Log) {
    for (const auto& r : s.logs()) take(r.seq, [&] { return log_filter_.matches(r); }, [&] { return r; });
  } else {
    for (const auto& r : s.recent_failures) take(r.seq, [] { return true; }, [&] { return r; });
  }
  cursor_ = high;
}

std::optional<DeckStream::Item> DeckStream::next(std::optional<Clock::time_point> until, bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  auto gave_up = [&]() -> std::optional<Item> {
    if (timed_out != nullptr) *timed_out = true;
    return std::nullopt;
  };
  if (kind_ == Kind::Snapshot) {
    const Wake w = wake(until);
    if (w == Wake::TimedOut) return gave_up();
    if (w == Wake::Ended) return std::nullopt;
    return Item(client_->status());
  }
  if (kind_ == Kind::Summary) {
    for (;;) {
      const Wake w = wake(until);
      if (w == Wake::TimedOut) return gave_up();
      if (w == Wake::Ended) return std::nullopt;
      StatusSummary s = client_->status_summary();
      if (!last_summary_ || !(*last_summary_ == s)) {
        last_summary_ = s;
        return Item(s);
      }
    }
  }
  for (;;) {
    if (!queue_.empty()) {
      Item it = std::move(queue_.front());
      queue_.pop_front();
      return it;
    }
    const Wake w = wake(until);
    if (w == Wake::TimedOut) return gave_up();
    // A last walk after the loop ended hands out what it left in the rings.
    walk(*client_->status());
    // Ended with items queued goes round again: they leave one per call, and the call that finds
    // none returns nullopt.
    if (w == Wake::Ended && queue_.empty()) return std::nullopt;
  }
}

}  // namespace orv::dazade
