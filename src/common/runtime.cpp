#include "common/runtime.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <system_error>

#include "common/async_waiter.h"
#include "common/runtime_impl.h"

namespace orv {
namespace {

thread_local Runtime::Impl* tl_impl = nullptr;
// Bit 0: this thread runs the runtime's tasks; the rest: the wake-step
// scope open on it (async_waiter.h). One word, since the thread-local block
// of the Python extension has to stay small.
thread_local uintptr_t tl_worker = 0;
constexpr uintptr_t kWorkerBit = 1;
void set_worker(bool worker) noexcept { tl_worker = (tl_worker & ~kWorkerBit) | (worker ? kWorkerBit : 0); }
bool is_worker() noexcept { return (tl_worker & kWorkerBit) != 0; }

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes plus the terminator and refuses longer names.
  std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

ORV_CATCHES_FORCED_UNWIND void worker_main(Runtime::Impl* impl) {
  tl_impl = impl;
  set_worker(true);
  name_this_thread(impl->options.thread_name);
  for (;;) {
    try {
      impl->io->run();
      return;
    } catch (const abi::__forced_unwind&) {
      // The thread is being ended (pthread_exit, pthread_cancel): that unwind
      // must reach the thread's start, or the process aborts.
      throw;
    } catch (...) {
      // A plain handler threw; the io_context stays usable, so keep serving.
      impl->failed_tasks.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Completion of a launched task. Reports "abandoned" if destroyed without
// being called, which is how asio drops tasks when the io_context goes away.
struct SpawnHandler {
  Runtime::Impl::Done done;
  Runtime::Impl* impl;

  SpawnHandler(Runtime::Impl::Done d, Runtime::Impl* i) : done(std::move(d)), impl(i) {}
  SpawnHandler(SpawnHandler&& other) noexcept : done(std::move(other.done)), impl(other.impl) { other.done = nullptr; }
  SpawnHandler& operator=(SpawnHandler&&) = delete;
  ~SpawnHandler() {
    if (done) {
      auto d = std::move(done);
      done = nullptr;
      d(nullptr, true);
    }
  }
  void operator()(std::exception_ptr error) {
    if (error) impl->failed_tasks.fetch_add(1, std::memory_order_relaxed);
    auto d = std::move(done);
    done = nullptr;
    d(std::move(error), false);
  }
};

}  // namespace

namespace detail {
Runtime::Impl* current_impl() noexcept { return tl_impl; }
WakeStepScope* current_step_scope() noexcept { return reinterpret_cast<WakeStepScope*>(tl_worker & ~kWorkerBit); }
void set_current_step_scope(WakeStepScope* scope) noexcept {
  tl_worker = reinterpret_cast<uintptr_t>(scope) | (tl_worker & kWorkerBit);
}

BlockingPool::BlockingPool(Runtime::Impl* owner, size_t max_threads, std::chrono::milliseconds keep_alive)
    : owner_(owner), max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::move_only_function<void()> refused;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && alive_ < max_threads_) {
      auto it = threads_.emplace(threads_.end());
      try {
        // The new thread starts by taking mu_, so it sees `it` filled in.
        *it = std::thread(&BlockingPool::run, this, it);
        ++alive_;
      } catch (const std::system_error&) {
        threads_.erase(it);
        if (alive_ == 0) {
          // Nobody would ever run it.
          refused = std::move(queue_.back());
          queue_.pop_back();
        }
      }
    }
    if (!refused && idle_ > 0) work_cv_.notify_one();
  }
  return !refused;
}

ORV_CATCHES_FORCED_UNWIND void BlockingPool::run(std::list<std::thread>::iterator self) {
  tl_impl = owner_;
  set_worker(false);
  if (owner_ != nullptr) name_this_thread(owner_->options.thread_name);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
          job();
        } catch (const abi::__forced_unwind&) {
          // The job's thread is being ended (pthread_exit, pthread_cancel, an
          // embedding interpreter finishing a daemon thread). Swallowing that
          // aborts the process, so let it go on, but first leave the pool's
          // books as for a thread that exited, or shutdown would wait for it.
          job = nullptr;
          lock.lock();
          retire_locked(self);
          throw;
        } catch (...) {
          if (owner_ != nullptr) owner_->failed_tasks.fetch_add(1, std::memory_order_relaxed);
        }
      }
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool has_work = work_cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!has_work) break;
  }
  retire_locked(self);
}

void BlockingPool::retire_locked(std::list<std::thread>::iterator self) {
  --alive_;
  if (stopping_) {
    // A thread cannot join itself; shutdown joins it.
    exited_.push_back(std::move(*self));
  } else {
    // Gone idle: nothing will wait for it, and a runtime that serves until
    // the process ends may never submit again to reap it.
    self->detach();
  }
  threads_.erase(self);
  exit_cv_.notify_all();
}

void BlockingPool::begin_shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    work_cv_.notify_all();
  }
}

void BlockingPool::shutdown() {
  begin_shutdown();
  std::vector<std::thread> to_join;
  {
    std::unique_lock<std::mutex> lock(mu_);
    exit_cv_.wait(lock, [&] { return alive_ == 0; });
    to_join.swap(exited_);
  }
  for (auto& t : to_join) t.join();
}

size_t BlockingPool::alive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alive_;
}
}  // namespace detail

