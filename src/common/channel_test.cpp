/*
 * Drives Channel through its non-blocking, blocking and awaiting operations and checks what
 * senders and receivers get back. Coroutine bodies run on a small runtime, through block_on when
 * the test needs their result or spawn when they run beside it, while blocking calls stay on plain
 * threads because Channel forbids them on runtime workers. Copies of a Channel passed into tasks
 * reach the same state, so the test thread can close or fill a channel that a task is using. Tests
 * that share locals by reference wait for the other side to finish before those locals go away.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"
#include "common/runtime_test_support.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_channel_runtime(size_t workers) {
  return orv::runtime_test::make_runtime(workers, "orv-chan-test");
}

TEST(ChannelTest, TrySendFailsWhenFullAndKeepsTheValue) {
  Channel<std::string> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  std::string a = "a", b = "b", c = "c";
  ASSERT_TRUE(ch.try_send(std::move(a)));
  ASSERT_TRUE(ch.try_send(std::move(b)));
  auto full = ch.try_send(std::move(c));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TrySendError::Full);
  EXPECT_EQ(c, "c");  // not moved from on failure
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.try_receive().value(), "a");
  // Reuses c after the refused attempt, which works because a Full offer returns before touching
  // its argument and std::move by itself is only a cast.
  ASSERT_TRUE(ch.try_send(std::move(c)));
  EXPECT_EQ(ch.try_receive().value(), "b");
  EXPECT_EQ(ch.try_receive().value(), "c");
  EXPECT_EQ(ch.try_receive().error(), TryReceiveError::Empty);
}

TEST(ChannelTest, FullChannelMakesAsyncSendWait) {
  auto rt = make_channel_runtime(2);
  Channel<int> ch(2);
  auto order = block_on(*rt, [](Channel<int> ch) -> asio::awaitable<std::vector<int>> {
    EXPECT_TRUE(co_await ch.send(1));
    EXPECT_TRUE(co_await ch.send(2));
    // Nobody receives: the third send can only wait, and is cancelled.
    auto waited = co_await with_timeout(ch.send(3), 5ms);
    EXPECT_FALSE(waited.has_value());
    EXPECT_EQ(ch.size(), 2u);  // the cancelled send left nothing behind

    // A sender parked on the full channel is let in as soon as one is taken.
    // Children spawned on this task's strand run in order, so the sender is
    // parked before the receive below.
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> sent{-1};  // -1 pending, 1 sent, 0 failed
    // The channel and the counter are passed as parameters, not captured: parameters are stored in
    // the coroutine frame, whereas captures would live in the lambda temporary, which is gone once
    // this statement ends.
    asio::co_spawn(
        ex,
        [](Channel<int> ch, std::atomic<int>& sent) -> asio::awaitable<void> {
          auto r = co_await ch.send(3);
          sent = r.has_value() ? 1 : 0;
        }(ch, sent),
        asio::detached);
    // Nothing has been received yet, so the buffer still holds 1 and 2 and the third send cannot
    // have completed.
    EXPECT_EQ(sent.load(), -1);
    std::vector<int> got;
    // With the sender parked, taking 1 leaves one free place, and the same locked step moves 3 in
    // behind 2. The later receives then find 2 and 3 already buffered.
    for (int i = 0; i < 3; ++i) got.push_back((co_await ch.receive()).value());
    // The sender resumes after its value was taken in; it reports success.
    while (sent.load() < 0) co_await sleep_for(1ms);
    EXPECT_EQ(sent.load(), 1);
    co_return got;
  }(ch));
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
}

TEST(ChannelTest, CloseDrainsBufferedValuesThenReportsClosed) {
  auto rt = make_channel_runtime(2);
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.try_send(std::string("x")));
  ASSERT_TRUE(ch.try_send(std::string("y")));
  ch.close();
  ch.close();  // idempotent
  EXPECT_TRUE(ch.is_closed());
  std::string z = "z";
  // Closed is tested before capacity, so the answer is Closed even though only two of the four
  // places are taken.
  EXPECT_EQ(ch.try_send(std::move(z)).error(), TrySendError::Closed);
  EXPECT_EQ(z, "z");

  auto r = block_on(*rt, [](Channel<std::string> ch) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto refused = co_await ch.send("late");
    EXPECT_FALSE(refused);
    if (!refused) out.push_back("refused:" + refused.error().value);
    // Receiving looks in the buffer before it looks at the closed flag, so x and y come out first
    // and only the third receive ends the loop.
    for (;;) {
      auto v = co_await ch.receive();
      if (!v) break;
      out.push_back(*v);
    }
    // Closed stays closed.
    EXPECT_FALSE(co_await ch.receive());
    co_return out;
  }(ch));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"refused:late", "x", "y"}));
  EXPECT_EQ(ch.try_receive().error(), TryReceiveError::Closed);
}

TEST(ChannelTest, CloseWakesPendingReceiversAndSenders) {
  auto rt = make_channel_runtime(2);
  Channel<std::string> empty(1);
  Channel<std::string> full(1);
  ASSERT_TRUE(full.try_send(std::string("kept")));
  // Runs on its own thread because block_on holds its caller until the task ends, and the test
  // thread must stay free to call close().
  auto receiver = std::async(std::launch::async, [&] {
    return block_on(*rt, [](Channel<std::string> ch) -> asio::awaitable<bool> {
      auto r = co_await ch.receive();
      co_return !r.has_value();
    }(empty));
  });
  auto sender = std::async(std::launch::async, [&] { return full.send_blocking("pending"); });
  std::this_thread::sleep_for(5ms);  // let both park; closing first is covered above
  empty.close();
  full.close();
  auto got_closed = receiver.get();
  ASSERT_TRUE(got_closed);
  EXPECT_TRUE(*got_closed);
  auto sent = sender.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value, "pending");  // the value comes back
  // Closing leaves the buffer alone: the accepted value can still be taken, while the pending one
  // never entered it.
  EXPECT_EQ(full.try_receive().value(), "kept");
}

TEST(ChannelTest, CancelledReceiveDoesNotSwallowALaterValue) {
  auto rt = make_channel_runtime(2);
  Channel<int> ch(1);
  auto r = block_on(*rt, [](Channel<int> ch) -> asio::awaitable<int> {
    CancellationSource source;
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> outcome{-1};
    asio::co_spawn(
        ex,
        [](Channel<int> ch, CancellationToken t, std::atomic<int>& outcome) -> asio::awaitable<void> {
          auto r = co_await with_cancel(t, ch.receive());
          outcome = r ? 1 : 0;
        }(ch, source.token(), outcome),
        asio::detached);
    source.cancel();
    while (outcome.load() < 0) co_await sleep_for(1ms);
    EXPECT_EQ(outcome.load(), 0);  // cancelled, not given a value
    EXPECT_TRUE(ch.try_send(42));
    // The limit only keeps a lost value from hanging the test; 42 is already buffered, so the
    // receive completes at once.
    auto v = co_await with_timeout(ch.receive(), 60s);
    // The outer level is empty on a timeout and the inner one holds an error on close; either
    // gives -1, which the final check rejects.
    co_return v&&* v ? **v : -1;
  }(ch));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

// A wait that runs out is a value, leaves nothing registered (a later value
// is not swallowed by it), and a value or a close before the deadline ends it
// as receive() would; the task's own cancellation still ends it as one.
TEST(ChannelTest, ReceiveUntilEndsOnADeadlineAValueOrAClose) {
  auto rt = make_channel_runtime(2);
  Channel<int> ch(1);
  auto r = block_on(*rt, [](Channel<int> ch) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    auto expired = co_await ch.receive_until(std::chrono::steady_clock::now() + 2ms);
    // An empty outer optional means the deadline passed, recorded as 0.
    seen.push_back(expired ? 1 : 0);
    EXPECT_TRUE(ch.try_send(7));
    EXPECT_EQ(ch.try_receive().value(), 7);  // the expired wait took nothing

    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](Channel<int> ch) -> asio::awaitable<void> {
          co_await sleep_for(5ms);
          (void)ch.try_send(42);
        }(ch),
        asio::detached);
    auto got = co_await ch.receive_until(std::chrono::steady_clock::now() + 60s);
    seen.push_back(got && *got ? **got : -1);

    CancellationSource source;
    // Cancelled before the wait begins, so the result must come from the token and not from the
    // distant deadline.
    source.cancel();
    auto cancelled = co_await with_cancel(source.token(),
                                          ch.receive_until(std::chrono::steady_clock::now() + 60s));
    seen.push_back(cancelled ? 1 : 0);

    ch.close();
    auto closed = co_await ch.receive_until(std::chrono::steady_clock::now() + 60s);
    // Close differs from a timeout by level: the outer optional is filled and the inner result
    // holds ChannelClosed, recorded as 1.
    seen.push_back(closed && !*closed ? 1 : 0);
    co_return seen;
  }(ch));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<int>{0, 42, 0, 1}));
}

TEST(ChannelTest, ManyProducerThreadsAndConsumerTasksLoseNothing) {
  auto rt = make_channel_runtime(4);
  Channel<int> ch(16);
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 4;
  std::mutex m;
  std::multiset<int> seen;
  std::vector<JoinHandle> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(
        spawn(*rt, [](Channel<int> ch, std::mutex& m, std::multiset<int>& seen) -> asio::awaitable<void> {
          for (;;) {
            auto v = co_await ch.receive();
            if (!v) co_return;
            // Taken after the await and released at the end of each pass, so the mutex is never
            // held while the task is suspended.
            std::lock_guard<std::mutex> lock(m);
            seen.insert(*v);
          }
        }(ch, m, seen)));
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer sends its own range, for example 10000 to 14999 for p = 2, so together they
      // cover 0 to 19999 with no overlap.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send_blocking(p * kPerProducer + i));
    });
  }
  // Producers must finish before close(), which would fail any send still waiting and so lose its
  // value.
  for (auto& t : producers) t.join();
  ch.close();
  // Consumers end only once the channel is closed and drained. Joining them makes it fine to read
  // seen without the mutex and keeps m and seen alive for as long as they are used.
  for (auto& h : consumers) ASSERT_TRUE(h.join_blocking());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
  int expect = 0;
  // The multiset is sorted and keeps duplicates, so one lost and one repeated value, which would
  // leave the size right, still breaks this count.
  for (int v : seen) EXPECT_EQ(v, expect++);
}

TEST(ChannelTest, BlockingReceiveFromAThread) {
  auto rt = make_channel_runtime(1);
  // A move-only element type shows that values pass through the channel without being copied.
  Channel<std::unique_ptr<int>> ch(1);
  auto producer = spawn(*rt, [](Channel<std::unique_ptr<int>> ch) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto v = std::make_unique<int>(i);
      (void)co_await ch.send(std::move(v));
    }
    // The last value may still be buffered here; the receiving loop drains it before it sees the
    // close and stops.
    ch.close();
  }(ch));
  std::vector<int> got;
  for (;;) {
    auto v = ch.receive_blocking();
    if (!v) break;
    got.push_back(**v);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(producer.join_blocking());
}

}  // namespace
}  // namespace orv
