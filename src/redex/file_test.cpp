/*
 * Drives channels through their public calls and checks the outcome twice over: in what the reads
 * return and, for persistent channels, in the bytes or sizes of "dat", "idx", "ts" and the
 * manifest. Channels are opened through managers made from the fixture's environment, on a clock
 * that moves only when a test moves it, so stamps are known numbers. Tests of recovery drop or
 * close the first channel and open the name again from a new manager. The limits of offsets, heap
 * and seqs are reached through test seams, hand-made files or skip_to instead of by real volume.
 */
#include "redex/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;

// Nanoseconds, with non-zero digits down to the last, so a stamp cut to micro- or milliseconds on
// its way to "ts" would not match.
constexpr uint64_t kWall = 1'700'000'000'123'456'789ull;

struct FileTest : ::testing::Test {
  Env env;
  // The clock is replaced before a test makes its first manager. The cast in clock() relies on
  // this: a test that put another kind of clock into env could no longer call it.
  FileTest() { env.clock = std::make_shared<ManualClock>(1'000'000'000, kWall); }
  ManualClock& clock() { return static_cast<ManualClock&>(*env.clock); }
};

TEST_F(FileTest, HelloAtSeqZeroWritesTheRecordsByteForByte) {
  auto redex = env.manager();
  auto f = redex->open_file(name("raw/hello"), persistent());
  ASSERT_TRUE(f) << f.error().to_string();
  ASSERT_EQ(*(*f)->append(b("hello")), 0u);
  auto gen = env.gen_dir("raw/hello");
  EXPECT_EQ(read_bytes(gen / "dat"), unhex("68656c6c6f"));
  // The header (base seq 0), then the record: seq, offset, length, checksum
  // word, and the record's own check.
  EXPECT_EQ(read_bytes(gen / "idx"), unhex("52454458" "02" "000000" "0000000000000000" "00000000" "f894bbde"
                                           "0000000000000000" "00000000" "05000000" "fddc620c" "9d4b4dff"));
  // The expected stamp is built lowest byte first: i = 0 takes the low eight bits of kWall, i = 7
  // the top eight.
  std::vector<uint8_t> ts(8);
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<uint8_t>(kWall >> (8 * i));
  EXPECT_EQ(read_bytes(gen / "ts"), ts);
  EXPECT_EQ(read_bytes(channel_dir(env.dir.path(), "raw/hello") / "manifest"),
            unhex("5245444d" "01" "01000000" "000000" "3ee1c150"));
  auto ev = (*f)->read_range(0, 1);
  ASSERT_EQ(ev.size(), 1u);
  // The number behind the checksum word in the "idx" record above: its bytes fd dc 62 0c, lowest
  // first, are 0x0c62dcfd = 207805693. The top four bits are zero here, so the word and the 28-bit
  // checksum are equal.
  EXPECT_EQ(ev[0].checksum(), 207805693u);
  EXPECT_FALSE(ev[0].is_inline());
}

TEST_F(FileTest, AnEmptyPayloadGetsAnIndexRecordAndNoPayloadBytes) {
  auto redex = env.manager();
  auto f = ok(redex->open_file(name("empty"), persistent()));
  ASSERT_TRUE(f->append(b("x")));
  ASSERT_EQ(*f->append({}), 1u);
  auto gen = env.gen_dir("empty");
  // The single byte is the "x" of event 0. The empty event adds nothing here but still takes its
  // place in the other two files: a second index record, and a second 8-byte stamp that makes "ts"
  // 16 bytes long.
  EXPECT_EQ(size_of(gen / "dat"), 1u);
  EXPECT_EQ(size_of(gen / "idx"), idx_record_offset(2));
  EXPECT_EQ(size_of(gen / "ts"), 16u);
  auto ev = f->read_range(1, 2);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].entry.payload_len, 0u);
  // No bytes still have a checksum, and it is not zero, so an empty event's record carries a real
  // word to verify.
  EXPECT_EQ(ev[0].entry.checksum_word, 0x08D394C2u);
}

