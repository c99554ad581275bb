/*
 * Tracks the calls of one node from reservation to release and ends them when their authority,
 * floors or session no longer hold. A call goes through reserve, commit and attach_session, and is
 * then released by whichever handle is responsible for it. Records are keyed by caller and call
 * id, with a serial that tells a later call under the same key apart. State changes happen under
 * mu_, while their outside effects are collected in a Wakeups and run after unlocking. Registries
 * are shared per node through a map of weak pointers.
 */
#include "org/call_registry.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "org/revocation_state_file.h"
#include "rpc/rpc_error.h"

namespace orv::org {
namespace {

// The identity of an installed authority: its owner org, its owner member
// and the revocation store it keeps its floors in. The same directory
// loaded anew is the same authority; another store is another one.
std::string identity_words(const OrgOwnerState& owner) {
  // Compared as a whole string, so authorities match only when org, member and store path are all
  // equal. Without a revocation store the two ids alone decide.
  std::string w(owner.owner_org().bytes.begin(), owner.owner_org().bytes.end());
  w.append(owner.owner_cert().member.bytes.begin(), owner.owner_cert().member.bytes.end());
  if (owner.revocation) w += owner.revocation->backing_path().string();
  return w;
}

}  // namespace
namespace {

// Caller at 0, call id at 32, 40 bytes in all. The serial is left out on purpose of uniqueness:
// one caller can have just one record per call id at a time, and code holding a key must also
// compare the serial.
std::array<uint8_t, 40> record_key(const EntityId& caller, uint64_t call_id) {
  std::array<uint8_t, 40> k{};
  std::memcpy(k.data(), caller.data(), 32);
  subnet::store_le(k.data() + 32, call_id);
  return k;
}

// Weak pointers, so the map does not keep a node's registry alive.
struct NodeRegistries {
  std::mutex mu;
  std::unordered_map<uint64_t, std::weak_ptr<CallRegistry>, subnet::KeyedHasher> by_node;
};

NodeRegistries& node_registries() {
  // Never destroyed, so a registry whose last reference goes away during static destruction can
  // still lock the mutex from its deleter.
  static NodeRegistries* r = new NodeRegistries();
  return *r;
}

void decrement(std::unordered_map<std::array<uint8_t, 32>, uint64_t, subnet::KeyedHasher>& counts,
               const std::array<uint8_t, 32>& key, std::string_view what) {
  auto it = counts.find(key);
  if (it == counts.end() || it->second == 0) bug(what);
  // Erased at zero, so the map holds only keys that have calls now and does not grow with each
  // caller or org ever seen.
  if (--it->second == 0) counts.erase(it);
}

}  // namespace

std::string_view call_end_name(CallEnd end) noexcept {
  switch (end) {
    case CallEnd::GrantRevoked: return "GrantRevoked";
    case CallEnd::AdmissionInvalid: return "AdmissionInvalid";
    case CallEnd::OverBudget: return "OverBudget";
    case CallEnd::Cancelled: return "Cancelled";
    case CallEnd::NodeShutdown: return "NodeShutdown";
    case CallEnd::SessionReplaced: return "SessionReplaced";
  }
  return "unknown";
}

// Ends without a refusal class give nullopt, so a caller must test the result before using it as a
// code.
std::optional<uint8_t> refusal_class_of(CallEnd end) noexcept {
  switch (end) {
    case CallEnd::GrantRevoked:
    case CallEnd::AdmissionInvalid: return uint8_t{0};
    case CallEnd::OverBudget: return uint8_t{2};
    case CallEnd::Cancelled:
    case CallEnd::NodeShutdown:
    case CallEnd::SessionReplaced: break;
  }
  return std::nullopt;
}

bool CallEndCell::set(CallEnd end) {
  {
    std::lock_guard lock(mu_);
    // The first end wins; later ones return false and leave the stored reason as it was.
    if (end_) return false;
    end_ = end;
  }
  cv_.notify_all();
  return true;
}

std::optional<CallEnd> CallEndCell::get() const {
  std::lock_guard lock(mu_);
  return end_;
}

std::optional<CallEnd> CallEndCell::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping and after each wakeup, so an end set earlier returns
  // at once and a spurious wakeup does not. On timeout the result is empty.
  cv_.wait_for(lock, timeout, [&] { return end_.has_value(); });
  return end_;
}

