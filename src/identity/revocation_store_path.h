// Where operators record delegation revocations by default.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orv::identity {

inline constexpr std::string_view kUserStoreDirName = "orv-mesh";
inline constexpr std::string_view kRevocationStoreFileName = "delegation-revocations.json";

// "<local app-data>/orv-mesh/delegation-revocations.json", falling back to
// the home folder; none when neither resolves. Names the file only: nothing
// is created or read.
std::optional<std::filesystem::path> default_revocations_path();

}  // namespace orv::identity
