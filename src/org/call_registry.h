// The per-node registry of org-admitted calls: every call from its
// reservation (before the proof is checked) to its release, with active-call
// limits per node, per caller and per org, the org authority (owner state and
// revocation view) the calls were admitted under, and the node's byte budget
// for the chunks those calls queue.
//
// A call moves pending -> admitted -> attached -> terminated, and leaves the
// registry when whoever is responsible for it releases it: the admitting
// side's CallRegistration until a serving session attaches, the session's
// AttachedCall after. Each release gives the counts back exactly once.
//
// One registry per node, shared through a process-wide map from the node's
// key. The map holds the registry only weakly, and a node drops its entry
// when it shuts down. Everything is under one mutex.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "org/admission_refusal.h"
#include "org/byte_budget.h"
#include "org/installed_state.h"
#include "subnet/bytes.h"

namespace orv::rpc {
class CallState;
}

namespace orv::org {

using SessionKey = std::array<uint8_t, 48>;

struct CallLimits {
  static constexpr uint64_t kPerNode = 4096;
  static constexpr uint64_t kPerCaller = 64;
  static constexpr uint64_t kPerOrg = 512;
  static constexpr uint64_t kRegistrationWindowNs = 30'000'000'000ULL;
  static constexpr uint64_t kByteBudgets[3] = {ByteLimits::kPerCallLane, ByteLimits::kPerCaller,
                                                ByteLimits::kPerNode};
};

class CallRegistry;

// Why an admitted call was ended. GrantRevoked and AdmissionInvalid are
// answered to the caller as an admission refusal of class 0, OverBudget as
// class 2; Cancelled is an end the serving code reports itself, and so is
// NodeShutdown, the end of every call still running when the node shuts down.
enum class CallEnd : uint8_t { GrantRevoked, AdmissionInvalid, OverBudget, Cancelled, NodeShutdown, SessionReplaced };

std::string_view call_end_name(CallEnd end) noexcept;
// The admission-refusal class a caller is answered with, none for Cancelled.
std::optional<uint8_t> refusal_class_of(CallEnd end) noexcept;

// Where a call's end is posted for the serving side: the first end stored
// stays, and storing one wakes every waiter.
class CallEndCell {
 public:
  static std::shared_ptr<CallEndCell> create() { return std::make_shared<CallEndCell>(); }
  // True when this end was stored (no end was there yet).
  bool set(CallEnd end);
  std::optional<CallEnd> get() const;
  // The end once one is stored, or none after `timeout`.
  std::optional<CallEnd> wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<CallEnd> end_;
};

// What a re-check of a call's admission found.
enum class RevalidationKind : uint8_t {
  Unchanged,  // the authority is the one the call was admitted under
  Refreshed,  // same authority, newer floors, the grant still above them
  Gone,       // no such call (released, or another admission)
  Ended,      // the call is ended: `end` says why
};
struct Revalidation {
  RevalidationKind kind = RevalidationKind::Gone;
  std::optional<CallEnd> end;
};

// Hands a queued chunk's reservation to the call's queue together with the
// chunk. Runs under the registry lock: it must neither wait nor touch the
// registry. False when the queue is full or closed.
using ChunkDelivery = std::function<bool(std::shared_ptr<ChunkReservation>)>;

// The authority a registry answers for, as admission reads it.
struct RegistryAuthorityView {
  std::shared_ptr<const OrgOwnerState> owner_state;
  std::shared_ptr<const RevocationView> revocation_view;
  uint64_t floors_version = 0;
  std::shared_ptr<const FloorsMap> floors;
  bool poisoned = false;  // is_poisoned of the view's store
};

// A call reserved or admitted in a registry. Released (its counts given
// back) when the last holder lets go, or by release().
class CallRegistration {
 public:
  CallRegistration() = default;
  CallRegistration(const CallRegistration&) = delete;
  CallRegistration& operator=(const CallRegistration&) = delete;
  CallRegistration(CallRegistration&& o) noexcept { *this = std::move(o); }
  CallRegistration& operator=(CallRegistration&& o) noexcept;
  ~CallRegistration() { release(); }

  // Releases the call unless a session has taken it over.
  void release();
  bool held() const { return registry_ != nullptr; }
  uint64_t serial() const { return serial_; }
  const std::array<uint8_t, 40>& key() const { return key_; }

