// OperatorIdentity, OperatorRegistry and AdminVerifier.
#include <string>

#include "core/convert.h"
#include "core/error_envelopes.h"
#include "core/function.h"
#include "dazade/dazade_family.h"
#include "identity/identity_family.h"

namespace orv::py::dazade {
namespace {

namespace core = orv::dazade;
using orv::identity::EntityKeypair;

// Gives Python three classes: a signing identity, a table of operator public keys, and a verifier
// built from that table. A signature starts at an identity, leaves as a dict of operator id and
// signature bytes, and is read back from a dict when the registry checks it. The registry's table
// is shared and guarded by its mutex, so its methods lock before they touch it. The verifier takes
// a copy of the table when it is built, so the registry has to be filled first. Arguments are
// converted and sizes checked before a lock is taken or a core object is built.
extern const Class<OperatorIdentityValue> identity_cls;
// Declared ahead of their definitions because the functions below name the class objects, while
// those objects are built from tables that hold the functions.
extern const Class<RegistryValue> registry_cls;
// The verifier is const and shared, so it needs no mutex: its policy is fixed at construction and
// the getters just read it.
struct VerifierValue {
  std::shared_ptr<const core::AdminVerifier> verifier;
};
extern const Class<VerifierValue> verifier_cls;

// ---- OperatorIdentity

Ref identity_generate(Args&) { return make_operator_identity(std::make_shared<EntityKeypair>(EntityKeypair::generate())); }

// Wraps exactly 32 bytes of seed into a keypair. Any other length is refused with invalid_argument
// before the key is derived.
Ref identity_from_seed(Args& a) {
  Bytes seed = a.get<Bytes>(0);
  // The fixed-extent span below has a precondition of exactly 32 elements, so the size must be
  // settled first. A 31-byte seed stops here with "got 31".
  if (seed.size() != 32) {
    throw deck_sdk_error("invalid_argument", "seed must be 32 bytes, got " + std::to_string(seed.size()));
  }
  return make_operator_identity(
      std::make_shared<EntityKeypair>(EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed.data(), 32))));
}

// Builds a separate keypair from an existing Identity, so the new object does not share the old
// one's key object. A full key is rebuilt from its secret bytes, a read-only one from its public
// id.
Ref identity_from_identity(Args& a) {
  auto id = a.borrow(0, py::identity::identity_class());
  const EntityKeypair& k = id->keypair();
  // This test comes before secret_bytes() because a read-only key takes the public route. The
  // result still has an operator id and can be registered, but operator_signature_dict refuses to
  // sign with it.
  if (k.is_read_only()) return make_operator_identity(std::make_shared<EntityKeypair>(EntityKeypair::from_public(k.entity_id())));
  return make_operator_identity(std::make_shared<EntityKeypair>(EntityKeypair::from_seed(k.secret_bytes())));
}

Ref identity_public_key(Shared<OperatorIdentityValue>& self, Args&) { return bytes(self->keypair->entity_id().span()); }

Ref identity_operator_id(Shared<OperatorIdentityValue>& self) { return to_python(self->operator_id); }

// Signs the bytes just as given, with no framing added here; identity_sign_proposal is the variant
// that builds the payload itself.
Ref identity_sign_payload(Shared<OperatorIdentityValue>& self, Args& a) {
  return operator_signature_dict(*self, a.get<Bytes>(0));
}

Ref identity_sign_proposal(Shared<OperatorIdentityValue>& self, Args& a) {
  // A missing argument becomes None, so simulated_signing_payload is handed a real object and not
  // a null pointer.
  std::vector<uint8_t> payload = simulated_signing_payload(a.raw(0) ? a.raw(0) : Py_None);
  return operator_signature_dict(*self, payload);
}

// Shows the operator id and no key material. The body runs inside entry because this is a raw type
// slot, called by the interpreter without the argument wrapper the methods have.
PyObject* identity_repr(PyObject* self) {
  return entry([&] { return to_python("OperatorIdentity(operator_id=" + hex_id(identity_cls.borrow(self)->operator_id) + ")"); });
}

const StaticMethodDecl kGenerate{"OperatorIdentity", "generate",
                                 "generate()\n--\n\nA fresh operator identity with a random key, for tests and "
                                 "bootstrap.",
                                 identity_generate};
const StaticMethodDecl kFromSeed{"OperatorIdentity", "from_seed",
                                 "from_seed(seed)\n--\n\nThe operator identity of a 32-byte Ed25519 seed.",
                                 identity_from_seed};
