// A persistent channel reads its payloads from its "dat" file, not from a
// copy in memory: what it reads is right after compaction replaced the file,
// after the channel let its files go, with the smallest resident limit,
// under an address-space limit, and after its files were cut from outside.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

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


// Files cut from outside while a channel holds them open: reads, a tail,
// appends and a reopen all go on. Every event served holds the payload
// its seq names, every event the cut spared is served, and every other seq
// below the next one is named lost. Each case runs in a child process, so
// that a signal shows as this case's failure.
struct Cut {
  const char* what;
  const char* file;  // "dat" or "idx"
  uint64_t len;      // the length the file is cut to
};

constexpr uint64_t kCutSize = 100;    // bytes per payload: seq s lies at s * 100
constexpr uint64_t kBeforeOpen = 400;  // events read in place after the reopen
constexpr uint64_t kCutEvents = 600;   // then 200 appended by the open run
constexpr uint64_t kAfterCut = 20;     // appended after the cut

uint64_t idx_at(uint64_t seq) { return idx_record_offset(seq); }

// Whether the cut spared seq `s`: its payload, or its record.
bool spared(const Cut& c, uint64_t s) {
  if (std::string(c.file) == "dat") return (s + 1) * kCutSize <= c.len;
  return idx_at(s + 1) <= c.len;
}

std::string check_reads(RedexFile& f, const Cut& c, uint64_t upto, const char* when, bool records_held) {
  std::ostringstream err;
  auto lost = f.recovery_losses();
  auto named = [&](uint64_t s) {
    for (const auto& r : lost) {
      if (s >= r.first && s < r.end()) return true;
    }
    return false;
  };
  auto served = [&](const std::vector<RedexEvent>& events, const char* how) {
    std::vector<bool> seen(upto, false);
    uint64_t prev = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.seq() >= upto || (i > 0 && e.seq() <= prev)) {
        err << when << " " << how << ": seq " << e.seq() << " out of order or unknown; ";
        return;
      }
      prev = e.seq();
      if (text(e.payload.span()) != disk_payload_of(e.seq(), kCutSize)) {
        err << when << " " << how << ": seq " << e.seq() << " holds another payload; ";
      }
      seen[e.seq()] = true;
    }
    lost = f.recovery_losses();
    for (uint64_t s = 0; s < upto; ++s) {
      // Records held in memory (appended by this run) outlive a cut "idx".
      const bool kept = spared(c, s) || (records_held && std::string(c.file) == "idx" && s >= kBeforeOpen);
      if (!seen[s] && kept) err << when << " " << how << ": seq " << s << " spared by the cut is not served; ";
      if (!seen[s] && !named(s)) err << when << " " << how << ": seq " << s << " neither served nor named lost; ";
    }
  };
  std::vector<RedexEvent> one_by_one;
  for (uint64_t s = 0; s < upto; ++s) {
    auto got = f.read_range(s, s + 1);
    for (auto& e : got) one_by_one.push_back(std::move(e));
  }
  served(one_by_one, "reads of one seq");
  served(f.read_range(0, upto + 100), "read of the whole range");
  // A tail from below the first event held is refused as lagged: it
  // starts at the first seq not named lost.
  lost = f.recovery_losses();
  uint64_t from = 0;
  while (from < upto && named(from)) ++from;
  auto tail = f.tail(from);
  std::vector<RedexEvent> tailed;
  while (auto item = tail.try_next()) {
    if (!*item) break;
    if (auto* e = std::get_if<RedexEvent>(&**item)) {
      tailed.push_back(*e);
    } else {
      err << when << " tail: " << std::get<RedexError>(**item).to_string() << "; ";
      break;
    }
  }
  served(tailed, "tail");
  return err.str();
}

