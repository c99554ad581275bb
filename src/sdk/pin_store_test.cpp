/*
 * Exercises the pin store from its text format up to saves that survive a killed process. The
 * early tests check parsing, serialising and file naming alone; the later ones run whole
 * transactions on a store in a fresh temporary directory and then read the result back through
 * PinStore::load or as raw bytes. Hooks set through fio::testing observe file operations or make
 * them fail, so a test can act in the middle of a save. Temp file names contain the process id, so
 * tests that look for one compute it with getpid() in the process that saves.
 */
#include "sdk/pin_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io_faults.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::sdk {
namespace {

namespace stdfs = std::filesystem;
using orv::testing::TempDir;

// Dereferences the parse result unchecked, so the text must be a valid id. Keys such as "noslash"
// can only be planted through raw file text.
CapabilityId id(std::string_view text) { return *CapabilityId::parse(text); }

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes straight to the path, with no lock, temp file or rename. A file created here gets its
// mode from the umask, which is why callers planting a pin file chmod it to 0600 afterwards: a
// group-writable one would be refused before its contents mattered.
void overwrite_file(const stdfs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Uses lstat, so a symlink would report its own mode and not its target's. The mask drops the file
// type bits, which lets callers compare with plain values such as 0600.
mode_t checked_mode_of(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs a complete locked transaction. The path's directory need not exist beforehand, as the tests
// that start from a bare temporary directory rely on.
Result<PinVerbResult, PinStoreError> approve(const stdfs::path& p, std::string_view text) {
  return transact_blocking(p, PinVerb::Approve, id(text));
}

TEST(PinFileTest, GoldenTexts) {
  EXPECT_EQ(serialize_pin_file({}), "{\n  \"pins\": []\n}");
  EXPECT_EQ(serialize_pin_file({{"17/search", PinState::Approved}}),
            "{\n  \"pins\": [\n    {\n      \"cap_id\": \"17/search\",\n      \"state\": \"approved\"\n    }\n  ]\n}");
  // The input gives b/x first, yet the entry starting with a/ must come out first: output is
  // ordered by key, not by insertion. The quote in the key is escaped while the two UTF-8 bytes of
  // the accented letter pass through unchanged.
  EXPECT_EQ(serialize_pin_file({{"b/x", PinState::Approved}, {"a/\"y\xC3\xA9", PinState::Pending}}),
            "{\n  \"pins\": [\n"
            "    {\n      \"cap_id\": \"a/\\\"y\xC3\xA9\",\n      \"state\": \"pending\"\n    },\n"
            "    {\n      \"cap_id\": \"b/x\",\n      \"state\": \"approved\"\n    }\n"
            "  ]\n}");
}

TEST(PinFileTest, ReadTable) {
  // Accepted inputs. Unknown fields are ignored, a repeated cap_id keeps its last state (pending
  // then approved gives approved), and keys are held exactly as written: " 0x11/x" keeps its
  // leading space and hex form.
  struct Ok {
    std::string text;
    PinMap pins;
  } ok[] = {
      {"{}", {}},
      {" {\"other\": [1, {\"x\": 2}], \"pins\": []} ", {}},
      {R"({"pins":[{"cap_id":"a/b","state":"pending"},{"state":"approved","cap_id":"a/b","extra":null}]})",
       {{"a/b", PinState::Approved}}},
      {R"({"pins":[{"cap_id":" 0x11/x","state":"approved"}]})", {{" 0x11/x", PinState::Approved}}},
      {R"({"pins":[{"cap_id":"noslash","state":"pending"}]})", {{"noslash", PinState::Pending}}},
  };
  for (const auto& c : ok) {
    auto pins = parse_pin_file(c.text);
    ASSERT_TRUE(pins) << c.text << ": " << pins.error();
    EXPECT_EQ(*pins, c.pins) << c.text;
  }
  // Rejected inputs with their exact messages. Columns count from 1: in {"pins": 5} the brace is
  // column 1, the quoted name 2 to 7, the colon 8, the space 9 and the 5 is column 10. Empty text
  // is the exception, at column 0.
  struct Bad {
    std::string text;
    std::string message;
  } bad[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"pins\": [}", ""},
      {"[]", "invalid type: sequence, expected struct PinFile at line 1 column 2"},
      {"{\"pins\": 5}", "invalid type: integer `5`, expected a sequence at line 1 column 10"},
      {"{\"pins\": [], \"pins\": []}", "duplicate field `pins` at line 1 column 19"},
      {"{\"pins\": [{\"cap_id\": \"a/b\"}]}", "missing field `state` at line 1 column 27"},
      {"{\"pins\": [{\"state\": \"pending\"}]}", "missing field `cap_id` at line 1 column 30"},
      {"{\"pins\": [{\"cap_id\": 1, \"state\": \"pending\"}]}",
       "invalid type: integer `1`, expected a string at line 1 column 22"},
      {"{\"pins\": [{\"cap_id\": \"a/b\", \"state\": \"denied\"}]}",
       "unknown variant `denied`, expected `pending` or `approved` at line 1 column 45"},
      {"{\"pins\": [{\"cap_id\": \"a/b\", \"cap_id\": \"a/c\", \"state\": \"pending\"}]}",
       "duplicate field `cap_id` at line 1 column 36"},
      {"{\"pins\": []} x", ""},
      {"{\"pins\": [\n  7\n]}", "invalid type: integer `7`, expected struct StoredPin at line 2 column 3"},
  };
  for (const auto& c : bad) {
    auto pins = parse_pin_file(c.text);
    ASSERT_FALSE(pins) << c.text;
    // An empty message in the table means the wording is not pinned down; the position suffix
    // below is still required.
    if (!c.message.empty()) {
      EXPECT_EQ(pins.error(), c.message) << c.text;
    }
    EXPECT_NE(pins.error().find(" at line "), std::string::npos) << pins.error();
  }
}

TEST(PinFileTest, TempAndLockNames) {
  EXPECT_EQ(pin_temp_path("/d/mcp-pins.json", 42), stdfs::path("/d/mcp-pins.json.tmp.42"));
  EXPECT_EQ(pin_temp_path("/d/pins", 42), stdfs::path("/d/pins.tmp.42"));
  EXPECT_EQ(pin_temp_path("/d/.pins", 7), stdfs::path("/d/.pins.tmp.7"));
  // Stores that differ only after their last dot have temp files of their own.
  std::set<stdfs::path> temps;
  // insert().second is false on a repeat, so any two names sharing a temp path fail here.
  // Replacing the extension instead of appending would turn a.json, a.bak and a all into a.tmp.42.
  for (const char* name : {"/d/a.json", "/d/a.bak", "/d/a", "/d/a.json.bak"}) {
    EXPECT_TRUE(temps.insert(pin_temp_path(name, 42)).second) << name;
  }
  EXPECT_EQ(pin_lock_path("/d/mcp-pins.json"), stdfs::path("/d/mcp-pins.json.lock"));
  auto def = default_pin_store_path();
  // The default path is optional, so its shape is checked only where there is one.
  if (def) {
    EXPECT_EQ(def->filename(), "mcp-pins.json");
    EXPECT_EQ(def->parent_path().filename(), "orv-mesh");
  }
}

TEST(PinStoreTest, MissingFileIsEmptyAndCreatesNothing) {
  TempDir tmp;
  stdfs::path p = tmp / "no" / "such" / "mcp-pins.json";
  auto store = PinStore::load(p);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->pins.empty());
  // Looks at the topmost absent directory, so creating any part of the path would show up.
  EXPECT_FALSE(stdfs::exists(tmp / "no"));
}

TEST(PinStoreTest, VerbsAndReads) {
  TempDir tmp;
  stdfs::path p = tmp / "d" / "mcp-pins.json";
  auto r = transact_blocking(p, PinVerb::Request, id("p/c"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, PinState::Pending);
  EXPECT_TRUE(stdfs::exists(pin_lock_path(p)));
  // The lock file carries no data; only its being locked matters.
  EXPECT_EQ(stdfs::file_size(pin_lock_path(p)), 0u);
  EXPECT_TRUE(approve(p, "p/c")->changed);
  EXPECT_FALSE(approve(p, "p/c")->changed);
  // A request for an already approved id must not demote it to pending.
  EXPECT_EQ(transact_blocking(p, PinVerb::Request, id("p/c"))->state, PinState::Approved);
  // The provider is normalised on parsing: 0x1F is 1*16 + 15 = 31, so this pin is stored as 31/t
  // and is found below under the provider "31".
  EXPECT_TRUE(approve(p, "0x1F/t")->changed);
  ASSERT_TRUE(transact_blocking(p, PinVerb::Request, id("a/y")));
  auto store = PinStore::load(p);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->is_approved(CapabilityId::make("31", "t")));
  EXPECT_EQ(store->state(id("a/y")), PinState::Pending);
  EXPECT_EQ(store->state(id("z/z")), std::nullopt);
  // Listing follows key order, not the order of the calls: '3' sorts before 'a', and 'a' before
  // 'p'.
  std::vector<std::pair<std::string, PinState>> want = {
      {"31/t", PinState::Approved}, {"a/y", PinState::Pending}, {"p/c", PinState::Approved}};
  EXPECT_EQ(store->list(), want);
  EXPECT_TRUE(transact_blocking(p, PinVerb::Reject, id("p/c"))->changed);
  EXPECT_FALSE(transact_blocking(p, PinVerb::Reject, id("p/c"))->changed);

  // Keys that do not parse are never listed but survive every transaction.
  overwrite_file(p, R"({"pins":[{"cap_id":"noslash","state":"approved"},{"cap_id":"a-b/c","state":"approved"},)"
                    R"({"cap_id":"a/c","state":"approved"}]})");
  ::chmod(p.c_str(), 0600);
  ASSERT_TRUE(approve(p, "q/d"));
  store = PinStore::load(p);
  ASSERT_TRUE(store);
  // Checked on the raw map, because the unparseable key is absent from the typed listings even
  // though it is marked approved.
  EXPECT_EQ(store->pins.count("noslash"), 1u);
  std::vector<std::string> shown;
  for (const auto& i : store->ids_in_state(PinState::Approved)) shown.push_back(i.display());
  // The order is that of the whole display string: '-' sorts before '/', so a-b/c precedes a/c.
  // Comparing providers first would reverse them, since "a" is a prefix of "a-b".
  EXPECT_EQ(shown, (std::vector<std::string>{"a-b/c", "a/c", "q/d"}));
}

TEST(PinStoreTest, RejectOnMissingStoreWritesEmptyFile) {
  TempDir tmp;
  stdfs::path p = tmp / "mcp-pins.json";
  auto r = transact_blocking(p, PinVerb::Reject, id("p/c"));
  ASSERT_TRUE(r);
  // Nothing was there to remove, so changed is false, yet the transaction still saves and leaves
  // an empty store on disk.
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(read_file(p), "{\n  \"pins\": []\n}");
}

TEST(PinStoreTest, CorruptFileFailsLeavesFileAndReleasesLock) {
  TempDir tmp;
  stdfs::path p = tmp / "mcp-pins.json";
  const std::string text = "{\"pins\": [\n  {\"cap_id\": \"a/b\", \"state\": \"maybe\"}\n]}";
  overwrite_file(p, text);
  ::chmod(p.c_str(), 0600);
  for (PinVerb verb : {PinVerb::Request, PinVerb::Approve, PinVerb::Reject}) {
    auto r = transact_blocking(p, verb, id("a/b"));
    ASSERT_FALSE(r);
    // The position comes from the planted text: on its second line the value "maybe" with its
    // quotes spans columns 30 to 36, and the error points at the closing quote.
    EXPECT_EQ(r.error().to_string(), "pin store at " + p.string() +
                                         " is corrupt: unknown variant `maybe`, expected `pending` or `approved` "
                                         "at line 2 column 36");
    EXPECT_EQ(read_file(p), text);
    // The result has two layers: the outer one fails on an error, while the inner optional is
    // empty when someone else holds the lock. Both are checked, so a held lock is not mistaken for
    // success. The lock goes out of scope at the end of each pass, ahead of the next verb's
    // transaction.
    auto lock = PinStoreLock::try_acquire(p);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->has_value()) << "the lock was left held";
  }
  EXPECT_EQ(PinStore::load(p).error().kind, PinStoreErrorKind::Corrupt);
}