const StaticMethodDecl kFromIdentity{"OperatorIdentity", "from_identity",
                                     "from_identity(identity)\n--\n\nAn operator identity with the key of an "
                                     "existing Identity.",
                                     identity_from_identity};
const MethodDecl<OperatorIdentityValue> kPublicKey{
    &identity_cls, "public_key",
    "public_key($self)\n--\n\nThe 32-byte Ed25519 public key, for authoring an OperatorRegistry.",
    identity_public_key};
const MethodDecl<OperatorIdentityValue> kSignPayload{
    &identity_cls, "sign_payload",
    "sign_payload($self, payload)\n--\n\nSigns raw payload bytes with the operator's key and returns "
    "{\"operator_id\": int, \"signature\": bytes}; most callers want sign_proposal.",
    identity_sign_payload};
const MethodDecl<OperatorIdentityValue> kSignProposal{
    &identity_cls, "sign_proposal",
    "sign_proposal($self, simulated)\n--\n\nSigns a simulated ICE proposal: the signature covers the signing "
    "domain, the issued-at time, the blast hash and the encoded action. Returns a dict that "
    "SimulatedIceProposal.commit([sig, ...]) takes unchanged.",
    identity_sign_proposal};
const GetterDecl<OperatorIdentityValue> kOperatorId{&identity_cls, "operator_id",
                                                    "The 64-bit operator id (the key's origin hash).",
                                                    identity_operator_id};

// The end marker is required: CPython walks method and getset tables until it meets one.
PyMethodDef identity_methods[] = {static_method<kGenerate>(), static_method<kFromSeed>(),
                                  static_method<kFromIdentity>(), method<kPublicKey>(), method<kSignPayload>(),
                                  method<kSignProposal>(), kMethodEnd};
PyGetSetDef identity_getset[] = {getter<kOperatorId>(), kGetSetEnd};
PyType_Slot identity_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&identity_repr)}, {0, nullptr}};

// Defined after its tables, since their addresses go into it. The name is the dotted path that
// Python shows for the type.
const Class<OperatorIdentityValue> identity_cls(
    {.name = "orv._orv.OperatorIdentity",
     .doc = "An operator identity loaded from a maintenance node's identity store, built with generate() in tests "
            "or from_seed(bytes) in production.",
     .methods = identity_methods,
     .getset = identity_getset,
     .slots = identity_slots});

// ---- OperatorRegistry

Ref registry_new(PyTypeObject* subtype, Args&) {
  // Creates the object with the type that was called, so a Python subclass gets an instance of
  // itself. The table starts empty, behind a shared pointer.
  return registry_cls.create(subtype, RegistryValue{std::make_shared<RegistryValue::Table>()});
}

// Stores a raw key under an id chosen by the caller. Nothing here compares the id with the key,
// unlike registry_register, where both come from one identity.
Ref registry_insert(Shared<RegistryValue>& self, Args& a) {
  const uint64_t id = a.get<uint64_t>(0);
  Bytes key = a.get<Bytes>(1);
  // The copy below writes into a fixed-size key, so a longer input must be turned away before it
  // and a shorter one would leave bytes unset.
  if (key.size() != 32) {
    throw deck_sdk_error("invalid_public_key", "public_key must be 32 bytes, got " + std::to_string(key.size()));
  }
  core::OperatorRegistry::PublicKey k;
  std::copy(key.begin(), key.end(), k.begin());
  // Taken after both arguments are converted, so a conversion error cannot occur with the mutex
  // held and Python objects are not read under it.
  std::lock_guard lock(self->table->mu);
  self->table->registry.insert(id, k);
  return none();
}

// Takes id and key from one identity, so they belong together. A read-only identity works too,
// because just the public half is read.
Ref registry_register(Shared<RegistryValue>& self, Args& a) {
  auto id = a.borrow(0, identity_cls);
  std::lock_guard lock(self->table->mu);
  self->table->registry.insert(id->operator_id, id->keypair->entity_id().bytes);
  return none();
}

Ref registry_contains(Shared<RegistryValue>& self, Args& a) {
  const uint64_t id = a.get<uint64_t>(0);
  std::lock_guard lock(self->table->mu);
  return to_python(self->table->registry.contains(id));
}

Ref registry_is_empty(Shared<RegistryValue>& self, Args&) {
  std::lock_guard lock(self->table->mu);
  return to_python(self->table->registry.empty());
}

