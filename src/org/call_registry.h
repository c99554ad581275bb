// The per-node registry of org-admitted calls: every call from its
// reservation (before the proof is checked) to its release, with active-call
// limits per node, per caller and per org, and the org authority (owner
// state and revocation view) the calls were admitted under.
//
// One registry per node, shared through a process-wide map from the node's
// key; the map holds the registry only while the node does, so a released
// node's registry leaves the map. Everything is under one mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "common/error.h"
#include "org/admission_refusal.h"
#include "org/installed_state.h"
#include "subnet/bytes.h"

namespace orv::org {

using SessionKey = std::array<uint8_t, 48>;

struct CallLimits {
  static constexpr uint64_t kPerNode = 4096;
  static constexpr uint64_t kPerCaller = 64;
  static constexpr uint64_t kPerOrg = 512;
  static constexpr uint64_t kRegistrationWindowNs = 30'000'000'000ULL;
  static constexpr uint64_t kByteBudgets[3] = {16'777'216, 67'108'864, 536'870'912};
};

class CallRegistry;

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

  void release();
  bool held() const { return registry_ != nullptr; }
  uint64_t serial() const { return serial_; }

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

class CallRegistry : public std::enable_shared_from_this<CallRegistry> {
 public:
  // Steps 1-7 of admission: the session must still be current and not
  // retired (AuthorityChanged), the (caller, call id) pair not active
  // (ActiveCallOwned), the node and caller under their limits
  // (ActiveStreamCapacity), and an authority installed and unpoisoned
  // (ProviderAuthorityUnavailable). Reserves a pending call.
  Result<CallRegistration, OrgAdmissionRefusal> reserve(const SessionKey& session, bool session_current,
                                                        const EntityId& caller, uint64_t call_id, uint64_t now_ns);
  // Commits a reserved call (steps 33-36): still pending and within its
  // window (AuthorityChanged), the same installed authority
  // (ProviderAuthorityUnavailable), the member's generation not below a
  // floor raised meanwhile (Revoked), the acting org under its limit
  // (ActiveStreamCapacity). Every refusal releases the call.
  Result<void, OrgAdmissionRefusal> commit(CallRegistration& call, const OrgId& acting_org,
                                           const EntityId& member, uint32_t generation, uint64_t now_ns);

  // The installed pair and its store's state, or none when no view is
  // installed or its core is poisoned.
  std::optional<RegistryAuthorityView> authority_view() const;
  // Replaces the pair. When it differs, advances the authority generation
  // and ends every active call admitted under another pair.
  void install_authority(std::shared_ptr<const OrgOwnerState> owner_state,
                         std::shared_ptr<const RevocationView> revocation_view);
  void retire_session(const SessionKey& session);

  uint64_t active_calls() const;
  uint64_t active_calls_of(const EntityId& caller) const;
  uint64_t active_calls_of(const OrgId& org) const;
  uint64_t authority_generation() const;

 private:
  friend class CallRegistration;
  enum class State : uint8_t { Pending, Admitted, Terminated };
  struct Record {
    uint64_t serial = 0;
    State state = State::Pending;
    uint64_t deadline_ns = 0;
    std::array<uint8_t, 32> caller{};
    std::optional<std::array<uint8_t, 32>> org;
    const void* owner_state = nullptr;
    const void* revocation_view = nullptr;
  };

  std::optional<RegistryAuthorityView> authority_view_locked() const;
  void release(const CallRegistration& call);
  void release_locked(const std::array<uint8_t, 40>& key, uint64_t serial);

  mutable std::mutex mu_;
  std::set<SessionKey> retired_;
  std::unordered_map<std::array<uint8_t, 40>, Record, subnet::KeyedHasher> records_;
  std::unordered_map<std::array<uint8_t, 32>, uint64_t, subnet::KeyedHasher> per_caller_;
  std::unordered_map<std::array<uint8_t, 32>, uint64_t, subnet::KeyedHasher> per_org_;
  uint64_t active_ = 0;
  uint64_t next_serial_ = 1;
  uint64_t generation_ = 0;
  std::shared_ptr<const OrgOwnerState> owner_state_;
  std::shared_ptr<const RevocationView> revocation_view_;
};

// The registry of the node with this key, created on first use; the same
// object for every caller while anything holds it.
std::shared_ptr<CallRegistry> call_registry_for_node(uint64_t node_key);
// Registries in the process-wide map (live nodes).
size_t call_registry_count();

}  // namespace orv::org
