// How a unit of bridged work ends, in a form that can cross threads without
// the interpreter lock: a conversion to run later under the lock, a Python
// error, or an internal failure.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/python.h"
#include "core/ref.h"

namespace orv::py {

class ORV_PY_API Outcome {
 public:
  // Builds the Python result under the lock; may throw py::Error.
  using Convert = std::move_only_function<Ref()>;

  Outcome() : state_(Failure{"work ended without an outcome"}) {}
  static Outcome value(Convert convert) { return Outcome(std::move(convert)); }
  static Outcome none();
  static Outcome error(Error e) { return Outcome(std::move(e)); }
  static Outcome failure(std::string message) { return Outcome(Failure{std::move(message)}); }
  // A py::Error stays a Python error; anything else is an internal failure
  // carrying its what() text.
  static Outcome from_exception(std::exception_ptr e);

  // Under the lock: {false, result} or {true, exception instance}.
  std::pair<bool, Ref> resolve() noexcept;

 private:
  struct Failure {
    std::string message;
  };
  template <class T>
  explicit Outcome(T&& v) : state_(std::forward<T>(v)) {}

  std::variant<Convert, Error, Failure> state_;
};

// The internal-failure exception instance with `message`. Needs the lock.
ORV_PY_API Ref internal_failure(const std::string& message) noexcept;

}  // namespace orv::py
