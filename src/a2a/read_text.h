// Reads one A2A record from JSON text; a failure is the reader's message
// ("… at line L column C"), the text every A2A reply and error carries.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json_record.h"

namespace orv::a2a {

template <class T>
Result<T, std::string> read_text(std::string_view text) {
  auto r = json::read<T>(text);
  if (!r) return fail(r.error().to_string());
  return std::move(*r);
}

}  // namespace orv::a2a
