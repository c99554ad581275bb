/*
 * Picks a node for a group member, keeps the table of members in step with a load balancer, and
 * derives the identities members run under. A caller can take a PlacementContext from its node,
 * ask place_with_spread for a node outside those already used, and pass the result to
 * GroupMembership::add, which also opens the member's route. The slots and the id set change
 * together under one mutex, and slots leave only from the end, so positions stay stable. Replica
 * keypairs and fork origins depend on their inputs alone, so separate nodes compute the same ones.
 */
#include "compute/group_members.h"

#include <algorithm>

#include "common/hash.h"
#include "common/secret.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"

namespace orv::compute {

namespace {

// Each the same on every node: they make identities and origins agree.
constexpr std::string_view kReplicaLabel = "orv-replica-v1";
constexpr std::string_view kForkLabel = "fork";
// derive_fork_origin leaves exactly four bytes for its label after two 8-byte numbers: 8 + 8 + 4 =
// 20.
static_assert(kReplicaLabel.size() == 14 && kForkLabel.size() == 4);

}  // namespace

PlacementContext placement_context(const std::shared_ptr<mesh::MeshNode>& node) {
  PlacementContext c;
  c.self_node = node->node_id();
  c.own = node->discovery().announcements().local_capability_set();
  // Held weakly, so a stored context does not keep the node alive. Once the node is gone the
  // lookup returns no nodes.
  std::weak_ptr<mesh::MeshNode> weak = node;
  c.find_nodes = [weak](const behavior::CapabilityFilter& f) {
    auto n = weak.lock();
    return n ? n->discovery().announcements().find_nodes(f) : std::vector<uint64_t>{};
  };
  return c;
}

Result<Placement, std::string> place_with_spread(const PlacementContext& context,
                                                 const behavior::CapabilityFilter& filter,
                                                 const std::set<uint64_t>& excluded) {
  Placement candidate;
  if (filter.matches(context.own)) {
    candidate = {context.self_node, PlacementKind::Local};
  } else {
    auto nodes = context.find_nodes ? context.find_nodes(filter) : std::vector<uint64_t>{};
    if (nodes.empty()) return std::unexpected(std::string(kNoMatchingNodes));
    // The kind records whether there was a choice: {7} gives 7 as OnlyRemote, {7, 8} gives 7 as
    // ChosenRemote.
    candidate = {nodes.front(), nodes.size() == 1 ? PlacementKind::OnlyRemote : PlacementKind::ChosenRemote};
  }
  if (!excluded.count(candidate.node)) return candidate;
  // Asked here even when this node matched, since that branch never consulted the index. With node
  // 1 excluded and {1, 8} found, the search skips 1 and returns 8.
  auto nodes = context.find_nodes ? context.find_nodes(filter) : std::vector<uint64_t>{};
  auto free = std::find_if(nodes.begin(), nodes.end(), [&](uint64_t n) { return !excluded.count(n); });
  if (free == nodes.end()) return std::unexpected(std::string(kAllCandidatesExcluded));
  return Placement{*free, PlacementKind::ChosenRemote};
}

namespace {

// The entity id is the key for later health changes and removal; the origin hash is what select
// hands back. Equal weights favour no member.
void route_to(behavior::LoadBalancer& balancer, const identity::EntityId& id) {
  behavior::EndpointConfig config;
  config.node_id = id.bytes;
  config.weight = 100;
  balancer.register_endpoint(std::move(config), identity::derive_origin_hash(id));
}

}  // namespace

uint8_t GroupMembership::add(const identity::EntityId& entity_id, uint64_t node) {
  std::lock_guard lock(mu_);
  // Taken before the push, so the first member gets 0 and index equals position. A uint8_t can
  // number 256 slots.
  const auto index = static_cast<uint8_t>(slots_.size());
  slots_.push_back(GroupMember{entity_id, node, index, true});
  ids_.insert(entity_id);
  route_to(*balancer_, entity_id);
  return index;
}

void GroupMembership::mark_failed(uint8_t index) {
  std::lock_guard lock(mu_);
  if (index >= slots_.size() || slots_[index].index != index) return;
  slots_[index].healthy = false;
  balancer_->mark_failed(slots_[index].entity_id.bytes);
}

void GroupMembership::mark_healthy(uint8_t index) {
  std::lock_guard lock(mu_);
  if (index >= slots_.size() || slots_[index].index != index) return;
  slots_[index].healthy = true;
  // The slot turns healthy even when the balancer has no such endpoint; then there is no route to
  // revive.
  if (auto e = balancer_->endpoint(slots_[index].entity_id.bytes)) e->set_health(behavior::EndpointHealth::Healthy);
}

std::optional<GroupMember> GroupMembership::remove_last() {
  std::lock_guard lock(mu_);
  if (slots_.empty()) return std::nullopt;
  GroupMember last = slots_.back();
  // Removing only at the end keeps the other indexes valid; the next add reuses this one.
  slots_.pop_back();
  ids_.erase(last.entity_id);
  balancer_->remove_endpoint(last.entity_id.bytes);
  return last;
}

std::vector<uint8_t> GroupMembership::members_on_node(uint64_t node) const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out;
  for (const auto& m : slots_) {
    if (m.node == node) out.push_back(m.index);
  }
  return out;
}

