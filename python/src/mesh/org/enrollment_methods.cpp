// OrvMesh.join and renew: the device side of enrollment on a mesh node. The core's
// enrollment client does the work; the interpreter lock is released while
// it waits on the network.
#include <optional>
#include <string>
#include <vector>

#include "core/convert.h"
#include "core/error.h"
#include "core/function.h"
#include "core/gil.h"
#include "identity/identity_family.h"
#include "mesh/mesh_family.h"
#include "sdk/enrollment_client.h"
#include "sdk/enrollment_service.h"

namespace orv::py::mesh {
namespace {

// Converts its arguments, checks what can be checked locally, then blocks on the network with the
// interpreter lock released. mesh_renew follows the same sequence.
Ref mesh_join(Shared<OrvMeshValue>& self, Args& a) {
  Shared<identity::IdentityValue> device = a.borrow(0, identity::identity_class());
  auto invite = a.get<std::string>(1);
  auto name = a.get<std::string>(2);
  auto tags = a.get<std::vector<std::string>>(3);
  if (!self->node) throw runtime_error(kNodeShutDown);
  // Checked ahead of the wait, so a device that cannot sign is refused without any network
  // traffic.
  if (device->keypair().is_read_only()) {
    throw runtime_error("this mesh's device identity holds no secret key and cannot sign an enrollment request");
  }
  // While the lock is released another Python thread may shut this OrvMesh down and empty its
  // node. The request holds a pointer of its own, which keeps both the node and its runtime alive
  // until the wait ends.
  sdk::EnrollmentMesh mesh{node_keeping_runtime(*self), device->keypair()};
  // Blocking a runtime worker could keep the awaited work from ever running, so such a call must
  // stop before the wait begins.
  if (orv::Runtime::on_worker_thread()) panic(orv::kBlockOnInsideRuntime);
  // Declared outside the scope below so that the outcome is read, and errors raised, with the
  // interpreter lock held again. The outer Result carries a runtime failure, the inner one the
  // enrollment's refusal: *r, **r and ***r reach the outer Result, the inner Result and the chain.
  std::optional<Result<Result<orv::identity::DelegationChain, sdk::EnrollError>, orv::RuntimeError>> r;
  {
    AllowThreads released;
    r.emplace(wait_released(self->guard->runtime(),
                      sdk::EnrollmentClient::enroll(std::move(mesh), std::move(invite), std::move(name),
                                                    std::move(tags))));
  }
  if (!*r) {
    // An exception carried by the runtime error is rethrown with its own type; without one, only
    // the message survives, as a RuntimeError.
    if (r->error().exception) std::rethrow_exception(r->error().exception);
    throw runtime_error(r->error().message);
  }
  if (!**r) throw runtime_error((*r)->error().message);
  return identity::new_delegation_chain(std::move(***r));
}

Ref mesh_renew(Shared<OrvMeshValue>& self, Args& a) {
  Shared<identity::DeviceEnrollmentValue> enrollment = a.borrow(0, identity::device_enrollment_class());
  if (!self->node) throw runtime_error(kNodeShutDown);
  sdk::EnrollmentMesh mesh{node_keeping_runtime(*self), *enrollment->device};
  // The rendezvous and the chain are copied because both are moved into the client below. The
  // enrollment object keeps its old chain, and the fresh one reaches the caller only as the return
  // value.
  std::string rendezvous = enrollment->rendezvous;
  orv::identity::DelegationChain chain = *enrollment->chain;
  if (orv::Runtime::on_worker_thread()) panic(orv::kBlockOnInsideRuntime);
  std::optional<Result<Result<orv::identity::DelegationChain, sdk::EnrollError>, orv::RuntimeError>> r;
  {
    AllowThreads released;
    r.emplace(wait_released(self->guard->runtime(),
                            sdk::EnrollmentClient::renew(std::move(mesh), std::move(rendezvous), std::move(chain))));
  }
  if (!*r) {
    if (r->error().exception) std::rethrow_exception(r->error().exception);
    throw runtime_error(r->error().message);
  }
  if (!**r) throw runtime_error((*r)->error().message);
  return identity::new_delegation_chain(std::move(***r));
}

struct ServeValue {
  // Engaged while serving. serve_stop empties it, and the serving property and the repr read
  // nothing else.
  std::optional<sdk::EnrollmentServeHandle> handle;
  std::shared_ptr<orv::mesh::MeshNode> node;  // keeps the runtime for the handle's release
};

// Declared ahead of its definition to break a circle: the class needs the method and getter
// tables, whose entries hold the address of the class.
extern const Class<ServeValue> serve_cls;

Ref mesh_serve_enrollment_auto(Shared<OrvMeshValue>& self, Args& a) {
  Shared<identity::OperatorValue> op = a.borrow(0, identity::operator_enrollment_class());
  auto ttl = a.get<std::uint64_t>(1);
  // Only None selects the default depth; an explicit 0 is passed on as 0.
  auto depth = a.get<std::optional<std::uint8_t>>(2).value_or(sdk::kDefaultGrantDepth);
  if (!self->node) throw runtime_error(kNodeShutDown);
  auto node = node_keeping_runtime(*self);
  // A plain call with no runtime wait, made with the interpreter lock held. A refusal comes back
  // as a value and is raised on the next line, before any handle object exists.
  auto served = sdk::EnrollmentService::serve(node, op->op, ttl, depth, &self->guard->runtime());
  if (!served) throw runtime_error(served.error().message);
  return serve_cls.create(ServeValue{std::move(*served), std::move(node)});
}

// A second call finds the handle empty and just returns None. Only the handle is dropped: the node
// pointer, and the runtime it holds, stay until Python destroys the object.
Ref serve_stop(Shared<ServeValue>& self, Args&) {
  if (self->handle) {
    self->handle->stop();
    self->handle.reset();
  }
  return none();
}

Ref serve_serving(Shared<ServeValue>& self) { return to_python(self->handle.has_value()); }

// CPython calls this type slot with a bare object and not through method, so it has to open entry
// and borrow the value itself.
PyObject* serve_repr(PyObject* self) {
  return entry([&] {
    auto use = serve_cls.borrow(self);
    return to_python(std::string("EnrollmentServeHandle(serving=") + (use->handle ? "true" : "false") + ")");
  });
}

const MethodDecl<ServeValue> kStop{&serve_cls, "stop",
                                   "stop($self)\n--\n\nUnregisters both enrollment services; nothing on a stopped "
                                   "handle.",
                                   serve_stop};
const GetterDecl<ServeValue> kServing{&serve_cls, "serving", "Whether the service is still registered.",
                                      serve_serving};
PyMethodDef serve_methods[] = {method<kStop>(), kMethodEnd};
PyGetSetDef serve_getset[] = {getter<kServing>(), kGetSetEnd};
// The zero slot ends the list and must stay last, like the end markers of the two tables above.
PyType_Slot serve_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&serve_repr)}, {0, nullptr}};

