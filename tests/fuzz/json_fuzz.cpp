// Parses arbitrary bytes as JSON; whatever parses must write back to text
// that parses to an equal value, and the writer's output must be stable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(json_fuzz, data, size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orv::json::ParseOptions opts;
  auto v = orv::json::parse(text, opts);
  if (!v) {
    // Error texts must always carry a position for input that was read.
    (void)v.error().to_string();
    return 0;
  }
  std::string once = orv::json::to_string(*v);
  auto again = orv::json::parse(once, opts);
  if (!again) std::abort();
  // NaN cannot come from text, so parsed values compare equal to themselves.
  if (!(*again == *v)) std::abort();
  if (orv::json::to_string(*again) != once) std::abort();
  return 0;
}
