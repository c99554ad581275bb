#include "org/call_registry.h"

#include <cstring>
#include <limits>
#include <map>

namespace orv::org {
namespace {

std::array<uint8_t, 40> record_key(const EntityId& caller, uint64_t call_id) {
  std::array<uint8_t, 40> k{};
  std::memcpy(k.data(), caller.data(), 32);
  subnet::store_le(k.data() + 32, call_id);
  return k;
}

struct NodeRegistries {
  std::mutex mu;
  std::unordered_map<uint64_t, std::weak_ptr<CallRegistry>, subnet::KeyedHasher> by_node;
};

NodeRegistries& node_registries() {
  static NodeRegistries* r = new NodeRegistries();
  return *r;
}

void decrement(std::unordered_map<std::array<uint8_t, 32>, uint64_t, subnet::KeyedHasher>& counts,
               const std::array<uint8_t, 32>& key, std::string_view what) {
  auto it = counts.find(key);
  if (it == counts.end() || it->second == 0) bug(what);
  if (--it->second == 0) counts.erase(it);
}

}  // namespace

CallRegistration& CallRegistration::operator=(CallRegistration&& o) noexcept {
  if (this != &o) {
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
  auto registry = std::move(registry_);
  registry->release(*this);
}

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

Result<CallRegistration, OrgAdmissionRefusal> CallRegistry::reserve(const SessionKey& session, bool session_current,
                                                                    const EntityId& caller, uint64_t call_id,
                                                                    uint64_t now_ns) {
  using R = OrgAdmissionRefusal;
  std::lock_guard lock(mu_);
  if (!session_current || retired_.contains(session)) return fail(R::AuthorityChanged);
  const auto key = record_key(caller, call_id);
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
  record.serial = next_serial_++;
  record.deadline_ns = now_ns + CallLimits::kRegistrationWindowNs;
  record.caller = caller.bytes;
  record.owner_state = view->owner_state.get();
  record.revocation_view = view->revocation_view.get();
  records_.emplace(key, record);
  ++active_;
  ++per_caller_[caller.bytes];
  CallRegistration call;
  call.registry_ = shared_from_this();
  call.key_ = key;
  call.serial_ = record.serial;
  call.generation_ = generation_;
  call.floors_version_ = view->floors_version;
  call.owner_state_ = record.owner_state;
  call.revocation_view_ = record.revocation_view;
  return call;
}

Result<void, OrgAdmissionRefusal> CallRegistry::commit(CallRegistration& call, const OrgId& acting_org,
                                                       const EntityId& member, uint32_t generation, uint64_t now_ns) {
  using R = OrgAdmissionRefusal;
  std::shared_ptr<CallRegistry> released;  // dropped after the lock: it may be the last reference
  std::unique_lock lock(mu_);
  auto refuse = [&](R why) {
    release_locked(call.key_, call.serial_);
    released = std::move(call.registry_);
    return fail(why);
  };
  auto it = records_.find(call.key_);
  if (it == records_.end() || it->second.serial != call.serial_ || it->second.state != State::Pending ||
      now_ns > it->second.deadline_ns) {
    return refuse(R::AuthorityChanged);
  }
  auto fresh = authority_view_locked();
  if (!fresh || fresh->poisoned || fresh->owner_state.get() != call.owner_state_ ||
      fresh->revocation_view.get() != call.revocation_view_) {
    return refuse(R::ProviderAuthorityUnavailable);
  }
  if (generation_ != call.generation_ || fresh->floors_version != call.floors_version_) {
    if (floor_of(*fresh->floors, acting_org, member) > generation) return refuse(R::Revoked);
  }
  auto org_it = per_org_.find(acting_org.bytes);
  if (org_it != per_org_.end() && org_it->second >= CallLimits::kPerOrg) return refuse(R::ActiveStreamCapacity);
  ++per_org_[acting_org.bytes];
  it->second.org = acting_org.bytes;
  it->second.state = State::Admitted;
  return {};
}

void CallRegistry::release(const CallRegistration& call) {
  std::lock_guard lock(mu_);
  release_locked(call.key_, call.serial_);
}

void CallRegistry::release_locked(const std::array<uint8_t, 40>& key, uint64_t serial) {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.serial != serial) return;
  Record record = it->second;
  records_.erase(it);
  if (active_ == 0) bug("node active-call counter released twice");
  --active_;
  decrement(per_caller_, record.caller, "caller active-call counter released twice");
  if (record.org) decrement(per_org_, *record.org, "org active-call counter released twice");
}

void CallRegistry::install_authority(std::shared_ptr<const OrgOwnerState> owner_state,
                                     std::shared_ptr<const RevocationView> revocation_view) {
  std::shared_ptr<const OrgOwnerState> old_owner;
  std::shared_ptr<const RevocationView> old_view;
  std::lock_guard lock(mu_);
  if (owner_state == owner_state_ && revocation_view == revocation_view_) return;
  ++generation_;
  for (auto& [key, record] : records_) {
    if (record.state == State::Terminated) continue;
    if (record.owner_state != owner_state.get() || record.revocation_view != revocation_view.get()) {
      record.state = State::Terminated;
    }
  }
  old_owner = std::exchange(owner_state_, std::move(owner_state));
  old_view = std::exchange(revocation_view_, std::move(revocation_view));
}

void CallRegistry::retire_session(const SessionKey& session) {
  std::lock_guard lock(mu_);
  retired_.insert(session);
}

uint64_t CallRegistry::active_calls() const {
  std::lock_guard lock(mu_);
  return active_;
}

uint64_t CallRegistry::active_calls_of(const EntityId& caller) const {
  std::lock_guard lock(mu_);
  auto it = per_caller_.find(caller.bytes);
  return it == per_caller_.end() ? 0 : it->second;
}

uint64_t CallRegistry::active_calls_of(const OrgId& org) const {
  std::lock_guard lock(mu_);
  auto it = per_org_.find(org.bytes);
  return it == per_org_.end() ? 0 : it->second;
}

uint64_t CallRegistry::authority_generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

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
      if (it != n.by_node.end() && it->second.expired()) n.by_node.erase(it);
    }
    delete r;
  });
  slot = created;
  return created;
}

size_t call_registry_count() {
  NodeRegistries& nodes = node_registries();
  std::lock_guard lock(nodes.mu);
  return nodes.by_node.size();
}

}  // namespace orv::org
