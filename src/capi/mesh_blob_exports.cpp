// The mesh blob adapter handle (whole-blob store, fetch, exists, publish,
// metrics, overflow settings) and the blob transfer exports.
#include <cstring>

#include "blob/blob_adapter.h"
#include "blob/mesh_blob_adapter.h"
#include "capi/area_block.h"
#include "capi/args.h"
#include "capi/blob_status.h"
#include "capi/boundary.h"
#include "capi/handle.h"
#include "capi/mesh_blob_handle.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "capi/redex_handle.h"
#include "capi/status.h"
#include "capi/transfer_status.h"
#include "common/hash.h"
#include "transfer/blob_transfer.h"
#include "orv/orv.h"

namespace {

using namespace orv::capi;
namespace blob = orv::blob;
namespace mesh = orv::mesh;
namespace transfer = orv::transfer;

// Null data gives an empty span whatever the length. Callers that take a length refuse negative
// ones first, because the cast would turn -1 into a huge size.
std::span<const uint8_t> bytes_arg(const uint8_t* data, int64_t len) {
  if (data == nullptr) return {};
  return {data, static_cast<size_t>(len)};
}

// The adapter behind an entered handle; the entry is left by the caller.
std::optional<blob::BlobRef> decode_ref(const uint8_t* ref, int64_t len) {
  auto decoded = blob::BlobRef::decode(bytes_arg(ref, len));
  // Decoding has two ways to yield nothing, an error or an empty value; both become nullopt, and
  // callers answer kBlobDecode.
  if (!decoded || !*decoded) return std::nullopt;
  return std::move(**decoded);
}

// A node reference taken under a short handle entry.
std::shared_ptr<mesh::MeshNode> node_of(OrvMeshHandle* handle) {
  // The entry ends when this function returns, while the returned reference keeps the node alive
  // through a long transfer. A null result means that the entry was refused, and the caller then
  // asks refusal_for for the status.
  HandleEntry entry(handle);
  if (!entry) return nullptr;
  return handle->node;
}

using FetchOp = asio::awaitable<transfer::TransferResult> (*)(std::shared_ptr<mesh::MeshNode>, blob::Hash, uint64_t);

// Shared body of both fetch exports. It clears the outputs before entering the handle, so a
// refusal or a failed transfer leaves null and 0. The caller must have checked the pointers
// already.
int32_t run_fetch(OrvMeshHandle* handle, const uint8_t* hash, uint8_t** out_ptr, size_t* out_len, FetchOp operation,
                  uint64_t holder, bool discovered) {
  *out_ptr = nullptr;
  *out_len = 0;
  auto node = node_of(handle);
  if (!node) return refusal_for(handle, kTransferClosed, kTransferNull);
  blob::Hash h;
  // No length comes with the hash: the caller must supply as many bytes as blob::Hash holds.
  std::memcpy(h.data(), hash, h.size());
  auto result = block_on_area(Area::Mesh, operation(node, h, holder));
  if (!result) {
    // Only a discovery turns NotFound into a status of its own, since no peer had the blob. From a
    // named holder, NotFound goes through transfer_status like other errors.
    if (discovered && result.error().kind == blob::BlobErrorKind::NotFound) return kTransferNoPeerServed;
    return transfer_status(result.error());
  }
  *out_len = (*result)->size();
  *out_ptr = hand_out_bytes(**result);
  return kOk;
}

// The adapter operations as plain coroutines (GCC 12 cannot emit coroutine
// lambdas nested in the exports' boundary lambdas).
asio::awaitable<orv::Result<void, blob::BlobError>> store_op(std::shared_ptr<blob::MeshBlobAdapter> a,
                                                             blob::BlobRef r, blob::Bytes p) {
  // The parameters are taken by value so that they live in the coroutine frame. The references
  // handed to store then stay valid while it is suspended.
  co_return co_await a->store(r, p);
}
asio::awaitable<orv::Result<blob::Bytes, blob::BlobError>> fetch_op(std::shared_ptr<blob::MeshBlobAdapter> a,
                                                                    blob::BlobRef r) {
  co_return co_await a->fetch(r);
}
asio::awaitable<orv::Result<bool, blob::BlobError>> exists_op(std::shared_ptr<blob::MeshBlobAdapter> a,
                                                              blob::BlobRef r) {
  co_return co_await a->exists(r);
}
// The scheme is the publish operation's own first step, so a call from
// inside a runtime meets the runtime guard before any answer.
asio::awaitable<orv::Result<blob::BlobRef, blob::BlobError>> publish_op(std::shared_ptr<blob::MeshBlobAdapter> a,
                                                                        std::string uri, blob::Bytes p) {
  // A uri with another scheme ends here, before the payload is hashed or stored.
  if (blob::uri_scheme(uri) != "mesh") co_return orv::fail(blob::unsupported_scheme(uri));
  // The reference is computed from the payload, its BLAKE3 hash and size, so the caller supplies
  // just the uri and the bytes. It is returned only once the store has succeeded.
  auto ref = blob::BlobRef::small(uri, orv::hash::blake3(p), p.size());
  auto stored = co_await a->store(ref, p);
  if (!stored) co_return orv::fail(std::move(stored.error()));
  co_return ref;
}
asio::awaitable<transfer::TransferResult> fetch_from(std::shared_ptr<mesh::MeshNode> n, blob::Hash h, uint64_t holder) {
  // n sits in the frame and holds the node for as long as the transfer runs on *n.
  co_return co_await transfer::transfer_control(*n, h, holder);
}
// The unnamed holder is there so that the signature fits FetchOp; discovery has no use for it.
asio::awaitable<transfer::TransferResult> fetch_discovered(std::shared_ptr<mesh::MeshNode> n, blob::Hash h, uint64_t) {
  co_return co_await transfer::discover_blob_holder(*n, h);
}

}  // namespace

