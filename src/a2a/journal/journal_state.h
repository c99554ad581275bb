// The admission journal's state and its rules.
//
// A provider that sells A2A tasks admits each one through this journal: per
// (owner, task id) it says which admission holds the service's capacity slot,
// whether a payment was redeemed, whether the task was launched and how it
// ended. Two guarantees hold whatever happens later: a task is launched at
// most once (the launch ledger only grows), and a record against which money
// may have moved is never dropped by the journal, only closed by an operator.
//
// Every rule ("core step") is a method of JournalState: it takes the caller's
// time `now` (whole Unix seconds), never reads a clock, never waits, performs
// no I/O, and either changes the state and answers or refuses with a
// JournalError and leaves the state as it was. The one exception is a late
// `redeem`, which keeps the payment it retained although it fails. Both
// backends (memory and file) apply these steps, so they answer alike.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "a2a/brief.h"
#include "a2a/task_record.h"
#include "common/error.h"

namespace orv::a2a::journal {

using Time = uint64_t;      // whole seconds since the Unix epoch
using Payer = std::array<uint8_t, 32>;

// ---------------------------------------------------------------------------
// Values the journal stores as the A2A protocol gives them.

// The brief and task state are the A2A records' own; the journal stores them.
using TaskBrief = orv::a2a::TaskBrief;
using TaskState = orv::a2a::TaskState;

// ---------------------------------------------------------------------------
// Journal records

// Who an admission is attributed to.
struct AdmissionOwner {
  enum class Kind : uint8_t { Local, Peer, Entity };
  Kind kind = Kind::Local;
  uint64_t node = 0;                  // Peer
  std::array<uint8_t, 32> entity{};   // Entity

  static AdmissionOwner local() { return {}; }
  static AdmissionOwner peer(uint64_t node) { return {Kind::Peer, node, {}}; }
  static AdmissionOwner of_entity(const std::array<uint8_t, 32>& e) { return {Kind::Entity, 0, e}; }
  // "local", "peer:<decimal>", "entity:<64 hex>": the text every key uses.
  std::string key() const;
  bool operator==(const AdmissionOwner& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::Peer) return node == o.node;
    if (kind == Kind::Entity) return entity == o.entity;
    return true;
  }
};

enum class AdmissionKind : uint8_t { Reserved = 0, Paid = 1, Launched = 2, Terminal = 3, Reconcile = 4 };
std::string_view kind_name(AdmissionKind k);

// Where an admission's money and work stand.
struct AdmissionState {
  AdmissionKind kind = AdmissionKind::Reserved;
  Time expires_at = 0;                     // Reserved
  std::optional<std::string> quote_id;     // Paid (always), Launched, Terminal; Reconcile: claimed_quote_id
  std::optional<Payer> payer;              // Paid (always), Launched, Terminal, Reconcile
  TaskState state;                         // Terminal
  std::string reason;                      // Reconcile

  static AdmissionState reserved(Time expires_at) { return {AdmissionKind::Reserved, expires_at, {}, {}, {}, {}}; }
  static AdmissionState paid(std::string quote_id, const Payer& payer) {
    return {AdmissionKind::Paid, 0, std::move(quote_id), payer, {}, {}};
  }
  static AdmissionState launched(std::optional<std::string> quote_id, std::optional<Payer> payer) {
    return {AdmissionKind::Launched, 0, std::move(quote_id), payer, {}, {}};
  }
  static AdmissionState terminal(std::optional<std::string> quote_id, std::optional<Payer> payer, TaskState s) {
    return {AdmissionKind::Terminal, 0, std::move(quote_id), payer, std::move(s), {}};
  }
  static AdmissionState reconcile(std::string reason, std::optional<std::string> claimed_quote_id,
                                  std::optional<Payer> payer) {
    return {AdmissionKind::Reconcile, 0, std::move(claimed_quote_id), payer, {}, std::move(reason)};
  }
  bool operator==(const AdmissionState&) const = default;
};

// Paid, launched or reconcile: money may have moved and no outcome is recorded.
bool unresolved_financial(const AdmissionState& s);

// The task state a service reports for an admission after a restart: nothing
// for a reservation, interrupted "paid_not_started" / "outcome_unknown" /
// "admission_revoked", or a terminal admission's own state.
std::optional<TaskState> task_state_of_admission(const AdmissionState& s);

