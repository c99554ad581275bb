// OrvMesh.join: the device side of enrollment on a mesh node. The core's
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

namespace orv::py::mesh {
namespace {

constexpr const char* kNodeShutDown = "MeshNode has been shut down";

// Arguments are converted and the preconditions checked first, while Python errors can still be
// raised and nothing has gone to the network.
Ref mesh_join(Shared<OrvMeshValue>& self, Args& a) {
  Shared<identity::IdentityValue> device = a.borrow(0, identity::identity_class());
  auto invite = a.get<std::string>(1);
  auto name = a.get<std::string>(2);
  auto tags = a.get<std::vector<std::string>>(3);
  if (!self->node) throw runtime_error(kNodeShutDown);
  if (device->keypair().is_read_only()) {
    throw runtime_error("this mesh's device identity holds no secret key and cannot sign an enrollment request");
  }
  sdk::EnrollmentMesh mesh{node_keeping_runtime(*self), device->keypair()};
  // Blocking a worker thread of the runtime could stall the very tasks the enrollment waits for,
  // so such a call panics before it starts.
  if (orv::Runtime::on_worker_thread()) panic(orv::kBlockOnInsideRuntime);
  // Declared outside the block, so that the result is made with the interpreter lock released and
  // read once it is held again. The outer Result tells whether the runtime ran the task, the inner
  // one whether enrollment succeeded.
  std::optional<Result<Result<orv::identity::DelegationChain, sdk::EnrollError>, orv::RuntimeError>> r;
  {
    AllowThreads released;
    r.emplace(orv::block_on(self->guard->runtime(),
                      sdk::EnrollmentClient::enroll(std::move(mesh), std::move(invite), std::move(name),
                                                    std::move(tags))));
  }
  if (!*r) {
    // An exception carried out of the task is rethrown as it was; otherwise only its message is
    // left to report.
    if (r->error().exception) std::rethrow_exception(r->error().exception);
    throw runtime_error(r->error().message);
  }
  if (!**r) throw runtime_error((*r)->error().message);
  // The three stars unwrap the optional, the runtime's result and the enrollment's result, each
  // tested or filled above.
  return identity::new_delegation_chain(std::move(***r));
}

const MethodDecl<OrvMeshValue> kJoin{
    &orv_mesh(), "join",
    "join($self, device, invite, name, tags)\n--\n\nEnrolls `device` into the mesh named by the invite text and "
    "returns the verified root -> device DelegationChain. The node must be started and permissive.",
    mesh_join};

PyMethodDef enrollment_methods[] = {method<kJoin>(), kMethodEnd};

}  // namespace

void register_enrollment_methods(ModuleBuilder&) { add_methods(orv_mesh().type(), enrollment_methods); }

}  // namespace orv::py::mesh
