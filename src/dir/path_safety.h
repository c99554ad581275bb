// Path checks for manifests received from another node: nothing in them is
// trusted. Every entry path must stay strictly below the directory being
// built, and no link may point outside the tree, sit below another link or
// let its target pass through another link. Pure text work; no file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dir/dir_error.h"

namespace orv::dir {

// Whose rules split a path: "/" only, or "/" and "\" with drive and
// double-backslash prefixes. Host is the one this build runs on.
enum class PathSyntax : uint8_t { Posix, Windows };
inline constexpr PathSyntax kHostSyntax = PathSyntax::Posix;

enum class ComponentKind : uint8_t { Prefix, Root, CurDir, ParentDir, Normal };

struct PathComponent {
  ComponentKind kind;
  std::string_view text;  // a slice of the parsed path
  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// Splits `path` into components: empty segments vanish, "." counts only as
// the first segment of a path without root, ".." always counts.
std::vector<PathComponent> path_components(std::string_view path, PathSyntax syntax = kHostSyntax);

// True for a path with a root (and, on Windows, a prefix as well).
bool is_absolute_path(std::string_view path, PathSyntax syntax = kHostSyntax);

// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// UTF-8 (ill-formed sequences as U+FFFD) brought to canonical decomposition.
std::string normalize_component(std::string_view name);

// `root` extended by each normal component of `rel`; any other component,
// an empty `rel` or one holding a NUL byte is UnsafePath carrying `rel`.
Result<std::filesystem::path, DirTransferError> safe_join_manifest_path(const std::filesystem::path& root,
                                                                        std::string_view rel,
                                                                        PathSyntax syntax = kHostSyntax);

// The normal components as normalized text, "." skipped; nothing when the
// path has a prefix, a root, ".." or a NUL byte.
std::optional<std::vector<std::string>> normalized_components(std::string_view path,
                                                              PathSyntax syntax = kHostSyntax);

// The normalized component lists of every link of a manifest.
using LinkSet = std::set<std::vector<std::string>>;

// Whether a link at `link_path` with `target` may be created among `links`.
// A NUL byte in either is refused like an escape.
Result<void, DirTransferError> check_symlink_entry(std::string_view link_path, std::string_view target,
                                                   const LinkSet& links, PathSyntax syntax = kHostSyntax);

}  // namespace orv::dir
