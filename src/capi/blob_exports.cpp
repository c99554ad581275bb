// The blob exports: the adapter registry, host-callback adapters, publish,
// resolve and the reference hash.
#include <cstring>
#include <variant>

#include "blob/callback_adapter.h"
#include "blob/dispatch.h"
#include "blob/fs_adapter.h"
#include "blob/registry.h"
#include "capi/area_block.h"
#include "capi/args.h"
#include "capi/blob_status.h"
#include "capi/boundary.h"
#include "capi/out.h"
#include "capi/status.h"
#include "orv/orv.h"

namespace orv::capi {

// The switch has no default, so a compiler can warn about a kind that is not listed; a value
// matching no case ends at the last return as kBlobBackend.
int32_t blob_error_to_status(const blob::BlobError& e) noexcept {
  using K = blob::BlobErrorKind;
  switch (e.kind) {
    case K::HashMismatch:
      return kBlobHashMismatch;
    case K::UnsupportedScheme:
      return kBlobScheme;
    case K::NotFound:
      return kBlobNotFound;
    case K::Backend:
    case K::Cancelled:
    case K::ChunkTooShort:
    // Stored and unreadable: a failure of the store, not an absent chunk.
    case K::Corrupt:
      return kBlobBackend;
    // An unsupported version and malformed bytes share one code, so the host cannot tell them
    // apart.
    case K::UnsupportedVersion:
    case K::Decode:
      return kBlobDecode;
    case K::AdapterNotConfigured:
      return kBlobNotConfigured;
    case K::AdapterNotRegistered:
      return kBlobNotRegistered;
    case K::Unauthorized:
      return kBlobUnauthorized;
  }
  return kBlobBackend;
}

}  // namespace orv::capi

namespace {

using namespace orv::capi;
namespace blob = orv::blob;

// A negative 64-bit length passed as unsigned has this bit set: -1 arrives as 2^64 - 1. Testing it
// refuses such lengths before they are cast to size_t.
constexpr uint64_t kTopBit = uint64_t{1} << 63;

// An id, URI or path argument: NULL and non-UTF-8 are refused.
std::optional<std::string> text_arg(const char* text) {
  // Comes before c_text, whose strlen needs a real pointer. Callers see the same empty result for
  // null and for bad UTF-8, and answer kNotUtf8 to both.
  if (text == nullptr) return std::nullopt;
  std::string_view v = c_text(text);
  if (!is_utf8(v)) return std::nullopt;
  // Returns a copy, so the host may free its text once the export returns.
  return std::string(v);
}

// The adapter registered under `id` for this library, or the status of its
// absence: -112, or -115 for an adapter of another copy of the library
// loaded in the process (the Python extension's), which cannot run here.
std::variant<std::shared_ptr<blob::BlobAdapter>, int32_t> lookup(const std::string& id) {
  auto& registry = blob::BlobAdapterRegistry::global();
  // The shared pointer keeps the adapter alive through the operation, even if another thread
  // unregisters the id meanwhile.
  if (auto a = registry.get(id)) return a;
  return registry.is_foreign(id) ? kBlobBackend : kBlobNoAdapter;
}

// Runs a publish or resolve operation on the blob runtime and hands its
// bytes out. Failures inside the operation that are not blob errors are
// reported as -117, and the runtime stays usable.
template <class Operation>
int32_t run_blob_operation(Operation operation, uint8_t** out_ptr, uint64_t* out_len) {
  orv::Result<blob::Bytes, blob::BlobError> result;
  try {
    result = block_on_area(Area::Blob, std::move(operation));
  } catch (...) {
    return kBlobInternal;
  }
  // The outputs are written only on success; on failure they keep the null and zero the export
  // stored beforehand.
  if (!result) return blob_error_to_status(result.error());
  *out_len = result->size();
  *out_ptr = hand_out_bytes(*result);
  return kOk;
}

}  // namespace

extern "C" ORV_API int32_t orv_blob_register_fs_adapter(const char* adapter_id, const char* root) {
  return ffi_boundary("orv_blob_register_fs_adapter", [&]() -> int32_t {
    auto id = text_arg(adapter_id);
    if (!id) return kNotUtf8;
    auto dir = text_arg(root);
    // Both texts are checked before an adapter is made, so a refused call leaves the registry as
    // it was.
    if (!dir) return kNotUtf8;
    auto adapter = std::make_shared<blob::FileSystemAdapter>(std::move(*id), std::filesystem::path(*dir));
    return blob::BlobAdapterRegistry::global().register_adapter(std::move(adapter)) ? kOk : kBlobIdTaken;
  });
}

extern "C" ORV_API int32_t orv_blob_register_callback_adapter(const char* adapter_id, const BlobCallbacks* callbacks,
                                                              void* ctx) {
  return ffi_boundary("orv_blob_register_callback_adapter", [&]() -> int32_t {
    // Checked ahead of the id: with both null the answer is kNullArgument, not kNotUtf8.
    if (callbacks == nullptr) return kNullArgument;
    auto id = text_arg(adapter_id);
    if (!id) return kNotUtf8;
    // The function pointers are copied out, so the host's table need not outlive this call. ctx is
    // passed on as a bare pointer.
    blob::HostCallbacks cb;
    cb.store = callbacks->store;
    cb.fetch = callbacks->fetch;
    cb.fetch_range = callbacks->fetch_range;
    cb.exists = callbacks->exists;
    cb.release = callbacks->release;
    // All five functions are required. A table with a gap is refused here, before registration, so
    // no later operation meets a null function.
    if (!cb.store || !cb.fetch || !cb.fetch_range || !cb.exists || !cb.release) return kBlobBackend;
    auto adapter = std::make_shared<blob::CallbackBlobAdapter>(std::move(*id), cb, ctx);
    return blob::BlobAdapterRegistry::global().register_adapter(std::move(adapter)) ? kOk : kBlobIdTaken;
  });
}

