// Per-user folders for default store locations.
//
// Resolved from the account database of the calling user, never from the
// environment, so a changed HOME cannot move where a process keeps its
// revocations or registries.
#pragma once

#include <filesystem>
#include <optional>

namespace orv {

// The user's home folder; none when the account has no usable entry.
std::optional<std::filesystem::path> user_home_dir();
// The user's local application-data folder: "<home>/.local/share".
std::optional<std::filesystem::path> user_local_data_dir();

}  // namespace orv
