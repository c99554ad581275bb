// A delegation chain: 1 to 8 permission tokens from a mesh root down to a
// leaf identity, every link scoped to the gateway delegation channel. The
// operator hands a device a one-link root -> device chain when it enrolls;
// a gateway extends it to the agents acting for that device.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "identity/issuer_revocations.h"
#include "identity/permission_token.h"

namespace orv::identity {

// The channel every delegation token names.
inline constexpr std::string_view kGatewayDelegationChannel = "orv.mcp.capability-invoke";
// XXH3-64 of the channel name.
uint64_t gateway_delegation_channel_hash() noexcept;
// Subscribe plus delegate.
inline constexpr uint32_t kGatewayDelegationScope = scope::kSubscribe | scope::kDelegate;

// A root -> subject token on the gateway delegation channel, valid
// [now, now + ttl).
Result<PermissionToken, TokenError> issue_gateway_delegation(const EntityKeypair& root, uint32_t issuer_generation,
                                                             const EntityId& subject, uint64_t ttl_secs,
                                                             uint8_t delegation_depth, uint64_t now_secs);

class DelegationChain {
 public:
  // One count byte (1..8), then 169 bytes per link, nothing after. Any
  // other shape is InvalidFormat. Links are not verified here.
  static Result<DelegationChain, TokenError> from_bytes(std::span<const uint8_t> bytes);
  // 1 to 8 links, else InvalidFormat.
  static Result<DelegationChain, TokenError> from_links(std::vector<PermissionToken> links);
  // A one-link root -> subject chain (issue_gateway_delegation).
  static Result<DelegationChain, TokenError> issue_gateway_grant(const EntityKeypair& root, uint32_t issuer_generation,
                                                                 const EntityId& subject, uint64_t ttl_secs,
                                                                 uint8_t delegation_depth, uint64_t now_secs);

  std::vector<uint8_t> to_bytes() const;
  const std::vector<PermissionToken>& links() const noexcept { return links_; }
  // The first link's issuer.
  const EntityId& root() const noexcept { return links_.front().issuer; }
  // The last link's subject.
  const EntityId& leaf() const noexcept { return links_.back().subject; }
  // The last link's validity end.
  uint64_t expires_at() const noexcept { return links_.back().not_after; }

  // The chain check on the gateway delegation channel: rooted at `root`,
  // ending at `presenter`, every link signed, inside its window (widened by
  // `skew_secs`), at or above its issuer's floor, holding subscribe on the
  // channel; parents delegate to their children with a smaller depth and a
  // window that contains the child's. A leaf whose own key carries a floor
  // is revoked too, so revoking a device cuts off its grant at once.
  // `floors` may be null (no floors).
  Result<void, TokenError> verify(const EntityId& presenter, const EntityId& root, const IssuerRevocations* floors,
                                  uint64_t skew_secs, uint64_t now_secs) const;
  Result<void, TokenError> verify_gateway(const EntityId& presenter, const EntityId& root,
                                          const IssuerRevocations* floors, uint64_t skew_secs,
                                          uint64_t now_secs) const {
    return verify(presenter, root, floors, skew_secs, now_secs);
  }

  friend bool operator==(const DelegationChain&, const DelegationChain&) = default;

 private:
  explicit DelegationChain(std::vector<PermissionToken> links) : links_(std::move(links)) {}
  std::vector<PermissionToken> links_;
};

// The kind's own name as the chain checks report it: "InvalidSignature",
// "NotAuthorized", "Revoked", ...
std::string_view token_error_variant_name(TokenErrorKind kind);

}  // namespace orv::identity
