#include "redex/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <limits>

#include "common/file_io_faults.h"
#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;
namespace fs = std::filesystem;
namespace faults = orv::fio::testing;

constexpr uint64_t kU64MaxForTest = std::numeric_limits<uint64_t>::max();

// An "idx" of the current form: a header (base seq: the first record's) and
// the records.
std::vector<uint8_t> idx_of(std::initializer_list<RedexEntry> entries) {
  auto header = idx_header(entries.size() > 0 ? entries.begin()->seq : 0);
  std::vector<uint8_t> out(header.begin(), header.end());
  for (const auto& e : entries) {
    uint8_t rec[kIdxRecordSize];
    encode_idx_record(e, rec);
    out.insert(out.end(), rec, rec + kIdxRecordSize);
  }
  return out;
}

// An "idx" of the older form: 20-byte records, no header.
std::vector<uint8_t> idx_v1_of(std::initializer_list<RedexEntry> entries) {
  std::vector<uint8_t> out;
  for (const auto& e : entries) {
    uint8_t rec[kIdxRecordSizeV1];
    encode_idx_record_v1(e, rec);
    out.insert(out.end(), rec, rec + kIdxRecordSizeV1);
  }
  return out;
}

std::vector<LostRange> lost(std::initializer_list<LostRange> ranges) { return ranges; }

std::vector<uint8_t> ts_of(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

RedexEntry heap(uint64_t seq, uint32_t off, std::string_view payload) {
  return RedexEntry{seq, off, static_cast<uint32_t>(payload.size()), checksum_word(b(payload))};
}

// An inline record whose eight payload bytes are 01..08.
RedexEntry inline_entry(uint64_t seq) { return RedexEntry{seq, 0x04030201u, 0x08070605u, 0x06232297u | kInlineFlag}; }

TEST(DiskFormat, ManifestBytesAndValidity) {
  auto m = manifest_bytes(1);
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.end()), unhex("5245444d0101000000000000" "3ee1c150"));
  EXPECT_EQ(parse_manifest(m), 1u);
  auto broken = [&](auto change) {
    auto c = manifest_bytes(7);
    change(c);
    return parse_manifest(c);
  };
  EXPECT_FALSE(broken([](auto& c) { c[4] = 2; }));
  EXPECT_FALSE(broken([](auto& c) { c[10] = 1; }));
  EXPECT_FALSE(broken([](auto& c) { c[15] ^= 1; }));
  EXPECT_FALSE(parse_manifest(std::span<const uint8_t>(m.data(), 15)));
  EXPECT_FALSE(parse_manifest(manifest_bytes(0)));
  EXPECT_EQ(generation_dir_name(1), "v0000000001");
  EXPECT_EQ(generation_dir_name(4294967295u), "v4294967295");
}

TEST(DiskFormat, ListingKeepsOnlyGenerationDirectories) {
  orv::testing::TempDir dir;
  for (const char* d : {"v0000000000", "v123", "v00000000012", "v12345678x9", "v9999999999", "v0000000002",
                        "v0000000007", "v0000000005"}) {
    fs::create_directories(dir / d);
  }
  write_bytes(dir / "v0000000003", b("file"));
  fs::create_directory_symlink(dir / "v0000000002", dir / "v0000000009");
  EXPECT_EQ(*RedexDisk::list_generations(dir.path()), (std::vector<uint32_t>{7, 5, 2}));
  EXPECT_TRUE(RedexDisk::list_generations(dir / "missing")->empty());
}

TEST(DiskFormat, AGenerationIsCompleteWithThreeRegularFiles) {
  orv::testing::TempDir dir;
  auto g = dir / "v0000000001";
  write_bytes(g / "idx", {});
  write_bytes(g / "dat", {});
  EXPECT_FALSE(RedexDisk::generation_complete(dir.path(), 1));
  fs::create_directory(g / "ts");
  EXPECT_FALSE(RedexDisk::generation_complete(dir.path(), 1));
  fs::remove(g / "ts");
  write_bytes(dir / "real-ts", {});
  fs::create_symlink(dir / "real-ts", g / "ts");
  EXPECT_TRUE(RedexDisk::generation_complete(dir.path(), 1));
}

struct Recovery : ::testing::Test {
  orv::testing::TempDir root;
  fs::path chan = root / "ch";
  fs::path gen(uint32_t g) const { return chan / generation_dir_name(g); }
  void manifest(uint32_t g) {
    auto m = manifest_bytes(g);
    write_bytes(chan / "manifest", m);
  }
  RedexDisk::Recovered open() {
    auto r = RedexDisk::open(root.path(), "ch", 0, 0);
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
  }
  RedexDisk::Recovered open_at(uint64_t now_ns) {
    auto r = RedexDisk::open(root.path(), "ch", 0, 0, now_ns);
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
  }
  std::vector<uint64_t> seqs_of(const RedexDisk::Recovered& r) {
    std::vector<uint64_t> out;
    for (const auto& e : r.entries) out.push_back(e.seq);
    return out;
  }
};

TEST_F(Recovery, ANewChannelStartsAtGenerationOne) {
  auto r = open();
  EXPECT_TRUE(r.entries.empty());
  EXPECT_FALSE(r.timestamps);
  EXPECT_EQ(r.next_seq, 0u);
  EXPECT_EQ(read_bytes(gen(1) / "idx"), idx_of({}));  // a header only
  for (const char* f : {"dat", "ts"}) EXPECT_EQ(size_of(gen(1) / f), 0u) << f;
  EXPECT_EQ(parse_manifest(read_bytes(chan / "manifest")), 1u);
}

TEST_F(Recovery, TheOlderLayoutMovesIntoGenerationOne) {
  write_bytes(chan / "dat", b("abc"));
  write_bytes(chan / "idx", idx_v1_of({heap(0, 0, "abc")}));
  auto r = open_at(77);
  EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0}));
  // Never stamped: the open's time, written down so that later appends
  // stand beside their own records.
  EXPECT_EQ(r.timestamps->copy(0, r.timestamps->size()).value(), (std::vector<uint64_t>{77}));
  EXPECT_FALSE(fs::exists(chan / "dat"));
  EXPECT_EQ(read_bytes(gen(1) / "dat"), std::vector<uint8_t>(b("abc").begin(), b("abc").end()));
  EXPECT_EQ(read_bytes(gen(1) / "ts"), ts_of({77}));
  EXPECT_EQ(read_bytes(gen(1) / "idx"), idx_of({heap(0, 0, "abc")}));  // in the current form
  EXPECT_EQ(parse_manifest(read_bytes(chan / "manifest")), 1u);
}

TEST_F(Recovery, AManifestNamingAnIncompleteGenerationFallsBack) {
  for (const char* f : {"idx", "dat", "ts"}) write_bytes(gen(2) / f, {});
  write_bytes(gen(3) / "idx", {});
  write_bytes(gen(3) / "dat", {});
  manifest(3);
  auto r = open();
  EXPECT_EQ(r.disk->live_generation(), 2u);
  EXPECT_EQ(parse_manifest(read_bytes(chan / "manifest")), 2u);
  EXPECT_FALSE(fs::exists(gen(3)));
}

TEST_F(Recovery, WithoutAManifestTheNewestCompleteGenerationWins) {
  for (uint32_t g : {4u, 6u}) {
    for (const char* f : {"idx", "dat", "ts"}) write_bytes(gen(g) / f, {});
  }
  write_bytes(chan / "manifest.tmp", b("junk"));
  auto r = open();
  EXPECT_EQ(r.disk->live_generation(), 6u);
  EXPECT_EQ(parse_manifest(read_bytes(chan / "manifest")), 6u);
  EXPECT_FALSE(fs::exists(gen(4)));
  EXPECT_FALSE(fs::exists(chan / "manifest.tmp"));
}

