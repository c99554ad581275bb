// Row payloads read as JSON by the query engine's row view and field
// accessors: any bytes give a view, projections and keys without failing,
// and the accessors agree with each other (a field's projection exists
// whenever its numeric value does; key bytes of a field are its projection).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "fuzz_target.h"
#include "query/row_fields.h"

using namespace orv::query;

ORV_FUZZ_TARGET(query_row_view_fuzz, data, size) {
  ResultRow row{size, size * 31, std::vector<uint8_t>(data, data + size)};
  const RowView view = synthetic_row_view(row);
  if (view.tags.size() < 2 || view.tags[0].first != "origin" || view.tags[1].first != "seq") {
    orv::bug("the row view does not start with the intrinsic tags");
  }
  // Every flattened tag names a path whose projection exists.
  for (size_t i = 2; i < view.tags.size() && i < 64; ++i) {
    const std::string& path = view.tags[i].first;
    if (path.find('.') == std::string::npos && !project_field_string(row, path)) {
      orv::bug("a top-level view tag has no projection");
    }
  }
  for (const char* path : {"a", "a.b", "x", "", "origin", "seq", "a..b"}) {
    auto text = project_field_string(row, path);
    auto number = extract_numeric(row, path);
    if (number && !text) orv::bug("a numeric field without a projection");
    auto key = join_key_bytes(row, JoinKeyMode::field(path));
    if (std::string_view(path) != "origin" && std::string_view(path) != "seq" && key != text) {
      orv::bug("field key bytes differ from the projection");
    }
  }
  return 0;
}
