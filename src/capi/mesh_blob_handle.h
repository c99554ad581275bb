// The C handle of a mesh blob adapter, shared by the blob-transfer and the
// directory exports.
#pragma once

#include <memory>

#include "blob/mesh_blob_adapter.h"
#include "capi/handle.h"

struct OrvMeshBlobAdapterHandle {
  orv::capi::HandleState state;
  std::shared_ptr<orv::blob::MeshBlobAdapter> adapter;
};
