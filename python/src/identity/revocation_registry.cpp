// RevocationRegistry: revocation floors per token issuer, shared by every
// Python object and verification that holds the same registry.
#include <memory>
#include <string>

#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "identity/conversions.h"
#include "identity/identity_family.h"
#include "identity/issuer_revocations.h"

namespace orv::py::identity {
namespace {

namespace core = orv::identity;

// Declared before its definition because the functions below use it, while the definition at the
// end needs the method and slot tables that are built from those same functions.
extern const Class<RevocationRegistryValue> registry_cls;

// Each construction makes its own empty set of floors behind a shared_ptr. Passing `subtype` on
// lets a Python subclass get an instance of itself.
Ref registry_new(PyTypeObject* subtype, Args&) {
  return registry_cls.create(subtype, RevocationRegistryValue{std::make_shared<core::IssuerRevocations>()});
}

Ref floor(Shared<RevocationRegistryValue>& self, Args& a) {
  return to_python(self->floors->floor(entity_id_arg(a.get<Bytes>(0))));
}

// Raising to 1 is enough because a token is revoked when its generation is below the floor: 0 < 1
// is revoked, 1 is not. An issuer whose floor already stands at 3 keeps it, since floors only
// rise.
Ref registry_revoke(Shared<RevocationRegistryValue>& self, Args& a) {
  self->floors->raise(entity_id_arg(a.get<Bytes>(0)), 1);
  return none();
}

// With generation 5, tokens of generation 4 and lower become revoked while generation 5 stays
// valid. Both arguments are read before the issuer bytes are converted, and the floor is touched
// last.
Ref revoke_below(Shared<RevocationRegistryValue>& self, Args& a) {
  Bytes issuer = a.get<Bytes>(0);
  auto generation = a.get<std::uint32_t>(1);
  self->floors->raise(entity_id_arg(issuer), generation);
  return none();
}

Ref load_from_store(Shared<RevocationRegistryValue>& self, Args& a) {
  // Copied into a std::string while the lock is held, so the file read below works on no Python
  // object.
  std::string path = a.get<PathText>(0).text;
  std::shared_ptr<core::IssuerRevocations> floors = self->floors;
  Result<std::optional<std::map<core::EntityId, std::uint32_t>>, core::RevocationFileError> read;
  {
    // The inner scope ends the release before the code below can throw or return None, both of
    // which need the interpreter lock.
    AllowThreads released;
    read = core::read_revocation_file(path);
  }
  if (!read) throw runtime_error("revocation store: " + read.error().message);
  // The result has two layers: the outer one carries a read error, the inner optional is empty
  // when there is no file, and then None is returned with no floor changed.
  if (*read) {
    // Entries go through the same raise as the other methods, so a file can't lower anything: a
    // stored 2 against a current floor of 5 leaves 5.
    for (const auto& [issuer, generation] : **read) floors->raise(issuer, generation);
  }
  return none();
}

const ConstructorDecl<RevocationRegistryValue> kRegistryNew{
    &registry_cls,
    "RevocationRegistry()\n--\n\n"
    "Revocation floors per token issuer: a token whose issuer generation is below its issuer's floor is treated "
    "as revoked. Floors only rise; every holder of the registry sees a raise.",
    registry_new};
const MethodDecl<RevocationRegistryValue> kFloor{
    &registry_cls, "floor", "floor($self, issuer)\n--\n\nThe issuer's current floor, 0 if never raised.", floor};
const MethodDecl<RevocationRegistryValue> kRegistryRevoke{
    &registry_cls, "revoke",
    "revoke($self, issuer)\n--\n\nRaises the issuer's floor to at least 1, revoking its generation-0 tokens.",
    registry_revoke};
const MethodDecl<RevocationRegistryValue> kRevokeBelow{
    &registry_cls, "revoke_below",
    "revoke_below($self, issuer, generation)\n--\n\nRaises the issuer's floor to at least `generation`.",
    revoke_below};
const MethodDecl<RevocationRegistryValue> kLoadFromStore{
    &registry_cls, "load_from_store",
    "load_from_store($self, path)\n--\n\nRaises floors from the revocation file at `path`; a missing file changes "
    "nothing, and a file with any bad entry changes nothing.",
    load_from_store};

// Python walks this table until the end entry, so new methods go before kMethodEnd.
PyMethodDef registry_methods[] = {method<kFloor>(), method<kRegistryRevoke>(), method<kRevokeBelow>(),
                                  method<kLoadFromStore>(), kMethodEnd};
PyType_Slot registry_slots[] = {constructor<kRegistryNew>(), {0, nullptr}};

// Must stay below kRegistryNew and the tables, whose contents it reads when it is constructed; the
// declarations above only take its address, which is valid earlier.
const Class<RevocationRegistryValue> registry_cls(
    {.name = "_orv.RevocationRegistry", .doc = kRegistryNew.doc, .methods = registry_methods, .slots = registry_slots});

}  // namespace

const Class<RevocationRegistryValue>& revocation_registry_class() { return registry_cls; }

void register_revocation_registry(ModuleBuilder& m) { m.add_class(registry_cls); }

}  // namespace orv::py::identity
