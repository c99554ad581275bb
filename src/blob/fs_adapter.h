// Blobs kept as plain files under one root directory: "<root>/<xx>/<64 hex>"
// where xx is the first byte of the hash, each file holding exactly the
// blob's bytes. Small references only. A file appears only through a rename
// of a fully written and flushed temporary file, so a reader or a crash never
// leaves a partial blob file; temporary files of processes that have died
// are swept the first time an adapter finds the root.
//
// Every file-system call runs on the blocking pool, at most 64 operations of
// one adapter at a time. A store writes the caller's bytes in place, never
// a copy of them. Reads and existence checks resolve links and refuse a blob file or shard
// directory that leads outside the root.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "blob/blob_adapter.h"
#include "common/async_semaphore.h"

namespace orv::blob {

inline constexpr size_t kFsAdapterPermits = 64;
inline constexpr size_t kFsStreamChunkBytes = 262144;
inline constexpr size_t kFsStreamQueueItems = 4;

class FileSystemAdapter final : public BlobAdapter {
 public:
  // Touches nothing on disk; the root may not exist yet.
  FileSystemAdapter(std::string id, std::filesystem::path root);

  const std::string& id() const override { return id_; }
  std::span<const std::string_view> schemes() const override;
  asio::awaitable<Result<void, BlobError>> store(const BlobRef& ref, std::span<const uint8_t> data) override;
  // The bytes are written as they are, without hashing them again.
  asio::awaitable<Result<void, BlobError>> store_hashed(const BlobRef& ref, std::span<const uint8_t> data) override;
  asio::awaitable<Result<Bytes, BlobError>> fetch(const BlobRef& ref) override;
  asio::awaitable<Result<Bytes, BlobError>> fetch_range(const BlobRef& ref, uint64_t start, uint64_t end) override;
  asio::awaitable<Result<bool, BlobError>> exists(const BlobRef& ref) override;
  asio::awaitable<Result<std::unique_ptr<ByteStream>, BlobError>> fetch_stream(const BlobRef& ref) override;
  asio::awaitable<Result<void, BlobError>> remove(const BlobRef& ref) override;
  asio::awaitable<Result<BlobStat, BlobError>> stat(const BlobRef& ref) override;

  std::filesystem::path blob_path(const Hash& hash) const;
  // A bounded, printable copy of a uri for error texts: at most 256 bytes
  // (then "…"), control characters as \xNN.
  static std::string display_uri(std::string_view uri);
  // Permits free right now (tests).
  size_t available_permits() const { return permits_.available(); }

  struct Shared;  // what the blocking work needs: root, canonical-root cache

 private:
  asio::awaitable<Result<void, BlobError>> store_bytes(const BlobRef& ref, std::span<const uint8_t> data, bool verify);

  std::string id_;
  std::shared_ptr<Shared> shared_;
  Semaphore permits_{kFsAdapterPermits};
};

}  // namespace orv::blob