// Must run without the registry's lock. It takes the locks of reservation cells, the budget and
// end cells, and calls cancel hooks; a hook that came back into the registry under mu_ would
// deadlock.
void CallRegistry::Wakeups::run(ByteBudget& node_budget) {
  // Queued chunks first, so a woken serving side finds their bytes given back.
  for (auto& r : reservations) r->release();
  if (budget) node_budget.notify_waiters();
  for (auto& [cell, end] : ends) cell->set(end);
  for (auto& hook : hooks) hook->cancel();
}

CallRegistration& CallRegistration::operator=(CallRegistration&& o) noexcept {
  if (this != &o) {
    // The call held so far is released before its fields are overwritten, because release needs
    // the old key and serial. Moving registry_ empties the source, so the call has one responsible
    // handle.
    release();
    registry_ = std::move(o.registry_);
    key_ = o.key_;
    serial_ = o.serial_;
    generation_ = o.generation_;
    floors_version_ = o.floors_version_;
    owner_state_ = o.owner_state_;
    revocation_view_ = o.revocation_view_;
  }
  return *this;
}

void CallRegistration::release() {
  if (!registry_) return;
  // Moved to a local first: a second release finds registry_ empty, and the registry outlives the
  // call into it even if this was the last reference.
  auto registry = std::move(registry_);
  registry->release(*this);
}

AttachedCall& AttachedCall::operator=(AttachedCall&& o) noexcept {
  if (this != &o) {
    release();
    registry_ = std::move(o.registry_);
    key_ = o.key_;
    serial_ = o.serial_;
  }
  return *this;
}

void AttachedCall::release() {
  if (!registry_) return;
  auto registry = std::move(registry_);
  // Goes to release_attached, which acts only on a record that was handed over. The plain
  // registration uses the other path, so the two handles cannot both release one call.
  registry->release_attached(key_, serial_);
}

bool AttachedCall::enqueue_chunk(Lane lane, uint64_t length, const ChunkDelivery& deliver) const {
  return registry_ && registry_->enqueue_chunk(key_, serial_, lane, length, deliver);
}

bool AttachedCall::fail(CallEnd end) const { return registry_ && registry_->fail_call(key_, serial_, end); }

Revalidation AttachedCall::revalidate() const {
  if (!registry_) return {};
  return registry_->revalidate(key_, serial_);
}

// Requires mu_ held. The result is empty when either slot is unset or the floor snapshot is
// poisoned; a poisoned registry instead yields a view with its flag set, so callers test both.
// Floors and their version come from one read, so they belong together.
std::optional<RegistryAuthorityView> CallRegistry::authority_view_locked() const {
  if (!revocation_view_ || !owner_state_) return std::nullopt;
  auto snapshot = revocation_view_->core->read();
  if (snapshot.poisoned) return std::nullopt;
  RegistryAuthorityView v;
  v.owner_state = owner_state_;
  v.revocation_view = revocation_view_;
  v.floors_version = snapshot.floors_version;
  v.floors = std::move(snapshot.floors);
  v.poisoned = revocation_view_->core->registry_poisoned();
  return v;
}

std::optional<RegistryAuthorityView> CallRegistry::authority_view() const {
  std::lock_guard lock(mu_);
  return authority_view_locked();
}