// Returns None on success and raises on failure, so a caller must not test the result for truth.
// The error carries the core's own kind and message.
Ref registry_verify(Shared<RegistryValue>& self, Args& a) {
  PyObject* d = a.get<Dict>(0).obj;
  Bytes payload = a.get<Bytes>(1);
  // The dict is decoded before the lock is taken, so a malformed signature raises without touching
  // the table.
  core::OperatorSignature sig = read_signature(d);
  std::lock_guard lock(self->table->mu);
  if (auto r = self->table->registry.verify_signature(sig, payload); !r) {
    throw deck_sdk_error(r.error().kind_text(), r.error().message);
  }
  return none();
}

// Checks a whole list under one lock, so every signature is judged against the same state of the
// table. As with verify, success is None and failure raises.
Ref registry_verify_bundle(Shared<RegistryValue>& self, Args& a) {
  std::vector<Ref> dicts = signature_dicts(a.raw(0));
  Bytes payload = a.get<Bytes>(1);
  const uint64_t threshold = a.get<uint64_t>(2);
  // The dicts are decoded last, after payload and threshold have been converted. A call with both
  // a bad threshold type and a malformed signature therefore reports the threshold.
  std::vector<core::OperatorSignature> sigs = read_signatures(dicts);
  std::lock_guard lock(self->table->mu);
  if (auto r = self->table->registry.verify_bundle(sigs, payload, threshold); !r) {
    throw deck_sdk_error(r.error().kind_text(), r.error().message);
  }
  return none();
}

Py_ssize_t registry_len(PyObject* self) {
  // Starts at -1, the value a length slot returns for an error, and keeps it if the body throws.
  // The count travels through this variable because entry_int deals in int, which may be narrower
  // than Py_ssize_t.
  Py_ssize_t n = -1;
  entry_int([&] {
    auto use = registry_cls.borrow(self);
    std::lock_guard lock(use->table->mu);
    n = static_cast<Py_ssize_t>(use->table->registry.size());
    return 0;
  });
  return n;
}

// Backs the "in" operator with the slot's convention of 1 for present, 0 for absent and a negative
// value for an error. A key that cannot be converted to a 64-bit unsigned id is an error, not a
// False.
int registry_sq_contains(PyObject* self, PyObject* key) {
  return entry_int([&] {
    auto use = registry_cls.borrow(self);
    const uint64_t id = from_python<uint64_t>(key);
    std::lock_guard lock(use->table->mu);
    return use->table->registry.contains(id) ? 1 : 0;
  });
}

PyObject* registry_repr(PyObject* self) {
  return entry([&] {
    auto use = registry_cls.borrow(self);
    // The size is read under the mutex because another holder of the table may be inserting.
    std::lock_guard lock(use->table->mu);
    return to_python("OperatorRegistry(operators=" + std::to_string(use->table->registry.size()) + ")");
  });
}

const ConstructorDecl<RegistryValue> kRegistryNew{
    &registry_cls,
    "OperatorRegistry()\n--\n\nThe cluster operator-policy registry: known operator public keys keyed by 64-bit "
    "operator id. verify / verify_bundle authenticate OperatorSignature dicts against it. The loop keeps its own "
    "copy; this class authors the policy, pre-verifies bundles before commit and serves tests. Mutations are "
    "guarded by an internal mutex.",
    registry_new};
const MethodDecl<RegistryValue> kInsert{
    &registry_cls, "insert",
    "insert($self, operator_id, public_key)\n--\n\nStores an operator's 32-byte Ed25519 public key under "
    "operator_id; later verify calls for that id resolve against it.",
    registry_insert};
const MethodDecl<RegistryValue> kRegister{
    &registry_cls, "register",
    "register($self, identity)\n--\n\nRegisters the identity's public key under its operator id (the keypair's "
    "origin hash).",
    registry_register};
const MethodDecl<RegistryValue> kContains{&registry_cls, "contains",
                                          "contains($self, operator_id)\n--\n\nTrue exactly when operator_id is "
                                          "registered.",
                                          registry_contains};
const MethodDecl<RegistryValue> kIsEmpty{&registry_cls, "is_empty", "is_empty($self)\n--\n\n"
    "True when no operator is registered.", registry_is_empty};
const MethodDecl<RegistryValue> kVerify{
    &registry_cls, "verify",
    "verify($self, signature, payload)\n--\n\nVerifies one OperatorSignature dict over payload; DeckSdkError "
    "not_authorized for an unknown operator, signature_invalid for a malformed or tampered signature.",
    registry_verify};
