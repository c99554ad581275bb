#include "common/runtime.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <deque>
#include <system_error>
#include <utility>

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

namespace detail {

// The queue a thread waiting in block_on runs its task from. Until the task
// has ended, every function executed on the task's executor is queued here
// and run by that thread, in order, one at a time. From then on (or from
// shutdown on) a worker drains the same queue, in the same order and one
// drain at a time, so none is dropped and none runs beside another of the
// same task. The loop holds nothing of the io_context's but its address:
// what it queued there goes with the io_context.
class CallerLoop : public std::enable_shared_from_this<CallerLoop> {
 public:
  CallerLoop(Runtime::Impl* impl, RuntimeIo* io) : impl_(impl), io_(io), owner_(std::this_thread::get_id()) {}

  // Whether the calling thread is the waiting one, inside one of the
  // functions it runs: a dispatch from there may run at once, as on a
  // strand from inside it. running_ is written only by that thread.
  bool inside_a_step() const noexcept { return std::this_thread::get_id() == owner_ && running_; }

  RuntimeIo& context() const noexcept { return *io_; }

  void execute(std::move_only_function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    // The io_context is gone with the shutdown: the function is dropped, as
    // the io_context dropped what was queued there (after the lock is let go).
    if (io_gone_) return;
    queue_.push_back(std::move(fn));
    if (forwarding_) {
      if (claim_drain_locked()) post_drain();
      return;
    }
    const bool wake = waiting_;
    lock.unlock();
    if (wake) cv_.notify_one();
  }

  // The task's completion ran, or the task was dropped.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  // Runs queued functions until the task has ended. `mark` and `unmark`
  // switch the thread between the runtime's marks and its own, around
  // on_wake.
  template <class Mark, class Unmark>
  void run(Runtime::Impl& impl, std::chrono::nanoseconds wake_every, const std::function<void()>& on_wake,
           Mark mark, Unmark unmark) {
    const bool waking = on_wake && wake_every > std::chrono::nanoseconds::zero();
    auto next_wake = std::chrono::steady_clock::now() + wake_every;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (finished_) return;
      if (waking && std::chrono::steady_clock::now() >= next_wake) {
        lock.unlock();
        unmark();
        on_wake();
        mark();
        next_wake = std::chrono::steady_clock::now() + wake_every;
        lock.lock();
        continue;
      }
      if (!forwarding_ && !queue_.empty()) {
        std::move_only_function<void()> fn = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        lock.unlock();
        run_one(impl, fn);
        lock.lock();
        running_ = false;
        // Forwarding began during the step, and the drain waited for it.
        if (forwarding_ && claim_drain_locked()) post_drain();
        if (forwarding_) idle_cv_.notify_all();
        continue;
      }
      waiting_ = true;
      auto ready = [&] { return finished_ || (!forwarding_ && !queue_.empty()); };
      if (waking) {
        cv_.wait_until(lock, next_wake, ready);
      } else {
        cv_.wait(lock, ready);
      }
      waiting_ = false;
    }
  }

  // From now on the queue is drained on the io_context. With
  // `wait_for_step`, returns once the step the caller may be running has
  // ended.
  void forward(bool wait_for_step) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!forwarding_) {
      forwarding_ = true;
      if (claim_drain_locked()) post_drain();
    }
    if (wait_for_step) idle_cv_.wait(lock, [&] { return !running_; });
  }

 private:
  // Whether the caller is to post a drain: something is queued, none is
  // posted or running, and the waiting thread is not inside a step.
  bool claim_drain_locked() {
    if (draining_ || running_ || queue_.empty()) return false;
    draining_ = true;
    return true;
  }

  // A drain dropped unrun (the io_context shutting down) destroys what is
  // queued, there and then, as the io_context does with its own handlers.
  struct Drain {
    std::shared_ptr<CallerLoop> loop;
    explicit Drain(std::shared_ptr<CallerLoop> l) : loop(std::move(l)) {}
    Drain(Drain&& other) noexcept : loop(std::move(other.loop)) {}
    Drain& operator=(Drain&&) = delete;
    ~Drain() {
      if (loop) loop->drop_queued();
    }
    void operator()() {
      auto l = std::move(loop);
      l->drain();
    }
  };

  // Under mu_: shutdown, once it has passed this loop, finds every drain
  // posted in the io_context. A post there only queues (it never runs or
  // destroys the function in the call).
  void post_drain() {
    if (io_gone_) {
      draining_ = false;
      return;
    }
    asio::post(io_->get_executor(), Drain(shared_from_this()));
  }

 public:
  // The shutdown is about to destroy the io_context: nothing is posted
  // there any more. A thread still starting its task in block_on (not yet
  // inside a step, so forward() did not wait for it) may execute on this
  // loop after that; what it queued is dropped.
  void let_io_go() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      io_gone_ = true;
    }
    drop_queued();
  }

 private:

  // On a worker: runs what is queued, in order, then lets the next
  // execute post a drain again.
  ORV_CATCHES_FORCED_UNWIND void drain() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!queue_.empty()) {
      std::move_only_function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        run_one(*impl_, fn);
      } catch (...) {
        // The worker is being ended: the next execute posts a new drain.
        lock.lock();
        draining_ = false;
        throw;
      }
      lock.lock();
    }
    draining_ = false;
  }

  void drop_queued() {
    std::unique_lock<std::mutex> lock(mu_);
    // What the destroyed functions execute is queued behind and dropped too
    // (draining_ stays set meanwhile, so nothing is posted).
    while (!queue_.empty()) {
      std::deque<std::move_only_function<void()>> taken;
      taken.swap(queue_);
      lock.unlock();
      taken.clear();
      lock.lock();
    }
    draining_ = false;
  }

  ORV_CATCHES_FORCED_UNWIND static void run_one(Runtime::Impl& impl, std::move_only_function<void()>& fn) {
    try {
      fn();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // As on a worker: a plain handler threw, and the loop goes on.
      impl.failed_tasks.fetch_add(1, std::memory_order_relaxed);
    }
    // Destroyed here, unlocked: what it held may execute more on this loop.
    fn = nullptr;
  }

  Runtime::Impl* const impl_;
  RuntimeIo* const io_;
  bool io_gone_ = false;  // under mu_
  const std::thread::id owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::move_only_function<void()>> queue_;
  bool forwarding_ = false;
  bool draining_ = false;
  bool finished_ = false;
  bool running_ = false;
  bool waiting_ = false;
};

