// A persistent channel reads its payloads from its "dat" file, not from a
// copy in memory: what it reads is right after compaction replaced the file,
// after the channel let its files go, with the smallest resident limit, and
// where the system grants no mapping at all.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;
namespace fs = std::filesystem;

std::string disk_payload_of(uint64_t seq, size_t size = 0) {
  std::string out = "event " + std::to_string(seq) + " ";
  while (out.size() < size) out += static_cast<char>('a' + (out.size() + seq) % 26);
  return out;
}

// Every event of `events` holds the payload its seq names.
::testing::AssertionResult disk_payloads_right(const std::vector<RedexEvent>& events, size_t size = 0) {
  for (const auto& e : events) {
    if (text(e.payload.span()) != disk_payload_of(e.seq(), size)) {
      return ::testing::AssertionFailure() << "seq " << e.seq() << " holds '" << text(e.payload.span()) << "'";
    }
  }
  return ::testing::AssertionSuccess();
}

// `events` are exactly seqs [from, to), each with the payload its seq names.
::testing::AssertionResult disk_events_are(const std::vector<RedexEvent>& events, uint64_t from, uint64_t to) {
  if (seqs(events) != range(from, to)) {
    return ::testing::AssertionFailure() << events.size() << " events, not seqs " << from << ".." << to;
  }
  return disk_payloads_right(events);
}

struct DiskReads : ::testing::Test {
  Env env;
  // No background tasks: retention acts only when the test calls it.
  std::unique_ptr<Redex> redex = env.manager(true, false);

  void append(RedexFile& f, uint64_t from, uint64_t to, size_t size = 0) {
    for (uint64_t s = from; s < to; ++s) ASSERT_EQ(*f.append(b(disk_payload_of(s, size))), s);
  }
};

TEST_F(DiskReads, AClosedChannelReadsEverythingWithoutItsFiles) {
  auto f = ok(redex->open_file(name("closed"), persistent()));
  append(*f, 0, 3);
  f.reset();
  redex = env.manager(true, false);
  // Reopened: the events of the open and the ones after it, never read
  // before the channel lets its files go.
  f = ok(redex->open_file(name("closed"), persistent()));
  append(*f, 3, 6);
  ASSERT_TRUE(f->close());
  fs::remove_all(channel_dir(env.dir.path(), "closed"));
  EXPECT_TRUE(disk_events_are(f->read_range(0, 100), 0, 6));
}

TEST_F(DiskReads, ViewsOutliveTheCompactionThatReplacesTheFile) {
  RedexFileConfig c = persistent();
  c.retention_max_events = 3;
  auto f = ok(redex->open_file(name("compacted"), c));
  append(*f, 0, 10);
  auto held = f->read_range(0, 10);
  ASSERT_TRUE(f->enforce_retention_checked());
  ASSERT_EQ(f->disk()->live_generation(), 2u);
  EXPECT_FALSE(fs::exists(env.gen_dir("compacted", 1)));
  EXPECT_TRUE(disk_events_are(held, 0, 10));
  append(*f, 10, 12);
  EXPECT_TRUE(disk_events_are(f->read_range(0, 100), 7, 12));
  f.reset();
  redex = env.manager(true, false);
  auto g = ok(redex->open_file(name("compacted"), c));
  EXPECT_TRUE(disk_events_are(g->read_range(0, 100), 7, 12));
}

// An open lets the pages it checked go as it goes: every payload of a "dat"
// far longer than that still checks out, and reads back whole.
TEST_F(DiskReads, AnOpenOfALongDatKeepsEveryPayload) {
  constexpr size_t kSize = 4096 + 5;
  constexpr uint64_t kEvents = 5000;  // about 20 MiB
  auto f = ok(redex->open_file(name("long"), persistent()));
  append(*f, 0, kEvents, kSize);
  f.reset();
  redex = env.manager(true, false);
  f = ok(redex->open_file(name("long"), persistent()));
  EXPECT_TRUE(f->recovery_losses().empty());
  auto events = f->read_range(0, kEvents);
  EXPECT_EQ(seqs(events), range(0, kEvents));
  EXPECT_TRUE(disk_payloads_right(events, kSize));
}

// A resident limit of 0 drops the pages read before at every read; the
// views cut before still show their bytes.
TEST_F(DiskReads, TheSmallestResidentLimitKeepsEveryViewWhole) {
  RedexFileConfig c = persistent();
  c.heap_capacity = 0;
  auto f = ok(redex->open_file(name("resident"), c));
  constexpr size_t kSize = 3 * 4096 + 17;
  append(*f, 0, 64, kSize);
  std::vector<RedexEvent> held;
  for (uint64_t s = 0; s < 64; ++s) {
    auto one = f->read_range(s, s + 1);
    ASSERT_EQ(one.size(), 1u);
    held.push_back(std::move(one[0]));
  }
  EXPECT_TRUE(disk_payloads_right(held, kSize));
  EXPECT_TRUE(disk_payloads_right(f->read_range(0, 64), kSize));
  EXPECT_EQ(f->read_range(0, 64).size(), 64u);
}

// Where no mapping is granted (an address-space limit far below what one
// needs), reads copy from the file, before the close and after it.
TEST_F(DiskReads, WithoutAMappingReadsCopyFromTheFile) {
  redex.reset();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto m = env.manager(true, false);
    auto f = m->open_file(name("unmapped"), persistent());
    if (!f) ::_exit(10);
    for (uint64_t s = 0; s < 5; ++s) {
      if (!(*f)->append(b(disk_payload_of(s)))) ::_exit(11);
    }
    std::ifstream status("/proc/self/status");
    std::string key;
    uint64_t vm_kb = 0;
    while (status >> key) {
      if (key == "VmSize:") status >> vm_kb;
      status.ignore(1 << 10, '\n');
    }
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = (vm_kb << 10) + (16u << 20);
    if (vm_kb == 0 || ::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(12);
    auto events = (*f)->read_range(0, 100);
    if (seqs(events) != range(0, 5) || !disk_payloads_right(events)) ::_exit(13);
    if (!(*f)->close()) ::_exit(14);
    auto after = (*f)->read_range(2, 100);
    if (seqs(after) != range(2, 5) || !disk_payloads_right(after)) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orv::redex
