// Blocking an export's thread on its area's runtime until a core operation
// completes. Coroutine code only: this pulls in asio.
#pragma once

#include <exception>
#include <utility>

#include "capi/area_runtime.h"
#include "common/async.h"
#include "common/error.h"

namespace orv::capi {

// Guard, runtime (created on first use), then block_on. An exception the
// operation ended with is rethrown so the export's boundary reports it; the
// area runtimes never shut down, so losing the task is an invariant break.
template <class T>
T block_on_area(Area area, asio::awaitable<T> operation) {
  Runtime& rt = area_runtime(area);
  auto result = block_on(rt, std::move(operation));
  if (!result) {
    if (result.error().exception) std::rethrow_exception(result.error().exception);
    bug(result.error().message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace orv::capi