// An append that never finished: its record is partial and "ts" holds no
// stamp for it (the stamp is written last). Nobody was given its seq.
TEST_F(Recovery, APartialIndexRecordIsCut) {
  manifest(1);
  auto idx = idx_of({heap(0, 0, "ab"), heap(1, 2, "cd")});
  const size_t whole = idx.size();
  idx.resize(whole + 5, 0xee);
  write_bytes(gen(1) / "idx", idx);
  write_bytes(gen(1) / "dat", b("abcdef"));
  write_bytes(gen(1) / "ts", ts_of({1, 2}));
  auto r = open();
  EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(size_of(gen(1) / "idx"), whole);
  EXPECT_EQ(size_of(gen(1) / "dat"), 4u);
  EXPECT_EQ(r.timestamps->copy(0, r.timestamps->size()).value(), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(r.lost.empty());
  EXPECT_EQ(r.next_seq, 2u);
}

// A record cut after its stamp was written was whole once: it is completed
// with zeros (failing its check, it keeps its place) and its seq is lost.
// Nothing else is cut, and putting the bytes back brings the event back.
TEST_F(Recovery, ARecordCutAfterItsStampWasWrittenIsNamedLost) {
  manifest(1);
  auto idx = idx_of({heap(0, 0, "ab"), heap(1, 2, "cd"), heap(2, 4, "ef")});
  const auto original = idx;
  idx.resize(idx.size() - 7);
  write_bytes(gen(1) / "idx", idx);
  write_bytes(gen(1) / "dat", b("abcdef"));
  write_bytes(gen(1) / "ts", ts_of({1, 2, 3}));
  {
    auto r = open();
    EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(r.lost, lost({{2, 1, LossReason::RecordCorrupt}}));
    EXPECT_EQ(r.next_seq, 3u);
    EXPECT_EQ(size_of(gen(1) / "idx"), original.size());
    EXPECT_EQ(size_of(gen(1) / "dat"), 6u);
    EXPECT_EQ(size_of(gen(1) / "ts"), 24u);
  }
  write_bytes(gen(1) / "idx", original);
  auto r = open();
  EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_TRUE(r.lost.empty());
}

// "dat" cut inside the last payload: the record stays and its seq is lost;
// "dat" gets a zero-filled hole to the payload's end, so that the next
// payload lands after it. The first open sees the payload missing, later
// ones see the hole's zeros fail the checksum. Inline records before it stay.
TEST_F(Recovery, APayloadDatNoLongerReachesIsNamedLostAndGetsAHole) {
  manifest(1);
  const auto idx = idx_of({heap(0, 0, "ab"), inline_entry(1), heap(2, 2, "cdef")});
  write_bytes(gen(1) / "idx", idx);
  write_bytes(gen(1) / "dat", b("abcd"));
  write_bytes(gen(1) / "ts", ts_of({1, 2, 3}));
  for (LossReason why : {LossReason::PayloadMissing, LossReason::PayloadCorrupt}) {
    auto r = open();
    EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(r.lost, lost({{2, 1, why}}));
    EXPECT_EQ(r.next_seq, 3u);
    EXPECT_EQ(read_bytes(gen(1) / "idx"), idx);
    EXPECT_EQ(read_bytes(gen(1) / "dat"), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 0, 0}));
    EXPECT_EQ(r.dat_len, 6u);
    EXPECT_EQ(r.disk->dat_len(), 6u);
    EXPECT_EQ(size_of(gen(1) / "ts"), 24u);
  }
  // The older form's lengths are not checked: its record becomes a lost one.
  fs::remove_all(chan);
  manifest(1);
  write_bytes(gen(1) / "idx", idx_v1_of({heap(0, 0, "ab"), inline_entry(1), heap(2, 2, "cdef")}));
  write_bytes(gen(1) / "dat", b("abcd"));
  write_bytes(gen(1) / "ts", ts_of({1, 2, 3}));
  for (int round = 0; round < 2; ++round) {
    auto r = open();
    EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0, 1})) << round;
    EXPECT_EQ(r.lost, lost({{2, 1, LossReason::PayloadMissing}})) << round;
    EXPECT_EQ(r.next_seq, 3u) << round;
    EXPECT_EQ(size_of(gen(1) / "dat"), 4u) << round;
  }
}

TEST_F(Recovery, UnreferencedPayloadIsCut) {
  manifest(1);
  write_bytes(gen(1) / "idx", idx_of({inline_entry(0)}));
  write_bytes(gen(1) / "dat", b("leftover"));
  write_bytes(gen(1) / "ts", ts_of({5}));
  auto r = open();
  EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0}));
  EXPECT_EQ(size_of(gen(1) / "dat"), 0u);
  EXPECT_TRUE(r.lost.empty());
}

TEST_F(Recovery, ACorruptMiddleRecordIsLeftOutInMemoryOnly) {
  manifest(1);
  const auto idx = idx_of({heap(0, 0, "aa"), heap(1, 2, "bb"), heap(2, 4, "cc")});
  write_bytes(gen(1) / "idx", idx);
  write_bytes(gen(1) / "dat", b("aaXbcc"));
  write_bytes(gen(1) / "ts", ts_of({10, 11, 12}));
  // Every open leaves it out and names it, and the stamps stay beside their
  // records, so no later open loses them.
  for (int round = 0; round < 2; ++round) {
    auto r = open();
    EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0, 2})) << round;
    EXPECT_EQ(r.lost, lost({{1, 1, LossReason::PayloadCorrupt}})) << round;
    EXPECT_EQ(r.timestamps->copy(0, r.timestamps->size()).value(), (std::vector<uint64_t>{10, 12})) << round;
    EXPECT_EQ(read_bytes(gen(1) / "idx"), idx) << round;
    EXPECT_EQ(read_bytes(gen(1) / "ts"), ts_of({10, 11, 12})) << round;
  }
  // Undone, the damage gives the event back.
  write_bytes(gen(1) / "dat", b("aabbcc"));
  EXPECT_EQ(seqs_of(open()), (std::vector<uint64_t>{0, 1, 2}));
}

// The last event lost: its seq is named, and the next append does not take
// it again (a reader that saw the old event under it would be handed
// another).
TEST_F(Recovery, ACorruptLastRecordIsNamedLostAndItsSeqStaysTaken) {
  manifest(1);
  write_bytes(gen(1) / "idx", idx_of({heap(0, 0, "aa"), heap(1, 2, "bb")}));
  write_bytes(gen(1) / "dat", b("aabX"));
  write_bytes(gen(1) / "ts", ts_of({1, 2}));
  auto r = open();
  EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0}));
  EXPECT_EQ(r.lost, lost({{1, 1, LossReason::PayloadCorrupt}}));
  EXPECT_EQ(r.next_seq, 2u);
}

// What an earlier recovery wrote after leaving a record out: the surviving
// records' stamps only. They go back beside their records; the lost one
// borrows the stamp before it.
TEST_F(Recovery, StampsOfSurvivorsOnlyAreSetBackInStep) {
  manifest(1);
  write_bytes(gen(1) / "idx", idx_v1_of({heap(0, 0, "aa"), heap(1, 2, "bb"), heap(2, 4, "cc")}));
  write_bytes(gen(1) / "dat", b("aaXbcc"));
  write_bytes(gen(1) / "ts", ts_of({10, 12}));
  auto r = open();
  EXPECT_EQ(r.timestamps->copy(0, r.timestamps->size()).value(), (std::vector<uint64_t>{10, 12}));
  EXPECT_EQ(read_bytes(gen(1) / "ts"), ts_of({10, 10, 12}));
}

// A record whose seq is not past the ones before it is skipped and left in
// place; the records after it still count.
TEST_F(Recovery, ARecordBehindTheOnesBeforeItIsSkipped) {
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "older form" : "current form");
    fs::remove_all(chan);
    manifest(1);
    auto records = {heap(5, 0, "a"), heap(6, 1, "b"), heap(6, 2, "c"), heap(7, 3, "d")};
    const auto idx = older ? idx_v1_of(records) : idx_of(records);
    write_bytes(gen(1) / "idx", idx);
    write_bytes(gen(1) / "dat", b("abcd"));
    write_bytes(gen(1) / "ts", ts_of({1, 2, 3, 4}));
    for (int round = 0; round < 2; ++round) {
      auto r = open();
      EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{5, 6, 7}));
      EXPECT_EQ(text(r.disk->read_payloads(0, r.dat_len).value().span()), "abcd");
      EXPECT_TRUE(r.lost.empty());
      EXPECT_EQ(r.next_seq, 8u);
      EXPECT_EQ(size_of(gen(1) / "idx"), idx_record_offset(4));
      EXPECT_EQ(size_of(gen(1) / "ts"), 32u);
    }
  }
}

