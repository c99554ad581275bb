// DeviceEnrollment: a device's persisted enrollment (its key, its
// root -> device grant, where to renew and when it enrolled), saved to an
// owner-only file and loaded at the next start.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/convert.h"
#include "core/error.h"
#include "core/function.h"
#include "core/gil.h"
#include "identity/conversions.h"
#include "identity/identity_family.h"
#include "sdk/device_enrollment.h"

namespace orv::py::identity {
namespace {

namespace core = orv::identity;
using Value = DeviceEnrollmentValue;

// Declared early because create_enrollment and the declarations refer to it before the tables for
// its definition exist.
extern const Class<Value> enrollment_cls;

// The constructor passes the Python type being instantiated, so a subclass yields an instance of
// itself. load passes null and gets the base class.
Ref create_enrollment(PyTypeObject* subtype, Value v) {
  return subtype ? enrollment_cls.create(subtype, std::move(v)) : enrollment_cls.create(std::move(v));
}

// Copies what it needs out of the two handles, so the enrollment does not depend on the Identity
// or DelegationChain objects afterwards. The chain is not verified here; is_valid does that
// against the current time.
Ref enrollment_new(PyTypeObject* subtype, Args& a) {
  Shared<IdentityValue> device = a.borrow(0, identity_class());
  Shared<ChainValue> chain = a.borrow(1, delegation_chain_class());
  auto rendezvous = a.get<std::string>(2);
  auto enrolled_at = a.get<std::uint64_t>(3);
  // Must come before secret_bytes() is read below. The failure is attached to argument 0, the
  // device.
  if (device->keypair().is_read_only()) {
    a.fail(0, value_error("the device identity holds no secret key; an enrollment keeps the device's own key"));
  }
  Value v;
  // A separate keypair is rebuilt from the seed instead of sharing the identity's, so its token
  // cache is not carried into the enrollment.
  v.device = std::make_shared<const core::EntityKeypair>(
      core::EntityKeypair::from_seed(device->keypair().secret_bytes().span()));
  v.generation = device->generation;
  v.chain = std::make_shared<const core::DelegationChain>(*chain->chain);
  v.rendezvous = std::move(rendezvous);
  v.enrolled_at = enrolled_at;
  return create_enrollment(subtype, std::move(v));
}

// The whole grant lasts only as long as its shortest link: with links ending at 500 and 300 the
// result is 300. Starting from the maximum lets the first link always replace it or equal it.
std::uint64_t expires_at_of(const Value& v) {
  std::uint64_t out = std::numeric_limits<std::uint64_t>::max();
  for (const auto& link : v.chain->links()) out = std::min(out, link.not_after);
  return out;
}

Ref load(Args& a) {
  auto path = a.get<PathText>(0).text;
  // The outer optional exists so that the result can be created inside the block below and still
  // be read after it. Inside it, the Result separates failure from success, and the inner optional
  // separates a saved enrollment from none.
  std::optional<Result<std::optional<orv::sdk::DeviceEnrollmentFile>, orv::sdk::DeviceEnrollmentError>> loaded;
  {
    // File access runs without the GIL so other Python threads can proceed. Nothing in this block
    // may touch a Python object.
    AllowThreads released;
    loaded.emplace(orv::sdk::load_device_enrollment(path));
  }
  // Errors are raised only after the block has ended and the GIL is held again.
  if (!*loaded) throw runtime_error((*loaded).error().message);
  auto& file = **loaded;
  // No saved enrollment is a normal outcome and gives None, not an exception.
  if (!file) return none();
  Value v;
  v.device = std::make_shared<const core::EntityKeypair>(core::EntityKeypair::from_seed(file->device_seed));
  // Has to follow from_seed, which reads these bytes.
  std::fill(file->device_seed.begin(), file->device_seed.end(), std::uint8_t{0});
  // save writes no generation, so a loaded device starts at 0 whatever it had before.
  v.generation = 0;
  v.chain = std::make_shared<const core::DelegationChain>(std::move(file->chain));
  v.rendezvous = std::move(file->rendezvous);
  v.enrolled_at = file->enrolled_at;
  return create_enrollment(nullptr, std::move(v));
}

// Gathers the enrollment into a file record, adds the seed, and writes it with the GIL released.
// The record is a local copy, so the write does not read the Python object's fields.
Ref save(Shared<Value>& self, Args& a) {
  auto path = a.get<PathText>(0).text;
  std::optional<orv::sdk::DeviceEnrollmentFile> file;
  file.emplace(orv::sdk::DeviceEnrollmentFile{.chain = *self->chain,
                                              .rendezvous = self->rendezvous,
                                              .enrolled_at = self->enrolled_at});
  // The seed is not among the fields set above and has to be copied in before the write.
  const auto& seed = self->device->secret_bytes();
  std::copy(seed.span().begin(), seed.span().end(), file->device_seed.begin());
  std::optional<Result<void, orv::sdk::DeviceEnrollmentError>> saved;
  {
    AllowThreads released;
    saved.emplace(orv::sdk::save_device_enrollment(path, *file));
  }
  // Placed before the error check so that the record's seed is overwritten whether the write
  // succeeded or failed.
  std::fill(file->device_seed.begin(), file->device_seed.end(), std::uint8_t{0});
  if (!*saved) throw runtime_error(saved->error().message);
  return none();
}

// Each call builds a separate Identity at the stored generation. Two handles obtained this way
// have the same key but do not share a token cache.
Ref enrollment_device(Shared<Value>& self) {
  return new_identity(self->device->secret_bytes().span(), self->generation);
}
Ref chain(Shared<Value>& self) { return new_delegation_chain(*self->chain); }
Ref enrollment_rendezvous(Shared<Value>& self) { return to_python(self->rendezvous); }
Ref enrollment_root(Shared<Value>& self) { return bytes(self->chain->root().span()); }
Ref enrolled_at(Shared<Value>& self) { return to_python(self->enrolled_at); }
Ref enrollment_expires_at(Shared<Value>& self) { return to_python(expires_at_of(*self)); }

// The presenter is the device's own id, so a chain issued to another device gives False. The root
// is taken from the chain itself; a caller that expects a particular mesh root compares the `root`
// getter separately.
Ref is_valid(Shared<Value>& self, Args& a) {
  Shared<RevocationRegistryValue> registry = a.borrow(0, revocation_registry_class());
  auto skew = a.get_or<std::uint64_t>(1, 0);
  const auto& chain = *self->chain;
  return to_python(
      chain.verify(self->device->entity_id(), chain.root(), registry->floors.get(), skew, core::unix_now_secs())
          .has_value());
}

Ref needs_renewal(Shared<Value>& self, Args& a) {
  auto window = a.get<std::uint64_t>(0);
  auto now = a.get<std::uint64_t>(1);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // now + window could wrap around to a small number and hide a due renewal, so the sum is capped
  // at the maximum. The subtraction cannot underflow because window never exceeds max.
  const std::uint64_t horizon = now > max - window ? max : now + window;
  // The boundary counts as due: with now 100 and window 50, an expiry of 150 gives True and 151
  // gives False. An expiry already past also gives True.
  return to_python(horizon >= expires_at_of(*self));
}

// Shows the public id and the earliest expiry; the seed stays out of the text.
PyObject* enrollment_repr(PyObject* self) {
  return entry([&] {
    auto use = enrollment_cls.borrow(self);
    return to_python("DeviceEnrollment(device=0x" + use->device->entity_id().to_hex() +
                     ", expires_at=" + std::to_string(expires_at_of(*use)) + ")");
  });
}

// This docstring also serves as the class documentation below, so changing it changes both.
const ConstructorDecl<Value> kEnrollmentNew{
    &enrollment_cls,
    "DeviceEnrollment(device, chain, rendezvous, enrolled_at)\n--\n\n"
    "A device's enrollment: its key, the root -> device grant it received, the operator's rendezvous locator and "
    "the enrollment time (Unix seconds).",
    enrollment_new};
const StaticMethodDecl kLoad{"DeviceEnrollment", "load",
                             "load(path)\n--\n\nThe enrollment saved at `path`, or None when there is none yet. The "
                             "file must be a regular file of this user, readable by nobody else.",
                             load};
const MethodDecl<Value> kSave{&enrollment_cls, "save",
                              "save($self, path)\n--\n\nWrites the enrollment to `path`, owner-only from creation, "
                              "replacing any earlier one in one step.",
                              save};
const MethodDecl<Value> kIsValid{
    &enrollment_cls, "is_valid",
    "is_valid($self, revocation, skew_seconds=0)\n--\n\nWhether the grant still verifies for this device now, "
    "under its own root and the floors of `revocation`.",
    is_valid};
const MethodDecl<Value> kNeedsRenewal{
    &enrollment_cls, "needs_renewal",
    "needs_renewal($self, window_seconds, now)\n--\n\nWhether the grant expires within `window_seconds` of `now`.",
    needs_renewal};
const GetterDecl<Value> kEnrollmentDevice{&enrollment_cls, "device", "A new Identity handle on the device key.",
                                          enrollment_device};
const GetterDecl<Value> kChain{&enrollment_cls, "chain", "The root -> device grant, a new DelegationChain.", chain};
const GetterDecl<Value> kEnrollmentRendezvous{&enrollment_cls, "rendezvous", "The operator's rendezvous locator.",
                                              enrollment_rendezvous};
const GetterDecl<Value> kEnrollmentRoot{&enrollment_cls, "root", "The mesh root the grant anchors at, 32 bytes.",
                                        enrollment_root};
const GetterDecl<Value> kEnrolledAt{&enrollment_cls, "enrolled_at", "Enrollment time, Unix seconds.", enrolled_at};
const GetterDecl<Value> kEnrollmentExpiresAt{
    &enrollment_cls, "expires_at", "The earliest expiry among the grant's links, Unix seconds.", enrollment_expires_at};

// load is static because it creates the enrollment; the other entries act on an existing one.
// kMethodEnd must remain last.
PyMethodDef enrollment_methods[] = {static_method<kLoad>(), method<kSave>(), method<kIsValid>(),
                                    method<kNeedsRenewal>(), kMethodEnd};
PyGetSetDef enrollment_getset[] = {getter<kEnrollmentDevice>(),
                                   getter<kChain>(),
                                   getter<kEnrollmentRendezvous>(),
                                   getter<kEnrollmentRoot>(),
                                   getter<kEnrolledAt>(),
                                   getter<kEnrollmentExpiresAt>(),
                                   kGetSetEnd};
// The constructor slot is what makes DeviceEnrollment(...) reach enrollment_new with the requested
// type.
PyType_Slot enrollment_slots[] = {
    constructor<kEnrollmentNew>(), {Py_tp_repr, reinterpret_cast<void*>(&enrollment_repr)}, {0, nullptr}};

const Class<Value> enrollment_cls({.name = "_orv.DeviceEnrollment",
                                   .doc = kEnrollmentNew.doc,
                                   .methods = enrollment_methods,
                                   .getset = enrollment_getset,
                                   .slots = enrollment_slots});

}  // namespace

const Class<DeviceEnrollmentValue>& device_enrollment_class() { return enrollment_cls; }

void register_device_enrollment(ModuleBuilder& m) { m.add_class(enrollment_cls); }

}  // namespace orv::py::identity
