// Permission-token decoding: any input must decode or be refused cleanly, a
// decoded token must re-encode to the same bytes, and checking it must not
// crash whatever its fields hold. The decoded fields, re-signed by a fixed
// holder, also serve as a parent to delegate from: a child never gains a
// right, a channel, a later end or a deeper delegation than its parent.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "fuzz_target.h"
#include "identity/permission_token.h"

namespace {

const orv::identity::EntityKeypair& holder() {
  static const orv::identity::EntityKeypair kp = [] {
    orv::identity::Seed seed;
    for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
    return orv::identity::EntityKeypair::from_seed(seed);
  }();
  return kp;
}

void check_delegation(orv::identity::PermissionToken parent) {
  using namespace orv::identity;
  parent.issuer = holder().entity_id();
  parent.subject = holder().entity_id();
  parent.signature = holder().sign(parent.signed_bytes());
  // The requested scope and the time come from fields the input controls too.
  uint32_t requested = static_cast<uint32_t>(parent.nonce);
  for (uint64_t now : {parent.not_before, parent.not_after - 1, parent.not_after, parent.nonce}) {
    auto child = issue_delegated(parent, holder(), 0, parent.issuer, requested, now);
    if (!child) continue;
    if (now < parent.not_before || now >= parent.not_after) orv::bug("delegated outside the parent's window");
    if (parent.not_after - parent.not_before > kMaxTokenTtlSecs) orv::bug("delegated from an over-long parent");
    if (!(parent.scope & scope::kDelegate) || parent.delegation_depth == 0) orv::bug("delegation not allowed");
    if ((child->scope & ~parent.scope) != 0 || (child->scope & ~requested) != 0) orv::bug("delegation widened scope");
    if (child->channel_hash != parent.channel_hash) orv::bug("delegation changed the channel");
    if (child->not_before < parent.not_before || child->not_after > parent.not_after) {
      orv::bug("delegation outlived its parent");
    }
    if (child->delegation_depth >= parent.delegation_depth) orv::bug("delegation did not spend depth");
    if (!child->verify_signature()) orv::bug("delegated token does not verify");
  }
}

}  // namespace

ORV_FUZZ_TARGET(token_fuzz, data, size) {
  using namespace orv::identity;
  std::span<const uint8_t> in(data, size);
  auto token = PermissionToken::from_bytes(in);
  if (!token) {
    if (size == kTokenSize) orv::bug("a 169-byte token was refused");
    return 0;
  }
  auto again = token->to_bytes();
  if (!std::equal(again.begin(), again.end(), in.begin())) orv::bug("token does not re-encode to its input");
  (void)token->verify_signature();
  (void)token->is_usable_at(token->not_before);
  (void)token->channel_key();
  check_delegation(*token);
  return 0;
}
