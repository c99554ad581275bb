// normalize_gpu_vendor: the canonical name of a GPU vendor word, the same
// table the capability dicts read their "gpu_vendor" key with.
#include "behavior/capability_records.h"
#include "core/convert.h"
#include "core/function.h"
#include "mesh/mesh_family.h"

namespace orv::py::mesh {
namespace {

Ref normalize_gpu_vendor(PyObject*, Args& a) {
  const std::string_view vendor = a.get<std::string_view>(0);
  return to_python(std::string(behavior::gpu_vendor_name(behavior::gpu_vendor_from_host_text(vendor))));
}

const FunctionDecl kNormalizeGpuVendor{"normalize_gpu_vendor",
                                       "normalize_gpu_vendor(vendor)\n--\n\n"
                                       "Normalize a GPU vendor string to its canonical lowercase form.",
                                       normalize_gpu_vendor};

PyMethodDef normalize_def = function<kNormalizeGpuVendor>();

}  // namespace

void register_gpu_vendor_function(ModuleBuilder& m) { m.add_function(normalize_def); }

}  // namespace orv::py::mesh
