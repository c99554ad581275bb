#include "a2a/journal/journal_backend.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "a2a/journal/journal_codec.h"
#include "common/async.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::a2a::journal {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;
using orv::testing::TestRuntime;

// The GCC 12 note in common/async.h: records are named before a co_await.
AdmissionRecord local_reservation(std::string task, Time expires_at, bool paid = false,
                                  std::optional<std::string> admission = std::nullopt) {
  AdmissionRecord r;
  r.owner = AdmissionOwner::local();
  r.task_id = task;
  r.service_id = "svc";
  r.revision = "r1";
  r.admission_id = std::move(admission);
  r.commitment = "c-" + task;
  r.brief.task_id = task;
  r.brief.prompt = "p";
  r.paid = paid;
  r.state = AdmissionState::reserved(expires_at);
  r.updated_at = 100;
  return r;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct FileStamp {
  std::string content;
  ino_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return {slurp(p), st.st_ino};
}

class JournalFileBackend : public ::testing::Test {
 protected:
  JournalResult<std::shared_ptr<FileJournalBackend>> open(const fs::path& p) {
    return rt.block_on(AdmissionJournal::open(p));
  }
  std::shared_ptr<FileJournalBackend> open_ok(const fs::path& p) {
    auto b = open(p);
    if (!b) ADD_FAILURE() << b.error().to_string();
    return b ? *b : nullptr;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }

  TempDir dir;
  fs::path j = dir / "journal.json";
  TestRuntime rt{2};
};

TEST_F(JournalFileBackend, FreshJournalAnswersEmptyAndCreatesOnlyTheOwnerCompanion) {
  auto b = open_ok(dir / "sub" / "deeper" / "journal.json");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->unresolved_at_open().empty());
  const fs::path jj = dir / "sub" / "deeper" / "journal.json";
  EXPECT_TRUE(fs::exists(path_with_suffix(jj, ".owner")));
  EXPECT_FALSE(fs::exists(jj));
  EXPECT_FALSE(fs::exists(path_with_suffix(jj, ".lock")));
  EXPECT_FALSE(run(b->get(AdmissionOwner::local(), "t"))->has_value());
  EXPECT_EQ(*run(b->in_flight("svc", 1)), 0u);
  EXPECT_FALSE(*run(b->has_launched(AdmissionOwner::local(), "t")));
  EXPECT_TRUE(run(b->unresolved())->empty());
  EXPECT_FALSE(fs::exists(jj));
  // forget of an absent key still writes: the empty journal.
  EXPECT_FALSE(*run(b->forget(AdmissionOwner::local(), "t")));
  EXPECT_EQ(slurp(jj), journal_to_text(JournalState{}));
}

TEST_F(JournalFileBackend, OneHolderPerJournalInThisProcess) {
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  const fs::path jr = dir / "real" / "j.json";
  // A link to the journal file itself names it too.
  { std::ofstream(jr) << journal_to_text(JournalState{}); }
  fs::create_symlink(jr, dir / "file-link.json");
  auto first = open_ok(jr);
  ASSERT_TRUE(first);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const fs::path spellings[] = {jr, dir / "link" / "j.json", dir / "real" / ".." / "real" / "j.json",
                                fs::path("real") / "j.json", dir / "file-link.json"};
  for (const auto& p : spellings) {
    auto second = open(p);
    ASSERT_FALSE(second.has_value()) << p;
    EXPECT_EQ(second.error().to_string(), "admission journal at " + p.native() + " is owned by another live holder");
  }
  fs::current_path(cwd);
  // The first holder keeps working; once dropped the journal opens at once.
  EXPECT_EQ(run(first->admit(local_reservation("t", 900), 5, 100))->kind, AdmitOutcome::Kind::Admitted);
  first.reset();
  auto again = open_ok(dir / "link" / "j.json");
  ASSERT_TRUE(again);
  EXPECT_TRUE(run(again->get(AdmissionOwner::local(), "t"))->has_value());
  again.reset();
  // Opened through the file's link, a write goes to the file and leaves the
  // link a link.
  auto linked = open_ok(dir / "file-link.json");
  ASSERT_TRUE(linked);
  EXPECT_EQ(run(linked->admit(local_reservation("u", 900), 5, 100))->kind, AdmitOutcome::Kind::Admitted);
  EXPECT_TRUE(fs::is_symlink(dir / "file-link.json"));
  EXPECT_NE(slurp(jr).find("\"u\""), std::string::npos);
}

