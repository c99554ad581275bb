/*
 * Supplies the storage interface's fallback bodies, built on the operations an adapter must
 * provide. Streaming reads wrap a whole fetched blob as one piece, and streaming writes gather all
 * pieces before calling store, so both hold the complete blob in memory. The remaining defaults
 * answer without touching storage, and a separate check compares a URI's scheme with those an
 * adapter lists.
 */
#include "blob/blob_adapter.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {

asio::awaitable<Result<Bytes, BlobError>> collect_stream(ByteStream& stream, std::optional<uint64_t> size_hint,
                                                         uint64_t cap) {
  Bytes buffer;
  // The hint only sizes the first allocation. Zero or more than 16 MiB reserves nothing, so a huge
  // hint cannot claim memory before any data arrives.
  if (size_hint && *size_hint >= 1 && *size_hint <= kStoreStreamReserveLimit) buffer.reserve(*size_hint);
  while (true) {
    auto item = co_await stream.next();
    // An empty optional is the end of the stream; a filled one holds either a piece or an error.
    if (!item) break;
    if (!*item) co_return fail(item->error());
    const Bytes& piece = **item;
    uint64_t after = buffer.size() + piece.size();
    // Tested before the append, and the first half catches a wrapped sum. With 6 bytes held and a
    // cap of 10, a 4-byte piece passes and a 5-byte piece fails.
    if (after < buffer.size() || after > cap) {
      co_return fail(backend("store_stream: accumulated " + std::to_string(buffer.size()) + " bytes exceeds " +
                             std::to_string(cap) + " cap"));
    }
    buffer.insert(buffer.end(), piece.begin(), piece.end());
  }
  co_return buffer;
}

asio::awaitable<Result<void, BlobError>> BlobAdapter::store_hashed(const BlobRef& ref, std::span<const uint8_t> data) {
  co_return co_await store(ref, data);
}

asio::awaitable<Result<std::unique_ptr<ByteStream>, BlobError>> BlobAdapter::fetch_stream(const BlobRef& ref) {
  auto bytes = co_await fetch(ref);
  if (!bytes) co_return fail(bytes.error());
  co_return std::unique_ptr<ByteStream>(std::make_unique<ItemsStream>(ItemsStream::one(std::move(*bytes))));
}

asio::awaitable<Result<void, BlobError>> BlobAdapter::store_stream(const BlobRef& ref, ByteStream& stream,
                                                                   std::optional<uint64_t> size_hint) {
  // Nothing reaches store until the stream has ended cleanly, so a stream that breaks midway
  // stores nothing.
  auto collected = co_await collect_stream(stream, size_hint);
  if (!collected) co_return fail(collected.error());
  co_return co_await store(ref, *collected);
}

asio::awaitable<Result<void, BlobError>> BlobAdapter::remove(const BlobRef&) { co_return Result<void, BlobError>{}; }

asio::awaitable<Result<void, BlobError>> BlobAdapter::prefetch(const BlobRef&) {
  co_return Result<void, BlobError>{};
}

asio::awaitable<Result<BlobStat, BlobError>> BlobAdapter::stat(const BlobRef& ref) {
  // Answers from the reference alone, so it succeeds even for a blob that was never stored.
  co_return BlobStat{std::nullopt, ref.size(), 0, 0, ref.encoding()};
}

asio::awaitable<Result<std::vector<std::string>, BlobError>> BlobAdapter::list() {
  co_return std::vector<std::string>{};
}

std::string_view uri_scheme(std::string_view uri) {
  size_t colon = uri.find(':');
  // The view points into the caller's text, which must outlive it.
  return colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon);
}

Result<void, BlobError> check_scheme(const BlobAdapter& adapter, const std::string& uri) {
  auto schemes = adapter.schemes();
  if (schemes.empty()) return {};
  std::string_view scheme = uri_scheme(uri);
  // The comparison is exact, so "FILE:x" does not match "file".
  for (std::string_view s : schemes) {
    if (s == scheme) return {};
  }
  return fail(unsupported_scheme(uri));
}

}  // namespace orv::blob
