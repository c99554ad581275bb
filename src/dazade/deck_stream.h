// Live deck streams. None subscribes to the loop: each polls the published
// snapshot on a timer (and, for snapshots and summaries, on the loop's
// change signal) and tells records apart by their sequence numbers.
//
// A stream ends once the loop has ended and nothing is left to hand out, so
// a consumer blocked in next() returns instead of spinning on a dead loop.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "dazade/deck.h"

namespace orv::dazade {

class DeckStream {
 public:
  enum class Kind { Snapshot, Summary, Audit, Log, Failure };
  using Item = std::variant<std::shared_ptr<const DazaDeSnapshot>, StatusSummary, AdminAuditRecord, LogRecord,
                            FailureRecord>;

  // `period_ms` below 1 runs at 1 ms. The first tick is due at creation.
  DeckStream(std::shared_ptr<DeckClient> client, Kind kind, uint64_t period_ms);
  static DeckStream audit(std::shared_ptr<DeckClient> c, AuditFilter f);
  static DeckStream logs(std::shared_ptr<DeckClient> c, LogFilter f);
  static DeckStream failures(std::shared_ptr<DeckClient> c, uint64_t since_seq);

  using Clock = std::chrono::steady_clock;

  // Blocks until the next item; nullopt once the loop has ended and the
  // stream has nothing left. One consumer at a time. With `until`, also
  // gives up at that instant (nullopt, `*timed_out` set), so that a caller
  // can look for an interrupt; the next call goes on where this one stopped.
  std::optional<Item> next(std::optional<Clock::time_point> until = std::nullopt, bool* timed_out = nullptr);
  Kind kind() const noexcept { return kind_; }

 private:
  enum class Wake { Tick, Ended, TimedOut };
  // Waits for a change or a due tick, until `until` at most.
  Wake wake(std::optional<Clock::time_point> until);
  void walk(const DazaDeSnapshot& s);

  std::shared_ptr<DeckClient> client_;
  std::shared_ptr<ChangeSignal> change_;
  Kind kind_;
  std::chrono::nanoseconds period_;
  Clock::time_point next_tick_;
  uint64_t seen_version_ = 0;
  bool first_ = true;
  std::optional<StatusSummary> last_summary_;
  AuditFilter audit_filter_;
  LogFilter log_filter_;
  uint64_t cursor_ = 0;
  std::deque<Item> queue_;
};

}  // namespace orv::dazade
