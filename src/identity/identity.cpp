/*
 * Ties a shared keypair and an issuer generation to a token cache, and forwards token work to
 * them. Issuing passes the keypair, the generation and the current time to the free function,
 * while received tokens are decoded and verified before they reach the cache. The generation never
 * changes in place: moving forward builds another Identity.
 */
#include "identity/identity.h"

#include <string>
#include <limits>

namespace orv::identity {

std::string_view identity_state_error_kind_name(IdentityStateErrorKind kind) {
  switch (kind) {
    case IdentityStateErrorKind::GenerationWentBackwards: return "generation_went_backwards";
    case IdentityStateErrorKind::GenerationExhausted: return "generation_exhausted";
  }
  bug("unknown IdentityStateErrorKind");
}

IdentityStateError generation_went_backwards(uint32_t current, uint64_t asked) {
  return {IdentityStateErrorKind::GenerationWentBackwards,
          "issuer generation may only move forward: at " + std::to_string(current) + ", asked for " +
              std::to_string(asked)};
}

IdentityStateError generation_exhausted() {
  return {IdentityStateErrorKind::GenerationExhausted,
          "issuer generation is exhausted at u32::MAX; rotate the identity key instead"};
}

// cache_ is built from the member clock_, since the parameter has been moved from by then. This
// needs clock_ to stay declared before cache_.
Identity::Identity(std::shared_ptr<const EntityKeypair> keypair, uint32_t generation,
                   std::shared_ptr<const Clock> clock)
    : keypair_(std::move(keypair)),
      generation_(generation),
      clock_(std::move(clock)),
      cache_(std::make_shared<TokenCache>(clock_)) {
  if (!keypair_) bug("Identity needs a keypair");
}

Identity Identity::generate() {
  return Identity(std::make_shared<const EntityKeypair>(EntityKeypair::generate()), 0);
}

Identity Identity::from_seed(std::span<const uint8_t, 32> seed) {
  return Identity(std::make_shared<const EntityKeypair>(EntityKeypair::from_seed(seed)), 0);
}

// At generation 5, asking for 4 is refused, 5 and 4294967295 are accepted, and 4294967296 is
// exhausted. The range check must come before the cast, which would turn that last value into 0.
Result<Identity, IdentityStateError> Identity::at_generation(uint64_t next) const {
  if (next < generation_) return fail(generation_went_backwards(generation_, next));
  if (next > std::numeric_limits<uint32_t>::max()) return fail(generation_exhausted());
  return Identity(keypair_, static_cast<uint32_t>(next), clock_);
}

Result<PermissionToken, TokenError> Identity::issue_token(const EntityId& subject, uint32_t scope,
                                                          uint64_t channel_hash, uint64_t ttl_secs,
                                                          uint8_t delegation_depth) const {
  // The qualifier is needed because the member hides the free function of the same name. Integer
  // division drops the fraction: 1,999,999,999 ns counts as second 1.
  return identity::issue_token(*keypair_, generation_, subject, scope, channel_hash, ttl_secs, delegation_depth,
                               clock_->wall_ns() / 1'000'000'000ULL);
}

// Const because only the cache behind the pointer changes. Copies of an Identity share that cache,
// so a token installed through one is found through the others.
Result<void, TokenError> Identity::install_token(std::span<const uint8_t> token_bytes) const {
  auto token = PermissionToken::from_bytes(token_bytes);
  if (!token) return fail(token.error());
  if (!token->verify_signature()) return fail(make_token_error(TokenErrorKind::InvalidSignature));
  cache_->install(*token);
  return {};
}

std::optional<PermissionToken> Identity::lookup_token(const EntityId& subject, uint64_t channel_hash) const {
  return cache_->lookup(subject, channel_hash);
}

}  // namespace orv::identity
