// Replacing a file that holds secrets or access state, so that nobody but
// its owner can ever read or change it, and a crash leaves the old or the
// new content, never a mix.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/fs.h"

namespace orv::sdk {

// Through the temporary file `tmp` beside `path`: whatever is left at that
// name (a save killed before its rename) is removed, never followed, and the
// file is created anew with O_EXCL|O_NOFOLLOW (nothing planted at the name
// can catch the content) and mode 0600, set to exactly 0600 on its handle
// before the first byte; write, fsync, rename over `path`, fsync the
// directory. On failure before the rename the temporary file is removed and
// `path` is untouched.
Result<void, fs::FsError> replace_secret_file(const std::filesystem::path& path, std::string_view data,
                                              const std::filesystem::path& tmp);

// `path` with the extension of its file name (what follows its last dot,
// unless that dot is the name's first character) replaced by `extension`,
// or, without one, with "." and `extension` appended.
std::filesystem::path with_extension_replaced(const std::filesystem::path& path, std::string_view extension);

}  // namespace orv::sdk
