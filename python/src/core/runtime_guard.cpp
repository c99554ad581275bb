/*
 * Blocks a Python thread on a coroutine and ties a runtime's teardown to the last holder of its
 * guard. A blocking call gives up the interpreter lock, waits in slices that look for signals, and
 * once the lock is back turns the outcome into a return, a rethrown exception or a RuntimeError.
 * The guard records the process that built it, and both handing out the runtime and destroying it
 * depend on that.
 */
#include "core/runtime_guard.h"

#include <unistd.h>

#include <thread>

#include "common/async.h"
#include "core/error.h"
#include "core/gil.h"

namespace orv::py {

namespace {

asio::awaitable<void> until_cancelled(orv::CancellationToken stop, asio::awaitable<void> work) {
  (void)co_await orv::with_cancel(std::move(stop), std::move(work));
}

}  // namespace

Result<void, orv::RuntimeError> wait_released_void(orv::Runtime& rt, asio::awaitable<void> work) {
  orv::CancellationSource stop;
  std::exception_ptr raised;
  auto look_for_signals = [&] {
    if (raised || !interpreter_usable()) return;
    Gil gil;
    if (PyErr_CheckSignals() == 0) return;
    try {
      throw Error::fetch();
    } catch (...) {
      raised = std::current_exception();
    }
    // Only asks the work to end. The wait goes on until it has, so whatever the work refers to
    // must stay valid up to its last step.
    stop.cancel();
  };
  auto result = orv::block_on_waking(rt, until_cancelled(stop.token(), std::move(work)), kSignalCheckInterval,
                                     look_for_signals);
  // Looked at before result: until_cancelled drops the outcome of with_cancel, so cancelled work
  // can look like a success and the handler's exception would be lost.
  if (raised) return fail(orv::RuntimeError(orv::RuntimeErrorKind::TaskFailed, "interrupted by a signal", raised));
  return result;
}

void block_on_runtime_void(orv::Runtime& rt, asio::awaitable<void> work) {
  if (orv::Runtime::on_worker_thread()) panic(orv::kBlockOnInsideRuntime);
  Result<void, orv::RuntimeError> result;
  {
    AllowThreads released;
    result = wait_released_void(rt, std::move(work));
  }
  if (result) return;
  if (result.error().exception) std::rethrow_exception(result.error().exception);
  if (result.error().kind == orv::RuntimeErrorKind::InsideRuntime) panic(result.error().message);
  throw runtime_error(result.error().message);
}

Result<std::shared_ptr<RuntimeGuard>, orv::RuntimeError> RuntimeGuard::create(const orv::RuntimeOptions& options) {
  auto built = orv::Runtime::create(options);
  if (!built) return fail(std::move(built.error()));
  return std::make_shared<RuntimeGuard>(std::move(*built));
}

RuntimeGuard::RuntimeGuard(std::unique_ptr<orv::Runtime> runtime) noexcept
    : runtime_(std::move(runtime)), owner_pid_(static_cast<long>(::getpid())) {}

bool RuntimeGuard::inherited_through_fork() const noexcept { return static_cast<long>(::getpid()) != owner_pid_; }

orv::Runtime& RuntimeGuard::runtime() {
  if (!runtime_) panic(kRuntimeTakenOnlyByDrop);
  if (inherited_through_fork()) throw runtime_error(kRuntimeOfParentProcess);
  return *runtime_;
}

orv::JoinHandle RuntimeGuard::spawn(asio::awaitable<void> task) { return orv::spawn(runtime(), std::move(task)); }

bool RuntimeGuard::post_blocking(std::move_only_function<void()> job) { return runtime().post_blocking(std::move(job)); }

RuntimeGuard::~RuntimeGuard() {
  std::unique_ptr<orv::Runtime> rt = std::move(runtime_);
  if (!rt) return;
  if (inherited_through_fork()) {
    (void)rt.release();  // see inherited_through_fork()
    return;
  }
  // gil_held() is the binding's own count, so the interpreter is asked as well, to notice a lock
  // that was taken outside the binding.
  bool holds_lock = gil_held() || (Py_IsInitialized() && PyGILState_Check());
  if (orv::Runtime::inside_any_runtime() || holds_lock) {
    // Stop without waiting: the joins run on a helper thread of their own.
    std::thread([r = std::move(rt)]() mutable { r.reset(); }).detach();
    return;
  }
  rt.reset();
}

}  // namespace orv::py