// Records of the older form carry no check: a seq that does not fit between
// its neighbours was changed by damage. The record is kept (as an
// unverified one), its event is lost, and the records after it still count.
TEST_F(Recovery, AnOlderRecordWhoseSeqDoesNotFitIsNotBelieved) {
  struct Case {
    const char* what;
    std::vector<uint64_t> file_seqs;
    std::vector<uint64_t> kept;
    uint64_t lost_seq;
  };
  const Case cases[] = {
      {"in the middle", {0, 1, 2, 235, 4, 5}, {0, 1, 2, 4, 5}, 3},
      {"far past the top", {0, 1, 2, uint64_t{1} << 40, 4, 5}, {0, 1, 2, 4, 5}, 3},
      {"first", {235, 1, 2, 3}, {1, 2, 3}, 0},
      {"last", {0, 1, 2, 235}, {0, 1, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(chan);
    manifest(1);
    std::vector<uint8_t> idx, dat, ts;
    for (size_t i = 0; i < c.file_seqs.size(); ++i) {
      std::string p(1, static_cast<char>('a' + i));
      uint8_t rec[kIdxRecordSizeV1];
      encode_idx_record_v1(heap(c.file_seqs[i], static_cast<uint32_t>(i), p), rec);
      idx.insert(idx.end(), rec, rec + kIdxRecordSizeV1);
      dat.push_back(uint8_t(p[0]));
      auto stamp = ts_of({100 + i});
      ts.insert(ts.end(), stamp.begin(), stamp.end());
    }
    write_bytes(gen(1) / "idx", idx);
    write_bytes(gen(1) / "dat", dat);
    write_bytes(gen(1) / "ts", ts);
    for (int round = 0; round < 2; ++round) {
      auto r = open();
      EXPECT_EQ(seqs_of(r), c.kept) << round;
      EXPECT_EQ(r.lost, lost({{c.lost_seq, 1, LossReason::RecordCorrupt}})) << round;
      EXPECT_EQ(r.next_seq, c.file_seqs.size()) << round;
    }
  }
}

// Seqs out of order beside a corrupt record, in files of the older form
// (whose records carry no check): a seq that does not fit its neighbours is
// not believed, the records after it still count, and every append after
// the open is there at every later open. The next append never takes a seq
// a lost record held.
TEST(RecoveryThroughTheManager, AppendsAfterAnOrderBreakBesideACorruptRecordSurviveTheNextOpen) {
  struct Case {
    const char* what;
    std::vector<uint64_t> file_seqs;  // one-byte payloads "a", "b", ... in file order
    size_t corrupt;                   // the record whose payload byte is flipped
    std::vector<uint64_t> first_open;
    uint64_t next;
  };
  const std::vector<Case> cases = {
      {"corrupt before the break", {0, 1, 2, 9, 4, 5}, 1, {0, 2, 4, 5}, 6},
      {"corrupt after the break", {0, 1, 9, 3, 4, 5}, 4, {0, 1, 3, 5}, 6},
      {"corrupt last record after the break", {0, 1, 9, 3}, 3, {0, 1}, 4},
      {"corrupt first, repeated seq next", {0, 1, 1, 2}, 0, {1, 2}, 3},
      {"nothing corrupt", {0, 1, 9, 3}, 99, {0, 1, 3}, 4},
  };
  for (const Case& c : cases) {
    Env env;
    const fs::path g = env.gen_dir("ch");
    std::vector<uint8_t> idx, dat, ts;
    for (size_t i = 0; i < c.file_seqs.size(); ++i) {
      std::string p(1, static_cast<char>('a' + i));
      auto rec = idx_v1_of({heap(c.file_seqs[i], static_cast<uint32_t>(i), p)});
      idx.insert(idx.end(), rec.begin(), rec.end());
      dat.push_back(i == c.corrupt ? uint8_t('X') : uint8_t(p[0]));
      auto stamp = ts_of({100 + i});
      ts.insert(ts.end(), stamp.begin(), stamp.end());
    }
    write_bytes(g / "idx", idx);
    write_bytes(g / "dat", dat);
    write_bytes(g / "ts", ts);
    write_bytes(channel_dir(env.dir.path(), "ch") / "manifest", manifest_bytes(1));
    std::vector<uint64_t> want = c.first_open;
    {
      auto r = env.manager(true, false);
      auto f = ok(r->open_file(name("ch"), persistent()));
      EXPECT_EQ(seqs(f->read_range(0, 1000)), want) << c.what;
      uint64_t next = ok(f->append(b("z")));
      EXPECT_EQ(next, c.next) << c.what;
      want.push_back(next);
      ASSERT_TRUE(f->close()) << c.what;
    }
    for (int round = 0; round < 2; ++round) {
      auto r = env.manager(true, false);
      auto f = ok(r->open_file(name("ch"), persistent()));
      auto events = f->read_range(0, 1000);
      EXPECT_EQ(seqs(events), want) << c.what << " round " << round;
      if (!events.empty()) {
        EXPECT_EQ(text(events.back().payload.span()), "z") << c.what << " round " << round;
      }
      ASSERT_TRUE(f->close()) << c.what;
    }
  }
}

// Damage from outside at every byte of every file of a channel: one cut,
// one changed byte, or a changed byte of "idx" beside a corrupt payload. The
// open never fails or crashes, whatever it returns is what was appended
// under that seq, and an append after it is there, with everything the open
// returned, at every later open.
TEST(RecoveryThroughTheManager, EveryCutAndEveryChangedByteStillTakesTheNextAppend) {
  Env env;
  const std::vector<std::string> originals = {"alpha", "b", "charlie", "delta!", "e", "foxtrot"};
  {
    auto r = env.manager(true, false);
    auto f = ok(r->open_file(name("pristine"), persistent()));
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(f->append(b(originals[i])));
    ASSERT_TRUE(f->append_batch(batch({originals[3], originals[4], originals[5]})));
    ASSERT_TRUE(f->close());
  }
  const fs::path pristine = channel_dir(env.dir.path(), "pristine");
  auto path_in = [](const fs::path& dir, const std::string& file) {
    return file == kManifestName ? dir / file : dir / generation_dir_name(1) / file;
  };
  struct Edit {
    std::string file;
    bool cut;  // cut the file to `at` bytes, or change the byte at `at`
    uint64_t at;
  };
  std::vector<std::vector<Edit>> damages;
  for (const char* file : {"idx", "dat", "ts", kManifestName}) {
    uint64_t size = size_of(path_in(pristine, file));
    for (uint64_t at = 0; at < size; ++at) {
      damages.push_back({{file, true, at}});
      damages.push_back({{file, false, at}});
      // The first payload ("alpha") corrupt as well.
      if (std::string_view(file) == "idx") damages.push_back({{"dat", false, 0}, {file, false, at}});
    }
  }
  size_t n = 0;
  for (const auto& edits : damages) {
    const std::string ch = "c" + std::to_string(n++);
    std::string what;
    const fs::path dir = channel_dir(env.dir.path(), ch);
    fs::copy(pristine, dir, fs::copy_options::recursive);
    fs::remove(dir / kLockName);
    for (const Edit& d : edits) {
      what += d.file + (d.cut ? " cut to " : " byte changed at ") + std::to_string(d.at) + "; ";
      const fs::path target = path_in(dir, d.file);
      if (d.cut) {
        fs::resize_file(target, d.at);
      } else {
        auto bytes = read_bytes(target);
        bytes[d.at] ^= 0xff;
        write_bytes(target, bytes);
      }
    }
    // Every field of an index record is checked: no payload is ever
    // served under another seq.
    auto matches_an_original = [&](const RedexEvent& e) {
      return e.seq() < originals.size() && originals[e.seq()] == text(e.payload.span());
    };
    std::vector<uint64_t> want;
    {
      auto r = env.manager(true, false);
      auto f = r->open_file(name(ch), persistent());
      ASSERT_TRUE(f) << what << f.error().to_string();
      auto events = (*f)->read_range(0, kU64MaxForTest);
      for (const auto& e : events) EXPECT_TRUE(matches_an_original(e)) << what << "seq " << e.seq();
      want = seqs(events);
      // Whatever was lost, no seq the channel gave out is given again.
      auto next = (*f)->append(b("zulu"));
      ASSERT_TRUE(next) << what << next.error().to_string();
      EXPECT_GE(*next, originals.size()) << what;
      want.push_back(*next);
      ASSERT_TRUE((*f)->close()) << what;
    }
    for (int round = 0; round < 2; ++round) {
      auto r = env.manager(true, false);
      auto f = r->open_file(name(ch), persistent());
      ASSERT_TRUE(f) << what << f.error().to_string();
      auto events = (*f)->read_range(0, kU64MaxForTest);
      EXPECT_EQ(seqs(events), want) << what << "round " << round;
      if (!events.empty()) {
        EXPECT_EQ(text(events.back().payload.span()), "zulu") << what << "round " << round;
      }
      ASSERT_TRUE((*f)->close()) << what;
    }
  }
}

// "ts" longer than "idx": a crash leaves "ts" short, never long (it is
// written last), so stamps past the records are those of records "idx"
// lost. Each is named lost and gets a lost record beside its stamp. Stamps
// that cannot be the clock's (0 here, a hole in the file) are cut.
TEST_F(Recovery, StampsPastTheLastRecordNameRecordsIdxLost) {
  struct Case {
    const char* what;
    std::vector<uint8_t> idx;
    std::vector<uint8_t> ts;
    std::vector<uint64_t> kept;
    std::vector<LostRange> lost;
    uint64_t ts_left;
  };
  const Case cases[] = {
      {"one record cut", idx_of({heap(0, 0, "a"), heap(1, 1, "b")}), ts_of({1, 2, 3}), {0, 1},
       lost({{2, 1, LossReason::RecordMissing}}), 24},
      {"every record cut", {}, ts_of({1, 2, 3}), {}, lost({{0, 3, LossReason::RecordMissing}}), 24},
      {"a stamp of 0", idx_of({heap(0, 0, "a"), heap(1, 1, "b")}), ts_of({1, 2, 0, 4}), {0, 1}, {}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(chan);
    manifest(1);
    write_bytes(gen(1) / "idx", c.idx);
    write_bytes(gen(1) / "dat", b("ab"));
    write_bytes(gen(1) / "ts", c.ts);
    for (int round = 0; round < 2; ++round) {
      auto r = open_at(1000);
      EXPECT_EQ(seqs_of(r), c.kept) << round;
      EXPECT_EQ(r.lost, c.lost) << round;
      EXPECT_EQ(r.next_seq, c.lost.empty() ? 2u : 3u) << round;
      EXPECT_EQ(size_of(gen(1) / "ts"), c.ts_left) << round;
      EXPECT_EQ(size_of(gen(1) / "idx"), idx_record_offset(c.ts_left / 8)) << round;
      EXPECT_EQ(size_of(gen(1) / "dat"), 2u) << round;
    }
  }
}

// A crash after the "idx" write and before (or inside) the "ts" write: the
// missing stamps take the last one written, or the open's time when none
// was, and "ts" is made whole so that the next append lands beside its own
// record.
TEST_F(Recovery, AShortTimestampFileIsMadeWhole) {
  struct Case {
    const char* what;
    std::vector<uint8_t> ts;
    std::vector<uint64_t> want;
  };
  std::vector<uint8_t> torn = ts_of({4, 6, 9});
  torn.resize(19);
  const Case cases[] = {
      {"one stamp missing", ts_of({4, 6}), {4, 6, 6}},
      {"a torn stamp", torn, {4, 6, 6}},
      {"no stamp at all", {}, {50, 50, 50}},
  };
  for (const Case& c : cases) {
    fs::remove_all(chan);
    manifest(1);
    write_bytes(gen(1) / "idx", idx_of({heap(0, 0, "a"), heap(1, 1, "b"), heap(2, 2, "c")}));
    write_bytes(gen(1) / "dat", b("abc"));
    write_bytes(gen(1) / "ts", c.ts);
    auto r = open_at(50);
    ASSERT_TRUE(r.timestamps) << c.what;
    EXPECT_EQ(r.timestamps->copy(0, r.timestamps->size()).value(), c.want) << c.what;
    std::vector<uint8_t> want_file;
    for (uint64_t v : c.want) {
      for (int i = 0; i < 8; ++i) want_file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    EXPECT_EQ(read_bytes(gen(1) / "ts"), want_file) << c.what;
    EXPECT_EQ(r.disk->ts_len(), want_file.size()) << c.what;
  }
}

// The whole round through the manager: a crash between the "idx" and the
// "ts" write of the second event, then an append after the reopen. Its stamp
// stands beside its own record, and later opens keep every stamp.
TEST(RecoveryThroughTheManager, AppendsAfterALostStampKeepTheirOwn) {
  Env env;
  auto clock = std::make_shared<ManualClock>(1, 100);
  env.clock = clock;
  {
    auto r = env.manager(true, false);
    auto f = ok(r->open_file(name("torn"), persistent()));
    ASSERT_TRUE(f->append(b("a")));
    ASSERT_TRUE(f->append(b("b")));
    ASSERT_TRUE(f->close());
  }
  fs::resize_file(env.gen_dir("torn") / "ts", 8);
  clock->set_wall_ns(500);
  {
    auto r = env.manager(true, false);
    auto f = ok(r->open_file(name("torn"), persistent()));
    clock->set_wall_ns(600);
    ASSERT_TRUE(f->append(b("c")));
    ASSERT_TRUE(f->close());
  }
  EXPECT_EQ(read_bytes(env.gen_dir("torn") / "ts"), ts_of({100, 100, 600}));
  clock->set_wall_ns(900);
  auto rec = RedexDisk::open(env.dir.path(), "torn", 0, 0, 900);
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_EQ(rec->timestamps->copy(0, rec->timestamps->size()).value(), (std::vector<uint64_t>{100, 100, 600}));
}

// "ch/v0000000002" is a channel of its own whose directory looks like a stale
// generation of "ch"; opening "ch" must leave its records alone.
TEST_F(Recovery, AChannelNamedLikeAGenerationBelowThisOneSurvivesItsOpen) {
  write_bytes(chan / "v0000000002" / "manifest", manifest_bytes(1));
  write_bytes(chan / "v0000000002" / "v0000000001" / "dat", b("abc"));
  write_bytes(chan / "v0000000002" / "v0000000001" / "idx", idx_of({heap(0, 0, "abc")}));
  write_bytes(chan / "v0000000002" / "v0000000001" / "ts", ts_of({7}));
  {
    auto parent = open();
    EXPECT_TRUE(parent.entries.empty());
  }
  auto nested = RedexDisk::open(root.path(), "ch/v0000000002", 0, 0);
  ASSERT_TRUE(nested) << nested.error().to_string();
  EXPECT_EQ(seqs_of(*nested), (std::vector<uint64_t>{0}));
  EXPECT_EQ(nested->dat_len, 3u);
}

// The other way round: the live generation of "ch" is not an older-layout
// channel "ch/v0000000001" may take over.
TEST_F(Recovery, AChannelNamedLikeTheGenerationAboveItLeavesThatGenerationsFiles) {
  manifest(1);
  write_bytes(gen(1) / "dat", b("abc"));
  write_bytes(gen(1) / "idx", idx_of({heap(0, 0, "abc")}));
  write_bytes(gen(1) / "ts", ts_of({7}));
  {
    auto nested = RedexDisk::open(root.path(), "ch/v0000000001", 0, 0);
    ASSERT_TRUE(nested) << nested.error().to_string();
    EXPECT_TRUE(nested->entries.empty());
  }
  auto parent = open();
  EXPECT_EQ(seqs_of(parent), (std::vector<uint64_t>{0}));
  ASSERT_TRUE(parent.timestamps);
  EXPECT_EQ(parent.timestamps->copy(0, parent.timestamps->size()).value(), (std::vector<uint64_t>{7}));
}

TEST_F(Recovery, ASecondOpenerIsRefused) {
  auto first = open();
  auto second = RedexDisk::open(root.path(), "ch", 0, 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, RedexErrorKind::Io);
  EXPECT_NE(second.error().text.find("held by another open manager or process"), std::string::npos);
  EXPECT_NE(second.error().text.find("(os error 11)"), std::string::npos);
  first.disk.reset();
  EXPECT_TRUE(RedexDisk::open(root.path(), "ch", 0, 0));
}

// A link, a directory or a FIFO where a channel file belongs refuses the
// open, naming it; nothing outside the channel is read, cut or written, and
// a FIFO is never waited on.
TEST_F(Recovery, ChannelFilesMustBeRegularFiles) {
  enum class Shape { LinkToOutside, DanglingLink, Directory, Fifo };
  struct Case {
    const char* file;  // below the channel directory
    Shape shape;
    const char* says;
  };
  const Case cases[] = {
      {"v0000000001/dat", Shape::LinkToOutside, "is a symbolic link"},
      {"v0000000001/idx", Shape::LinkToOutside, "is a symbolic link"},
      {"v0000000001/ts", Shape::LinkToOutside, "is a symbolic link"},
      {kLockName, Shape::LinkToOutside, "is a symbolic link"},
      {"v0000000001/dat", Shape::DanglingLink, "is a symbolic link"},
      {"v0000000001/ts", Shape::DanglingLink, "is a symbolic link"},
      {"v0000000001/idx", Shape::Directory, "is a directory"},
      {kLockName, Shape::Directory, "is a directory"},
      {"v0000000001/dat", Shape::Fifo, "is a special file"},
      {"v0000000001/idx", Shape::Fifo, "is a special file"},
      {"v0000000001/ts", Shape::Fifo, "is a special file"},
  };
  const std::vector<uint8_t> outside_bytes(1000, 'V');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(chan);
    fs::path outside = root / "outside";
    write_bytes(outside, outside_bytes);
    fs::remove(root / "missing");
    manifest(1);
    const auto idx = idx_of({heap(0, 0, "abc"), heap(1, 3, "defg")});
    write_bytes(gen(1) / "idx", idx);
    write_bytes(gen(1) / "dat", b("abcdefg"));
    write_bytes(gen(1) / "ts", ts_of({1, 2}));
    write_bytes(chan / kLockName, {});
    fs::path at = chan / c.file;
    fs::remove(at);
    switch (c.shape) {
      case Shape::LinkToOutside:
        fs::create_symlink(outside, at);
        break;
      case Shape::DanglingLink:
        fs::create_symlink(root / "missing", at);
        break;
      case Shape::Directory:
        fs::create_directory(at);
        break;
      case Shape::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        break;
    }
    auto r = RedexDisk::open(root.path(), "ch", 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RedexErrorKind::Io);
    EXPECT_EQ(r.error().text, at.string() + " " + c.says + ", not a regular file: a channel's files must be regular files");
    EXPECT_EQ(read_bytes(outside), outside_bytes);
    EXPECT_FALSE(fs::exists(root / "missing"));
    // The other files keep what they held.
    if (c.file != std::string("v0000000001/dat")) {
      EXPECT_EQ(size_of(gen(1) / "dat"), 7u);
    }
    if (c.file != std::string("v0000000001/idx")) {
      EXPECT_EQ(size_of(gen(1) / "idx"), idx.size());
    }
  }
}

// The manifest and its temporary file are replaced by name, never written
// through; a FIFO manifest is passed over like any unreadable one.
TEST_F(Recovery, AStrangeManifestOrTemporaryManifestIsReplaced) {
  const std::vector<uint8_t> outside_bytes(100, 'V');
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo manifest" : "linked manifest.tmp");
    fs::remove_all(chan);
    write_bytes(root / "outside", outside_bytes);
    write_bytes(gen(1) / "idx", idx_of({heap(0, 0, "abc")}));
    write_bytes(gen(1) / "dat", b("abc"));
    write_bytes(gen(1) / "ts", ts_of({1}));
    if (fifo) {
      ASSERT_EQ(::mkfifo((chan / "manifest").c_str(), 0644), 0);
    } else {
      fs::create_symlink(root / "outside", chan / "manifest.tmp");
    }
    auto r = open();
    EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0}));
    EXPECT_EQ(parse_manifest(read_bytes(chan / "manifest")), 1u);
    EXPECT_EQ(fio::kind_of(chan / "manifest", false), fio::Kind::Regular);
    EXPECT_EQ(read_bytes(root / "outside"), outside_bytes);
  }
}

