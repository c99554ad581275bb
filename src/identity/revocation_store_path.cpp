/*
 * Joins the store's folder and file name onto the local data folder, or the home folder as second
 * choice.
 */
#include "identity/revocation_store_path.h"

#include "common/user_dirs.h"

namespace orv::identity {

std::optional<std::filesystem::path> default_revocations_path() {
  auto base = user_local_data_dir();
  if (!base) base = user_home_dir();
  if (!base) return std::nullopt;
  return *base / kUserStoreDirName / kRevocationStoreFileName;
}

}  // namespace orv::identity
