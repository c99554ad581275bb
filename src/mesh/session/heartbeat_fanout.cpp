#include "mesh/session/heartbeat_fanout.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "common/async.h"

namespace orv::mesh {

FanOutLimits FanOutLimits::for_period(std::chrono::nanoseconds period) {
  using namespace std::chrono_literals;
  FanOutLimits l;
  // A send may take a quarter of the period, at most a second; never less
  // than 50 ms, so a busy machine does not cut sends that were merely slow
  // to be scheduled. Targets start during the first half of the period.
  l.send_bound = std::clamp<std::chrono::nanoseconds>(period / 4, 50ms, 1s);
  l.start_window = std::max<std::chrono::nanoseconds>(period / 2, l.send_bound);
  return l;
}

namespace {

struct Shared {
  size_t targets = 0;
  size_t sends = 0;
  std::function<asio::awaitable<bool>(size_t, size_t)> send;
  FanOutLimits limits;
  std::shared_ptr<const Clock> clock;
  uint64_t start_ns = 0;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> sent{0}, failed{0}, timed_out{0}, skipped{0};
};

asio::awaitable<void> worker(std::shared_ptr<Shared> s) {
  const uint64_t window = uint64_t(std::max<int64_t>(s->limits.start_window.count(), 0));
  for (;;) {
    const size_t i = s->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= s->targets) co_return;
    const uint64_t now = s->clock->monotonic_ns();
    if (now - s->start_ns > window) {
      // Past the window: this and every later target wait for the next tick.
      s->skipped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    for (size_t k = 0; k < s->sends; ++k) {
      auto r = co_await with_timeout(s->send(i, k), s->limits.send_bound);
      if (!r) {
        s->timed_out.fetch_add(1, std::memory_order_relaxed);
      } else if (*r) {
        s->sent.fetch_add(1, std::memory_order_relaxed);
      } else {
        s->failed.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace

asio::awaitable<FanOutStats> fan_out_sends(size_t targets, size_t sends_per_target,
                                           std::function<asio::awaitable<bool>(size_t, size_t)> send,
                                           FanOutLimits limits, std::shared_ptr<const Clock> clock) {
  auto s = std::make_shared<Shared>();
  s->targets = targets;
  s->sends = sends_per_target;
  s->send = std::move(send);
  s->limits = limits;
  s->start_ns = clock->monotonic_ns();
  s->clock = std::move(clock);
  const size_t workers = std::min(std::max<size_t>(limits.concurrency, 1), targets);
  if (workers == 1) {
    co_await worker(s);
  } else if (workers > 1) {
    std::vector<JoinHandle> running;
    running.reserve(workers);
    for (size_t w = 0; w < workers; ++w) running.push_back(spawn(worker(s)));
    for (auto& h : running) (void)co_await h.join();
  }
  co_return FanOutStats{s->sent.load(), s->failed.load(), s->timed_out.load(), s->skipped.load()};
}

}  // namespace orv::mesh
