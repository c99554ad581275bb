/*
 * Turns core values into what the C exports pass around: failure kinds into status numbers,
 * identities into handles, and scope or channel text into bits and hashes. The two text helpers
 * give none for refused input and leave the choice of status to their caller.
 */
#include "capi/identity_handle.h"

#include "capi/args.h"
#include "identity/scope_names.h"
#include "wire/channel_name.h"

namespace orv::capi {

int32_t token_status(identity::TokenErrorKind kind) noexcept {
  using K = identity::TokenErrorKind;
  switch (kind) {
    case K::InvalidSignature: return kTokenInvalidSignature;
    case K::NotYetValid: return kTokenNotYetValid;
    case K::Expired: return kTokenExpired;
    case K::DelegationExhausted: return kTokenDelegationExhausted;
    case K::DelegationNotAllowed: return kTokenDelegationNotAllowed;
    case K::NotAuthorized: return kTokenNotAuthorized;
    case K::Revoked: return kTokenNotAuthorized;
    case K::InvalidFormat: return kTokenInvalidFormat;
    case K::ReadOnly: return kIdentityInvalid;
    case K::ZeroTtl: return kTokenInvalidFormat;
    case K::TtlTooLong: return kTokenInvalidFormat;
  }
  // Reached only by a value that matches no case above, such as an integer cast to the enum.
  return kInternal;
}

OrvIdentityHandle* make_identity_handle(identity::Identity identity) {
  auto* handle = new_record<OrvIdentityHandle>();
  handle->identity.emplace(std::move(identity));
  return handle;
}

std::optional<uint32_t> parse_scope_text(std::string_view text) {
  auto doc = parse_json_arg(text);
  if (!doc) return std::nullopt;
  const json::Array* names = doc->as_array();
  if (names == nullptr) return std::nullopt;
  // An empty array keeps this 0, which is a valid result and differs from none.
  uint32_t bits = 0;
  for (const json::Value& v : *names) {
    const std::string* name = v.as_string();
    if (name == nullptr) return std::nullopt;
    auto bit = identity::scope_bit(*name);
    if (!bit) return std::nullopt;
    // Repeats and order do not matter: subscribe, publish, subscribe gives 2 | 1 | 2 = 3.
    bits |= *bit;
  }
  return bits;
}

std::optional<uint64_t> channel_hash_of(std::string_view name) {
  auto parsed = wire::ChannelName::parse(name);
  if (!parsed) return std::nullopt;
  return parsed->hash();
}

}  // namespace orv::capi