const Class<ServeValue> serve_cls({.name = "_orv.EnrollmentServeHandle",
                                   .doc = "Keeps the enrollment services of an OrvMesh registered until stopped.",
                                   .methods = serve_methods,
                                   .getset = serve_getset,
                                   .slots = serve_slots});

const MethodDecl<OrvMeshValue> kServeAuto{
    &orv_mesh(), "serve_enrollment_auto",
    "serve_enrollment_auto($self, operator, grant_ttl_seconds, max_depth=None)\n--\n\nServes \"orv.mesh.enroll\" "
    "and \"orv.mesh.renew\" for `operator`: a request presenting an outstanding invite is admitted. The node must "
    "be started and permissive.",
    mesh_serve_enrollment_auto};

const MethodDecl<OrvMeshValue> kJoin{
    &orv_mesh(), "join",
    "join($self, device, invite, name, tags)\n--\n\nEnrolls `device` into the mesh named by the invite text and "
    "returns the verified root -> device DelegationChain. The node must be started and permissive.",
    mesh_join};

const MethodDecl<OrvMeshValue> kRenew{
    &orv_mesh(), "renew",
    "renew($self, enrollment)\n--\n\nTrades the grant of `enrollment` for a fresh one at the operator named by its "
    "rendezvous locator and returns the verified DelegationChain; `enrollment` is not changed. The node must be "
    "started and permissive.",
    mesh_renew};

PyMethodDef enrollment_methods[] = {method<kJoin>(), method<kRenew>(), method<kServeAuto>(), kMethodEnd};

}  // namespace

// The methods go into the existing OrvMesh type, the handle class into the module. Both belong to
// one step because serve_enrollment_auto returns objects of that class.
void register_enrollment_methods(ModuleBuilder& m) {
  add_methods(orv_mesh().type(), enrollment_methods);
  m.add_class(serve_cls);
}

}  // namespace orv::py::mesh