// The executor of a task run by block_on: execute queues into the waiting
// thread's loop (never inline, as post); the context is the runtime's
// io_context, so timers, sockets and channels made with it register there.
class CallerExecutor {
 public:
  explicit CallerExecutor(std::shared_ptr<CallerLoop> loop, bool possibly = false) noexcept
      : loop_(std::move(loop)), possibly_(possibly) {}

  asio::io_context& query(asio::execution::context_t) const noexcept { return loop_->context(); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return possibly_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                     : asio::execution::blocking_t(asio::execution::blocking.never);
  }
  static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
    return asio::execution::relationship.fork;
  }
  static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
    return asio::execution::outstanding_work.untracked;
  }
  std::allocator<void> query(asio::execution::allocator_t<void>) const noexcept { return {}; }

  // blocking.possibly (what dispatch asks for) runs a function at once when
  // called from inside one of the task's own steps, as a strand does.
  CallerExecutor require(asio::execution::blocking_t::never_t) const noexcept { return CallerExecutor(loop_, false); }
  CallerExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return CallerExecutor(loop_, true);
  }
  // The runtime's work guard keeps its io_context running; work counted per
  // executor would add nothing.
  CallerExecutor require(asio::execution::outstanding_work_t::tracked_t) const noexcept { return *this; }
  CallerExecutor require(asio::execution::outstanding_work_t::untracked_t) const noexcept { return *this; }
  CallerExecutor require(asio::execution::relationship_t::fork_t) const noexcept { return *this; }
  CallerExecutor require(asio::execution::relationship_t::continuation_t) const noexcept { return *this; }
  template <class A>
  CallerExecutor require(asio::execution::allocator_t<A>) const noexcept {
    return *this;
  }

  template <class F>
  void execute(F&& f) const {
    if (possibly_ && loop_->inside_a_step()) {
      std::decay_t<F> fn(std::forward<F>(f));
      std::move(fn)();
      return;
    }
    loop_->execute(std::move_only_function<void()>(std::forward<F>(f)));
  }

  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept {
    return a.loop_ == b.loop_ && a.possibly_ == b.possibly_;
  }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<CallerLoop> loop_;
  bool possibly_;
};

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

// The tasks a receive batch launches, in order, and whether a worker has the
// line: the batch wakes one worker for all of them, and each worker that
// takes a task hands the rest on before it starts its own.
struct LaunchLine {
  std::mutex mu;
  std::deque<std::move_only_function<void()>> starts;  // under mu
  bool taken = false;                                  // a turn is posted; under mu
};

void take_launch_turn(std::shared_ptr<LaunchLine> line, detail::RuntimeIo& io) {
  std::move_only_function<void()> start;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(line->mu);
    if (line->starts.empty()) {
      line->taken = false;
      return;
    }
    start = std::move(line->starts.front());
    line->starts.pop_front();
    more = !line->starts.empty();
    line->taken = more;
  }
  if (more) asio::post(io, [line, &io]() mutable { take_launch_turn(std::move(line), io); });
  start();
}

}  // namespace

