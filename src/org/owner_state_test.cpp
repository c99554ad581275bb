/*
 * Runs the owner state loader, the membership validation and the audience secret reader on real
 * files in a temporary directory. The fixture provisions a valid authority directory before each
 * test, and a test then damages one thing and compares the error, often word for word. Modes,
 * owners and renames are applied to the file system itself, so the tests that give files to
 * another user need the privilege to do so. The key-opened hook is shared by the process and is
 * cleared after each test.
 */
#include "org/owner_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::org {
namespace {

namespace stdfs = std::filesystem;
using testing::kNow;
using AdoptionKind = OrgAdoptionErrorKind;

class OwnerStateFiles : public ::testing::Test {
 protected:
  void SetUp() override { testing::provision_authority(dir, org, node.id()); }
  // Hooks set by the tests capture the fixture by reference, so one left behind would run in a
  // later test on a destroyed object.
  void TearDown() override { org::testing::set_key_opened_hook(nullptr); }

  // Declared before `dir`, which is built from it; members are initialised in the order of
  // declaration.
  orv::testing::TempDir tmp;
  stdfs::path dir = tmp / "authority";
  testing::TestOrg org;
  testing::TestMember node;

  Result<std::shared_ptr<const OrgOwnerState>, OrgAdoptionError> load() {
    return OrgOwnerState::load(dir.string(), node.id());
  }
  // Folds success and failure into one string, so an unexpected success shows up as "loaded" in a
  // failed comparison.
  std::string error() {
    auto r = load();
    return r ? std::string("loaded") : r.error().message;
  }
  // The declared org is this fixture's org whatever certificate is passed; without a skew the
  // optional field is not given a value.
  void membership(const OrgCert& cert, std::optional<uint64_t> skew = {}) {
    testing::write_file(dir / "owner-membership.json", testing::membership_json(org.id(), cert, skew));
  }
};

TEST_F(OwnerStateFiles, LoadsAValidDirectory) {
  auto state = load();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ((*state)->owner_org(), org.id());
  EXPECT_EQ((*state)->owner_cert().member, node.id());
  EXPECT_EQ((*state)->skew_secs(), 0u);
  // The provisioned key file is filled with 0x21 after its version byte, so both fields read back
  // as that byte.
  Digest32 fill;
  fill.fill(0x21);
  EXPECT_EQ((*state)->audience.discovery_id, fill);
  EXPECT_EQ((*state)->audience.sealing_key.array(), fill);
  ASSERT_TRUE((*state)->revocation);
  // Opening the revocation store leaves its lock file beside the state file.
  EXPECT_TRUE(stdfs::exists(dir / "revocation-state.json.lock"));
}

TEST_F(OwnerStateFiles, MissingFilesAndDirectory) {
  stdfs::remove(dir / "owner-membership.json");
  EXPECT_EQ(error(), "authority file missing: " + (dir / "owner-membership.json").string() +
                         "; run `orv node adopt` to provision");
  // Neither level of this path exists. Loading creates it and then fails on the missing
  // membership, which shows that the directory is secured before any file is read.
  const stdfs::path fresh = tmp / "new" / "authority";
  auto r = OrgOwnerState::load(fresh.string(), node.id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdoptionKind::AuthorityFileMissing);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The new directory is open to its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Provisioning again restores the file removed before, so the next error has one cause.
  testing::provision_authority(dir, org, node.id());
  stdfs::remove(dir / "owner-audience.key");
  EXPECT_EQ(error(), "authority file missing: " + (dir / "owner-audience.key").string() +
                         "; run `orv node adopt` to provision");
  testing::provision_authority(dir, org, node.id());
  // A missing state file is an error of its own and is not read as an empty set of floors, which
  // would forget earlier revocations.
  stdfs::remove(dir / "revocation-state.json");
  EXPECT_EQ(error(), "revocation state file missing at " + (dir / "revocation-state.json").string() +
                         "; refusing to start with implicitly empty floors — run `orv node adopt` to provision");
}

TEST_F(OwnerStateFiles, RelativeDirectoryIsMadeAbsolute) {
  // The working directory belongs to the whole process, so it is put back before the assertion can
  // leave the test early.
  stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(tmp.path());
  auto r = OrgOwnerState::load("authority", node.id());
  stdfs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message;
  // The canonical form is compared because the temporary directory may be reached through a
  // symlink, which the working directory resolves.
  EXPECT_EQ((*r)->revocation->backing_path(), stdfs::canonical(dir) / "revocation-state.json");
}

TEST_F(OwnerStateFiles, MembershipFileErrors) {
  const std::string path = (dir / "owner-membership.json").string();
  // 156 certificate bytes give 312 hex digits, and the columns expected below count on that
  // length.
  const std::string cert_hex = hex::encode(org.cert(node.id()).encode());
  // The columns follow from the text. In the first case the certificate's closing quote is
  // character 419 and the comma 420, so the name "x" with its quotes ends at 423. Cutting one hex
  // digit leaves an odd count and moves the closing quote to 418; cutting two leaves whole bytes
  // but too few of them, with the quote at 417.
  struct Case {
    std::string json;
    std::string detail;
  } cases[] = {
      {"{\"version\":1,\"owner_org\":\"" + org.id().to_hex() + "\",\"owner_cert\":\"" + cert_hex + "\",\"x\":1}",
       "unknown field `x`, expected one of `version`, `owner_org`, `owner_cert`, `verification_skew_secs` at line 1 "
       "column 423"},
      {"{\"version\":1,\"owner_org\":\"" + org.id().to_hex() + "\",\"owner_cert\":\"" + cert_hex.substr(1) + "\"}",
       "Odd number of digits at line 1 column 418"},
      {"{\"version\":1,\"owner_org\":\"" + org.id().to_hex() + "\",\"owner_cert\":\"" + cert_hex.substr(2) + "\"}",
       "invalid wire format at line 1 column 417"},
      {"{\"version\":1,\"owner_org\":\"00\",\"owner_cert\":\"" + cert_hex + "\"}",
       "org_id must be 32 bytes at line 1 column 29"},
      {"[1,\"" + org.id().to_hex() + "\"]",
       "invalid length 2, expected struct NodeAuthorityConfig with 4 elements at line 1 column 70"},
      {"[1,\"" + org.id().to_hex() + "\",\"" + cert_hex + "\",0,0]", "trailing characters at line 1 column 388"},
      {"{\"version\":1,\"version\":1,\"owner_org\":\"" + org.id().to_hex() + "\",\"owner_cert\":\"" + cert_hex + "\"}",
       "duplicate field `version` at line 1 column 22"},
      {"{\"version\":1,\"owner_cert\":\"" + cert_hex + "\"}", "missing field `owner_org` at line 1 column 341"},
      {"{\"version\":1,\"owner_org\":\"" + org.id().to_hex().substr(2) + "zz\",\"owner_cert\":\"" + cert_hex + "\"}",
       "Invalid character 'z' at position 62 at line 1 column 91"},
      {"{\"version\":1,\"owner_org\":\"" + org.id().to_hex() + "\",\"owner_cert\":\"" + cert_hex + "\"} x",
       "trailing characters at line 1 column 422"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "owner-membership.json", c.json);
    EXPECT_EQ(error(), "authority file corrupt: " + path + " (" + c.detail + ")") << c.json;
  }
  // The array form may omit its fourth value, and the skew then defaults to 0.
  testing::write_file(dir / "owner-membership.json",
                      "[1,\"" + org.id().to_hex() + "\",\"" + cert_hex + "\"]");
  EXPECT_EQ(error(), "loaded");
  // The record itself decodes, so the refusal comes from the version test in the loader, which
  // names the full path.
  testing::write_file(dir / "owner-membership.json",
                      "{\"version\":2,\"owner_org\":\"" + org.id().to_hex() + "\",\"owner_cert\":\"" + cert_hex + "\"}");
  EXPECT_EQ(error(), "authority file " + path + " has unsupported version 2");
}

TEST_F(OwnerStateFiles, SkewLimits) {
  // The limit itself is accepted, and one second more is refused although the certificate would
  // pass the clock.
  membership(org.cert(node.id()), 300);
  EXPECT_EQ(error(), "loaded");
  membership(org.cert(node.id()), 301);
  EXPECT_EQ(error(), "owner certificate invalid: clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS");
}

TEST_F(OwnerStateFiles, MembershipValidation) {
  // With a window of 1000 to 2000 and a skew of 60, the first accepted second is 940 and the last
  // is 2059.
  NodeAuthorityConfig c{1, org.id(), org.cert(node.id(), 3, 1000, 2000), 60};
  FloorsMap none;
  // The lambda captures `c` by reference, so later changes to its certificate take effect in the
  // next call.
  auto check = [&](uint64_t now) {
    auto r = OwnerMembership::validate_at(c, node.id(), none, now);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(check(940), "ok");
  EXPECT_EQ(check(939), "owner certificate invalid: certificate not yet valid");
  EXPECT_EQ(check(2059), "ok");
  EXPECT_EQ(check(2060), "owner certificate invalid: certificate expired");
  // The longest allowed window passes, and one second more fails. The clock plays no part, since
  // 1500 lies inside both.
  c.owner_cert = org.cert(node.id(), 3, 1000, 1000 + MAX_ORG_CERT_TTL_SECS);
  EXPECT_EQ(check(1500), "ok");
  c.owner_cert = org.cert(node.id(), 3, 1000, 1001 + MAX_ORG_CERT_TTL_SECS);
  EXPECT_EQ(check(1500), "owner certificate invalid: certificate validity window exceeds MAX_ORG_CERT_TTL_SECS");
  c.owner_cert = org.cert(node.id(), 3, 1000, 2000);
  // A floor equal to generation 3 still accepts the certificate; 4 refuses it.
  FloorsMap floors{{floor_key(org.id(), node.id()), 3}};
  EXPECT_TRUE(OwnerMembership::validate_at(c, node.id(), floors, 1500));
  floors[floor_key(org.id(), node.id())] = 4;
  EXPECT_EQ(OwnerMembership::validate_at(c, node.id(), floors, 1500).error().message,
            "owner certificate generation 3 is below the persisted revocation floor 4");
  // This floor is higher than the generation but filed under another entity of the same org, so it
  // must not apply.
  FloorsMap other_member{{floor_key(org.id(), org.key->entity_id()), 9}};
  EXPECT_TRUE(OwnerMembership::validate_at(c, node.id(), other_member, 1500));
  testing::TestOrg other;
  // The certificate is valid in itself, but the declared org is another one; that comparison comes
  // before the node and the signature are looked at.
  NodeAuthorityConfig mismatch{1, other.id(), c.owner_cert, 0};
  EXPECT_EQ(OwnerMembership::validate_at(mismatch, node.id(), none, 1500).error().message,
            "owner-membership.json declares org " + other.id().to_hex() + " but its certificate was issued by " +
                org.id().to_hex());
  // Here the certificate is fine and the node is the wrong one. The message shows the first 8
  // bytes of both ids, not the full values.
  testing::TestMember stranger;
  EXPECT_EQ(OwnerMembership::validate_at(c, stranger.id(), none, 1500).error().message,
            "owner certificate names " + hex::encode(std::span<const uint8_t>(node.id().data(), 8)) + "..., but this node is " +
                hex::encode(std::span<const uint8_t>(stranger.id().data(), 8)) + "...");
}

TEST_F(OwnerStateFiles, GenerationAgainstPersistedFloor) {
  // The provisioned certificate has generation 1, so a floor of 2 read from disk revokes it. This
  // covers the way from the store to the validation, which the direct calls above do not.
  testing::write_file(dir / "revocation-state.json",
                      "{\"version\":1,\"floors\":[" + testing::floor_entry(org.id(), node.id(), 2) + "]}");
  EXPECT_EQ(error(), "owner certificate generation 1 is below the persisted revocation floor 2");
}

TEST_F(OwnerStateFiles, AudienceKeyFile) {
  const std::string key = (dir / "owner-audience.key").string();
  // One byte short and one byte long are both refused. The short length is what was read, and 98
  // is also the most the bounded read returns.
  testing::write_file(dir / "owner-audience.key", testing::audience_key_file(2, 0x21, 96));
  EXPECT_EQ(error(), "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 96)");
  testing::write_file(dir / "owner-audience.key", testing::audience_key_file(2, 0x21, 98));
  EXPECT_EQ(error(), "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 98)");
  // However long the file, the text names its true length.
  testing::write_file(dir / "owner-audience.key", testing::audience_key_file(2, 0x21, (size_t(2) << 20) + 1));
  // Two mebibytes plus one byte make 2097153, taken from the open handle.
  EXPECT_EQ(error(), "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 2097153)");
  // A sparse gigabyte is refused by its length, not read into memory.
  stdfs::resize_file(dir / "owner-audience.key", size_t(1) << 30);
  EXPECT_EQ(error(), "authority file corrupt: owner-audience.key (expected exactly 97 bytes, found 1073741824)");
  // The length is right here, so the version byte decides; version 1 belongs to the audience
  // secret format.
  testing::write_file(dir / "owner-audience.key", testing::audience_key_file(1));
  EXPECT_EQ(error(), "authority file owner-audience.key has unsupported version 1");
  // The content is valid, so the mode alone causes the refusal.
  testing::write_file(dir / "owner-audience.key", testing::audience_key_file(), 0644);
  EXPECT_EQ(error(), "owner audience key " + key +
                         " has permissive mode 0o644 (group/other readable); tighten to 0600 — refusing to treat a "
                         "possibly-disclosed audience key as installed");
  testing::write_file(dir / "owner-audience.key", testing::audience_key_file(), 0600);
  // Changing the owner needs privilege; without it the assertion ends the test here. The mode
  // stays 0600, which leaves ownership as the one fault.
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  auto owned = load();
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().kind, AdoptionKind::AudienceKeyPermissiveAcl);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
  // the rest of the message is left open.
  EXPECT_EQ(owned.error().message.rfind("owner audience key " + key + " has a permissive ACL (owned by untrusted "
                                        "principal uid 65534",
                                        0),
            0u)
      << owned.error().message;
}

// The membership, the floors and the state lock are not secret, but the
// node's trust rests on them: one that another user owns or may write (a
// floors file emptied by anyone un-revokes a certificate; a lock anyone may
// open, anyone may hold for good) is refused, not used.
TEST_F(OwnerStateFiles, FilesTheTrustRestsOnMustBeTheOwnersAlone) {
  // The load must come first, because the lock cases below change the mode of a file that it
  // creates.
  ASSERT_TRUE(load());  // makes the sidecar
  const std::string others_write = "refusing file that grants write access to untrusted principal others (mode 0646)";
  const std::string foreign = "refusing file owned by untrusted principal uid 65534";
  const std::string lock_open = "state lock: refusing file that grants access to group or others (mode 0644)";
  // The membership and the state file are refused for write access by others, while the lock is
  // refused for read access too, as 0644 and 0604 show. The group cases match a part of the text,
  // since the gid depends on who runs the test. The rows with a changed owner use an acceptable
  // mode, so ownership is their one fault.
  struct Case {
    std::string file;
    mode_t mode;
    bool chown_away;
    std::string reason;
  } cases[] = {
      {"owner-membership.json", 0646, false, others_write},
      {"owner-membership.json", 0620, false, "grants write access to untrusted principal group gid"},
      {"owner-membership.json", 0644, true, foreign},
      {"revocation-state.json", 0646, false, others_write},
      {"revocation-state.json", 0660, false, "grants write access to untrusted principal group gid"},
      {"revocation-state.json", 0600, true, foreign},
      {"revocation-state.json.lock", 0644, false, lock_open},
      {"revocation-state.json.lock", 0604, false, "(mode 0604)"},
      {"revocation-state.json.lock", 0600, true, foreign},
  };
  for (const auto& c : cases) {
    const stdfs::path path = dir / c.file;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.file;
    if (c.chown_away) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << c.file;
    }
    // Loaded once and kept, so both searches below judge the same message.
    const std::string e = error();
    EXPECT_NE(e.find(c.reason), std::string::npos) << c.file << " " << std::oct << c.mode << ": " << e;
    // A fault in the lock is reported with the path of the state file. That path is also the
    // beginning of the lock's own, so the search accepts either.
    EXPECT_NE(e.find((dir / (c.file == "owner-membership.json" ? c.file : "revocation-state.json")).string()),
              std::string::npos)
        << e;
    // Owner and mode are restored after each case, and the load that follows proves it, so no
    // fault carries over to the next row.
    ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.file == "owner-membership.json" ? 0644 : 0600), 0);
    ASSERT_TRUE(load()) << c.file;
  }
}

