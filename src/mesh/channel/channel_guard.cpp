// Subscribe authorization in the order the membership side relies on:
// registry, visibility, origin binding, the open-channel shortcut, identity,
// then capabilities, queue groups and tokens. Only the first refusal counts.
#include "mesh/channel/channel_guard.h"

#include <cstdio>

#include "identity/entity_keypair.h"
#include "identity/token_chain.h"
#include "mesh/mesh_node.h"

namespace orv::mesh {
namespace {

using wire::AckReason;

// The lowest nonzero byte of a subnet id sets how many leading bytes count. 0x01020000 gives
// 0xFFFF0000, so it covers 0x01020304 but not 0x01030000. Id 0 gets the one-byte mask and
// therefore does not cover everything; callers that treat 0 as the whole tree test for it
// separately.
uint32_t depth_mask(uint32_t id) {
  if (id & 0xFF) return 0xFFFFFFFFu;
  if (id & 0xFF00) return 0xFFFFFF00u;
  if (id & 0xFF0000) return 0xFFFF0000u;
  return 0xFF000000u;
}
// `a` covers `b`: b lies in a's subtree.
bool covers(uint32_t a, uint32_t b) { return (depth_mask(a) & (a ^ b)) == 0; }

// A missing token and one that cannot be decoded both come back as nothing, so authorize treats
// them alike.
std::optional<std::vector<identity::PermissionToken>> decode_token(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  auto chain = identity::decode_chain(*bytes);
  if (!chain) return std::nullopt;
  return std::move(*chain);
}

}  // namespace

// token_cache_ is built from the member clock_, since the parameter has been moved from by then;
// clock_ must stay declared before token_cache_.
ChannelGuard::ChannelGuard(std::weak_ptr<MeshNode> node, std::shared_ptr<wire::ChannelRoster> roster,
                           std::shared_ptr<const Clock> clock)
    : node_(std::move(node)), roster_(std::move(roster)), clock_(std::move(clock)), token_cache_(clock_) {}

// The second load, under the mutex, keeps two first callers from each making a registry. Creating
// one has an effect even while it is empty: authorize stops consulting permissive() and answers
// UnknownChannel for unregistered names.
ChannelConfigRegistry& ChannelGuard::ensure_registry() {
  if (auto r = registry_.load()) return *r;
  std::lock_guard lock(registry_mu_);
  if (auto r = registry_.load()) return *r;
  auto made = std::make_shared<ChannelConfigRegistry>();
  registry_.store(made);
  return *made;
}

// The lookups are later called with lookups_mu_ held, so a callback must not come back into a
// guard method that takes this mutex, or it deadlocks.
void ChannelGuard::set_lookups(SubnetLookup subnets, CapabilityLookup caps, ExportLookup exports) {
  std::lock_guard lock(lookups_mu_);
  subnets_ = std::move(subnets);
  caps_ = std::move(caps);
  exports_ = std::move(exports);
}

std::optional<uint32_t> ChannelGuard::subnet_of(uint64_t peer) const {
  std::lock_guard lock(lookups_mu_);
  return subnets_ ? subnets_(peer) : std::nullopt;
}

TokenCheckSettings ChannelGuard::check_settings(bool verify) const {
  TokenCheckSettings s;
  // Division drops the fraction: 1,999,999,999 ns is second 1.
  s.now_secs = clock_->wall_ns() / 1'000'000'000ull;
  s.verify_signatures = verify;
  return s;
}

// The peer counts as established only if its identity was proven on the session it has now. After
// a reconnect under a new session id, the old proof no longer matches and this returns nothing
// until the peer proves itself again.
std::optional<identity::EntityId> ChannelGuard::established_identity(uint64_t peer) const {
  auto node = node_.lock();
  if (!node) return std::nullopt;
  auto session = node->sessions().session_id_of(peer);
  auto proven = node->proofs().proven_session(peer);
  auto entity = node->sessions().peer_entity(peer);
  if (!session || !proven || *session != *proven || !entity) return std::nullopt;
  return identity::EntityId(*entity);
}

// Weaker than established_identity: it asks for no proof on the current session. The publish
// re-check uses it on pairs that were already granted.
std::optional<identity::EntityId> ChannelGuard::known_entity(uint64_t peer) const {
  auto node = node_.lock();
  auto entity = node ? node->sessions().peer_entity(peer) : std::nullopt;
  if (!entity) return std::nullopt;
  return identity::EntityId(*entity);
}

bool ChannelGuard::visible(const ChannelConfig& config, uint64_t peer, uint64_t channel_hash) const {
  if (config.visibility == ChannelVisibility::Global) return true;
  auto node = node_.lock();
  // With the node gone, the own subnet falls back to 0.
  const uint32_t own = node ? node->effective_subnet().value() : 0;
  const auto theirs = subnet_of(peer);
  switch (config.visibility) {
    case ChannelVisibility::SubnetLocal:
      // A peer whose subnet is unknown is treated as being in subnet 0.
      return theirs ? *theirs == own : own == 0;
    case ChannelVisibility::ParentVisible:
      if (!theirs) return own == 0;
      // The peer must be in subnet 0, in the same subnet, or in an ancestor of it. With own
      // 0x01020300, a peer in 0x01020000 sees the channel and one in 0x01030000 does not.
      return *theirs == 0 || covers(*theirs, own);
    case ChannelVisibility::Exported: {
      if (!theirs) return false;
      // The list is fetched under the lock but walked after its release. No lookup or no list
      // means not exported.
      std::optional<std::vector<uint32_t>> list;
      {
        std::lock_guard lock(lookups_mu_);
        if (exports_) list = exports_(channel_hash);
      }
      if (!list) return false;
      // Entry 0 exports to every known subnet and needs its own test, because covers(0, x) holds
      // only when the top byte of x is zero.
      for (uint32_t entry : *list)
        if (entry == 0 || covers(entry, *theirs)) return true;
      return false;
    }
    case ChannelVisibility::Global:
      break;
  }
  return true;
}

// The name must be the registered prefix followed by the peer's own origin hash as 16 lowercase
// hex digits. With prefix "logs/" and hash 0x2a, only "logs/000000000000002a" passes. Exact
// registrations carry no prefix and are refused.
bool ChannelGuard::origin_allows(const ResolvedChannel& resolved, const wire::ChannelName& channel,
                                 uint64_t peer) const {
  if (!resolved.prefix) return false;
  auto node = node_.lock();
  auto entity = node ? node->sessions().peer_entity(peer) : std::nullopt;
  if (!entity) return false;
  const std::string_view name = channel.str();
  if (!name.starts_with(*resolved.prefix)) return false;
  // Sixteen digits plus the terminating zero that snprintf writes.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx",
                static_cast<unsigned long long>(identity::derive_origin_hash(identity::EntityId(*entity))));
  return name.substr(resolved.prefix->size()) == std::string_view(digits, 16);
}