// The system takes a path only up to a NUL; nothing may be made of the rest.
TEST_F(Recovery, APersistentDirectoryWithANulIsRefused) {
  std::string with_nul = (root / "a").string() + std::string(1, '\0') + "b";
  auto r = RedexDisk::open(with_nul, "ch", 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "io: persistent directory \"" + (root / "a").string() + "\\0b\" holds a NUL byte, which no path can contain");
  EXPECT_FALSE(fs::exists(root / "a"));
}

// A file damaged to claim a vast size (a hole punched to the end of a 15 TiB
// sparse file): "dat" and "ts" cost the open only what the index refers to,
// and an index only what its records hold; its zeros are passed over.
TEST_F(Recovery, AFileOfAnySizeCostsOnlyWhatTheIndexRefersTo) {
  constexpr uint64_t kVast = 15ull << 40;
  for (const char* file : {"dat", "ts", "idx"}) {
    SCOPED_TRACE(file);
    fs::remove_all(chan);
    manifest(1);
    write_bytes(gen(1) / "idx", idx_of({heap(0, 0, "abc")}));
    write_bytes(gen(1) / "dat", b("abc"));
    write_bytes(gen(1) / "ts", ts_of({9}));
    if (::truncate((gen(1) / file).c_str(), static_cast<off_t>(kVast)) != 0) GTEST_SKIP() << "no sparse files here";
    const bool idx = file == std::string("idx");
    auto r = open();
    EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0}));
    EXPECT_TRUE(r.lost.empty());
    EXPECT_EQ(r.next_seq, 1u);
    EXPECT_EQ(text(r.disk->read_payloads(0, r.dat_len).value().span()), "abc");
    ASSERT_TRUE(r.timestamps);
    EXPECT_EQ(r.timestamps->copy(0, r.timestamps->size()).value(), (std::vector<uint64_t>{9}));
    EXPECT_EQ(size_of(gen(1) / "dat"), 3u);
    EXPECT_EQ(size_of(gen(1) / "idx"), idx ? kVast : idx_record_offset(1));
    EXPECT_EQ(r.disk->ignored_at_open().size(), idx ? 1u : 0u);
    // Beside a passed-over stretch "ts" holds a (zero) stamp per record.
    EXPECT_EQ(size_of(gen(1) / "ts"), idx ? (kVast - kIdxHeaderSize) / kIdxRecordSize * kTsRecordSize : 8u);
  }
  // Beside a record the open cannot use, "dat" is kept whole, so a vast one
  // refuses the open instead of being read back.
  fs::remove_all(chan);
  manifest(1);
  const auto idx = idx_of({heap(0, 0, "abc"), heap(1, 3, "def")});
  write_bytes(gen(1) / "idx", idx);
  write_bytes(gen(1) / "dat", b("abcdeX"));
  write_bytes(gen(1) / "ts", ts_of({9, 10}));
  ASSERT_EQ(::truncate((gen(1) / "dat").c_str(), static_cast<off_t>(kVast)), 0);
  auto r = RedexDisk::open(root.path(), "ch", 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io: " + (gen(1) / "dat").string() + " holds " + std::to_string(kVast) +
                                       " bytes, more than a channel's payloads can fill (3221225472), beside "
                                       "records the open cannot use; nothing was changed");
  EXPECT_EQ(read_bytes(gen(1) / "idx"), idx);
  EXPECT_EQ(size_of(gen(1) / "dat"), kVast);
}