TEST_F(FileTest, BatchesAreAllOrNothingWithOneTimestamp) {
  auto redex = env.manager();
  auto f = ok(redex->open_file(name("batch"), persistent()));
  // The outer result is a success; the optional inside it is empty because no seq was taken, and
  // next_seq stays 0.
  EXPECT_EQ(*f->append_batch({}), std::nullopt);
  EXPECT_EQ(f->next_seq(), 0u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f->append(b("p")));
  clock().advance_ns(5);
  EXPECT_EQ(*f->append_batch(batch({"a", "bb", "ccc"})), std::optional<uint64_t>(10));
  EXPECT_EQ(f->next_seq(), 13u);
  EXPECT_EQ(seqs(f->read_range(10, 13)), range(10, 13));
  auto ts = read_bytes(env.gen_dir("batch") / "ts");
  ASSERT_EQ(ts.size(), 13 * 8u);
  // Stamps are 8 bytes each, so event 10 begins at byte 80, 11 at 88 and 12 at 96. The two
  // comparisons hold both later events of the batch to the stamp of its first.
  EXPECT_TRUE(std::equal(ts.begin() + 80, ts.begin() + 88, ts.begin() + 88));
  EXPECT_TRUE(std::equal(ts.begin() + 80, ts.begin() + 88, ts.begin() + 96));

  // The channel stands at 13 after the batch. The refused call must use up no seq, which the next
  // call proves by getting 13 itself.
  auto mismatch = f->append_batch_expecting(batch({"x"}), 7);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), RedexError::seq_mismatch(7, 13));
  EXPECT_EQ(*f->append_batch_expecting(batch({"x"}), 13), std::optional<uint64_t>(13));
  // An empty list succeeds whatever seq is expected: 999 is not the channel's 14, yet no mismatch
  // is reported.
  EXPECT_EQ(*f->append_batch_expecting({}, 999), std::nullopt);
}

// Small payloads are written to "dat" as one buffer, larger ones as a
// gather write: either way every byte lands in order, at the offset its
// record names, and reads back the same after a reopen.
TEST_F(FileTest, ABatchIsStoredByteForByteWhateverItsPayloadSizes) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  // The totals lie on both sides of 64 KiB: 1024 x 64 is exactly 65536 bytes, 17 x 4096 is 69632.
  // Zero lengths stand first, between and last among the parts, where a wrong offset for an empty
  // payload would shift its neighbours.
  const std::vector<Case> cases = {
      {"one", {64}},
      {"small", std::vector<size_t>(100, 64)},
      {"empty parts", {0, 5, 0, 17, 0, 1}},
      {"64 KiB of small", std::vector<size_t>(1024, 64)},
      {"past 64 KiB", std::vector<size_t>(17, 4096)},
      {"large parts", {2000, 3000, 1500}},
      {"mixed", {1, 70000, 3, 0, 9}},
  };
  // Runs on through payloads and cases and wraps from 255 to 0, so neighbouring payloads differ
  // and bytes moved by anything but a multiple of 256 show up.
  uint8_t fill = 0;
  for (const auto& c : cases) {
    // The case's index, taken from its address. This needs the loop to bind by reference; a copy
    // would not lie inside the vector.
    const std::string channel = "sizes/" + std::to_string(&c - cases.data());
    std::vector<Bytes> items;
    std::vector<uint8_t> expected;
    for (size_t n : c.sizes) {
      std::vector<uint8_t> p(n);
      for (auto& x : p) x = ++fill;
      expected.insert(expected.end(), p.begin(), p.end());
      items.push_back(Bytes::copy_of(p));
    }
    {
      // This manager and its channel live only to the end of the block, so the open further down
      // builds the channel from the files.
      auto redex = env.manager();
      auto f = ok(redex->open_file(name(channel), persistent()));
      ASSERT_TRUE(f->append(b("head"))) << c.name;
      // "head" took seq 0, so the batch starts at 1 and item i is later found at got[i + 1]. With
      // "head" and "tail" around it, the batch is also checked at a non-zero offset and against
      // what follows it.
      ASSERT_EQ(*f->append_batch(items), std::optional<uint64_t>(1)) << c.name;
      ASSERT_TRUE(f->append(b("tail"))) << c.name;
    }
    std::vector<uint8_t> dat = {'h', 'e', 'a', 'd'};
    dat.insert(dat.end(), expected.begin(), expected.end());
    dat.insert(dat.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(read_bytes(env.gen_dir(channel) / "dat"), dat) << c.name;
    auto redex = env.manager();
    auto f = ok(redex->open_file(name(channel), persistent()));
    auto got = f->read_range(0, items.size() + 2);
    ASSERT_EQ(got.size(), items.size() + 2) << c.name;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(got[i + 1].seq(), i + 1) << c.name;
      EXPECT_TRUE(std::ranges::equal(got[i + 1].payload.span(), items[i].span())) << c.name << " event " << i;
    }
    EXPECT_EQ(text(got.back().payload.span()), "tail") << c.name;
  }
}