// A store that others could change or that is not this user's own is
// refused, by reads and by transactions alike, naming why.
TEST(PinStoreTest, UnsafeStoresAreRefused) {
  // Each plant function spoils a store that a successful approve has just created, so the refusal
  // can only come from that one alteration. The why text is matched as a substring of the error.
  struct Case {
    std::string name;
    void (*plant)(const stdfs::path& dir, const stdfs::path& pin);
    std::string why;
  } cases[] = {
      {"group-writable file", [](const stdfs::path&, const stdfs::path& pin) { ::chmod(pin.c_str(), 0620); },
       "writable by group or others"},
      {"world-writable file", [](const stdfs::path&, const stdfs::path& pin) { ::chmod(pin.c_str(), 0606); },
       "writable by group or others"},
      {"file of another user", [](const stdfs::path&, const stdfs::path& pin) { (void)!::chown(pin.c_str(), 65534, 65534); },
       "owned by uid 65534"},
      {"fifo", [](const stdfs::path&, const stdfs::path& pin) {
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so
         // load must refuse it without blocking.
         stdfs::remove(pin);
         ::mkfifo(pin.c_str(), 0600);
       },
       "not a regular file"},
      {"symlink", [](const stdfs::path& dir, const stdfs::path& pin) {
         // The link leads to the valid store, moved aside, so the contents are fine and the link
         // alone must cause the refusal.
         stdfs::rename(pin, dir / "real.json");
         stdfs::create_symlink(dir / "real.json", pin);
       },
       "symbolic link"},
      {"world-writable directory", [](const stdfs::path& dir, const stdfs::path&) { ::chmod(dir.c_str(), 0777); },
       "writable by group or others"},
      {"directory of another user", [](const stdfs::path& dir, const stdfs::path&) { (void)!::chown(dir.c_str(), 65534, 65534); },
       "owned by uid 65534"},
  };
  bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    // The text "uid" occurs only in the two ownership cases, which makes it the selector for those
    // that need root.
    if (!root && c.why.find("uid") != std::string::npos) continue;  // chown needs root
    TempDir tmp;
    stdfs::path dir = tmp / "store";
    stdfs::path pin = dir / "mcp-pins.json";
    ASSERT_TRUE(approve(pin, "p/c")) << c.name;
    c.plant(dir, pin);
    // Reading the FIFO here would hang the test itself, so its contents are skipped both now and
    // in the comparison after the transaction.
    std::string before = stdfs::is_fifo(pin) ? "" : read_file(pin);
    auto loaded = PinStore::load(pin);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, PinStoreErrorKind::Io) << c.name;
    EXPECT_NE(loaded.error().to_string().find(c.why), std::string::npos) << c.name << ": " << loaded.error().to_string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(loaded.error().to_string().rfind("pin store I/O error at ", 0), 0u) << loaded.error().to_string();
    auto r = approve(pin, "q/d");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().to_string().find(c.why), std::string::npos) << c.name << ": " << r.error().to_string();
    if (!stdfs::is_fifo(pin)) {
      EXPECT_EQ(read_file(pin), before) << c.name;
    }
    ::chmod(dir.c_str(), 0700);
  }
}

