/*
 * Races an adapter call against a steady-clock timer, and holds the deadline arithmetic and sleeps
 * that go with it. The call runs as a coroutine of its own and passes its result through a
 * one-slot channel, so the waiting side can leave while the call goes on. Whatever the call's
 * completion needs is held by its handler, not by the waiting frame.
 */
#include "bus/async_glue.h"

#include "common/async.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orv::bus::detail {
namespace {

using asio::experimental::awaitable_operators::operator||;
// Errors come back as values, so neither side of the race below throws.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

template <class Sig>
using SigChannel = asio::experimental::concurrent_channel<Sig>;

}  // namespace

TimePoint deadline_after(TimePoint now, Duration d) noexcept {
  using namespace std::chrono;
  // Comparing d with the room left avoids computing a now + d that overflows.
  const auto max_ahead = TimePoint::max() - now;
  if (d > max_ahead) {
    constexpr auto thirty_years = seconds(946'080'000);
    return thirty_years < max_ahead ? now + thirty_years : TimePoint::max();
  }
  return now + std::chrono::duration_cast<TimePoint::duration>(d);
}

asio::awaitable<void> sleep_until(TimePoint t) {
  co_await orv::sleep_for(t - std::chrono::steady_clock::now());
}

asio::awaitable<void> sleep_for(Duration d) { co_await orv::sleep_for(d); }

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<std::optional<AdapterResult<void>>> with_deadline(asio::awaitable<AdapterResult<void>> op,
                                                                   Duration timeout, std::shared_ptr<const void> owner) {
  auto ex = co_await asio::this_coro::executor;
  const TimePoint deadline = deadline_after(std::chrono::steady_clock::now(), timeout);
  // The op runs on a strand of its own (inside the caller's), so that the
  // cancellation below reaches it where its state lives.
  auto strand = asio::make_strand(ex);
  // One slot lets try_send store a result that nobody is waiting for yet.
  auto result = std::make_shared<SigChannel<void(asio::error_code, AdapterResult<void>)>>(ex, 1);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, std::move(op),
                 // The handler keeps the signal alive as long as the op is
                 // attached to its slot, and the op's owner as long as the op
                 // exists.
                 asio::bind_cancellation_slot(cancel->slot(),
                                              [result, cancel, owner = std::move(owner)](std::exception_ptr e,
                                                                                         AdapterResult<void> r) {
                                                // On an exception r holds no outcome; a fatal error
                                                // takes its place, which flush_shard_batch does not
                                                // retry.
                                                if (e) r = fail(AdapterError::fatal("adapter operation raised an exception"));
                                                result->try_send(asio::error_code{}, std::move(r));
                                              }));
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  // The first to finish cancels the other; index 0 is the channel.
  auto won = co_await (result->async_receive(kTuple) || timer.async_wait(kTuple));
  if (won.index() == 0) {
    auto [ec, r] = std::move(std::get<0>(won));
    if (!ec) co_return std::move(r);
  }
  // The copy of cancel keeps the signal alive after this coroutine has returned.
  asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::all); });
  co_return std::nullopt;
}

}  // namespace orv::bus::detail
