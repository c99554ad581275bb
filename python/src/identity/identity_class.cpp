// The Identity class: an ed25519 identity that always holds its secret key,
// the issuer generation it mints under, and the tokens it was given.
#include <cstdio>
#include <string>

#include "common/hex.h"
#include "core/error_envelopes.h"
#include "identity/conversions.h"
#include "identity/identity_family.h"
#include "identity/identity_state.h"
#include "sdk/identity_handle.h"

namespace orv::py::identity {
namespace {

namespace core = orv::identity;

// Needed up front by make_identity and the member declarations; the definition follows once its
// tables exist.
extern const Class<IdentityValue> identity_cls;

// Pairs a core identity, which may be shared, with a generation that belongs to this one Python
// object.
Ref make_identity(std::shared_ptr<const core::Identity> shared, std::uint32_t generation) {
  return identity_cls.create(IdentityValue{std::move(shared), generation});
}

// Wraps the keypair in a new core identity each time, so two objects made from the same seed have
// separate token caches. Only at_generation reuses an existing one.
Ref from_keypair(core::EntityKeypair keypair, std::uint32_t generation) {
  // The core identity's own generation is unused: each Python object
  // carries its own, while at_generation siblings share this one.
  return make_identity(orv::sdk::identity_into_shared(std::move(keypair)), generation);
}

// The missing handle is reported as a wrong length, so 31 bytes give "seed must be 32 bytes, got
// 31". A seed carries no generation, so the result starts at 0; from_state_bytes is the way to
// restore a later one.
Ref from_seed_arg(Bytes seed) {
  auto handle = orv::sdk::identity_from_seed(seed);
  if (!handle) throw identity_error("seed must be 32 bytes, got " + std::to_string(seed.size()));
  return make_identity(std::move(*handle), 0);
}

// Puts the kind name in front of the detail, as "kind: detail", so that callers can tell state
// errors apart although they share the IdentityError type.
Error state_error(std::string_view kind, const std::string& detail) {
  return identity_error(std::string(kind) + ": " + detail);
}

// Static constructors.

Ref generate(Args&) { return from_keypair(core::EntityKeypair::generate(), 0); }
// Serves both from_seed and from_bytes, since the saved form of to_bytes is the bare seed.
Ref from_seed(Args& a) { return from_seed_arg(a.get<Bytes>(0)); }

// Reverses to_state_bytes: the key is rebuilt from the seed and the generation is taken from the
// blob. Tokens installed before saving are not part of it and must be installed again.
Ref from_state_bytes(Args& a) {
  auto state = core::decode_identity_state(a.get<Bytes>(0));
  if (!state) {
    throw state_error(core::identity_state_decode_error_kind_name(state.error().kind), state.error().message);
  }
  return from_keypair(core::EntityKeypair::from_seed(state->seed), state->generation);
}

// Instance members.

Ref identity_to_bytes(Shared<IdentityValue>& self, Args&) { return bytes(self->keypair().secret_bytes().span()); }

Ref to_state_bytes(Shared<IdentityValue>& self, Args&) {
  auto blob = core::encode_identity_state(self->keypair().secret_bytes().span(), self->generation);
  Ref out = bytes(blob);
  // The blob contains the secret seed, so it is wiped once the Python bytes object holds its own
  // copy. Wiping earlier would return cleared data.
  orv::secure_wipe(blob.data(), blob.size());
  return out;
}

Ref entity_id(Shared<IdentityValue>& self) { return bytes(self->keypair().entity_id().span()); }
Ref origin_hash(Shared<IdentityValue>& self) { return to_python(self->keypair().origin_hash()); }
Ref node_id(Shared<IdentityValue>& self) { return to_python(self->keypair().node_id()); }
Ref issuer_generation(Shared<IdentityValue>& self) { return to_python(self->generation); }
// The count belongs to the shared core identity, so all at_generation siblings report the same
// number.
Ref token_cache_len(Shared<IdentityValue>& self) {
  return to_python(static_cast<std::uint64_t>(self->shared->token_cache_len()));
}

Ref sign(Shared<IdentityValue>& self, Args& a) {
  core::Signature sig = self->keypair().sign(a.get<Bytes>(0));
  return bytes(sig);
}

// Signs with this object's key and stamps this object's generation, so siblings at different
// generations issue different tokens. The new token is returned only; it is not put into the
// cache.
Ref issue_token(Shared<IdentityValue>& self, Args& a) {
  Bytes subject_bytes = a.get<Bytes>(0);
  auto scope_names = a.get<std::vector<std::string>>(1);
  std::string_view channel = a.get<std::string_view>(2);
  auto ttl = a.get<std::uint32_t>(3);
  // Without an explicit depth the token is issued with delegation depth 0.
  auto depth = a.get_or<std::uint8_t>(4, 0);

  // The checks run in argument order, so with several bad values the subject length is reported
  // first, then the first unknown scope, then the channel name.
  core::EntityId subject = entity_id_arg(subject_bytes);
  std::uint32_t scope = scope_bits_arg(scope_names);
  std::uint64_t channel_hash = channel_hash_arg(channel);
  auto token = core::issue_token(self->keypair(), self->generation, subject, scope, channel_hash, ttl, depth);
  if (!token) throw token_error_of(token.error());
  return token_bytes(*token);
}

// Returns a sibling object and leaves self at its old generation, so tokens issued through self
// still carry the old number. The caller has to switch to the returned object.
Ref at_generation(Shared<IdentityValue>& self, Args& a) {
  auto next = a.get<std::uint32_t>(0);
  // Equality is allowed: from generation 3, asking for 3 or 4 works, while 2 raises IdentityError.
  if (next < self->generation) {
    auto e = core::generation_went_backwards(self->generation, next);
    throw state_error(core::identity_state_error_kind_name(e.kind), e.message);
  }
  return make_identity(self->shared, next);
}

// The token goes into the shared cache, so at_generation siblings can look it up too. A rejected
// token is raised as TokenError.
Ref install_token(Shared<IdentityValue>& self, Args& a) {
  auto installed = self->shared->install_token(a.get<Bytes>(0));
  if (!installed) throw token_error_of(installed.error());
  return none();
}

// None means that no usable token was found; a subject of the wrong length or an invalid channel
// name raises IdentityError instead.
Ref lookup_token(Shared<IdentityValue>& self, Args& a) {
  Bytes subject_bytes = a.get<Bytes>(0);
  std::string_view channel = a.get<std::string_view>(1);
  core::EntityId subject = entity_id_arg(subject_bytes);
  // The lookup uses the channel's hash, computed by the same converter that issue_token uses, so
  // both agree for the same name.
  std::uint64_t channel_hash = channel_hash_arg(channel);
  auto token = self->shared->lookup_token(subject, channel_hash);
  return token ? token_bytes(*token) : none();
}

PyObject* identity_repr(PyObject* self) {
  return entry([&] {
    auto use = identity_cls.borrow(self);
    // Holds "0x", at most 16 hex digits for a 64-bit id and the terminator, 19 bytes in all.
    char node[24];
    std::snprintf(node, sizeof node, "0x%llx", static_cast<unsigned long long>(use->keypair().node_id()));
    return to_python("Identity(entity_id=0x" + use->keypair().entity_id().to_hex() + ", node_id=" + node + ")");
  });
}

const StaticMethodDecl kGenerate{"Identity", "generate",
                                 "generate()\n--\n\nA new identity from a freshly generated keypair, at generation 0.",
                                 generate};
const StaticMethodDecl kFromSeed{"Identity", "from_seed",
                                 "from_seed(seed)\n--\n\nThe identity whose 32-byte ed25519 secret seed is `seed`.",
                                 from_seed};
// Bound to the same function as from_seed; a change there affects both names.
const StaticMethodDecl kIdentityFromBytes{
    "Identity", "from_bytes", "from_bytes(bytes)\n--\n\nThe identity saved by `to_bytes()` (its 32-byte seed).",
    from_seed};
const StaticMethodDecl kFromStateBytes{
    "Identity", "from_state_bytes",
    "from_state_bytes(bytes)\n--\n\nKey and issuer generation restored from the 37-byte blob of "
    "`to_state_bytes()`, with an empty token cache.",
    from_state_bytes};

const MethodDecl<IdentityValue> kIdentityToBytes{
    &identity_cls, "to_bytes", "to_bytes($self)\n--\n\nThe 32-byte secret seed. Keep it secret.", identity_to_bytes};
const MethodDecl<IdentityValue> kToStateBytes{
    &identity_cls, "to_state_bytes",
    "to_state_bytes($self)\n--\n\nThe 37-byte issuer state: version, secret seed, generation. Keep it secret.",
    to_state_bytes};
const MethodDecl<IdentityValue> kSign{&identity_cls, "sign",
                                      "sign($self, message)\n--\n\nThe 64-byte Ed25519 signature of `message`.", sign};
const MethodDecl<IdentityValue> kIssueToken{
    &identity_cls, "issue_token",
    "issue_token($self, subject, scope, channel, ttl_seconds, delegation_depth=0)\n--\n\n"
    "A new 169-byte permission token for `subject` on `channel`, valid for `ttl_seconds` from now.",
    issue_token};
// The shared cache is part of this method's contract: tokens installed through one sibling are
// found through the other.
const MethodDecl<IdentityValue> kAtGeneration{
    &identity_cls, "at_generation",
    "at_generation($self, next)\n--\n\nThe same key and token cache at issuer generation `next`; a generation "
    "never moves backwards.",
    at_generation};
const MethodDecl<IdentityValue> kInstallToken{
    &identity_cls, "install_token",
    "install_token($self, token)\n--\n\nCaches a received token after checking its signature.", install_token};
const MethodDecl<IdentityValue> kLookupToken{
    &identity_cls, "lookup_token",
    "lookup_token($self, subject, channel)\n--\n\nA cached token for `subject` on `channel` that verifies and is "
    "valid now, or None.",
    lookup_token};

const GetterDecl<IdentityValue> kEntityId{&identity_cls, "entity_id", "The 32-byte ed25519 public key.", entity_id};
const GetterDecl<IdentityValue> kOriginHash{&identity_cls, "origin_hash", "The 64-bit origin hash.", origin_hash};
const GetterDecl<IdentityValue> kNodeId{&identity_cls, "node_id", "The 64-bit node id.", node_id};
const GetterDecl<IdentityValue> kIssuerGeneration{&identity_cls, "issuer_generation",
                                                  "The generation written into issued tokens.", issuer_generation};
const GetterDecl<IdentityValue> kTokenCacheLen{&identity_cls, "token_cache_len", "The number of cached tokens.",
                                               token_cache_len};

// Only members listed here or in the getter table below are reachable from Python. The end markers
// must stay last in both.
PyMethodDef identity_methods[] = {static_method<kGenerate>(),
                                  static_method<kFromSeed>(),
                                  static_method<kIdentityFromBytes>(),
                                  static_method<kFromStateBytes>(),
                                  method<kIdentityToBytes>(),
                                  method<kToStateBytes>(),
                                  method<kSign>(),
                                  method<kIssueToken>(),
                                  method<kAtGeneration>(),
                                  method<kInstallToken>(),
                                  method<kLookupToken>(),
                                  kMethodEnd};
PyGetSetDef identity_getset[] = {getter<kEntityId>(),         getter<kOriginHash>(),    getter<kNodeId>(),
                                 getter<kIssuerGeneration>(), getter<kTokenCacheLen>(), kGetSetEnd};
PyType_Slot identity_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&identity_repr)}, {0, nullptr}};

// Defined after its tables, with no constructor slot among them; the static methods and
// at_generation provide instances.
const Class<IdentityValue> identity_cls({.name = "_orv.Identity",
                                         .doc = "An ed25519 identity: signs, issues permission tokens and caches the "
                                                "tokens it receives.",
                                         .methods = identity_methods,
                                         .getset = identity_getset,
                                         .slots = identity_slots});

}  // namespace

// Gives other classes the type to borrow their Identity arguments with, as derive_gateway and the
// DeviceEnrollment constructor do.
const Class<IdentityValue>& identity_class() { return identity_cls; }

// The span type fixes the length at 32, so unlike from_seed_arg no length error can arise here.
// The caller also chooses the generation.
Ref new_identity(std::span<const std::uint8_t, 32> seed, std::uint32_t generation) {
  return from_keypair(core::EntityKeypair::from_seed(seed), generation);
}

}  // namespace orv::py::identity