TEST(PinStoreTest, NewStoreIsOwnerOnlyEvenUnderUmaskZero) {
  TempDir tmp;
  stdfs::path dir = tmp / "a" / "orv-mesh";
  stdfs::path pin = dir / "mcp-pins.json";
  stdfs::path temp = pin_temp_path(pin, ::getpid());
  // With a umask of zero the kernel clears no permission bits, so the modes checked below must
  // come from the store's own calls. The umask belongs to the whole process and is restored before
  // the first ASSERT that could return early.
  mode_t old = ::umask(0);
  fio::testing::ScopedFaults faults;
  std::vector<mode_t> temp_modes;
  // The temporary file's mode, looked at before its first byte is written.
  fio::testing::watch([&](fio::Op op, const stdfs::path& path) {
    if (op == fio::Op::Write && path == temp) temp_modes.push_back(checked_mode_of(temp));
    return 0;
  });
  auto r = approve(pin, "p/c");
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(checked_mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(checked_mode_of(dir), 0700u);
  EXPECT_EQ(checked_mode_of(pin), 0600u);
  EXPECT_EQ(checked_mode_of(pin_lock_path(pin)), 0600u);
  // One entry means the hook really saw the temp file and that the save wrote it with a single
  // write; an empty list would otherwise prove nothing about its mode.
  ASSERT_EQ(temp_modes.size(), 1u);
  EXPECT_EQ(temp_modes[0], 0600u);
}

TEST(PinStoreTest, SymlinksAtTempAndPinPathAreNotFollowed) {
  TempDir tmp;
  stdfs::path pin = tmp / "mcp-pins.json";
  stdfs::path victim = tmp / "victim";
  overwrite_file(victim, "precious");
  // Planted at the exact temp name this process will use. Opening it in the ordinary way would
  // truncate or overwrite the victim.
  stdfs::create_symlink(victim, pin_temp_path(pin, ::getpid()));
  ASSERT_TRUE(approve(pin, "p/c"));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(fio::kind_of(pin, false), fio::Kind::Regular);
  // symlink_status examines the link itself, so a leftover link would be noticed even if its
  // target were gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(pin_temp_path(pin, ::getpid()))));

  stdfs::remove(pin);
  stdfs::create_symlink(victim, pin);
  auto r = approve(pin, "q/d");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(victim), "precious");
  stdfs::remove(pin);
  // The lock file left by earlier transactions must go first, as create_symlink fails on an
  // existing name. The pin link is removed too, so the failure below is due to the lock path
  // alone.
  stdfs::remove(pin_lock_path(pin));
  stdfs::create_symlink(victim, pin_lock_path(pin));
  EXPECT_FALSE(approve(pin, "q/d"));
  EXPECT_EQ(read_file(victim), "precious");
}

