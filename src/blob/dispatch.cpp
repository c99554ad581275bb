#include "blob/dispatch.h"

#include "blob/payload.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {

asio::awaitable<Result<Bytes, BlobError>> dispatch_blob_publish(std::shared_ptr<BlobAdapter> adapter, std::string uri,
                                                                std::span<const uint8_t> data) {
  if (auto s = check_scheme(*adapter, uri); !s) co_return fail(s.error());
  // A reference the decoder would refuse could never be resolved again (and
  // such a payload is refused before it is hashed).
  const bool over_cap = data.size() > kMaxBlobSizeBytes;
  auto ref = BlobRef::checked_small(std::move(uri), over_cap ? Hash{} : hash::blake3(data), data.size());
  if (!ref) co_return fail(ref.error());
  // The hash was just taken from these bytes: the adapter need not take it again.
  auto stored = co_await adapter->store_hashed(*ref, data);
  if (!stored) co_return fail(stored.error());
  co_return ref->encode();
}

asio::awaitable<Result<Bytes, BlobError>> dispatch_blob_resolve(std::shared_ptr<BlobAdapter> adapter,
                                                                std::span<const uint8_t> payload) {
  auto decoded = BlobRef::decode(payload);
  if (!decoded) co_return fail(decoded.error());
  if (!*decoded) co_return Bytes(payload.begin(), payload.end());
  const BlobRef ref = std::move(**decoded);
  if (auto s = check_scheme(*adapter, ref.uri()); !s) co_return fail(s.error());
  auto fetched = co_await adapter->fetch(ref);
  if (!fetched) co_return fail(fetched.error());
  auto checked = ref.as_small() ? ref.verify(*fetched) : resolve_payload(ref, *fetched);
  if (!checked) co_return fail(checked.error());
  co_return std::move(*fetched);
}

}  // namespace orv::blob
