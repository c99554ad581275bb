// Channel permission tokens: a signed, time-limited grant by an issuer to a
// subject to act on one channel with a set of rights.
//
// Wire form, 169 bytes, integers little-endian:
//   0 issuer(32) 32 subject(32) 64 scope u32 68 channel_hash u64
//   76 issuer_generation u32 80 not_before u64 88 not_after u64 (exclusive)
//   96 delegation_depth u8 97 nonce u64 105 signature(64) over bytes 0..105
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "identity/entity_keypair.h"

namespace orv::identity {

namespace scope {
inline constexpr uint32_t kPublish = 1;
inline constexpr uint32_t kSubscribe = 2;
inline constexpr uint32_t kAdmin = 4;
inline constexpr uint32_t kDelegate = 8;
// Applies to every channel of the issuer; cached under channel 0.
inline constexpr uint32_t kWildcard = 16;
}  // namespace scope

inline constexpr size_t kTokenSize = 169;
inline constexpr size_t kTokenSignedSize = 105;
inline constexpr uint64_t kMaxTokenTtlSecs = 31'536'000;

enum class TokenErrorKind {
  InvalidSignature,
  NotYetValid,
  Expired,
  DelegationExhausted,
  DelegationNotAllowed,
  NotAuthorized,
  Revoked,
  InvalidFormat,
  ReadOnly,
  ZeroTtl,
  TtlTooLong,
};

using TokenError = AreaError<TokenErrorKind>;
TokenError make_token_error(TokenErrorKind kind);
// The kind as hosts see it: "invalid_signature", "not_yet_valid", ...
std::string_view token_error_kind_name(TokenErrorKind kind);

struct PermissionToken {
  EntityId issuer;
  EntityId subject;
  uint32_t scope = 0;
  uint64_t channel_hash = 0;
  uint32_t issuer_generation = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint8_t delegation_depth = 0;
  uint64_t nonce = 0;
  Signature signature{};

  using Bytes = std::array<uint8_t, kTokenSize>;
  Bytes to_bytes() const;
  // Any length other than 169 is InvalidFormat. Nothing is verified.
  static Result<PermissionToken, TokenError> from_bytes(std::span<const uint8_t> bytes);
  // The first 105 bytes of the wire form: what the issuer signs.
  std::array<uint8_t, kTokenSignedSize> signed_bytes() const;

  // The issuer is a valid point and the signature verifies over bytes 0..105.
  bool verify_signature() const;
  bool is_expired(uint64_t now_secs) const noexcept { return now_secs >= not_after; }
  // Signature verifies, not_before <= now < not_after and the window is at
  // most the maximum TTL: the token may be used now.
  bool is_usable_at(uint64_t now_secs) const;
  // The cache key's channel: 0 for a wildcard token, else channel_hash.
  uint64_t channel_key() const noexcept { return (scope & scope::kWildcard) ? 0 : channel_hash; }

  friend bool operator==(const PermissionToken&, const PermissionToken&) = default;
};

// Whole Unix seconds of the system wall clock.
uint64_t unix_now_secs() noexcept;

// Issues a fresh token signed by `issuer` valid [now, now + ttl).
Result<PermissionToken, TokenError> issue_token(const EntityKeypair& issuer, uint32_t issuer_generation,
                                                const EntityId& subject, uint32_t scope, uint64_t channel_hash,
                                                uint64_t ttl_secs, uint8_t delegation_depth, uint64_t now_secs);
Result<PermissionToken, TokenError> issue_token(const EntityKeypair& issuer, uint32_t issuer_generation,
                                                const EntityId& subject, uint32_t scope, uint64_t channel_hash,
                                                uint64_t ttl_secs, uint8_t delegation_depth);

// Re-delegates `parent` (held by `signer`) to `new_subject`, narrowing the
// scope to parent & requested and never outliving the parent.
Result<PermissionToken, TokenError> issue_delegated(const PermissionToken& parent, const EntityKeypair& signer,
                                                    uint32_t issuer_generation, const EntityId& new_subject,
                                                    uint32_t requested_scope, uint64_t now_secs);
Result<PermissionToken, TokenError> issue_delegated(const PermissionToken& parent, const EntityKeypair& signer,
                                                    uint32_t issuer_generation, const EntityId& new_subject,
                                                    uint32_t requested_scope);

inline constexpr std::string_view kTokenNonceFatal =
    "FATAL: PermissionToken nonce getrandom failure ({}); aborting to avoid predictable token nonce";

}  // namespace orv::identity
