/*
 * Issues, decodes and verifies chains of permission tokens that lead from a root key to the
 * presenter of a gateway delegation. The factories check only the shape of a chain; signatures,
 * times, revocation and scope are judged in verify, which must therefore run before a chain is
 * relied on. Verification first ties both ends to the expected identities, then checks each link
 * alone, then each neighbouring pair, and finally the presenter's own revocation floor.
 */
#include "identity/delegation_chain.h"

#include "common/hash.h"
#include "identity/token_chain.h"

namespace orv::identity {
namespace {

// Clamps at the maximum: an expiry of UINT64_MAX plus a skew of 60 stays there, where plain
// addition would wrap to 59 and look long expired.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// Clamps at zero: a start of 30 minus a skew of 60 gives 0 and not a huge number.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }
TokenError err(TokenErrorKind k) { return make_token_error(k); }

}  // namespace

uint64_t gateway_delegation_channel_hash() noexcept {
  // Computed on the first call and kept; initialisation of a local static is thread-safe.
  static const uint64_t h = hash::xxh3_64(hash::as_bytes(kGatewayDelegationChannel));
  return h;
}

Result<PermissionToken, TokenError> issue_gateway_delegation(const EntityKeypair& root, uint32_t issuer_generation,
                                                             const EntityId& subject, uint64_t ttl_secs,
                                                             uint8_t delegation_depth, uint64_t now_secs) {
  return issue_token(root, issuer_generation, subject, kGatewayDelegationScope, gateway_delegation_channel_hash(),
                     ttl_secs, delegation_depth, now_secs);
}

Result<DelegationChain, TokenError> DelegationChain::from_bytes(std::span<const uint8_t> bytes) {
  auto links = decode_chain(bytes);
  if (!links) return fail(links.error());
  return DelegationChain(std::move(*links));
}

Result<DelegationChain, TokenError> DelegationChain::from_links(std::vector<PermissionToken> links) {
  // Keeps the length between 1 and kMaxChainLinks, which to_bytes relies on when it encodes
  // without checking for an error.
  if (links.empty() || links.size() > kMaxChainLinks) return fail(err(TokenErrorKind::InvalidFormat));
  return DelegationChain(std::move(links));
}

Result<DelegationChain, TokenError> DelegationChain::issue_gateway_grant(const EntityKeypair& root,
                                                                         uint32_t issuer_generation,
                                                                         const EntityId& subject, uint64_t ttl_secs,
                                                                         uint8_t delegation_depth, uint64_t now_secs) {
  auto link = issue_gateway_delegation(root, issuer_generation, subject, ttl_secs, delegation_depth, now_secs);
  if (!link) return fail(link.error());
  return DelegationChain({*link});
}

std::vector<uint8_t> DelegationChain::to_bytes() const {
  // At most 8 links: the count always fits.
  return *encode_chain(links_);
}

Result<void, TokenError> DelegationChain::verify(const EntityId& presenter, const EntityId& root,
                                                 const IssuerRevocations* floors, uint64_t skew_secs,
                                                 uint64_t now_secs) const {
  // Must come first, because front and back are undefined on an empty vector.
  if (links_.empty()) return fail(err(TokenErrorKind::InvalidFormat));
  // The chain has to start at the expected root and end at the key that presents it, so a chain
  // issued to someone else is refused.
  if (links_.front().issuer != root || links_.back().subject != presenter) {
    return fail(err(TokenErrorKind::NotAuthorized));
  }
  const uint64_t channel = gateway_delegation_channel_hash();
  for (const PermissionToken& link : links_) {
    // Tested before times and scope, so a link with a bad signature reports InvalidSignature
    // whatever else is wrong with it.
    if (!link.verify_signature()) return fail(err(TokenErrorKind::InvalidSignature));
    // With not_before 1000 and skew 60, the link is accepted from 940 on.
    if (now_secs < sat_sub(link.not_before, skew_secs)) return fail(err(TokenErrorKind::NotYetValid));
    // The end is exclusive: with not_after 2000 and skew 60, 2059 still passes and 2060 is
    // expired.
    if (now_secs >= sat_add(link.not_after, skew_secs)) return fail(err(TokenErrorKind::Expired));
    if (sat_sub(link.not_after, link.not_before) > kMaxTokenTtlSecs) return fail(err(TokenErrorKind::TtlTooLong));
    // A generation equal to the floor still passes. A null floors pointer skips revocation checks
    // altogether.
    if (floors != nullptr && link.issuer_generation < floors->floor(link.issuer)) {
      return fail(err(TokenErrorKind::Revoked));
    }
    if (!(link.scope & scope::kSubscribe)) return fail(err(TokenErrorKind::NotAuthorized));
    // A wildcard link is valid for any channel, so its hash is not compared; it still needs the
    // subscribe bit above.
    if (!(link.scope & scope::kWildcard) && link.channel_hash != channel) {
      return fail(err(TokenErrorKind::NotAuthorized));
    }
  }
  // Starts at the second link, so a chain of one has no pairs to check.
  for (size_t i = 1; i < links_.size(); ++i) {
    const PermissionToken& parent = links_[i - 1];
    const PermissionToken& child = links_[i];
    if (parent.subject != child.issuer) return fail(err(TokenErrorKind::NotAuthorized));
    // Asked of the parent only, so the last link needs no delegate bit.
    if (!(parent.scope & scope::kDelegate)) return fail(err(TokenErrorKind::DelegationNotAllowed));
    // Depth must fall at each step, for example 2, 1, 0. A parent at depth 0 can therefore have no
    // child.
    if (child.delegation_depth >= parent.delegation_depth) return fail(err(TokenErrorKind::NotAuthorized));
    // Compared without skew: a child's validity must lie within its parent's, and equal bounds are
    // allowed.
    if (child.not_before < parent.not_before || child.not_after > parent.not_after) {
      return fail(err(TokenErrorKind::NotAuthorized));
    }
  }
  // A floor on the leaf's own key means the device itself was revoked.
  if (floors != nullptr && floors->floor(presenter) >= 1) return fail(err(TokenErrorKind::Revoked));
  return {};
}

// Returns the enumerator's own spelling; a new kind needs a case here, or it ends in bug.
std::string_view token_error_variant_name(TokenErrorKind kind) {
  switch (kind) {
    case TokenErrorKind::InvalidSignature: return "InvalidSignature";
    case TokenErrorKind::NotYetValid: return "NotYetValid";
    case TokenErrorKind::Expired: return "Expired";
    case TokenErrorKind::DelegationExhausted: return "DelegationExhausted";
    case TokenErrorKind::DelegationNotAllowed: return "DelegationNotAllowed";
    case TokenErrorKind::NotAuthorized: return "NotAuthorized";
    case TokenErrorKind::Revoked: return "Revoked";
    case TokenErrorKind::InvalidFormat: return "InvalidFormat";
    case TokenErrorKind::ReadOnly: return "ReadOnly";
    case TokenErrorKind::ZeroTtl: return "ZeroTtl";
    case TokenErrorKind::TtlTooLong: return "TtlTooLong";
  }
  bug("unknown TokenErrorKind");
}

}  // namespace orv::identity