const MethodDecl<RegistryValue> kVerifyBundle{
    &registry_cls, "verify_bundle",
    "verify_bundle($self, signatures, payload, threshold)\n--\n\nVerifies every signature over payload and "
    "requires at least threshold distinct operator ids; the same signature twice against threshold 2 raises "
    "insufficient_signatures.",
    registry_verify_bundle};

PyMethodDef registry_methods[] = {method<kInsert>(),  method<kRegister>(), method<kContains>(),
                                  method<kIsEmpty>(), method<kVerify>(),   method<kVerifyBundle>(),
                                  kMethodEnd};
// With a length slot and no truth slot listed here, Python derives truth from the length, so an
// empty registry counts as false. Code that means "no registry given" should compare with None.
PyType_Slot registry_slots[] = {constructor<kRegistryNew>(),
                                {Py_tp_repr, reinterpret_cast<void*>(&registry_repr)},
                                {Py_sq_length, reinterpret_cast<void*>(&registry_len)},
                                {Py_sq_contains, reinterpret_cast<void*>(&registry_sq_contains)},
                                {0, nullptr}};
// The class doc is taken from the constructor declaration above. That order matters: objects in
// one source file are initialised from top to bottom.
const Class<RegistryValue> registry_cls({.name = "orv._orv.OperatorRegistry",
                                         .doc = kRegistryNew.doc,
                                         .methods = registry_methods,
                                         .slots = registry_slots});

// ---- AdminVerifier

Ref make_verifier(PyTypeObject* type, Args& a, bool freshness, bool cooldown) {
  // Shared body of the three ways to build a verifier. The flags say which positions exist in the
  // argument list: the plain constructor reads 0 and 1, with_freshness reads 0 to 3,
  // with_full_policy reads 0 to 4. Cooldown sits at the fixed position 4, so it is to be requested
  // together with freshness, as the callers do.
  auto reg = a.borrow(0, registry_cls);
  const uint64_t threshold = a.get<uint64_t>(1);
  // A position is read just when its flag is set; otherwise the core default stands in, so the
  // short forms follow any change of the defaults.
  const uint64_t fresh = freshness ? a.get<uint64_t>(2) : core::kDefaultFreshnessMs;
  const uint64_t skew = freshness ? a.get<uint64_t>(3) : core::kDefaultFutureSkewMs;
  const uint64_t cool = cooldown ? a.get<uint64_t>(4) : core::kDefaultIceCooldownMs;
  // snapshot() locks and copies the table here, so the verifier shares no state with the registry
  // afterwards. The threshold is passed on without a range check.
  auto v = std::make_shared<const core::AdminVerifier>(reg->snapshot(), threshold, fresh, skew, cool);
  return verifier_cls.create(type, VerifierValue{std::move(v)});
}

Ref verifier_new(PyTypeObject* subtype, Args& a) { return make_verifier(subtype, a, false, false); }
// A static method receives no subtype, so the base class's type is used. Called through a Python
// subclass, it still returns a plain AdminVerifier.
Ref verifier_with_freshness(Args& a) { return make_verifier(verifier_cls.type(), a, true, false); }
Ref verifier_with_full_policy(Args& a) { return make_verifier(verifier_cls.type(), a, true, true); }
Ref verifier_threshold(Shared<VerifierValue>& s) { return to_python(s->verifier->threshold()); }
Ref verifier_freshness(Shared<VerifierValue>& s) { return to_python(s->verifier->freshness_window_ms()); }
Ref verifier_skew(Shared<VerifierValue>& s) { return to_python(s->verifier->future_skew_ms()); }
Ref verifier_cooldown(Shared<VerifierValue>& s) { return to_python(s->verifier->ice_cooldown_ms()); }

PyObject* verifier_repr(PyObject* self) {
  return entry([&] {
    const auto& v = *verifier_cls.borrow(self)->verifier;
    return to_python("AdminVerifier(threshold=" + std::to_string(v.threshold()) +
                     ", freshness_ms=" + std::to_string(v.freshness_window_ms()) +
                     ", future_skew_ms=" + std::to_string(v.future_skew_ms()) +
                     ", ice_cooldown_ms=" + std::to_string(v.ice_cooldown_ms()) + ")");
  });
}