// A link set up before its journal was first written: the journal is the
// file the link names. Written beside the link instead, over it, the first
// write undid the link, and a journal that lives on as the link's file is
// lost the day the link is laid again.
TEST_F(JournalFileBackend, ALinkToAJournalNotYetWrittenStaysALink) {
  fs::create_directories(dir / "app");
  const fs::path target = dir / "shared" / "journal.json";
  const fs::path link = dir / "app" / "journal.json";
  fs::create_symlink("../shared/journal.json", link);
  auto b = open_ok(link);
  ASSERT_TRUE(b);
  auto admitted = run(b->admit(local_reservation("t", UINT64_MAX), 5, 100));
  ASSERT_TRUE(admitted.has_value()) << admitted.error().to_string();
  ASSERT_TRUE(run(b->claim_launch(admitted->record, 100)).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  auto state = JournalFile::read(target);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->ledger.contains(record_key(AdmissionOwner::local(), "t")));
  // Both names are the one journal, claimed once.
  auto second = open(target);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, JournalError::Kind::OwnedElsewhere);
  b.reset();
  // The link laid again over the same file finds what was launched.
  fs::remove(link);
  fs::create_symlink(target, link);
  auto again = open_ok(link);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*run(again->has_launched(AdmissionOwner::local(), "t")));
}

// A journal opened by a relative path stays the file it named then: a host
// that changes directory afterwards must not find an empty journal in the
// new one and launch the same task again.
TEST_F(JournalFileBackend, ARelativeJournalStaysTheFileItNamedAtOpening) {
  fs::create_directories(dir / "served");
  fs::create_directories(dir / "elsewhere");
  const fs::path cwd = fs::current_path();
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{cwd};
  fs::current_path(dir / "served");
  auto b = open_ok("journal.json");
  ASSERT_TRUE(b);
  auto admitted = run(b->admit(local_reservation("t", UINT64_MAX), 5, 100));
  ASSERT_TRUE(admitted.has_value());
  ASSERT_TRUE(run(b->claim_launch(admitted->record, 100)).has_value());

  fs::current_path(dir / "elsewhere");
  EXPECT_TRUE(*run(b->has_launched(AdmissionOwner::local(), "t")));
  ASSERT_TRUE(run(b->get(AdmissionOwner::local(), "t"))->has_value());
  auto again = run(b->claim_launch(admitted->record, 101));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            "admission conflict: task \"t\" already has a launch ledger entry; it is never launched twice");
  ASSERT_TRUE(run(b->record_outcome(AdmissionOwner::local(), "t", TaskState::completed("r"), 102)).has_value());
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  auto state = JournalFile::read(dir / "served" / "journal.json");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->records.at(record_key(AdmissionOwner::local(), "t")).state.kind, AdmissionKind::Terminal);
  // Errors still name the journal as the host gave it.
  auto twice = open("journal.json");
  ASSERT_TRUE(twice.has_value()) << "another directory's journal is another journal";
  twice->reset();
  fs::current_path(dir / "served");
  auto same = open("journal.json");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().to_string(), "admission journal at journal.json is owned by another live holder");
}

TEST_F(JournalFileBackend, CorruptJournalIsNotClaimed) {
  { std::ofstream(j) << "{\"records\": [], \"records\": []}"; }
  for (int i = 0; i < 2; ++i) {
    auto b = open(j);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().to_string(),
              "admission journal at " + j.native() + " is corrupt: duplicate field `records` at line 1 column 25");
  }
}

// Whatever stands at the journal path that is not a plain file is refused
// with an I/O error and the journal is not claimed: a FIFO would block the
// read until some writer appeared, a device such as /dev/zero would be read
// without end, and /dev/null would be called a corrupt journal.
TEST_F(JournalFileBackend, APathThatIsNoPlainFileIsRefused) {
  const fs::path fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir / "null.json";
  fs::create_symlink("/dev/null", device);
  const fs::path folder = dir / "folder.json";
  fs::create_directories(folder);
  struct Case {
    fs::path path;
    std::string detail;
  };
  for (const Case& c : {Case{fifo, "not a regular file"}, Case{device, "not a regular file"},
                        Case{folder, "Is a directory"}}) {
    // The bound only turns a hang into a failure of this test; a reader
    // stuck on the FIFO is then let go so that the runtime can end.
    auto b = rt.block_on(with_timeout(AdmissionJournal::open(c.path), std::chrono::seconds(120)));
    if (!b) {
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << c.path << ": opening never answered";
      continue;
    }
    ASSERT_FALSE(b->has_value()) << c.path;
    EXPECT_EQ(b->error().to_string(), "admission journal I/O error at " + c.path.native() + ": " + c.detail);
  }
  // Refused, not claimed: a regular journal put in the FIFO's place opens.
  fs::remove(fifo);
  auto again = open_ok(fifo);
  EXPECT_TRUE(again);
}