// The first `n` bytes of a file (which may be vast and sparse).
std::vector<uint8_t> head_of(const fs::path& p, size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Grows a file to `len` bytes without writing them (a hole, read as zeros).
bool grow(const fs::path& p, uint64_t len) { return ::truncate(p.c_str(), static_cast<off_t>(len)) == 0; }

std::vector<uint8_t> zero_records(size_t n) { return std::vector<uint8_t>(n * kIdxRecordSize, 0); }

template <class... Parts>
std::vector<uint8_t> cat(const Parts&... parts) {
  std::vector<uint8_t> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// Records at the end of "idx" that nothing shows an append wrote (zeros
// above all: what a crash leaves of a file the system had grown but not
// written, or a file grown from outside) are passed over and named, not
// counted as lost events; where "ts" holds stamps beside them, those
// records were written and their seqs are lost. Nothing is cut, and every
// later open judges the files alike.
TEST_F(Recovery, RecordsNothingShowsWereWrittenArePassedOverNotLost) {
  using Reason = IgnoredRecords::Reason;
  const auto five = idx_of({heap(0, 0, "a"), heap(1, 1, "b"), heap(2, 2, "c"), heap(3, 3, "d"), heap(4, 4, "e")});
  const auto three = std::vector<uint8_t>(five.begin(), five.begin() + idx_record_offset(3));
  const auto garbage = std::vector<uint8_t>(4 * kIdxRecordSize, 0xa5);
  struct Case {
    const char* what;
    std::vector<uint8_t> idx;
    uint64_t grow_to;  // 0: as written; "ts" as well where grow_ts
    std::vector<uint8_t> ts;
    std::string dat;
    std::vector<uint64_t> kept;
    std::vector<LostRange> lost;
    uint64_t next;
    uint64_t ignored_from;  // record; past the end: nothing ignored
    Reason reason;
    bool unused;
    bool grow_ts = false;
  };
  const Case cases[] = {
      {"grown sparse to 8 GiB", three, 8ull << 30, ts_of({1, 2, 3}), "abc", {0, 1, 2}, {}, 3, 3, Reason::ZeroFilled,
       false},
      {"grown sparse to 8 GiB with \"ts\"", three, 8ull << 30, ts_of({1, 2, 3}), "abc", {0, 1, 2}, {}, 3, 3,
       Reason::ZeroFilled, false, true},
      {"zeros written after the records, the last one short", cat(three, zero_records(10), std::vector<uint8_t>(5, 0)),
       0, ts_of({1, 2, 3}), "abc", {0, 1, 2}, {}, 3, 3, Reason::ZeroFilled, false},
      {"the last two records zeroed beside their stamps", cat(three, zero_records(2)), 0, ts_of({1, 2, 3, 4, 5}),
       "abcde", {0, 1, 2}, lost({{3, 2, LossReason::RecordCorrupt}}), 5, 99, Reason::ZeroFilled, true},
      {"zeroed records, some stamped", cat(three, zero_records(5)), 0, ts_of({1, 2, 3, 4, 5}), "abcde", {0, 1, 2},
       lost({{3, 2, LossReason::RecordCorrupt}}), 5, 5, Reason::ZeroFilled, true},
      {"unreadable records, none stamped", cat(three, garbage), 0, ts_of({1, 2, 3}), "abc", {0, 1, 2}, {}, 3, 3,
       Reason::Unreadable, true},
      {"unreadable records beside a stamp of 0", cat(three, garbage), 0, ts_of({1, 2, 3, 0, 5}), "abc", {0, 1, 2}, {},
       3, 3, Reason::Unreadable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(chan);
    manifest(1);
    write_bytes(gen(1) / "idx", c.idx);
    write_bytes(gen(1) / "dat", b(c.dat));
    write_bytes(gen(1) / "ts", c.ts);
    if (c.grow_to > 0 && !grow(gen(1) / "idx", c.grow_to)) GTEST_SKIP() << "no sparse files here";
    if (c.grow_ts) {
      ASSERT_TRUE(grow(gen(1) / "ts", c.grow_to));
    }
    const uint64_t written = size_of(gen(1) / "idx");
    // Whole records only: a short last record of zeros is made whole.
    const uint64_t positions = (written - kIdxHeaderSize + kIdxRecordSize - 1) / kIdxRecordSize;
    for (int round = 0; round < 2; ++round) {
      auto r = open_at(1000);
      EXPECT_EQ(seqs_of(r), c.kept) << round;
      EXPECT_EQ(r.lost, c.lost) << round;
      EXPECT_EQ(r.next_seq, c.next) << round;
      std::vector<IgnoredRecords> want;
      if (c.ignored_from < positions) {
        want.push_back({gen(1) / "idx", idx_record_offset(c.ignored_from),
                        (positions - c.ignored_from) * kIdxRecordSize, c.reason});
      }
      EXPECT_EQ(r.disk->ignored_at_open(), want) << round;
      EXPECT_EQ(r.disk->holds_unused_records(), c.unused) << round;
      // Nothing cut: "idx" keeps every byte, "dat" every payload, and "ts"
      // one stamp per record so the next append's lands beside its own.
      EXPECT_EQ(size_of(gen(1) / "idx"), idx_record_offset(positions)) << round;
      EXPECT_EQ(head_of(gen(1) / "idx", c.idx.size()),
                std::vector<uint8_t>(c.idx.begin(), c.idx.begin() + std::min(c.idx.size(), size_t(written))))
          << round;
      EXPECT_EQ(text(read_bytes(gen(1) / "dat")), c.dat) << round;
      EXPECT_EQ(size_of(gen(1) / "ts"), positions * kTsRecordSize) << round;
      EXPECT_EQ(head_of(gen(1) / "ts", c.ts.size()), c.ts) << round;
      EXPECT_EQ(r.disk->ts_len(), positions * kTsRecordSize) << round;
    }
  }
}

// A grown index through the manager: the next append takes the seq after
// the last event and is there at every later open, where the stretch it
// was written after is passed over again; an index of the older form grown
// the same way is converted without a byte of its zeros written.
TEST(RecoveryThroughTheManager, AGrownIndexTakesTheNextSeqAndKeepsWhatIsAppendedAfterIt) {
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "older form" : "current form");
    Env env;
    const fs::path g = env.gen_dir("grown");
    if (older) {
      write_bytes(g / "idx", idx_v1_of({heap(0, 0, "ab"), heap(1, 2, "cd"), heap(2, 4, "ef")}));
      write_bytes(g / "dat", b("abcdef"));
      write_bytes(g / "ts", ts_of({100, 101, 102}));
      write_bytes(channel_dir(env.dir.path(), "grown") / "manifest", manifest_bytes(1));
    } else {
      auto r = env.manager(true, false);
      auto f = ok(r->open_file(name("grown"), persistent()));
      for (std::string_view p : {"ab", "cd", "ef"}) ASSERT_TRUE(f->append(b(p)));
      ASSERT_TRUE(f->close());
    }
    if (!grow(g / "idx", 1ull << 30)) GTEST_SKIP() << "no sparse files here";
    {
      auto r = env.manager(true, false);
      auto f = ok(r->open_file(name("grown"), persistent()));
      EXPECT_EQ(seqs(f->read_range(0, kU64MaxForTest)), (std::vector<uint64_t>{0, 1, 2}));
      EXPECT_TRUE(f->recovery_losses().empty());
      ASSERT_EQ(f->disk()->ignored_at_open().size(), 1u);
      EXPECT_EQ(f->disk()->ignored_at_open()[0].offset, idx_record_offset(3));
      EXPECT_EQ(ok(f->append(b("gh"))), 3u);
      ASSERT_TRUE(f->close());
    }
    struct stat st {};
    ASSERT_EQ(::stat((g / "idx").c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_size), 1ull << 30);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1ull << 20);  // the zeros hold no disk
    for (int round = 0; round < 2; ++round) {
      auto r = env.manager(true, false);
      auto f = ok(r->open_file(name("grown"), persistent()));
      auto events = f->read_range(0, kU64MaxForTest);
      ASSERT_EQ(seqs(events), (std::vector<uint64_t>{0, 1, 2, 3})) << round;
      EXPECT_EQ(text(events[3].payload.span()), "gh") << round;
      EXPECT_TRUE(f->recovery_losses().empty()) << round;
      ASSERT_EQ(f->disk()->ignored_at_open().size(), 1u) << round;
      EXPECT_EQ(f->disk()->ignored_at_open()[0].reason, IgnoredRecords::Reason::ZeroFilled) << round;
      EXPECT_EQ(f->next_seq(), 4u) << round;
      ASSERT_TRUE(f->close());
    }
  }
}

