// An admission journal holder as its own process, driven one line at a time
// on standard input; every answer is one line on standard output, written
// straight to the descriptor so that a line read by the test is a change
// that had returned before the process was killed.
//
//   open <path>           -> "ok" | "owned <text>" | "error <text>"
//   close                 -> "ok"
//   loop <prefix> <us>    -> endless: admit, launch, record the outcome and
//                            forget task <prefix><i>, answering "a <i>",
//                            "l <i>", "o <i>", "?f <i>" (before the forget),
//                            "f <i>"; each write pauses <us> microseconds
//                            before its rename
//   race <path> <task>    -> opens (waiting while another holder has it),
//                            admits and claims the launch of <task>, closes:
//                            "launched" | "refused <text>"
//   quit
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "a2a/journal/journal_backend.h"
#include "support/test_runtime.h"

using namespace orv::a2a::journal;

namespace {

void say(const std::string& line) {
  std::string s = line + "\n";
  if (::write(1, s.data(), s.size()) != static_cast<ssize_t>(s.size())) ::_exit(3);
}

AdmissionRecord free_task(const std::string& task) {
  AdmissionRecord r;
  r.owner = AdmissionOwner::local();
  r.task_id = task;
  r.service_id = "svc";
  r.revision = "r1";
  r.commitment = "c-" + task;
  r.brief.task_id = task;
  r.brief.prompt = "p";
  r.state = AdmissionState::reserved(UINT64_MAX);
  r.updated_at = 100;
  return r;
}

}  // namespace

int main() {
  orv::testing::TestRuntime rt{2, "journal-peer"};
  std::shared_ptr<FileJournalBackend> journal;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "open") {
      std::string path;
      in >> path;
      auto b = rt.block_on(AdmissionJournal::open(path));
      if (b) {
        journal = *b;
        say("ok");
      } else {
        say((b.error().kind == JournalError::Kind::OwnedElsewhere ? "owned " : "error ") + b.error().to_string());
      }
    } else if (cmd == "close") {
      journal.reset();
      say("ok");
    } else if (cmd == "loop" && journal) {
      std::string prefix;
      uint32_t pause = 0;
      in >> prefix >> pause;
      journal_faults::set_write_pause_us(pause);
      for (uint64_t i = 0;; ++i) {
        const std::string task = prefix + std::to_string(i);
        const std::string n = std::to_string(i);
        auto a = rt.block_on(journal->admit(free_task(task), UINT64_MAX, 100 + i));
        if (!a || a->kind != AdmitOutcome::Kind::Admitted) return 1;
        say("a " + n);
        if (!rt.block_on(journal->claim_launch(a->record, 100 + i))) return 1;
        say("l " + n);
        if (!rt.block_on(journal->record_outcome(AdmissionOwner::local(), task, TaskState::completed("r"), 100 + i))) {
          return 1;
        }
        say("o " + n);
        say("?f " + n);
        if (!rt.block_on(journal->forget(AdmissionOwner::local(), task))) return 1;
        say("f " + n);
      }
    } else if (cmd == "race") {
      std::string path, task;
      in >> path >> task;
      std::shared_ptr<FileJournalBackend> b;
      for (;;) {
        auto opened = rt.block_on(AdmissionJournal::open(path));
        if (opened) {
          b = *opened;
          break;
        }
        if (opened.error().kind != JournalError::Kind::OwnedElsewhere) {
          say("refused " + opened.error().to_string());
          return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      auto a = rt.block_on(b->admit(free_task(task), UINT64_MAX, 100));
      if (!a || a->kind == AdmitOutcome::Kind::Full) {
        say("refused admit");
        continue;
      }
      auto launched = rt.block_on(b->claim_launch(a->record, 100));
      b.reset();
      say(launched ? "launched" : "refused " + launched.error().to_string());
    } else {
      say("error unknown command");
    }
  }
  return 0;
}
