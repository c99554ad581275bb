// How the bus builds the point-to-point adapter, whose code lives in an area
// above the bus: that area registers its builder when it makes the
// configuration entry (p2p::orv_adapter_config), so any bus configuration
// naming the adapter finds the builder in place.
#pragma once

#include <memory>

#include "bus/adapter.h"
#include "bus/config.h"

namespace orv::bus {

using OrvAdapterBuilder = AdapterResult<std::shared_ptr<Adapter>> (*)(const p2p::OrvAdapterConfig&);

// Thread-safe; the last registration wins.
void set_orv_adapter_builder(OrvAdapterBuilder builder) noexcept;
OrvAdapterBuilder orv_adapter_builder() noexcept;

}  // namespace orv::bus
