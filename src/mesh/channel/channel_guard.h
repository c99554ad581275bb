// The publishing node's side of channel access: the subscribe policy the
// membership handler consults, the record of authorized (peer, channel)
// pairs, the token chains subscribers presented, the publish-time re-check
// of each subscriber and the periodic upkeep pass that drops subscriptions
// whose tokens no longer hold.
//
// Without a registry every Subscribe is refused as unauthorized unless the
// host chose the permissive policy; registering the first channel installs
// the registry.
//
// Node facts (sessions, proven identities, subnets) come in through the weak
// node reference and two replaceable lookups; nothing here waits, and each
// table is guarded by its own short lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "common/clock.h"
#include "identity/token_cache.h"
#include "mesh/channel/channel_access.h"
#include "wire/channel_roster.h"
#include "wire/membership_handler.h"

namespace orv::mesh {

class MeshNode;

struct SubscriberToken {
  std::vector<identity::PermissionToken> chain;
  uint64_t checked_hash = 0;  // the channel hash, or the group hash of a token-gated group
  bool verified = false;      // passed one full check since it was stored
};

class ChannelGuard final : public wire::SubscribePolicy {
 public:
  ChannelGuard(std::weak_ptr<MeshNode> node, std::shared_ptr<wire::ChannelRoster> roster,
               std::shared_ptr<const Clock> clock);

  // ---- configuration ----
  std::shared_ptr<ChannelConfigRegistry> registry() const { return registry_.load(); }
  // The registry, installed on first use.
  ChannelConfigRegistry& ensure_registry();
  void set_permissive(bool on) { permissive_.store(on, std::memory_order_release); }
  bool permissive() const { return permissive_.load(std::memory_order_acquire); }
  identity::TokenCache& token_cache() { return token_cache_; }
  // The token chains this node presents when it publishes, by channel hash;
  // a stored chain comes before any cached token.
  void hold_publish_chain(uint64_t channel_hash, std::vector<identity::PermissionToken> chain);
  std::optional<std::vector<identity::PermissionToken>> held_publish_chain(uint64_t channel_hash) const;
  // Peer -> its subnet id when known; peer -> the capability set it
  // announced; channel hash -> the subnets the channel is exported to.
  using SubnetLookup = std::function<std::optional<uint32_t>(uint64_t)>;
  using CapabilityLookup = std::function<behavior::CapabilitySet(uint64_t)>;
  using ExportLookup = std::function<std::optional<std::vector<uint32_t>>(uint64_t)>;
  void set_lookups(SubnetLookup subnets, CapabilityLookup caps, ExportLookup exports);

  // ---- membership ----
  std::optional<wire::AckReason> authorize(uint64_t peer, const wire::SubscribeMsg& msg) override;
  void on_accepted(uint64_t peer, const wire::SubscribeMsg& msg) override;
  void on_unsubscribed(uint64_t peer, const wire::ChannelName& channel) override;

  // ---- publish and upkeep ----
  // Whether `peer` still gets events of `channel`: visibility, the granted
  // record and, on token channels, its stored chain. A lapsed chain also
  // drops the subscription.
  bool is_granted(uint64_t peer, const wire::ChannelName& channel, const std::optional<ResolvedChannel>& resolved);
  // One upkeep pass over every proven peer's subscriptions; the number of
  // subscriptions dropped.
  size_t upkeep_pass();
  // Drops (peer, channel) everywhere: record, roster, stored chain.
  void evict(uint64_t peer, const wire::ChannelName& channel);

  // A failed peer: every token chain it presented goes, whichever channel
  // it was for; how many.
  size_t forget_peer_tokens(uint64_t peer);
  // The same, handing the chains over (channel hash, chain), and putting
  // such chains back.
  std::vector<std::pair<uint64_t, SubscriberToken>> take_peer_tokens(uint64_t peer);
  void restore_peer_tokens(uint64_t peer, std::vector<std::pair<uint64_t, SubscriberToken>> tokens);

  bool is_recorded(uint64_t peer, uint64_t channel_hash) const;
  // Files a chain as if the subscribe had presented it: lets a test give
  // the upkeep pass a chain the subscribe check would have refused.
  void store_token_for_testing(uint64_t peer, uint64_t channel_hash, SubscriberToken token);
  std::optional<SubscriberToken> stored_token(uint64_t peer, uint64_t channel_hash) const;
  size_t stored_token_count() const;
  TokenCheckSettings check_settings(bool verify) const;
  // The peer's entity id when its identity is proven on its current session.
  std::optional<identity::EntityId> established_identity(uint64_t peer) const;
  // The entity id the node knows for the peer, on whichever session it was
  // proven: what a publish re-checks a stored chain against.
  std::optional<identity::EntityId> known_entity(uint64_t peer) const;
  bool visible(const ChannelConfig& config, uint64_t peer, uint64_t channel_hash) const;

 private:
  using Pair = std::pair<uint64_t, uint64_t>;  // peer, channel hash
  bool origin_allows(const ResolvedChannel& resolved, const wire::ChannelName& channel, uint64_t peer) const;
  std::optional<uint32_t> subnet_of(uint64_t peer) const;

  std::weak_ptr<MeshNode> node_;
  std::shared_ptr<wire::ChannelRoster> roster_;
  std::shared_ptr<const Clock> clock_;
  AtomicSharedPtr<ChannelConfigRegistry> registry_;
  std::mutex registry_mu_;  // installs the registry once
  std::atomic<bool> permissive_{false};
  identity::TokenCache token_cache_;

  mutable std::mutex lookups_mu_;
  SubnetLookup subnets_;
  CapabilityLookup caps_;
  ExportLookup exports_;

  mutable std::mutex mu_;
  std::set<Pair> granted_;
  std::map<Pair, SubscriberToken> tokens_;
  std::map<uint64_t, std::vector<identity::PermissionToken>> held_chains_;
  std::atomic<uint64_t> revocations_{0};
};

}  // namespace orv::mesh
