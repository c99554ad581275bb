/*
 * Exercises the enrollment file from its exact text down to what survives a killed writer,
 * together with the secret-file replacement it saves through. The fixtures build records from
 * fixed seeds, and the tests then work on real files in a temporary directory, with real modes,
 * owners, links and FIFOs. The ownership case hands a file to another uid, so it needs the
 * privilege to chown. Process-wide settings such as the umask, the open hook and injected faults
 * are put back within the test that changes them. The last test forks writers, kills them and
 * compares what they acknowledged over a pipe with what is on disk.
 */
#include "sdk/device_enrollment.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "common/hex.h"
#include "identity/entity_keypair.h"
#include "sdk/crash_test_support.h"
#include "sdk/device_registry.h"
#include "sdk/secret_file.h"
#include "support/temp_dir.h"

namespace orv::sdk {
namespace {

namespace stdfs = std::filesystem;
using orv::testing::TempDir;

// A seed of one repeated byte gives the same keys on each run, so a record can be built twice and
// compared.
identity::EntityKeypair keypair(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
}

// A consistent record: the grant names the device of keypair(2), and device_seed is filled with
// the same 2. Tests pass different enrolled_at values to tell one record from another after a
// load.
DeviceEnrollmentFile sample(uint64_t enrolled_at = 1'700'000'000) {
  auto root = keypair(1);
  auto device = keypair(2);
  auto chain = identity::DelegationChain::issue_gateway_grant(root, 0, device.entity_id(), 3600, 4, enrolled_at);
  DeviceEnrollmentFile f{.chain = *chain, .rendezvous = "127.0.0.1:4000|" + std::string(64, 'a') + "|7",
                         .enrolled_at = enrolled_at};
  f.device_seed.fill(2);
  return f;
}

std::string read_text_file(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The mode is set by chmod after the write, because the stream creates files under the umask and
// leaves the mode of an existing file as it was.
void write_text_file(const stdfs::path& p, const std::string& text, mode_t mode = 0600) {
  std::ofstream(p, std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}
// Counts the names in a directory; tests use it to show that a save left no temporary file beside
// the target.
size_t entries(const stdfs::path& dir) {
  return static_cast<size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

TEST(DeviceEnrollmentFileTest, WrittenFormAndRoundTrip) {
  TempDir dir;
  const auto f = sample();
  const std::string chain_hex = hex::encode(f.chain.to_bytes());
  // The 64 zeros are replaced as a whole by the seed's hex, so the expected text holds the plain
  // hex. The layout is spelled out by hand, so a change of indent, member order or final newline
  // fails here.
  EXPECT_EQ(device_enrollment_text(f), "{\n  \"device_seed\": \"" + std::string(64, '0').replace(0, 64, hex::encode(f.device_seed)) +
                                           "\",\n  \"chain\": \"" + chain_hex + "\",\n  \"rendezvous\": \"" +
                                           f.rendezvous + "\",\n  \"enrolled_at\": 1700000000\n}");
  // 170 bytes at two hex digits each give 340 characters, with no 0x in front.
  EXPECT_EQ(chain_hex.size(), 2u * (1 + 169));
  // Neither parent exists yet, so the save has to create both levels.
  const auto p = dir / "sub" / "deeper" / "enrollment.json";
  ASSERT_TRUE(save_device_enrollment(p.string(), f));
  EXPECT_EQ(entries(p.parent_path()), 1u) << "no temporary file remains";
  auto loaded = load_device_enrollment(p.string());
  // The message runs in two failing cases, an error or an empty optional, and error() may be read
  // in the first alone.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message);
  EXPECT_EQ((*loaded)->device_seed, f.device_seed);
  EXPECT_EQ((*loaded)->chain, f.chain);
  EXPECT_EQ((*loaded)->rendezvous, f.rendezvous);
  EXPECT_EQ((*loaded)->enrolled_at, f.enrolled_at);
}

TEST(DeviceEnrollmentFileTest, ReadFormTable) {
  const auto f = sample();
  const std::string seed = hex::encode(f.device_seed);
  const std::string chain = hex::encode(f.chain.to_bytes());
  // Builds a compact object with a hole before enrolled_at, where a case can put an unknown member
  // or a second copy of a known one.
  auto doc = [](const std::string& s, const std::string& c, const std::string& extra = "") {
    return "{\"device_seed\":\"" + s + "\",\"chain\":\"" + c + "\",\"rendezvous\":\"r\"" + extra +
           ",\"enrolled_at\":5}";
  };
  std::string upper = seed;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Expected errors are given as prefixes, since the column at the end depends on the length of
  // the document. One digit off the chain leaves an odd count and is a hex error, while two digits
  // off leave whole bytes and fail in the chain parser. A capital 0X is not stripped as a prefix,
  // so its X counts as a bad digit.
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {doc(seed, chain), ""},
      {doc("0x" + upper, "0x" + chain), ""},
      {doc(seed, chain, ",\"extra\":[1,2]"), ""},
      {"[\"" + seed + "\",\"" + chain + "\",\"r\",5]", ""},
      {"[\"" + seed + "\",\"" + chain + "\",\"r\"]",
       "invalid length 3, expected struct DeviceEnrollmentFile with 4 elements at line 1 column "},
      {doc(seed.substr(0, 62), chain), "device_seed is not a 32-byte ed25519 seed"},
      {doc(seed.substr(0, 63), chain), "device_seed is not valid hex"},
      {doc("0X" + seed, chain), "device_seed is not valid hex"},
      {doc(seed, ""), "chain: invalid token format"},
      {doc(seed, chain.substr(0, chain.size() - 1)), "chain is not valid hex"},
      {doc(seed, chain.substr(0, chain.size() - 2)), "chain: invalid token format"},
      {"{\"device_seed\":\"" + seed + "\",\"chain\":\"" + chain + "\",\"enrolled_at\":5}",
       "missing field `rendezvous` at line 1 column "},
      {doc(seed, chain, ",\"rendezvous\":\"x\""), "duplicate field `rendezvous` at line 1 column "},
      {doc(seed, chain) + "x", "trailing characters at line 1 column "},
      {"{\"device_seed\":\"" + seed + "\",\"chain\":\"" + chain + "\",\"rendezvous\":\"r\",\"enrolled_at\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column "},
  };
  for (const auto& c : cases) {
    auto r = parse_device_enrollment(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->device_seed, f.device_seed);
      EXPECT_EQ(r->enrolled_at, 5u);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error() << " / " << c.error;
    }
  }
}

TEST(DeviceEnrollmentFileTest, LoadRefusals) {
  TempDir dir;
  const auto f = sample();
  const std::string text = device_enrollment_text(f);
  // The star unwraps the result and the test is on the optional inside: a missing file or
  // directory is a successful load of nothing, not an error.
  EXPECT_FALSE(*load_device_enrollment((dir / "absent.json").string()));
  EXPECT_FALSE(*load_device_enrollment((dir / "no-dir" / "absent.json").string()));

  const auto p = (dir / "e.json").string();
  write_text_file(p, text, 0644);
  auto r = load_device_enrollment(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DeviceEnrollmentErrorKind::PermissiveMode);
  EXPECT_EQ(r.error().message, "device enrollment I/O at " + p + ": " + p +
                                   " has mode 0o644; it holds secret material and must not be group- or "
                                   "world-accessible. Run `chmod 600 " + p + "` (kind: permissive_mode)");
  ::chmod(p.c_str(), 0640);
  // 0640 gives nothing to others, so this shows that group access alone is enough for a refusal.
  EXPECT_EQ(load_device_enrollment(p).error().kind, DeviceEnrollmentErrorKind::PermissiveMode);
  ::chmod(p.c_str(), 0600);
  // The mode is back to 0600 here, so the owner is the one thing wrong. A process allowed to do
  // this chown can normally still open the file, so the refusal comes from the owner check and not
  // from the open.
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  r = load_device_enrollment(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "device enrollment I/O at " + p + ": " + p + " is owned by uid 65534, not by this "
                                   "process (uid " + std::to_string(::geteuid()) +
                                   "); refusing to trust secret material supplied by another user (kind: "
                                   "foreign_owner)");
  // Ownership is given back because the link and corrupt cases below reuse this file.
  ASSERT_EQ(::chown(p.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_TRUE(load_device_enrollment(p));

  const auto fifo = (dir / "fifo").string();
  // No writer ever opens this FIFO, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = load_device_enrollment(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "device enrollment I/O at " + fifo + ": " + fifo +
                                   " is not a regular file; refusing to read secret material from it (kind: "
                                   "not_regular_file)");
  EXPECT_EQ(load_device_enrollment(dir.path().string()).error().kind, DeviceEnrollmentErrorKind::NotRegularFile);

  const auto link = (dir / "link.json").string();
  stdfs::create_symlink(p, link);
  // Read through: the file it leads to is judged and read.
  r = load_device_enrollment(link);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->rendezvous, f.rendezvous);
  ::chmod(p.c_str(), 0644);
  // The link itself was not touched, only the mode of the file behind it, and the load through the
  // link is refused for that.
  EXPECT_EQ(load_device_enrollment(link).error().kind, DeviceEnrollmentErrorKind::PermissiveMode);
  ::chmod(p.c_str(), 0600);

  // Valid JSON with nothing in it: the first required member is missing, which counts as corrupt
  // content and not as an I/O failure.
  write_text_file(p, "{}", 0600);
  r = load_device_enrollment(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DeviceEnrollmentErrorKind::Corrupt);
  EXPECT_TRUE(r.error().message.starts_with("device enrollment at " + p + " is corrupt: missing field `device_seed`"))
      << r.error().message;
}

// Names for one rename: the file at `from` takes over the name `to`.
struct Swap {
  stdfs::path from, to;
};
// Runs inside the loader while it holds the old file open. The rename gives the name to another
// inode and leaves the open descriptor on the first one.
void swap_names(void* arg) {
  auto* s = static_cast<Swap*>(arg);
  stdfs::rename(s->from, s->to);
}

// The name is replaced after the open: the checks and the read both see the
// inode that was opened, never the one swapped in.
TEST(DeviceEnrollmentFileTest, ChecksAndReadUseTheOpenedFile) {
  TempDir dir;
  const auto p = dir / "e.json";
  const auto other = dir / "other.json";
  const std::string text = device_enrollment_text(sample(111));
  Swap swap{other, p};
  // The hook keeps a pointer to a local, so it must be cleared before this test returns.
  testing::set_load_opened_hook(&swap_names, &swap);

  // The opened file is 0644 and the one swapped in is 0600. Checks made by name would look at the
  // second and accept it.
  write_text_file(p, text, 0644);
  write_text_file(other, device_enrollment_text(sample(222)), 0600);
  auto r = load_device_enrollment(p.string());
  EXPECT_FALSE(r) << "a permissive file swapped for a good one after the open is still refused";
  // An if in place of an ASSERT: returning from here would leave the hook installed, pointing at a
  // dead local, for later tests.
  if (!r) {
    EXPECT_EQ(r.error().kind, DeviceEnrollmentErrorKind::PermissiveMode);
  }

  // The first load moved other.json onto the name, so both files are written again, now with the
  // modes the other way round. Checking by name would refuse the 0644 file, and reading by name
  // would give 333 in place of 111.
  write_text_file(p, text, 0600);
  write_text_file(other, device_enrollment_text(sample(333)), 0644);
  r = load_device_enrollment(p.string());
  testing::set_load_opened_hook(nullptr, nullptr);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->enrolled_at, 111u) << "the checked inode is the one read";
}

TEST(DeviceEnrollmentFileTest, OwnerOnlyFromCreation) {
  TempDir dir;
  // With no umask to help, the modes seen below are those the save itself asks for.
  const mode_t old = ::umask(0);
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  // The temporary name shows up as a create and the final name as a move into the directory, so
  // both events are watched.
  ASSERT_GE(::inotify_add_watch(in, dir.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  std::vector<std::string> seen;
  std::vector<mode_t> modes;
  // The watcher stats each new name as soon as its event arrives. The
  // temporary file lives only for the save, so saves repeat until one has
  // been caught.
  std::atomic<bool> stop{false}, caught_temp{false};
  std::thread watcher([&] {
    alignas(inotify_event) char buf[4096];
    while (!stop.load()) {
      // The descriptor does not block, so with no events the loop gets back to the stop flag and
      // the join below can finish.
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::yield();
        continue;
      }
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        // An event without a name is about the directory itself and has nothing to stat.
        if (ev->len) {
          struct stat st {};
          // The temporary may already have been renamed by the time its event is handled. Then
          // lstat fails, the name is not recorded and the saves go on.
          if (::lstat((dir.path() / ev->name).c_str(), &st) == 0) {
            seen.emplace_back(ev->name);
            modes.push_back(st.st_mode & 07777);
            if (ev->mask & IN_CREATE) caught_temp = true;
          }
        }
        // Events vary in length: a fixed header followed by `len` bytes of padded name. Stepping
        // by the header alone would land inside the name.
        at += sizeof(inotify_event) + ev->len;
      }
    }
  });
  const auto p = dir / "enrollment.json";
  // The bound ends the test with a failure, not a hang, if no temporary is caught.
  for (int i = 0; i < 5000 && !caught_temp.load(); ++i) {
    ASSERT_TRUE(save_device_enrollment(p.string(), sample(i)));
  }
  EXPECT_TRUE(caught_temp.load());
  stop = true;
  // `seen` and `modes` are plain vectors filled by the watcher, so they may be read only after the
  // join.
  watcher.join();
  ::umask(old);
  ::close(in);
  // With nothing recorded the loop below would pass without checking a mode.
  ASSERT_FALSE(seen.empty());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(modes[i], 0600u) << seen[i];
}

TEST(SecretFileTest, ExactlyOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  const auto p = dir / "secret.json";
  // Under 0277 a file created as 0600 starts as 0600 & ~0277 = 0400, so finding 0600 there shows
  // that the mode is set again after creation.
  for (mode_t mask : {mode_t{0}, mode_t{0277}, mode_t{0022}}) {
    const mode_t old = ::umask(mask);
    auto r = replace_secret_file(p, "{}", dir / "secret.tmp.7");
    ::umask(old);
    ASSERT_TRUE(r) << r.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
  }
  // A link planted at the temporary name is never written through: it is
  // removed, and the file created anew exclusively.
  stdfs::create_symlink(dir / "target", dir / "secret.tmp.7");
  ASSERT_TRUE(replace_secret_file(p, "new", dir / "secret.tmp.7"));
  EXPECT_FALSE(stdfs::exists(dir / "target"));
  EXPECT_EQ(read_text_file(p), "new");
  // symlink_status looks at the link itself. A plain exists() follows it, and a leftover link to
  // the missing target would look as if it were gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "secret.tmp.7")));
  // An enrollment saves through "<stem>.tmp.<pid>.<n>": links planted at
  // the next of those names catch nothing either.
  const std::string pid = std::to_string(::getpid());
  // The save counter runs for the whole process and not per test, so a range of numbers is planted
  // instead of a single one.
  for (int n = 0; n < 64; ++n)
    stdfs::create_symlink(dir / "victim", dir / ("enrollment.tmp." + pid + "." + std::to_string(n)));
  const auto e = dir / "enrollment.json";
  ASSERT_TRUE(save_device_enrollment(e.string(), sample(3)));
  // The links dangle, so a write through one of them would have created this file.
  EXPECT_FALSE(stdfs::exists(dir / "victim"));
  EXPECT_TRUE(load_device_enrollment(e.string()));
}

TEST(SecretFileTest, TheTemporaryNameHasItsExtensionReplaced) {
  // Only the last extension goes, as a.b.json shows. A name without one gets the new part
  // appended, and the leading dot of .enroll does not begin an extension.
  EXPECT_EQ(with_extension_replaced("d/enrollment.json", "tmp.42.0"), stdfs::path("d/enrollment.tmp.42.0"));
  EXPECT_EQ(with_extension_replaced("enroll", "tmp.42.0"), stdfs::path("enroll.tmp.42.0"));
  EXPECT_EQ(with_extension_replaced(".enroll", "tmp.42"), stdfs::path(".enroll.tmp.42"));
  EXPECT_EQ(with_extension_replaced("a.b.json", "tmp.42"), stdfs::path("a.b.tmp.42"));
}

TEST(DeviceEnrollmentFileTest, InjectedFailuresChangeNothing) {
  TempDir dir;
  const auto p = dir / "enrollment.json";
  ASSERT_TRUE(save_device_enrollment(p.string(), sample(1)));
  const std::string before = read_text_file(p);
  // The first three faults strike before the target is replaced, so the old file was never
  // touched. A failed directory sync comes after the rename, so that round passes only through the
  // put-back in save_device_enrollment.
  for (auto point : {fs::testing::FaultPoint::Write, fs::testing::FaultPoint::Sync, fs::testing::FaultPoint::Rename,
                     fs::testing::FaultPoint::DirectorySync}) {
    fs::testing::fail_next(point, ENOSPC);
    auto r = save_device_enrollment(p.string(), sample(2));
    // Cleared before the checks, so that no pending fault reaches the next save.
    fs::testing::clear_faults();
    ASSERT_FALSE(r) << static_cast<int>(point);
    EXPECT_TRUE(r.error().message.starts_with("device enrollment I/O at " + p.string() + ": ")) << r.error().message;
    EXPECT_NE(r.error().message.find("No space left on device"), std::string::npos) << r.error().message;
    EXPECT_EQ(read_text_file(p), before) << static_cast<int>(point);
    // One entry means that the temporary is gone after each kind of failure.
    EXPECT_EQ(entries(dir.path()), 1u) << static_cast<int>(point);
  }
  // Nothing was there before: a failed first save leaves nothing.
  const auto q = dir / "fresh.json";
  // The file is already in place when this fault strikes, and there is no earlier content to
  // restore, so the save has to unlink it.
  fs::testing::fail_next(fs::testing::FaultPoint::DirectorySync, EIO);
  EXPECT_FALSE(save_device_enrollment(q.string(), sample(3)));
  fs::testing::clear_faults();
  EXPECT_FALSE(stdfs::exists(q));
}

// Writers killed at random moments: every reopen of the registry and of the
// enrollment parses, and every call that reported success before the kill is
// on disk.
TEST(DeviceEnrollmentCrashTest, KilledWritersNeverLoseAcknowledgedChanges) {
  TempDir dir;
  const auto reg = dir / "devices.json";
  const auto enr = (dir / "enrollment.json").string();
  const DeviceEnrollmentFile base_file = sample(0);
  std::mt19937 rng(std::random_device{}());
  testing::RegistryAcks acks;
  uint64_t saved_at = 0;  // highest acknowledged enrollment save
  uint64_t announced = 0;  // highest enrollment save begun
  uint32_t next = 1;
  testing::KillWindow window;
  for (int round = 0; round < 500; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Numbers go on from round to round, so an acknowledgement belongs to one device and one save
    // over the whole test.
    const uint32_t base = next;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // Each acknowledgement is a direct write to the pipe. Nothing waits in a buffer that the
      // kill could take along.
      auto ack = [&](char op, uint32_t id) { testing::ack_line(fds[1], op, id); };
      DeviceEnrollmentFile f = base_file;
      // Every other writer starts with the registry, so kills land in both.
      const bool registry_first = round % 2 == 1;
      // The loop has no end of its own. The writer stops by the kill, or by _exit on a failed
      // call, which the parent notices because the child was then not ended by a signal.
      for (uint32_t k = base;; ++k) {
        // 'E' k then 'e' k: enrollment save; 'u' k: upserted; 'r' k-1:
        // revoked; '?' then 'f' k-2: forgotten.
        ack('E', k);
        const EntityId id = testing::device_key(k);
        if (registry_first) {
          if (!DeviceRegistry::upsert(reg, StoredDevice{id, "d", {}, k, std::nullopt})) ::_exit(1);
          ack('u', k);
        }
        f.enrolled_at = k;
        if (!save_device_enrollment(enr, f)) ::_exit(1);
        ack('e', k);
        if (!registry_first) {
          if (!DeviceRegistry::upsert(reg, StoredDevice{id, "d", {}, k, std::nullopt})) ::_exit(1);
          ack('u', k);
        }
        // With 3 as the first number to forget at, k = 2 forgets nothing and k = 5 is the first
        // that does: device 3, revoked at k = 4, is announced, forgotten and acknowledged. At k =
        // 1 the revoke names device 0, which has no record, and that still counts as success.
        testing::revoke_and_forget(reg, k, 3, fds[1]);
      }
    }
    ::close(fds[1]);
    // Reading to the end of the pipe ends because the parent has closed its own write end and the
    // child is dead.
    const std::string text = testing::kill_and_collect(pid, fds[0], rng, window);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() < 2) continue;  // a kill in the middle of a line
      const uint32_t id = static_cast<uint32_t>(std::stoul(line.substr(1)));
      switch (line[0]) {
        // 'E' k is sent before k is used, so `next` moves past each number the child may have
        // touched. A later round can then not bring back a device an earlier one forgot.
        case 'E': announced = std::max<uint64_t>(announced, id), next = std::max(next, id + 1); break;
        case 'e': saved_at = std::max<uint64_t>(saved_at, id); break;
        default: acks.take(line[0], id); break;
      }
    }
    auto loaded_enr = load_device_enrollment(enr);
    ASSERT_TRUE(loaded_enr) << "round " << round << ": " << loaded_enr.error().message;
    // Until a first save is acknowledged, the file may rightly be missing.
    if (saved_at > 0) {
      ASSERT_TRUE(*loaded_enr) << "round " << round << " lost the enrollment";
      // A kill can fall between the rename and the 'e' line, so the file may be newer than the
      // last acknowledged save but not newer than the last one begun. With 7 acknowledged and 8
      // announced, both 7 and 8 are correct.
      EXPECT_GE((*loaded_enr)->enrolled_at, saved_at) << "round " << round;
      EXPECT_LE((*loaded_enr)->enrolled_at, announced) << "round " << round;
      EXPECT_EQ((*loaded_enr)->chain, base_file.chain);
    }
    // Checked against the acknowledgements of all rounds so far, so a device lost by a later
    // writer is noticed as well.
    acks.expect_held(reg, round);
  }
  // If no writer had got as far as an acknowledgement, the checks above would have had nothing to
  // compare.
  EXPECT_GT(saved_at, 0u);
  EXPECT_GT(acks.upserted.size(), 0u);
}

}  // namespace
}  // namespace orv::sdk
