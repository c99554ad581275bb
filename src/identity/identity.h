// An issuing identity as the faces hold it: a shared keypair, the issuer
// generation (credential epoch) written into the tokens it issues, and its
// own cache of received tokens.
//
// Rotation order for a host: build the identity at generation N, persist its
// state durably, distribute the verifier floor N, then issue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/clock.h"
#include "common/error.h"
#include "identity/entity_keypair.h"
#include "identity/permission_token.h"
#include "identity/token_cache.h"

namespace orv::identity {

enum class IdentityStateErrorKind { GenerationWentBackwards, GenerationExhausted };
using IdentityStateError = AreaError<IdentityStateErrorKind>;
// The kind as hosts see it: "generation_went_backwards", "generation_exhausted".
std::string_view identity_state_error_kind_name(IdentityStateErrorKind kind);
IdentityStateError generation_went_backwards(uint32_t current, uint64_t asked);
IdentityStateError generation_exhausted();

class Identity {
 public:
  Identity(std::shared_ptr<const EntityKeypair> keypair, uint32_t generation,
           std::shared_ptr<const Clock> clock = Clock::system());

  static Identity generate();
  static Identity from_seed(std::span<const uint8_t, 32> seed);

  const EntityKeypair& keypair() const noexcept { return *keypair_; }
  const std::shared_ptr<const EntityKeypair>& shared_keypair() const noexcept { return keypair_; }
  uint32_t issuer_generation() const noexcept { return generation_; }

  // A new identity with the same keypair at `next` and a new, empty cache.
  // `next` equal to the current generation is accepted (a persisted
  // generation re-applied after a restart). A 64-bit request lets a face
  // pass its argument unconverted: above u32 max is "exhausted".
  Result<Identity, IdentityStateError> at_generation(uint64_t next) const;

  Result<PermissionToken, TokenError> issue_token(const EntityId& subject, uint32_t scope, uint64_t channel_hash,
                                                  uint64_t ttl_secs, uint8_t delegation_depth) const;
  // Decodes (169 bytes or InvalidFormat), checks issuer point and signature
  // (InvalidSignature), then installs. The validity window is not checked.
  Result<void, TokenError> install_token(std::span<const uint8_t> token_bytes) const;
  std::optional<PermissionToken> lookup_token(const EntityId& subject, uint64_t channel_hash) const;
  size_t token_cache_len() const { return cache_->len(); }
  const TokenCache& token_cache() const noexcept { return *cache_; }

 private:
  std::shared_ptr<const EntityKeypair> keypair_;
  uint32_t generation_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<TokenCache> cache_;
};

}  // namespace orv::identity
