// The journal's storage interface and its two backends.
//
// MemoryJournalBackend keeps one state for the life of a free service (its
// launch ledger ends with it, which is why a priced service needs a file).
// FileJournalBackend keeps nothing in memory: each operation reads the whole
// file on the runtime's blocking pool, applies one rule and, when the rule
// changed something, writes the whole file back; its answer is withheld when
// that write fails. Mutating operations run one at a time per journal in this
// process (an asynchronous mutex) and across processes (a flock on "<J>.lock");
// the four queries read an unlocked snapshot. One holder owns a journal at a
// time through a flock on "<J>.owner", refused at once to any other opener.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>

#include "a2a/journal/journal_file.h"
#include "a2a/journal/journal_state.h"
#include "common/async_semaphore.h"

namespace orv::a2a::journal {

class JournalBackend {
 public:
  virtual ~JournalBackend() = default;

  template <class T>
  using Op = asio::awaitable<JournalResult<T>>;

  virtual Op<std::optional<AdmissionRecord>> get(AdmissionOwner owner, std::string task_id) = 0;
  virtual Op<std::optional<AdmissionRecord>> insert(AdmissionRecord record) = 0;
  virtual Op<AdmitOutcome> admit(AdmissionRecord record, uint64_t limit, Time now) = 0;
  virtual Op<std::optional<AdmissionRecord>> open_decision(AdmissionRecord record, uint64_t limit, Time now) = 0;
  virtual Op<void> close_decision(AdmissionRecord record) = 0;
  virtual Op<void> redeem(AdmissionRecord record, std::string quote_id, Payer payer, Time now) = 0;
  virtual Op<uint64_t> in_flight(std::string service_id, Time now) = 0;
  virtual Op<void> transition(AdmissionOwner owner, std::string task_id, std::vector<AdmissionKind> allowed,
                              AdmissionState next, Time now) = 0;
  virtual Op<void> note_attempt(AdmissionOwner owner, std::string task_id, AttemptNote note) = 0;
  virtual Op<void> delete_reservation(AdmissionRecord record) = 0;
  virtual Op<LaunchLedgerEntry> claim_launch(AdmissionRecord record, Time now) = 0;
  virtual Op<LaunchLedgerEntry> launch_by_key(AdmissionOwner owner, std::string task_id, Time now) = 0;
  virtual Op<void> record_outcome(AdmissionOwner owner, std::string task_id, TaskState outcome, Time now) = 0;
  virtual Op<void> resolve(AdmissionOwner owner, std::string task_id, TaskState outcome, Time now) = 0;
  virtual Op<void> resolve_incarnation(AdmissionTicket ticket, TaskState outcome, Time now) = 0;
  virtual Op<bool> has_launched(AdmissionOwner owner, std::string task_id) = 0;
  virtual Op<std::vector<AdmissionRecord>> unresolved() = 0;
  virtual Op<bool> forget(AdmissionOwner owner, std::string task_id) = 0;
  virtual Op<uint64_t> prune(Time now) = 0;
};

class MemoryJournalBackend final : public JournalBackend {
 public:
  Op<std::optional<AdmissionRecord>> get(AdmissionOwner owner, std::string task_id) override;
  Op<std::optional<AdmissionRecord>> insert(AdmissionRecord record) override;
  Op<AdmitOutcome> admit(AdmissionRecord record, uint64_t limit, Time now) override;
  Op<std::optional<AdmissionRecord>> open_decision(AdmissionRecord record, uint64_t limit, Time now) override;
  Op<void> close_decision(AdmissionRecord record) override;
  Op<void> redeem(AdmissionRecord record, std::string quote_id, Payer payer, Time now) override;
  Op<uint64_t> in_flight(std::string service_id, Time now) override;
  Op<void> transition(AdmissionOwner owner, std::string task_id, std::vector<AdmissionKind> allowed,
                      AdmissionState next, Time now) override;
  Op<void> note_attempt(AdmissionOwner owner, std::string task_id, AttemptNote note) override;
  Op<void> delete_reservation(AdmissionRecord record) override;
  Op<LaunchLedgerEntry> claim_launch(AdmissionRecord record, Time now) override;
  Op<LaunchLedgerEntry> launch_by_key(AdmissionOwner owner, std::string task_id, Time now) override;
  Op<void> record_outcome(AdmissionOwner owner, std::string task_id, TaskState outcome, Time now) override;
  Op<void> resolve(AdmissionOwner owner, std::string task_id, TaskState outcome, Time now) override;
  Op<void> resolve_incarnation(AdmissionTicket ticket, TaskState outcome, Time now) override;
  Op<bool> has_launched(AdmissionOwner owner, std::string task_id) override;
  Op<std::vector<AdmissionRecord>> unresolved() override;
  Op<bool> forget(AdmissionOwner owner, std::string task_id) override;
  Op<uint64_t> prune(Time now) override;

