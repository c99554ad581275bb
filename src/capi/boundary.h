// No C++ exception or unwinding may cross into the host's C frames. Every
// export body runs inside ffi_boundary: expected failures are status codes
// already; anything thrown is an internal fault, which ends the process with
// a message after the unwinding has run the export's own clean-up (handle
// entries leave on the way out).
#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace orv::capi {

// Writes the fault of `export_name` to standard error and ends the process:
// "FATAL: <export>: out of memory" for an allocation failure, otherwise
// "BUG: <export>: <what>".
[[noreturn]] void export_failed(std::string_view export_name, std::exception_ptr error) noexcept;

template <class F>
decltype(auto) ffi_boundary(std::string_view export_name, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    export_failed(export_name, std::current_exception());
  }
}

}  // namespace orv::capi