// All checks come before the first change, so a refusal leaves no record and no count. On success
// the caller holds a pending call that commit must turn into an admitted one by the deadline.
Result<CallRegistration, OrgAdmissionRefusal> CallRegistry::reserve(const SessionKey& session, bool session_current,
                                                                    const EntityId& caller, uint64_t call_id,
                                                                    uint64_t now_ns) {
  using R = OrgAdmissionRefusal;
  std::lock_guard lock(mu_);
  if (!session_current || retired_.contains(session)) return fail(R::AuthorityChanged);
  const auto key = record_key(caller, call_id);
  // An ended call still occupies its key until it is released, so reusing its id before then is
  // refused too.
  if (records_.contains(key)) return fail(R::ActiveCallOwned);
  auto caller_it = per_caller_.find(caller.bytes);
  const uint64_t caller_count = caller_it == per_caller_.end() ? 0 : caller_it->second;
  if (active_ >= CallLimits::kPerNode || caller_count >= CallLimits::kPerCaller) return fail(R::ActiveStreamCapacity);
  if (active_ == std::numeric_limits<uint64_t>::max() ||
      now_ns > std::numeric_limits<uint64_t>::max() - CallLimits::kRegistrationWindowNs) {
    return fail(R::ActiveStreamCapacity);
  }
  auto view = authority_view_locked();
  if (!view || view->poisoned) return fail(R::ProviderAuthorityUnavailable);
  Record record;
  // Gives this reservation its own number, so a handle kept from an earlier call with the same key
  // cannot act on this record.
  record.serial = next_serial_++;
  record.deadline_ns = now_ns + CallLimits::kRegistrationWindowNs;
  record.session = session;
  record.caller = caller.bytes;
  record.identity = identity_words(*view->owner_state);
  // Kept as a plain address for comparison only; the record does not own the object.
  record.owner_state = view->owner_state.get();
  record.revocation_view = view->revocation_view.get();
  record.floors_version = view->floors_version;
  const uint64_t serial = record.serial;
  records_.emplace(key, std::move(record));
  ++active_;
  ++per_caller_[caller.bytes];
  CallRegistration call;
  call.registry_ = shared_from_this();
  call.key_ = key;
  call.serial_ = serial;
  call.generation_ = generation_;
  call.floors_version_ = view->floors_version;
  call.owner_state_ = view->owner_state.get();
  call.revocation_view_ = view->revocation_view.get();
  return call;
}

// Admits a pending call or ends and releases it. The authority, the deadline and the floors are
// read again under the lock because they may have moved since reserve. After a refusal the
// registration is empty, so releasing it again does nothing.
Result<void, OrgAdmissionRefusal> CallRegistry::commit(CallRegistration& call, const OrgId& acting_org,
                                                       const EntityId& member, uint32_t generation, uint64_t now_ns) {
  using R = OrgAdmissionRefusal;
  std::shared_ptr<CallRegistry> released;  // dropped after the lock: it may be the last reference
  Wakeups wake;
  Result<void, R> result;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(call.key_);
    // Every refusal ends the call and releases it at once: nothing else is
    // responsible for a call that was never admitted.
    auto refuse = [&](R why, std::optional<CallEnd> end) {
      // The end is recorded before the release, since release_locked erases the record that it
      // refers to. The end cell and hook are already copied into wake and are reached after
      // unlocking.
      if (end) fail_locked(it->second, *end, wake);
      release_locked(call.key_, call.serial_, false, wake);
      released = std::move(call.registry_);
      return fail(why);
    };
    auto fresh = authority_view_locked();
    if (!fresh) {
      result = refuse(R::ProviderAuthorityUnavailable, std::nullopt);
    } else if (it == records_.end() || it->second.serial != call.serial_ || it->second.state != State::Pending) {
      // Also taken when an end overtook the reservation, for example a new authority or a retired
      // session: the record is then Terminated and no longer Pending. The call already has its
      // end, so none is passed.
      result = refuse(R::AuthorityChanged, std::nullopt);
    } else if (now_ns > it->second.deadline_ns) {
      // The deadline itself is still in time; only a later clock value is refused.
      result = refuse(R::ProviderAuthorityUnavailable, CallEnd::AdmissionInvalid);
    } else if (fresh->poisoned || fresh->owner_state.get() != call.owner_state_ ||
               fresh->revocation_view.get() != call.revocation_view_) {
      result = refuse(R::ProviderAuthorityUnavailable, CallEnd::AdmissionInvalid);
    } else if ((generation_ != call.generation_ || fresh->floors_version != call.floors_version_) &&
               floor_of(*fresh->floors, acting_org, member) > generation) {
      // Reached only if the generation or the floors version moved since reserve. A floor equal to
      // the member's generation still admits: floor 5 refuses generation 4 and accepts 5.
      result = refuse(R::Revoked, CallEnd::GrantRevoked);
    } else if (auto org_it = per_org_.find(acting_org.bytes);
               org_it != per_org_.end() && org_it->second >= CallLimits::kPerOrg) {
      result = refuse(R::ActiveStreamCapacity, CallEnd::OverBudget);
    } else {
      // Counted in the same step that sets record.org, because release_locked lowers the org count
      // exactly when that field is set.
      ++per_org_[acting_org.bytes];
      Record& record = it->second;
      record.org = acting_org.bytes;
      // Kept for revalidate_locked, which compares later floors with it.
      record.grant = Grant{acting_org.bytes, member.bytes, generation};
      record.floors_version = fresh->floors_version;
      record.state = State::Admitted;
    }
  }
  wake.run(*budget_);
  return result;
}