// Two stores of one directory whose names share a stem, saved by one
// process at once: each save lands in its own file and neither fails.
TEST(PinStoreTest, StoresSharingAStemDoNotShareATempFile) {
  TempDir tmp;
  const stdfs::path a = tmp / "a.json";
  const stdfs::path b = tmp / "a.bak";
  ASSERT_TRUE(approve(a, "1/old"));
  ASSERT_TRUE(approve(b, "2/old"));
  const stdfs::path a_temp = pin_temp_path(a, ::getpid());
  fio::testing::ScopedFaults faults;
  // While a's save writes its temp file, a whole transaction on b runs.
  bool nested = false;
  std::optional<Result<PinVerbResult, PinStoreError>> b_result;
  fio::testing::watch([&](fio::Op op, const stdfs::path& p) {
    // The hook also fires for the nested transaction's own operations. The flag is set before that
    // transaction starts, so the hook cannot start another even if both stores were to use one
    // temp path. The two lock names differ as well, so b does not wait on the lock a holds on this
    // same thread.
    if (op == fio::Op::Write && p == a_temp && !nested) {
      nested = true;
      b_result = approve(b, "2/new");
    }
    return 0;
  });
  auto a_result = approve(a, "1/new");
  fio::testing::disarm_all();
  ASSERT_TRUE(nested);
  ASSERT_TRUE(a_result) << a_result.error().to_string();
  ASSERT_TRUE(b_result.has_value());
  ASSERT_TRUE(*b_result) << b_result->error().to_string();
  auto ids = [](const stdfs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : PinStore::load(p)->ids_in_state(PinState::Approved)) out.push_back(c.display());
    return out;
  };
  EXPECT_EQ(ids(a), (std::vector<std::string>{"1/new", "1/old"}));
  EXPECT_EQ(ids(b), (std::vector<std::string>{"2/new", "2/old"}));
  EXPECT_FALSE(stdfs::exists(a_temp));
  EXPECT_FALSE(stdfs::exists(pin_temp_path(b, ::getpid())));
}

