/*
 * Carries out the operations of the admission journal on a JournalState, held either in memory
 * under a mutex or in a file that is read afresh for every operation. A change to the file waits
 * for the backend's own turn, then for the flock on the ".lock" companion, and then reads, applies
 * and, if the answer calls for it, writes on the blocking pool. Plain queries read a snapshot and
 * take neither. Opening first claims the ".owner" companion, and that claim lasts until the
 * backend and its running jobs have let go of it. Only then are leftovers removed and open
 * decisions cleared.
 */
#include "a2a/journal/journal_backend.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <system_error>
#include <tuple>

#include "common/async.h"
#include "common/fs.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::a2a::journal {

// ---------------------------------------------------------------------------
// In memory

#define ORV_JOURNAL_LOCKED(expr)      \
  std::lock_guard<std::mutex> l(mu_); \
  co_return expr

// As in the other methods of this class, nothing is awaited while the mutex is held. That matters
// because a coroutine may resume on another thread, and a std::mutex must be unlocked by the
// thread that locked it.
auto MemoryJournalBackend::get(AdmissionOwner owner, std::string task_id) -> Op<std::optional<AdmissionRecord>> {
  std::lock_guard<std::mutex> l(mu_);
  co_return state_.get(owner, task_id);
}
auto MemoryJournalBackend::insert(AdmissionRecord record) -> Op<std::optional<AdmissionRecord>> {
  // The macro declares the lock guard before the co_return, so the state is touched only once the
  // lock is held. It expands to two statements and therefore needs a function body of its own.
  ORV_JOURNAL_LOCKED(state_.insert(std::move(record)));
}
auto MemoryJournalBackend::admit(AdmissionRecord record, uint64_t limit, Time now) -> Op<AdmitOutcome> {
  ORV_JOURNAL_LOCKED(state_.admit(std::move(record), limit, now));
}
auto MemoryJournalBackend::open_decision(AdmissionRecord record, uint64_t limit, Time now)
    -> Op<std::optional<AdmissionRecord>> {
  ORV_JOURNAL_LOCKED(state_.open_decision(record, limit, now));
}
auto MemoryJournalBackend::close_decision(AdmissionRecord record) -> Op<void> {
  std::lock_guard<std::mutex> l(mu_);
  (void)state_.close_decision(record);
  // Whether a decision was actually open is not passed on; closing one that is no longer there
  // counts as success. The file backend answers the same way.
  co_return JournalResult<void>{};
}
auto MemoryJournalBackend::redeem(AdmissionRecord record, std::string quote_id, Payer payer, Time now) -> Op<void> {
  ORV_JOURNAL_LOCKED(state_.redeem(record, std::move(quote_id), payer, now));
}
auto MemoryJournalBackend::in_flight(std::string service_id, Time now) -> Op<uint64_t> {
  std::lock_guard<std::mutex> l(mu_);
  co_return state_.in_flight(service_id, now);
}
auto MemoryJournalBackend::transition(AdmissionOwner owner, std::string task_id, std::vector<AdmissionKind> allowed,
                                      AdmissionState next, Time now) -> Op<void> {
  // The check against the allowed kinds and the change itself happen under one lock, so no other
  // operation can alter the record between them.
  ORV_JOURNAL_LOCKED(state_.transition(owner, task_id, allowed, std::move(next), now));
}
auto MemoryJournalBackend::note_attempt(AdmissionOwner owner, std::string task_id, AttemptNote note) -> Op<void> {
  ORV_JOURNAL_LOCKED(state_.note_attempt(owner, task_id, std::move(note)));
}
auto MemoryJournalBackend::delete_reservation(AdmissionRecord record) -> Op<void> {
  ORV_JOURNAL_LOCKED(state_.delete_reservation(record));
}
// The answer is the ledger entry itself. In this backend it exists only in memory and is gone with
// the process, whereas the file backend answers after its write.
auto MemoryJournalBackend::claim_launch(AdmissionRecord record, Time now) -> Op<LaunchLedgerEntry> {
  ORV_JOURNAL_LOCKED(state_.claim_launch(record, now));
}
auto MemoryJournalBackend::launch_by_key(AdmissionOwner owner, std::string task_id, Time now) -> Op<LaunchLedgerEntry> {
  ORV_JOURNAL_LOCKED(state_.launch_by_key(owner, task_id, now));
}
auto MemoryJournalBackend::record_outcome(AdmissionOwner owner, std::string task_id, TaskState outcome, Time now)
    -> Op<void> {
  ORV_JOURNAL_LOCKED(state_.record_outcome(owner, task_id, std::move(outcome), now));
}
auto MemoryJournalBackend::resolve(AdmissionOwner owner, std::string task_id, TaskState outcome, Time now)
    -> Op<void> {
  ORV_JOURNAL_LOCKED(state_.resolve(owner, task_id, std::move(outcome), now));
}
auto MemoryJournalBackend::resolve_incarnation(AdmissionTicket ticket, TaskState outcome, Time now) -> Op<void> {
  ORV_JOURNAL_LOCKED(state_.resolve_incarnation(ticket, std::move(outcome), now));
}
auto MemoryJournalBackend::has_launched(AdmissionOwner owner, std::string task_id) -> Op<bool> {
  std::lock_guard<std::mutex> l(mu_);
  co_return state_.has_launched(owner, task_id);
}
auto MemoryJournalBackend::unresolved() -> Op<std::vector<AdmissionRecord>> {
  std::lock_guard<std::mutex> l(mu_);
  co_return state_.unresolved();
}
auto MemoryJournalBackend::forget(AdmissionOwner owner, std::string task_id) -> Op<bool> {
  ORV_JOURNAL_LOCKED(state_.forget(owner, task_id));
}
auto MemoryJournalBackend::prune(Time now) -> Op<uint64_t> {
  std::lock_guard<std::mutex> l(mu_);
  co_return state_.prune(now);
}