Result<AttachedCall, OrgAdmissionRefusal> CallRegistry::attach_session(CallRegistration& slot,
                                                                       std::shared_ptr<CallEndCell> end,
                                                                       std::shared_ptr<rpc::CallState> cancel_hook) {
  if (!end) end = CallEndCell::create();
  // Covers a slot that is empty, already attached or refused, as well as one that belongs to
  // another registry. On failure the slot is left as it was and stays responsible for its call.
  if (slot.registry_.get() != this) return fail(OrgAdmissionRefusal::AuthorityChanged);
  std::shared_ptr<CallEndCell> previous_end;  // released after the lock
  std::shared_ptr<rpc::CallState> previous_hook;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(slot.key_);
    if (it == records_.end() || it->second.serial != slot.serial_ || it->second.state != State::Admitted) {
      return fail(OrgAdmissionRefusal::AuthorityChanged);
    }
    Record& record = it->second;
    // From here a release through the registration path finds a mismatch and does nothing; only
    // release_attached removes the record.
    record.handed_over = true;
    record.state = State::Attached;
    // The replaced cell and hook are carried out of the locked block, so their destructors do not
    // run under mu_.
    previous_end = std::exchange(record.end, std::move(end));
    previous_hook = std::exchange(record.cancel_hook, std::move(cancel_hook));
  }
  AttachedCall attached;
  attached.registry_ = std::move(slot.registry_);
  attached.key_ = slot.key_;
  attached.serial_ = slot.serial_;
  return attached;
}

// Requires mu_ held, and the caller must run wake afterwards. The record stays in the map and in
// the counts until its owner releases it. The first end is final: a second returns false and adds
// nothing to wake.
bool CallRegistry::fail_locked(Record& record, CallEnd end, Wakeups& wake) {
  if (record.state == State::Terminated) return false;
  record.state = State::Terminated;
  record.terminal = end;
  for (auto& r : record.reservations) wake.reservations.push_back(std::move(r));
  record.reservations.clear();
  record.reservations_after_sweep = 0;
  wake.budget = true;
  wake.ends.emplace_back(record.end, end);
  if (record.cancel_hook) wake.hooks.push_back(record.cancel_hook);
  return true;
}

bool CallRegistry::fail_call(const std::array<uint8_t, 40>& key, uint64_t serial, CallEnd end) {
  Wakeups wake;
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(key);
    if (it != records_.end() && it->second.serial == serial) ended = fail_locked(it->second, end, wake);
  }
  wake.run(*budget_);
  return ended;
}

void CallRegistry::end_all(CallEnd end) {
  Wakeups wake;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, record] : records_) fail_locked(record, end, wake);
  }
  wake.run(*budget_);
}