// A batch leaves the files exactly as the same payloads appended one by one
// at the same time do, whatever their sizes; and a channel whose index has
// grown through many batches and single appends serves every event, before
// and after a reopen.
TEST_F(FileTest, ABatchWritesWhatSingleAppendsWrite) {
  std::vector<Bytes> items;
  uint8_t fill = 0;
  for (size_t n : {64, 0, 1, 300, 4096, 64, 70000, 17, 0, 240, 241}) {
    std::vector<uint8_t> p(n);
    for (auto& x : p) x = ++fill;
    items.push_back(Bytes::copy_of(p));
  }
  {
    auto redex = env.manager();
    auto one = ok(redex->open_file(name("same/one"), persistent()));
    auto all = ok(redex->open_file(name("same/all"), persistent()));
    // The clock moves only between rounds. Within one, the single appends and the batch therefore
    // get the same stamp; moving it any earlier would make the two "ts" files differ.
    for (int round = 0; round < 3; ++round) {
      for (const auto& p : items) ASSERT_TRUE(one->append(p.span()));
      ASSERT_TRUE(all->append_batch(items));
      clock().advance_ns(1000);
    }
  }
  for (const char* file : {"dat", "idx", "ts"}) {
    EXPECT_EQ(read_bytes(env.gen_dir("same/one") / file), read_bytes(env.gen_dir("same/all") / file)) << file;
  }

  constexpr uint64_t kEvents = 250'000;  // an index of several megabytes
  std::vector<Bytes> small;
  // The bytes run from 0 to 96 and never equal the 0xee of the single appends, so the first byte
  // of an event tells which kind it came from.
  for (int i = 0; i < 97; ++i) small.push_back(Bytes::copy_of(std::vector<uint8_t>(8, static_cast<uint8_t>(i))));
  std::vector<uint8_t> first_bytes;
  auto check = [&](RedexFile& f) {
    const auto got = f.read_range(0, kEvents);
    ASSERT_EQ(got.size(), kEvents);
    for (uint64_t i = 0; i < kEvents; ++i) {
      ASSERT_EQ(got[i].seq(), i);
      ASSERT_EQ(got[i].payload.size(), 8u) << i;
      ASSERT_EQ(got[i].payload.span()[0], first_bytes[i]) << i;
    }
  };
  for (bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk);
    first_bytes.clear();
    auto redex = env.manager(on_disk);
    RedexFileConfig config = on_disk ? persistent() : RedexFileConfig{};
    auto f = ok(redex->open_file(name(on_disk ? "grown/disk" : "grown/mem"), config));
    while (f->next_seq() < kEvents) {
      // A batch of 97 and one single append make a cycle of 98, which brings next_seq back to a
      // multiple of 98. The second condition stops a batch from overshooting: after 2551 cycles
      // the channel is at 249998, and the last two events go in singly, so the loop ends at
      // exactly kEvents.
      if (f->next_seq() % 98 == 0 && kEvents - f->next_seq() >= small.size()) {
        ASSERT_TRUE(f->append_batch(small));
        for (const auto& p : small) first_bytes.push_back(p.span()[0]);
      } else {
        ASSERT_TRUE(f->append(std::vector<uint8_t>(8, 0xee)));
        first_bytes.push_back(0xee);
      }
    }
    check(*f);
    if (!on_disk) continue;
    // The first manager is still alive here, so it is the close that gives the directory up for
    // the manager on the next line.
    ASSERT_TRUE(f->close());
    auto again = ok(env.manager()->open_file(name("grown/disk"), persistent()));
    check(*again);
  }
}