#undef ORV_JOURNAL_LOCKED

// ---------------------------------------------------------------------------
// Ownership

namespace {

// The journals claimed inside this process, by canonical path of their ".owner" file. A key that
// was inserted must be removed exactly once, which is the task of OwnershipGuard, or of open when
// it fails before the guard exists.
struct OwnerRegistry {
  std::mutex mu;
  std::set<std::string> keys;
  static OwnerRegistry& instance() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static OwnerRegistry r;
    return r;
  }
  bool insert(const std::string& k) {
    std::lock_guard<std::mutex> l(mu);
    // Testing and claiming are one step under the lock. Of two concurrent calls with the same key,
    // one gets true and the other false.
    return keys.insert(k).second;
  }
  void remove(const std::string& k) {
    std::lock_guard<std::mutex> l(mu);
    keys.erase(k);
  }
};

// An open companion file; closing it drops its flock.
struct LockHandle {
  // -1 stands for no file. Declaring the move operations removes the copy operations, so a
  // descriptor has one owner and is closed once.
  int fd = -1;
  LockHandle() = default;
  explicit LockHandle(int f) : fd(f) {}
  // The source is left at -1, so its destructor closes nothing.
  LockHandle(LockHandle&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  LockHandle& operator=(LockHandle&& o) noexcept {
    // Without this test, assigning a handle to itself would close the descriptor it is meant to
    // keep.
    if (this != &o) {
      close();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~LockHandle() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // Makes a second close harmless. The system may already have given the same number to another
    // file, which a repeated ::close would then hit.
    fd = -1;
  }
};

std::string os_error(int e) { return std::strerror(e); }

constexpr std::string_view kWorkerPanicked = "admission-journal I/O worker panicked: ";
constexpr std::string_view kLockTaskPanicked = "admission-journal lock task panicked: ";

// asio reports a cancelled wait as a system_error with this code. The handlers below throw it on,
// so that a cancelled operation unwinds and is not mistaken for an I/O failure of the journal.
bool is_cancellation(const std::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Runs `job` (answering JournalResult<T>) on the blocking pool. A job that
// throws is reported as an I/O error with an empty path.
template <class T, class F>
asio::awaitable<JournalResult<T>> run_on_io_worker(F job) {
  // system_error derives from std::exception, so its handler has to come first; otherwise a
  // cancellation would end up as an ordinary error.
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return fail(JournalError::io("", std::string(kWorkerPanicked) + "job failed: " + e.what()));
  } catch (const std::exception& e) {
    co_return fail(JournalError::io("", std::string(kWorkerPanicked) + "job panicked: " + e.what()));
  }
}

// Opens (creating it and its directory when missing, never truncating) a
// companion file on the blocking pool. Its errors show `shown`, the
// companion as the journal was named.
asio::awaitable<JournalResult<LockHandle>> lock_task(std::filesystem::path companion, std::string shown) {
  // The job answers an owning handle: when the caller stops waiting, the
  // answer is dropped and the file closed with it.
  auto job = [companion, shown]() -> JournalResult<LockHandle> {
    // A bare file name such as "j" has an empty parent path, which leaves no directory to create.
    // For a directory that already exists, create_directories reports no error.
    const auto parent = companion.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return fail(JournalError::io(shown, ec.message()));
    }
    // O_CLOEXEC keeps the descriptor out of programs this process starts. A child that inherited
    // it would share the flock and could hold it after the handle here is closed.
    int fd = ::open(companion.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(JournalError::io(shown, os_error(errno)));
    // Only the open happens here. Taking the flock is left to the callers, since one of them waits
    // for it and the other gives up at once.
    return LockHandle(fd);
  };
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return fail(JournalError::io(shown, std::string(kLockTaskPanicked) + e.what()));
  } catch (const std::exception& e) {
    co_return fail(JournalError::io(shown, std::string(kLockTaskPanicked) + e.what()));
  }
}

// The whole-file lock of "<J>.lock", waited for with a back-off of 1, 2, 4 ...
// ms capped at 50 ms, without deadline: another holder's read-modify-write is
// always short.
asio::awaitable<JournalResult<LockHandle>> acquire_lock(const JournalLocation& journal) {
  // The companion is found through the resolved path, while error texts use the name from before
  // it was made absolute. The journal is passed by reference and must outlive the wait; run_op
  // keeps a shared pointer to it meanwhile.
  const std::filesystem::path companion = path_with_suffix(journal.path, ".lock");
  const std::string shown = path_with_suffix(journal.named, ".lock").native();
  auto handle = co_await lock_task(companion, shown);
  if (!handle) co_return fail(std::move(handle.error()));
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    // LOCK_NB makes flock return at once, so a busy lock suspends this coroutine in the sleep
    // below instead of blocking its thread. On an error return the handle goes out of scope and
    // closes the file.
    if (::flock(handle->fd, LOCK_EX | LOCK_NB) == 0) co_return std::move(*handle);
    const int e = errno;
    // An interrupted call says nothing about the lock, so it is repeated without a pause and
    // without lengthening the back-off.
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) co_return fail(JournalError::io(shown, os_error(e)));
    co_await sleep_for(backoff);
    // The waits run 1, 2, 4, 8, 16, 32 and then 50, since 64 is over the cap.
    backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

// The claim on one journal, shared by the backend and its running jobs through a shared_ptr. It
// can be neither copied nor assigned, as a second guard would give up the same key twice.
class OwnershipGuard {
 public:
  OwnershipGuard(std::string key, LockHandle owner) : key_(std::move(key)), owner_(std::move(owner)) {}
  OwnershipGuard(const OwnershipGuard&) = delete;
  OwnershipGuard& operator=(const OwnershipGuard&) = delete;
  // Runs when the last reference goes. If the backend is destroyed during a write, the job's own
  // reference keeps the journal claimed until that job has ended.
  ~OwnershipGuard() {
    OwnerRegistry::instance().remove(key_);
    owner_.close();
  }