// "dat" grown beside a grown "idx": zeros past the payloads hold no event
// and go, so the open neither refuses nor reads them; bytes that are not
// zeros may be the payloads of appends whose records were never written,
// and stay.
TEST_F(Recovery, BesideAGrownIndexOnlyZerosPastThePayloadsAreCut) {
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "bytes past the payloads" : "dat grown with zeros");
    fs::remove_all(chan);
    manifest(1);
    write_bytes(gen(1) / "idx", idx_of({heap(0, 0, "ab"), heap(1, 2, "cd")}));
    write_bytes(gen(1) / "dat", b(written ? "abcdXY" : "abcd"));
    write_bytes(gen(1) / "ts", ts_of({1, 2}));
    if (!grow(gen(1) / "idx", 1ull << 30)) GTEST_SKIP() << "no sparse files here";
    if (!written) {
      ASSERT_TRUE(grow(gen(1) / "dat", 8ull << 30));
    }
    auto r = open();
    EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(r.lost.empty());
    EXPECT_EQ(r.next_seq, 2u);
    EXPECT_EQ(size_of(gen(1) / "dat"), written ? 6u : 4u);
    EXPECT_EQ(r.disk->dat_len(), written ? 6u : 4u);
    EXPECT_EQ(r.disk->holds_unused_records(), written);
  }
}