TEST_F(FileTest, HeapLimitAndOffsetLimit) {
  auto redex = env.manager(false);
  auto f = ok(redex->open_file(name("limits"), RedexFileConfig{}));
  // With room for 100 bytes, 101 are refused with all 100 still free, then 95 + 5 fill the heap
  // exactly. One more byte is refused with 0 left, while an empty payload needs no room and
  // becomes the third event.
  f->set_heap_limit_for_test(100);
  EXPECT_EQ(f->append(std::vector<uint8_t>(101)).error(), RedexError::payload_too_large(101, 100));
  ASSERT_TRUE(f->append(std::vector<uint8_t>(95)));
  ASSERT_TRUE(f->append(std::vector<uint8_t>(5)));
  EXPECT_EQ(f->append(b("x")).error(), RedexError::payload_too_large(1, 0));
  EXPECT_TRUE(f->append({}));
  EXPECT_EQ(f->next_seq(), 3u);

  auto g = ok(redex->open_file(name("offsets"), RedexFileConfig{}));
  // The first payload byte now gets the last offset that 32 bits can hold. Ten bytes from there
  // end at 0xFFFFFFFF + 10 = 0x100000009, which a batch is refused for. A single append is judged
  // by its start alone and goes in, and the next one, starting at 0x100000009, is refused.
  g->set_segment_base_for_test(0xFFFFFFFFull);
  std::vector<uint8_t> ten(10, 7);
  EXPECT_EQ(g->append_batch({Bytes::copy_of(ten)}).error(), RedexError::segment_offset_overflow(0x100000009ull));
  ASSERT_EQ(*g->append(ten), 0u);  // only the first byte's position must fit
  EXPECT_EQ(g->read_range(0, 1).at(0).entry.payload_offset, 0xFFFFFFFFu);
  EXPECT_EQ(g->append(b("y")).error(), RedexError::segment_offset_overflow(0x100000009ull));
  EXPECT_EQ(g->next_seq(), 1u);
}

TEST_F(FileTest, ReadRanges) {
  auto redex = env.manager(false);
  auto f = ok(redex->open_file(name("ranges"), RedexFileConfig{}));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f->append(b(std::to_string(i))));
  // An empty or reversed range gives an empty result, not an error; an end beyond next_seq, as in
  // 8 to 100, is cut to what is held.
  EXPECT_TRUE(f->read_range(5, 5).empty());
  EXPECT_TRUE(f->read_range(6, 5).empty());
  EXPECT_EQ(seqs(f->read_range(3, 7)), range(3, 7));
  EXPECT_EQ(seqs(f->read_range(8, 100)), range(8, 10));
  EXPECT_EQ(text(f->read_range(4, 5).at(0).payload.span()), "4");
  EXPECT_EQ(f->len(), 10u);
}

// A visit sees what a read of the same range returns, on a heap and on
// files alike, also for a range that holds nothing.
TEST_F(FileTest, AVisitOfARangeSeesWhatAReadOfItReturns) {
  for (bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "persistent" : "in memory");
    auto redex = env.manager(on_disk);
    auto f = ok(redex->open_file(name(on_disk ? "visit/disk" : "visit/heap"),
                                 on_disk ? persistent() : RedexFileConfig{}));
    // Event i holds i bytes, so event 0 is empty and a visit has to deliver it like the others.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(f->append(b(std::string(size_t(i), char('a' + i)))));
    for (auto [from, to] : {std::pair<uint64_t, uint64_t>{3, 7}, {8, 100}, {5, 5}, {6, 5}, {0, 10}, {20, 30}}) {
      std::vector<std::pair<uint64_t, std::string>> seen, read;
      // The visitor copies the text out and leaves the channel alone. It runs under the state
      // lock, a plain std::mutex, so a call back into the channel would never get the lock.
      f->visit_range(from, to, [&](const RedexEvent& e) { seen.emplace_back(e.seq(), text(e.payload.span())); });
      for (const auto& e : f->read_range(from, to)) read.emplace_back(e.seq(), text(e.payload.span()));
      EXPECT_EQ(seen, read) << from << ".." << to;
    }
    // The channel takes appends after a visit as before it.
    ASSERT_EQ(*f->append(b("after")), 10u);
    EXPECT_EQ(text(f->read_range(10, 11).at(0).payload.span()), "after");
  }
}