TEST_F(OwnerStateFiles, UntrustedDirectoryIsRefused) {
  // The files inside keep their owner and modes, so the directory alone causes the refusal.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdoptionKind::UntrustedAuthorityDirectory);
  EXPECT_NE(r.error().message.find("is not a trusted local boundary"), std::string::npos);
}

// The key is judged and read through the handle opened first: swapping the
// name afterwards changes neither the verdict nor the bytes.
TEST_F(OwnerStateFiles, KeyIsCheckedAndReadThroughItsOpenHandle) {
  // The planted file differs in content and in mode. If the loader went back to the name, it would
  // either refuse 0644 or return 0x99.
  testing::write_file(tmp / "planted.key", testing::audience_key_file(2, 0x99), 0644);
  // The rename replaces the name while the opened file lives on behind its handle. It also uses up
  // the planted file, so each hook serves a single load.
  org::testing::set_key_opened_hook([&](const stdfs::path& p) { stdfs::rename(tmp / "planted.key", p); });
  auto state = load();
  ASSERT_TRUE(state) << state.error().message;
  Digest32 original;
  original.fill(0x21);
  EXPECT_EQ((*state)->audience.discovery_id, original);

  // Now the other way round: the file opened first is readable by all, and a proper one takes its
  // name before the check. Passing would mean that the name was judged.
  testing::write_file(dir / "owner-audience.key", testing::audience_key_file(), 0644);
  testing::write_file(tmp / "good.key", testing::audience_key_file(2, 0x55), 0600);
  org::testing::set_key_opened_hook([&](const stdfs::path& p) { stdfs::rename(tmp / "good.key", p); });
  auto refused = load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AdoptionKind::AudienceKeyPermissiveMode);
}