Runtime::Impl::Impl(RuntimeOptions opts)
    : options(std::move(opts)),
      io(std::make_unique<detail::RuntimeIo>(static_cast<int>(std::max<size_t>(options.worker_threads, 1)))),
      pool(this, options.max_blocking_threads, options.blocking_keep_alive) {
  work.emplace(io->get_executor());
}

namespace {

// Runs `task` as a launched task's body. A task that ends without ever
// suspending would have co_spawn post its completion back onto the strand,
// which hands the strand to another worker (waking it) only to report the
// end; marked as suspended, the completion runs at once on this worker,
// still on the task's strand, as it does for any task that did suspend.
asio::awaitable<void> launched_body(asio::awaitable<void> task) {
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
  co_await std::move(task);
}

}  // namespace

bool Runtime::Impl::launch(asio::awaitable<void> task, Done done) {
  std::shared_lock<std::shared_mutex> lock(accept_mu);
  if (!accepting) return false;
  auto strand = asio::make_strand(*io);
  // Post rather than start inline: co_spawn would otherwise run the task's
  // first steps inside the caller, who may hold locks the task takes.
  asio::post(strand, [strand, task = std::move(task), handler = SpawnHandler(std::move(done), this)]() mutable {
    asio::co_spawn(strand, launched_body(std::move(task)), std::move(handler));
  });
  return true;
}

void Runtime::Impl::stop_and_join() noexcept {
  std::lock_guard<std::mutex> guard(shutdown_mu);
  if (joined) return;
  {
    std::unique_lock<std::shared_mutex> lock(accept_mu);
    accepting = false;
  }
  work.reset();
  io->stop();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
  // No task runs any more. A running blocking job may be waiting for one
  // (block_on, join_blocking), so end the tasks before waiting for the jobs,
  // except those waiting for a job still there: it may use their frames.
  pool.begin_shutdown();
  waiters.abandon_all(true);
  // A job still running wakes its waiter when it ends; from here on that
  // resumption is kept rather than posted into services being torn down.
  waiters.close_resumptions();
  io->drop_pending();
  pool.shutdown();
  waiters.drop_deferred();
  waiters.abandon_all();
  // Destroys every handler still queued, and with them unfinished tasks.
  io.reset();
  joined = true;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  if (options.max_blocking_threads == 0) {
    return fail(RuntimeError(RuntimeErrorKind::BuildFailed, "max_blocking_threads must be at least 1"));
  }
  if (options.blocking_keep_alive.count() <= 0) {
    return fail(RuntimeError(RuntimeErrorKind::BuildFailed, "blocking_keep_alive must be positive"));
  }
  if (options.worker_threads == 0) {
    options.worker_threads = std::max(1u, std::thread::hardware_concurrency());
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  try {
    for (size_t i = 0; i < impl->options.worker_threads; ++i) {
      impl->workers.emplace_back(worker_main, impl.get());
    }
  } catch (const std::system_error& e) {
    impl->stop_and_join();
    return fail(
        RuntimeError(RuntimeErrorKind::BuildFailed, "failed to start runtime worker thread: " + e.code().message()));
  }
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(impl)));
  runtime->impl_->owner.store(runtime.get(), std::memory_order_release);
  return runtime;
}

Runtime::~Runtime() {
  impl_->owner.store(nullptr, std::memory_order_release);
  if (tl_impl != impl_.get()) {
    impl_->stop_and_join();
    return;
  }
  // On one of our own threads: it cannot join itself. Stop everything, then
  // let a helper thread join (this thread exits once its job returns) and
  // free the internals.
  shutdown();
  try {
    std::thread([impl = std::move(impl_)]() mutable {
      impl->stop_and_join();
      impl.reset();
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the joins: leave the stopped internals behind rather than
    // deadlock.
    (void)impl_.release();
  }
}

void Runtime::shutdown() noexcept {
  if (tl_impl != impl_.get()) {
    impl_->stop_and_join();
    return;
  }
  {
    std::unique_lock<std::shared_mutex> lock(impl_->accept_mu);
    impl_->accepting = false;
  }
  impl_->work.reset();
  impl_->io->stop();
  impl_->pool.begin_shutdown();
}

bool Runtime::is_shut_down() const noexcept {
  std::shared_lock<std::shared_mutex> lock(impl_->accept_mu);
  return !impl_->accepting;
}

Runtime* Runtime::current() noexcept {
  return tl_impl != nullptr ? tl_impl->owner.load(std::memory_order_acquire) : nullptr;
}

bool Runtime::inside_any_runtime() noexcept { return tl_impl != nullptr; }

bool Runtime::on_worker_thread() noexcept { return tl_impl != nullptr && is_worker(); }

WorkerScope::WorkerScope(Runtime& runtime) noexcept : impl_(tl_impl), worker_(is_worker()) {
  tl_impl = &runtime.impl();
  set_worker(true);
}

WorkerScope::~WorkerScope() {
  tl_impl = impl_;
  set_worker(worker_);
}

asio::io_context& Runtime::io_context() noexcept { return *impl_->io; }

size_t Runtime::worker_count() const noexcept { return impl_->options.worker_threads; }

size_t Runtime::max_blocking_threads() const noexcept { return impl_->pool.max_threads(); }

size_t Runtime::blocking_thread_count() const noexcept { return impl_->pool.alive(); }

uint64_t Runtime::failed_task_count() const noexcept { return impl_->failed_tasks.load(std::memory_order_relaxed); }

bool Runtime::post_blocking(std::move_only_function<void()> job) { return impl_->pool.submit(std::move(job)); }

}  // namespace orv
