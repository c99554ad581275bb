/*
 * Sorts the end of a piece of work into a conversion, a Python error or a failure text, and later
 * turns that into a result or an exception instance. Only resolve() runs the conversion, so an
 * error raised while converting also comes back as an exception instance.
 */
#include "core/outcome.h"

#include "core/convert.h"
#include "core/exceptions.h"

namespace orv::py {

Outcome Outcome::none() {
  return value([] { return orv::py::none(); });
}

Outcome Outcome::from_exception(std::exception_ptr e) {
  try {
    // `e` must not be null, as std::rethrow_exception requires.
    std::rethrow_exception(e);
  } catch (Error& err) {
    return error(std::move(err));
  } catch (const std::exception& ex) {
    return failure(ex.what());
  } catch (...) {
    return failure("internal failure without a message");
  }
}

Ref internal_failure(const std::string& message) noexcept {
  PyObject* type = internal_failure_type();
  // When a step here fails, the Python error it raised is returned in place of the internal
  // failure.
  if (type == nullptr) return Error::fetch().instance();
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return Error::fetch().instance();
  PyObject* inst = PyObject_CallOneArg(type, text);
  Py_DECREF(text);
  if (inst == nullptr) return Error::fetch().instance();
  return Ref::steal(inst);
}

std::pair<bool, Ref> Outcome::resolve() noexcept {
  if (auto* convert = std::get_if<Convert>(&state_)) {
    try {
      Ref r = (*convert)();
      if (r) return {false, std::move(r)};
      // An empty Ref means the conversion left a Python error set instead of throwing.
      return {true, Error::fetch().instance()};
    } catch (Error& e) {
      return {true, e.instance()};
    } catch (const std::exception& e) {
      return {true, internal_failure(e.what())};
    } catch (...) {
      return {true, internal_failure("internal failure without a message")};
    }
  }
  if (auto* err = std::get_if<Error>(&state_)) return {true, err->instance()};
  return {true, internal_failure(std::get<Failure>(state_).message)};
}

}  // namespace orv::py
