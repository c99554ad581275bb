/*
 * Drives the registry and the revocation floors through real files in a temporary directory,
 * checking returned results, exact file text, modes and leftover files. Parsing and load cases
 * come first, then single-process saves and injected failures, then contention between threads and
 * forked processes. The last test kills writer processes at random and compares the registry with
 * what they had acknowledged through a pipe. The shared helpers plant raw text with a chosen mode
 * and read files back without going through the code under test.
 */
#include "sdk/device_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "common/fs.h"
#include "sdk/crash_test_support.h"
#include "support/temp_dir.h"

namespace orv::sdk {
namespace {

namespace stdfs = std::filesystem;
using orv::testing::TempDir;

// The mode is applied after the temporary stream has flushed and closed. Opening alone would not
// do: the umask masks the mode of a new file, and truncating an existing file keeps its old one,
// so a 0666 case would not reliably get 0666.
void write_file(const stdfs::path& p, const std::string& text, mode_t mode = 0600) {
  std::ofstream(p, std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
EntityId key(uint8_t fill) {
  EntityId id;
  id.bytes.fill(fill);
  return id;
}
// The struct starts zeroed, so a failed lstat yields mode 0 and misses an expected 0600. Using
// lstat means a symlink at the path would show its own mode, not its target's.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DeviceRegistryTest, ParseDeviceIdHex) {
  const std::string upper(64, 'A');
  EXPECT_EQ(*parse_device_id_hex("0x" + upper), key(0xAA));
  EXPECT_EQ(*parse_device_id_hex(std::string(64, 'a')), key(0xAA));
  struct Case {
    std::string text;
    std::string message;
  };
  std::string g_at_3 = std::string(64, '0');
  g_at_3[3] = 'g';
  // Only a lowercase "0x" is taken off before the length is counted. "0X" plus 64 digits therefore
  // counts as 66 characters and fails on length, before the X is ever looked at as a digit.
  for (const Case& c : {Case{"0X" + upper, "device id must be 64 hex chars, got 66"},
                        Case{std::string(63, '0'), "device id must be 64 hex chars, got 63"},
                        Case{g_at_3, "device id has non-hex char at 3"}, Case{"", "device id must be 64 hex chars, got 0"}}) {
    auto r = parse_device_id_hex(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(DeviceRegistryTest, DecodeHexKey0x) {
  // A bare prefix decodes to an empty key, which differs from the nullopt given for malformed
  // text. A caller that needs a key of a certain size has to check the length itself.
  EXPECT_EQ(decode_hex_key_0x("0x"), std::vector<uint8_t>{});
  EXPECT_EQ(decode_hex_key_0x(""), std::vector<uint8_t>{});
  EXPECT_EQ(decode_hex_key_0x("0xaBcD"), (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(decode_hex_key_0x("abc"), std::nullopt);
  EXPECT_EQ(decode_hex_key_0x("0xzz"), std::nullopt);
  // Four characters is an even count, so the refusal comes from the X: an uppercase prefix is not
  // removed and is read as a digit.
  EXPECT_EQ(decode_hex_key_0x("0X00"), std::nullopt);
}

TEST(DeviceRegistryTest, LoadShapes) {
  TempDir dir;
  const auto p = dir / "devices.json";
  EXPECT_TRUE(DeviceRegistry::load(p)->empty());
  for (std::string text : {"{}", "{\"devices\": []}", "{\"devices\": [], \"other\": 1}"}) {
    write_file(p, text);
    auto r = DeviceRegistry::load(p);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_TRUE(r->empty()) << text;
  }
  const std::string a = std::string(64, 'a');
  // The two entries spell one id in different ways, bare lowercase and "0x" with uppercase. Both
  // parse to the same map key, so one device remains and the later entry wins whole. The first
  // entry also shows that tags and revoked_at may be left out, the second that unknown members are
  // ignored.
  write_file(p, "{\"devices\": [{\"device\": \"" + a + "\", \"name\": \"one\", \"enrolled_at\": 5},"
                "{\"device\": \"0x" + std::string(64, 'A') + "\", \"name\": \"two\", \"enrolled_at\": 6, \"tags\": [\"x\"],"
                " \"revoked_at\": 9, \"extra\": true}]}");
  auto two = DeviceRegistry::load(p);
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ(two->at(key(0xAA)), (StoredDevice{key(0xAA), "two", {"x"}, 6, 9}));

  struct Case {
    std::string text;
    std::string detail;
  };
  for (const Case& c : {Case{"", "EOF while parsing a value at line 1 column 0"},
                        Case{"{\"devices\": [{\"device\": \"" + a + "\", \"enrolled_at\": 5}]}", "missing field `name`"},
                        Case{"{\"devices\": [{\"device\": \"" + a.substr(1) + "\", \"name\": \"n\", \"enrolled_at\": 5}]}",
                             "device id must be 64 hex chars, got 63"}}) {
    write_file(p, c.text);
    auto r = DeviceRegistry::load(p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code(), 6);
    EXPECT_TRUE(r.error().corrupt);
    // Only the start of the message is compared, so the parser may add more, such as a position,
    // after the detail.
    EXPECT_TRUE(r.error().message.starts_with("device registry at " + p.string() + " is corrupt: " + c.detail))
        << r.error().message;
  }
  // A file others could have written is refused as I/O.
  write_file(p, "{}", 0666);
  // The text "{}" loaded fine earlier with mode 0600, so the mode alone causes this refusal, and
  // the corrupt flag stays false because the content is not at fault.
  auto loose = DeviceRegistry::load(p);
  ASSERT_FALSE(loose);
  EXPECT_FALSE(loose.error().corrupt);
  EXPECT_EQ(loose.error().message, "device registry I/O at " + p.string() + ": writable by group or others (mode 0666)");
}

TEST(DeviceRegistryTest, SaveWritesTheDocumentedFormOwnerOnly) {
  TempDir dir;
  // With the umask cleared nothing is masked from a new file's mode, so the 0600 checked below has
  // to come from save itself.
  const mode_t old = ::umask(0);
  const auto p = dir / "devices.json";
  DeviceMap m;
  // Key 2 goes in before key 1, yet the expected text lists key 1 first: the file follows the
  // map's key order, not the order of insertion.
  m[key(2)] = StoredDevice{key(2), "b", {}, 7, std::nullopt};
  m[key(1)] = StoredDevice{key(1), "a", {"t1", "t2"}, 5, 6};
  ASSERT_TRUE(DeviceRegistry::save(p, m));
  ::umask(old);
  EXPECT_EQ(mode_of(p), 0600u);
  const std::string one(64, '0');
  std::string k1, k2;
  for (int i = 0; i < 32; ++i) k1 += "01", k2 += "02";
  // The whole text is compared, so indentation, member order, the explicit null for an unrevoked
  // device and the absence of a final newline are all part of the format.
  EXPECT_EQ(read_text(p), "{\n  \"devices\": [\n    {\n      \"device\": \"" + k1 +
                              "\",\n      \"name\": \"a\",\n      \"tags\": [\n        \"t1\",\n        \"t2\"\n      ],\n"
                              "      \"enrolled_at\": 5,\n      \"revoked_at\": 6\n    },\n    {\n      \"device\": \"" +
                              k2 +
                              "\",\n      \"name\": \"b\",\n      \"tags\": [],\n      \"enrolled_at\": 7,\n"
                              "      \"revoked_at\": null\n    }\n  ]\n}");
  EXPECT_EQ(*DeviceRegistry::load(p), m);
  // Nothing but the file itself stays behind.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"devices.json"});
  // The temporary file is named after the writing process; what a crashed
  // save of this process left there is replaced by the next one.
  EXPECT_EQ(DeviceRegistry::temp_path(p, 4242), dir / "devices.json.tmp.4242");
  EXPECT_EQ(DeviceRegistry::temp_path(dir / "devices", 7), dir / "devices.tmp.7");
  const auto tmp = DeviceRegistry::temp_path(p, ::getpid());
  std::ofstream(tmp) << "left by a crash";
  ASSERT_TRUE(DeviceRegistry::save(p, m));
  EXPECT_FALSE(stdfs::exists(tmp));
  EXPECT_EQ(*DeviceRegistry::load(p), m);
}

TEST(DeviceRegistryTest, UpsertRevokeForgetAndFailures) {
  TempDir dir;
  // The "sub" directory does not exist yet. The first upsert has to create it before it can place
  // either the lock file or the registry there.
  const auto p = dir / "sub" / "devices.json";
  ASSERT_TRUE(DeviceRegistry::upsert(p, StoredDevice{key(1), "a", {}, 1, std::nullopt}));
  ASSERT_TRUE(DeviceRegistry::upsert(p, StoredDevice{key(2), "b", {}, 2, std::nullopt}));
  EXPECT_TRUE(stdfs::exists(dir / "sub" / "devices.json.lock"));
  EXPECT_EQ(*DeviceRegistry::revoke(p, key(1), 10), true);
  EXPECT_EQ(*DeviceRegistry::revoke(p, key(1), 20), true);
  EXPECT_EQ(*DeviceRegistry::revoke(p, key(9), 20), false);
  EXPECT_EQ(DeviceRegistry::load(p)->at(key(1)).revoked_at, 20u);
  EXPECT_EQ(*DeviceRegistry::forget(p, key(2)), true);
  EXPECT_EQ(*DeviceRegistry::forget(p, key(2)), false);
  EXPECT_EQ(DeviceRegistry::load(p)->size(), 1u);

  // Each injected failure leaves the previous file untouched and no temp.
  const std::string before = read_text(p);
  for (auto point : {fs::testing::FaultPoint::Write, fs::testing::FaultPoint::Sync, fs::testing::FaultPoint::Rename,
                     fs::testing::FaultPoint::DirectorySync}) {
    // The errno given here must come back as the system's text in the error message. A failed
    // directory sync counts like the others: the old text must still be what readers find, even
    // though that step belongs to making the rename durable.
    fs::testing::fail_next(point, ENOSPC);
    auto r = DeviceRegistry::upsert(p, StoredDevice{key(3), "c", {}, 3, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "device registry I/O at " + p.string() + ": No space left on device");
    EXPECT_EQ(read_text(p), before);
    // Nothing is left holding space that no later process would free.
    EXPECT_FALSE(stdfs::exists(DeviceRegistry::temp_path(p, static_cast<long>(::getpid())))) << int(point);
  }
  // Drops a fault that is still armed, so the calls below meet only the conditions they set up
  // themselves.
  fs::testing::clear_faults();
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir / "sub")) ++files;
  // The two files are the registry and its ".lock" companion, which stays in place between writes.
  EXPECT_EQ(files, 2u);
  // A corrupt file is never overwritten by an upsert.
  write_file(p, "not json");
  EXPECT_FALSE(DeviceRegistry::upsert(p, StoredDevice{key(3), "c", {}, 3, std::nullopt}));
  EXPECT_EQ(read_text(p), "not json");
}

TEST(DeviceRegistryTest, ProcessesAndThreadsLoseNoUpdate) {
  TempDir dir;
  const auto p = dir / "devices.json";
  std::vector<pid_t> children;
  for (int proc = 0; proc < 2; ++proc) {
    pid_t pid = ::fork();
    // The child leaves through _exit inside this branch. If it fell through, it would fork further
    // children, wait for processes that are not its own and run the TempDir destructor on the
    // directory the others are still using.
    if (pid == 0) {
      std::vector<std::thread> threads;
      bool ok = true;
      for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. Threads of one process also share a pid, and so the same temporary file
        // name, which leaves the lock as the only thing keeping their saves apart.
        threads.emplace_back([&, t] {
          for (int i = 0; i < 10; ++i) {
            // Gives each upsert its own id: process 0 uses 1 to 40 and process 1 uses 41 to 80,
            // the last being 1 + 40 + 30 + 9. A lost update therefore shows as fewer than 80
            // devices at the end.
            uint8_t b = static_cast<uint8_t>(1 + proc * 40 + t * 10 + i);
            if (!DeviceRegistry::upsert(p, StoredDevice{key(b), "d", {}, b, std::nullopt})) ok = false;
          }
        });
      }
      for (auto& t : threads) t.join();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(DeviceRegistry::load(p)->size(), 80u);
}

// Two files named a.json and a.bak in one directory take different locks, so
// their saves may overlap: each must keep exactly the entries `save` wrote
// to it (ids whose first byte names the file), as `load` reads them.
template <class Save, class Load>
void stores_of_one_stem_keep_their_own(const std::string& stem, Save save, Load load) {
  TempDir dir;
  // Both threads have the same pid, so the temporary names differ only if they keep the full file
  // name. Replacing the extension instead would give both files the same temporary file, and one
  // save could rename the other's data into place.
  const stdfs::path files[2] = {dir / (stem + ".json"), dir / (stem + ".bak")};
  constexpr int kEach = 120;
  // Each writer sets only its own element, and the results are read after the joins, so the flags
  // need no lock.
  bool ok[2] = {true, true};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        EntityId id;
        id.bytes.fill(0);
        id.bytes[0] = static_cast<uint8_t>(w + 1);
        id.bytes[1] = static_cast<uint8_t>(i);
        if (!save(files[w], id, i)) ok[w] = false;
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < 2; ++w) {
    EXPECT_TRUE(ok[w]) << files[w];
    auto entries = load(files[w]);
    ASSERT_TRUE(entries) << entries.error().message;
    // The count reveals entries that were lost. The first-byte check below reveals entries that
    // came from the other file, which a count alone could miss.
    EXPECT_EQ(entries->size(), size_t(kEach)) << files[w];
    for (const auto& [id, entry] : *entries) EXPECT_EQ(id.bytes[0], w + 1) << files[w];
  }
}

TEST(DeviceRegistryTest, RegistriesSharingAStemKeepTheirOwnDevices) {
  EXPECT_NE(DeviceRegistry::temp_path("inv.json", 7), DeviceRegistry::temp_path("inv.bak", 7));
  stores_of_one_stem_keep_their_own(
      "inv",
      [](const stdfs::path& p, const EntityId& id, int i) {
        return bool(DeviceRegistry::upsert(p, StoredDevice{id, "d", {}, uint64_t(i), std::nullopt}));
      },
      [](const stdfs::path& p) { return DeviceRegistry::load(p); });
}

TEST(RevocationStoreTest, StoresSharingAStemKeepTheirOwnFloors) {
  stores_of_one_stem_keep_their_own(
      "floors", [](const stdfs::path& p, const EntityId& id, int) { return bool(RevocationStore::raise_floor(p, id, 1)); },
      [](const stdfs::path& p) { return RevocationStore::load(p); });
}

TEST(DeviceRegistryTest, HeldLockMakesWritersWait) {
  TempDir dir;
  const auto p = dir / "devices.json";
  // A flock belongs to the open file, not to the process, so this lock also blocks a writer thread
  // here that opens the lock file for itself.
  auto held = fs::FileLock::lock(DeviceRegistry::lock_path(p));
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(DeviceRegistry::upsert(p, StoredDevice{key(1), "a", {}, 1, std::nullopt}));
    done = true;
  });
  // The writer cannot finish while the lock is held; give it a moment to try.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  // The file's absence shows that the writer is waiting ahead of its save, not merely late in
  // returning.
  EXPECT_FALSE(stdfs::exists(p));
  // Must come before the join; otherwise the writer would wait for the lock and this thread for
  // the writer, forever.
  held->unlock();
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(DeviceRegistry::load(p)->size(), 1u);
}

TEST(RevocationStoreTest, RaiseFloorOnlyRaisesAndWritesOwnerOnly) {
  TempDir dir;
  const mode_t old = ::umask(0);
  const auto p = dir / "sub" / "delegation-revocations.json";
  ASSERT_TRUE(RevocationStore::raise_floor(p, key(2), 1));
  ASSERT_TRUE(RevocationStore::raise_floor(p, key(1), 3));
  // Asking for 2 when the floor is already 3 succeeds and changes nothing, so success means the
  // floor is at least the requested value, not equal to it.
  ASSERT_TRUE(RevocationStore::raise_floor(p, key(1), 2));
  ::umask(old);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_TRUE(stdfs::exists(dir / "sub" / "delegation-revocations.json.lock"));
  auto floors = RevocationStore::load(p);
  ASSERT_TRUE(floors);
  EXPECT_EQ(*floors, (std::map<EntityId, uint32_t>{{key(1), 3}, {key(2), 1}}));
  std::string k1, k2;
  for (int i = 0; i < 32; ++i) k1 += "01", k2 += "02";
  EXPECT_EQ(read_text(p), "{\n  \"floors\": [\n    {\n      \"issuer\": \"" + k1 +
                              "\",\n      \"generation\": 3\n    },\n    {\n      \"issuer\": \"" + k2 +
                              "\",\n      \"generation\": 1\n    }\n  ]\n}");
  // A corrupt store is never overwritten.
  write_file(p, "{");
  EXPECT_FALSE(RevocationStore::raise_floor(p, key(3), 1));
  EXPECT_EQ(read_text(p), "{");
}

TEST(RevocationStoreTest, LoadShapesAndErrors) {
  TempDir dir;
  const auto p = dir / "delegation-revocations.json";
  EXPECT_TRUE(RevocationStore::load(p)->empty());
  const std::string a(64, 'a');
  // One issuer appears three times with 2, 5 and 3, and the result is 5. Duplicates merge to the
  // highest floor, unlike the registry, where the last entry wins; taking the last one here would
  // lower the floor to 3.
  write_file(p, "{\"floors\": [{\"issuer\": \"0x" + std::string(64, 'A') + "\", \"generation\": 2}, {\"issuer\": \"" +
                    a + "\", \"generation\": 5}, {\"issuer\": \"" + a + "\", \"generation\": 3}]}");
  auto m = RevocationStore::load(p);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->at(key(0xAA)), 5u);
  struct Case {
    std::string text;
    std::string detail;
  };
  // One even and one odd position, so the reported place must be that of the digit itself, not the
  // start of its two-digit byte.
  std::string bad10 = a, bad11 = a;
  bad10[10] = 'g';
  bad11[11] = 'z';
  auto one = [](const std::string& issuer) {
    return "{\"floors\": [{\"issuer\": \"" + issuer + "\", \"generation\": 1}]}";
  };
  // In the last two cases a two-byte character separates the counts. In front of 63 digits it
  // makes 64 characters in 65 bytes, so the length passes and place 0 is reported. After 62 digits
  // it makes 64 bytes but 63 characters, so the length fails.
  for (const Case& c : {Case{"  \n", "EOF while parsing a value"}, Case{"{}", "missing field `floors`"},
                        Case{one(a.substr(1)), "issuer must be 64 hex chars, got 63"},
                        Case{one(bad10), "issuer has non-hex char at 10"},
                        Case{one(bad11), "issuer has non-hex char at 11"},
                        // Lengths and places count characters, not bytes.
                        Case{one("\xC3\xA9" + a.substr(1)), "issuer has non-hex char at 0"},
                        Case{one(a.substr(2) + "\xC3\xA9"), "issuer must be 64 hex chars, got 63"}}) {
    write_file(p, c.text);
    auto r = RevocationStore::load(p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, OperatorEnrollmentErrorKind::Revocations);
    EXPECT_TRUE(r.error().corrupt);
    EXPECT_EQ(r.error().code(), 6);
    EXPECT_TRUE(r.error().message.starts_with("revocation store at " + p.string() + " is corrupt: " + c.detail))
        << r.error().message;
  }
  write_file(p, "{\"floors\": [], \"x\": 1}", 0620);
  auto loose = RevocationStore::load(p);
  ASSERT_FALSE(loose);
  EXPECT_FALSE(loose.error().corrupt);
  EXPECT_EQ(loose.error().message,
            "revocation store I/O at " + p.string() + ": writable by group or others (mode 0620)");
  ::chmod(p.c_str(), 0600);
  // The same content loads once the mode is 0600, which shows that the mode was the only objection
  // and that the unknown member "x" is ignored.
  EXPECT_TRUE(RevocationStore::load(p)->empty());
  if (::geteuid() != 0) return;  // only root can hand a file to another user
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // Root can read the file whoever owns it, so the failure has to come from the explicit owner
  // check and not from a denied open.
  auto foreign = RevocationStore::load(p);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "revocation store I/O at " + p.string() + ": owned by uid 65534, not by this user");
}

}  // namespace
}  // namespace orv::sdk

namespace orv::sdk {
namespace {

// Writers killed at random moments: every reopen parses, and every call that
// reported success before the kill is on disk.
TEST(DeviceRegistryCrashTest, KilledWritersNeverLoseAcknowledgedChanges) {
  orv::testing::TempDir dir;
  const auto p = dir / "devices.json";
  std::mt19937 rng(std::random_device{}());
  // Lives across all rounds, so each round's check also covers what earlier rounds acknowledged.
  testing::RegistryAcks acks;
  testing::KillWindow window;
  uint32_t next = 0;
  for (int round = 0; round < 60; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint32_t base = next;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // Runs until the kill arrives; only a failed upsert ends it from within. Each
      // acknowledgement is sent after the upsert has returned, so a "u" line in the pipe stands
      // for a change that was already reported as successful.
      for (uint32_t k = base;; ++k) {
        if (!DeviceRegistry::upsert(p, StoredDevice{testing::device_key(k), "d", {}, k, std::nullopt})) ::_exit(1);
        testing::ack_line(fds[1], 'u', k);
        testing::revoke_and_forget(p, k, 2, fds[1]);
      }
    }
    ::close(fds[1]);
    // The parent has closed its own copy of the write end by now. While that copy stayed open, a
    // read from the pipe could not reach end of file even after the child's death.
    std::istringstream lines(testing::kill_and_collect(pid, fds[0], rng, window));
    for (std::string line; std::getline(lines, line);) {
      if (line.size() < 2) continue;  // a kill in the middle of a line
      const uint32_t id = static_cast<uint32_t>(std::stoul(line.substr(1)));
      acks.take(line[0], id);
      // Keeps later rounds on fresh ids. If the last acknowledged upsert was 4, next becomes 5; id
      // 5 may already be stored without an acknowledgement, so the extra step after the loop
      // starts the next round at 6.
      if (line[0] == 'u') next = std::max(next, id + 1);
    }
    // A kill between an upsert and its acknowledgement may leave one more.
    next += 1;
    acks.expect_held(p, round);
  }
  // Guards against an empty pass: if every child were killed before its first acknowledgement, the
  // checks in the rounds would have had nothing to compare.
  EXPECT_GT(acks.upserted.size(), 0u);
}

}  // namespace
}  // namespace orv::sdk
