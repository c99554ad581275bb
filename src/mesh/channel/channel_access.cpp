// Registry resolution and the chain and subscribe checks. The chain check's
// order matters to callers: per-link tests for every link come before the
// pairwise delegation tests, so an expired child reports expiry rather
// than a delegation fault.
#include "mesh/channel/channel_access.h"

#include <limits>

#include "common/hash.h"

namespace orv::mesh {

using identity::PermissionToken;
using identity::TokenErrorKind;

// The match is exact and case-sensitive: "Global" gives nothing.
std::optional<ChannelVisibility> parse_channel_visibility(std::string_view text) {
  if (text == "subnet-local") return ChannelVisibility::SubnetLocal;
  if (text == "parent-visible") return ChannelVisibility::ParentVisible;
  if (text == "exported") return ChannelVisibility::Exported;
  if (text == "global") return ChannelVisibility::Global;
  return std::nullopt;
}

void ChannelConfigRegistry::register_exact(ChannelConfig config) {
  std::unique_lock lock(mu_);
  // The key is copied out before the config it comes from is moved into the map.
  std::string key(config.name.str());
  exact_.insert_or_assign(std::move(key), std::move(config));
}

void ChannelConfigRegistry::register_prefix(std::string prefix, ChannelConfig config) {
  std::unique_lock lock(mu_);
  prefixes_.insert_or_assign(std::move(prefix), std::move(config));
}

// Compares plain characters, with no notion of separators: with "a/" and "a/b" registered, "a/bc"
// resolves to "a/b". An empty prefix matches every name. Ties cannot occur, since two prefixes of
// one name with equal length are the same key.
std::optional<std::string> ChannelConfigRegistry::longest_prefix(std::string_view name) const {
  std::shared_lock lock(mu_);
  const std::string* best = nullptr;
  for (const auto& [key, _] : prefixes_) {
    if (key.size() <= name.size() && name.starts_with(key) && (best == nullptr || key.size() > best->size()))
      best = &key;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<ResolvedChannel> ChannelConfigRegistry::lookup(std::string_view name) const {
  {
    // The lock ends with this block because longest_prefix takes mu_ itself, and one thread must
    // not lock a shared_mutex twice.
    std::shared_lock lock(mu_);
    if (auto it = exact_.find(name); it != exact_.end()) return ResolvedChannel{it->second, std::nullopt};
  }
  auto prefix = longest_prefix(name);
  if (!prefix) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = prefixes_.find(*prefix);
  if (it == prefixes_.end()) return std::nullopt;
  return ResolvedChannel{it->second, std::move(prefix)};
}

// A text registered both as a name and as a prefix counts twice.
size_t ChannelConfigRegistry::size() const {
  std::shared_lock lock(mu_);
  return exact_.size() + prefixes_.size();
}

namespace {

uint8_t verdict(TokenErrorKind kind) { return uint8_t(kind); }

// Both helpers clamp instead of wrapping: a start of 30 less a skew of 60 gives 0, and an expiry
// near the maximum plus the skew stays at the maximum. A wrapped sum would make a long-lived token
// look expired.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// The chain runs from the link issued by a root to the link whose subject is the presenter. The
// first failing test decides the verdict, so moving a test changes what callers see.
uint8_t check_token_chain(std::span<const PermissionToken> chain, uint32_t required_scope, uint64_t channel_hash,
                          const identity::EntityId& presenter, std::span<const identity::EntityId> roots,
                          const TokenCheckSettings& s) {
  if (chain.empty()) return verdict(TokenErrorKind::InvalidFormat);
  bool rooted = false;
  for (const auto& r : roots) rooted = rooted || r == chain.front().issuer;
  if (!rooted) return verdict(TokenErrorKind::NotAuthorized);
  if (!(chain.back().subject == presenter)) return verdict(TokenErrorKind::NotAuthorized);
  for (const auto& link : chain) {
    if (s.verify_signatures && !link.verify_signature()) return verdict(TokenErrorKind::InvalidSignature);
    if (s.now_secs < sat_sub(link.not_before, s.skew_secs)) return verdict(TokenErrorKind::NotYetValid);
    // The expiry second itself is already too late: with not_after 940 and a skew of 60, the link
    // passes at 999 and fails at 1000.
    if (s.now_secs >= sat_add(link.not_after, s.skew_secs)) return verdict(TokenErrorKind::Expired);
    // The lifetime is measured without the skew. A link that ends before it starts counts as 0
    // here.
    if (sat_sub(link.not_after, link.not_before) > identity::kMaxTokenTtlSecs) return verdict(TokenErrorKind::TtlTooLong);
    const uint32_t floor = s.floors ? s.floors(link.issuer) : 0;
    if (link.issuer_generation < floor) return verdict(TokenErrorKind::Revoked);
    // Nonzero when a required bit is missing: required 0b101 against scope 0b100 leaves 0b001.
    // Each link must carry the whole required scope, not just the last.
    if (required_scope & ~link.scope) return verdict(TokenErrorKind::NotAuthorized);
    // A wildcard link fits any channel; the others must name exactly the hash asked for.
    if (!(link.scope & identity::scope::kWildcard) && link.channel_hash != channel_hash)
      return verdict(TokenErrorKind::NotAuthorized);
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    const auto& parent = chain[i - 1];
    const auto& child = chain[i];
    if (!(parent.subject == child.issuer)) return verdict(TokenErrorKind::NotAuthorized);
    if (!(parent.scope & identity::scope::kDelegate)) return verdict(TokenErrorKind::DelegationNotAllowed);
    // Depth must fall strictly at each step, so a parent with depth 0 can have no child even with
    // the delegate bit set.
    if (child.delegation_depth >= parent.delegation_depth) return verdict(TokenErrorKind::NotAuthorized);
    // A child's validity window must lie within its parent's; equal bounds are allowed.
    if (child.not_before < parent.not_before || child.not_after > parent.not_after)
      return verdict(TokenErrorKind::NotAuthorized);
  }
  return kTokenOk;
}

// Channel "jobs" with group "a" hashes "jobs#a", so a token for the channel alone does not match
// the group.
uint64_t queue_group_hash(std::string_view channel, std::string_view group) {
  std::string joined;
  joined.reserve(channel.size() + 1 + group.size());
  joined.append(channel).push_back('#');
  joined.append(group);
  return hash::xxh3_64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
}

bool authorize_subscribe(const ChannelConfig& config, const behavior::CapabilitySet& caps,
                         const identity::EntityId& subscriber, uint64_t channel_hash,
                         const std::vector<PermissionToken>* chain, const TokenCheckSettings& settings) {
  // Capabilities are tested even when no token is needed. A token-enforced channel without roots
  // refuses everyone, because no chain could be rooted.
  if (config.subscribe_caps && !config.subscribe_caps->matches(caps)) return false;
  if (!config.token_enforced()) return true;
  if (chain == nullptr || config.token_roots.empty()) return false;
  return check_token_chain(*chain, identity::scope::kSubscribe, channel_hash, subscriber, config.token_roots,
                           settings) == kTokenOk;
}

// The group policy alone decides whether a chain is needed, whatever the channel's own token
// setting. The roots are still the channel's. Capabilities are not looked at here, so the caller
// tests them.
bool authorize_queue_group(const ChannelConfig& config, const identity::EntityId& subscriber, std::string_view channel,
                           std::string_view group, const std::vector<PermissionToken>* chain,
                           const TokenCheckSettings& settings) {
  if (config.queue_group_policy == QueueGroupPolicy::Open) return true;
  if (config.queue_group_policy == QueueGroupPolicy::Denied) return false;
  if (chain == nullptr || config.token_roots.empty()) return false;
  return check_token_chain(*chain, identity::scope::kSubscribe, queue_group_hash(channel, group), subscriber,
                           config.token_roots, settings) == kTokenOk;
}

}  // namespace orv::mesh
