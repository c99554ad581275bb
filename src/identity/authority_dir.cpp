/*
 * Decides whether a directory, the path leading to it and the files in it are controlled by the
 * effective user or root alone. secure() trims the path, then either creates the missing levels or
 * judges the existing directory through an open handle; both routes go through check_ancestors().
 * That function walks the resolved path first and then the path as written, following each link it
 * meets. The file checks work on an already-open file's stat data, so no name is looked up again.
 * Failures carry the path as the caller gave it, while system calls use the trimmed one.
 */
#include "identity/authority_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fs.h"

namespace orv::identity {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNotADirectory = "path exists but is not a directory";

// Asks for the effective uid on each call, so a process that changes identity is judged by the one
// it has now.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string principal_uid(uid_t uid) { return "uid " + std::to_string(uid); }

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: a directory with
// st_mode 041777 prints as "01777". At most five digits result, so the buffer cannot overflow.
std::string mode_text(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string sys_error(int e) { return std::strerror(e); }

// Who a group- or other-writable mode lets write, as the refusals name it.
std::string write_principal(const struct stat& st) {
  // Meant for modes already known to have one of the two write bits. Group wins when both are set,
  // so 0777 is reported as the group's gid.
  return (st.st_mode & S_IWGRP) ? "group gid " + std::to_string(st.st_gid) : "others";
}

// A trailing separator or "." names the same directory; drop them so the
// last component is the directory's own name: lstat and O_NOFOLLOW judge only
// the last component, and "link/." would let them follow the link.
stdfs::path trimmed(const stdfs::path& p) {
  stdfs::path out = p;
  while (out.has_relative_path() && (!out.has_filename() || out.filename() == ".")) {
    stdfs::path parent = out.parent_path();
    // A lone "." has an empty parent and stays as it is; without this test it would turn into an
    // empty path, which secure() refuses.
    if (parent.empty() || parent == out) break;
    out = std::move(parent);
  }
  return out;
}

// The directory above `p`; "." for a relative single component.
stdfs::path parent_of(const stdfs::path& p) {
  stdfs::path parent = p.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

// Ends the upward walks. The "." case matters because parent_of(".") is "." again, so a relative
// path would otherwise loop forever.
bool is_top(const stdfs::path& p) { return p == p.root_path() || p == "."; }

Result<void, AuthorityError> untrusted_ancestor(const std::string& shown, const stdfs::path& comp, uid_t uid) {
  return fail(untrusted_directory(
      shown, "ancestor " + comp.string() + " is owned by untrusted principal " + principal_uid(uid) +
                 " — that owner holds implicit WRITE_DAC over the component and can remove or replace the "
                 "authority directory's entry through it, whatever the authority directory's own ACL says"));
}

// Links resolved one after another; more means a loop.
constexpr int kMaxLinkHops = 40;

// The canonical path alone hides the directories that hold the links on the
// way to it, and whoever owns one of those can re-point its link at any time.
// Walks the path as written and, through every link on it, the link's target.
Result<void, AuthorityError> check_link_holders(const stdfs::path& abs, const std::string& shown, int& hops) {
  // Stops at the root without judging it; the root is its own parent, so the walk would not end by
  // itself.
  for (stdfs::path comp = abs; comp != comp.root_path() && !comp.empty(); comp = comp.parent_path()) {
    struct stat st;
    if (::lstat(comp.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // The count is shared through the reference by all levels of the recursion, so the 41st link
      // fails with ELOOP. Without it, two links naming each other would recurse until the stack
      // ran out.
      if (++hops > kMaxLinkHops) return fail(authority_io(shown, "authority directory ancestor: " + sys_error(ELOOP)));
      std::error_code ec;
      stdfs::path target = stdfs::read_symlink(comp, ec);
      if (ec) return fail(authority_io(shown, "authority directory ancestor: " + ec.message()));
      // A relative target counts from the directory holding the link: /srv/l pointing to ../data/k
      // becomes /srv/../data/k.
      if (target.is_relative()) target = comp.parent_path() / target;
      // Judges the target and everything above it; the loop then goes on to the directory that
      // holds the link.
      if (auto ok = check_link_holders(target, shown, hops); !ok) return ok;
      continue;
    }
    if (!trusted_owner(st.st_uid)) return untrusted_ancestor(shown, comp, st.st_uid);
  }
  return {};
}

// Owner first, then mode. Reading by others is accepted, so 0755 passes, while 0770 and 0702 do
// not. The sticky bit is no excuse: 01777 is refused.
Result<void, AuthorityError> directory_checks(const struct stat& st, const std::string& path) {
  if (!trusted_owner(st.st_uid)) {
    return fail(untrusted_directory(
        path, "authority directory is owned by untrusted principal " + principal_uid(st.st_uid) +
                  " — the owner holds implicit WRITE_DAC and can re-grant itself access at any time, so a "
                  "restrictive DACL is not sufficient. Only the current user, SYSTEM, and Administrators are "
                  "trusted owners"));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return fail(untrusted_directory(path, "authority directory grants write access to untrusted principal " +
                                              write_principal(st) +
                                              " (mode " + mode_text(st.st_mode) +
                                              ") — only the owner, SYSTEM, and Administrators are trusted"));
  }
  return {};
}

Result<void, AuthorityError> provision(const stdfs::path& given, const stdfs::path& path) {
  // Must come before the first mkdir, so that nothing is created below an ancestor that is
  // refused.
  if (auto ok = check_ancestors(given); !ok) return ok;
  std::vector<stdfs::path> missing;
  // Collects the missing levels deepest first: with only /v present, /v/a/b gives /v/a/b, /v/a.
  // lstat makes a dangling link count as present, so it ends the search and is not replaced.
  for (stdfs::path cur = path; !is_top(cur); cur = parent_of(cur)) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) == 0) break;
    missing.push_back(cur);
  }
  // Reversed, because each parent has to exist before its child. A name that appeared since the
  // search makes mkdir fail with EEXIST, which is reported instead of adopting a directory made by
  // someone else.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) return fail(authority_io(given.string(), "authority directory: " + sys_error(errno)));
    // The umask may have taken owner bits away; set the mode on the directory
    // just made, not on whatever the name might point at by now.
    orv::fs::File dir(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), *it);
    if (!dir.is_open() || ::fchmod(dir.fd(), 0700) != 0) {
      return fail(authority_io(given.string(), "authority directory: " + sys_error(errno)));
    }
  }
  // Covers the parents just created, and catches an ancestor that changed hands during creation.
  return check_ancestors(given);
}

}  // namespace

