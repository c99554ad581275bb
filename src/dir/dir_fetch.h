// Fetches a directory tree stored on another node: reads and checks the
// manifest, builds the tree in a hidden staging directory beside the
// destination, fetches every file from the one source node under a count
// and a byte limit, creates the links last and swaps the staging directory
// into place. Nothing reaches the destination before the swap.
//
// Everything received comes from a peer and is checked as such: paths and
// link targets must stay below the tree, a holder may not send more bytes
// than the manifest declares for a chunk, and a link that cannot be created
// fails the fetch. On any failure the entry tasks are stopped and awaited
// before the staging directory is removed, so nothing is written after it.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "blob/blob_adapter.h"
#include "blob/blob_ref.h"
#include "common/error.h"
#include "dir/dir_error.h"

namespace orv::mesh {
class MeshNode;
}

namespace orv::dir {

inline constexpr uint64_t kDirFetchDefaultConcurrency = 16;
inline constexpr uint64_t kDirFetchByteBudget = 8388608;
inline constexpr uint64_t kDirFetchMaxEntryPermits = 4194304;
inline constexpr uint64_t kDirFetchInlineWriteMax = 262144;

inline constexpr std::string_view kTreeNotSupported = "dir transfer: BlobRef::Tree not supported by the directory wrapper";

struct DirFetchStats {
  uint64_t files_written = 0;
  uint64_t dirs_created = 0;
  uint64_t symlinks_created = 0;
  uint64_t bytes_written = 0;
  friend bool operator==(const DirFetchStats&, const DirFetchStats&) = default;
};

// What one fetch held at its peaks, for tests and benchmarks: entries past
// their permits, entries holding 4 MiB of permits, and received file bytes
// held in memory before they reached the disk.
struct DirFetchProbe {
  std::atomic<uint64_t> entries{0}, peak_entries{0};
  std::atomic<uint64_t> large{0}, peak_large{0};
  std::atomic<uint64_t> buffered{0}, peak_buffered{0};
  // Entry tasks still running when the staging directory was removed.
  std::atomic<uint64_t> running_at_removal{0};
  std::atomic<uint64_t> running{0};
};

// The whole content of `ref` from `source`: Small in one request, Manifest
// chunk by chunk in order; Tree is refused. What arrives is checked against
// the requested hash by the transfer, not against the declared sizes.
asio::awaitable<Result<blob::Bytes, blob::BlobError>> fetch_blob_bytes(mesh::MeshNode& node, uint64_t source,
                                                                       const blob::BlobRef& ref);

// `max_concurrency` 0 means kDirFetchDefaultConcurrency.
asio::awaitable<Result<DirFetchStats, DirTransferError>> fetch_dir(std::shared_ptr<mesh::MeshNode> node,
                                                                   uint64_t source, blob::BlobRef manifest,
                                                                   std::filesystem::path destination,
                                                                   uint64_t max_concurrency = 0,
                                                                   DirFetchProbe* probe = nullptr);

}  // namespace orv::dir