TEST_F(JournalFileBackend, OpeningListsUnresolvedAndClearsOpenDecisions) {
  JournalState s;
  Payer p{};
  auto paid = local_reservation("a-paid", 900, true, "adm");
  (void)s.admit(paid, 10, 100);
  ASSERT_TRUE(s.redeem(*s.get(paid.owner, "a-paid"), "q", p, 100));
  auto launched = local_reservation("b-launched", 900);
  (void)s.admit(launched, 10, 100);
  ASSERT_TRUE(s.claim_launch(*s.get(launched.owner, "b-launched"), 100));
  auto held = local_reservation("c-held", 900);
  (void)s.admit(held, 10, 100);
  ASSERT_TRUE(s.transition(held.owner, "c-held", {AdmissionKind::Reserved}, AdmissionState::reconcile("r", {}, {}), 1));
  auto deciding = local_reservation("d-deciding", 900);
  (void)s.admit(deciding, 10, 100);
  ASSERT_TRUE(s.open_decision(*s.get(deciding.owner, "d-deciding"), 10, 100)->has_value());
  JournalLocation loc(j);
  ASSERT_TRUE(JournalFile::write(loc, s));

  auto b = open_ok(j);
  ASSERT_TRUE(b);
  const auto& u = b->unresolved_at_open();
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].task_id, "a-paid");
  EXPECT_EQ(u[0].task_state, TaskState::interrupted("paid_not_started"));
  EXPECT_EQ(u[1].task_state, TaskState::interrupted("outcome_unknown"));
  EXPECT_EQ(u[2].task_state, TaskState::interrupted("admission_revoked"));
  auto on_disk = JournalFile::read(j);
  ASSERT_TRUE(on_disk);
  for (const auto& [k, r] : on_disk->records) EXPECT_FALSE(r.deciding) << r.task_id;
  s.records.at(record_key(deciding.owner, "d-deciding")).deciding = false;
  EXPECT_EQ(*on_disk, s);
}

TEST_F(JournalFileBackend, OpeningRemovesLeftoverTempFiles) {
  std::ofstream(path_with_suffix(j, ".tmp.4120.7")) << "half";
  std::ofstream(path_with_suffix(j, ".tmp.1.0")) << "";
  std::ofstream(path_with_suffix(j, ".tmp.notes")) << "kept";
  std::ofstream(dir / "other.json.tmp.1.0") << "kept";
  auto b = open_ok(j);
  EXPECT_FALSE(fs::exists(path_with_suffix(j, ".tmp.4120.7")));
  EXPECT_FALSE(fs::exists(path_with_suffix(j, ".tmp.1.0")));
  EXPECT_TRUE(fs::exists(path_with_suffix(j, ".tmp.notes")));
  EXPECT_TRUE(fs::exists(dir / "other.json.tmp.1.0"));
}

TEST_F(JournalFileBackend, SixtyFourTakenTempNamesFailOneWriteOnly) {
  auto b = open_ok(j);
  ASSERT_TRUE(b);
  const std::string pid = std::to_string(::getpid());
  for (int n = 0; n < 64; ++n) std::ofstream(path_with_suffix(j, ".tmp." + pid + "." + std::to_string(n))) << "";
  auto r = run(b->admit(local_reservation("t", 900), 5, 100));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "admission journal I/O error at " + j.native() + ": no unused temp name beside the journal: File exists");
  EXPECT_FALSE(fs::exists(j));
  // The counter moved past them: the next write takes number 64 and succeeds.
  EXPECT_EQ(run(b->admit(local_reservation("t", 900), 5, 100))->kind, AdmitOutcome::Kind::Admitted);
  EXPECT_FALSE(fs::exists(path_with_suffix(j, ".tmp." + pid + ".64")));
}

