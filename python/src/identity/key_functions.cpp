// Values derived from keys and labels: child identities under a root, the
// root fingerprint people compare, and the default revocation store.
#include "identity/child_identity.h"
#include "identity/conversions.h"
#include "identity/identity_family.h"
#include "identity/revocation_store_path.h"
#include "identity/root_fingerprint.h"

namespace orv::py::identity {
namespace {

namespace core = orv::identity;

Ref derive_child_identity(PyObject*, Args& a) {
  Shared<IdentityValue> parent = a.borrow(0, identity_class());
  std::string_view label = a.get<std::string_view>(1);
  SecretKey32 seed = core::derive_child_seed(parent->keypair().secret_bytes().span(), label);
  return new_identity(seed.span(), 0);
}

Ref default_revocation_store_path(PyObject*, Args&) {
  auto path = core::default_revocations_path();
  if (!path) return none();
  const std::string& text = path->native();
  return take(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref fingerprint(PyObject*, Args& a) { return to_python(core::root_fingerprint(entity_id_arg(a.get<Bytes>(0)))); }

const FunctionDecl kDeriveChild{
    "derive_child_identity",
    "derive_child_identity(parent, label)\n--\n\nThe child identity named by `label` under `parent`: the same pair "
    "always gives the same child.",
    derive_child_identity};
const FunctionDecl kDefaultRevocationPath{
    "default_revocation_store_path",
    "default_revocation_store_path()\n--\n\nThe per-user revocation store file, or None when no user folder "
    "resolves.",
    default_revocation_store_path};
const FunctionDecl kFingerprint{"fingerprint",
                                "fingerprint(entity)\n--\n\nThe 19-character fingerprint of a 32-byte entity id.",
                                fingerprint};

PyMethodDef key_functions[] = {function<kDeriveChild>(), function<kDefaultRevocationPath>()};
PyMethodDef fingerprint_def = function<kFingerprint>();

}  // namespace

void register_key_functions(ModuleBuilder& m) {
  for (PyMethodDef& def : key_functions) m.add_function(def);
}

void register_fingerprint_function(ModuleBuilder& m) { m.add_function(fingerprint_def); }

}  // namespace orv::py::identity
