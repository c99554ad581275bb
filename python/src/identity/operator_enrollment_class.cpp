// OperatorEnrollment: the operator side of device enrollment for one mesh
// root: mints invites, admits join requests that redeem them, and keeps the
// device registry and revocation store files.
#include <string>

#include "core/convert.h"
#include "core/error.h"
#include "core/function.h"
#include "core/gil.h"
#include "sdk/device_registry.h"
#include "identity/conversions.h"
#include "identity/identity_family.h"
#include "identity/revocation_store_path.h"
#include "identity/root_fingerprint.h"

namespace orv::py::identity {
namespace {

namespace core = orv::identity;
using orv::sdk::OperatorEnrollment;

extern const Class<OperatorValue> operator_cls;

// ---- DeviceRecord: a snapshot of one registry entry ----

struct RecordValue {
  orv::sdk::StoredDevice d;
};
extern const Class<RecordValue> record_cls;

Ref record_device(Shared<RecordValue>& self) { return bytes(self->d.device.span()); }
Ref record_name(Shared<RecordValue>& self) { return to_python(self->d.name); }
Ref record_tags(Shared<RecordValue>& self) {
  const auto& t = self->d.tags;
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(t.size())));
  for (size_t i = 0; i < t.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(t[i]).release());
  return list;
}
Ref record_enrolled_at(Shared<RecordValue>& self) { return to_python(self->d.enrolled_at); }
Ref record_revoked_at(Shared<RecordValue>& self) {
  return self->d.revoked_at ? to_python(*self->d.revoked_at) : none();
}
Ref record_is_revoked(Shared<RecordValue>& self) { return to_python(self->d.revoked_at.has_value()); }

PyObject* record_repr(PyObject* self) {
  return entry([&] {
    auto use = record_cls.borrow(self);
    return to_python("DeviceRecord(name=" + debug_quoted(use->d.name) + ", device=0x" + use->d.device.to_hex() +
                     ", revoked=" + (use->d.revoked_at ? "true" : "false") + ")");
  });
}

const GetterDecl<RecordValue> kRecDevice{&record_cls, "device", "The device's 32-byte entity id.", record_device};
const GetterDecl<RecordValue> kRecName{&record_cls, "name", "The name recorded at admission.", record_name};
const GetterDecl<RecordValue> kRecTags{&record_cls, "tags", "The tags recorded at admission, a new list each time.",
                                       record_tags};
const GetterDecl<RecordValue> kRecEnrolledAt{&record_cls, "enrolled_at", "Admission time, Unix seconds.",
                                             record_enrolled_at};
const GetterDecl<RecordValue> kRecRevokedAt{&record_cls, "revoked_at", "Revocation time, or None while active.",
                                            record_revoked_at};
const GetterDecl<RecordValue> kRecIsRevoked{&record_cls, "is_revoked", "Whether the device has been revoked.",
                                            record_is_revoked};
PyGetSetDef record_getset[] = {getter<kRecDevice>(),     getter<kRecName>(),      getter<kRecTags>(),
                               getter<kRecEnrolledAt>(), getter<kRecRevokedAt>(), getter<kRecIsRevoked>(),
                               kGetSetEnd};
PyMethodDef record_methods[] = {kMethodEnd};
PyType_Slot record_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&record_repr)}, {0, nullptr}};
const Class<RecordValue> record_cls({.name = "_orv.DeviceRecord",
                                     .doc = "One enrolled device of the operator's inventory, as read.",
                                     .methods = record_methods,
                                     .getset = record_getset,
                                     .slots = record_slots});

Ref build(PyTypeObject* subtype, const IdentityValue& root, std::filesystem::path registry,
          std::filesystem::path revocations) {
  orv::sdk::OperatorEnrollmentSettings s;
  s.registry_path = std::move(registry);
  s.revocations_path = std::move(revocations);
  s.issuer_generation = root.generation;
  auto signer = core::EntityKeypair::from_seed(root.keypair().secret_bytes().span());
  auto op = std::make_shared<OperatorEnrollment>(std::move(signer), std::move(s));
  return subtype ? operator_cls.create(subtype, OperatorValue{std::move(op)}) : operator_cls.create(OperatorValue{std::move(op)});
}

Ref operator_new(PyTypeObject* subtype, Args& a) {
  Shared<IdentityValue> root = a.borrow(0, identity_class());
  auto registry = a.get<std::string>(1);
  auto revocations = a.get<std::string>(2);
  return build(subtype, *root, registry, revocations);
}

