// What the runtime's own tests share: a runtime made to measure, the calling
// thread's name, and a bounded wait for a condition.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/runtime.h"

namespace orv::runtime_test {

inline std::unique_ptr<Runtime> make_runtime(size_t workers, std::string name = "orv-test", size_t max_blocking = 512,
                                             std::chrono::milliseconds keep_alive = std::chrono::seconds(10)) {
  RuntimeOptions opts;
  opts.thread_name = std::move(name);
  opts.worker_threads = workers;
  opts.max_blocking_threads = max_blocking;
  opts.blocking_keep_alive = keep_alive;
  auto rt = Runtime::create(opts);
  if (!rt) ADD_FAILURE() << rt.error().message;
  return std::move(*rt);
}

inline std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Polls `cond` every millisecond for up to 10 s; the bound only stops a
// broken build from hanging.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 10'000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace orv::runtime_test
