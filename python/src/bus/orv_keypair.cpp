// OrvKeypair and generate_orv_keypair: the static X25519 keypair that
// authenticates a responder of the encrypted UDP transport, as the hex texts
// the bus constructor's orv_ keywords take.
#include "bus/keypair.h"
#include "common/hex.h"
#include "common/secret.h"
#include "core/convert.h"
#include "core/function.h"
#include "wire/noise_handshake.h"

namespace orv::py::bus {
namespace {

// Both keys are kept as hex text, 64 characters for 32 bytes, and the destructor wipes the secret
// one. Declaring the move constructor deletes the copy constructor, so a keypair can be moved into
// its Python object but not duplicated on the way.
struct Keypair {
  std::string public_key;
  std::string secret_key;
  ~Keypair() { orv::secure_wipe(secret_key.data(), secret_key.size()); }
  Keypair(std::string pub, std::string secret) : public_key(std::move(pub)), secret_key(std::move(secret)) {}
  Keypair(Keypair&& o) noexcept = default;
};

// Declared ahead of its definition because the two refer to each other: the getter declarations
// take its address, and the definition needs the table built from them.
extern const Class<Keypair> keypair_class;

Ref public_key_of(Shared<Keypair>& self) { return to_python(self->public_key); }
// Returns the full secret, unlike keypair_repr, which prints a fixed mark in its place.
Ref secret_key_of(Shared<Keypair>& self) { return to_python(self->secret_key); }

// Python calls this through the type slot, so it gets a bare object and must borrow the record
// itself. Of the 64 public characters it shows the first 8, which stand for 4 bytes.
PyObject* keypair_repr(PyObject* self) {
  return entry([&] {
    auto use = keypair_class.borrow(self);
    // The secret never appears here.
    return to_python("OrvKeypair(public_key='" + use->public_key.substr(0, 8) + "...', secret_key='[REDACTED]')");
  });
}

// The one place here that creates a keypair. The raw private key lives in kp until this returns;
// just its hex form goes into the Python object.
Ref generate(PyObject*, Args&) {
  orv::wire::StaticKeypair kp = orv::wire::generate_static_keypair();
  return keypair_class.create(Keypair(orv::hex::encode(kp.public_key), orv::hex::encode(kp.private_key.span())));
}

const GetterDecl<Keypair> kPublicKey{&keypair_class, "public_key", "Hex-encoded 32-byte public key", public_key_of};
const GetterDecl<Keypair> kSecretKey{&keypair_class, "secret_key", "Hex-encoded 32-byte secret key", secret_key_of};

PyGetSetDef keypair_getset[] = {getter<kPublicKey>(), getter<kSecretKey>(), kGetSetEnd};
PyType_Slot keypair_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&keypair_repr)}, {0, nullptr}};

const Class<Keypair> keypair_class({.name = "_orv.OrvKeypair",
                                    .doc = "Orv keypair for encrypted UDP transport.",
                                    .getset = keypair_getset,
                                    .slots = keypair_slots});

// The first line of the text, up to the "--" line, is the signature that CPython splits off for
// introspection, so its layout must be kept.
const FunctionDecl kGenerate{"generate_orv_keypair",
                             "generate_orv_keypair()\n--\n\n"
                             "Generate a new Orv keypair for encrypted UDP transport.\n\n"
                             "Returns a OrvKeypair with hex-encoded public and secret keys.\n"
                             "Use this to generate keys for a responder, then share the public key\n"
                             "with the initiator.\n\n"
                             "Returns:\n"
                             "    OrvKeypair with public_key and secret_key attributes",
                             generate};

PyMethodDef generate_def = function<kGenerate>();

}  // namespace

PyTypeObject* orv_keypair_type() { return keypair_class.type(); }
// Returns a reference to the static entry, not a copy: CPython keeps a pointer to a PyMethodDef
// for as long as the function object exists.
PyMethodDef& generate_orv_keypair_def() { return generate_def; }

}  // namespace orv::py::bus
