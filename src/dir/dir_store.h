// Stores a local directory tree as content-addressed blobs: lists the tree
// (links recorded, never followed), stores every regular file through the
// mesh blob adapter, then stores the encoded manifest as one more blob and
// returns its reference. Nothing is ever written into the tree itself.
//
// FIFOs, sockets and device nodes are left out of the manifest and counted:
// reading them whole would stall on a FIFO or never end on a device. A file
// is opened without following links and without blocking, and the open file
// must still be regular, so one swapped for a special file after the listing
// is caught too.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blob/blob_ref.h"
#include "common/error.h"
#include "common/file_io.h"
#include "dir/dir_error.h"

namespace orv::blob {
class MeshBlobAdapter;
}

namespace orv::dir {

inline constexpr size_t kDirEntriesInFlight = 16;
inline constexpr uint64_t kDirByteBudget = 8388608;
inline constexpr uint64_t kDirLargeFilePermits = 4194304;
inline constexpr uint64_t kDirInlineReadMax = 262144;

enum class WalkKind : uint8_t { File, Dir, Symlink };

struct DirWalkEntry {
  std::filesystem::path path;  // root joined with the names below it
  std::string rel;             // the manifest path
  WalkKind kind = WalkKind::File;
  uint64_t size = 0;           // as listed, not following a link
  mode_t mode = 0;             // st_mode as listed
};

// Lists `dir` below `root` depth-first into `out`; the first failure ends it.
Result<void, DirTransferError> walk_dir_blocking(const std::filesystem::path& root, const std::filesystem::path& dir,
                                                 std::vector<DirWalkEntry>& out);

// The whole content of a file opened without following a link and without
// blocking; nothing when the open file is not regular (a FIFO, socket or
// device put there after the listing).
Result<std::optional<std::vector<uint8_t>>, fio::IoError> read_regular_file(const std::filesystem::path& path);

// What one store call saw beyond its result.
struct DirStoreStats {
  uint64_t special_files_skipped = 0;
  // Highest numbers of file entries, and of files of 4 MiB or more, that held
  // their permits at the same time.
  uint64_t peak_files_in_flight = 0;
  uint64_t peak_large_files_in_flight = 0;
};

// Runs on a runtime task; listing and large reads go to the blocking pool.
asio::awaitable<Result<blob::BlobRef, DirTransferError>> store_dir(std::shared_ptr<blob::MeshBlobAdapter> adapter,
                                                                   std::filesystem::path root,
                                                                   DirStoreStats* stats = nullptr);

}  // namespace orv::dir