std::string cut_case(Env& env, const Cut& c) {
  std::ostringstream err;
  const auto chan = name("cut");
  {
    auto m = env.manager(true, false);
    auto f = m->open_file(chan, persistent());
    if (!f) return "first open: " + f.error().to_string();
    for (uint64_t s = 0; s < kBeforeOpen; ++s) {
      if (!(*f)->append(b(disk_payload_of(s, kCutSize)))) return "append before the reopen failed";
    }
    if (!(*f)->close()) return "close failed";
  }
  auto m = env.manager(true, false);
  auto f = m->open_file(chan, persistent());
  if (!f) return "reopen: " + f.error().to_string();
  for (uint64_t s = kBeforeOpen; s < kCutEvents; ++s) {
    if (!(*f)->append(b(disk_payload_of(s, kCutSize)))) return "append after the reopen failed";
  }
  if (!(*f)->sync()) return "flush failed";
  if ((*f)->read_range(0, kCutEvents).size() != kCutEvents) return "not every event read before the cut";
  fs::resize_file(env.gen_dir("cut") / c.file, c.len);

  err << check_reads(**f, c, kCutEvents, "after the cut", true);
  // Appends go on, each at the place its record names, and read back both
  // now and after a reopen, byte for byte.
  auto appended_ok = [&](RedexFile& f, const char* when) {
    auto back = f.read_range(kCutEvents, kCutEvents + kAfterCut + 10);
    bool right = back.size() == kAfterCut;
    for (uint64_t i = 0; right && i < kAfterCut; ++i) {
      right = back[i].seq() == kCutEvents + i &&
              text(back[i].payload.span()) == disk_payload_of(kCutEvents + i, kCutSize);
    }
    if (!right) err << "the appends after the cut do not read back " << when << "; ";
  };
  for (uint64_t i = 0; i < kAfterCut; ++i) {
    auto appended = (*f)->append(b(disk_payload_of(kCutEvents + i, kCutSize)));
    if (!appended) {
      err << "append " << i << " after the cut failed: " << appended.error().to_string() << "; ";
      break;
    }
    if (*appended != kCutEvents + i) err << "append " << i << " after the cut got seq " << *appended << "; ";
  }
  appended_ok(**f, "before the reopen");
  const uint64_t next = kCutEvents + kAfterCut;
  if (!(*f)->close()) err << "close after the cut failed; ";
  f = {};
  m = env.manager(true, false);
  auto g = m->open_file(chan, persistent());
  if (!g) return err.str() + "open after the cut: " + g.error().to_string();
  if ((*g)->next_seq() < next) err << "next seq after the reopen is " << (*g)->next_seq() << ", below " << next << "; ";
  appended_ok(**g, "after the reopen");
  err << check_reads(**g, c, next, "reopened", false);
  return err.str();
}

TEST_F(DiskReads, FilesCutFromOutsideFailReadsOfWhatTheyLostAndNeverEndTheProcess) {
  const uint64_t dat = kCutEvents * kCutSize;
  const uint64_t idx = idx_at(kCutEvents);
  const Cut cuts[] = {
      {"dat cut to nothing", "dat", 0},
      {"dat cut inside a payload read in place", "dat", 250 * kCutSize + 37},
      {"dat cut inside a payload of this run", "dat", 450 * kCutSize + 13},
      {"dat cut inside its last page", "dat", dat - 1},
      {"idx cut to nothing", "idx", 0},
      {"idx cut inside a record read in place", "idx", idx_at(150) + 7},
      {"idx cut inside a record of this run", "idx", idx_at(500) + 5},
      {"idx cut inside its last page", "idx", idx - 3},
  };
  redex.reset();
  for (const Cut& c : cuts) {
    Env local;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      const std::string failed = cut_case(local, c);
      (void)!::write(pipe_fds[1], failed.data(), failed.size());
      ::_exit(failed.empty() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      ADD_FAILURE() << c.what << ": the process ended with signal " << WTERMSIG(status) << " ("
                    << ::strsignal(WTERMSIG(status)) << ")";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << report.substr(0, 2000);
  }
}

}  // namespace
}  // namespace orv::redex
