/*
 * Runs the directory, ancestor and key file checks on real files in a temporary directory and
 * compares the refusals word for word. Fixtures are built with exact modes and, where ownership
 * matters, handed to another uid, which needs privileges; without them those tests skip. Several
 * cases also look at the disk afterwards, because a refusal must neither create nor alter
 * anything. Each test has its own fixture object and thus its own TempDir.
 */
#include "identity/authority_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "support/temp_dir.h"

namespace orv::identity {
namespace {

namespace stdfs = std::filesystem;
// The expected texts spell this uid out as 65534, so the constant and those strings have to change
// together. It must also differ from the uid running the tests, which would count as trusted.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a link would report its own mode and not its target's. A failed lstat is recorded
// without ending the test, and the zeroed struct then gives 0.
mode_t mode_of(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The umask can clear bits from mkdir's mode, so chmod sets the exact one, including the sticky
// bit of 01777. A failed ASSERT leaves only this helper, not the calling test.
void make_dir(const stdfs::path& p, mode_t mode) {
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// Ownership checks only mean something when the fixture belongs to someone else.
bool give_to_nobody(const stdfs::path& p) { return ::lchown(p.c_str(), kNobody, kNobody) == 0; }

// The full message that surrounds a refusal reason. It is written out here so that a change of
// wording on the other side shows up as a failure.
std::string untrusted_text(const stdfs::path& p, const std::string& reason) {
  return "authority directory " + p.string() + " is not a trusted local boundary: " + reason +
         "; it must be a directory owned by the current user and not group/other-writable (owner-only 0700) — "
         "refusing to provision or open authority state inside it";
}

class IdentityAuthorityDir : public ::testing::Test {
 protected:
  orv::testing::TempDir tmp;
};

TEST_F(IdentityAuthorityDir, ProvisionsMissingLevelsOwnerOnly) {
  mode_t old = ::umask(0);  // new directories must not depend on the umask
  stdfs::path dir = tmp / "a" / "b";
  auto r = AuthorityDir::secure(dir);
  ::umask(old);
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which may
  // return early.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The directory exists by now, so these two calls take the branch for existing directories; the
  // second also has its trailing slash trimmed.
  EXPECT_TRUE(AuthorityDir::secure(dir));
  EXPECT_TRUE(AuthorityDir::secure(dir.string() + "/"));
  // An empty path stays empty after trimming and is reported as ENOENT. The shown path is blank
  // too, hence the odd "at :" in the text.
  auto empty = AuthorityDir::secure("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "authority I/O at : authority directory: No such file or directory");
}

// A bare relative name has no parent of its own; it is still made, in the
// working directory, rather than reported as secured while it does not exist.
TEST_F(IdentityAuthorityDir, ABareRelativeNameIsCreatedInTheWorkingDirectory) {
  char* old = ::getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // The parent of "auth" is taken as ".", which ends the search for missing levels, so just "auth"
  // is created.
  auto r = AuthorityDir::secure("auth");
  struct stat st{};
  // Looked up by its full path and kept in a variable, so the working directory, shared by the
  // whole process, is restored before any result is asserted.
  int made = ::lstat((tmp / "auth").c_str(), &st);
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(made, 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(IdentityAuthorityDir, ModesOfAnExistingDirectory) {
  struct Case {
    mode_t mode;
    std::string reason;  // empty: passes
  };
  // The expected texts assume the fixtures carry the process's effective group.
  gid_t gid = ::getegid();
  const std::string tail = " — only the owner, SYSTEM, and Administrators are trusted";
  // Read access for others and a sticky bit pass; a write bit for group or others fails. In 01777
  // both write bits are set and the text names the group, which is tested first.
  std::vector<Case> cases = {
      {0700, ""},
      {0750, ""},
      {0755, ""},
      {01700, ""},
      {0770, "authority directory grants write access to untrusted principal group gid " + std::to_string(gid) +
                 " (mode 0770)" + tail},
      {0702, "authority directory grants write access to untrusted principal others (mode 0702)" + tail},
      {01777, "authority directory grants write access to untrusted principal group gid " + std::to_string(gid) +
                  " (mode 01777)" + tail},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per case, as make_dir fails on a directory that already exists.
    stdfs::path dir = tmp / ("d" + std::to_string(n++));
    make_dir(dir, c.mode);
    auto r = AuthorityDir::secure(dir);
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << std::oct << c.mode << " " << r.error().message;
    } else {
      ASSERT_FALSE(r) << std::oct << c.mode;
      EXPECT_EQ(r.error().kind, AuthorityErrorKind::UntrustedDirectory);
      EXPECT_EQ(r.error().reason, c.reason);
      EXPECT_EQ(r.error().message, untrusted_text(dir, c.reason));
    }
    EXPECT_EQ(mode_of(dir), c.mode) << "a checked directory is left as it was";
  }
}

TEST_F(IdentityAuthorityDir, UntrustedOwnerIsRefused) {
  stdfs::path dir = tmp / "theirs";
  // With 0700 the mode has nothing to object to, so the refusal can come only from the owner.
  make_dir(dir, 0700);
  if (!give_to_nobody(dir)) GTEST_SKIP() << "needs root to chown fixtures";
  auto r = AuthorityDir::secure(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason,
            "authority directory is owned by untrusted principal uid 65534 — the owner holds implicit WRITE_DAC and "
            "can re-grant itself access at any time, so a restrictive DACL is not sufficient. Only the current "
            "user, SYSTEM, and Administrators are trusted owners");
}

TEST_F(IdentityAuthorityDir, LinksAndFilesAreNotDirectories) {
  stdfs::path real = tmp / "real";
  make_dir(real, 0700);
  stdfs::path link = tmp / "link";
  // The link leads to a directory that would pass on its own, which shows that being a link is
  // enough to be refused.
  stdfs::create_directory_symlink(real, link);
  stdfs::path file = tmp / "file";
  ASSERT_TRUE(orv::fs::create_secret(file));
  for (const auto& p : {link, file}) {
    auto r = AuthorityDir::secure(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().reason, "path exists but is not a directory");
    EXPECT_EQ(r.error().kind, AuthorityErrorKind::UntrustedDirectory);
  }
  // A dangling link is no missing directory either: nothing is created through it.
  stdfs::path dangling = tmp / "dangling";
  // lstat finds the link itself, so secure() does not treat the path as missing and creation is
  // not attempted.
  stdfs::create_directory_symlink(tmp / "nowhere", dangling);
  EXPECT_EQ(AuthorityDir::secure(dangling).error().reason, "path exists but is not a directory");
  EXPECT_FALSE(stdfs::exists(tmp / "nowhere"));
}

TEST_F(IdentityAuthorityDir, TrailingDotComponentsDoNotHideALink) {
  stdfs::path real = tmp / "real";
  make_dir(real, 0700);
  stdfs::path link = tmp / "link";
  stdfs::create_directory_symlink(real, link);
  // Each suffix has to be trimmed back to the bare link name: "link/./." becomes "link/." and then
  // "link". Left in place, the dot would make lstat look at the link's target.
  for (const char* suffix : {"/.", "/./", "/./.", "//."}) {
    auto r = AuthorityDir::secure(link.string() + suffix);
    ASSERT_FALSE(r) << suffix;
    EXPECT_EQ(r.error().reason, "path exists but is not a directory") << suffix;
  }
  // The same suffix on a real directory passes, so the refusals above are due to the link and not
  // to the dot.
  EXPECT_TRUE(AuthorityDir::secure(real.string() + "/."));
}

// Whoever owns the directory holding a link can re-point it at any time, so
// that directory is as much a part of the path as the link's target.
TEST_F(IdentityAuthorityDir, DirectoriesHoldingLinksOnThePathAreAncestors) {
  stdfs::path real = tmp / "real";
  make_dir(real, 0700);
  stdfs::path theirs = tmp / "theirs";
  make_dir(theirs, 0755);
  stdfs::create_directory_symlink(real, theirs / "l");
  stdfs::path hop = tmp / "hop";
  make_dir(hop, 0755);
  // Two links in a row: hop/l2 leads to theirs/l, which leads to real. Both hop and real have a
  // trusted owner, so only following the first link to its target reveals the foreign directory
  // between them.
  stdfs::create_directory_symlink(theirs / "l", hop / "l2");
  make_dir(real / "existing", 0700);
  if (!give_to_nobody(theirs)) GTEST_SKIP() << "needs root to chown fixtures";
  // Uses the path as written, since the walk over the links reports it that way, not in canonical
  // form.
  std::string reason = "ancestor " + theirs.string() +
                       " is owned by untrusted principal uid 65534 — that owner holds implicit WRITE_DAC over the "
                       "component and can remove or replace the authority directory's entry through it, whatever "
                       "the authority directory's own ACL says";
  // "auth" is missing and goes through creation, while "existing" takes the branch for present
  // directories; both have to consult the ancestors.
  for (const stdfs::path& dir : {theirs / "l" / "auth", theirs / "l" / "existing", hop / "l2" / "auth"}) {
    auto r = AuthorityDir::secure(dir);
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().reason, reason) << dir;
  }
  EXPECT_FALSE(stdfs::exists(real / "auth")) << "nothing is created under a foreign-owned link";
  // Reached directly, the same directory passes, so the link's holder was the sole reason for
  // refusing it.
  EXPECT_TRUE(AuthorityDir::secure(real / "existing"));
}

TEST_F(IdentityAuthorityDir, UntrustedAncestorIsRefusedAndNothingIsCreated) {
  stdfs::path theirs = tmp / "theirs";
  make_dir(theirs, 0755);
  stdfs::path existing = theirs / "mine";
  // The directory itself has a trusted owner and mode 0700, leaving its parent as the only thing
  // to refuse.
  make_dir(existing, 0700);
  if (!give_to_nobody(theirs)) GTEST_SKIP() << "needs root to chown fixtures";
  // Canonical here, because the walk over the resolved path finds this ancestor first and names it
  // in that form.
  std::string reason = "ancestor " + stdfs::canonical(theirs).string() +
                       " is owned by untrusted principal uid 65534 — that owner holds implicit WRITE_DAC over the "
                       "component and can remove or replace the authority directory's entry through it, whatever "
                       "the authority directory's own ACL says";
  auto r = AuthorityDir::secure(existing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, reason);
  // Two levels are missing, so the search for an existing ancestor climbs past x to theirs. The
  // check runs before the first mkdir, so x must not appear.
  stdfs::path missing = theirs / "x" / "y";
  auto m = AuthorityDir::secure(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().reason, reason);
  EXPECT_FALSE(stdfs::exists(theirs / "x"));
  // Ancestors are found through links: the link's target is what is judged.
  stdfs::path via = tmp / "via";
  stdfs::create_directory_symlink(theirs, via);
  // The parent of via/mine is the link, which realpath turns into theirs; the reason is therefore
  // the same as without the link.
  EXPECT_EQ(check_ancestors(via / "mine").error().reason, reason);
}

TEST_F(IdentityAuthorityDir, KeyHandleChecks) {
  struct Case {
    mode_t mode;
    bool nobody;
    std::string reason;
  };
  gid_t gid = ::getegid();
  const std::string tail = "; the raw owner discovery key must be readable only by its owner, SYSTEM, and Administrators";
  // One bit at a time: read, write and execute are each enough to refuse. The row that needs chown
  // stands last, as its skip returns from the test and rows after it would not run.
  std::vector<Case> cases = {
      {0600, false, ""},
      {0400, false, ""},
      {0640, false, "grants access to untrusted principal group gid " + std::to_string(gid) + " (mode 0640)" + tail},
      {0620, false, "grants access to untrusted principal group gid " + std::to_string(gid) + " (mode 0620)" + tail},
      {0604, false, "grants access to untrusted principal others (mode 0604)" + tail},
      {0601, false, "grants access to untrusted principal others (mode 0601)" + tail},
      {0600, true,
       "owned by untrusted principal uid 65534 — the owner holds implicit WRITE_DAC and can re-grant itself read "
       "access at any time"},
  };
  int n = 0;
  for (const auto& c : cases) {
    stdfs::path key = tmp / ("key" + std::to_string(n++));
    auto created = orv::fs::create_secret(key);
    ASSERT_TRUE(created);
    // `created` owns the descriptor and stays in scope until the end of the iteration, so the
    // handle is open when it is checked.
    int fd = created->fd();
    ASSERT_EQ(::fchmod(fd, c.mode), 0);
    // Ownership changes through the name while the check uses the descriptor; both refer to the
    // same inode, so the new owner is seen.
    if (c.nobody && !give_to_nobody(key)) GTEST_SKIP() << "needs root to chown fixtures";
    auto r = verify_audience_key_handle(fd, key);
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << std::oct << c.mode;
    EXPECT_EQ(r.error().kind, AuthorityErrorKind::PermissiveAudienceKey);
    EXPECT_EQ(r.error().message, "owner audience key " + key.string() + " has a permissive ACL (" + c.reason +
                                     "); refusing to treat a possibly-disclosed audience key as installed");
  }
  // fstat fails on -1, which must be reported as an I/O error and not as a permissive key.
  auto bad = verify_audience_key_handle(-1, tmp / "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AuthorityErrorKind::Io);
  // rfind with position 0 is a prefix test; the system's error text after the prefix is left open.
  EXPECT_EQ(bad.error().message.rfind("authority I/O at " + (tmp / "k").string() +
                                          ": read audience key security descriptor (open handle): ",
                                      0),
            0u)
      << bad.error().message;
}

}  // namespace
}  // namespace orv::identity
