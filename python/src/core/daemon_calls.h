// What the two Python daemon adapters (the compute runtime's and DazaDE's)
// do alike when the core calls a Python daemon: read an optional method,
// collect process outputs, call snapshot and restore. Each takes the
// interpreter lock itself when it needs Python, none lets a Python exception
// into the core, and the texts that name the adapter come from the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/ref.h"

namespace orv::py {

// One line on standard error, for diagnostics that fail nothing.
void stderr_line(const std::string& text);

// A missing attribute, one whose lookup raises, and None all count as absent.
Ref optional_attribute(PyObject* obj, const char* name);

// The bytes of each element of a list or other iterable that process
// returned; `not_iterable` leads the error when it is neither. The caller
// holds the interpreter lock.
Result<std::vector<std::vector<uint8_t>>, std::string> process_outputs(PyObject* result,
                                                                       std::string_view not_iterable);

// Calls snapshot (None when absent, when the interpreter is going, or when
// it raises or returns something other than bytes, each said on standard
// error after `raised` or `not_bytes`).
std::optional<std::vector<uint8_t>> call_snapshot(PyObject* snapshot, std::string_view raised,
                                                  std::string_view not_bytes);

// Calls restore with the state; an absent restore takes any state.
Result<void, std::string> call_restore(PyObject* restore, std::span<const uint8_t> state);

}  // namespace orv::py