Ref with_default_paths(Args& a) {
  Shared<IdentityValue> root = a.borrow(0, identity_class());
  auto revocations = core::default_revocations_path();
  if (!revocations) throw runtime_error("no default store paths could be resolved");
  auto registry = revocations->parent_path() / "devices.json";
  return build(nullptr, *root, registry, *revocations);
}

Ref root_id(Shared<OperatorValue>& self) { return bytes(self->op->root().span()); }
Ref operator_root_fingerprint(Shared<OperatorValue>& self, Args&) { return to_python(self->op->root_fingerprint()); }

Ref invite(Shared<OperatorValue>& self, Args& a) {
  auto rendezvous = a.get<std::string>(0);
  auto ttl = a.get<std::uint64_t>(1);
  return invite_token_class().create(InviteValue{self->op->mint_invite(ttl, std::move(rendezvous))});
}

Ref pending_invites(Shared<OperatorValue>& self, Args& a) {
  auto invites = self->op->pending_invites(a.get<std::uint64_t>(0));
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(invites.size())));
  for (size_t i = 0; i < invites.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    invite_token_class().create(InviteValue{std::move(invites[i])}).release());
  }
  return list;
}

Ref approve(Shared<OperatorValue>& self, Args& a) {
  Shared<RequestValue> request = a.borrow(0, join_request_class());
  auto ttl = a.get<std::uint64_t>(1);
  auto depth = a.get<std::optional<std::uint8_t>>(2).value_or(orv::sdk::kDefaultGrantDepth);
  std::shared_ptr<OperatorEnrollment> op = self->op;
  orv::sdk::JoinRequest copy = request->request;
  std::optional<Result<OperatorEnrollment::Admission, orv::sdk::OperatorEnrollmentError>> admitted;
  {
    AllowThreads released;
    admitted.emplace(op->handle_join_request_inner(copy, op->now(), ttl, depth));
  }
  if (!*admitted) throw runtime_error(admitted->error().message);
  return new_delegation_chain(std::move((*admitted)->grant));
}

Ref handle_join_request(Shared<OperatorValue>& self, Args& a) {
  Bytes request = a.get<Bytes>(0);
  std::vector<std::uint8_t> copy(request.begin(), request.end());
  auto ttl = a.get<std::uint64_t>(1);
  auto depth = a.get<std::optional<std::uint8_t>>(2).value_or(orv::sdk::kDefaultGrantDepth);
  std::shared_ptr<OperatorEnrollment> op = self->op;
  std::vector<std::uint8_t> outcome;
  {
    AllowThreads released;
    outcome = op->handle_join_request(copy, ttl, depth);
  }
  return bytes(outcome);
}

Ref devices(Shared<OperatorValue>& self, Args&) {
  std::shared_ptr<OperatorEnrollment> op = self->op;
  std::optional<Result<orv::sdk::DeviceMap, orv::sdk::OperatorEnrollmentError>> loaded;
  {
    AllowThreads released;
    loaded.emplace(orv::sdk::DeviceRegistry::load(op->registry_path()));
  }
  if (!*loaded) throw runtime_error(loaded->error().message);
  Ref list = take(PyList_New(static_cast<Py_ssize_t>((*loaded)->size())));
  Py_ssize_t i = 0;
  for (auto& [key, d] : **loaded) PyList_SET_ITEM(list.get(), i++, record_cls.create(RecordValue{d}).release());
  return list;
}

Ref operator_revoke(Shared<OperatorValue>& self, Args& a) {
  Bytes device_bytes = a.get<Bytes>(0);
  core::EntityId device = entity_id_arg(device_bytes);
  std::shared_ptr<OperatorEnrollment> op = self->op;
  std::optional<std::string> failure;
  {
    AllowThreads released;
    const std::uint64_t now = core::unix_now_secs();
    // The floor first: once it is durable the device is cut off everywhere,
    // whatever happens to the registry stamp.
    if (auto raised = orv::sdk::RevocationStore::raise_floor(op->revocations_path(), device, 1); !raised) {
      failure = raised.error().message;
    } else if (auto stamped = orv::sdk::DeviceRegistry::revoke(op->registry_path(), device, now); !stamped) {
      failure = stamped.error().message;
    }
  }
  if (failure) throw runtime_error(*failure);
  return none();
}

