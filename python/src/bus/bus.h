// The event-bus family of the module: the bus class, its result classes, the
// transport keypair, the Redis stream dedup helper and the label stream ids.
// Each registration step adds its names in the module's fixed order
// (registry.cpp places the steps).
#pragma once

#include "core/module_builder.h"

namespace orv::py::bus {

// Orv, IngestResult, StoredEvent, PollResponse, Stats, OrvKeypair,
// RedisStreamDedup; then generate_orv_keypair.
void register_bus_classes(ModuleBuilder& m);

// stream_id_from_label, which sits among the token and key functions.
void register_stream_id_function(ModuleBuilder& m);

}  // namespace orv::py::bus
