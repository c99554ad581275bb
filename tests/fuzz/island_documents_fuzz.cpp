// The island documents of the faces: the first byte picks the criteria
// reader or the record reader, the rest is the text. Either reader answers
// with a value or its message; an accepted criteria document's words are
// known selections and its numbers are in range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "mesh/islands/island_documents.h"

ORV_FUZZ_TARGET(island_documents_fuzz, data, size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    auto c = orv::mesh::gang_criteria_from_json(text);
    if (c && static_cast<uint8_t>(c->selection) > 3) std::abort();
    if (!c && c.error().empty()) std::abort();
  } else {
    auto r = orv::mesh::island_record_from_json(text);
    if (!r && r.error().empty()) std::abort();
  }
  return 0;
}
