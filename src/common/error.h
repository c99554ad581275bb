// Error conventions shared by every area.
//
// Each area declares its own error type with a kind enum and a display
// message; core functions return Result<T, AreaError>. Exceptions never cross
// a module boundary or a face. Invariant breaks go through bug().
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] inline std::unexpected<E> fail(E e) {
  return std::unexpected<E>(std::move(e));
}

// An error of one area: a kind for code to switch on and the exact text the
// faces show. Areas derive or alias: `using BusError = AreaError<BusErrorKind>`.
template <class Kind>
struct AreaError {
  Kind kind{};
  std::string message;

  AreaError() = default;
  AreaError(Kind k, std::string m) : kind(k), message(std::move(m)) {}

  const std::string& what() const noexcept { return message; }
  const std::string& to_string() const noexcept { return message; }
  bool operator==(const AreaError&) const = default;
};

// Writes "BUG: <msg>" to standard error and aborts. For states that no input
// can reach; bad outside input must get its own error instead.
[[noreturn]] void bug(std::string_view msg) noexcept;

// Writes `line` (which the caller starts with "FATAL: ") to standard error and
// ends the process. Used where continuing would be unsafe, e.g. no randomness.
[[noreturn]] void fatal(std::string_view line) noexcept;

}  // namespace orv
