// The directory exports: store a local tree through a mesh blob adapter,
// fetch a stored tree from a peer into a destination, and read a stored
// manifest as JSON.
#include <cerrno>
#include <cstring>
#include <variant>

#include "capi/area_block.h"
#include "capi/args.h"
#include "capi/dir_status.h"
#include "capi/mesh_blob_handle.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "capi/status.h"
#include "capi/transfer_status.h"
#include "dir/dir_fetch.h"
#include "dir/dir_store.h"
#include "dir/manifest.h"
#include "orv/orv.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::capi {

int32_t dir_error_to_status(const dir::DirTransferError& e) noexcept {
  switch (e.kind) {
    case dir::DirErrorKind::Io:
      // A name or link target in the stored tree that is not UTF-8 is a
      // path that is not UTF-8, as for the root argument itself.
      return e.io && e.io->code == EILSEQ ? kDirBadArgument : kDirIo;
    case dir::DirErrorKind::UnsafePath:
      return kDirUnsafePath;
    case dir::DirErrorKind::BadManifest:
      return kDirBadManifest;
    case dir::DirErrorKind::Blob:
      return e.blob ? transfer_status(*e.blob) : kTransferOther;
  }
  return kTransferOther;
}

}  // namespace orv::capi

namespace {

using namespace orv::capi;
namespace blob = orv::blob;
namespace dir = orv::dir;
namespace mesh = orv::mesh;

// The directory token as a reference, or the status that refuses it.
std::variant<blob::BlobRef, int32_t> decode_dir_token(const uint8_t* token, int64_t len) {
  if (len < 0) return kDirBadArgument;
  auto decoded = blob::BlobRef::decode({token, static_cast<size_t>(len)});
  if (!decoded) return transfer_status(decoded.error());
  if (!*decoded) return kDirBadArgument;
  return std::move(**decoded);
}

std::shared_ptr<mesh::MeshNode> dir_node_of(OrvMeshHandle* handle) {
  HandleEntry entry(handle);
  if (!entry) return nullptr;
  return handle->node;
}

// The operations as plain coroutines (GCC 12 cannot emit coroutine lambdas
// nested in the exports' lambdas).
asio::awaitable<orv::Result<blob::BlobRef, dir::DirTransferError>> dir_store_op(
    std::shared_ptr<blob::MeshBlobAdapter> a, std::string root) {
  co_return co_await dir::store_dir(std::move(a), std::filesystem::path(std::move(root)));
}
asio::awaitable<orv::Result<dir::DirFetchStats, dir::DirTransferError>> dir_fetch_op(
    std::shared_ptr<mesh::MeshNode> n, uint64_t holder, blob::BlobRef ref, std::string dest) {
  co_return co_await dir::fetch_dir(std::move(n), holder, std::move(ref), std::filesystem::path(std::move(dest)));
}
asio::awaitable<orv::Result<blob::Bytes, blob::BlobError>> manifest_op(std::shared_ptr<mesh::MeshNode> n,
                                                                     uint64_t holder, blob::BlobRef ref) {
  co_return co_await dir::fetch_blob_bytes(*n, holder, ref);
}

}  // namespace

extern "C" ORV_API int32_t orv_store_dir(OrvMeshBlobAdapterHandle* adapter, const char* root, uint8_t** out_ptr,
                                         size_t* out_len) {
  try {
    if (adapter == nullptr || root == nullptr || out_ptr == nullptr || out_len == nullptr) return kTransferNull;
    *out_ptr = nullptr;
    *out_len = 0;
    std::shared_ptr<blob::MeshBlobAdapter> a;
    {
      HandleEntry entry(adapter);
      if (!entry) return entry.refusal_or(kTransferClosed, kTransferNull);
      a = adapter->adapter;
    }
    std::string_view path = c_text(root);
    if (!is_utf8(path)) return kDirBadArgument;
    auto stored = block_on_area(Area::Mesh, dir_store_op(std::move(a), std::string(path)));
    if (!stored) return dir_error_to_status(stored.error());
    auto encoded = stored->encode();
    *out_len = encoded.size();
    *out_ptr = hand_out_bytes(encoded);
    return kOk;
  } catch (...) {
    return kTransferInternal;
  }
}

extern "C" ORV_API int32_t orv_fetch_dir(OrvMeshHandle* node, uint64_t holder_id, const uint8_t* token,
                                         int64_t token_len, const char* dest, uint64_t* out_files,
                                         uint64_t* out_bytes) {
  try {
    if (node == nullptr || token == nullptr || dest == nullptr) return kTransferNull;
    if (out_files != nullptr) *out_files = 0;
    if (out_bytes != nullptr) *out_bytes = 0;
    auto n = dir_node_of(node);
    if (!n) return refusal_for(node, kTransferClosed, kTransferNull);
    auto ref = decode_dir_token(token, token_len);
    if (auto* status = std::get_if<int32_t>(&ref)) return *status;
    std::string_view path = c_text(dest);
    if (!is_utf8(path)) return kDirBadArgument;
    auto fetched = block_on_area(
        Area::Mesh, dir_fetch_op(std::move(n), holder_id, std::get<blob::BlobRef>(std::move(ref)), std::string(path)));
    if (!fetched) return dir_error_to_status(fetched.error());
    if (out_files != nullptr) *out_files = fetched->files_written;
    if (out_bytes != nullptr) *out_bytes = fetched->bytes_written;
    return kOk;
  } catch (...) {
    return kTransferInternal;
  }
}

extern "C" ORV_API int32_t orv_dir_manifest_read(OrvMeshHandle* node, uint64_t holder_id, const uint8_t* token,
                                                 int64_t token_len, char** out_json, size_t* out_len) {
  try {
    if (node == nullptr || token == nullptr || out_json == nullptr || out_len == nullptr) return kTransferNull;
    *out_json = nullptr;
    *out_len = 0;
    auto n = dir_node_of(node);
    if (!n) return refusal_for(node, kTransferClosed, kTransferNull);
    auto ref = decode_dir_token(token, token_len);
    if (auto* status = std::get_if<int32_t>(&ref)) return *status;
    auto bytes = block_on_area(Area::Mesh, manifest_op(std::move(n), holder_id, std::get<blob::BlobRef>(std::move(ref))));
    if (!bytes) return transfer_status(bytes.error());
    // Any version is shown as it is; only the fetch refuses versions.
    auto manifest = dir::DirManifest::decode(*bytes);
    if (!manifest) return kDirBadManifest;
    return write_c_string_out(manifest->to_json(), out_json, out_len);
  } catch (...) {
    return kTransferInternal;
  }
}