struct AttemptNote {
  Time at = 0;
  std::string reason;
  std::optional<std::string> claimed_quote_id;
  bool operator==(const AttemptNote&) const = default;
};

struct AdmissionRecord {
  AdmissionOwner owner;
  std::string task_id;
  std::string service_id;
  std::string revision;
  std::optional<std::string> admission_id;
  std::string commitment;
  TaskBrief brief;
  bool paid = false;
  uint64_t retention_secs = 3600;
  uint64_t reservation_retention_secs = 604800;
  AdmissionState state;
  Time updated_at = 0;
  std::vector<AttemptNote> attempts;
  uint64_t generation = 0;
  bool deciding = false;
  bool operator==(const AdmissionRecord&) const = default;
};

// The identity of one incarnation of an admission.
struct AdmissionTicket {
  std::string task_id;
  std::string commitment;
  std::optional<std::string> admission_id;
  AdmissionOwner owner;
  uint64_t generation = 0;
  static AdmissionTicket of(const AdmissionRecord& r) {
    return {r.task_id, r.commitment, r.admission_id, r.owner, r.generation};
  }
  bool operator==(const AdmissionTicket&) const = default;
};

// Proof that a task was launched; never removed.
struct LaunchLedgerEntry {
  AdmissionOwner owner;
  std::string task_id;
  std::optional<std::string> admission_id;
  std::string commitment;
  std::optional<std::string> quote_id;
  Time launched_at = 0;
  bool operator==(const LaunchLedgerEntry&) const = default;
};

struct AdmitOutcome {
  enum class Kind : uint8_t { Admitted, Existing, Full };
  Kind kind = Kind::Full;
  AdmissionRecord record;  // Admitted: as stored; Existing: the stored one
};

// ---------------------------------------------------------------------------
// Errors

struct JournalError {
  enum class Kind : uint8_t { OwnedElsewhere, Conflict, Superseded, Io, NotDurable, Corrupt };
  Kind kind = Kind::Io;
  // OwnedElsewhere, Io, NotDurable, Corrupt: the journal path's display text.
  std::string path;
  // Conflict: the rule's sentence. Io, NotDurable, Corrupt: the detail.
  std::string detail;
  // Superseded: the caller's ticket.
  std::string task_id;
  std::optional<std::string> admission_id;
  uint64_t generation = 0;

  static JournalError owned_elsewhere(std::string path) { return {Kind::OwnedElsewhere, std::move(path), {}, {}, {}, 0}; }
  static JournalError conflict(std::string sentence) { return {Kind::Conflict, {}, std::move(sentence), {}, {}, 0}; }
  static JournalError superseded(const AdmissionTicket& t) {
    return {Kind::Superseded, {}, {}, t.task_id, t.admission_id, t.generation};
  }
  static JournalError io(std::string path, std::string detail) { return {Kind::Io, std::move(path), std::move(detail), {}, {}, 0}; }
  static JournalError not_durable(std::string path, std::string detail) {
    return {Kind::NotDurable, std::move(path), std::move(detail), {}, {}, 0};
  }
  static JournalError corrupt(std::string path, std::string detail) {
    return {Kind::Corrupt, std::move(path), std::move(detail), {}, {}, 0};
  }

  std::string to_string() const;
  std::string what() const { return to_string(); }
  bool operator==(const JournalError&) const = default;
};

template <class T>
using JournalResult = Result<T, JournalError>;

// Renderings used inside refusal texts.
std::string quote_task_id(std::string_view id);             // "t" with escapes
std::string render_admission_id(const std::optional<std::string>& id);  // None / Some("a")
std::string render_kinds(const std::vector<AdmissionKind>& kinds);      // ["reserved", "paid"]

// ---------------------------------------------------------------------------
// The state

using RecordKey = std::pair<std::string, std::string>;                 // owner key, task id
using DetachedKey = std::tuple<std::string, std::string, uint64_t>;   // + generation

RecordKey record_key(const AdmissionOwner& owner, std::string_view task_id);