TEST_F(FileTest, ClosedRefusesAppendsButReadsGoOn) {
  auto redex = env.manager();
  auto f = ok(redex->open_file(name("closing"), persistent()));
  ASSERT_TRUE(f->append(b("a")));
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(f->close());  // only the first acts
  EXPECT_EQ(f->append(b("b")).error().to_string(), "file closed");
  // On an open channel an empty batch succeeds with nothing; here closed is reported first, so the
  // caller learns of it even without a payload.
  EXPECT_EQ(f->append_batch({}).error(), RedexError::closed());
  EXPECT_EQ(seqs(f->read_range(0, 10)), range(0, 1));
  EXPECT_TRUE(f->sync());
  // A later open of the name gets the closed channel back.
  EXPECT_TRUE((ok(redex->open_file(name("closing"), persistent())))->is_closed());
}

TEST_F(FileTest, ClosingAPersistentChannelFreesItsDirectoryForAnotherManager) {
  auto first = env.manager();
  auto f = ok(first->open_file(name("handover"), persistent()));
  ASSERT_TRUE(f->append(b("a")));
  ASSERT_TRUE(f->close());
  // The first manager and its closed channel stay alive.
  auto second = env.manager();
  auto g = ok(second->open_file(name("handover"), persistent()));
  EXPECT_EQ(seqs(g->read_range(0, 10)), range(0, 1));
  EXPECT_EQ(*g->append(b("b")), 1u);
  // This closed channel last stood at next_seq 1, the seq the second manager's channel has just
  // given to "b". Taking an append here would number two events alike.
  EXPECT_EQ(f->append(b("c")).error(), RedexError::closed());
  EXPECT_EQ(f->append_batch(batch({"c"})).error(), RedexError::closed());
  ASSERT_TRUE(g->close());
  auto third = env.manager();
  auto h = ok(third->open_file(name("handover"), persistent()));
  EXPECT_EQ(seqs(h->read_range(0, 10)), range(0, 2));
  EXPECT_EQ(text(h->read_range(1, 2).at(0).payload.span()), "b");
}

// The descriptors of this process that point below `dir`.
size_t descriptors_below(const std::filesystem::path& dir) {
  // Counts by link target. The slash added to `dir` keeps a sibling out: for "x/fds", a file in
  // "x/fds2" does not match. A removed file that is still open does count, as Linux only adds a
  // suffix to its target.
  size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.native().starts_with(dir.native() + "/")) ++n;
  }
  return n;
}

TEST_F(FileTest, AClosedChannelKeepsNoDescriptorOfItsFiles) {
  auto redex = env.manager();
  auto f = ok(redex->open_file(name("fds"), persistent(FsyncEveryN{1})));
  ASSERT_TRUE(f->append(b("a")));
  auto dir = channel_dir(env.dir.path(), "fds");
  // Shows that the count finds the channel's files while they are open; without it, the zero after
  // the close would prove nothing.
  EXPECT_GT(descriptors_below(dir), 0u);
  ASSERT_TRUE(f->close());
  // The manager keeps the closed channel; its files are let go all the same.
  EXPECT_EQ(descriptors_below(dir), 0u);
  EXPECT_TRUE(f->sync());
  EXPECT_TRUE(f->close());
  EXPECT_EQ(seqs(f->read_range(0, 10)), range(0, 1));
}

TEST_F(FileTest, AClockBefore1970IsStoredAsZero) {
  clock().set_wall_ns(0);
  auto redex = env.manager();
  auto f = ok(redex->open_file(name("epoch"), persistent()));
  ASSERT_TRUE(f->append(b("a")));
  EXPECT_EQ(read_bytes(env.gen_dir("epoch") / "ts"), std::vector<uint8_t>(8, 0));
}

TEST_F(FileTest, APersistentChannelContinuesAfterReopenAndStampsMissingTimes) {
  {
    auto redex = env.manager();
    auto f = ok(redex->open_file(name("again"), persistent()));
    ASSERT_TRUE(f->append_batch(batch({"a", "b", "c"})));
  }
  // Only the stamps are removed. Seqs and payloads come from "idx" and "dat", so the channel must
  // still continue at 3 and serve "b" as before.
  std::filesystem::remove(env.gen_dir("again") / "ts");
  clock().advance_ns(1000);
  auto redex = env.manager();
  auto f = ok(redex->open_file(name("again"), persistent()));
  EXPECT_EQ(f->next_seq(), 3u);
  EXPECT_EQ(*f->append(b("d")), 3u);
  EXPECT_EQ(seqs(f->read_range(0, 10)), range(0, 4));
  EXPECT_EQ(text(f->read_range(1, 2).at(0).payload.span()), "b");
}

