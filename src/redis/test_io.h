// Test helper: an orv::Runtime for the test, with a way to run a coroutine to
// completion from the test's thread and to start one whose result is
// collected later.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "common/async.h"
#include "common/runtime.h"

namespace orv::redis::testing {

class IoThreads {
 public:
  explicit IoThreads(size_t threads = 2) {
    RuntimeOptions o;
    o.thread_name = "redis-test";
    o.worker_threads = threads;
    auto rt = Runtime::create(o);
    if (!rt) throw std::runtime_error(rt.error().message);
    rt_ = std::move(*rt);
  }
  ~IoThreads() { rt_->shutdown(); }

  Runtime& runtime() { return *rt_; }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto r = orv::block_on(*rt_, std::move(task));
    if (!r) throw std::runtime_error(r.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Starts `task` on its own strand; the future gives its result.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(rt_->io_context()), std::move(task), asio::use_future);
  }

 private:
  std::unique_ptr<Runtime> rt_;
};

}  // namespace orv::redis::testing
