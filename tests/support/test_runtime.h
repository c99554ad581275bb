// An orv::Runtime for a test: block_on that hands back the value (and throws
// on a runtime error, which fails the test), and spawn for a task whose
// result is collected later.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/async.h"
#include "common/runtime.h"

namespace orv::testing {

class TestRuntime {
 public:
  explicit TestRuntime(size_t threads = 4, std::string name = "test") {
    RuntimeOptions o;
    o.thread_name = std::move(name);
    o.worker_threads = threads;
    auto rt = Runtime::create(o);
    if (!rt) throw std::runtime_error(rt.error().message);
    rt_ = std::move(*rt);
  }
  // Stops the workers; tasks that have not finished are dropped.
  void stop() { rt_->shutdown(); }
  Runtime& runtime() { return *rt_; }

  template <class T>
  T block_on(asio::awaitable<T> task) {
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

}  // namespace orv::testing