TEST_F(JournalFileBackend, WriteFaults) {
  auto b = open_ok(j);
  ASSERT_TRUE(b);
  auto a = run(b->admit(local_reservation("t", 900), 5, 100));
  ASSERT_TRUE(a.has_value());
  const AdmissionRecord rec = a->record;
  using journal_faults::Step;

  // Before the rename: Io, the old journal stays, no temp file is left.
  for (Step step : {Step::TempFlush, Step::Rename}) {
    const FileStamp before = stamp(j);
    journal_faults::fail_next_write(step);
    auto r = run(b->claim_launch(rec, 110));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, JournalError::Kind::Io) << r.error().to_string();
    EXPECT_EQ(stamp(j), before);
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().native().find(".tmp."), std::string::npos) << e.path();
    }
  }
  // After the rename: NotDurable, and the change is already the journal's.
  journal_faults::fail_next_write(Step::ConfirmOpen);
  auto launched = run(b->claim_launch(rec, 120));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().kind, JournalError::Kind::NotDurable);
  EXPECT_TRUE(launched.error().to_string().starts_with("admission journal at " + j.native() +
                                                       " was published but not confirmed durable: "));
  EXPECT_TRUE(*run(b->has_launched(rec.owner, "t")));
  EXPECT_EQ(run(b->get(rec.owner, "t"))->value().state.kind, AdmissionKind::Launched);
  auto twice = run(b->claim_launch(rec, 130));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().to_string(),
            "admission conflict: task \"t\" already has a launch ledger entry; it is never launched twice");
  journal_faults::fail_next_write(Step::DirectorySync);
  auto outcome = run(b->record_outcome(rec.owner, "t", TaskState::completed("ref"), 140));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, JournalError::Kind::NotDurable);
  EXPECT_EQ(run(b->get(rec.owner, "t"))->value().state.kind, AdmissionKind::Terminal);
}

TEST_F(JournalFileBackend, WriteRules) {
  auto b = open_ok(j);
  ASSERT_TRUE(b);
  auto rec = run(b->admit(local_reservation("t", 900, true, "adm"), 5, 100))->record;
  // Outcomes that change nothing, and refusals, leave the file alone.
  const FileStamp before = stamp(j);
  EXPECT_EQ(run(b->admit(local_reservation("t", 900), 5, 100))->kind, AdmitOutcome::Kind::Existing);
  EXPECT_EQ(run(b->admit(local_reservation("u", 900), 1, 100))->kind, AdmitOutcome::Kind::Full);
  EXPECT_TRUE(run(b->insert(local_reservation("t", 900)))->has_value());
  EXPECT_TRUE(run(b->close_decision(rec)).has_value());
  EXPECT_FALSE(run(b->claim_launch(rec, 100)).has_value());
  EXPECT_FALSE(run(b->forget(rec.owner, "t")).has_value());
  EXPECT_FALSE(run(b->delete_reservation(rec)).has_value());
  EXPECT_EQ(stamp(j), before);
  // A late payment against another incarnation is written, then refused.
  AdmissionRecord stale = rec;
  stale.generation = 99;
  auto late = run(b->redeem(stale, "q", Payer{}, 110));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, JournalError::Kind::Superseded);
  EXPECT_EQ(run(b->unresolved())->size(), 1u);
  // prune always rewrites, even with nothing to remove.
  EXPECT_EQ(*run(b->prune(110)), 0u);
  const FileStamp mid = stamp(j);
  EXPECT_EQ(*run(b->prune(110)), 0u);
  EXPECT_EQ(stamp(j).content, mid.content);
  EXPECT_NE(stamp(j).inode, mid.inode);
}

// Both backends apply the same rules: one script, the same answers, and the
// file ends up holding the state the rules built.
TEST_F(JournalFileBackend, MemoryAndFileAnswerAlike) {
  auto file = open_ok(j);
  ASSERT_TRUE(file);
  MemoryJournalBackend memory;
  JournalState expected;
  auto script = [&](JournalBackend& b) {
    std::vector<std::string> answers;
    auto note = [&](const auto& r) {
      if (r.has_value()) answers.push_back("ok");
      else answers.push_back(r.error().to_string());
    };
    auto a = run(b.admit(local_reservation("a", 900, true, "adm-a"), 2, 100));
    note(a);
    note(run(b.admit(local_reservation("b", 900), 2, 100)));
    answers.push_back(std::to_string(int(run(b.admit(local_reservation("c", 900), 2, 100))->kind)));
    auto opened = run(b.open_decision(a->record, 2, 110));
    note(opened);
    note(run(b.redeem(**opened, "q", Payer{}, 120)));
    note(run(b.claim_launch(a->record, 130)));
    note(run(b.launch_by_key(AdmissionOwner::local(), "b", 130)));
    note(run(b.launch_by_key(AdmissionOwner::local(), "b", 131)));
    note(run(b.record_outcome(AdmissionOwner::local(), "b", TaskState::completed("x"), 140)));
    note(run(b.note_attempt(AdmissionOwner::local(), "a", AttemptNote{150, "r", "q"})));
    note(run(b.resolve(AdmissionOwner::local(), "a", TaskState::failed("gone"), 160)));
    note(run(b.forget(AdmissionOwner::local(), "b")));
    answers.push_back(std::to_string(*run(b.prune(100000))));
    answers.push_back(std::to_string(run(b.unresolved())->size()));
    answers.push_back(std::to_string(*run(b.has_launched(AdmissionOwner::local(), "b"))));
    return answers;
  };
  EXPECT_EQ(script(*file), script(memory));
  auto on_disk = JournalFile::read(j);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->ledger.size(), 2u);
  EXPECT_TRUE(on_disk->records.empty());
}