const ConstructorDecl<VerifierValue> kVerifierNew{
    &verifier_cls,
    "AdminVerifier(registry, threshold)\n--\n\nAn admin-commit verifier: a snapshot of an OperatorRegistry taken "
    "now (later registry changes are not seen; rebuild after every policy change) with the signature threshold "
    "and the freshness, future-skew and ICE cool-down windows. For offline tests of operator-policy decisions.",
    verifier_new};
const StaticMethodDecl kWithFreshness{
    "AdminVerifier", "with_freshness",
    "with_freshness(registry, threshold, freshness_window_ms, future_skew_ms)\n--\n\nExplicit freshness and "
    "future-skew windows with the default ICE cooldown.",
    verifier_with_freshness};
const StaticMethodDecl kWithFullPolicy{
    "AdminVerifier", "with_full_policy",
    "with_full_policy(registry, threshold, freshness_window_ms, future_skew_ms, ice_cooldown_ms)\n--\n\nEvery "
    "policy setting explicit, mainly for tests that need a short cooldown window.",
    verifier_with_full_policy};
const GetterDecl<VerifierValue> kThreshold{&verifier_cls, "threshold", "Distinct operators an ICE bundle needs.",
                                           verifier_threshold};
const GetterDecl<VerifierValue> kFreshness{&verifier_cls, "freshness_window_ms", "Maximum envelope age.",
                                           verifier_freshness};
const GetterDecl<VerifierValue> kSkew{&verifier_cls, "future_skew_ms", "Tolerated clock lead of a signer.",
                                      verifier_skew};
const GetterDecl<VerifierValue> kCooldown{&verifier_cls, "ice_cooldown_ms", "ICE cooldown per target.",
                                          verifier_cooldown};

PyMethodDef verifier_methods[] = {static_method<kWithFreshness>(), static_method<kWithFullPolicy>(), kMethodEnd};
PyGetSetDef verifier_getset[] = {getter<kThreshold>(), getter<kFreshness>(), getter<kSkew>(), getter<kCooldown>(),
                                 kGetSetEnd};
PyType_Slot verifier_slots[] = {constructor<kVerifierNew>(),
                                {Py_tp_repr, reinterpret_cast<void*>(&verifier_repr)},
                                {0, nullptr}};
// There are no mutating methods, so changing the policy means building a new verifier.
const Class<VerifierValue> verifier_cls({.name = "orv._orv.AdminVerifier",
                                         .doc = kVerifierNew.doc,
                                         .methods = verifier_methods,
                                         .getset = verifier_getset,
                                         .slots = verifier_slots});

}  // namespace

core::OperatorRegistry RegistryValue::snapshot() const {
  // The lock covers the copy into the return value, which is made before the guard is destroyed.
  // The caller gets an independent registry and needs no lock to use it.
  std::lock_guard lock(table->mu);
  return table->registry;
}

const Class<RegistryValue>& operator_registry_class() { return registry_cls; }
const Class<OperatorIdentityValue>& operator_identity_class() { return identity_cls; }

Ref make_operator_identity(std::shared_ptr<const EntityKeypair> keypair) {
  // The id is worked out once and stored beside the key, so the getter, the repr, registration and
  // signature dicts all report the same value. It is read before the pointer is moved away in the
  // next statement.
  const uint64_t id = keypair->origin_hash();
  return identity_cls.create(OperatorIdentityValue{std::move(keypair), id});
}

Ref operator_signature_dict(const OperatorIdentityValue& id, std::span<const uint8_t> payload) {
  // A public-only keypair has no secret to sign with, so this stops before sign() is reached.
  // Identities made from a read-only Identity arrive here.
  if (id.keypair->is_read_only()) panic(std::string(orv::identity::kSignOnPublicOnly));
  auto sig = id.keypair->sign(payload);
  Ref d = take(PyDict_New());
  // Setting a dict item takes its own reference, so the temporary created in this statement can
  // release its own at the end of it. The key names are the form in which signatures travel
  // between Python and the verify calls.
  check(PyDict_SetItemString(d.get(), "operator_id", to_python(id.operator_id).get()));
  check(PyDict_SetItemString(d.get(), "signature", bytes(sig).get()));
  return d;
}

// Makes the three classes reachable from Python; until a class is added, importing code cannot see
// it.
void register_operator_classes(ModuleBuilder& m) {
  m.add_class(identity_cls);
  m.add_class(registry_cls);
  m.add_class(verifier_cls);
}

}  // namespace orv::py::dazade