// A transaction returns only once its save is durable: the temp file is
// written and synced, renamed over the pin file, and the directory synced.
TEST(PinStoreTest, ASaveIsDurableBeforeTheTransactionReturns) {
  TempDir tmp;
  stdfs::path pin = tmp / "mcp-pins.json";
  // Saved before the hook is set, so the recorded operations belong to a save that replaces an
  // existing file.
  ASSERT_TRUE(approve(pin, "p/a"));
  const stdfs::path temp = pin_temp_path(pin, ::getpid());
  std::vector<std::pair<fio::Op, stdfs::path>> ops;
  fio::testing::ScopedFaults faults;
  fio::testing::watch([&](fio::Op op, const stdfs::path& p) {
    ops.emplace_back(op, p);
    return 0;
  });
  ASSERT_TRUE(approve(pin, "p/b"));
  fio::testing::disarm_all();
  // Finds the first matching operation at or after an index, an empty path matching any;
  // ops.size() means not found. Each search starts where the last one ended, which enforces the
  // order. With 6 recorded operations and no sync of the temp file, sync is 6, the later searches
  // start past the end and also give 6, and all three checks fail.
  auto at = [&](fio::Op op, const stdfs::path& p, size_t from) {
    for (size_t i = from; i < ops.size(); ++i) {
      if (ops[i].first == op && (p.empty() || ops[i].second == p)) return i;
    }
    return ops.size();
  };
  const size_t write = at(fio::Op::Write, temp, 0);
  const size_t sync = at(fio::Op::Sync, temp, write);
  const size_t rename = at(fio::Op::Rename, {}, sync);
  const size_t sync_dir = at(fio::Op::SyncDir, {}, rename);
  EXPECT_LT(write, ops.size());
  EXPECT_LT(sync, ops.size()) << "the temp file is synced after it is written";
  EXPECT_LT(rename, ops.size()) << "then renamed";
  EXPECT_LT(sync_dir, ops.size()) << "then the directory is synced";
}