bool Runtime::Impl::launch(asio::awaitable<void> task, Done done) {
  std::shared_lock<std::shared_mutex> lock(accept_mu);
  if (!accepting) return false;
  auto strand = asio::make_strand(*io);
  // Post rather than start inline: co_spawn would otherwise run the task's
  // first steps inside the caller, who may hold locks the task takes.
  auto start = [strand, task = std::move(task), handler = SpawnHandler(std::move(done), this)]() mutable {
    asio::co_spawn(strand, launched_body(std::move(task)), std::move(handler));
  };
  auto* slot = detail::WakeStepScope::launch_line_slot();
  if (slot == nullptr) {
    asio::post(strand, std::move(start));
    return true;
  }
  // A receive batch that launches several tasks would wake a worker for
  // each, from the receive thread, and the woken workers take its processor
  // while the batch is still being read. They go in one line instead: the
  // first wakes a worker, the rest wait in the line while a worker has it.
  std::shared_ptr<LaunchLine> line;
  if (slot->runtime == this) line = std::static_pointer_cast<LaunchLine>(slot->line.lock());
  if (!line) {
    line = std::make_shared<LaunchLine>();
    slot->runtime = this;
    slot->line = line;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> line_lock(line->mu);
    line->starts.push_back([strand, start = std::move(start)]() mutable { asio::dispatch(strand, std::move(start)); });
    wake = !std::exchange(line->taken, true);
  }
  if (wake) asio::post(*io, [line, rt_io = io.get()]() mutable { take_launch_turn(std::move(line), *rt_io); });
  return true;
}

bool Runtime::Impl::run_here(asio::awaitable<void> task, Done done, std::chrono::nanoseconds wake_every,
                             const std::function<void()>& on_wake) {
  auto loop = std::make_shared<detail::CallerLoop>(this, io.get());
  {
    std::shared_lock<std::shared_mutex> lock(accept_mu);
    if (!accepting) return false;
    std::lock_guard<std::mutex> loops_lock(loops->mu);
    loops->running.push_back(loop);
  }
  // The thread is the task's worker while it waits: nested block_on and
  // blocking waits are refused there, and what the task parks registers with
  // this runtime. Its own marks come back on every way out.
  struct Marks {
    Runtime::Impl* self;
    Runtime::Impl* impl = tl_impl;
    uintptr_t worker = tl_worker;
    void mark() const noexcept {
      tl_impl = self;
      tl_worker = kWorkerBit;
    }
    void unmark() const noexcept {
      tl_impl = impl;
      tl_worker = worker;
    }
  };
  // Touches nothing of the runtime's but the shared list: once the task has
  // ended the runtime may be going away on another thread.
  struct Leave {
    std::shared_ptr<CallerLoops> loops;
    std::shared_ptr<detail::CallerLoop> loop;
    Marks marks;
    ~Leave() {
      marks.unmark();
      loop->forward(false);
      std::lock_guard<std::mutex> lock(loops->mu);
      std::erase(loops->running, loop);
    }
  } leave{loops, loop, Marks{this}};
  leave.marks.mark();
  Done finishing = [loop, done = std::move(done)](std::exception_ptr error, bool abandoned) mutable {
    done(std::move(error), abandoned);
    loop->finish();
  };
  asio::co_spawn(detail::CallerExecutor(loop), launched_body(std::move(task)),
                 SpawnHandler(std::move(finishing), this));
  const Marks& marks = leave.marks;
  loop->run(
      *this, wake_every, on_wake, [&marks] { marks.mark(); }, [&marks] { marks.unmark(); });
  return true;
}

void Runtime::Impl::stop_caller_loops(bool wait_for_steps) noexcept {
  // Not under the list's lock: the step waited for may itself be shutting
  // down.
  std::vector<std::shared_ptr<detail::CallerLoop>> running;
  {
    std::lock_guard<std::mutex> lock(loops->mu);
    running = loops->running;
  }
  for (auto& loop : running) loop->forward(wait_for_steps);
}

void Runtime::Impl::stop_and_join() noexcept {
  std::lock_guard<std::mutex> guard(shutdown_mu);
  if (joined) return;
  {
    // The guard goes under the lock: a task of a thread waiting in block_on
    // may be stopping the runtime from its own side at the same time.
    std::unique_lock<std::shared_mutex> lock(accept_mu);
    accepting = false;
    work.reset();
  }
  io->stop();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
  // A thread waiting in block_on runs its task itself: its queued steps go
  // to the stopped io_context, to be dropped with the rest, once the step
  // it is in has ended.
  stop_caller_loops(true);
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
  {
    std::vector<std::shared_ptr<detail::CallerLoop>> running;
    {
      std::lock_guard<std::mutex> lock(loops->mu);
      running = loops->running;
    }
    for (auto& loop : running) loop->let_io_go();
  }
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
    impl_->work.reset();
  }
  impl_->io->stop();
  // This thread may be one waiting in block_on, inside a step: it cannot
  // wait for that step.
  impl_->stop_caller_loops(false);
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
