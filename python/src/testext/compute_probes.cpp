// Test settings of the compute face that no Python caller has.
#include "compute/compute_family.h"
#include "core/convert.h"
#include "core/function.h"
#include "testext/probes.h"

namespace orv::py::testext {

namespace {

// Hands a runtime object and a flag to compute::force_not_ready and returns None, which lets a
// Python test control that setting. The runtime goes through as the raw object, so checking its
// type is left to the callee.
Ref force_not_ready_probe(PyObject*, Args& a) {
  compute::force_not_ready(a.raw(0), a.get<bool>(1));
  return none();
}

const FunctionDecl kForceNotReady{"daemon_runtime_force_not_ready",
                                  "daemon_runtime_force_not_ready(runtime, on)\n--\n\nMakes the runtime's node answer "
                                  "every migration snapshot as not ready.",
                                  force_not_ready_probe};
PyMethodDef compute_functions[] = {function<kForceNotReady>()};

}  // namespace

void add_compute_probes(ModuleBuilder& m) {
  for (PyMethodDef& def : compute_functions) m.add_function(def);
}

}  // namespace orv::py::testext
