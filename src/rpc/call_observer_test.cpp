#include "rpc/call_observer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_runtime.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;

RpcCallEvent event(uint32_t n) {
  RpcCallEvent e;
  e.method = "svc";
  e.request_bytes = n;
  return e;
}

// An observer that throws on its first event and blocks on its second:
// calls keep handing events over without waiting, the queue keeps 1024 of
// them, the rest are counted, and every queued one arrives once the
// observer is free again.
TEST(RpcCallObserver, ASlowOrFailingObserverLosesOnlyWhatTheQueueCannotHold) {
  testing::TestRuntime rt(2);
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  std::vector<uint32_t> seen;
  QueuedCallObserver observer(rt.runtime(), [&](const RpcCallEvent& e) {
    if (e.request_bytes == 0) throw std::runtime_error("observer failed");
    std::unique_lock lock(mu);
    if (e.request_bytes == 1) {
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    seen.push_back(e.request_bytes);
  });
  observer.offer(event(0));
  observer.offer(event(1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return blocked; }));
  }
  for (uint32_t n = 2; n < 2 + 1100; ++n) observer.offer(event(n));
  EXPECT_EQ(observer.dropped(), 1100u - QueuedCallObserver::kQueueCapacity);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 2000 && observer.delivered() < 1 + QueuedCallObserver::kQueueCapacity; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(observer.delivered(), 1 + QueuedCallObserver::kQueueCapacity);
  EXPECT_EQ(observer.callback_failures(), 1u);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1 + QueuedCallObserver::kQueueCapacity);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);  // in order, none twice
}

}  // namespace
}  // namespace orv::rpc