// Nothing returned means accepted; a value is the reason for refusal. Acceptance here may store
// the chain but does not record the grant: on_accepted does that, and is_granted needs the record.
std::optional<AckReason> ChannelGuard::authorize(uint64_t peer, const wire::SubscribeMsg& msg) {
  auto registry = registry_.load();
  if (!registry) {
    if (permissive()) return std::nullopt;
    return AckReason::Unauthorized;
  }
  auto resolved = registry->lookup(msg.channel.str());
  if (!resolved) return AckReason::UnknownChannel;
  const ChannelConfig& config = resolved->config;
  if (!visible(config, peer, msg.channel.hash())) return AckReason::Unauthorized;
  if (config.origin_scoped && !origin_allows(*resolved, msg.channel, peer)) return AckReason::Unauthorized;

  const auto chain = decode_token(msg.token);
  const bool group_gated = msg.queue_group && config.queue_group_policy != QueueGroupPolicy::Open;
  // Leaving here skips the identity lookup, and a chain sent to such a channel is not stored.
  if (!config.publish_caps && !config.subscribe_caps && !config.token_enforced() && !group_gated) return std::nullopt;

  behavior::CapabilitySet caps;
  {
    std::lock_guard lock(lookups_mu_);
    if (caps_) caps = caps_(peer);
  }
  const auto entity = established_identity(peer);
  if (!entity) {
    // A readable chain from an unproven peer gets its own reason, which tells "prove who you are"
    // apart from "no usable token".
    if (config.token_enforced()) return chain ? AckReason::IdentityNotEstablished : AckReason::Unauthorized;
    if (group_gated)
      return chain && config.queue_group_policy != QueueGroupPolicy::Denied ? AckReason::IdentityNotEstablished
                                                                             : AckReason::Unauthorized;
    if (!config.subscribe_caps || config.subscribe_caps->matches(caps)) return std::nullopt;
    return AckReason::Unauthorized;
  }

  const auto settings = check_settings(true);
  const auto* chain_ptr = chain ? &*chain : nullptr;
  // Remembers which hash the chain was checked against, so that later checks repeat the same test.
  uint64_t checked = msg.channel.hash();
  if (group_gated) {
    if (config.queue_group_policy == QueueGroupPolicy::Denied) return AckReason::Unauthorized;
    if (!authorize_queue_group(config, *entity, msg.channel.str(), *msg.queue_group, chain_ptr, settings))
      return AckReason::Unauthorized;
    // authorize_queue_group ignores capabilities, so they are tested here; authorize_subscribe
    // covers them in the other branch.
    if (config.subscribe_caps && !config.subscribe_caps->matches(caps)) return AckReason::Unauthorized;
    checked = queue_group_hash(msg.channel.str(), *msg.queue_group);
  } else if (!authorize_subscribe(config, caps, *entity, msg.channel.hash(), chain_ptr, settings)) {
    return AckReason::Unauthorized;
  }
  if (chain) {
    std::lock_guard lock(mu_);
    // The key uses the channel's hash even for a group, while checked may hold the group's. A
    // newer chain replaces the older one and starts unverified, so the next publish check tests
    // its signatures.
    tokens_.insert_or_assign(Pair{peer, msg.channel.hash()}, SubscriberToken{*chain, checked, false});
  }
  return std::nullopt;
}