std::optional<CallEnd> CallRegistry::end_of(const std::array<uint8_t, 40>& key, uint64_t serial) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.serial != serial) return std::nullopt;
  // Empty for a call that has not ended as well as for one that is gone; the two cannot be told
  // apart here.
  return it->second.terminal;
}

// Decides whether a call may go on under the current authority, ending it if not. Requires mu_
// held; the caller runs wake after unlocking, since an end decided here has its effects there.
Revalidation CallRegistry::revalidate_locked(const std::array<uint8_t, 40>& key, uint64_t serial, Wakeups& wake) {
  auto view = authority_view_locked();
  auto it = records_.find(key);
  if (it == records_.end() || it->second.serial != serial) return {RevalidationKind::Gone, std::nullopt};
  Record& record = it->second;
  auto ended = [&](CallEnd end) {
    fail_locked(record, end, wake);
    return Revalidation{RevalidationKind::Ended, record.terminal};
  };
  if (record.state == State::Terminated) return {RevalidationKind::Ended, record.terminal};
  if (!view) return ended(CallEnd::AdmissionInvalid);
  const bool same_pair =
      view->owner_state.get() == record.owner_state && view->revocation_view.get() == record.revocation_view;
  // The usual case: nothing moved since the last check, so neither the identity nor the floor is
  // looked up.
  if (same_pair && !view->poisoned && view->floors_version == record.floors_version) {
    return {RevalidationKind::Unchanged, std::nullopt};
  }
  // A newer authority of the same identity (the same owner org and member,
  // loaded anew) keeps the call when its floors still admit the grant.
  const bool same_identity = same_pair || identity_words(*view->owner_state) == record.identity;
  // A call without a grant was never committed, so there is nothing to hold against new floors.
  if (!record.grant || view->poisoned || !same_identity) return ended(CallEnd::AdmissionInvalid);
  // A call granted at epoch 3 continues while the floor is 3 or less and ends once it is 4.
  if (floor_of(*view->floors, OrgId(record.grant->org), EntityId(record.grant->subject)) > record.grant->epoch) {
    return ended(CallEnd::GrantRevoked);
  }
  // The record now points at the authority it was checked against, so the next check can take the
  // unchanged path.
  record.owner_state = view->owner_state.get();
  record.revocation_view = view->revocation_view.get();
  record.floors_version = view->floors_version;
  return {RevalidationKind::Refreshed, std::nullopt};
}

Revalidation CallRegistry::revalidate(const std::array<uint8_t, 40>& key, uint64_t serial) {
  Wakeups wake;
  Revalidation outcome;
  {
    std::lock_guard lock(mu_);
    outcome = revalidate_locked(key, serial, wake);
  }
  wake.run(*budget_);
  return outcome;
}

// Charges the chunk, re-checks the call and delivers, in that order. False means nothing was
// queued and the bytes were given back; a budget refusal alone does not end the call, while a
// failed re-check does.
bool CallRegistry::enqueue_chunk(const std::array<uint8_t, 40>& key, uint64_t serial, Lane lane, uint64_t length,
                                 const ChunkDelivery& deliver) {
  CallerBytes caller;
  // Reads back the layout written by record_key, so both must change together.
  std::memcpy(caller.data(), key.data(), 32);
  const uint64_t call_id = subnet::load_le<uint64_t>(key.data() + 32);
  // The bytes are reserved before the registry lock is taken: the budget's
  // lock is never held while waiting for the registry's.
  auto permit = budget_->try_acquire(caller, call_id, serial, lane, length);
  if (!permit) return false;
  Wakeups wake;
  std::shared_ptr<ChunkReservation> refused;  // given back after the lock
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    const Revalidation check = revalidate_locked(key, serial, wake);
    if (check.kind == RevalidationKind::Unchanged || check.kind == RevalidationKind::Refreshed) {
      auto reservation = ChunkReservation::create(std::move(*permit));
      Record& record = records_.find(key)->second;  // present: just revalidated under this lock
      // Runs under mu_, so the call cannot end between the check and the delivery, and the
      // reservation is listed before a later end collects the list.
      if (deliver(reservation)) {
        // Chunks are mostly consumed in order: the consumed ones at the
        // front are dropped as the list grows, and a full sweep runs when it
        // doubles, so a long call does not keep one cell per chunk.
        while (!record.reservations.empty() && !record.reservations.front()->holds()) {
          record.reservations.pop_front();
        }
        // With no sweep yet the first runs when 16 cells are listed. If 10 of them still hold
        // bytes, the next runs at 2 x 10 + 16 = 36.
        if (record.reservations.size() >= 2 * record.reservations_after_sweep + 16) {
          std::erase_if(record.reservations, [](const auto& r) { return !r->holds(); });
          record.reservations_after_sweep = record.reservations.size();
        }
        record.reservations.push_back(std::move(reservation));
        queued = true;
      } else {
        refused = std::move(reservation);
      }
    }
  }
  if (refused) refused->release();
  // Still live only if the re-check failed, because creating the reservation emptied it. Releasing
  // it by name keeps it out of the forgotten count.
  if (!queued && permit && permit->live()) permit->release();
  wake.run(*budget_);
  return queued;
}