TEST_F(Recovery, FailuresOfTheOpenAreReported) {
  faults::ScopedFaults scope;
  faults::arm({.op = fio::Op::Mkdir, .path_suffix = "ch", .nth = 1, .error = EACCES});
  auto r = RedexDisk::open(root.path(), "ch", 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io: Permission denied (os error 13)");
}

namespace in_place {

// Inline payloads and heap ones.
std::string payload_at(uint64_t seq) {
  return seq % 3 == 0 ? "i" + std::to_string(seq) : std::string(20 + seq % 30, char('a' + seq % 26));
}

void fill(Env& env, uint64_t n) {
  auto r = env.manager(true, false);
  auto f = ok(r->open_file(name("ch"), persistent()));
  for (uint64_t s = 0; s < n; ++s) ASSERT_EQ(ok(f->append(b(payload_at(s)))), s);
  ASSERT_TRUE(f->close());
}

// Writes `bytes` over a channel file at `at`.
void overwrite(const fs::path& p, uint64_t at, std::span<const uint8_t> bytes) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every event a channel serves is the one appended under its seq.
void expect_served_right(RedexFile& f, const std::vector<uint64_t>& want, const std::string& what) {
  auto events = f.read_range(0, 1000);
  EXPECT_EQ(seqs(events), want) << what;
  for (const auto& e : events) {
    EXPECT_EQ(text(e.payload.span()), e.seq() >= 1000 ? "after" + std::to_string(e.seq()) : payload_at(e.seq()))
        << what << " seq " << e.seq();
  }
}

}  // namespace in_place

// The open reads the leading records of a clean "idx" in place and the
// events past the first record it cannot use from memory; what it serves is
// the same either way, before and after appends and cuts.
TEST(RecoveryThroughTheManager, RecordsReadInPlaceServeWhatWasAppendedAroundDamageAndCuts) {
  using namespace in_place;
  constexpr uint64_t kEvents = 40;
  struct Case {
    const char* what;
    int damage;  // -1 none; else the event whose payload byte ("dat") or record ("idx") is changed
    bool in_idx;
    uint64_t in_place;  // events the open leaves in "idx"
  };
  const std::vector<Case> cases = {
      {"clean", -1, false, kEvents},
      {"changed payload", 7, false, 7},
      {"changed record", 11, true, 11},
      {"changed first record", 0, true, 0},
      {"changed last record", 39, true, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    fill(env, kEvents);
    const fs::path g = env.gen_dir("ch");
    // Without the mark of what a run made durable, as a channel kept before
    // there was one: the open tests every record.
    fs::remove(g / kCheckedName);
    std::vector<uint64_t> want;
    for (uint64_t s = 0; s < kEvents; ++s) {
      if (c.damage < 0 || s != uint64_t(c.damage)) want.push_back(s);
    }
    if (c.damage >= 0) {
      const uint64_t s = uint64_t(c.damage);
      if (c.in_idx) {
        const uint8_t x[1] = {0x7f};
        overwrite(g / "idx", idx_record_offset(s) + 21, x);  // its check
      } else {
        // The first payload byte of a heap event (the seq is not a multiple of 3).
        ASSERT_NE(s % 3, 0u);
        auto idx = read_bytes(g / "idx");
        const IdxRecord r = decode_idx_record(idx.data() + idx_record_offset(s));
        ASSERT_EQ(r.form, IdxRecord::Form::Event);
        const uint8_t x[1] = {'#'};
        overwrite(g / "dat", r.entry.payload_offset, x);
      }
    }
    {
      auto r = RedexDisk::open(env.dir.path(), "ch", 0, 0);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->entries.mapped(), c.in_place);
      std::vector<uint64_t> got;
      for (const auto& e : r->entries) got.push_back(e.seq);
      // A changed last record stands for a lost seq; the others are there.
      EXPECT_EQ(got, want);
    }
    auto r = env.manager(true, false);
    auto f = ok(r->open_file(name("ch"), persistent()));
    expect_served_right(*f, want, "after the open");
    // Appends go on past the records in place; a cut inside them moves the
    // next seq back, and later appends take it.
    ASSERT_EQ(ok(f->append(b("after1000"))), kEvents);
    ASSERT_TRUE(f->truncate_from(5));
    want.erase(std::lower_bound(want.begin(), want.end(), 5), want.end());
    expect_served_right(*f, want, "after the cut");
    for (uint64_t s = 5; s < 9; ++s) ASSERT_EQ(ok(f->append(b(payload_at(s)))), s);
    for (uint64_t s = 5; s < 9; ++s) want.push_back(s);
    expect_served_right(*f, want, "after appends past the cut");
    ASSERT_TRUE(f->close());
    auto again = ok(r->open_file(name("ch"), persistent()));
    expect_served_right(*again, want, "reopened");
  }
}

// A record that is changed from outside while the channel is open serves
// no event under another seq nor a payload it was not appended with; the
// others are served as before.
TEST(RecoveryThroughTheManager, ARecordChangedFromOutsideAfterTheOpenServesNoEvent) {
  using namespace in_place;
  constexpr uint64_t kEvents = 12, kChanged = 4;
  struct Case {
    const char* what;
    uint64_t seq;      // the seq written into the record
    bool fresh_check;  // whether its check is made to match
  };
  const std::vector<Case> cases = {
      {"a seq with its check", 9, true},
      {"a seq without its check", 9, false},
      {"its own seq, check broken", kChanged, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    fill(env, kEvents);
    auto r = env.manager(true, false);
    auto f = ok(r->open_file(name("ch"), persistent()));
    const fs::path idx = env.gen_dir("ch") / "idx";
    auto bytes = read_bytes(idx);
    IdxRecord was = decode_idx_record(bytes.data() + idx_record_offset(kChanged));
    ASSERT_EQ(was.form, IdxRecord::Form::Event);
    RedexEntry e = was.entry;
    e.seq = c.seq;
    uint8_t rec[kIdxRecordSize];
    encode_idx_record(e, rec);
    if (!c.fresh_check) rec[20] ^= 1;
    overwrite(idx, idx_record_offset(kChanged), rec);
    // The events around it are served; it is served only as it was appended.
    auto events = f->read_range(0, 1000);
    std::vector<uint64_t> others;
    for (const auto& ev : events) {
      EXPECT_EQ(text(ev.payload.span()), payload_at(ev.seq())) << "seq " << ev.seq();
      if (ev.seq() != kChanged) others.push_back(ev.seq());
    }
    std::vector<uint64_t> want;
    for (uint64_t s = 0; s < kEvents; ++s) {
      if (s != kChanged) want.push_back(s);
    }
    EXPECT_EQ(others, want);
    for (const auto& ev : f->read_range(kChanged, kChanged + 1)) EXPECT_EQ(ev.seq(), kChanged);
  }
}

// ---- The mark of the records known good ----------------------------------

namespace marked {

using in_place::fill;
using in_place::overwrite;
using in_place::payload_at;

// The run the mark beside "idx" names, as the files are.
std::optional<CheckedRun> mark_of(Env& env, uint32_t gen = 1) {
  const fs::path p = env.gen_dir("ch", gen) / kCheckedName;
  if (!fs::exists(p)) return std::nullopt;
  return parse_checked_mark(read_bytes(p), gen);
}

// Flips a byte of seq's payload in "dat" (a heap payload of the fill).
void damage_payload(Env& env, uint64_t seq) {
  const fs::path g = env.gen_dir("ch");
  auto idx = read_bytes(g / "idx");
  IdxRecord r = decode_idx_record(idx.data() + idx_record_offset(seq));
  ASSERT_EQ(r.form, IdxRecord::Form::Event);
  ASSERT_EQ(r.entry.seq, seq);
  auto dat = read_bytes(g / "dat");
  uint8_t byte[1] = {static_cast<uint8_t>(dat[r.entry.payload_offset] ^ 0x20)};
  overwrite(g / "dat", r.entry.payload_offset, byte);
}

// Appends records for `seqs` to the files as an append would, the payload of
// `bad` written changed, and then `partial` bytes of one more record.
void append_by_hand(Env& env, std::initializer_list<uint64_t> seqs, uint64_t bad, size_t partial) {
  const fs::path g = env.gen_dir("ch");
  auto idx = read_bytes(g / "idx");
  auto dat = read_bytes(g / "dat");
  auto ts = read_bytes(g / "ts");
  for (uint64_t s : seqs) {
    const std::string p = "tail" + std::to_string(s);
    RedexEntry e = heap(s, static_cast<uint32_t>(dat.size()), p);
    for (char c : p) dat.push_back(static_cast<uint8_t>(s == bad ? c ^ 1 : c));
    uint8_t rec[kIdxRecordSize];
    encode_idx_record(e, rec);
    idx.insert(idx.end(), rec, rec + kIdxRecordSize);
    auto stamp = ts_of({1000 + s});
    ts.insert(ts.end(), stamp.begin(), stamp.end());
  }
  if (partial > 0) {
    uint8_t rec[kIdxRecordSize];
    encode_idx_record(heap(99, static_cast<uint32_t>(dat.size()), "x"), rec);
    idx.insert(idx.end(), rec, rec + partial);
  }
  write_bytes(g / "idx", idx);
  write_bytes(g / "dat", dat);
  write_bytes(g / "ts", ts);
}

}  // namespace marked

// A close flushes the files and moves the mark past every record; the next
// open tests only what follows it. Damage after the mark is found and named
// at the open; damage before it is found by the read that would serve it,
// never served, and named lost from then on.
TEST(RecoveryThroughTheManager, AnOpenTestsWhatFollowsTheMarkAndReadsTestWhatPrecedesIt) {
  using namespace marked;
  constexpr uint64_t kEvents = 12, kDamaged = 5, kChangedRecord = 8;
  Env env;
  fill(env, kEvents);
  auto mark = mark_of(env);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->count, kEvents);
  EXPECT_EQ(mark->first_seq, 0u);
  damage_payload(env, kDamaged);
  overwrite(env.gen_dir("ch") / "idx", idx_record_offset(kChangedRecord) + 21, std::vector<uint8_t>{0x7f});
  // A tail no flush covered: two whole events, one whose payload is torn,
  // and a partial record.
  append_by_hand(env, {12, 13, 14}, 14, 9);
  auto r = env.manager(true, false);
  auto f = ok(r->open_file(name("ch"), persistent()));
  EXPECT_EQ(f->recovery_losses(), lost({{14, 1, LossReason::PayloadCorrupt}}));
  EXPECT_EQ(f->next_seq(), 15u);
  auto events = f->read_range(0, 100);
  std::vector<uint64_t> want;
  for (uint64_t s = 0; s < 14; ++s) {
    if (s != kDamaged && s != kChangedRecord) want.push_back(s);
  }
  EXPECT_EQ(seqs(events), want);
  for (const auto& e : events) {
    EXPECT_EQ(text(e.payload.span()), e.seq() >= kEvents ? "tail" + std::to_string(e.seq()) : payload_at(e.seq()))
        << e.seq();
  }
  EXPECT_EQ(f->recovery_losses(), lost({{kDamaged, 1, LossReason::PayloadCorrupt},
                                        {kChangedRecord, 1, LossReason::RecordCorrupt},
                                        {14, 1, LossReason::PayloadCorrupt}}));
  EXPECT_EQ(f->lost_at_open(0, 100), kDamaged);
  EXPECT_TRUE(f->read_range(kDamaged, kDamaged + 1).empty());
  EXPECT_EQ(f->lost_at_open_count(), 3u);
  // Appends go on past everything given out.
  EXPECT_EQ(ok(f->append(b("after"))), 15u);
  ASSERT_TRUE(f->close());
  // What the reads found is not trusted again: the next open names it lost
  // itself, so a replica checks it against its leader from the open on.
  auto r2 = env.manager(true, false);
  auto g = ok(r2->open_file(name("ch"), persistent()));
  EXPECT_EQ(g->lost_at_open(0, 100), kDamaged);
  EXPECT_EQ(g->lost_at_open(kDamaged + 1, 100), kChangedRecord);
  EXPECT_EQ(g->losses_found_by_reads(), 0u);
  want.push_back(15);
  EXPECT_EQ(seqs(g->read_range(0, 100)), want);
  EXPECT_EQ(g->losses_found_by_reads(), 0u);
  ASSERT_TRUE(g->close());
}

// A mark that does not hold for the files as they are leaves the whole
// generation to be tested at the open: the damage before where it points is
// found there, and the mark is replaced. One naming events past the records
// "idx" holds shows they were flushed: their seqs are named lost, never given
// out again.
TEST(RecoveryThroughTheManager, AMarkThatDoesNotHoldFallsBackToTestingEveryRecord) {
  using namespace marked;
  constexpr uint64_t kEvents = 12, kDamaged = 5;
  struct Case {
    const char* what;
    std::function<void(Env&, CheckedRun&)> change;
    bool trusted;
    uint64_t past_records = 0;
  };
  auto write_mark = [](Env& env, uint32_t gen, const CheckedRun& run) {
    write_bytes(env.gen_dir("ch") / kCheckedName, checked_mark_bytes(gen, run));
  };
  const std::vector<Case> cases = {
      {"the mark as written", [&](Env&, CheckedRun&) {}, true},
      {"a changed byte", [&](Env& env, CheckedRun&) {
         overwrite(env.gen_dir("ch") / kCheckedName, 17, std::vector<uint8_t>{0x7f});
       }, false},
      {"a torn mark", [&](Env& env, CheckedRun& run) {
         auto m = checked_mark_bytes(1, run);
         write_bytes(env.gen_dir("ch") / kCheckedName, std::span<const uint8_t>(m.data(), 40));
       }, false},
      {"another generation's", [&](Env& env, CheckedRun& run) { write_mark(env, 2, run); }, false},
      {"ahead of idx", [&](Env& env, CheckedRun& run) {
         run.count = kEvents + 3;
         write_mark(env, 1, run);
       }, false, 3},
      {"ahead of dat", [&](Env& env, CheckedRun& run) {
         run.dat_end += 100000;
         write_mark(env, 1, run);
       }, false},
      {"naming other records (stale)", [&](Env& env, CheckedRun& run) {
         run.last_check ^= 1;
         write_mark(env, 1, run);
       }, false},
      {"naming fewer records than it checks", [&](Env& env, CheckedRun& run) {
         run.count = kEvents - 2;
         write_mark(env, 1, run);
       }, false},
      {"another base", [&](Env& env, CheckedRun& run) {
         run.first_seq = 1;
         write_mark(env, 1, run);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    fill(env, kEvents);
    auto run = mark_of(env);
    ASSERT_TRUE(run);
    c.change(env, *run);
    damage_payload(env, kDamaged);
    auto r = env.manager(true, false);
    auto f = ok(r->open_file(name("ch"), persistent()));
    // Named at the open only where the records before the mark were tested.
    EXPECT_EQ(f->lost_at_open_count(), (c.trusted ? 0u : 1u) + c.past_records);
    auto events = f->read_range(0, 100);
    EXPECT_EQ(events.size(), kEvents - 1);
    for (const auto& e : events) EXPECT_EQ(text(e.payload.span()), payload_at(e.seq())) << e.seq();
    if (c.past_records == 0) {
      EXPECT_EQ(f->recovery_losses(), lost({{kDamaged, 1, LossReason::PayloadCorrupt}}));
    } else {
      EXPECT_EQ(f->recovery_losses(), lost({{kDamaged, 1, LossReason::PayloadCorrupt},
                                            {kEvents, c.past_records, LossReason::RecordMissing}}));
    }
    EXPECT_EQ(ok(f->append(b("after"))), kEvents + c.past_records);
    if (!c.trusted) {
      // The mark the open did not take is gone: none is written for a
      // generation holding a record the open left out.
      EXPECT_FALSE(fs::exists(env.gen_dir("ch") / kCheckedName));
    }
    ASSERT_TRUE(f->close());
  }
}

// With the manifest gone, a newer generation whose files were made but never
// written does not take the place of the one holding the events: those stay,
// and the next append takes the seq after them.
TEST(RecoveryThroughTheManager, ANeverWrittenNewerGenerationDoesNotReplaceTheEvents) {
  using namespace marked;
  constexpr uint64_t kEvents = 20;
  Env env;
  fill(env, kEvents);
  const fs::path dir = env.gen_dir("ch").parent_path();
  fs::create_directories(env.gen_dir("ch", 2));
  for (const char* file : {"idx", "dat", "ts"}) write_bytes(env.gen_dir("ch", 2) / file, std::vector<uint8_t>{});
  fs::remove(dir / kManifestName);
  {
    auto r = env.manager(true, false);
    auto f = ok(r->open_file(name("ch"), persistent()));
    auto events = f->read_range(0, 100);
    ASSERT_EQ(events.size(), kEvents);
    for (const auto& e : events) EXPECT_EQ(text(e.payload.span()), payload_at(e.seq())) << e.seq();
    EXPECT_TRUE(f->recovery_losses().empty());
    EXPECT_EQ(ok(f->append(b("after"))), kEvents);
    ASSERT_TRUE(f->close());
  }
  EXPECT_TRUE(fs::exists(env.gen_dir("ch") / "idx"));
  // A channel holding nothing else still opens on such a generation.
  Env fresh;
  fs::create_directories(fresh.gen_dir("ch", 2));
  for (const char* file : {"idx", "dat", "ts"}) write_bytes(fresh.gen_dir("ch", 2) / file, std::vector<uint8_t>{});
  auto r = fresh.manager(true, false);
  auto f = ok(r->open_file(name("ch"), persistent()));
  EXPECT_EQ(ok(f->append(b("first"))), 0u);
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(fs::exists(fresh.gen_dir("ch", 2) / "idx"));
}

// "idx" and "ts" cut back together from outside, after a flush: no stamp
// shows the records that went, but the mark does. Their seqs are named lost
// and never given out again, "dat" keeps their payloads, and the files put
// back bring every event back.
TEST(RecoveryThroughTheManager, RecordsAMarkNamesPastACutIndexAreLostNotGivenOutAgain) {
  using namespace marked;
  constexpr uint64_t kEvents = 40, kLeft = 6;
  struct Case {
    const char* what;
    std::function<void(const fs::path& idx, const fs::path& ts)> damage;
    uint64_t served;
    std::vector<LostRange> losses;
  };
  const std::vector<LostRange> cut = lost({{kLeft, kEvents - kLeft, LossReason::RecordMissing}});
  auto cut_idx = [](const fs::path& idx) { fs::resize_file(idx, idx_record_offset(kLeft)); };
  const std::vector<Case> cases = {
      {"ts removed", [&](const fs::path& idx, const fs::path& ts) { cut_idx(idx); fs::remove(ts); }, kLeft, cut},
      {"ts cut to nothing", [&](const fs::path& idx, const fs::path& ts) { cut_idx(idx); fs::resize_file(ts, 0); },
       kLeft, cut},
      {"ts cut beside idx", [&](const fs::path& idx, const fs::path& ts) {
         cut_idx(idx);
         fs::resize_file(ts, kLeft * kTsRecordSize);
       }, kLeft, cut},
      {"ts whole", [&](const fs::path& idx, const fs::path&) { cut_idx(idx); }, kLeft, cut},
      // The last records zeroed in place, as a file grown but never written
      // looks, and their stamps cut.
      {"the last two records zeroed", [&](const fs::path& idx, const fs::path& ts) {
         overwrite(idx, idx_record_offset(kEvents - 2), std::vector<uint8_t>(2 * kIdxRecordSize, 0));
         fs::resize_file(ts, (kEvents - 2) * kTsRecordSize);
       }, kEvents - 2, lost({{kEvents - 2, 2, LossReason::RecordCorrupt}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    fill(env, kEvents);
    ASSERT_EQ(mark_of(env)->count, kEvents);
    const fs::path g = env.gen_dir("ch");
    const auto idx = read_bytes(g / "idx"), ts = read_bytes(g / "ts");
    const uint64_t dat_len = size_of(g / "dat");
    c.damage(g / "idx", g / "ts");
    {
      auto r = env.manager(true, false);
      auto f = ok(r->open_file(name("ch"), persistent()));
      EXPECT_EQ(f->read_range(0, 100).size(), c.served);
      EXPECT_EQ(f->recovery_losses(), c.losses);
      EXPECT_EQ(size_of(g / "dat"), dat_len);
      EXPECT_EQ(ok(f->append(b("after"))), kEvents);
      ASSERT_TRUE(f->close());
    }
    write_bytes(g / "idx", idx);
    write_bytes(g / "ts", ts);
    auto r = env.manager(true, false);
    auto f = ok(r->open_file(name("ch"), persistent()));
    auto events = f->read_range(0, 100);
    ASSERT_EQ(events.size(), kEvents);
    for (const auto& e : events) EXPECT_EQ(text(e.payload.span()), payload_at(e.seq())) << e.seq();
    ASSERT_TRUE(f->close());
  }
}

// A cut of the records (a replica dropping a diverged tail) moves the mark
// back below it on stable storage first, so that records appended in place
// of the cut ones count as known good only once they are flushed.
TEST(RecoveryThroughTheManager, ACutMovesTheMarkBackBeforeTheRecordsGo) {
  using namespace marked;
  Env env;
  fill(env, 12);
  ASSERT_EQ(mark_of(env)->count, 12u);
  auto r = env.manager(true, false);
  auto f = ok(r->open_file(name("ch"), persistent()));
  ASSERT_TRUE(f->truncate_from(6));
  auto cut = mark_of(env);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->count, 6u);
  EXPECT_EQ(f->disk()->checked_run(), *cut);
  for (uint64_t s = 6; s < 9; ++s) EXPECT_EQ(ok(f->append(b("again" + std::to_string(s)))), s);
  // Not flushed yet: the mark stays where the cut left it.
  EXPECT_EQ(mark_of(env)->count, 6u);
  ASSERT_TRUE(f->sync());
  auto moved = mark_of(env);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->count, 9u);
  ASSERT_TRUE(f->close());
  // What the mark names after the cut is what an open that tests everything
  // finds.
  fs::remove(env.gen_dir("ch") / kCheckedName);
  {
    auto r2 = env.manager(true, false);
    auto f2 = ok(r2->open_file(name("ch"), persistent()));
    EXPECT_EQ(f2->disk()->checked_run(), *moved);
    ASSERT_TRUE(f2->close());
  }
  auto r3 = env.manager(true, false);
  auto f3 = ok(r3->open_file(name("ch"), persistent()));
  auto events = f3->read_range(0, 100);
  ASSERT_EQ(events.size(), 9u);
  for (const auto& e : events) {
    EXPECT_EQ(text(e.payload.span()), e.seq() < 6 ? payload_at(e.seq()) : "again" + std::to_string(e.seq()));
  }
  EXPECT_TRUE(f3->recovery_losses().empty());
}

// A channel that asks for no flushes still has its mark moved by its
// background task while appends come, so an open after a crash need not
// test what was appended before the last second or so.
TEST(RecoveryThroughTheManager, TheMarkFollowsAppendsOfAChannelThatAsksForNoFlushes) {
  using namespace marked;
  Env env;
  auto r = env.manager(true, true);
  auto f = ok(r->open_file(name("ch"), persistent()));
  for (uint64_t s = 0; s < 100; ++s) ASSERT_EQ(ok(f->append(b(payload_at(s)))), s);
  std::optional<CheckedRun> mark;
  for (int i = 0; i < 200 && !(mark && mark->count == 100); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mark = mark_of(env);
  }
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->count, 100u);
  ASSERT_TRUE(f->close());
}

// A gate whose lease runs out while an admitted append's records are being
// written, as when the process is stopped between the check and the write:
// the second look (the `fail_on`-th call) finds it gone.
class LeaseRunsOut final : public AppendGate {
 public:
  explicit LeaseRunsOut(int fail_on) : fail_on_(fail_on) {}
  Result<void, RedexError> admit(uint64_t) override { return {}; }
  Result<void, RedexError> still_admitted() override {
    if (++calls_ == fail_on_) return fail(RedexError::channel("lease ran out"));
    return {};
  }
  void appended(uint64_t) noexcept override {}

 private:
  int fail_on_;
  int calls_ = 0;
};

// An append whose lease ran out during its write is refused, its records
// are taken back from the files, and its seq goes to the next append; the
// channel read back, and reopened, holds the events before and after it
// only. Another node leading by then may have given that seq to its own.
TEST(RecoveryThroughTheManager, AnAppendWhoseLeaseRanOutDuringItsWriteIsTakenBack) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    Env env;
    auto r = env.manager(true, false);
    auto f = ok(r->open_file(name("ch"), persistent()));
    ASSERT_EQ(ok(f->append(b("before"))), 0u);
    ASSERT_TRUE(f->sync());  // the durable mark covers it
    const auto sizes = [&] {
      std::vector<uintmax_t> out;
      for (const char* n : {"dat", "idx", "ts"}) out.push_back(fs::file_size(env.gen_dir("ch") / n));
      return out;
    };
    const auto held = sizes();
    f->set_append_gate(std::make_shared<LeaseRunsOut>(2));
    if (batch) {
      auto refused = f->append_batch({Bytes::copy_of(b("lost-1")), Bytes::copy_of(b("lost-2"))});
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().to_string().find("lease ran out"), std::string::npos);
    } else {
      auto refused = f->append(b("lost"));
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().to_string().find("lease ran out"), std::string::npos);
    }
    EXPECT_EQ(f->next_seq(), 1u);
    EXPECT_EQ(sizes(), held);
    f->set_append_gate(nullptr);
    ASSERT_EQ(ok(f->append(b("after"))), 1u);
    ASSERT_TRUE(f->sync());
    const auto events = f->read_range(0, 10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].entry.seq, 1u);
    EXPECT_EQ(std::string(events[1].payload.span().begin(), events[1].payload.span().end()), "after");
    ASSERT_TRUE(f->close());
    auto again = ok(r->open_file(name("ch"), persistent()));
    const auto reread = again->read_range(0, 10);
    ASSERT_EQ(reread.size(), 2u);
    EXPECT_EQ(std::string(reread[0].payload.span().begin(), reread[0].payload.span().end()), "before");
    EXPECT_EQ(std::string(reread[1].payload.span().begin(), reread[1].payload.span().end()), "after");
  }
}

}  // namespace
}  // namespace orv::redex