// A failure at any step of a save leaves the previous file whole, no temp
// file behind, and an error for the caller.
TEST(PinStoreTest, InjectedSaveFailuresKeepTheOldFile) {
  for (fio::Op op : {fio::Op::Write, fio::Op::Sync, fio::Op::Rename, fio::Op::SyncDir, fio::Op::Open}) {
    TempDir tmp;
    stdfs::path pin = tmp / "mcp-pins.json";
    ASSERT_TRUE(approve(pin, "p/a"));
    std::string before = read_file(pin);
    fio::testing::ScopedFaults faults;
    // Aims each fault at the save itself. With pid 42, ".tmp.42" matches mcp-pins.json.tmp.42 but
    // neither the pin file nor its lock, so an Open fault hits the temp file. Rename is matched by
    // the pin file's name, and SyncDir by an empty suffix.
    std::string suffix = op == fio::Op::SyncDir ? "" : op == fio::Op::Rename ? "mcp-pins.json" : ".tmp." + std::to_string(::getpid());
    fio::testing::arm({.op = op, .path_suffix = suffix, .nth = 1, .error = ENOSPC});
    auto r = approve(pin, "p/b");
    ASSERT_FALSE(r) << fio::op_name(op);
    EXPECT_NE(r.error().to_string().find("No space left on device"), std::string::npos) << r.error().to_string();
    // Disarmed before the checks, so the load and the lock attempt below run without injected
    // errors.
    fio::testing::disarm_all();
    auto store = PinStore::load(pin);
    ASSERT_TRUE(store) << fio::op_name(op);
    EXPECT_TRUE(store->is_approved(id("p/a")));
    // The directory sync follows the rename, so by then the new contents are already in place. The
    // caller still gets an error, but the old bytes cannot be expected; only the earlier approval
    // is checked.
    if (op != fio::Op::SyncDir) {
      EXPECT_EQ(read_file(pin), before) << fio::op_name(op);
    }
    EXPECT_FALSE(stdfs::exists(pin_temp_path(pin, ::getpid()))) << fio::op_name(op);
    auto lock = PinStoreLock::try_acquire(pin);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->has_value());
  }
}

