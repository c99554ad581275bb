/*
 * Moves items through a tail's bounded queue. A push reports a full or closed queue at once, and
 * both ways of reading hand out buffered items until an error item or the drained, closed queue
 * sets the shared end state.
 */
#include "redex/tail.h"

#include <algorithm>

namespace orv::redex {

TailSender::Push TailSender::push(TailItem item) {
  auto r = q_->items.try_send(std::move(item));
  if (r) return Push::Ok;
  return r.error() == TrySendError::Full ? Push::Full : Push::Closed;
}

RedexTail::~RedexTail() {
  // A moved-from tail has no queue left to close.
  if (!q_) return;
  q_->items.close();
  // Release what is buffered now rather than when the last sender goes.
  while (q_->items.try_receive()) {
  }
}

std::optional<TailItem> RedexTail::at_end() {
  if (ended_) return std::nullopt;
  ended_ = true;
  // The sender must set this flag before it closes the queue, or a consumer could reach the end
  // without seeing it.
  if (q_->lagged_unsent.load(std::memory_order_acquire)) return TailItem(RedexError::lagged());
  return std::nullopt;
}

std::optional<TailItem> RedexTail::yielded(TailItem item) {
  if (std::holds_alternative<RedexError>(item)) ended_ = true;
  return item;
}

asio::awaitable<std::optional<TailItem>> RedexTail::next() {
  if (ended_) co_return std::nullopt;
  auto got = co_await q_->items.receive();
  if (!got) co_return at_end();
  co_return yielded(std::move(*got));
}

std::optional<std::optional<TailItem>> RedexTail::try_next() {
  if (ended_) return std::optional<TailItem>();
  auto got = q_->items.try_receive();
  if (got) return yielded(std::move(*got));
  if (got.error() == TryReceiveError::Empty) return std::nullopt;
  // Even an empty result is wrapped in a filled outer optional here, which tells the end from "not
  // ready".
  return at_end();
}

std::pair<std::shared_ptr<detail::TailQueue>, RedexTail> make_tail_queue(uint64_t capacity) {
  auto q = std::make_shared<detail::TailQueue>(static_cast<size_t>(std::max<uint64_t>(capacity, 1)));
  return {q, RedexTail(q)};
}

}  // namespace orv::redex