class JournalState {
 public:
  // The steps keep a per-service index of `records` beside them, so an
  // admission costs O(log n) in the journal's size. Code that edits
  // `records` directly (a reader filling a fresh state, a repair) calls
  // reindex() afterwards; a fresh state indexes itself on first use.
  std::map<RecordKey, AdmissionRecord> records;
  std::map<RecordKey, LaunchLedgerEntry> ledger;
  std::map<DetachedKey, AdmissionRecord> detached;
  uint64_t next_generation = 0;
  std::map<std::string, Time> slot_floor;

  // The journal's content; the index is derived from it.
  bool operator==(const JournalState& o) const {
    return records == o.records && ledger == o.ledger && detached == o.detached &&
           next_generation == o.next_generation && slot_floor == o.slot_floor;
  }
  // Drops the index; the next step that needs it rebuilds it from `records`.
  void reindex() const;

  // Reservation, decision and payment.
  std::optional<AdmissionRecord> get(const AdmissionOwner& owner, std::string_view task_id) const;
  JournalResult<std::optional<AdmissionRecord>> insert(AdmissionRecord record);
  JournalResult<AdmitOutcome> admit(AdmissionRecord record, uint64_t limit, Time now);
  JournalResult<std::optional<AdmissionRecord>> open_decision(const AdmissionRecord& record, uint64_t limit, Time now);
  bool close_decision(const AdmissionRecord& record);
  JournalResult<void> redeem(const AdmissionRecord& record, std::string quote_id, const Payer& payer, Time now);
  uint64_t in_flight(std::string_view service_id, Time now) const;
  JournalResult<void> transition(const AdmissionOwner& owner, std::string_view task_id,
                                 const std::vector<AdmissionKind>& allowed, AdmissionState next, Time now);
  JournalResult<void> note_attempt(const AdmissionOwner& owner, std::string_view task_id, AttemptNote note);
  JournalResult<void> delete_reservation(const AdmissionRecord& record);

  // Launch, outcome, resolution and retention.
  JournalResult<LaunchLedgerEntry> claim_launch(const AdmissionRecord& record, Time now);
  JournalResult<LaunchLedgerEntry> launch_by_key(const AdmissionOwner& owner, std::string_view task_id, Time now);
  JournalResult<void> record_outcome(const AdmissionOwner& owner, std::string_view task_id, TaskState outcome,
                                     Time now);
  JournalResult<void> resolve(const AdmissionOwner& owner, std::string_view task_id, TaskState outcome, Time now);
  JournalResult<void> resolve_incarnation(const AdmissionTicket& ticket, TaskState outcome, Time now);
  bool has_launched(const AdmissionOwner& owner, std::string_view task_id) const;
  std::vector<AdmissionRecord> unresolved() const;
  JournalResult<bool> forget(const AdmissionOwner& owner, std::string_view task_id);
  uint64_t prune(Time now);

  // The largest of `now`, the updated_at of the service's live records and
  // its slot floor: a wall clock stepped back never revives a lapsed slot.
  Time service_time(std::string_view service_id, Time now) const;

 private:
  // What the capacity and clock rules ask of each service's live records
  // (journal_state.cpp); none until a step needs it.
  struct Index;
  struct ServiceIndex;
  struct IndexBox {
    std::unique_ptr<Index> built;
    IndexBox();
    ~IndexBox();
    IndexBox(const IndexBox& o);
    IndexBox& operator=(const IndexBox& o);
    IndexBox(IndexBox&&) noexcept;
    IndexBox& operator=(IndexBox&&) noexcept;
  };
  // Changes one live record, keeping the index in step: nothing may query
  // the index inside `change`.
  template <class F>
  void update(AdmissionRecord& r, F&& change) {
    index_remove(r);
    change(r);
    index_add(r);
  }
  const ServiceIndex* service_index(std::string_view service_id) const;
  void index_add(const AdmissionRecord& r) const;
  void index_remove(const AdmissionRecord& r) const;
  // Live records of the service in flight at `t`.
  uint64_t in_flight_at_time(std::string_view service_id, Time t) const;

  mutable IndexBox index_;

  bool names_stored(const AdmissionTicket& t) const;
  bool service_full(std::string_view service_id, uint64_t limit, Time t, const RecordKey& except) const;
  void raise_floor(const std::string& service_id, Time t);
  uint64_t take_generation();
  JournalResult<LaunchLedgerEntry> launch_core(const AdmissionOwner& owner, std::string_view task_id, Time now);
};

}  // namespace orv::a2a::journal