extern "C" ORV_API OrvMeshBlobAdapterHandle* orv_mesh_blob_adapter_new(OrvRedexHandle* redex, const char* adapter_id,
                                                                       int32_t persistent, const char* overflow_json) {
  return ffi_boundary("orv_mesh_blob_adapter_new", [&]() -> OrvMeshBlobAdapterHandle* {
    // Failures on the paths below all give null with no status, so a caller cannot tell a bad id
    // from a refused redex handle.
    if (redex == nullptr || adapter_id == nullptr) return nullptr;
    std::string_view id = c_text(adapter_id);
    if (!is_utf8(id)) return nullptr;
    // Without an overflow document the default settings stay in place; a document that does not
    // parse fails the call instead of falling back to them.
    blob::OverflowConfig overflow;
    if (overflow_json != nullptr) {
      std::string_view doc = c_text(overflow_json);
      if (!is_utf8(doc)) return nullptr;
      auto parsed = blob::parse_overflow_json(doc);
      if (!parsed) return nullptr;
      overflow = *parsed;
    }
    std::shared_ptr<orv::redex::Redex> manager;
    {
      // Entered just long enough to copy the manager's reference. The adapter then holds the
      // manager itself and does not need the redex handle.
      HandleEntry entry(redex);
      if (!entry) return nullptr;
      manager = redex->redex;
    }
    blob::MeshBlobAdapterOptions o;
    o.id = std::string(id);
    o.chunks.persistent = persistent != 0;
    o.overflow = overflow;
    auto adapter = blob::MeshBlobAdapter::create(std::move(manager), std::move(o));
    if (!adapter) return nullptr;
    // The record is created last, after every step that can return null, so those returns have no
    // handle to undo.
    auto* h = new_owned_record<OrvMeshBlobAdapterHandle>();
    h->adapter = std::move(*adapter);
    return h;
  });
}

extern "C" ORV_API void orv_mesh_blob_adapter_free(OrvMeshBlobAdapterHandle* handle) {
  // Frees the handle by dropping its reference to the adapter; another holder, such as a blob
  // transfer service given this adapter, can keep the adapter alive.
  ffi_boundary("orv_mesh_blob_adapter_free",
               [&] { free_handle(handle, [](OrvMeshBlobAdapterHandle& h) { h.adapter.reset(); }); });
}

extern "C" ORV_API int32_t orv_mesh_blob_adapter_store(OrvMeshBlobAdapterHandle* handle, const uint8_t* ref,
                                                       int64_t ref_len, const uint8_t* data, int64_t data_len) {
  return ffi_boundary("orv_mesh_blob_adapter_store", [&]() -> int32_t {
    // data may be null, which stores an empty payload. The checks run in the order null, negative
    // length, handle, reference, and the first to fail sets the status.
    if (handle == nullptr || ref == nullptr) return kNullArgument;
    if (ref_len < 0 || data_len < 0) return kInvalidArgument;
    // Held to the end of the call, so it also covers the blocking store.
    HandleEntry entry(handle);
    if (!entry) return entry.refusal_or(kNullArgument);
    auto r = decode_ref(ref, ref_len);
    if (!r) return kBlobDecode;
    // The payload is an owned copy that the operation can move along without relying on the
    // caller's buffer.
    blob::Bytes payload(bytes_arg(data, data_len).begin(), bytes_arg(data, data_len).end());
    auto adapter = handle->adapter;
    auto stored = block_on_area(Area::Blob, store_op(adapter, std::move(*r), std::move(payload)));
    return stored ? kOk : blob_error_to_status(stored.error());
  });
}