TEST_F(OwnerStateFiles, AudienceSecretFiles) {
  // Each call rewrites the same path, so `p` below stays correct for the later cases, but just one
  // variant exists at a time.
  auto secret_file = [&](std::string bytes, mode_t mode = 0600) {
    testing::write_file(tmp / "secret.bin", bytes, mode);
    return (tmp / "secret.bin").string();
  };
  auto read = [&](const std::string& p) {
    auto r = AudienceSecret::read(p);
    return r ? std::string("ok") : r.error().message;
  };
  // One filler byte in all three fields makes the expected values simple; byte 0 is then set to
  // the version.
  std::string good(97, '\x07');
  good[0] = 1;
  auto p = secret_file(good);
  auto ok = AudienceSecret::read(p);
  ASSERT_TRUE(ok);
  Digest32 sevens;
  sevens.fill(7);
  EXPECT_EQ(ok->grant_id, sevens);
  EXPECT_EQ(ok->discovery_id, sevens);
  EXPECT_EQ(ok->sealing_key.array(), sevens);
  std::string zero_grant = good;
  // Clears bytes 1 to 32, the grant id, and leaves the other fields filled.
  std::fill(zero_grant.begin() + 1, zero_grant.begin() + 33, '\0');
  EXPECT_EQ(read(secret_file(zero_grant)), "authority file corrupt: " + p + " (audience secret failed to decode)");
  std::string v2 = good;
  v2[0] = 2;
  EXPECT_EQ(read(secret_file(v2)), "authority file corrupt: " + p + " (audience secret failed to decode)");
  // 98 bytes: the first 97 fill the buffer, and the probe finds the one left.
  EXPECT_EQ(read(secret_file(good + "x")),
            "authority file corrupt: " + p + " (audience secret has trailing bytes after 97)");
  // The first read yields 10 bytes and the next one 0, so the text speaks of an unfilled buffer
  // and not of a system error.
  EXPECT_EQ(read(secret_file(good.substr(0, 10))),
            "authority I/O at " + p + ": audience secret is shorter than 97 bytes: failed to fill whole buffer");
  // The group may read this file; the mode is checked before the content, which is valid here.
  EXPECT_EQ(read(secret_file(good, 0640)).rfind("owner audience key " + p + " has permissive mode 0o640", 0), 0u);
  // The end of the message comes from the failed open, so the test compares the start alone.
  EXPECT_EQ(read((tmp / "missing").string()).rfind("authority I/O at " + (tmp / "missing").string() +
                                                     ": open audience secret: ",
                                                 0),
            0u);
  // The link points to a file in the same directory, and the refusal comes from the open itself,
  // before the target's mode or content matters.
  stdfs::create_symlink(p, tmp / "link.bin");
  EXPECT_EQ(read((tmp / "link.bin").string()),
            "authority I/O at " + (tmp / "link.bin").string() +
                ": open audience secret: refusing symlink: authority files must be regular files");
}

}  // namespace
}  // namespace orv::org