void ChannelGuard::on_accepted(uint64_t peer, const wire::SubscribeMsg& msg) {
  std::lock_guard lock(mu_);
  granted_.insert(Pair{peer, msg.channel.hash()});
}

void ChannelGuard::on_unsubscribed(uint64_t peer, const wire::ChannelName& channel) {
  std::lock_guard lock(mu_);
  granted_.erase(Pair{peer, channel.hash()});
  tokens_.erase(Pair{peer, channel.hash()});
  // Counts each call, even when the pair had no record.
  revocations_.fetch_add(1, std::memory_order_relaxed);
}

void ChannelGuard::evict(uint64_t peer, const wire::ChannelName& channel) {
  // The record first, so that no publish re-check grants the pair while the
  // roster still lists it; the chain last.
  {
    std::lock_guard lock(mu_);
    granted_.erase(Pair{peer, channel.hash()});
  }
  roster_->remove(channel, peer);
  {
    std::lock_guard lock(mu_);
    tokens_.erase(Pair{peer, channel.hash()});
  }
  revocations_.fetch_add(1, std::memory_order_relaxed);
}

size_t ChannelGuard::forget_peer_tokens(uint64_t peer) { return take_peer_tokens(peer).size(); }

// tokens_ is ordered by peer and then by channel hash, so one peer's entries are adjacent and
// start at hash 0 or above. The values are moved out and the range erased under one lock. granted_
// stays as it is, so a token-enforced pair checked before restore_peer_tokens runs finds no chain
// and is evicted.
std::vector<std::pair<uint64_t, SubscriberToken>> ChannelGuard::take_peer_tokens(uint64_t peer) {
  std::vector<std::pair<uint64_t, SubscriberToken>> taken;
  std::lock_guard lock(mu_);
  auto first = tokens_.lower_bound(Pair{peer, 0});
  auto last = first;
  while (last != tokens_.end() && last->first.first == peer) {
    taken.emplace_back(last->first.second, std::move(last->second));
    ++last;
  }
  tokens_.erase(first, last);
  return taken;
}

void ChannelGuard::restore_peer_tokens(uint64_t peer, std::vector<std::pair<uint64_t, SubscriberToken>> tokens) {
  std::lock_guard lock(mu_);
  // A chain presented since the failure is newer than the one kept.
  for (auto& [channel_hash, token] : tokens) tokens_.try_emplace(Pair{peer, channel_hash}, std::move(token));
}

