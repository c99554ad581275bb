// The admission journal across processes: exclusive ownership between
// processes, holders killed with SIGKILL at random moments (inside writes
// too), and two processes racing to launch one task.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "a2a/journal/journal_backend.h"
#include "support/line_child.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::a2a::journal {
namespace {

namespace fs = std::filesystem;
using orv::testing::LineChild;
using orv::testing::TempDir;
using orv::testing::TestRuntime;

LineChild peer() { return LineChild({ORV_JOURNAL_PEER}); }

bool has_temp_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().native().find(".tmp.") != std::string::npos) return true;
  }
  return false;
}

TEST(JournalProcesses, AnotherLiveProcessOwnsTheJournalUntilItIsKilled) {
  TempDir dir;
  const fs::path j = dir / "journal.json";
  TestRuntime rt{2};
  LineChild holder = peer();
  ASSERT_EQ(holder.ask("open " + j.native()), "ok");
  // Refused at once, whichever way the path is written: through a
  // symlinked directory, or relative to the working directory (which the
  // other process shares).
  fs::create_symlink(dir.path(), dir / "link");
  const fs::path relative = fs::relative(j);
  ASSERT_TRUE(relative.is_relative());
  for (const fs::path& p : {j, dir / "link" / "journal.json", relative}) {
    auto second = rt.block_on(AdmissionJournal::open(p));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "admission journal at " + p.native() + " is owned by another live holder");
    LineChild other = peer();
    EXPECT_EQ(other.ask("open " + p.native()),
              "owned admission journal at " + p.native() + " is owned by another live holder");
  }
  // SIGKILL frees the claim with the process: the next open succeeds at once.
  holder.kill();
  auto after = rt.block_on(AdmissionJournal::open(j));
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
}

// A holder killed at random points of its mutations: the journal always
// loads, holds every change that had returned, and keeps no temp file once
// reopened.
TEST(JournalProcesses, KilledHolderLosesNothingThatReturned) {
  TempDir dir;
  const fs::path j = dir / "journal.json";
  TestRuntime rt{2};
  std::mt19937 rng(std::random_device{}());
  int kills_inside_writes = 0;
  for (int run = 0; run < 60; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string prefix = "r" + std::to_string(run) + "-";
    std::vector<std::string> acks;
    {
      LineChild child = peer();
      ASSERT_EQ(child.ask("open " + j.native()), "ok");
      // Every other run pauses inside each write, so the kill often lands
      // between the temp file and the rename.
      const bool pausing = run % 2 == 1;
      child.send("loop " + prefix + " " + (pausing ? "2000" : "0"));
      const int wait_for = std::uniform_int_distribution<int>(0, 12)(rng);
      for (int i = 0; i < wait_for; ++i) {
        std::string a = child.answer();
        ASSERT_FALSE(a.empty()) << "the writer ended early";
        acks.push_back(a);
      }
      child.kill();
      for (std::string a = child.answer(); !a.empty(); a = child.answer()) acks.push_back(a);
      kills_inside_writes += has_temp_files(dir.path()) ? 1 : 0;
    }
    auto opened = rt.block_on(AdmissionJournal::open(j));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto b = *opened;
    EXPECT_FALSE(has_temp_files(dir.path()));
    auto state = JournalFile::read(j);
    ASSERT_TRUE(state.has_value());
    std::set<std::string> forgetting;
    for (const auto& a : acks) {
      if (a.starts_with("?f ")) forgetting.insert(prefix + a.substr(3));
    }
    for (const auto& a : acks) {
      const auto space = a.find(' ');
      const std::string op = a.substr(0, space), task = prefix + a.substr(space + 1);
      const auto key = record_key(AdmissionOwner::local(), task);
      if (op == "a") {
        EXPECT_TRUE(state->records.contains(key) || state->ledger.contains(key)) << a;
      } else if (op == "l") {
        EXPECT_TRUE(state->ledger.contains(key)) << a;
      } else if (op == "o") {
        EXPECT_TRUE(state->ledger.contains(key)) << a;
        if (!forgetting.contains(task)) {
          ASSERT_TRUE(state->records.contains(key)) << a;
        }
      } else if (op == "f") {
        EXPECT_FALSE(state->records.contains(key)) << a;
        EXPECT_TRUE(state->ledger.contains(key)) << a;
      }
    }
    // An outcome recorded and not being forgotten is terminal on disk.
    for (const auto& a : acks) {
      if (!a.starts_with("o ")) continue;
      const std::string task = prefix + a.substr(2);
      if (forgetting.contains(task)) continue;
      EXPECT_EQ(state->records.at(record_key(AdmissionOwner::local(), task)).state.kind, AdmissionKind::Terminal);
    }
  }
  // Not an assertion on timing: only a note of how the kills fell.
  std::printf("kills that left a temp file behind: %d of 60\n", kills_inside_writes);
}

TEST(JournalProcesses, TwoProcessesRacingLaunchOnce) {
  TempDir dir;
  const fs::path j = dir / "journal.json";
  for (int round = 0; round < 5; ++round) {
    const std::string task = "t" + std::to_string(round);
    LineChild a = peer(), b = peer();
    a.send("race " + j.native() + " " + task);
    b.send("race " + j.native() + " " + task);
    const std::string answers[] = {a.answer(), b.answer()};
    int launched = 0;
    for (const auto& s : answers) {
      if (s == "launched") {
        ++launched;
      } else {
        EXPECT_EQ(s, "refused admission conflict: task \"" + task +
                         "\" already has a launch ledger entry; it is never launched twice");
      }
    }
    EXPECT_EQ(launched, 1);
  }
  auto state = JournalFile::read(j);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->ledger.size(), 5u);
}

}  // namespace
}  // namespace orv::a2a::journal