void CallRegistry::release(const CallRegistration& call) {
  Wakeups wake;
  {
    std::lock_guard lock(mu_);
    release_locked(call.key_, call.serial_, false, wake);
  }
  wake.run(*budget_);
}

void CallRegistry::release_attached(const std::array<uint8_t, 40>& key, uint64_t serial) {
  Wakeups wake;
  {
    std::lock_guard lock(mu_);
    release_locked(key, serial, true, wake);
  }
  wake.run(*budget_);
}

// The single place where records leave the map and the counts go down. Requires mu_ held. A stale
// serial does nothing, so a late release cannot remove a newer call under the same key.
void CallRegistry::release_locked(const std::array<uint8_t, 40>& key, uint64_t serial, bool handed_over,
                                  Wakeups& wake) {
  auto it = records_.find(key);
  // A release by the side that is no longer responsible does nothing: a
  // handed-over call is released by its session alone.
  if (it == records_.end() || it->second.serial != serial || it->second.handed_over != handed_over) return;
  Record record = std::move(it->second);
  records_.erase(it);
  if (active_ == 0) bug("node active-call counter released twice");
  --active_;
  decrement(per_caller_, record.caller, "caller active-call counter released twice");
  // Unset for a call that was never committed, which was not counted against an org.
  if (record.org) decrement(per_org_, *record.org, "org active-call counter released twice");
  // Chunks still queued at release give their bytes back once the lock is dropped; a call that had
  // ended has none left here.
  for (auto& r : record.reservations) wake.reservations.push_back(std::move(r));
}

void CallRegistry::install_authority(std::shared_ptr<const OrgOwnerState> owner_state,
                                     std::shared_ptr<const RevocationView> revocation_view) {
  // Hold the replaced objects past the locked block, so their destructors cannot run under mu_.
  std::shared_ptr<const OrgOwnerState> old_owner;
  std::shared_ptr<const RevocationView> old_view;
  Wakeups wake;
  {
    std::lock_guard lock(mu_);
    // Installing the pair already in place changes nothing, so the generation stays and no call is
    // touched.
    if (owner_state == owner_state_ && revocation_view == revocation_view_) return;
    ++generation_;
    // Calls of another identity end now; calls of the same identity are
    // re-checked against the new floors when they next queue a chunk.
    const std::optional<std::string> identity =
        owner_state && revocation_view ? std::optional(identity_words(*owner_state)) : std::nullopt;
    for (auto& [key, record] : records_) {
      const bool same_pair =
          record.owner_state == owner_state.get() && record.revocation_view == revocation_view.get();
      // A pending call does not survive a change of pair even within one identity, as it has no
      // grant yet to check against the new floors.
      const bool kept = same_pair || (identity && record.identity == *identity && record.state != State::Pending);
      if (!kept) {
        fail_locked(record, CallEnd::AdmissionInvalid, wake);
      } else if (!same_pair) {
        // Forgotten, so the next check reads the new floors whatever
        // address the new objects took.
        record.owner_state = nullptr;
        record.revocation_view = nullptr;
      }
    }
    // Swapped in only after the loop, which still compares records with the parameters; moving
    // them earlier would leave those null.
    old_owner = std::exchange(owner_state_, std::move(owner_state));
    old_view = std::exchange(revocation_view_, std::move(revocation_view));
  }
  wake.run(*budget_);
}

