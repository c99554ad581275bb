// Running a synchronous handler on the runtime's blocking pool under a
// time-out. A handler that outlives its time-out cannot be stopped and keeps
// its thread; such threads are counted per service, and past the service's
// cap new calls are refused at once instead of tying up more threads.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "common/runtime.h"
#include "rpc/server.h"
#include "rpc/service_metrics.h"

namespace orv::rpc {

struct BlockingHandlerLimits {
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // Timed-out handlers of the service that may still hold a thread.
  size_t max_stuck_threads = 16;
  // The Internal reply of a time-out.
  std::string timeout_message = "handler did not respond in time";
  // When set, the reply of a job that ended without a result (the pool
  // refused it, or it ended abnormally), made from the failure's
  // description; when not, a refusal answers kRuntimeShuttingDown and an
  // abnormal end is rethrown to the caller.
  std::function<std::string(const std::string& failure)> no_result_message;
};

// What the blocking pool's refusal of a job says (the runtime is stopping).
inline constexpr const char* kRuntimeShuttingDown = "runtime is shutting down";

// "synchronous handler capacity exhausted: {n} timed-out handler threads still running"
std::string stuck_handlers_message(int64_t n);

// A handler that throws has panicked, as for any handler (see
// `no_result_message`).
asio::awaitable<HandlerOutcome> run_blocking_handler(Runtime& rt, std::function<HandlerOutcome()> handler,
                                                     const BlockingHandlerLimits& limits,
                                                     std::shared_ptr<ServiceMetrics> metrics);

}  // namespace orv::rpc
