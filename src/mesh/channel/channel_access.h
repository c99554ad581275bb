// Channel configuration and the access rules built on it: the record a
// publishing node keeps per registered channel (or name prefix), the
// registry that resolves a name to it (exact name first, then the longest
// registered prefix), the permission-token chain check, and the two
// subscribe predicates the membership side applies.
//
// Everything here is free of the node: callers pass capability sets,
// chains, issuer-generation floors and the clock skew. The registry is safe
// for concurrent use; a lookup hands out a private copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "behavior/capability_filter.h"
#include "identity/permission_token.h"
#include "wire/channel_name.h"

namespace orv::mesh {

enum class ChannelVisibility : uint8_t { SubnetLocal = 0, ParentVisible = 1, Exported = 2, Global = 3 };
// "subnet-local", "parent-visible", "exported", "global"; nothing for any other text.
std::optional<ChannelVisibility> parse_channel_visibility(std::string_view text);

// Values from 2 up all behave as TokenRequired.
enum class QueueGroupPolicy : uint8_t { Open = 0, Denied = 1, TokenRequired = 2 };

struct ChannelConfig {
  wire::ChannelName name{std::string_view("x")};
  ChannelVisibility visibility = ChannelVisibility::Global;
  bool reliable = false;
  bool require_token = false;
  std::vector<identity::EntityId> token_roots;
  uint8_t priority = 0;
  std::optional<uint32_t> max_rate_pps;
  std::optional<behavior::CapabilityFilter> publish_caps;
  std::optional<behavior::CapabilityFilter> subscribe_caps;
  bool origin_scoped = false;
  QueueGroupPolicy queue_group_policy = QueueGroupPolicy::Open;

  // A token chain is asked for (to publish or to subscribe).
  bool token_enforced() const { return require_token || !token_roots.empty(); }
  // Nothing to check at all: no filters and no tokens.
  bool is_open() const { return !publish_caps && !subscribe_caps && !token_enforced(); }
};

// What a resolved lookup found: the record, and the prefix it came from
// when it was not an exact registration.
struct ResolvedChannel {
  ChannelConfig config;
  std::optional<std::string> prefix;
};

class ChannelConfigRegistry {
 public:
  // Both replace an entry under the same key.
  void register_exact(ChannelConfig config);
  void register_prefix(std::string prefix, ChannelConfig config);
  std::optional<ResolvedChannel> lookup(std::string_view name) const;
  std::optional<std::string> longest_prefix(std::string_view name) const;
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ChannelConfig, std::less<>> exact_;
  std::map<std::string, ChannelConfig, std::less<>> prefixes_;
};

// Issuer -> lowest accepted issuer generation (0 for an issuer without one).
using GenerationFloors = std::function<uint32_t(const identity::EntityId&)>;

struct TokenCheckSettings {
  GenerationFloors floors;  // empty: every floor is 0
  uint64_t skew_secs = 0;
  uint64_t now_secs = 0;    // wall clock, whole Unix seconds
  bool verify_signatures = true;
};

// The one-byte verdict of a chain check: kTokenOk, or the index of the
// failing token error kind.
inline constexpr uint8_t kTokenOk = 0xFF;
uint8_t check_token_chain(std::span<const identity::PermissionToken> chain, uint32_t required_scope,
                          uint64_t channel_hash, const identity::EntityId& presenter,
                          std::span<const identity::EntityId> roots, const TokenCheckSettings& settings);

// The hash a queue-group token is scoped to: XXH3-64 of "{channel}#{group}".
uint64_t queue_group_hash(std::string_view channel, std::string_view group);

bool authorize_subscribe(const ChannelConfig& config, const behavior::CapabilitySet& caps,
                         const identity::EntityId& subscriber, uint64_t channel_hash,
                         const std::vector<identity::PermissionToken>* chain, const TokenCheckSettings& settings);
bool authorize_queue_group(const ChannelConfig& config, const identity::EntityId& subscriber, std::string_view channel,
                           std::string_view group, const std::vector<identity::PermissionToken>* chain,
                           const TokenCheckSettings& settings);

}  // namespace orv::mesh
