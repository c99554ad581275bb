/*
 * Builds, encodes, parses and checks signed permission tokens, and derives narrower child tokens
 * from a parent. Both issuing paths first refuse bad input, then fill the fields and sign last
 * over the encoding from signed_bytes. Verification rebuilds that same encoding from the fields,
 * so encoder, signer and verifier must agree on a single layout. Parsing checks nothing but
 * length; callers have to ask for the signature and time checks separately. No state is kept
 * between calls, and the overloads without a time argument read the wall clock.
 */
#include "identity/permission_token.h"

#include <algorithm>

#include "common/clock.h"
#include "common/le.h"
#include "common/random.h"

namespace orv::identity {
namespace {

// Yields 0 for an empty or inverted window instead of letting the unsigned subtraction wrap to a
// huge value; 100..160 gives 60, while 160..100 gives 0.
uint64_t window_secs(const PermissionToken& t) { return t.not_after > t.not_before ? t.not_after - t.not_before : 0; }

uint64_t draw_nonce() { return random::u64(kTokenNonceFatal); }

}  // namespace

// There is no default branch, so a kind outside the enumeration falls through to bug(). Tests
// compare these texts literally, so a changed wording must be changed there too.
TokenError make_token_error(TokenErrorKind kind) {
  switch (kind) {
    case TokenErrorKind::InvalidSignature: return {kind, "invalid token signature"};
    case TokenErrorKind::NotYetValid: return {kind, "token not yet valid"};
    case TokenErrorKind::Expired: return {kind, "token expired"};
    case TokenErrorKind::DelegationExhausted: return {kind, "delegation depth exhausted"};
    case TokenErrorKind::DelegationNotAllowed: return {kind, "delegation not allowed by scope"};
    case TokenErrorKind::NotAuthorized: return {kind, "not authorized"};
    case TokenErrorKind::Revoked: return {kind, "token chain link is revoked"};
    case TokenErrorKind::InvalidFormat: return {kind, "invalid token format"};
    case TokenErrorKind::ReadOnly: return {kind, "signer keypair is public-only"};
    case TokenErrorKind::ZeroTtl: return {kind, "token TTL must be > 0 seconds"};
    // This message is built from the constant, so the number shown follows the limit that is
    // enforced.
    case TokenErrorKind::TtlTooLong:
      return {kind, "token TTL exceeds the maximum of " + std::to_string(kMaxTokenTtlSecs) + " seconds"};
  }
  bug("unknown TokenErrorKind");
}

std::string_view token_error_kind_name(TokenErrorKind kind) {
  switch (kind) {
    case TokenErrorKind::InvalidSignature: return "invalid_signature";
    case TokenErrorKind::NotYetValid: return "not_yet_valid";
    case TokenErrorKind::Expired: return "expired";
    case TokenErrorKind::DelegationExhausted: return "delegation_exhausted";
    case TokenErrorKind::DelegationNotAllowed: return "delegation_not_allowed";
    case TokenErrorKind::NotAuthorized: return "not_authorized";
    case TokenErrorKind::Revoked: return "revoked";
    case TokenErrorKind::InvalidFormat: return "invalid_format";
    case TokenErrorKind::ReadOnly: return "read_only";
    case TokenErrorKind::ZeroTtl: return "zero_ttl";
    case TokenErrorKind::TtlTooLong: return "ttl_too_long";
  }
  bug("unknown TokenErrorKind");
}

// Fields are packed without padding: 32 + 32 + 4 + 8 + 4 + 8 + 8 + 1 + 8 = 105 bytes. Moving or
// resizing one changes what gets signed, so existing signatures would stop verifying; from_bytes
// has to change in step.
std::array<uint8_t, kTokenSignedSize> PermissionToken::signed_bytes() const {
  std::array<uint8_t, kTokenSignedSize> b{};
  std::copy(issuer.bytes.begin(), issuer.bytes.end(), b.begin());
  std::copy(subject.bytes.begin(), subject.bytes.end(), b.begin() + 32);
  le::store(&b[64], scope);
  le::store(&b[68], channel_hash);
  le::store(&b[76], issuer_generation);
  le::store(&b[80], not_before);
  le::store(&b[88], not_after);
  b[96] = delegation_depth;
  le::store(&b[97], nonce);
  return b;
}

PermissionToken::Bytes PermissionToken::to_bytes() const {
  Bytes b{};
  auto body = signed_bytes();
  std::copy(body.begin(), body.end(), b.begin());
  std::copy(signature.begin(), signature.end(), b.begin() + kTokenSignedSize);
  return b;
}

// The exact length check comes first because the reads below use fixed offsets; the last one ends
// at 105 + 64 = 169. Field values are taken as they come, including an inverted window or unknown
// scope bits.
Result<PermissionToken, TokenError> PermissionToken::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != kTokenSize) return fail(make_token_error(TokenErrorKind::InvalidFormat));
  PermissionToken t;
  std::copy_n(b.begin(), 32, t.issuer.bytes.begin());
  std::copy_n(b.begin() + 32, 32, t.subject.bytes.begin());
  t.scope = le::load<uint32_t>(&b[64]);
  t.channel_hash = le::load<uint64_t>(&b[68]);
  t.issuer_generation = le::load<uint32_t>(&b[76]);
  t.not_before = le::load<uint64_t>(&b[80]);
  t.not_after = le::load<uint64_t>(&b[88]);
  t.delegation_depth = b[96];
  t.nonce = le::load<uint64_t>(&b[97]);
  std::copy_n(b.begin() + kTokenSignedSize, 64, t.signature.begin());
  return t;
}