size_t GroupMembership::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

// Needs no lock: it reads neither slots_ nor ids_, and balancer_ is not reassigned after
// construction.
std::optional<uint64_t> GroupMembership::select(const behavior::RouteContext& context) {
  auto chosen = balancer_->select(context);
  if (!chosen) return std::nullopt;
  return chosen->origin_hash();
}

void GroupMembership::replace_member(uint8_t index, const identity::EntityId& entity_id, uint64_t node) {
  std::lock_guard lock(mu_);
  if (index >= slots_.size() || slots_[index].index != index) return;
  auto& slot = slots_[index];
  // The old route and id are looked up by the old identity, so both go before the slot is
  // overwritten. The index stays the same.
  balancer_->remove_endpoint(slot.entity_id.bytes);
  ids_.erase(slot.entity_id);
  slot.node = node;
  slot.healthy = true;
  slot.entity_id = entity_id;
  route_to(*balancer_, entity_id);
  ids_.insert(entity_id);
}

std::vector<GroupMember> GroupMembership::members() const {
  std::lock_guard lock(mu_);
  return slots_;
}

bool GroupMembership::has_member(const identity::EntityId& entity_id) const {
  std::lock_guard lock(mu_);
  return ids_.count(entity_id) > 0;
}

identity::EntityKeypair derive_replica_keypair(std::span<const uint8_t, 32> group_seed, uint8_t index) {
  std::array<uint8_t, 33> input{};
  std::copy(group_seed.begin(), group_seed.end(), input.begin());
  // The hashed input is the 32 seed bytes followed by the index, so each index under one seed
  // hashes a different input.
  input[32] = index;
  auto seed = hash::blake2s_keyed(
      {reinterpret_cast<const uint8_t*>(kReplicaLabel.data()), kReplicaLabel.size()}, {input.data(), input.size()});
  auto kp = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
  // Both buffers hold secrets: either one is enough to derive the replica's private key again.
  secure_wipe(seed.data(), seed.size());
  secure_wipe(input.data(), input.size());
  return kp;
}

uint64_t derive_fork_origin(uint64_t parent_origin, uint64_t fork_sequence) {
  uint8_t in[20];
  for (int i = 0; i < 8; ++i) {
    // Low byte first whatever the host's byte order, so nodes agree: parent 0x1234 puts 0x34 in
    // in[0] and 0x12 in in[1].
    in[i] = static_cast<uint8_t>(parent_origin >> (8 * i));
    in[8 + i] = static_cast<uint8_t>(fork_sequence >> (8 * i));
  }
  std::copy(kForkLabel.begin(), kForkLabel.end(), in + 16);
  return hash::xxh3_64({in, sizeof in});
}

Result<DaemonHost, std::string> fork_member_host(std::unique_ptr<MeshDaemon> daemon,
                                                 std::shared_ptr<const identity::EntityKeypair> keypair,
                                                 const CausalLink& fork_head, DaemonHostConfig config) {
  // Checked first, because the origin comparison below dereferences the keypair.
  if (!daemon || !keypair) return std::unexpected(std::string("fork member needs a daemon and a keypair"));
  if (fork_head.origin_hash != keypair->origin_hash()) {
    return std::unexpected("fork chain origin " + hex_u64(fork_head.origin_hash) + " does not match keypair origin " +
                           hex_u64(keypair->origin_hash()));
  }
  DaemonHost host(std::move(daemon), std::move(keypair), config);
  // Appending continues from this head: after a fork head at sequence 9 the first output carries
  // 10.
  host.head = fork_head;
  return host;
}

}  // namespace orv::compute