// Concurrent admissions of one process are serialized: the limit holds.
TEST_F(JournalFileBackend, ConcurrentAdmissionsRespectTheLimit) {
  auto b = open_ok(j);
  ASSERT_TRUE(b);
  std::vector<std::future<JournalResult<AdmitOutcome>>> futures;
  for (int i = 0; i < 16; ++i) {
    futures.push_back(rt.spawn(b->admit(local_reservation("t" + std::to_string(i), 900), 5, 100)));
  }
  int admitted = 0, full = 0;
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    (r->kind == AdmitOutcome::Kind::Admitted ? admitted : full)++;
  }
  EXPECT_EQ(admitted, 5);
  EXPECT_EQ(full, 11);
  EXPECT_EQ(JournalFile::read(j)->records.size(), 5u);
}

// A backend dropped while its job runs stays claimed until the job ends;
// the job's write still lands.
TEST_F(JournalFileBackend, DroppedBackendStaysClaimedWhileItsJobRuns) {
  auto b = open_ok(j);
  ASSERT_TRUE(b);
  journal_faults::set_write_pause_us(300000);
  auto pending = rt.spawn(b->admit(local_reservation("t", 900), 5, 100));
  // Wait until the job holds the lock companion (its write is paused).
  for (int i = 0; i < 2000; ++i) {
    bool has_temp = false;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      has_temp = has_temp || e.path().filename().native().find(".tmp.") != std::string::npos;
    }
    if (has_temp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  b.reset();
  auto second = open(j);
  journal_faults::set_write_pause_us(0);
  if (!second.has_value()) {
    EXPECT_EQ(second.error().kind, JournalError::Kind::OwnedElsewhere);
  } else {
    // Only possible once the job had ended, its write included.
    EXPECT_EQ(JournalFile::read(j)->records.size(), 1u);
  }
  ASSERT_TRUE(pending.get().has_value());
  if (second.has_value()) second->reset();  // release, if the job had ended first
  auto third = open_ok(j);
  ASSERT_TRUE(third);
  EXPECT_TRUE(run(third->get(AdmissionOwner::local(), "t"))->has_value());
}

// A caller that stops waiting while another holder has the lock companion
// gives its turn back: the next operation proceeds once the lock is free.
TEST_F(JournalFileBackend, AbandonedWhileWaitingForTheLockGivesBackItsTurn) {
  auto b = open_ok(j);
  ASSERT_TRUE(b);
  const int other = ::open(path_with_suffix(j, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  auto abandon = [](std::shared_ptr<FileJournalBackend> backend, AdmissionRecord r) -> asio::awaitable<bool> {
    auto res = co_await with_timeout(backend->admit(std::move(r), 5, 100), std::chrono::milliseconds(50));
    co_return res.has_value();
  };
  EXPECT_FALSE(rt.block_on(abandon(b, local_reservation("t", 900))));
  EXPECT_FALSE(fs::exists(j));
  auto next = rt.spawn(b->admit(local_reservation("u", 900), 5, 100));
  ::close(other);
  auto r = next.get();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->kind, AdmitOutcome::Kind::Admitted);
  EXPECT_FALSE(run(b->get(AdmissionOwner::local(), "t"))->has_value());
}

TEST(JournalMemoryBackend, FreshBackendAnswersEmpty) {
  TestRuntime rt{1};
  MemoryJournalBackend b;
  EXPECT_FALSE(rt.block_on(b.get(AdmissionOwner::local(), "t"))->has_value());
  EXPECT_FALSE(*rt.block_on(b.has_launched(AdmissionOwner::local(), "t")));
  EXPECT_TRUE(rt.block_on(b.unresolved())->empty());
  EXPECT_EQ(*rt.block_on(b.prune(5)), 0u);
  EXPECT_EQ(*rt.block_on(b.in_flight("svc", 5)), 0u);
}

}  // namespace
}  // namespace orv::a2a::journal