Ref forget(Shared<OperatorValue>& self, Args& a) {
  Bytes device_bytes = a.get<Bytes>(0);
  core::EntityId device = entity_id_arg(device_bytes);
  std::shared_ptr<OperatorEnrollment> op = self->op;
  std::optional<Result<bool, orv::sdk::OperatorEnrollmentError>> removed;
  {
    AllowThreads released;
    removed.emplace(orv::sdk::DeviceRegistry::forget(op->registry_path(), device));
  }
  if (!*removed) throw runtime_error(removed->error().message);
  return to_python(**removed);
}

const ConstructorDecl<OperatorValue> kOperatorNew{
    &operator_cls,
    "OperatorEnrollment(root, registry_path, revocation_path)\n--\n\n"
    "The operator side of device enrollment for the mesh root `root`, keeping its device registry and revocation "
    "store at the given paths.",
    operator_new};
const StaticMethodDecl kWithDefaultPaths{
    "OperatorEnrollment", "with_default_paths",
    "with_default_paths(root)\n--\n\nThe operator with its stores in the per-user \"orv-mesh\" directory.",
    with_default_paths};
const GetterDecl<OperatorValue> kRootId{&operator_cls, "root_id", "The mesh root's 32-byte entity id.", root_id};
const MethodDecl<OperatorValue> kOperatorRootFingerprint{
    &operator_cls, "root_fingerprint", "root_fingerprint($self)\n--\n\nThe root's 19-character fingerprint.",
    operator_root_fingerprint};
const MethodDecl<OperatorValue> kInvite{
    &operator_cls, "invite",
    "invite($self, rendezvous, ttl_seconds)\n--\n\nA new single-use invite valid for `ttl_seconds`.", invite};
const MethodDecl<OperatorValue> kPendingInvites{
    &operator_cls, "pending_invites",
    "pending_invites($self, now)\n--\n\nThe invites still outstanding at `now`; expired ones are dropped for good.",
    pending_invites};
const MethodDecl<OperatorValue> kApprove{
    &operator_cls, "approve",
    "approve($self, request, grant_ttl_seconds, max_depth=None)\n--\n\nAdmits a join request that redeems an "
    "invite of this operator and returns the device's grant.",
    approve};
const MethodDecl<OperatorValue> kDevices{
    &operator_cls, "devices", "devices($self)\n--\n\nThe enrolled devices, ordered by device id.", devices};
const MethodDecl<OperatorValue> kOperatorRevoke{
    &operator_cls, "revoke",
    "revoke($self, device)\n--\n\nCuts the device off: raises its revocation floor to at least 1 and stamps its "
    "record with the revocation time.",
    operator_revoke};
const MethodDecl<OperatorValue> kForget{
    &operator_cls, "forget",
    "forget($self, device)\n--\n\nRemoves the device's record from the registry; whether one existed.", forget};
const MethodDecl<OperatorValue> kHandleJoinRequest{
    &operator_cls, "handle_join_request",
    "handle_join_request($self, request_bytes, grant_ttl_seconds, max_depth=None)\n--\n\nRequest bytes in, "
    "JoinOutcome bytes out; a refusal is a coded outcome, never an exception.",
    handle_join_request};

PyMethodDef operator_methods[] = {static_method<kWithDefaultPaths>(),
                                  method<kOperatorRootFingerprint>(),
                                  method<kInvite>(),
                                  method<kPendingInvites>(),
                                  method<kApprove>(),
                                  method<kHandleJoinRequest>(),
                                  method<kDevices>(),
                                  method<kOperatorRevoke>(),
                                  method<kForget>(),
                                  kMethodEnd};
PyGetSetDef operator_getset[] = {getter<kRootId>(), kGetSetEnd};
PyType_Slot operator_slots[] = {constructor<kOperatorNew>(), {0, nullptr}};

const Class<OperatorValue> operator_cls({.name = "_orv.OperatorEnrollment",
                                         .doc = kOperatorNew.doc,
                                         .methods = operator_methods,
                                         .getset = operator_getset,
                                         .slots = operator_slots});

}  // namespace

const Class<OperatorValue>& operator_enrollment_class() { return operator_cls; }

void register_operator_enrollment(ModuleBuilder& m) {
  m.add_class(record_cls);
  m.add_class(operator_cls);
}

}  // namespace orv::py::identity
