/*
 * Checks and converts host input into complete subnet state: a boundary inventory, or the gateway
 * state built from a node's credential sets. Results are built in local values and returned only
 * when every check has passed, so an error leaves the caller nothing half made. Installing
 * credentials runs in passes: decode the sets, verify each against the first one's authority, then
 * merge them by path. The order of the checks decides which error a caller sees when several
 * apply.
 */
#include "subnet/provisioning.h"

#include <algorithm>
#include <map>

#include "common/hex.h"

namespace orv::subnet {

Result<uint8_t, SubnetError> path_level(int64_t level) {
  // The range check must come before the cast, which would turn 256 into 0 and -1 into 255.
  if (level < 0 || level > 255) return fail(SubnetError::invalid_path_level);
  return static_cast<uint8_t>(level);
}

Result<SubnetId, SubnetError> pack_path(std::span<const uint8_t> levels) {
  auto id = SubnetId::from_levels(levels);
  if (!id) return fail(SubnetError::path_too_deep);
  return *id;
}

Result<Key32, SubnetError> decode_id_hex(std::string_view text) {
  Key32 out{};
  if (text.size() != 64 || !hex::decode_into(text, out)) return fail(SubnetError::invalid_id_hex);
  return out;
}

Result<BoundaryInventory, SubnetError> declare_boundaries(std::string_view authority_hex, uint32_t topology_epoch,
                                                          std::span<const std::vector<int64_t>> boundaries) {
  std::vector<std::vector<uint8_t>> levels;
  levels.reserve(boundaries.size());
  for (const auto& b : boundaries) {
    auto& out = levels.emplace_back();
    for (int64_t v : b) {
      auto level = path_level(v);
      if (!level) return fail(level.error());
      out.push_back(*level);
    }
  }
  // Decoded between the two passes over the levels: a bad level is reported before a bad
  // authority, and a bad authority before a path that is too deep.
  auto authority = decode_id_hex(authority_hex);
  if (!authority) return fail(authority.error());
  BoundaryInventory inv{*authority, topology_epoch, {}};
  for (const auto& l : levels) {
    auto path = pack_path(l);
    if (!path) return fail(path.error());
    inv.paths.push_back(*path);
  }
  // std::unique drops only adjacent duplicates, so the sort must come first: 2, 1, 2 becomes 1, 2.
  std::sort(inv.paths.begin(), inv.paths.end());
  inv.paths.erase(std::unique(inv.paths.begin(), inv.paths.end()), inv.paths.end());
  return inv;
}

Result<std::optional<GatewayCredentialState>, SubnetError> install_gateway_credentials(
    std::span<const std::vector<uint8_t>> sets, std::span<const SubnetAuthority> authorities, const Key32& node_entity,
    uint32_t epoch, SubnetId node_path, const SubnetFloorState& floors, uint64_t now) {
  std::vector<SubnetCredentialSet> decoded;
  decoded.reserve(sets.size());
  for (const auto& bytes : sets) {
    auto set = SubnetCredentialSet::decode(bytes);
    if (!set) return fail(set.error());
    decoded.push_back(std::move(*set));
  }
  if (decoded.empty()) return std::optional<GatewayCredentialState>();
  const SubnetAuthority* authority = find_authority(authorities, decoded.front().grant.authority);
  if (!authority) return fail(SubnetError::unknown_authority);

  GatewayCredentialState state;
  state.authority = authority->id;
  state.topology_epoch = epoch;
  for (const SubnetCredentialSet& set : decoded) {
    if (set.grant.subject != node_entity) return fail(SubnetError::wrong_subject);
    auto verified = set.verify(node_entity, *authority, epoch, floors, now);
    if (!verified) return fail(verified.error());
    SubnetId grant_path = verified->scope;
    if (!grant_path.is_global()) {
      // With right 1 the grant must cover the node's path, so a grant for 1.2.3 is refused at node
      // 1.2. Without it, a grant below the node fits too, and a global node takes any scope.
      bool fits = (verified->rights & 1) ? grant_path.contains(node_path)
                                         : node_path.is_global() || grant_path.contains(node_path) ||
                                               node_path.contains(grant_path);
      if (!fits) return fail(SubnetError::scope_not_ancestor);
    }
    state.credentials.push_back(*verified);
  }
  const SubnetCredentialSet& first = decoded.front();
  std::map<uint32_t, GatewayContext> contexts;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const SubnetCredentialSet& set = decoded[i];
    if (set.grant.authority != first.grant.authority) return fail(SubnetError::wrong_authority);
    if (set.grant.topology_epoch != first.grant.topology_epoch) return fail(SubnetError::mixed_gateway_epochs);
    // The loop above pushed one credential per set in order, so index i names the same set in both
    // lists.
    const VerifiedCredential& v = state.credentials[i];
    // Grants for one path merge into one context with the union of their rights and the earliest
    // expiry: rights 2 and 1 give 3. The ordered map also yields the contexts sorted by path
    // value.
    auto [it, fresh] = contexts.try_emplace(v.scope.value(), GatewayContext{v.scope, v.rights, v.not_after});
    if (!fresh) {
      it->second.rights |= v.rights;
      it->second.expires_at = std::min(it->second.expires_at, v.not_after);
    }
    // Counts distinct paths, so more than 32 sets are fine as long as they share paths.
    if (contexts.size() > kMaxGatewayContexts) return fail(SubnetError::too_many_gateway_contexts);
  }
  state.earliest_expiry = UINT64_MAX;
  for (auto& [path, ctx] : contexts) {
    state.contexts.push_back(ctx);
    state.earliest_expiry = std::min(state.earliest_expiry, ctx.expires_at);
  }
  return std::optional<GatewayCredentialState>(std::move(state));
}

}  // namespace orv::subnet
