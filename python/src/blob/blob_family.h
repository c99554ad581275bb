// The blob family of the module: the value classes (BlobRef,
// BandwidthClass, ChunkingStrategy, Encoding), the adapter registry, publish
// and resolve functions, and the exit hook that drains the registry. Each
// registration step adds its names at the place registry.cpp gives it.
#pragma once

#include "blob/blob_ref.h"
#include "core/module_builder.h"
#include "core/ref.h"

namespace orv::py::blob {

// A new Python BlobRef holding a copy of `ref`. Needs the lock.
Ref new_blob_ref(const orv::blob::BlobRef& ref);

// The BlobError exception carrying a core error's text.
Error blob_error(const orv::blob::BlobError& e);

// BlobRef, BandwidthClass, ChunkingStrategy, Encoding.
void register_blob_classes(ModuleBuilder& m);
// register_filesystem_blob_adapter .. async_blob_resolve.
void register_blob_functions(ModuleBuilder& m);
// _drain_blob_adapters, handed to atexit only.
void register_blob_exit_hook(ModuleBuilder& m);

}  // namespace orv::py::blob
