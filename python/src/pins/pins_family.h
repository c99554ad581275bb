// The consent family of the module: capability ids, the in-process consent
// policy and the machine-shared pin store with its watcher.
#pragma once

#include "core/module_builder.h"

namespace orv::py::pins {

// CapabilityId, ConsentPolicy, PinStore, AsyncPinStore, AsyncPinWatcher,
// PinChange; then credential_requires_consent, default_pin_store_path.
void register_consent_classes(ModuleBuilder& m);

}  // namespace orv::py::pins