void CallRegistry::retire_session(const SessionKey& session) {
  Wakeups wake;
  {
    std::lock_guard lock(mu_);
    // Only a first retirement is queued, so the set and the order list hold the same sessions.
    // Past kRetiredKept the oldest is dropped, which bounds both. The session's calls are ended
    // below even when it was already retired.
    if (retired_.insert(session).second) {
      retired_order_.push_back(session);
      if (retired_order_.size() > kRetiredKept) {
        retired_.erase(retired_order_.front());
        retired_order_.pop_front();
      }
    }
    for (auto& [key, record] : records_)
      if (record.session == session) fail_locked(record, CallEnd::SessionReplaced, wake);
  }
  wake.run(*budget_);
}

size_t CallRegistry::retired_sessions() const {
  std::lock_guard lock(mu_);
  return retired_.size();
}

// Includes calls that have ended but are not yet released.
uint64_t CallRegistry::active_calls() const {
  std::lock_guard lock(mu_);
  return active_;
}

uint64_t CallRegistry::active_calls_of(const EntityId& caller) const {
  std::lock_guard lock(mu_);
  auto it = per_caller_.find(caller.bytes);
  return it == per_caller_.end() ? 0 : it->second;
}

// Counts committed calls only; a pending one has no org yet.
uint64_t CallRegistry::active_calls_of(const OrgId& org) const {
  std::lock_guard lock(mu_);
  auto it = per_org_.find(org.bytes);
  return it == per_org_.end() ? 0 : it->second;
}

uint64_t CallRegistry::authority_generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

size_t CallRegistry::records() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

size_t CallRegistry::queued_chunks(const std::array<uint8_t, 40>& key, uint64_t serial) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  // Counts listed cells, including consumed ones not yet swept, so it can be higher than the
  // number of chunks still waiting.
  return it == records_.end() || it->second.serial != serial ? 0 : it->second.reservations.size();
}

// Returns the node's living registry or makes one. Lookup and creation share one lock, so two
// threads asking for the same node get the same registry.
std::shared_ptr<CallRegistry> call_registry_for_node(uint64_t node_key) {
  NodeRegistries& nodes = node_registries();
  std::lock_guard lock(nodes.mu);
  auto& slot = nodes.by_node[node_key];
  if (auto existing = slot.lock()) return existing;
  // The registry leaves the map when its node (and every call it holds)
  // has let it go.
  std::shared_ptr<CallRegistry> created(new CallRegistry(), [node_key](CallRegistry* r) {
    {
      NodeRegistries& n = node_registries();
      std::lock_guard l(n.mu);
      auto it = n.by_node.find(node_key);
      // By now another registry may have been stored under this key. It is not expired, so its
      // entry is left alone and only a dead one is removed.
      if (it != n.by_node.end() && it->second.expired()) n.by_node.erase(it);
    }
    // Outside the block that locks the map, so the registry's destructor does not run under that
    // mutex.
    delete r;
  });
  slot = created;
  return created;
}

// Holders keep the registry they have, but the next lookup for this key makes a new one, and the
// two then count calls separately.
void forget_call_registry(uint64_t node_key) {
  NodeRegistries& nodes = node_registries();
  std::lock_guard lock(nodes.mu);
  nodes.by_node.erase(node_key);
}

size_t call_registry_count() {
  NodeRegistries& nodes = node_registries();
  std::lock_guard lock(nodes.mu);
  return nodes.by_node.size();
}

}  // namespace orv::org
