/*
 * Translates the runtime channel's results into the bus's own terms: a bool for sending, and a
 * chunk, Closed or TimedOut for receiving.
 */
#include "bus/chunk_channel.h"

#include "common/async.h"

namespace orv::bus::detail {

asio::awaitable<bool> ChunkSender::send(Chunk chunk) const {
  auto sent = co_await s_->channel.send(std::move(chunk));
  co_return sent.has_value();
}

asio::awaitable<ChunkReceiver::Received> ChunkReceiver::receive_until(TimePoint deadline) const {
  auto ready = s_->channel.try_receive();
  if (ready) co_return Received(std::move(*ready));
  if (ready.error() == TryReceiveError::Closed) co_return Received(Closed{});
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) co_return Received(TimedOut{});
  auto got = co_await with_timeout(s_->channel.receive(), deadline - now);
  // The outer result belongs to the timer and the inner one to the channel, so an empty inner
  // result means closed.
  if (!got) co_return Received(TimedOut{});
  if (!*got) co_return Received(Closed{});
  co_return Received(std::move(**got));
}

}  // namespace orv::bus::detail
