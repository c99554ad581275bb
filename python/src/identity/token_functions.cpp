// Module functions over serialized permission tokens and detached
// signatures: none of them needs a token cache.
#include "core/error_envelopes.h"
#include "identity/conversions.h"
#include "identity/identity_family.h"
#include "identity/scope_names.h"

namespace orv::py::identity {
namespace {

namespace core = orv::identity;

// PyDict_SetItemString adds its own reference instead of taking over the caller's, so `value` can
// drop its reference on return. Its failure code goes through check, so callers need no test of
// their own.
void set_item(PyObject* dict, const char* key, Ref value) { check(PyDict_SetItemString(dict, key, value.get())); }

// The signature is returned as raw bytes without being checked, so a forged token that has the
// right layout still yields a dict. Use verify_token to learn whether the issuer signed it.
Ref parse_token(PyObject*, Args& a) {
  core::PermissionToken t = token_arg(a.get<Bytes>(0));
  std::vector<std::string> names;
  for (std::string_view n : core::scope_names(t.scope)) names.emplace_back(n);
  // Held by a Ref from the start, so the half-filled dict is released if one of the inserts below
  // throws.
  Ref d = take(PyDict_New());
  set_item(d.get(), "issuer", bytes(t.issuer.span()));
  set_item(d.get(), "subject", bytes(t.subject.span()));
  set_item(d.get(), "scope", to_python(names));
  set_item(d.get(), "channel_hash", to_python(t.channel_hash));
  set_item(d.get(), "not_before", to_python(t.not_before));
  set_item(d.get(), "not_after", to_python(t.not_after));
  set_item(d.get(), "delegation_depth", to_python(t.delegation_depth));
  set_item(d.get(), "issuer_generation", to_python(t.issuer_generation));
  set_item(d.get(), "nonce", to_python(t.nonce));
  set_item(d.get(), "signature", bytes(t.signature));
  return d;
}

// Bytes that don't parse as a token are handled in token_arg, before the signature is looked at;
// the boolean speaks only of well-formed tokens.
Ref verify_token(PyObject*, Args& a) { return to_python(token_arg(a.get<Bytes>(0)).verify_signature()); }

Ref verify_signature(PyObject*, Args& a) {
  Bytes entity = a.get<Bytes>(0);
  Bytes message = a.get<Bytes>(1);
  Bytes signature = a.get<Bytes>(2);
  // The entity id is converted before the signature length is tested, so when both are bad the
  // error is about the id.
  core::EntityId id = entity_id_arg(entity);
  // std::copy below has no bound of its own, so the length has to be settled first. A 63-byte
  // signature raises, while a 64-byte one that doesn't match returns False.
  if (signature.size() != 64) {
    throw identity_error("signature must be exactly 64 bytes, got " + std::to_string(signature.size()));
  }
  core::Signature sig;
  std::copy(signature.begin(), signature.end(), sig.begin());
  // An undecodable key and a failed check are both a plain False.
  return to_python(core::verify_detached(id, message, sig).has_value());
}

// Compares against the wall clock read at this call, so the answer for one token can change
// between calls. The signature is not checked here.
Ref token_is_expired(PyObject*, Args& a) {
  return to_python(token_arg(a.get<Bytes>(0)).is_expired(core::unix_now_secs()));
}

// The arguments are all read first, then converted in the order parent, subject, scope, and only
// then is the child signed. The signer's own generation is passed along with its keypair. A
// refusal by issue_delegated becomes a token error and no bytes are returned.
Ref delegate_token(PyObject*, Args& a) {
  Shared<IdentityValue> signer = a.borrow(0, identity_class());
  Bytes parent_bytes = a.get<Bytes>(1);
  Bytes subject_bytes = a.get<Bytes>(2);
  auto restricted = a.get<std::vector<std::string>>(3);

  core::PermissionToken parent = token_arg(parent_bytes);
  core::EntityId subject = entity_id_arg(subject_bytes);
  std::uint32_t scope = scope_bits_arg(restricted);
  auto child = core::issue_delegated(parent, signer->keypair(), signer->generation, subject, scope);
  if (!child) throw token_error_of(child.error());
  return token_bytes(*child);
}

// The string_view points into the argument's text and is used only within this call.
Ref channel_hash(PyObject*, Args& a) { return to_python(channel_hash_arg(a.get<std::string_view>(0))); }

const FunctionDecl kParseToken{"parse_token",
                               "parse_token(token)\n--\n\nThe fields of a 169-byte token as a dict; nothing is "
                               "verified.",
                               parse_token};
const FunctionDecl kVerifyToken{"verify_token",
                                "verify_token(token)\n--\n\nWhether the token's signature verifies under its issuer. "
                                "Times are not looked at.",
                                verify_token};
const FunctionDecl kVerifySignature{
    "verify_signature",
    "verify_signature(entity_id, message, signature)\n--\n\nWhether `signature` is the Ed25519 signature of "
    "`message` by `entity_id`.",
    verify_signature};
const FunctionDecl kTokenIsExpired{"token_is_expired",
                                   "token_is_expired(token)\n--\n\nWhether the token's not_after has been reached.",
                                   token_is_expired};
const FunctionDecl kDelegateToken{
    "delegate_token",
    "delegate_token(signer, parent, new_subject, restricted_scope)\n--\n\nA token re-delegating `parent`, held by "
    "`signer`, to `new_subject` with at most the parent's rights.",
    delegate_token};
const FunctionDecl kChannelHash{"channel_hash",
                                "channel_hash(channel)\n--\n\nThe 64-bit hash of a channel name, as tokens carry it.",
                                channel_hash};

// Has no end entry, unlike a type's method table: the loop below visits each element, and a
// terminator would be registered as a function.
PyMethodDef functions[] = {function<kParseToken>(),      function<kVerifyToken>(),   function<kVerifySignature>(),
                           function<kTokenIsExpired>(), function<kDelegateToken>(), function<kChannelHash>()};

}  // namespace

void register_identity_and_token_functions(ModuleBuilder& m) {
  m.add_class(identity_class());
  // Taken by reference because Python function objects keep pointing at their PyMethodDef; a loop
  // copy would be gone after each pass.
  for (PyMethodDef& def : functions) m.add_function(def);
}

}  // namespace orv::py::identity
