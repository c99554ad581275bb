// Provisioning a running node's subnet state: its protected boundary
// inventory, control facts from the host, and its own gateway credential
// sets. Each operation either yields a complete new state, which the node
// swaps in whole, or a SubnetError (shown "subnet:<kind>") with nothing
// changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "subnet/authority.h"
#include "subnet/credential_set.h"
#include "subnet/floor_state.h"
#include "subnet/subnet_error.h"
#include "subnet/subnet_id.h"

namespace orv::subnet {

struct BoundaryInventory {
  Key32 authority{};
  uint32_t topology_epoch = 0;
  std::vector<SubnetId> paths;  // sorted, distinct
};

// Levels must each lie in 0..255 (invalid_path_level, first bad one in list
// order); the authority is exactly 64 hex digits of either case
// (invalid_id_hex); a boundary of more than four levels is path_too_deep.
Result<BoundaryInventory, SubnetError> declare_boundaries(std::string_view authority_hex, uint32_t topology_epoch,
                                                          std::span<const std::vector<int64_t>> boundaries);

// One path level from a host integer: 0..255 or invalid_path_level.
Result<uint8_t, SubnetError> path_level(int64_t level);
// Up to four levels packed into a path (path_too_deep beyond).
Result<SubnetId, SubnetError> pack_path(std::span<const uint8_t> levels);
// 64 hex digits of either case into 32 bytes (invalid_id_hex).
Result<Key32, SubnetError> decode_id_hex(std::string_view text);

struct GatewayContext {
  SubnetId path;
  uint8_t rights = 0;
  uint64_t expires_at = 0;
};

struct GatewayCredentialState {
  Key32 authority{};
  uint32_t topology_epoch = 0;
  std::vector<GatewayContext> contexts;  // sorted by path, at most 32
  uint64_t earliest_expiry = 0;
  std::vector<VerifiedCredential> credentials;
};

inline constexpr size_t kMaxGatewayContexts = 32;

// Decodes every set first (one bad set changes nothing); an empty list
// clears the state (none). Each set must name this node as subject, verify
// against the authority of the first set, and fit the node's own path.
Result<std::optional<GatewayCredentialState>, SubnetError> install_gateway_credentials(
    std::span<const std::vector<uint8_t>> sets, std::span<const SubnetAuthority> authorities, const Key32& node_entity,
    uint32_t topology_epoch, SubnetId node_path, const SubnetFloorState& floors, uint64_t now);

}  // namespace orv::subnet