extern "C" ORV_API int32_t orv_mesh_blob_adapter_fetch(OrvMeshBlobAdapterHandle* handle, const uint8_t* ref,
                                                       int64_t ref_len, uint8_t** out_ptr, int64_t* out_len) {
  return ffi_boundary("orv_mesh_blob_adapter_fetch", [&]() -> int32_t {
    if (handle == nullptr || ref == nullptr || out_ptr == nullptr || out_len == nullptr) return kNullArgument;
    if (ref_len < 0) return kInvalidArgument;
    HandleEntry entry(handle);
    if (!entry) return entry.refusal_or(kNullArgument);
    auto r = decode_ref(ref, ref_len);
    if (!r) return kBlobDecode;
    auto got = block_on_area(Area::Blob, fetch_op(handle->adapter, std::move(*r)));
    // The outputs are written only past this point, so a failed fetch leaves the caller's values
    // as they were; run_fetch, in contrast, clears them first.
    if (!got) return blob_error_to_status(got.error());
    *out_len = static_cast<int64_t>(got->size());
    *out_ptr = hand_out_bytes(*got);
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_mesh_blob_adapter_exists(OrvMeshBlobAdapterHandle* handle, const uint8_t* ref,
                                                        int64_t ref_len, int32_t* out_exists) {
  return ffi_boundary("orv_mesh_blob_adapter_exists", [&]() -> int32_t {
    if (handle == nullptr || ref == nullptr || out_exists == nullptr) return kNullArgument;
    if (ref_len < 0) return kInvalidArgument;
    HandleEntry entry(handle);
    if (!entry) return entry.refusal_or(kNullArgument);
    auto r = decode_ref(ref, ref_len);
    if (!r) return kBlobDecode;
    auto got = block_on_area(Area::Blob, exists_op(handle->adapter, std::move(*r)));
    // A blob that is not there is no error: it gives kOk with out_exists 0. Only a failed check
    // returns an error status.
    if (!got) return blob_error_to_status(got.error());
    *out_exists = *got ? 1 : 0;
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_mesh_blob_adapter_publish(OrvMeshBlobAdapterHandle* handle, const char* uri,
                                                         int64_t uri_len, const uint8_t* data, int64_t data_len,
                                                         uint8_t** out_ptr, int64_t* out_len) {
  return ffi_boundary("orv_mesh_blob_adapter_publish", [&]() -> int32_t {
    if (handle == nullptr || uri == nullptr || out_ptr == nullptr || out_len == nullptr) return kNullArgument;
    if (uri_len < 0 || data_len < 0) return kInvalidArgument;
    HandleEntry entry(handle);
    if (!entry) return entry.refusal_or(kNullArgument);
    // The uri comes with a length and needs no terminator, so it is copied by count and checked
    // for UTF-8 as a whole.
    std::string u(uri, static_cast<size_t>(uri_len));
    if (!is_utf8(u)) return kNotUtf8;
    blob::Bytes payload(bytes_arg(data, data_len).begin(), bytes_arg(data, data_len).end());
    auto ref = block_on_area(Area::Blob, publish_op(handle->adapter, std::move(u), std::move(payload)));
    if (!ref) return blob_error_to_status(ref.error());
    // The caller receives the encoded reference, in the form that store, fetch and exists decode.
    auto encoded = ref->encode();
    *out_len = static_cast<int64_t>(encoded.size());
    *out_ptr = hand_out_bytes(encoded);
    return kOk;
  });
}

extern "C" ORV_API char* orv_mesh_blob_adapter_prometheus_text(OrvMeshBlobAdapterHandle* handle) {
  return ffi_boundary("orv_mesh_blob_adapter_prometheus_text", [&]() -> char* {
    if (handle == nullptr) return nullptr;
    HandleEntry entry(handle);
    if (!entry) return nullptr;
    std::string text = handle->adapter->trees().prometheus_text();
    // A C caller reads up to the first NUL, so a text with one inside would arrive cut short; null
    // is returned instead.
    if (text.find('\0') != std::string::npos) return nullptr;
    return hand_out_text(text);
  });
}

extern "C" ORV_API int32_t orv_mesh_blob_adapter_overflow_enabled(OrvMeshBlobAdapterHandle* handle) {
  return ffi_boundary("orv_mesh_blob_adapter_overflow_enabled", [&]() -> int32_t {
    if (handle == nullptr) return -1;
    HandleEntry entry(handle);
    if (!entry) return entry.refusal_or(-1);
    // The answer and the refusals share one number: 0 or 1 is the setting, other values are
    // refusals.
    return handle->adapter->overflow().enabled ? 1 : 0;
  });
}

extern "C" ORV_API int32_t orv_mesh_blob_adapter_overflow_active(OrvMeshBlobAdapterHandle* handle) {
  return ffi_boundary("orv_mesh_blob_adapter_overflow_active", [&]() -> int32_t {
    if (handle == nullptr) return -1;
    HandleEntry entry(handle);
    if (!entry) return entry.refusal_or(-1);
    // Asks the adapter for its current state, while overflow_enabled above reads the configured
    // flag.
    return handle->adapter->overflow_active() ? 1 : 0;
  });
}

extern "C" ORV_API char* orv_mesh_blob_adapter_overflow_config(OrvMeshBlobAdapterHandle* handle) {
  return ffi_boundary("orv_mesh_blob_adapter_overflow_config", [&]() -> char* {
    if (handle == nullptr) return nullptr;
    HandleEntry entry(handle);
    if (!entry) return nullptr;
    return hand_out_text(blob::overflow_json(handle->adapter->overflow()));
  });
}

extern "C" ORV_API int32_t orv_mesh_blob_adapter_set_overflow_enabled(OrvMeshBlobAdapterHandle* handle,
                                                                      int32_t enabled) {
  return ffi_boundary("orv_mesh_blob_adapter_set_overflow_enabled", [&]() -> int32_t {
    if (handle == nullptr) return -1;
    HandleEntry entry(handle);
    if (!entry) return entry.refusal_or(-1);
    // Changes just the switch; any nonzero number turns it on.
    handle->adapter->set_overflow_enabled(enabled != 0);
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_mesh_blob_adapter_set_overflow_config(OrvMeshBlobAdapterHandle* handle,
                                                                     const char* json) {
  return ffi_boundary("orv_mesh_blob_adapter_set_overflow_config", [&]() -> int32_t {
    if (handle == nullptr || json == nullptr) return -1;
    std::string_view doc = c_text(json);
    if (!is_utf8(doc)) return -2;
    // The document is read before the handle is entered, so a bad one gives -2 or -3 even when the
    // handle would be refused.
    auto parsed = blob::parse_overflow_json(doc);
    if (!parsed) return -3;
    HandleEntry entry(handle);
    if (!entry) return entry.refusal_or(-1);
    // -3 stands both for a document that does not parse and for settings that the adapter turns
    // down.
    return handle->adapter->set_overflow(*parsed) ? kOk : -3;
  });
}

extern "C" ORV_API int32_t orv_serve_blob_transfer(OrvMeshHandle* node, OrvMeshBlobAdapterHandle* adapter) {
  // An exception must not cross into C. The transfer exports catch it themselves so that it
  // becomes kTransferInternal, a status of their own family.
  try {
    if (node == nullptr || adapter == nullptr) return kTransferNull;
    auto n = node_of(node);
    // The node is taken before the adapter, so when both handles are refused the node's refusal is
    // the one reported.
    if (!n) return refusal_for(node, kTransferClosed, kTransferNull);
    std::shared_ptr<blob::MeshBlobAdapter> a;
    {
      // The entry covers only the copy of the reference; serving then goes on with a and n, which
      // hold the adapter and the node on their own.
      HandleEntry entry(adapter);
      if (!entry) return entry.refusal_or(kTransferClosed, kTransferNull);
      a = adapter->adapter;
    }
    transfer::serve_blob_transfer(*n, std::move(a));
    return kOk;
  } catch (...) {
    return kTransferInternal;
  }
}

extern "C" ORV_API int32_t orv_fetch_blob(OrvMeshHandle* node, uint64_t holder_id, const uint8_t* hash,
                                          uint8_t** out_ptr, size_t* out_len) {
  try {
    if (node == nullptr || hash == nullptr || out_ptr == nullptr || out_len == nullptr) return kTransferNull;
    // false keeps NotFound as the ordinary transfer status, since the caller named the holder.
    return run_fetch(node, hash, out_ptr, out_len, fetch_from, holder_id, false);
  } catch (...) {
    return kTransferInternal;
  }
}

extern "C" ORV_API int32_t orv_fetch_blob_discovered(OrvMeshHandle* node, const uint8_t* hash, uint8_t** out_ptr,
                                                     size_t* out_len) {
  try {
    if (node == nullptr || hash == nullptr || out_ptr == nullptr || out_len == nullptr) return kTransferNull;
    // The holder 0 is ignored by fetch_discovered, and true selects the separate status for a blob
    // that no peer served.
    return run_fetch(node, hash, out_ptr, out_len, fetch_discovered, 0, true);
  } catch (...) {
    return kTransferInternal;
  }
}