 private:
  std::string key_;
  LockHandle owner_;
};

// ---------------------------------------------------------------------------
// The operation frames

namespace {

// What a mutating job owns; released in this order as the job ends, however
// it ends: the ownership reference, the lock companion, the mutex turn, the
// location.
struct JobHold {
  // Members are destroyed in reverse order of declaration, which would let go of the location
  // first. The destructor therefore calls release, which fixes the order.
  std::shared_ptr<OwnershipGuard> ownership;
  LockHandle lock;
  SemaphorePermit turn;
  std::shared_ptr<JournalLocation> location;

  JobHold(std::shared_ptr<OwnershipGuard> o, LockHandle l, SemaphorePermit t, std::shared_ptr<JournalLocation> loc)
      : ownership(std::move(o)), lock(std::move(l)), turn(std::move(t)), location(std::move(loc)) {}
  JobHold(JobHold&&) noexcept = default;
  ~JobHold() { release(); }
  // The lock goes before the turn, so the next operation of this backend does not find the flock
  // still held by this one and start backing off. A second call finds the pointers null and the
  // descriptor at -1.
  void release() {
    ownership.reset();
    lock.close();
    turn.release();
    location.reset();
  }
};

// Reads the journal, applies `step`, writes when `writes` says so; the answer
// is withheld when the write fails.
template <class T, class Step, class Writes>
asio::awaitable<JournalResult<T>> run_op(Semaphore mutex, std::shared_ptr<OwnershipGuard> ownership,
                                         std::shared_ptr<JournalLocation> location, Step step, Writes writes) {
  // The turn comes first, so of the operations on one backend only a single one at a time competes
  // for the file lock.
  auto turn = co_await mutex.acquire();
  if (!turn) co_return fail(JournalError::io(location->shown, "the journal's operation mutex is closed"));
  auto lock = co_await acquire_lock(*location);
  if (!lock) co_return fail(std::move(lock.error()));
  // From here on the job owns everything it needs. The location is moved last in the argument
  // list's sense only: nothing after this line may use the parameters again.
  auto hold = std::make_unique<JobHold>(std::move(ownership), std::move(*lock), std::move(*turn), std::move(location));
  auto job = [hold = std::move(hold), step = std::move(step), writes = std::move(writes)]() mutable -> JournalResult<T> {
    // Taken out of the closure into a local, so that the release happens as the job ends and not
    // whenever the closure object is destroyed. It covers the early return and exceptions as well.
    JobHold h = std::move(*hold);
    // A placeholder that is replaced by the answer of step before it can be returned.
    JournalResult<T> answer = fail(JournalError::io("", ""));
    {
      // The state lives in this inner block and is built from the file anew. Nothing is cached
      // between operations, and the copy is destroyed before the lock is given up.
      auto state = JournalFile::read(h.location->path, h.location->shown);
      if (!state) return fail(std::move(state.error()));
      answer = step(*state);
      // Decided from the answer, which may be an error. When it says no, whatever step did to the
      // state is discarded with the local copy.
      if (writes(answer)) {
        // A failed write replaces the answer, so a caller does not hear of a success that did not
        // reach the file.
        if (auto w = JournalFile::write(*h.location, *state); !w) answer = fail(std::move(w.error()));
      }
    }
    // Released before the answer is handed back, so a caller that starts its next operation at
    // once does not have to wait for this one.
    h.release();
    return answer;
  };
  co_return co_await run_on_io_worker<T>(std::move(job));
}

// Takes neither the turn nor the lock. Since a new version is renamed into place, a reader meets
// the old file or the new one, not a half-written mix. The result may be out of date by the time
// the caller looks at it.
asio::awaitable<JournalResult<JournalState>> read_snapshot(std::shared_ptr<JournalLocation> location) {
  auto job = [location = std::move(location)]() { return JournalFile::read(location->path, location->shown); };
  co_return co_await run_on_io_worker<JournalState>(std::move(job));
}

// The usual write rule: any success is written, and an error leaves the file as it was.
template <class T>
bool on_success(const JournalResult<T>& r) {
  return r.has_value();
}

}  // namespace

// Expects an ownership that is already claimed. The list of unresolved admissions is the one found
// at opening and is not brought up to date here.
FileJournalBackend::FileJournalBackend(std::vector<UnresolvedAdmission> unresolved_at_open,
                                       std::shared_ptr<JournalLocation> location,
                                       std::shared_ptr<OwnershipGuard> ownership)
    : unresolved_at_open_(std::move(unresolved_at_open)),
      location_(std::move(location)),
      ownership_(std::move(ownership)) {}

// Hands the job its own references to the ownership and the location, so it does not depend on the
// backend object staying alive.
#define ORV_JOURNAL_RUN(T, step, writes) \
  co_return co_await run_op<T>(op_mutex_, ownership_, location_, step, writes)

auto FileJournalBackend::get(AdmissionOwner owner, std::string task_id) -> Op<std::optional<AdmissionRecord>> {
  // A query works on its private snapshot, so it does not wait for writers, and it sees only
  // changes that have already reached the file.
  auto s = co_await read_snapshot(location_);
  if (!s) co_return fail(std::move(s.error()));
  co_return s->get(owner, task_id);
}

auto FileJournalBackend::insert(AdmissionRecord record) -> Op<std::optional<AdmissionRecord>> {
  using T = std::optional<AdmissionRecord>;
  // The record is moved out when the step runs, so a step of this kind may be called once only, as
  // run_op does.
  auto step = [record = std::move(record)](JournalState& s) mutable { return s.insert(std::move(record)); };
  // An empty answer is the one that gets written. When a record is answered instead, the file is
  // left alone.
  auto writes = [](const JournalResult<T>& r) { return r.has_value() && !r->has_value(); };
  ORV_JOURNAL_RUN(T, std::move(step), writes);
}

auto FileJournalBackend::admit(AdmissionRecord record, uint64_t limit, Time now) -> Op<AdmitOutcome> {
  auto step = [record = std::move(record), limit, now](JournalState& s) mutable {
    return s.admit(std::move(record), limit, now);
  };
  // Limit check and insertion run in one job under the lock, so two concurrent admissions cannot
  // both count the same free place. Outcomes other than Admitted leave the file untouched.
  auto writes = [](const JournalResult<AdmitOutcome>& r) {
    return r.has_value() && r->kind == AdmitOutcome::Kind::Admitted;
  };
  ORV_JOURNAL_RUN(AdmitOutcome, std::move(step), writes);
}

auto FileJournalBackend::open_decision(AdmissionRecord record, uint64_t limit, Time now)
    -> Op<std::optional<AdmissionRecord>> {
  using T = std::optional<AdmissionRecord>;
  auto step = [record = std::move(record), limit, now](JournalState& s) { return s.open_decision(record, limit, now); };
  // The reverse of insert: here an answered record is what calls for a write, and an empty answer
  // leaves the file as it is.
  auto writes = [](const JournalResult<T>& r) { return r.has_value() && r->has_value(); };
  ORV_JOURNAL_RUN(T, std::move(step), writes);
}

auto FileJournalBackend::close_decision(AdmissionRecord record) -> Op<void> {
  auto step = [record = std::move(record)](JournalState& s) -> JournalResult<bool> { return s.close_decision(record); };
  // The write is skipped when there was nothing to close.
  auto writes = [](const JournalResult<bool>& r) { return r.has_value() && *r; };
  // Calls run_op directly because the step answers a bool that only steers the write, while the
  // caller gets a plain success or the error.
  auto r = co_await run_op<bool>(op_mutex_, ownership_, location_, std::move(step), writes);
  if (!r) co_return fail(std::move(r.error()));
  co_return JournalResult<void>{};
}

auto FileJournalBackend::redeem(AdmissionRecord record, std::string quote_id, Payer payer, Time now) -> Op<void> {
  auto step = [record = std::move(record), quote_id = std::move(quote_id), payer, now](JournalState& s) mutable {
    return s.redeem(record, std::move(quote_id), payer, now);
  };
  // A payment for a superseded incarnation is retained and must reach the
  // file before the caller hears of the supersession.
  auto writes = [](const JournalResult<void>& r) {
    // With Superseded the write is made and the caller still gets that error. If the write itself
    // fails, its I/O error takes the place of Superseded.
    return r.has_value() || r.error().kind == JournalError::Kind::Superseded;
  };
  ORV_JOURNAL_RUN(void, std::move(step), writes);
}

// A count from a snapshot, good for information only. Whoever needs the limit enforced has to go
// through admit, which takes it as an argument and works under the lock.
auto FileJournalBackend::in_flight(std::string service_id, Time now) -> Op<uint64_t> {
  auto s = co_await read_snapshot(location_);
  if (!s) co_return fail(std::move(s.error()));
  co_return s->in_flight(service_id, now);
}

auto FileJournalBackend::transition(AdmissionOwner owner, std::string task_id, std::vector<AdmissionKind> allowed,
                                    AdmissionState next, Time now) -> Op<void> {
  auto step = [owner, task_id = std::move(task_id), allowed = std::move(allowed), next = std::move(next),
               now](JournalState& s) mutable { return s.transition(owner, task_id, allowed, std::move(next), now); };
  // If the state refuses the transition, on_success is false and the file keeps its old content.
  ORV_JOURNAL_RUN(void, std::move(step), on_success<void>);
}

auto FileJournalBackend::note_attempt(AdmissionOwner owner, std::string task_id, AttemptNote note) -> Op<void> {
  auto step = [owner, task_id = std::move(task_id), note = std::move(note)](JournalState& s) mutable {
    return s.note_attempt(owner, task_id, std::move(note));
  };
  ORV_JOURNAL_RUN(void, std::move(step), on_success<void>);
}

auto FileJournalBackend::delete_reservation(AdmissionRecord record) -> Op<void> {
  auto step = [record = std::move(record)](JournalState& s) { return s.delete_reservation(record); };
  ORV_JOURNAL_RUN(void, std::move(step), on_success<void>);
}

auto FileJournalBackend::claim_launch(AdmissionRecord record, Time now) -> Op<LaunchLedgerEntry> {
  auto step = [record = std::move(record), now](JournalState& s) { return s.claim_launch(record, now); };
  // The entry is withheld unless the write succeeds, so a caller holding one knows that the claim
  // is in the file before it launches anything.
  ORV_JOURNAL_RUN(LaunchLedgerEntry, std::move(step), on_success<LaunchLedgerEntry>);
}

auto FileJournalBackend::launch_by_key(AdmissionOwner owner, std::string task_id, Time now) -> Op<LaunchLedgerEntry> {
  auto step = [owner, task_id = std::move(task_id), now](JournalState& s) { return s.launch_by_key(owner, task_id, now); };
  ORV_JOURNAL_RUN(LaunchLedgerEntry, std::move(step), on_success<LaunchLedgerEntry>);
}

auto FileJournalBackend::record_outcome(AdmissionOwner owner, std::string task_id, TaskState outcome, Time now)
    -> Op<void> {
  auto step = [owner, task_id = std::move(task_id), outcome = std::move(outcome), now](JournalState& s) mutable {
    return s.record_outcome(owner, task_id, std::move(outcome), now);
  };
  ORV_JOURNAL_RUN(void, std::move(step), on_success<void>);
}

auto FileJournalBackend::resolve(AdmissionOwner owner, std::string task_id, TaskState outcome, Time now) -> Op<void> {
  auto step = [owner, task_id = std::move(task_id), outcome = std::move(outcome), now](JournalState& s) mutable {
    return s.resolve(owner, task_id, std::move(outcome), now);
  };
  ORV_JOURNAL_RUN(void, std::move(step), on_success<void>);
}

auto FileJournalBackend::resolve_incarnation(AdmissionTicket ticket, TaskState outcome, Time now) -> Op<void> {
  // Addresses the admission by ticket, where resolve goes by owner and task id.
  auto step = [ticket = std::move(ticket), outcome = std::move(outcome), now](JournalState& s) mutable {
    return s.resolve_incarnation(ticket, std::move(outcome), now);
  };
  ORV_JOURNAL_RUN(void, std::move(step), on_success<void>);
}

auto FileJournalBackend::has_launched(AdmissionOwner owner, std::string task_id) -> Op<bool> {
  auto s = co_await read_snapshot(location_);
  if (!s) co_return fail(std::move(s.error()));
  co_return s->has_launched(owner, task_id);
}

auto FileJournalBackend::unresolved() -> Op<std::vector<AdmissionRecord>> {
  // Reads what the file holds now, which may differ from the list gathered when the journal was
  // opened.
  auto s = co_await read_snapshot(location_);
  if (!s) co_return fail(std::move(s.error()));
  co_return s->unresolved();
}

auto FileJournalBackend::forget(AdmissionOwner owner, std::string task_id) -> Op<bool> {
  auto step = [owner, task_id = std::move(task_id)](JournalState& s) { return s.forget(owner, task_id); };
  // The file is written on any success, even when the answer is false.
  ORV_JOURNAL_RUN(bool, std::move(step), on_success<bool>);
}

auto FileJournalBackend::prune(Time now) -> Op<uint64_t> {
  auto step = [now](JournalState& s) -> JournalResult<uint64_t> { return s.prune(now); };
  // Writes even when the count is 0, so a prune costs a full write of the journal every time.
  auto always = [](const JournalResult<uint64_t>&) { return true; };
  ORV_JOURNAL_RUN(uint64_t, std::move(step), always);
}

#undef ORV_JOURNAL_RUN

// ---------------------------------------------------------------------------
// Opening

asio::awaitable<JournalResult<std::shared_ptr<FileJournalBackend>>> AdmissionJournal::open(std::filesystem::path path) {
  // Kept before path is replaced below, so that errors name the journal the way the caller did.
  const std::string shown = path.native();
  // A journal named through a link to its file is that file: its companions
  // and its new versions go beside the file itself, so that every name of
  // it meets the one claim, and a write leaves the link a link.
  // Every later operation reopens the file by its path, so a relative one is
  // fixed against the working directory of now: a host that changed
  // directory afterwards would find an empty journal elsewhere, and launch
  // its tasks a second time.
  auto resolve = [path]() -> std::pair<std::filesystem::path, std::filesystem::path> {
    // Answers two forms: the link's target, or the path itself if there is none, for use in
    // messages, and the absolute form for all file access. The lookups touch the disk and so run
    // on the blocking pool.
    std::filesystem::path named = fs::link_target(path).value_or(path);
    return {named, fs::absolute_now(named)};
  };
  // If resolving fails for a reason other than cancellation, named and path both stay as the
  // caller gave them and opening goes on.
  std::filesystem::path named = path;
  try {
    std::tie(named, path) = co_await spawn_blocking(std::move(resolve));
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;
  } catch (const std::exception&) {
  }
  const std::filesystem::path owner_path = path_with_suffix(path, ".owner");
  // Opens the file without locking it yet. It has to exist before the canonical path is asked for,
  // because realpath fails for a missing file.
  auto owner = co_await lock_task(owner_path, path_with_suffix(named, ".owner").native());
  if (!owner) co_return fail(std::move(owner.error()));

  // Two spellings of one journal (relative, "..", a linked directory) must
  // meet in the registry, so the key is the companion's canonical path.
  auto canon_job = [owner_path]() -> std::string {
    // With a null second argument realpath allocates the result, which has to be freed here. For
    // example, "/d/x/../j.owner" and "/d/j.owner" both give "/d/j.owner" when x is a plain
    // directory. If it fails, the path as it stands serves as the key.
    char* real = ::realpath(owner_path.c_str(), nullptr);
    if (!real) return owner_path.native();
    std::string s(real);
    ::free(real);
    return s;
  };
  std::string key;
  try {
    key = co_await spawn_blocking(std::move(canon_job));
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;
    key = owner_path.native();
  } catch (const std::exception&) {
    key = owner_path.native();
  }

  OwnerRegistry& registry = OwnerRegistry::instance();
  // On a refusal the key belongs to another holder and must stay in the registry. The file just
  // opened is closed by its handle.
  if (!registry.insert(key)) co_return fail(JournalError::owned_elsewhere(shown));
  // A single try without waiting: unlike the ".lock" file, which is held for one operation, this
  // one is held for as long as its owner has the journal open.
  if (::flock(owner->fd, LOCK_EX | LOCK_NB) != 0) {
    // No guard exists yet, so the key must be taken back by hand, or this process could not open
    // the journal again.
    registry.remove(key);
    co_return fail(JournalError::owned_elsewhere(shown));
  }
  // From here every early return gives up the claim through the guard, both the key and the flock.
  auto ownership = std::make_shared<OwnershipGuard>(key, std::move(*owner));
  auto location = std::make_shared<JournalLocation>(path, shown, named);

  // Writers that died between creating a temp file and renaming it leave it
  // behind; with a reused pid (containers) 64 of them would block every
  // write. Only the owner writes, and we are the owner now.
  auto sweep = [path]() -> JournalResult<uint64_t> { return JournalFile::remove_leftover_temps(path); };
  (void)co_await run_on_io_worker<uint64_t>(std::move(sweep));

  // Comes after the claim, so no earlier owner can still change what is read here. A journal that
  // cannot be read makes the opening fail.
  auto state = co_await read_snapshot(location);
  if (!state) co_return fail(std::move(state.error()));

  std::vector<UnresolvedAdmission> unresolved;
  bool any_deciding = false;
  for (const auto& [k, r] : state->records) {
    // Must come before the continue, or an open decision on a record whose state is not
    // financially unresolved would be missed and left open.
    any_deciding = any_deciding || r.deciding;
    if (!unresolved_financial(r.state)) continue;
    // The dereference relies on task_state_of_admission having a value for every state that
    // unresolved_financial accepts. A new state has to be added to both.
    unresolved.push_back({r.owner, r.task_id, r.state, *task_state_of_admission(r.state)});
  }

  auto backend = std::make_shared<FileJournalBackend>(std::move(unresolved), location, ownership);
  // Without an open decision the file is not rewritten on opening.
  if (any_deciding) {
    // A decision never outlives its holder: clear what a dead one left open.
    auto step = [](JournalState& s) -> JournalResult<bool> {
      // Edits the records directly, past the methods of JournalState, so reindex has to follow to
      // bring what is derived from them back into line.
      for (auto& [k, r] : s.records) r.deciding = false;
      s.reindex();
      return true;
    };
    auto always = [](const JournalResult<bool>&) { return true; };
    // Goes through the same turn, lock and write as any other change. The snapshot from above is
    // not reused; the step works on a fresh read of the file.
    auto repaired = co_await run_op<bool>(backend->op_mutex_, ownership, location, std::move(step), always);
    // The opening fails if the repair cannot be written, so no backend is handed out over
    // decisions that are still open in the file.
    if (!repaired) co_return fail(std::move(repaired.error()));
  }
  co_return backend;
}

}  // namespace orv::a2a::journal
