/*
 * Carries out blob operations by calling function pointers supplied by a C host. Each operation
 * first has prepare check the reference and copy what the call needs into a CallArgs, then moves
 * that into a job which on_pool runs on a blocking thread. A non-zero status becomes an error
 * through map_host_status, and fetched buffers pass through take_buffer, which copies them before
 * giving them back. If prepare fails, the host is not called.
 */
#include "blob/callback_adapter.h"

#include <cstring>
#include <new>

#include "common/async.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {
namespace {

constexpr const char* kCallbackSmallOnly =
    "CallbackBlobAdapter operates on Small blobs only; chunked blobs are dispatched at the substrate above";

// What one host call needs, owned by the call.
struct CallArgs {
  // Shared with the adapter, so the wrapper outlives an adapter destroyed during a call. It does
  // not own what the host's pointer refers to.
  std::shared_ptr<CallbackBlobAdapter::HostContext> context;
  std::string uri;  // NUL-terminated through c_str()
  Hash hash{};
  uint64_t size = 0;
};

// The host gets the uri as a C string, which would end early at an embedded NUL: a, NUL, b would
// arrive as a. Such a uri is refused, here with position 1.
Result<CallArgs, BlobError> prepare(const BlobRef& ref, const std::shared_ptr<CallbackBlobAdapter::HostContext>& ctx) {
  const SmallRef* small = ref.as_small();
  if (small == nullptr) return fail(backend(kCallbackSmallOnly));
  if (auto nul = small->uri.find('\0'); nul != std::string::npos) {
    return fail(backend("uri NUL: nul byte found in provided data at position: " + std::to_string(nul)));
  }
  return CallArgs{ctx, small->uri, small->hash, small->size};
}

// Turns an exception thrown by the job or by the pool into an error value. operation_aborted is
// rethrown instead, so cancellation is not mistaken for a storage failure. The system_error
// handler must stay first, because std::exception would catch it too.
template <class T, class F>
asio::awaitable<Result<T, BlobError>> on_pool(F body) {
  try {
    co_return co_await spawn_blocking(std::move(body));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(backend(std::string("spawn_blocking join: ") + e.what()));
  } catch (const std::exception& e) {
    co_return fail(backend(std::string("spawn_blocking join: ") + e.what()));
  }
}

// The host's buffer copied out, then handed back through release.
Result<Bytes, BlobError> take_buffer(const HostCallbacks& cb, void* ctx, uint8_t* ptr, size_t len,
                                     std::string_view op) {
  // Null with length 0 is a valid empty result, and release is not called for it. A non-null
  // pointer is released even when its length is 0.
  if (ptr == nullptr) {
    if (len != 0) return fail(backend(std::string(op) + ": caller returned null pointer with non-zero len"));
    return Bytes{};
  }
  Result<Bytes, BlobError> out;
  try {
    out = Bytes(ptr, ptr + len);
  } catch (const std::bad_alloc&) {
    // The failure is kept in out rather than returned at once, so that release below still hands
    // the buffer back.
    out = fail(backend(std::string(op) + ": caller returned a buffer of " + std::to_string(len) +
                       " bytes, too large to copy"));
  }
  cb.release(ctx, ptr, len);
  return out;
}

}  // namespace

// Callers handle 0 before coming here. A hash mismatch is reported as a backend error, and an
// unlisted status keeps its number: -5 from store reads "store: code -5".
BlobError map_host_status(int32_t status, std::string_view op) {
  switch (status) {
    case kHostUnsupportedScheme:
      return unsupported_scheme(std::string(op));
    case kHostNotFound:
      return not_found(std::string(op));
    case kHostDecode:
      return decode_error(std::string(op));
    case kHostHashMismatch:
      return backend(std::string(op) + ": substrate hash mismatch (caller returned wrong bytes)");
    default:
      return backend(std::string(op) + ": code " + std::to_string(status));
  }
}

CallbackBlobAdapter::CallbackBlobAdapter(std::string id, HostCallbacks callbacks, void* ctx)
    : id_(std::move(id)), callbacks_(callbacks), context_(std::make_shared<HostContext>(HostContext{ctx})) {}

asio::awaitable<Result<void, BlobError>> CallbackBlobAdapter::store(const BlobRef& ref, std::span<const uint8_t> data) {
  auto args = prepare(ref, context_);
  if (!args) co_return fail(args.error());
  // The job owns copies of the callbacks, arguments and data, so the pool thread does not depend
  // on the adapter or on the caller's span.
  auto job = [cb = callbacks_, a = std::move(*args), copy = Bytes(data.begin(), data.end())]() mutable
      -> Result<void, BlobError> {
    int32_t status = cb.store(a.context->ctx, a.uri.c_str(), a.hash.data(), a.size, copy.data(), copy.size());
    // Arguments and data are dropped on the pool thread as soon as the host returns, and not
    // earlier, since the host was given pointers into them. The swap frees the memory, which
    // clear() need not do.
    a = CallArgs{};
    Bytes().swap(copy);
    if (status != 0) return fail(map_host_status(status, "store"));
    return {};
  };
  co_return co_await on_pool<void>(std::move(job));
}

asio::awaitable<Result<Bytes, BlobError>> CallbackBlobAdapter::fetch(const BlobRef& ref) {
  auto args = prepare(ref, context_);
  if (!args) co_return fail(args.error());
  auto job = [cb = callbacks_, a = std::move(*args)]() mutable -> Result<Bytes, BlobError> {
    uint8_t* ptr = nullptr;
    size_t len = 0;
    int32_t status = cb.fetch(a.context->ctx, a.uri.c_str(), a.hash.data(), a.size, &ptr, &len);
    // On failure ptr and len are ignored and release is not called, so the host keeps whatever it
    // allocated.
    if (status != 0) return fail(map_host_status(status, "fetch"));
    return take_buffer(cb, a.context->ctx, ptr, len, "fetch");
  };
  co_return co_await on_pool<Bytes>(std::move(job));
}

asio::awaitable<Result<Bytes, BlobError>> CallbackBlobAdapter::fetch_range(const BlobRef& ref, uint64_t start,
                                                                           uint64_t end) {
  auto args = prepare(ref, context_);
  if (!args) co_return fail(args.error());
  auto job = [cb = callbacks_, a = std::move(*args), start, end]() mutable -> Result<Bytes, BlobError> {
    uint8_t* ptr = nullptr;
    size_t len = 0;
    // a.size is the size of the whole blob, not the length of the range.
    int32_t status = cb.fetch_range(a.context->ctx, a.uri.c_str(), a.hash.data(), a.size, start, end, &ptr, &len);
    if (status != 0) return fail(map_host_status(status, "fetch_range"));
    return take_buffer(cb, a.context->ctx, ptr, len, "fetch_range");
  };
  co_return co_await on_pool<Bytes>(std::move(job));
}

asio::awaitable<Result<bool, BlobError>> CallbackBlobAdapter::exists(const BlobRef& ref) {
  auto args = prepare(ref, context_);
  if (!args) co_return fail(args.error());
  auto job = [cb = callbacks_, a = std::move(*args)]() mutable -> Result<bool, BlobError> {
    int32_t present = 0;
    // An absent blob is a false result with status 0; a non-zero status means the check itself
    // failed.
    int32_t status = cb.exists(a.context->ctx, a.uri.c_str(), a.hash.data(), a.size, &present);
    if (status != 0) return fail(map_host_status(status, "exists"));
    return present != 0;
  };
  co_return co_await on_pool<bool>(std::move(job));
}

}  // namespace orv::blob
