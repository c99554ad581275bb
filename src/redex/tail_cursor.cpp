/*
 * Serves reads of one tail in turn and turns each result into a step. The tail is dropped under
 * the lock once the stream ends or a close is noticed, so later calls find it empty and report the
 * end.
 */
#include "redex/tail_cursor.h"

#include "common/async.h"

namespace orv::redex {
namespace {

using Step = TailCursor::Step;
using Outcome = TailCursor::Outcome;

Step end_step() { return Step{Outcome::End, std::nullopt, {}}; }

}  // namespace

void TailCursor::close() noexcept {
  // The flag goes up before the wake, so a woken call already finds the cursor closed.
  closed_.store(true, std::memory_order_release);
  close_.cancel();
}

asio::awaitable<Step> TailCursor::next(std::optional<Duration> timeout) {
  if (is_closed()) co_return end_step();
  auto permit = co_await lock_.acquire();
  if (!permit || !tail_) co_return end_step();
  // A close may have come while this call waited for the lock.
  if (is_closed()) {
    tail_.reset();
    co_return end_step();
  }
  std::optional<TailItem> item;
  if (timeout) {
    auto got = co_await with_cancel(close_.token(), with_timeout(tail_->next(), *timeout));
    if (!got) {
      tail_.reset();
      co_return end_step();
    }
    // The tail is kept, so a later call can go on from the same place.
    if (!*got) co_return Step{Outcome::TimedOut, std::nullopt, {}};
    item = std::move(**got);
  } else {
    auto got = co_await with_cancel(close_.token(), tail_->next());
    if (!got) {
      tail_.reset();
      co_return end_step();
    }
    item = std::move(*got);
  }
  if (is_closed() || !item) {
    tail_.reset();
    co_return end_step();
  }
  if (auto* ev = std::get_if<RedexEvent>(&*item)) co_return Step{Outcome::Event, std::move(*ev), {}};
  tail_.reset();
  RedexError err = std::get<RedexError>(std::move(*item));
  if (err.kind == RedexErrorKind::Closed) co_return end_step();
  co_return Step{Outcome::Failed, std::nullopt, std::move(err)};
}

}  // namespace orv::redex
