/*
 * Sorts a caught exception by rethrowing it, then ends the process with the matching line.
 */
#include "capi/boundary.h"

#include <new>
#include <stdexcept>
#include <string>

#include "common/error.h"

namespace orv::capi {

void export_failed(std::string_view export_name, std::exception_ptr error) noexcept {
  std::string what = "unknown exception";
  bool out_of_memory = false;
  try {
    // Rethrowing a null pointer is undefined, so a null error keeps the default text.
    if (error) std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    // Caught before std::exception, its base class, which would otherwise take it.
    out_of_memory = true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string msg(export_name);
  if (out_of_memory) fatal("FATAL: " + msg + ": out of memory");
  bug(msg + ": " + what);
}

}  // namespace orv::capi
