// Running a synchronous handler on the runtime's blocking pool under a
// time-out. A handler that outlives its time-out cannot be stopped and keeps
// its thread until it returns (such threads are counted per service); later
// calls still get threads of their own.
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

// A handler that throws has panicked, as for any handler (see
// `no_result_message`).
asio::awaitable<HandlerOutcome> run_blocking_handler(Runtime& rt, std::function<HandlerOutcome()> handler,
                                                     const BlockingHandlerLimits& limits,
                                                     std::shared_ptr<ServiceMetrics> metrics);

}  // namespace orv::rpc
