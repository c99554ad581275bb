// A fetched tree is built in a hidden sibling of its destination and swapped
// into place only when complete; the previous tree stays aside under a
// backup name until the new one is in place. Blocking calls: run them on
// the blocking pool.
//
// Before the swap every file and directory of the staging tree is flushed to
// stable storage, and the parent directory after it, so a crash never leaves
// a mix or truncated files under either name. The swap is two renames: a
// crash between them leaves no destination, the old tree whole under its
// backup name. Leftover staging and backup directories are not swept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "dir/dir_error.h"

namespace orv::dir {

inline constexpr int kUniqueNameAttempts = 8;

// Process-wide counter ^ rotl(wall-clock ns, 17) ^ rotl(pid, 43).
uint64_t unique_name_suffix();
// 16 lower-case hex digits, zero-padded.
std::string suffix_hex(uint64_t suffix);

struct DestinationParts {
  std::filesystem::path parent;  // "." for a single name
  std::string name;              // UTF-8, ill-formed sequences as U+FFFD
};
// Nothing when the last component is not a normal name ("/", ".", "..").
std::optional<DestinationParts> destination_parts(const std::filesystem::path& destination);

using SuffixSource = std::function<uint64_t()>;

// Creates the parent chain, then "." + name + ".fetch_" + suffix.
Result<std::filesystem::path, DirTransferError> create_staging_dir(const std::filesystem::path& parent,
                                                                   const std::string& name,
                                                                   const SuffixSource& suffix = unique_name_suffix);

// Flushes the staging tree, moves an existing destination aside, renames the
// staging directory into place, flushes the parent and removes the backup.
// On failure the destination is as it was and the staging tree is removed.
Result<void, DirTransferError> swap_into_place(const std::filesystem::path& destination,
                                               const std::filesystem::path& staging, const DestinationParts& parts,
                                               const SuffixSource& suffix = unique_name_suffix);

// Removes the staging tree; failures are ignored.
void remove_staging(const std::filesystem::path& staging) noexcept;

}  // namespace orv::dir
