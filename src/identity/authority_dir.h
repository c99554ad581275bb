// The node authority directory is a trust boundary: whoever controls it or
// any directory above it can swap the files underneath the node. Before any
// authority file is provisioned, read or replaced the directory must be shown
// to be controlled by trusted principals only.
//
// Trusted principals are the effective user and root. The directory must be
// owned by one of them and not writable by group or others; every existing
// ancestor must be owned by one of them; a key file must be owned by one of
// them and grant nothing to group or others. Missing directories are created
// 0700. Group bits also reflect a POSIX ACL's mask, so a named ACL entry that
// grants write shows up as group write.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "identity/authority_error.h"

namespace orv::identity {

class AuthorityDir {
 public:
  // Checks an existing directory (a symbolic link is refused), or creates a
  // missing one and its missing parents owner-only. Ancestors are checked
  // before and after creating. A directory that fails is left untouched.
  static Result<void, AuthorityError> secure(const std::filesystem::path& path);
};

// Every existing ancestor of `path`, from its nearest existing one (links
// resolved) up to but not including the root, must have a trusted owner.
Result<void, AuthorityError> check_ancestors(const std::filesystem::path& path);

// Checks an already-open key or inode file through its handle: trusted owner,
// no permission bits for group or others.
Result<void, AuthorityError> verify_audience_key_handle(int fd, const std::filesystem::path& path);

// Why an authority file that is not secret (the membership, the revocation
// floors, the state lock) cannot be trusted, or nothing: files do not take
// the directory's protection here as they inherit its ACL on Windows, so
// each must itself be owned by a trusted principal and writable by no one
// else; with `owner_only` (a lock, which anyone who can open it can hold)
// it must grant group and others nothing at all. `st` is the open file's.
std::optional<std::string> untrusted_file_reason(const struct stat& st, bool owner_only = false);

}  // namespace orv::identity