TEST(PinStoreTest, TwoThreadsLoseNothing) {
  TempDir tmp;
  stdfs::path pin = tmp / "mcp-pins.json";
  // Both threads share one process id and so one temp path, which means the lock must exclude
  // threads of one process as well as other processes. Each thread adds 200 keys of its own; if
  // two transactions read the same state, the later save would drop the other's pin and the total
  // would fall below 400.
  auto worker = [&](char who) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(approve(pin, std::string(1, who) + "/" + std::to_string(i)));
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  auto store = PinStore::load(pin);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->ids_in_state(PinState::Approved).size(), 400u);
}

TEST(PinStoreTest, AsyncTransactionsFromManyTasksLoseNothing) {
  TempDir tmp;
  stdfs::path pin = tmp / "mcp-pins.json";
  orv::testing::TestRuntime rt(2);
  // The path is a parameter rather than a capture because a coroutine keeps its parameters in its
  // own frame, while captures stay in the lambda object.
  auto all = [](stdfs::path p) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 50; ++i) {
      auto r = co_await transact(p, PinVerb::Approve, CapabilityId::make("t", std::to_string(i)));
      if (r) ++ok;
    }
    co_return ok;
  };
  std::vector<std::thread> threads;
  std::atomic<int> total{0};
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while this thread is running.
    threads.emplace_back([&, t] {
      total += rt.block_on([](stdfs::path p, int t) -> asio::awaitable<int> {
        int ok = 0;
        for (int i = 0; i < 40; ++i) {
          auto r = co_await transact(p, PinVerb::Approve, CapabilityId::make(std::to_string(t), std::to_string(i)));
          if (r) ++ok;
        }
        co_return ok;
      }(pin, t));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total.load(), 120);
  EXPECT_EQ(rt.block_on(all(pin)), 50);
  // Three threads with 40 ids each give 120, and the later run adds 50 under the provider "t",
  // which no thread used: 170 distinct pins.
  EXPECT_EQ(PinStore::load(pin)->ids_in_state(PinState::Approved).size(), 170u);
}

