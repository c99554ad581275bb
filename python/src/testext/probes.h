// Test-only functions and classes that exercise the binding core from
// pytest. Each file adds its group to the _orv_testext module.
#pragma once

#include "core/module_builder.h"

namespace orv::py::testext {

void add_argument_probes(ModuleBuilder& m);
void add_error_probes(ModuleBuilder& m);
void add_class_probes(ModuleBuilder& m);
void add_release_probes(ModuleBuilder& m);
void add_runtime_probes(ModuleBuilder& m);
void add_dazade_probes(ModuleBuilder& m);
void add_compute_probes(ModuleBuilder& m);

}  // namespace orv::py::testext
