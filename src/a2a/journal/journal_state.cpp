/*
 * Applies the rules that take a task's admission from reservation through payment and launch to an
 * outcome, all in memory. Owner and task id find the live record; generation, admission id and
 * commitment tell whether the caller still means that incarnation. Payments for a replaced
 * incarnation, and pruned reservations that could still be paid, are kept in `detached`. `ledger`
 * remembers launches after their records are gone. Capacity checks count slots through a derived
 * index per service, which must follow `records` and is rebuilt when missing or out of step.
 */
#include "a2a/journal/journal_state.h"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "common/json_record.h"

namespace orv::a2a::journal {

namespace {


std::string to_text(const std::string& s) { return s; }
std::string to_text(std::string_view s) { return std::string(s); }
std::string to_text(unsigned long v) { return std::to_string(v); }

// "{}" placeholders filled in order (the texts here hold no other braces).
template <class... A>
std::string fill(std::string_view pattern, const A&... args) {
  // Arguments are turned into text first and never scanned for placeholders, so a task id that
  // itself contains "{}" comes out unchanged.
  std::string parts[] = {to_text(args)...};
  std::string out;
  size_t next = 0, i = 0;
  while (true) {
    size_t at = pattern.find("{}", i);
    if (at == std::string_view::npos || next == sizeof...(A)) break;
    out.append(pattern.substr(i, at - i));
    out += parts[next++];
    i = at + 2;
  }
  out.append(pattern.substr(i));
  return out;
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Stops at the maximum instead of wrapping. With a = kMax - 5 and b = 10 a plain sum would be 4,
// and prune would take a record with a huge retention for one long overdue.
Time saturating_add(Time a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Writes the high half of each byte first and keeps leading zeros, so 0x0f gives "0f" and the text
// is 64 characters long for any entity.
std::string to_hex(const std::array<uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A reservation lapses at its expiry second: with expires_at 100 it holds at t = 99 and no longer
// at t = 100. An open decision keeps the slot past that time, so a payment being decided cannot
// lose its place.
bool holds_slot(const AdmissionRecord& r, Time t) {
  return r.state.kind == AdmissionKind::Reserved && (r.state.expires_at > t || r.deciding);
}

// Must classify records as index_add does, because service_full subtracts this answer from a count
// taken from the index. Terminal and Reconcile records take no slot.
bool in_flight_at(const AdmissionRecord& r, Time t) {
  switch (r.state.kind) {
    case AdmissionKind::Paid:
    case AdmissionKind::Launched:
      return true;
    case AdmissionKind::Reserved:
      return holds_slot(r, t);
    default:
      return false;
  }
}

// The key alone is not enough, since a task can be deleted or pruned and then admitted again under
// the same key. The later record has a fresh generation, so an old ticket no longer matches it.
bool same_incarnation(const AdmissionRecord& r, const AdmissionTicket& t) {
  return r.generation == t.generation && r.admission_id == t.admission_id && r.commitment == t.commitment;
}

// Closes a record with an operator's or the task's outcome, keeping its charge.
void close_with(AdmissionRecord& r, TaskState outcome, Time now) {
  r.state = AdmissionState::terminal(r.state.quote_id, r.state.payer, std::move(outcome));
  r.deciding = false;
  r.updated_at = now;
}

std::string kind_of(const AdmissionRecord& r) { return std::string(kind_name(r.state.kind)); }

}  // namespace

// The prefix keeps the kinds of owner apart, so a peer and an entity cannot share a key. All local
// owners share "local".
std::string AdmissionOwner::key() const {
  switch (kind) {
    case Kind::Local:
      return "local";
    case Kind::Peer:
      return "peer:" + std::to_string(node);
    case Kind::Entity:
      return "entity:" + to_hex(entity);
  }
  return "local";
}

std::string_view kind_name(AdmissionKind k) {
  switch (k) {
    case AdmissionKind::Reserved:
      return "reserved";
    case AdmissionKind::Paid:
      return "paid";
    case AdmissionKind::Launched:
      return "launched";
    case AdmissionKind::Terminal:
      return "terminal";
    case AdmissionKind::Reconcile:
      return "reconcile";
  }
  return "reserved";
}

// These kinds still wait for an outcome. prune keeps them however old they are, and the resolve
// methods accept no others. A launch of an unpaid service counts too, although it carries no
// quote.
bool unresolved_financial(const AdmissionState& s) {
  return s.kind == AdmissionKind::Paid || s.kind == AdmissionKind::Launched || s.kind == AdmissionKind::Reconcile;
}

// A reservation has not become a task yet, so it has no state to report. Paid, launched and
// reconcile records read as interrupted with a reason of their own, and a terminal record returns
// the outcome stored in it.
std::optional<TaskState> task_state_of_admission(const AdmissionState& s) {
  switch (s.kind) {
    case AdmissionKind::Reserved:
      return std::nullopt;
    case AdmissionKind::Paid:
      return TaskState::interrupted("paid_not_started");
    case AdmissionKind::Launched:
      return TaskState::interrupted("outcome_unknown");
    case AdmissionKind::Reconcile:
      return TaskState::interrupted("admission_revoked");
    case AdmissionKind::Terminal:
      return s.state;
  }
  return std::nullopt;
}

std::string quote_task_id(std::string_view id) {
  std::string out;
  json::append_debug_quoted(out, id);
  return out;
}

// The Some(...) wrapper keeps a missing id distinct from an id whose text happens to be "None".
std::string render_admission_id(const std::optional<std::string>& id) {
  if (!id) return "None";
  return "Some(" + quote_task_id(*id) + ")";
}

// An empty list renders as "[]", and Reserved with Paid as ["reserved", "paid"].
std::string render_kinds(const std::vector<AdmissionKind>& kinds) {
  std::string out = "[";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += kind_name(kinds[i]);
    out += '"';
  }
  out += ']';
  return out;
}

// Uses only the fields that belong to the kind: the path for file errors, the ticket's parts for
// Superseded, and the detail alone for Conflict.
std::string JournalError::to_string() const {
  switch (kind) {
    case Kind::OwnedElsewhere:
      return fill("admission journal at {} is owned by another live holder", path);
    case Kind::Conflict:
      return "admission conflict: " + detail;
    case Kind::Superseded:
      return fill("admission {} of task {} (generation {}) was superseded; the decision taken against it was not applied",
                         render_admission_id(admission_id), quote_task_id(task_id), generation);
    case Kind::Io:
      return fill("admission journal I/O error at {}: {}", path, detail);
    case Kind::NotDurable:
      return fill("admission journal at {} was published but not confirmed durable: {}", path, detail);
    case Kind::Corrupt:
      return fill("admission journal at {} is corrupt: {}", path, detail);
  }
  return detail;
}

// Detached keys start with the same two parts and add the generation. That order lets the scans
// below start at generation 0 and visit the retained incarnations of one task in a row.
RecordKey record_key(const AdmissionOwner& owner, std::string_view task_id) {
  return {owner.key(), std::string(task_id)};
}

// ---------------------------------------------------------------------------
// Shared rules

// Reservation expiry times with their ranks, so the number still unexpired
// at any time is one lookup. The second member only tells equal times apart.
using RankedTimes = __gnu_pbds::tree<std::pair<Time, uint64_t>, __gnu_pbds::null_type, std::less<>,
                                     __gnu_pbds::rb_tree_tag, __gnu_pbds::tree_order_statistics_node_update>;

struct JournalState::ServiceIndex {
  std::multiset<Time> updated;  // updated_at of every live record
  uint64_t held = 0;            // paid, launched, or reserved with a decision open: in flight at any time
  RankedTimes expiring;         // expires_at of reservations with no decision open
};

// Derived data only: it can be dropped at any moment and rebuilt from `records`.
struct JournalState::Index {
  std::map<std::string, ServiceIndex, std::less<>> services;
  // Compared with records.size() on every query to notice records added or removed without
  // index_add or index_remove.
  size_t records = 0;
  // Numbers the entries in `expiring`. Without it two reservations that both expire at 100 would
  // be one key in the tree and count as one slot.
  uint64_t sequence = 0;
};

// Defined here, not in the class, because destroying or copying `built` needs the full definition
// of Index.
JournalState::IndexBox::IndexBox() = default;
JournalState::IndexBox::~IndexBox() = default;
// A copy gets its own index. If two states shared one, a change in either would alter the slot
// counts of the other.
JournalState::IndexBox::IndexBox(const IndexBox& o) : built(o.built ? std::make_unique<Index>(*o.built) : nullptr) {}
JournalState::IndexBox& JournalState::IndexBox::operator=(const IndexBox& o) {
  if (this != &o) built = o.built ? std::make_unique<Index>(*o.built) : nullptr;
  return *this;
}
JournalState::IndexBox::IndexBox(IndexBox&&) noexcept = default;
JournalState::IndexBox& JournalState::IndexBox::operator=(IndexBox&&) noexcept = default;

// Needed after editing `records` directly in a way that leaves the number of records the same,
// because the size check in service_index cannot see such an edit.
void JournalState::reindex() const { index_.built.reset(); }

// Does nothing while no index exists, as the next query builds one from all records. A reservation
// without an open decision is filed by expiry, because its slot ends with time; one with an open
// decision, or a paid or launched record, goes into `held`. Other kinds add only their update
// time.
void JournalState::index_add(const AdmissionRecord& r) const {
  Index* index = index_.built.get();
  if (!index) return;
  auto it = index->services.find(r.service_id);
  if (it == index->services.end()) it = index->services.emplace(r.service_id, ServiceIndex{}).first;
  ServiceIndex& e = it->second;
  e.updated.insert(r.updated_at);
  if (r.state.kind == AdmissionKind::Reserved && !r.deciding) {
    e.expiring.insert({r.state.expires_at, index->sequence++});
  } else if (r.state.kind == AdmissionKind::Reserved || r.state.kind == AdmissionKind::Paid ||
             r.state.kind == AdmissionKind::Launched) {
    ++e.held;
  }
  ++index->records;
}

// Pass the record exactly as it was when it was indexed, before any field changes: its service,
// kind, deciding flag and times are what find the entries to take out.
void JournalState::index_remove(const AdmissionRecord& r) const {
  Index* index = index_.built.get();
  if (!index) return;
  auto it = index->services.find(r.service_id);
  bool found = false;
  if (it != index->services.end()) {
    ServiceIndex& e = it->second;
    if (auto u = e.updated.find(r.updated_at); u != e.updated.end()) {
      e.updated.erase(u);
      found = true;
      if (r.state.kind == AdmissionKind::Reserved && !r.deciding) {
        // Sequence 0 sorts before every entry with the same expiry, so this finds the first of
        // them. Any one will do, since entries with equal times are interchangeable for counting.
        auto x = e.expiring.lower_bound({r.state.expires_at, 0});
        found = x != e.expiring.end() && x->first == r.state.expires_at;
        if (found) e.expiring.erase(x);
      } else if (r.state.kind == AdmissionKind::Reserved || r.state.kind == AdmissionKind::Paid ||
                 r.state.kind == AdmissionKind::Launched) {
        found = e.held > 0;
        if (found) --e.held;
      }
    }
    // `updated` has one entry for each live record of the service, so an empty set means the
    // service has none left.
    if (e.updated.empty()) index->services.erase(it);
  }
  // A record the index never saw: it no longer describes `records`, so the
  // next query rebuilds it.
  if (!found) {
    reindex();
    return;
  }
  --index->records;
}

// Returns null when the service has no live record. A const query may rebuild the index here, so
// concurrent readers also need the caller's lock, and the pointer must not be kept across a change
// of state.
const JournalState::ServiceIndex* JournalState::service_index(std::string_view service_id) const {
  // A count that moved means `records` was edited behind the steps' back.
  if (!index_.built || index_.built->records != records.size()) {
    index_.built = std::make_unique<Index>();
    for (const auto& [k, r] : records) index_add(r);
  }
  auto it = index_.built->services.find(service_id);
  return it == index_.built->services.end() ? nullptr : &it->second;
}

uint64_t JournalState::in_flight_at_time(std::string_view service_id, Time t) const {
  const ServiceIndex* e = service_index(service_id);
  if (!e) return 0;
  // Counts the keys below {t, kMax}, which takes in every entry expiring at t itself. With
  // expiries 90, 100 and 110 at t = 100 it gives 2, so one reservation still holds, in line with
  // holds_slot.
  const uint64_t expired = e->expiring.order_of_key({t, kMax});  // expires_at <= t
  return e->held + (e->expiring.size() - expired);
}

// A clock for the service that does not follow `now` backwards. With now = 90, a latest update at
// 100 and a floor of 120 the answer is 120, so a reservation that expired at 110 stays lapsed
// after the system clock is set back.
Time JournalState::service_time(std::string_view service_id, Time now) const {
  Time t = now;
  if (const ServiceIndex* e = service_index(service_id); e && !e->updated.empty()) t = std::max(t, *e->updated.rbegin());
  if (auto it = slot_floor.find(std::string(service_id)); it != slot_floor.end()) t = std::max(t, it->second);
  return t;
}

// Steps that receive a whole record use this to check that the caller's copy still stands for the
// stored one. Only identity is compared, so the stored state may have moved on, and callers must
// check the kind themselves.
bool JournalState::names_stored(const AdmissionTicket& t) const {
  auto it = records.find(record_key(t.owner, t.task_id));
  return it != records.end() && same_incarnation(it->second, t);
}

// `except` is the caller's own record, which must not compete with itself. With a limit of 2 and
// two slots in use, one of them its own, 1 >= 2 is false and there is room. The subtraction cannot
// go below zero because the excepted record is in the count. A limit of 0 admits nothing.
bool JournalState::service_full(std::string_view service_id, uint64_t limit, Time t, const RecordKey& except) const {
  if (limit == 0) return true;
  uint64_t excepted = 0;
  if (auto e = records.find(except); e != records.end() && e->second.service_id == service_id && in_flight_at(e->second, t)) {
    excepted = 1;
  }
  return in_flight_at_time(service_id, t) - excepted >= limit;
}

// Only ever moves forward. The floor is kept apart from the records because their update times
// vanish when they are pruned or deleted.
void JournalState::raise_floor(const std::string& service_id, Time t) {
  auto [it, inserted] = slot_floor.try_emplace(service_id, t);
  if (!inserted) it->second = std::max(it->second, t);
}

// Stays at the maximum rather than wrapping to 0, which would hand out low numbers that old
// tickets may still carry.
uint64_t JournalState::take_generation() {
  if (next_generation != kMax) ++next_generation;
  return next_generation;
}

// ---------------------------------------------------------------------------
// Up to the launch

std::optional<AdmissionRecord> JournalState::get(const AdmissionOwner& owner, std::string_view task_id) const {
  auto it = records.find(record_key(owner, task_id));
  if (it == records.end()) return std::nullopt;
  return it->second;
}

// An empty optional means the record was stored; a filled one is the record already under that
// key, left untouched. No capacity is checked here, unlike in admit.
JournalResult<std::optional<AdmissionRecord>> JournalState::insert(AdmissionRecord record) {
  if (record.state.kind != AdmissionKind::Reserved) {
    return fail(JournalError::conflict("an insert may only create a reserved record, not " + kind_of(record)));
  }
  RecordKey k = record_key(record.owner, record.task_id);
  if (auto it = records.find(k); it != records.end()) return std::optional<AdmissionRecord>(it->second);
  record.generation = take_generation();
  record.deciding = false;
  auto stored = records.emplace(std::move(k), std::move(record)).first;
  index_add(stored->second);
  return std::optional<AdmissionRecord>();
}

// Reserves a slot, or answers Existing or Full without changing anything. Existing is decided
// before capacity, so repeating a request for a task already admitted succeeds in finding it even
// when the service is full.
JournalResult<AdmitOutcome> JournalState::admit(AdmissionRecord record, uint64_t limit, Time now) {
  if (record.state.kind != AdmissionKind::Reserved) {
    return fail(JournalError::conflict("an admission may only be admitted as reserved, not " + kind_of(record)));
  }
  // Copied because `record` is moved into the map before raise_floor needs the name.
  const std::string service = record.service_id;
  const Time t = service_time(service, now);
  RecordKey k = record_key(record.owner, record.task_id);
  if (auto it = records.find(k); it != records.end()) {
    AdmissionRecord& r = it->second;
    // Only a lapsed reservation with the same commitment goes on to be renewed. Other commitments,
    // later kinds and reservations that still hold their slot are returned as they are.
    if (r.commitment != record.commitment || r.state.kind != AdmissionKind::Reserved || holds_slot(r, t)) {
      return AdmitOutcome{AdmitOutcome::Kind::Existing, r};
    }
    if (service_full(service, limit, t, k)) return AdmitOutcome{AdmitOutcome::Kind::Full, {}};
    // Renewal keeps the generation and admission id, so tickets taken from the old reservation
    // stay valid. Only the expiry and the update time are new.
    update(r, [&](AdmissionRecord& x) {
      x.state = AdmissionState::reserved(record.state.expires_at);
      x.updated_at = now;
    });
    // Records the time this admission was judged at, so later checks for the service cannot be
    // made at an earlier one.
    raise_floor(service, t);
    return AdmitOutcome{AdmitOutcome::Kind::Admitted, r};
  }
  if (service_full(service, limit, t, k)) return AdmitOutcome{AdmitOutcome::Kind::Full, {}};
  record.generation = take_generation();
  record.deciding = false;
  auto [it, _] = records.emplace(std::move(k), std::move(record));
  index_add(it->second);
  raise_floor(service, t);
  return AdmitOutcome{AdmitOutcome::Kind::Admitted, it->second};
}

// Marks the stored record as having a decision open, which holds its slot past the expiry until
// the decision is closed or recorded. An empty optional means the service is full and nothing was
// changed; a stale ticket is Superseded.
JournalResult<std::optional<AdmissionRecord>> JournalState::open_decision(const AdmissionRecord& record, uint64_t limit,
                                                                          Time now) {
  const AdmissionTicket ticket = AdmissionTicket::of(record);
  const Time t = service_time(record.service_id, now);
  if (!names_stored(ticket)) return fail(JournalError::superseded(ticket));
  RecordKey k = record_key(ticket.owner, ticket.task_id);
  AdmissionRecord& r = records.at(k);
  if (r.state.kind != AdmissionKind::Reserved && r.state.kind != AdmissionKind::Paid) {
    return fail(JournalError::conflict("task " + quote_task_id(r.task_id) + " is " + kind_of(r) +
                                       ", which is not an admission a decision can open on"));
  }
  // A lapsed reservation gave its slot up, so it has to find room again. One that still holds its
  // slot, or a paid record, is already counted and skips the check.
  if (r.state.kind == AdmissionKind::Reserved && !holds_slot(r, t) && service_full(record.service_id, limit, t, k)) {
    return std::optional<AdmissionRecord>();
  }
  update(r, [](AdmissionRecord& x) { x.deciding = true; });
  raise_floor(record.service_id, t);
  return std::optional<AdmissionRecord>(r);
}

// Answers false when the ticket is stale or no decision is open, so calling it again is harmless.
// Expiry applies again from here: a reservation already past its time loses its slot at once.
bool JournalState::close_decision(const AdmissionRecord& record) {
  const AdmissionTicket ticket = AdmissionTicket::of(record);
  if (!names_stored(ticket)) return false;
  AdmissionRecord& r = records.at(record_key(ticket.owner, ticket.task_id));
  if (!r.deciding) return false;
  update(r, [](AdmissionRecord& x) { x.deciding = false; });
  return true;
}

// Records a payment against the exact incarnation it was decided on. If that one is live, it must
// be a reservation still holding its slot, and it becomes Paid. If it was replaced or removed, the
// payment is stored in `detached` instead.
JournalResult<void> JournalState::redeem(const AdmissionRecord& record, std::string quote_id, const Payer& payer,
                                         Time now) {
  const AdmissionTicket ticket = AdmissionTicket::of(record);
  const Time t = service_time(record.service_id, now);
  if (names_stored(ticket)) {
    AdmissionRecord& r = records.at(record_key(ticket.owner, ticket.task_id));
    if (r.state.kind != AdmissionKind::Reserved) {
      return fail(JournalError::conflict("task " + quote_task_id(r.task_id) + " is " + kind_of(r) +
                                         ", and only a reservation records a redemption"));
    }
    if (!holds_slot(r, t)) {
      return fail(JournalError::conflict(
          "task " + quote_task_id(r.task_id) +
          " no longer holds its capacity slot; its redemption cannot be recorded against a reservation that lapsed "
          "with no decision open"));
    }
    update(r, [&](AdmissionRecord& x) {
      x.state = AdmissionState::paid(std::move(quote_id), payer);
      x.deciding = false;
      x.updated_at = now;
    });
    return {};
  }
  // The payment names an incarnation that is no longer live: keep it where an
  // operator sees it. A retained incarnation that already carries a charge or
  // an outcome keeps it; a second, different payment gets a retained entry of
  // its own under a fresh generation, so no charge is ever overwritten.
  const std::string owner_key = ticket.owner.key();
  DetachedKey dk{owner_key, ticket.task_id, ticket.generation};
  auto it = detached.find(dk);
  if (it == detached.end()) {
    it = detached.emplace(dk, record).first;
    // The caller's copy may carry any state. Making it a reservation sends it into the branch
    // below that stores this payment, instead of the one that compares it with an earlier charge.
    it->second.state = AdmissionState::reserved(0);  // replaced just below
  }
  AdmissionRecord& d = it->second;
  if (d.state.kind == AdmissionKind::Reserved) {
    d.state = AdmissionState::paid(std::move(quote_id), payer);
    d.deciding = false;
    d.updated_at = now;
  } else {
    bool already_kept = false;
    // Looks through all retained generations of the task, since an earlier extra payment sits
    // under a generation of its own. Repeating quote q1 finds its entry and adds nothing; a new
    // quote q2 gets a separate entry.
    for (auto j = detached.lower_bound({owner_key, ticket.task_id, 0});
         j != detached.end() && std::get<0>(j->first) == owner_key && std::get<1>(j->first) == ticket.task_id; ++j) {
      const AdmissionRecord& e = j->second;
      if (e.admission_id == ticket.admission_id && e.commitment == ticket.commitment && e.state.quote_id == quote_id &&
          e.state.payer == payer) {
        already_kept = true;
        break;
      }
    }
    if (!already_kept) {
      AdmissionRecord extra = record;
      // The incarnation's own key is taken by the earlier charge, so without a new generation the
      // emplace below would do nothing and the payment would be lost.
      extra.generation = take_generation();
      extra.state = AdmissionState::paid(std::move(quote_id), payer);
      extra.deciding = false;
      extra.updated_at = now;
      detached.emplace(DetachedKey{owner_key, ticket.task_id, extra.generation}, std::move(extra));
    }
  }
  // Superseded is returned although `detached` has usually just changed. A caller that discards
  // the state on this error would lose the payment.
  return fail(JournalError::superseded(ticket));
}

// Counts at `now` as given, while the admitting steps count at service_time.
uint64_t JournalState::in_flight(std::string_view service_id, Time now) const {
  return in_flight_at_time(service_id, now);
}

// Moves a live record by key alone. `allowed` is what the caller expects to find, and the fixed
// list of transitions below applies on top of it, so a generous `allowed` cannot open a new path.
JournalResult<void> JournalState::transition(const AdmissionOwner& owner, std::string_view task_id,
                                             const std::vector<AdmissionKind>& allowed, AdmissionState next, Time now) {
  auto it = records.find(record_key(owner, task_id));
  if (it == records.end()) return fail(JournalError::conflict("no admission record for task " + quote_task_id(task_id)));
  AdmissionRecord& r = it->second;
  if (std::find(allowed.begin(), allowed.end(), r.state.kind) == allowed.end()) {
    return fail(JournalError::conflict("task " + quote_task_id(task_id) + " is " + kind_of(r) +
                                       ", not one of the expected " + render_kinds(allowed)));
  }
  const AdmissionKind from = r.state.kind, to = next.kind;
  // Launched and Terminal are missing as targets because those changes have their own methods:
  // launch_core also writes the ledger, and outcomes go through record_outcome or the resolve
  // methods.
  const bool exists = (from == AdmissionKind::Reserved &&
                       (to == AdmissionKind::Reserved || to == AdmissionKind::Paid || to == AdmissionKind::Reconcile)) ||
                      (from == AdmissionKind::Paid && to == AdmissionKind::Reconcile);
  if (!exists) {
    return fail(JournalError::conflict(fill("no transition {} -> {} exists for task {}", kind_name(from),
                                                   kind_name(to), quote_task_id(task_id))));
  }
  // The key does not say which incarnation was paid for. If a retained paid-service admission has
  // a different id from the live record, the payment might belong to it, so the write is refused.
  // For example, a retained "a1" blocks marking a live "b2" as paid.
  if (to == AdmissionKind::Paid) {
    const std::string owner_key = owner.key();
    for (auto j = detached.lower_bound({owner_key, std::string(task_id), 0});
         j != detached.end() && std::get<0>(j->first) == owner_key && std::get<1>(j->first) == task_id; ++j) {
      const AdmissionRecord& d = j->second;
      if (!d.paid || !d.admission_id) continue;
      if (!r.admission_id || *r.admission_id != *d.admission_id) {
        return fail(JournalError::conflict(fill(
            "task {} previously held admission {} (generation {}), which is retained and could still be paid; an "
            "unattributed financial write is refused — use `redeem`, which re-presents the admission it decided "
            "against",
            quote_task_id(task_id), quote_task_id(*d.admission_id), d.generation)));
      }
    }
  }
  update(r, [&](AdmissionRecord& x) {
    x.state = std::move(next);
    x.deciding = false;
    x.updated_at = now;
  });
  return {};
}

// Edits the record without update() because attempts play no part in the index. The update time
// stays as it was, so a note does not prolong retention.
JournalResult<void> JournalState::note_attempt(const AdmissionOwner& owner, std::string_view task_id, AttemptNote note) {
  auto it = records.find(record_key(owner, task_id));
  if (it == records.end()) return fail(JournalError::conflict("no admission record for task " + quote_task_id(task_id)));
  it->second.attempts.push_back(std::move(note));
  return {};
}

// Gives a reservation up before anything was charged. The ticket must match, so a late call cannot
// delete a newer reservation of the same task, and an open decision does not prevent it.
JournalResult<void> JournalState::delete_reservation(const AdmissionRecord& record) {
  const AdmissionTicket ticket = AdmissionTicket::of(record);
  if (!names_stored(ticket)) return fail(JournalError::superseded(ticket));
  auto it = records.find(record_key(ticket.owner, ticket.task_id));
  const AdmissionRecord& r = it->second;
  if (r.state.kind != AdmissionKind::Reserved) {
    return fail(JournalError::conflict("task " + quote_task_id(r.task_id) + " is " + kind_of(r) +
                                       ", and only a reservation may be deleted"));
  }
  if (r.paid) {
    return fail(JournalError::conflict("task " + quote_task_id(r.task_id) +
                                       " reserves a paid service; its record is evidence and is never deleted"));
  }
  // The index entry goes first, because erasing the record destroys what `r` refers to.
  index_remove(r);
  records.erase(it);
  return {};
}

// ---------------------------------------------------------------------------
// From the launch on

JournalResult<LaunchLedgerEntry> JournalState::launch_core(const AdmissionOwner& owner, std::string_view task_id,
                                                           Time now) {
  RecordKey k = record_key(owner, task_id);
  const std::string quoted = quote_task_id(task_id);
  // Checked before the record because ledger entries outlive it. A task that was launched,
  // forgotten and then admitted again is still refused here.
  if (ledger.contains(k)) {
    return fail(JournalError::conflict("task " + quoted + " already has a launch ledger entry; it is never launched twice"));
  }
  auto it = records.find(k);
  if (it == records.end()) return fail(JournalError::conflict("no admission record for task " + quoted));
  AdmissionRecord& r = it->second;
  const Time t = service_time(r.service_id, now);
  const std::string lapsed = "task " + quoted + " no longer holds its capacity slot and cannot claim a launch";
  std::optional<std::string> quote;
  std::optional<Payer> payer;
  switch (r.state.kind) {
    case AdmissionKind::Reserved:
      if (!holds_slot(r, t)) return fail(JournalError::conflict(lapsed));
      if (r.paid) return fail(JournalError::conflict("task " + quoted + " reserves a paid service and has redeemed nothing"));
      break;
    // No slot check is needed, since a paid record is in flight at any time. Its quote and payer
    // carry over into the launched state.
    case AdmissionKind::Paid:
      quote = r.state.quote_id;
      payer = r.state.payer;
      break;
    case AdmissionKind::Launched:
      return fail(JournalError::conflict("task " + quoted + " is launched, which cannot claim a launch"));
    case AdmissionKind::Terminal:
    case AdmissionKind::Reconcile:
      return fail(JournalError::conflict(lapsed));
  }
  // Built before update() because the lambda moves `quote` away; a later copy would put an emptied
  // quote in the ledger.
  LaunchLedgerEntry entry{owner, std::string(task_id), r.admission_id, r.commitment, quote, now};
  update(r, [&](AdmissionRecord& x) {
    x.state = AdmissionState::launched(std::move(quote), payer);
    x.deciding = false;
    x.updated_at = now;
  });
  ledger.emplace(std::move(k), entry);
  return entry;
}

// The ticket proves which incarnation the caller decided on, so the search for retained admissions
// in launch_by_key is not needed here.
JournalResult<LaunchLedgerEntry> JournalState::claim_launch(const AdmissionRecord& record, Time now) {
  const AdmissionTicket ticket = AdmissionTicket::of(record);
  if (!names_stored(ticket)) return fail(JournalError::superseded(ticket));
  return launch_core(ticket.owner, ticket.task_id, now);
}

// Has only the key, so it cannot tell which incarnation the launch was decided for. A retained
// paid-service admission whose id differs from the live one, or that has no live counterpart,
// makes the claim ambiguous and it is refused.
JournalResult<LaunchLedgerEntry> JournalState::launch_by_key(const AdmissionOwner& owner, std::string_view task_id,
                                                             Time now) {
  const std::string owner_key = owner.key();
  for (auto j = detached.lower_bound({owner_key, std::string(task_id), 0});
       j != detached.end() && std::get<0>(j->first) == owner_key && std::get<1>(j->first) == task_id; ++j) {
    const AdmissionRecord& d = j->second;
    if (!d.paid || !d.admission_id) continue;
    auto live = records.find(record_key(owner, task_id));
    if (live == records.end() || !live->second.admission_id || *live->second.admission_id != *d.admission_id) {
      return fail(JournalError::conflict(fill(
          "task {} previously held admission {} (generation {}), which is retained and could still be paid; an "
          "unattributed launch is refused — use the identity-bound claim, which re-presents the admission its decision "
          "was opened on",
          quote_task_id(task_id), quote_task_id(*d.admission_id), d.generation)));
    }
    break;
  }
  return launch_core(owner, task_id, now);
}

// Ends a launched admission, which frees its slot, as terminal records are not counted. Retention
// runs from `now`. `deciding` needs no reset: launch_core cleared it, and no decision can open on
// a launched record.
JournalResult<void> JournalState::record_outcome(const AdmissionOwner& owner, std::string_view task_id,
                                                 TaskState outcome, Time now) {
  auto it = records.find(record_key(owner, task_id));
  if (it == records.end()) return fail(JournalError::conflict("no admission record for task " + quote_task_id(task_id)));
  AdmissionRecord& r = it->second;
  if (r.state.kind != AdmissionKind::Launched) {
    return fail(JournalError::conflict("task " + quote_task_id(task_id) + " is " + kind_of(r) +
                                       ", and only a launched admission records an outcome"));
  }
  update(r, [&](AdmissionRecord& x) {
    x.state = AdmissionState::terminal(x.state.quote_id, x.state.payer, std::move(outcome));
    x.updated_at = now;
  });
  return {};
}

// Closes the single unresolved record of a task, whether live or retained. All candidates are
// collected first, because with one live and one retained charge the key does not say which is
// meant; resolve_incarnation is for that case.
JournalResult<void> JournalState::resolve(const AdmissionOwner& owner, std::string_view task_id, TaskState outcome,
                                          Time now) {
  const RecordKey k = record_key(owner, task_id);
  std::vector<AdmissionRecord*> candidates;
  std::vector<std::string> items;
  auto live = records.find(k);
  if (live != records.end() && unresolved_financial(live->second.state)) {
    candidates.push_back(&live->second);
    items.push_back(fill("live {} (generation {})", render_admission_id(live->second.admission_id),
                                live->second.generation));
  }
  for (auto j = detached.lower_bound({k.first, k.second, 0});
       j != detached.end() && std::get<0>(j->first) == k.first && std::get<1>(j->first) == k.second; ++j) {
    if (!unresolved_financial(j->second.state)) continue;
    candidates.push_back(&j->second);
    items.push_back(
        fill("retained {} (generation {})", render_admission_id(j->second.admission_id), j->second.generation));
  }
  const std::string quoted = quote_task_id(task_id);
  if (candidates.size() >= 2) {
    std::string list;
    for (size_t i = 0; i < items.size(); ++i) list += (i ? ", " : "") + items[i];
    return fail(JournalError::conflict(fill(
        "task {} has {} unresolved financial records — {}; a resolution that names only the key would close one of "
        "them at random, so name the incarnation",
        quoted, candidates.size(), list)));
  }
  if (candidates.empty()) {
    if (live == records.end()) return fail(JournalError::conflict("no admission record for task " + quoted));
    return fail(JournalError::conflict("task " + quoted + " is " + kind_of(live->second) +
                                       ", which is not an unresolved financial record"));
  }
  // Only live records are in the index, so only they go through update(). A retained one is
  // changed in place.
  if (live != records.end() && candidates[0] == &live->second) {
    update(live->second, [&](AdmissionRecord& x) { close_with(x, std::move(outcome), now); });
  } else {
    close_with(*candidates[0], std::move(outcome), now);
  }
  return {};
}

// Closes exactly the incarnation named by the ticket. A live match that is already settled does
// not end the search, since `detached` may have an entry with the same generation that is still
// unresolved.
JournalResult<void> JournalState::resolve_incarnation(const AdmissionTicket& ticket, TaskState outcome, Time now) {
  if (names_stored(ticket)) {
    AdmissionRecord& r = records.at(record_key(ticket.owner, ticket.task_id));
    if (unresolved_financial(r.state)) {
      update(r, [&](AdmissionRecord& x) { close_with(x, std::move(outcome), now); });
      return {};
    }
  }
  auto it = detached.find(DetachedKey{ticket.owner.key(), ticket.task_id, ticket.generation});
  if (it != detached.end() && it->second.admission_id == ticket.admission_id &&
      it->second.commitment == ticket.commitment) {
    AdmissionRecord& d = it->second;
    if (unresolved_financial(d.state)) {
      close_with(d, std::move(outcome), now);
      return {};
    }
    return fail(JournalError::conflict(fill(
        "the retained admission {} (generation {}) of task {} is {}, which is not an unresolved financial record",
        render_admission_id(ticket.admission_id), ticket.generation, quote_task_id(ticket.task_id), kind_of(d))));
  }
  return fail(JournalError::superseded(ticket));
}

// Asks the ledger rather than the record, so the answer stays true after the record is forgotten
// or pruned.
bool JournalState::has_launched(const AdmissionOwner& owner, std::string_view task_id) const {
  return ledger.contains(record_key(owner, task_id));
}

// Copies of live records come first, then retained ones. The same task can appear more than once
// if it has charges under several generations.
std::vector<AdmissionRecord> JournalState::unresolved() const {
  std::vector<AdmissionRecord> out;
  for (const auto& [k, r] : records) {
    if (unresolved_financial(r.state)) {
      if (out.empty()) out.reserve(4);
      out.push_back(r);
    }
  }
  for (const auto& [k, r] : detached) {
    if (unresolved_financial(r.state)) {
      if (out.empty()) out.reserve(4);
      out.push_back(r);
    }
  }
  return out;
}

// Drops a finished task's live record and answers false if there is none. Its ledger entry
// remains, so forgetting a result does not allow a second launch.
JournalResult<bool> JournalState::forget(const AdmissionOwner& owner, std::string_view task_id) {
  auto it = records.find(record_key(owner, task_id));
  if (it == records.end()) return false;
  if (it->second.state.kind != AdmissionKind::Terminal) {
    return fail(JournalError::conflict("task " + quote_task_id(task_id) + " is " + kind_of(it->second) +
                                       ", and only a terminal result may be forgotten"));
  }
  index_remove(it->second);
  records.erase(it);
  return true;
}

// Removes live records whose retention has run out, then does the same for retained ones. The
// answer counts only the live ones, including those set aside into `detached`.
uint64_t JournalState::prune(Time now) {
  uint64_t removed = 0;
  std::vector<AdmissionRecord> set_aside;
  for (auto it = records.begin(); it != records.end();) {
    const AdmissionRecord& r = it->second;
    bool due = false;
    // Reservations and finished tasks have separate retention times, both counted from updated_at:
    // updated at 1000 with 600 seconds, a record is due at 1600. Open decisions and unresolved
    // charges are never due.
    if (r.state.kind == AdmissionKind::Reserved && !r.deciding) {
      due = now >= saturating_add(r.updated_at, r.reservation_retention_secs);
    } else if (r.state.kind == AdmissionKind::Terminal) {
      due = now >= saturating_add(r.updated_at, r.retention_secs);
    }
    if (!due) {
      ++it;
      continue;
    }
    // Must run before the record is moved out on the next line, which would leave the service name
    // it is looked up by unspecified.
    index_remove(r);
    // Someone may still pay for a paid-service admission with an id, so it is kept as a retained
    // entry that redeem can find by its generation.
    if (r.state.kind == AdmissionKind::Reserved && r.paid && r.admission_id) set_aside.push_back(std::move(it->second));
    it = records.erase(it);
    ++removed;
  }
  for (AdmissionRecord& r : set_aside) {
    // Restarts the clock so that the entry gets a full retention_secs in `detached`. With a
    // retention of 0 the loop below drops it in this same call.
    r.updated_at = now;
    // The key is built before `r` is moved. An entry already under that key stays as it is, so a
    // charge recorded there is not overwritten by the bare reservation.
    DetachedKey dk{r.owner.key(), r.task_id, r.generation};
    detached.try_emplace(std::move(dk), std::move(r));
  }
  for (auto it = detached.begin(); it != detached.end();) {
    const AdmissionRecord& d = it->second;
    // An unresolved charge is kept without limit until someone resolves it; after that its
    // retention runs from the time it was closed.
    if (!unresolved_financial(d.state) && now >= saturating_add(d.updated_at, d.retention_secs)) {
      it = detached.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace orv::a2a::journal
