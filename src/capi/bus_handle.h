// The C handle of an event bus (orv_init) and the blocking of bus exports on
// the handle's own runtime.
//
// The record is 128-byte aligned and never freed: orv_shutdown moves the bus
// and its runtime out, and the closed record answers later calls with -8
// (the statistics exports with the final counts).
// `bus` and `runtime` are touched only by calls that entered the handle, and
// moved out only by the one shutdown that claimed it after draining them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bus/event_bus.h"
#include "capi/args.h"
#include "capi/handle.h"
#include "capi/status.h"
#include "common/async.h"
#include "common/error.h"
#include "common/runtime.h"

struct alignas(128) OrvBusHandle {
  // First, as in every handle record: its kind tag leads.
  orv::capi::HandleState state;
  std::shared_ptr<orv::bus::EventBus> bus;
  // The bus's counters, set once by orv_init and kept after shutdown so the
  // final counts stay readable.
  std::shared_ptr<const orv::bus::StatsBlock> stats;
  std::unique_ptr<orv::Runtime> runtime;
  std::atomic<uint8_t> shutdown_claimed{0};  // set by the one orv_shutdown that performs it
  std::atomic<uint8_t> shutdown_done{0};     // set when that shutdown has finished
  // The process the runtime's threads live in (process_generation()).
  uint64_t process = orv::capi::process_generation();
};

namespace orv::capi {

// What every bus export checks before it reads anything through the handle:
// not null, aligned to 128 bytes, and a bus handle (a record of another kind
// is refused like a null one).
inline bool bus_pointer_ok(const OrvBusHandle* handle) noexcept {
  return bus_pointer_ok(static_cast<const void*>(handle)) && handle_of_kind(handle);
}

// Enters a bus handle: refused while closed or once a shutdown was claimed,
// and in a child forked from the process that made it.
class [[nodiscard]] BusEntry {
 public:
  explicit BusEntry(OrvBusHandle& h) noexcept {
    if (h.process == process_generation()) entry_.emplace(&h, &h.shutdown_claimed);
  }
  explicit operator bool() const noexcept { return entry_ && *entry_; }
  // What an export answers when not entered.
  int32_t refusal() const noexcept { return entry_ ? kClosed : kOtherProcess; }

 private:
  std::optional<HandleEntry> entry_;
};

// Builds a bus on a new runtime of its own and returns its handle, or null
// when the bus cannot be built. `adapter` replaces the one the configuration
// names when given (tests).
OrvBusHandle* make_bus_handle(bus::EventBusConfig config, std::shared_ptr<bus::Adapter> adapter);

// orv_shutdown with its waits (for calls in flight, and for another caller's
// shutdown) bounded by `wait_limit` instead of kDrainLimit.
int32_t shutdown_bus(OrvBusHandle* handle, std::chrono::nanoseconds wait_limit);

// The options of a bus handle's runtime.
RuntimeOptions bus_runtime_options();

// Ends the process when a blocking bus export runs on a thread of one of the
// library's runtimes: blocking there could stall the very runtime it waits on.
void bus_blocking_guard(std::string_view export_name) noexcept;

// Blocks on the handle's runtime until `operation` completes. An exception
// the operation ended with is rethrown for the export's boundary.
template <class T>
T bus_block_on(Runtime& rt, asio::awaitable<T> operation, std::string_view export_name) {
  bus_blocking_guard(export_name);
  auto result = block_on(rt, std::move(operation));
  if (!result) {
    if (result.error().exception) std::rethrow_exception(result.error().exception);
    bug(std::string(export_name) + ": " + result.error().message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Polls the handle's bus: on the calling thread when its adapter reads
// without waiting, else blocking on the runtime.
inline Result<bus::PollResponse, bus::BusError> bus_poll(OrvBusHandle& h, bus::PollRequest request,
                                                         std::string_view export_name) {
  bus_blocking_guard(export_name);
  if (h.bus->polls_inline()) return h.bus->poll_inline(std::move(request));
  return bus_block_on(*h.runtime, h.bus->poll(std::move(request)), export_name);
}

}  // namespace orv::capi