// A lock held by another process holds up a transaction until released.
TEST(PinStoreTest, LockHolderInAnotherProcessDelaysTransaction) {
  TempDir tmp;
  stdfs::path pin = tmp / "mcp-pins.json";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child takes the lock, reports 'L' or 'E', and then blocks until the parent writes a byte.
  // _exit runs no destructors, so it is the end of the process that frees the lock.
  if (pid == 0) {
    auto lock = PinStoreLock::acquire_blocking(pin);
    char c = lock ? 'L' : 'E';
    (void)!::write(from_child[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // until the parent says go
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  // Confirms that the child holds the lock before the waiter starts; otherwise the waiter could
  // win the race and the test would show nothing.
  ASSERT_EQ(c, 'L');
  std::atomic<bool> released{false};
  std::atomic<bool> released_before_done{false};
  std::thread waiter([&] {
    auto r = approve(pin, "p/c");
    // Sampled right after the transaction returns, so finishing while the child still held the
    // lock records false.
    released_before_done = released.load();
    EXPECT_TRUE(r);
  });
  // The transaction is stuck behind the child's lock: the file never appears.
  for (int i = 0; i < 20; ++i) {
    // Twenty looks 5 ms apart watch the file for about 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(stdfs::exists(pin));
  }
  // Set before the byte is sent. In the other order the waiter could finish first and record false
  // although it had waited correctly.
  released = true;
  (void)!::write(to_child[1], "g", 1);
  waiter.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(released_before_done.load());
  EXPECT_TRUE(PinStore::load(pin)->is_approved(id("p/c")));
}

// A waiting transaction looks again at most 50 ms after the holder lets go.
TEST(PinStoreTest, LockRetriesDoubleUpToFiftyMilliseconds) {
  using std::chrono::milliseconds;
  // Collects ten pauses, feeding each one back in. Doubling 32 would give 64, which is cut to 50,
  // and the pause stays there.
  std::vector<milliseconds> pauses{PinStoreLock::kFirstRetry};
  while (pauses.size() < 10) pauses.push_back(PinStoreLock::next_retry(pauses.back()));
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(1), milliseconds(2), milliseconds(4), milliseconds(8),
                                                milliseconds(16), milliseconds(32), milliseconds(50), milliseconds(50),
                                                milliseconds(50), milliseconds(50)}));
}

// Children loop transactions and are killed at a random file-system call;
// after every kill the file loads and holds each transaction that returned.
TEST(PinStoreTest, KilledWritersNeverLoseReturnedTransactions) {
  TempDir tmp;
  stdfs::path pin = tmp / "mcp-pins.json";
  std::mt19937 rng(12345);
  std::set<std::string> returned;
  for (int k = 0; k < 500; ++k) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Drawn in the parent, before the fork. A child inherits a copy of the generator, so drawing
    // there would give every child the same number.
    unsigned kill_at = std::uniform_int_distribution<unsigned>(1, 30)(rng);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      unsigned calls = 0;
      fio::testing::watch([&](fio::Op, const stdfs::path&) {
        // With kill_at at 3, two reported operations pass and the third ends the process, wherever
        // in a transaction that falls.
        if (++calls == kill_at) ::raise(SIGKILL);
        return 0;
      });
      // Has no normal end: the child either dies in the hook or leaves with status 3 when a
      // transaction fails, which the parent's signal check rejects.
      for (int i = 0;; ++i) {
        std::string text = "c" + std::to_string(k) + "/" + std::to_string(i);
        if (!transact_blocking(pin, PinVerb::Approve, id(text))) ::_exit(3);
        // The id is sent only after its transaction has returned. The kill is raised only inside
        // the hook, so it cannot fall between that return and the write.
        text += '\n';
        (void)!::write(fds[1], text.data(), text.size());
      }
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    // End of file arrives once every write end is closed: the parent's copy just above, and the
    // child's when it dies. Bytes already in the pipe outlive the child, and emptying it before
    // waitpid keeps a full pipe from blocking the child.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child " << k << " status " << status;
    std::istringstream lines(got);
    // The set grows over all rounds, so each kill is checked against the pins of every earlier
    // child too.
    for (std::string line; std::getline(lines, line);) returned.insert(line);
    auto store = PinStore::load(pin);
    ASSERT_TRUE(store) << "after kill " << k << ": " << store.error().to_string();
    for (const auto& r : returned) ASSERT_TRUE(store->is_approved(id(r))) << r << " lost after kill " << k;
  }
  // Early kills may let no transaction return, so this makes sure the loop checked a real number
  // of pins.
  EXPECT_GT(returned.size(), 100u);
}

}  // namespace
}  // namespace orv::sdk