 private:
  friend class CallRegistry;
  std::shared_ptr<CallRegistry> registry_;
  std::array<uint8_t, 40> key_{};  // caller entity, call id
  uint64_t serial_ = 0;
  uint64_t generation_ = 0;
  uint64_t floors_version_ = 0;
  const void* owner_state_ = nullptr;
  const void* revocation_view_ = nullptr;
};

// A serving session's responsibility for an attached call: dropping it (or
// release()) ends the call's registration, giving back its counts and the
// bytes of chunks still queued. The other operations act on the same call.
class AttachedCall {
 public:
  AttachedCall() = default;
  AttachedCall(const AttachedCall&) = delete;
  AttachedCall& operator=(const AttachedCall&) = delete;
  AttachedCall(AttachedCall&& o) noexcept { *this = std::move(o); }
  AttachedCall& operator=(AttachedCall&& o) noexcept;
  ~AttachedCall() { release(); }

  void release();
  bool held() const { return registry_ != nullptr; }
  uint64_t serial() const { return serial_; }
  const std::array<uint8_t, 40>& key() const { return key_; }

  // CallRegistry::enqueue_chunk, fail_call and revalidate for this call.
  bool enqueue_chunk(Lane lane, uint64_t length, const ChunkDelivery& deliver) const;
  bool fail(CallEnd end) const;
  Revalidation revalidate() const;

 private:
  friend class CallRegistry;
  std::shared_ptr<CallRegistry> registry_;
  std::array<uint8_t, 40> key_{};
  uint64_t serial_ = 0;
};

class CallRegistry : public std::enable_shared_from_this<CallRegistry> {
 public:
  // Steps 1-7 of admission: the session must still be current and not
  // retired (AuthorityChanged), the (caller, call id) pair not active
  // (ActiveCallOwned), the node and caller under their limits
  // (ActiveStreamCapacity), and an authority installed and unpoisoned
  // (ProviderAuthorityUnavailable). Reserves a pending call.
  Result<CallRegistration, OrgAdmissionRefusal> reserve(const SessionKey& session, bool session_current,
                                                        const EntityId& caller, uint64_t call_id, uint64_t now_ns);
  // Commits a reserved call: an authority installed
  // (ProviderAuthorityUnavailable), the call still pending (AuthorityChanged),
  // within its 30 s window (ProviderAuthorityUnavailable: the admission is no
  // longer valid), the same installed and unpoisoned authority
  // (ProviderAuthorityUnavailable), the member's generation not below a
  // floor raised meanwhile (Revoked), the acting org under its limit
  // (ActiveStreamCapacity). Every refusal ends and releases the call.
  // The admitted call remembers the grant it rests on (acting org, member,
  // generation) for later re-checks.
  Result<void, OrgAdmissionRefusal> commit(CallRegistration& call, const OrgId& acting_org,
                                           const EntityId& member, uint32_t generation, uint64_t now_ns);

  // Hands an admitted call over to its serving session: `end` becomes the
  // cell its end is posted to and `cancel_hook` (optional) is cancelled when
  // the registry ends it. On success `slot` is emptied and the returned
  // AttachedCall is responsible for the release; on refusal (the call is
  // gone, another admission, or not admitted: AuthorityChanged) the slot
  // keeps that responsibility.
  Result<AttachedCall, OrgAdmissionRefusal> attach_session(CallRegistration& slot, std::shared_ptr<CallEndCell> end,
                                                           std::shared_ptr<rpc::CallState> cancel_hook);

  // Re-checks a call against the authority now installed; ends the call
  // (AdmissionInvalid, GrantRevoked) when its admission no longer holds.
  Revalidation revalidate(const std::array<uint8_t, 40>& key, uint64_t serial);

  // Queues one chunk of `length` bytes of a live call: charged to the byte
  // budget on `lane`, the admission re-checked, the reservation listed on the
  // call, then handed to `deliver`. False when any of those refuses; nothing
  // stays reserved or listed then, and the caller ends the call (OverBudget).
  bool enqueue_chunk(const std::array<uint8_t, 40>& key, uint64_t serial, Lane lane, uint64_t length,
                     const ChunkDelivery& deliver);

  // Ends a call: the first end stays (false when the call is gone or already
  // ended), queued chunks give their bytes back, the end cell is set and the
  // cancel hook cancelled. The counts stay until the call is released.
  bool fail_call(const std::array<uint8_t, 40>& key, uint64_t serial, CallEnd end);

  // The end of a call, or none while it runs or when it is gone.
  std::optional<CallEnd> end_of(const std::array<uint8_t, 40>& key, uint64_t serial) const;
  // Ends every call not ended yet with `end`, once each (as fail_call).
  void end_all(CallEnd end);

  std::shared_ptr<ByteBudget> budget() const { return budget_; }