 private:
  std::mutex mu_;
  JournalState state_;
};

// One paid, launched or reconciling admission found when the journal opened,
// with the task state reported for it after the restart.
struct UnresolvedAdmission {
  AdmissionOwner owner;
  std::string task_id;
  AdmissionState admission;
  TaskState task_state;
};

class OwnershipGuard;

class FileJournalBackend final : public JournalBackend {
 public:
  FileJournalBackend(std::vector<UnresolvedAdmission> unresolved_at_open, std::shared_ptr<JournalLocation> location,
                     std::shared_ptr<OwnershipGuard> ownership);

  const std::vector<UnresolvedAdmission>& unresolved_at_open() const { return unresolved_at_open_; }
  const std::filesystem::path& path() const { return location_->path; }

  Op<std::optional<AdmissionRecord>> get(AdmissionOwner owner, std::string task_id) override;
  Op<std::optional<AdmissionRecord>> insert(AdmissionRecord record) override;
  Op<AdmitOutcome> admit(AdmissionRecord record, uint64_t limit, Time now) override;
  Op<std::optional<AdmissionRecord>> open_decision(AdmissionRecord record, uint64_t limit, Time now) override;
  Op<void> close_decision(AdmissionRecord record) override;
  Op<void> redeem(AdmissionRecord record, std::string quote_id, Payer payer, Time now) override;
  Op<uint64_t> in_flight(std::string service_id, Time now) override;
  Op<void> transition(AdmissionOwner owner, std::string task_id, std::vector<AdmissionKind> allowed,
                      AdmissionState next, Time now) override;
  Op<void> note_attempt(AdmissionOwner owner, std::string task_id, AttemptNote note) override;
  Op<void> delete_reservation(AdmissionRecord record) override;
  Op<LaunchLedgerEntry> claim_launch(AdmissionRecord record, Time now) override;
  Op<LaunchLedgerEntry> launch_by_key(AdmissionOwner owner, std::string task_id, Time now) override;
  Op<void> record_outcome(AdmissionOwner owner, std::string task_id, TaskState outcome, Time now) override;
  Op<void> resolve(AdmissionOwner owner, std::string task_id, TaskState outcome, Time now) override;
  Op<void> resolve_incarnation(AdmissionTicket ticket, TaskState outcome, Time now) override;
  Op<bool> has_launched(AdmissionOwner owner, std::string task_id) override;
  Op<std::vector<AdmissionRecord>> unresolved() override;
  Op<bool> forget(AdmissionOwner owner, std::string task_id) override;
  Op<uint64_t> prune(Time now) override;

 private:
  friend struct AdmissionJournal;
  std::vector<UnresolvedAdmission> unresolved_at_open_;
  std::shared_ptr<JournalLocation> location_;
  std::shared_ptr<OwnershipGuard> ownership_;
  Semaphore op_mutex_{1};
};

struct AdmissionJournal {
  // Claims the journal at `path` for this holder alone, lists its unresolved
  // admissions, clears decisions a dead holder left open (writing the repair
  // back) and removes temp files dead writers left beside it. Must run on a
  // runtime (its file work is blocking jobs). Errors: OwnedElsewhere when
  // another live holder (this process or another) has it; Io, Corrupt,
  // NotDurable from reading or repairing it.
  static asio::awaitable<JournalResult<std::shared_ptr<FileJournalBackend>>> open(std::filesystem::path path);
};

}  // namespace orv::a2a::journal