bool ChannelGuard::is_recorded(uint64_t peer, uint64_t channel_hash) const {
  std::lock_guard lock(mu_);
  return granted_.contains(Pair{peer, channel_hash});
}

// Hands out a copy, so that the chain can be checked without holding mu_.
std::optional<SubscriberToken> ChannelGuard::stored_token(uint64_t peer, uint64_t channel_hash) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(Pair{peer, channel_hash});
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

size_t ChannelGuard::stored_token_count() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

bool ChannelGuard::is_granted(uint64_t peer, const wire::ChannelName& channel,
                              const std::optional<ResolvedChannel>& resolved) {
  // A hidden channel only refuses this publish. The grant and chain stay, and the peer is served
  // again once the channel is visible to it.
  if (resolved && !visible(resolved->config, peer, channel.hash())) return false;
  if (!is_recorded(peer, channel.hash())) return false;
  if (!resolved || !resolved->config.token_enforced()) return true;
  const auto entity = known_entity(peer);
  auto stored = stored_token(peer, channel.hash());
  bool ok = false;
  if (entity && stored && !resolved->config.token_roots.empty()) {
    // Signatures are checked until they have passed once, but the dates, scope and roots are
    // tested on each call, so a stored chain still expires.
    ok = check_token_chain(stored->chain, identity::scope::kSubscribe, stored->checked_hash, *entity,
                           resolved->config.token_roots, check_settings(!stored->verified)) == kTokenOk;
    if (ok && !stored->verified) {
      std::lock_guard lock(mu_);
      // mu_ was free during the check and the entry may be gone, so it is looked up again instead
      // of being written blindly.
      if (auto it = tokens_.find(Pair{peer, channel.hash()}); it != tokens_.end()) it->second.verified = true;
    }
  }
  if (!ok) evict(peer, channel);
  return ok;
}

// Finds expired or otherwise failing chains without waiting for a publish. It visits proven peers
// only and returns the number of pairs evicted, or 0 without a registry or node.
size_t ChannelGuard::upkeep_pass() {
  auto registry = registry_.load();
  auto node = node_.lock();
  if (!registry || !node) return 0;
  size_t dropped = 0;
  for (uint64_t peer : node->proofs().proven_peers()) {
    const auto entity = node->sessions().peer_entity(peer);
    if (!entity) continue;
    auto channels = roster_->channels_of(peer);
    if (!channels) continue;
    for (const auto& channel : channels->list()) {
      auto resolved = registry->lookup(channel.str());
      // Channels that resolve to nothing or need no token are left subscribed.
      if (!resolved || !resolved->config.token_enforced()) continue;
      auto stored = stored_token(peer, channel.hash());
      // The full check the subscription passed: subscribe scope on the hash
      // it was checked against (the channel's own, or its queue group's on
      // a token-gated group), rooted in the channel's roots, signatures
      // verified.
      const bool ok = stored && !resolved->config.token_roots.empty() &&
                      check_token_chain(stored->chain, identity::scope::kSubscribe, stored->checked_hash,
                                        identity::EntityId(*entity), resolved->config.token_roots,
                                        check_settings(true)) == kTokenOk;
      if (ok) continue;
      evict(peer, channel);
      ++dropped;
    }
  }
  return dropped;
}

void ChannelGuard::store_token_for_testing(uint64_t peer, uint64_t channel_hash, SubscriberToken token) {
  std::lock_guard lock(mu_);
  tokens_.insert_or_assign(Pair{peer, channel_hash}, std::move(token));
}

// Held chains are kept apart from subscriber tokens, keyed by channel hash alone, so a later chain
// replaces the earlier one and evictions do not touch them.
void ChannelGuard::hold_publish_chain(uint64_t channel_hash, std::vector<identity::PermissionToken> chain) {
  std::lock_guard lock(mu_);
  held_chains_[channel_hash] = std::move(chain);
}

std::optional<std::vector<identity::PermissionToken>> ChannelGuard::held_publish_chain(uint64_t channel_hash) const {
  std::lock_guard lock(mu_);
  auto it = held_chains_.find(channel_hash);
  if (it == held_chains_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orv::mesh