std::optional<std::string> untrusted_file_reason(const struct stat& st, bool owner_only) {
  if (!trusted_owner(st.st_uid)) {
    return "refusing file owned by untrusted principal " + principal_uid(st.st_uid) +
           ": authority files must be owned by the current user or root";
  }
  // Tested before the write bits, so with owner_only a mode of 0660 gets this message, and even
  // 0640 or 0601 is refused. Without it, 0644 passes.
  if (owner_only && (st.st_mode & 077)) {
    return "refusing file that grants access to group or others (mode " + mode_text(st.st_mode) +
           "): anyone who can open a lock file can hold it, so it must be owner-only (0600)";
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return "refusing file that grants write access to untrusted principal " + write_principal(st) + " (mode " +
           mode_text(st.st_mode) + "): only the owner may write authority files";
  }
  return std::nullopt;
}

Result<void, AuthorityError> AuthorityDir::secure(const stdfs::path& given) {
  const std::string shown = given.string();
  const stdfs::path path = trimmed(given);
  if (path.empty()) return fail(authority_io(shown, "authority directory: " + sys_error(ENOENT)));
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0) {
    // Only ENOENT means the directory is missing. Other errors, such as a denied search, must not
    // lead to creating anything.
    if (errno != ENOENT) return fail(authority_io(shown, "authority directory: " + sys_error(errno)));
    return provision(given, path);
  }
  // lstat does not follow links, so a link fails here even if it leads to a directory.
  if (!S_ISDIR(lst.st_mode)) return fail(untrusted_directory(shown, std::string(kNotADirectory)));
  if (auto ok = check_ancestors(given); !ok) return ok;

  // Judge the directory through a handle, so a name swapped after lstat is
  // either refused by O_NOFOLLOW or is the very inode that was checked.
  orv::fs::File dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), path);
  if (!dir.is_open()) {
    // Saved at once, since later calls may overwrite errno.
    int e = errno;
    // Opening a link with these flags can give either code, so both map to the refusal used for a
    // non-directory.
    if (e == ELOOP || e == ENOTDIR) return fail(untrusted_directory(shown, std::string(kNotADirectory)));
    return fail(authority_io(shown, "read authority directory security descriptor: " + sys_error(e)));
  }
  struct stat st;
  if (::fstat(dir.fd(), &st) != 0) {
    return fail(authority_io(shown, "read authority directory security descriptor: " + sys_error(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(untrusted_directory(shown, std::string(kNotADirectory)));
  return directory_checks(st, shown);
}

// Needs both walks: the first judges the real directories, the second those that merely hold a
// link on the way. The directory named by `given` is not judged here, only what lies above it.
Result<void, AuthorityError> check_ancestors(const stdfs::path& given) {
  const std::string shown = given.string();
  stdfs::path nearest;
  for (stdfs::path cur = parent_of(trimmed(given));; cur = parent_of(cur)) {
    struct stat st;
    // stat follows links, so the nearest ancestor may itself be a link to a directory.
    if (::stat(cur.c_str(), &st) == 0) {
      nearest = cur;
      break;
    }
    if (is_top(cur)) return {};
  }
  // realpath allocates the result, which is copied into a path before being freed.
  char* real = ::realpath(nearest.c_str(), nullptr);
  if (!real) return fail(authority_io(shown, "authority directory ancestor: " + sys_error(errno)));
  stdfs::path canonical(real);
  std::free(real);
  for (stdfs::path comp = canonical; comp != comp.root_path() && !comp.empty(); comp = comp.parent_path()) {
    struct stat st;
    if (::stat(comp.c_str(), &st) != 0) continue;
    if (!trusted_owner(st.st_uid)) return untrusted_ancestor(shown, comp, st.st_uid);
  }
  std::error_code ec;
  // Makes the path absolute without resolving links, which the second walk has to see. A "."
  // becomes the working directory, whose parents are then judged too.
  stdfs::path written = stdfs::absolute(nearest, ec);
  if (ec) return fail(authority_io(shown, "authority directory ancestor: " + ec.message()));
  int hops = 0;
  return check_link_holders(written, shown, hops);
}

// The descriptor stays open and remains the caller's; `path` serves only to name the file in
// errors.
Result<void, AuthorityError> verify_audience_key_handle(int fd, const stdfs::path& path) {
  const std::string shown = path.string();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return fail(authority_io(shown, "read audience key security descriptor (open handle): " + sys_error(errno)));
  }
  if (!trusted_owner(st.st_uid)) {
    return fail(permissive_audience_key(shown, "owned by untrusted principal " + principal_uid(st.st_uid) +
                                                   " — the owner holds implicit WRITE_DAC and can re-grant itself "
                                                   "read access at any time"));
  }
  // Any of the six group and other bits is enough, so 0604 and even 0601 fail, while 0600 and 0400
  // pass.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    std::string who = (st.st_mode & S_IRWXG) ? "group gid " + std::to_string(st.st_gid) : "others";
    return fail(permissive_audience_key(shown, "grants access to untrusted principal " + who + " (mode " +
                                                   mode_text(st.st_mode) +
                                                   "); the raw owner discovery key must be readable only by its "
                                                   "owner, SYSTEM, and Administrators"));
  }
  return {};
}

}  // namespace orv::identity
