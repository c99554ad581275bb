#include "rpc/blocking_handler.h"

#include <cxxabi.h>

#include <exception>
#include <mutex>
#include <stdexcept>

#include "common/async.h"
#include "common/async_oneshot.h"

namespace orv::rpc {
namespace {

// Shared by the waiting task and the pool thread; `mu` orders the time-out
// against the handler's return so a thread is counted stuck exactly while
// it is.
struct Run {
  std::mutex mu;
  bool finished = false;
  bool timed_out = false;
  OneShot<std::pair<std::optional<HandlerOutcome>, std::exception_ptr>> result;
};

// The pool thread's part: the handler's outcome, or the exception it ended
// with, handed to the waiter; then the thread no longer counts as stuck.
ORV_CATCHES_FORCED_UNWIND void run_handler(Run& run, ServiceMetrics& metrics, std::function<HandlerOutcome()>& handler) {
  auto finish = [&](std::optional<HandlerOutcome> out, std::exception_ptr error) {
    // Moved, not copied: the waiter rethrows the exception and may drop it
    // while this thread is still finishing, so none of it stays here.
    run.result.set({std::move(out), std::move(error)});
    std::lock_guard<std::mutex> lock(run.mu);
    run.finished = true;
    if (run.timed_out) metrics.stuck_handler_threads.fetch_sub(1, std::memory_order_acq_rel);
  };
  std::optional<HandlerOutcome> out;
  std::exception_ptr error;
  try {
    out = handler();
  } catch (const abi::__forced_unwind&) {
    // The thread is being ended under the handler (an embedding interpreter
    // finishing): the unwind must go on, or the process aborts, and the
    // waiter hears that the handler never returned.
    finish(std::nullopt, std::make_exception_ptr(std::runtime_error("handler thread ended")));
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  finish(std::move(out), std::move(error));
}

std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

asio::awaitable<HandlerOutcome> run_blocking_handler(Runtime& rt, std::function<HandlerOutcome()> handler,
                                                     const BlockingHandlerLimits& limits,
                                                     std::shared_ptr<ServiceMetrics> metrics) {
  auto run = std::make_shared<Run>();
  bool posted = rt.post_blocking(
      [run, metrics, handler = std::move(handler)]() mutable { run_handler(*run, *metrics, handler); });
  if (!posted) {
    if (limits.no_result_message) co_return HandlerError{limits.no_result_message(kRuntimeShuttingDown)};
    co_return HandlerError{kRuntimeShuttingDown};
  }
  auto wait = run->result.wait();
  auto got = co_await with_timeout(std::move(wait), limits.timeout);
  if (!got) {
    std::lock_guard<std::mutex> lock(run->mu);
    if (!run->finished) {
      run->timed_out = true;
      metrics->stuck_handler_threads.fetch_add(1, std::memory_order_acq_rel);
      co_return HandlerError{limits.timeout_message};
    }
  }
  // Finished at the deadline, or before it.
  auto outcome = got ? std::move(*got) : run->result.try_take().value_or(fail(OneShotError::Closed));
  if (!outcome) co_return HandlerError{limits.timeout_message};
  if (outcome->second) {
    if (!limits.no_result_message) std::rethrow_exception(outcome->second);
    co_return HandlerError{limits.no_result_message(failure_text(outcome->second))};
  }
  co_return std::move(*outcome->first);
}

}  // namespace orv::rpc
