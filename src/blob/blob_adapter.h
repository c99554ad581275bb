// The storage interface behind blob publish and resolve: thirteen operations
// in a fixed order. An adapter supplies id, schemes, store, fetch,
// fetch_range and exists; the rest have bodies of the interface's own that an
// adapter may keep. Every operation may be called concurrently from several
// tasks.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blob/blob_ref.h"
#include "blob/byte_stream.h"

namespace orv::blob {

using Bytes = std::vector<uint8_t>;

struct BlobStat {
  std::optional<uint64_t> modified_ms;  // whole milliseconds since the Unix epoch
  uint64_t size = 0;
  uint32_t reserved32 = 0;  // every adapter sets these two to 0
  uint8_t reserved8 = 0;
  std::optional<Encoding> encoding;  // none for Small
  friend bool operator==(const BlobStat&, const BlobStat&) = default;
};

// The accumulation cap of the default store_stream, and the largest size
// hint it reserves for.
inline constexpr uint64_t kStoreStreamCap = kMaxBlobSizeBytes;
inline constexpr uint64_t kStoreStreamReserveLimit = 16777216;

class BlobAdapter {
 public:
  virtual ~BlobAdapter() = default;

  // 1, 2: synchronous.
  virtual const std::string& id() const = 0;
  // URI schemes served; empty: every scheme.
  virtual std::span<const std::string_view> schemes() const = 0;
  // 3-6.
  virtual asio::awaitable<Result<void, BlobError>> store(const BlobRef& ref, std::span<const uint8_t> data) = 0;
  // Not one of the thirteen: store for a caller that has just computed the
  // reference's hash from these very bytes (blob publish), so an adapter
  // that checks the hash may skip it. Default: store.
  virtual asio::awaitable<Result<void, BlobError>> store_hashed(const BlobRef& ref, std::span<const uint8_t> data);
  virtual asio::awaitable<Result<Bytes, BlobError>> fetch(const BlobRef& ref) = 0;
  virtual asio::awaitable<Result<Bytes, BlobError>> fetch_range(const BlobRef& ref, uint64_t start, uint64_t end) = 0;
  virtual asio::awaitable<Result<bool, BlobError>> exists(const BlobRef& ref) = 0;
  // 7: default fetches the whole blob and streams it as one piece; a fetch
  // error comes back before any stream exists.
  virtual asio::awaitable<Result<std::unique_ptr<ByteStream>, BlobError>> fetch_stream(const BlobRef& ref);
  // 8: default collects the stream (at most 16 GiB) and stores it.
  virtual asio::awaitable<Result<void, BlobError>> store_stream(const BlobRef& ref, ByteStream& stream,
                                                                std::optional<uint64_t> size_hint);
  // 9-12: defaults succeed doing nothing / describe the reference / list nothing.
  virtual asio::awaitable<Result<void, BlobError>> remove(const BlobRef& ref);
  virtual asio::awaitable<Result<void, BlobError>> prefetch(const BlobRef& ref);
  virtual asio::awaitable<Result<BlobStat, BlobError>> stat(const BlobRef& ref);
  virtual asio::awaitable<Result<std::vector<std::string>, BlobError>> list();
  // 13: synchronous.
  virtual bool capability_flag() const { return false; }
};

// The default store_stream's gathering: the pieces in order until the end,
// failing once the total would pass `cap` ("store_stream: accumulated {}
// bytes exceeds {} cap" with the length gathered before the refused piece).
asio::awaitable<Result<Bytes, BlobError>> collect_stream(ByteStream& stream, std::optional<uint64_t> size_hint,
                                                         uint64_t cap = kStoreStreamCap);

// The scheme of a uri: the text before its first ':', or empty.
std::string_view uri_scheme(std::string_view uri);
// UnsupportedScheme unless the adapter's list is empty or holds the scheme.
Result<void, BlobError> check_scheme(const BlobAdapter& adapter, const std::string& uri);

}  // namespace orv::blob