  // The installed pair and its store's state, or none when no view is
  // installed or its core is poisoned.
  std::optional<RegistryAuthorityView> authority_view() const;
  // Replaces the pair. When it differs, advances the authority generation
  // and ends every active call admitted under another pair.
  void install_authority(std::shared_ptr<const OrgOwnerState> owner_state,
                         std::shared_ptr<const RevocationView> revocation_view);
  // Admission over a retired session is refused. The newest kRetiredKept
  // are remembered (a peer that re-handshakes without end must not grow the
  // set); an older one is refused all the same, as no longer current.
  // Every call admitted over the retired session and not ended yet ends
  // (SessionReplaced): it was bound to that incarnation of its caller.
  static constexpr size_t kRetiredKept = 1024;
  void retire_session(const SessionKey& session);
  size_t retired_sessions() const;

  uint64_t active_calls() const;
  uint64_t active_calls_of(const EntityId& caller) const;
  uint64_t active_calls_of(const OrgId& org) const;
  uint64_t authority_generation() const;
  // Calls in the registry, whatever their state (0 once all are released).
  size_t records() const;
  // Reservation cells a call still lists (consumed ones are dropped as the
  // call queues more).
  size_t queued_chunks(const std::array<uint8_t, 40>& key, uint64_t serial) const;

 private:
  friend class CallRegistration;
  friend class AttachedCall;
  enum class State : uint8_t { Pending, Admitted, Attached, Terminated };
  struct Grant {
    std::array<uint8_t, 32> org{};
    std::array<uint8_t, 32> subject{};
    uint32_t epoch = 0;
  };
  struct Record {
    uint64_t serial = 0;
    State state = State::Pending;
    bool handed_over = false;
    uint64_t deadline_ns = 0;
    SessionKey session{};  // the session the call was admitted over
    std::array<uint8_t, 32> caller{};
    std::optional<std::array<uint8_t, 32>> org;
    std::optional<Grant> grant;
    // The authority the call rests on: identity and floors version. The
    // identity (owner org, owner member, revocation store) lets a newer
    // authority of the same identity keep the call.
    std::string identity;
    const void* owner_state = nullptr;
    const void* revocation_view = nullptr;
    uint64_t floors_version = 0;
    std::shared_ptr<CallEndCell> end = CallEndCell::create();
    std::shared_ptr<rpc::CallState> cancel_hook;
    // Chunks queued and not yet known to be consumed, oldest first.
    std::deque<std::shared_ptr<ChunkReservation>> reservations;
    size_t reservations_after_sweep = 0;
    std::optional<CallEnd> terminal;
  };
  // Ends handed out of the lock: the cell and the hook are woken after it
  // is dropped.
  struct Wakeups {
    std::vector<std::pair<std::shared_ptr<CallEndCell>, CallEnd>> ends;
    std::vector<std::shared_ptr<rpc::CallState>> hooks;
    std::vector<std::shared_ptr<ChunkReservation>> reservations;
    bool budget = false;
    void run(ByteBudget& budget);
  };

  std::optional<RegistryAuthorityView> authority_view_locked() const;
  void release(const CallRegistration& call);
  void release_locked(const std::array<uint8_t, 40>& key, uint64_t serial, bool handed_over, Wakeups& wake);
  bool fail_locked(Record& record, CallEnd end, Wakeups& wake);
  Revalidation revalidate_locked(const std::array<uint8_t, 40>& key, uint64_t serial, Wakeups& wake);
  void release_attached(const std::array<uint8_t, 40>& key, uint64_t serial);

  mutable std::mutex mu_;
  std::set<SessionKey> retired_;
  std::deque<SessionKey> retired_order_;
  std::unordered_map<std::array<uint8_t, 40>, Record, subnet::KeyedHasher> records_;
  std::unordered_map<std::array<uint8_t, 32>, uint64_t, subnet::KeyedHasher> per_caller_;
  std::unordered_map<std::array<uint8_t, 32>, uint64_t, subnet::KeyedHasher> per_org_;
  uint64_t active_ = 0;
  uint64_t next_serial_ = 1;
  uint64_t generation_ = 0;
  std::shared_ptr<const OrgOwnerState> owner_state_;
  std::shared_ptr<const RevocationView> revocation_view_;
  const std::shared_ptr<ByteBudget> budget_ = ByteBudget::create();
};

// The registry of the node with this key, created on first use; the same
// object for every caller while anything holds it.
std::shared_ptr<CallRegistry> call_registry_for_node(uint64_t node_key);
// Drops the node's entry from the process-wide map (at node shutdown); the
// registry itself lives on while its holders do. A later lookup of the same
// key makes a new registry.
void forget_call_registry(uint64_t node_key);
// Registries in the process-wide map (live nodes).
size_t call_registry_count();

}  // namespace orv::org
