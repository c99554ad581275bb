// The orv_mesh_new document: every text is read into a node configuration
// or refused with -3 or -110, promptly and without a crash. A document read
// twice gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capi/mesh_document.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(capi_mesh_document_fuzz, data, size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = orv::capi::read_mesh_document(text);
  if (!first && first.error() != -3 && first.error() != orv::capi::kMeshConfigRefused) std::abort();
  auto second = orv::capi::read_mesh_document(text);
  if (bool(first) != bool(second) || (!first && first.error() != second.error())) std::abort();
  return 0;
}
