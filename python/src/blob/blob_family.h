// The blob family of the module: the value classes (BlobRef,
// BandwidthClass, ChunkingStrategy, Encoding), the adapter registry, publish
// and resolve functions, and the exit hook that drains the registry. Each
// registration step adds its names at the place registry.cpp gives it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blob/blob_ref.h"
#include "blob/encoding.h"
#include "common/runtime.h"
#include "core/function.h"
#include "core/module_builder.h"
#include "core/ref.h"

namespace orv::blob {
class MeshBlobAdapter;
}

namespace orv::py::blob {

// A new Python BlobRef holding a copy of `ref`. Needs the lock.
Ref new_blob_ref(const orv::blob::BlobRef& ref);

// The BlobError exception carrying a core error's text.
Error blob_error(const orv::blob::BlobError& e);

// A copy of the reference held by the BlobRef given as argument i
// (TypeError naming the argument for anything else).
orv::blob::BlobRef blob_ref_arg(const Args& a, std::size_t i);
// The encoding of the Encoding given as argument i; nothing when absent or None.
std::optional<orv::blob::Encoding> encoding_arg(const Args& a, std::size_t i);
// The core adapter of the MeshBlobAdapter given as argument i.
std::shared_ptr<orv::blob::MeshBlobAdapter> mesh_blob_adapter_arg(const Args& a, std::size_t i);
// A text as a quoted literal, control characters escaped.
std::string quoted_literal(std::string_view s);
// The runtime the blocking blob calls wait on: built by the first of them
// and kept for the process (DaduzoError when it cannot be built).
orv::Runtime& shared_blob_runtime();

// Equality only; other classes and orderings are NotImplemented.
template <class T, class Eq>
PyObject* richcompare(const Class<T>& cls, PyObject* self, PyObject* other, int op, Eq eq) {
  return entry([&] {
    if ((op != Py_EQ && op != Py_NE) || !cls.is_instance(other)) return Ref::borrow(Py_NotImplemented);
    bool same = eq(*cls.peek(self), *cls.peek(other));
    return to_python(op == Py_EQ ? same : !same);
  });
}

// BlobRef, BandwidthClass, ChunkingStrategy, Encoding.
void register_blob_classes(ModuleBuilder& m);
// MeshBlobAdapter, AsyncMeshBlobAdapter.
void register_mesh_blob_classes(ModuleBuilder& m);
// TransferControl, TransferHeader.
void register_transfer_classes(ModuleBuilder& m);
// transfer_stream_id .. fetch_blob_discovered.
void register_transfer_functions(ModuleBuilder& m);
// store_dir, fetch_dir.
void register_dir_functions(ModuleBuilder& m);
// register_filesystem_blob_adapter .. async_blob_resolve.
void register_blob_functions(ModuleBuilder& m);
// _drain_blob_adapters, handed to atexit only.
void register_blob_exit_hook(ModuleBuilder& m);

}  // namespace orv::py::blob