// The key comes from the token itself, so success proves that the named issuer signed these
// fields, not that this issuer is entitled to grant them.
bool PermissionToken::verify_signature() const {
  auto body = signed_bytes();
  return verify_detached(issuer, body, signature).has_value();
}

bool PermissionToken::is_usable_at(uint64_t now_secs) const {
  // Past this line not_after is greater than not_before, so the subtraction below cannot wrap. The
  // signature check, the costliest step, is left for last.
  if (now_secs < not_before || now_secs >= not_after) return false;
  if (not_after - not_before > kMaxTokenTtlSecs) return false;
  return verify_signature();
}

// Integer division drops the fraction: 1,700,000,000.9 seconds becomes 1,700,000,000.
uint64_t unix_now_secs() noexcept { return orv::unix_now_ns() / 1'000'000'000ULL; }

Result<PermissionToken, TokenError> issue_token(const EntityKeypair& issuer, uint32_t issuer_generation,
                                                const EntityId& subject, uint32_t scope, uint64_t channel_hash,
                                                uint64_t ttl_secs, uint8_t delegation_depth, uint64_t now_secs) {
  // The order decides which error is reported: a public-only issuer asking for a zero TTL gets
  // ZeroTtl, not ReadOnly. Scope and delegation depth are taken as given.
  if (ttl_secs == 0) return fail(make_token_error(TokenErrorKind::ZeroTtl));
  if (ttl_secs > kMaxTokenTtlSecs) return fail(make_token_error(TokenErrorKind::TtlTooLong));
  uint64_t nonce = draw_nonce();
  if (issuer.is_read_only()) return fail(make_token_error(TokenErrorKind::ReadOnly));
  PermissionToken t;
  t.issuer = issuer.entity_id();
  t.subject = subject;
  t.scope = scope;
  t.channel_hash = channel_hash;
  t.issuer_generation = issuer_generation;
  t.not_before = now_secs;
  // Saturate rather than wrap for a caller-supplied time near the end of u64.
  t.not_after = now_secs > UINT64_MAX - ttl_secs ? UINT64_MAX : now_secs + ttl_secs;
  t.delegation_depth = delegation_depth;
  t.nonce = nonce;
  // Signing must follow the last field assignment, because a field changed afterwards would no
  // longer match the signature.
  t.signature = issuer.sign(t.signed_bytes());
  return t;
}

Result<PermissionToken, TokenError> issue_token(const EntityKeypair& issuer, uint32_t issuer_generation,
                                                const EntityId& subject, uint32_t scope, uint64_t channel_hash,
                                                uint64_t ttl_secs, uint8_t delegation_depth) {
  return issue_token(issuer, issuer_generation, subject, scope, channel_hash, ttl_secs, delegation_depth,
                     unix_now_secs());
}

Result<PermissionToken, TokenError> issue_delegated(const PermissionToken& parent, const EntityKeypair& signer,
                                                    uint32_t issuer_generation, const EntityId& new_subject,
                                                    uint32_t requested_scope, uint64_t now_secs) {
  // The signature is checked first, so the parent's other fields are judged only once they are
  // known to be what its issuer signed. When several things are wrong, the first failing check
  // names the error.
  if (!parent.verify_signature()) return fail(make_token_error(TokenErrorKind::InvalidSignature));
  if (now_secs < parent.not_before) return fail(make_token_error(TokenErrorKind::NotYetValid));
  if (now_secs >= parent.not_after) return fail(make_token_error(TokenErrorKind::Expired));
  // issue_token would not create so long a window, but a validly signed parent may have been made
  // some other way. The two time checks above already rule out an inverted window here.
  if (window_secs(parent) > kMaxTokenTtlSecs) return fail(make_token_error(TokenErrorKind::TtlTooLong));
  if (parent.delegation_depth == 0) return fail(make_token_error(TokenErrorKind::DelegationExhausted));
  if (!(parent.scope & scope::kDelegate)) return fail(make_token_error(TokenErrorKind::DelegationNotAllowed));
  // Only the parent's subject may pass it on; holding a copy of the token is not enough.
  if (parent.subject != signer.entity_id()) return fail(make_token_error(TokenErrorKind::NotAuthorized));
  uint64_t nonce = draw_nonce();
  if (signer.is_read_only()) return fail(make_token_error(TokenErrorKind::ReadOnly));
  PermissionToken t;
  t.issuer = signer.entity_id();
  t.subject = new_subject;
  // Bits the parent lacks are dropped silently: a parent with publish and delegate (9), asked for
  // publish and admin (5), gives 1. The result may be 0, which is not an error. The child can
  // delegate further only if kDelegate was also requested.
  t.scope = parent.scope & requested_scope;
  t.channel_hash = parent.channel_hash;
  t.issuer_generation = issuer_generation;
  t.not_before = now_secs;
  // Since now is at or after the parent's start, the child's window is no longer than the parent's
  // and so stays within the maximum TTL.
  t.not_after = parent.not_after;
  // Depth 0 was refused above, so this cannot wrap round to 255.
  t.delegation_depth = static_cast<uint8_t>(parent.delegation_depth - 1);
  t.nonce = nonce;
  t.signature = signer.sign(t.signed_bytes());
  return t;
}

Result<PermissionToken, TokenError> issue_delegated(const PermissionToken& parent, const EntityKeypair& signer,
                                                    uint32_t issuer_generation, const EntityId& new_subject,
                                                    uint32_t requested_scope) {
  return issue_delegated(parent, signer, issuer_generation, new_subject, requested_scope, unix_now_secs());
}

}  // namespace orv::identity
