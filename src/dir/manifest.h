// The manifest of a stored directory tree: one entry per directory, regular
// file and symbolic link below the root, sorted by path as byte strings, each
// file carrying the encoded BlobRef of its content. Stored as a blob of its
// own; its BlobRef is what a receiver is handed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "dir/dir_error.h"

namespace orv::dir {

inline constexpr uint8_t kManifestVersion = 1;

struct FileEntry {
  uint32_t mode = 0;
  std::vector<uint8_t> blob;  // BlobRef::encode of the content's reference
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};
struct DirEntry {
  uint32_t mode = 0;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};
struct SymlinkEntry {
  std::string target;  // as the link reads, not resolved
  friend bool operator==(const SymlinkEntry&, const SymlinkEntry&) = default;
};
// The variant index is the encoded one: File 0, Dir 1, Symlink 2.
using DirEntryKind = std::variant<FileEntry, DirEntry, SymlinkEntry>;

struct DirManifestEntry {
  std::string path;  // "/"-joined, relative, UTF-8
  DirEntryKind kind;
  friend bool operator==(const DirManifestEntry&, const DirManifestEntry&) = default;
};

struct DirManifest {
  uint8_t version = kManifestVersion;
  std::vector<DirManifestEntry> entries;
  friend bool operator==(const DirManifest&, const DirManifest&) = default;

  std::vector<uint8_t> encode() const;
  // Any version that decodes is returned; use decode_supported to refuse
  // versions other than 1. A path or link target holding a NUL byte is
  // refused: the system would cut it there.
  static Result<DirManifest, DirTransferError> decode(std::span<const uint8_t> bytes);
  // decode, then "unsupported manifest version N" for any version but 1.
  static Result<DirManifest, DirTransferError> decode_supported(std::span<const uint8_t> bytes);

  // {"version":1,"entries":[{"path":"a","kind":{"File":{"mode":0,"blob":[176,...]}}}]}
  std::string to_json() const;
};

// Stable sort by path compared as byte strings.
void sort_entries(std::vector<DirManifestEntry>& entries);

}  // namespace orv::dir