// An index that ends near the top of the seq space (a damaged file, or a
// skip ahead on a memory channel): the largest seq is never handed out, so
// the seq never wraps to 0 and numbers a new event like an old one.
TEST_F(FileTest, TheSeqSpaceEndsWithARefusalNotAWrap) {
  constexpr uint64_t kMax = ~uint64_t{0};
  // Builds a record with the channel's own encoder and the payload's true checksum, so that
  // recovery has only the unusual seq to deal with.
  auto record = [](uint64_t seq, uint32_t off, std::string_view p) {
    std::vector<uint8_t> out(kIdxRecordSize);
    encode_idx_record(RedexEntry{seq, off, static_cast<uint32_t>(p.size()), checksum_word(b(p))}, out.data());
    return out;
  };
  // With the last record at kMax - 1, next_seq is simply one more, kMax. With it at kMax, one more
  // would be 0, so next_seq has to stay at kMax. Both cases must refuse the same appends with the
  // same words.
  for (uint64_t last : {kMax - 1, kMax}) {
    SCOPED_TRACE(last);
    std::string n = last == kMax ? "top/max" : "top/below";
    auto header = idx_header(0);
    std::vector<uint8_t> idx(header.begin(), header.end());
    for (const auto& rec : {record(0, 0, "a"), record(last, 1, "b")}) idx.insert(idx.end(), rec.begin(), rec.end());
    write_bytes(channel_dir(env.dir.path(), n) / "manifest", manifest_bytes(1));
    write_bytes(env.gen_dir(n) / "idx", idx);
    write_bytes(env.gen_dir(n) / "dat", b("ab"));
    write_bytes(env.gen_dir(n) / "ts", {});
    {
      auto redex = env.manager();
      auto f = ok(redex->open_file(name(n), persistent()));
      EXPECT_EQ(f->next_seq(), kMax);
      auto one = f->append(b("c"));
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().to_string(),
                "channel error: sequence numbers exhausted: next_seq 18446744073709551615 leaves no room for 1 more "
                "event");
      auto two = f->append_batch(batch({"c", "d"}));
      ASSERT_FALSE(two);
      EXPECT_EQ(two.error().to_string(),
                "channel error: sequence numbers exhausted: next_seq 18446744073709551615 leaves no room for 2 more "
                "events");
      // The refusals left two events and two index records. The count is used because read_range
      // excludes its end, so no range can reach an event at kMax.
      EXPECT_EQ(f->len(), 2u);
      EXPECT_EQ(size_of(env.gen_dir(n) / "idx"), idx_record_offset(2));
      EXPECT_TRUE(f->close());
    }
    auto redex = env.manager();
    auto f = ok(redex->open_file(name(n), persistent()));
    EXPECT_EQ(f->len(), 2u);
    EXPECT_EQ(text(f->read_range(0, 1).at(0).payload.span()), "a");
  }

  auto redex = env.manager();
  auto mem = ok(redex->open_file(name("top/memory"), RedexFileConfig{}));
  // Leaves two usable seqs, kMax - 2 and kMax - 1. A batch of three would need kMax too and is
  // refused whole; the single "x" then still gets kMax - 2, so the refusal used nothing up.
  ASSERT_TRUE(mem->skip_to(kMax - 2));
  auto both = mem->append_batch(batch({"x", "y", "z"}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(),
            "channel error: sequence numbers exhausted: next_seq 18446744073709551613 leaves no room for 3 more events");
  EXPECT_EQ(*mem->append_batch(batch({"x"})), std::optional<uint64_t>(kMax - 2));
  EXPECT_EQ(*mem->append(b("y")), kMax - 1);
  EXPECT_FALSE(mem->append(b("z")));
  EXPECT_EQ(mem->next_seq(), kMax);
  EXPECT_EQ(seqs(mem->read_range(0, kMax)), (std::vector<uint64_t>{kMax - 2, kMax - 1}));
}

}  // namespace
}  // namespace orv::redex