extern "C" ORV_API int32_t orv_blob_unregister_adapter(const char* adapter_id) {
  return ffi_boundary("orv_blob_unregister_adapter", [&]() -> int32_t {
    auto id = text_arg(adapter_id);
    if (!id) return kNotUtf8;
    // Success is 1 or 0 and refusals are negative, so an unknown id is an answer and not an error.
    return blob::BlobAdapterRegistry::global().unregister(*id) ? 1 : 0;
  });
}

extern "C" ORV_API int32_t orv_blob_adapter_registered(const char* adapter_id) {
  return ffi_boundary("orv_blob_adapter_registered", [&]() -> int32_t {
    auto id = text_arg(adapter_id);
    if (!id) return kNotUtf8;
    return blob::BlobAdapterRegistry::global().contains(*id) ? 1 : 0;
  });
}

extern "C" ORV_API int32_t orv_blob_publish(const char* adapter_id, const char* uri, const uint8_t* data,
                                            uint64_t data_len, uint8_t** out_ptr, uint64_t* out_len) {
  return ffi_boundary("orv_blob_publish", [&]() -> int32_t {
    // Checked first so the outputs can be cleared at once; every later refusal then leaves the
    // host with null and zero.
    if (out_ptr == nullptr || out_len == nullptr) return kNullArgument;
    *out_ptr = nullptr;
    *out_len = 0;
    auto id = text_arg(adapter_id);
    if (!id) return kNotUtf8;
    auto u = text_arg(uri);
    if (!u) return kNotUtf8;
    // Null with length zero is an empty payload; null with any other length is refused.
    if (data == nullptr && data_len != 0) return kNullArgument;
    if (data_len & kTopBit) return kInvalidArgument;
    // The lookup follows the argument checks, so a bad argument is reported even when the id is
    // unknown as well.
    auto adapter = lookup(*id);
    if (auto* status = std::get_if<int32_t>(&adapter)) return *status;
    // Borrows the host's memory without a copy. That is enough because run_blob_operation blocks
    // until the operation has finished.
    std::span<const uint8_t> payload(data, static_cast<size_t>(data_len));
    // Created outside the try in run_blob_operation: an exception thrown here reaches ffi_boundary
    // and ends the process, while one thrown as the operation runs becomes kBlobInternal.
    auto operation = blob::dispatch_blob_publish(std::get<0>(std::move(adapter)), std::move(*u), payload);
    return run_blob_operation(std::move(operation), out_ptr, out_len);
  });
}

extern "C" ORV_API int32_t orv_blob_resolve(const char* adapter_id, const uint8_t* payload, uint64_t payload_len,
                                            uint8_t** out_ptr, uint64_t* out_len) {
  return ffi_boundary("orv_blob_resolve", [&]() -> int32_t {
    if (out_ptr == nullptr || out_len == nullptr) return kNullArgument;
    *out_ptr = nullptr;
    *out_len = 0;
    auto id = text_arg(adapter_id);
    if (!id) return kNotUtf8;
    if (payload == nullptr && payload_len != 0) return kNullArgument;
    if (payload_len & kTopBit) return kInvalidArgument;
    auto adapter = lookup(*id);
    if (auto* status = std::get_if<int32_t>(&adapter)) return *status;
    std::span<const uint8_t> bytes(payload, static_cast<size_t>(payload_len));
    return run_blob_operation(blob::dispatch_blob_resolve(std::get<0>(std::move(adapter)), bytes), out_ptr, out_len);
  });
}

// Decodes on the calling thread without the blob runtime, so it needs no adapter and may be called
// from inside a host callback.
extern "C" ORV_API int32_t orv_blob_ref_hash(const uint8_t* payload, uint64_t payload_len, uint8_t out_hash[32]) {
  return ffi_boundary("orv_blob_ref_hash", [&]() -> int32_t {
    // Unlike in publish and resolve, a null payload is refused even when its length is zero, since
    // no bytes can form a reference.
    if (payload == nullptr || out_hash == nullptr) return kNullArgument;
    if (payload_len & kTopBit) return kInvalidArgument;
    try {
      auto decoded = blob::BlobRef::decode({payload, static_cast<size_t>(payload_len)});
      // Three cases share kBlobDecode: the bytes fail to decode, they decode to no reference, or
      // the reference is not a small one. out_hash is untouched in each.
      if (!decoded || !*decoded || !(*decoded)->as_small()) return kBlobDecode;
      const auto& h = (*decoded)->as_small()->hash;
      std::memcpy(out_hash, h.data(), h.size());
      return kOk;
    } catch (...) {
      return kNullArgument;
    }
  });
}
