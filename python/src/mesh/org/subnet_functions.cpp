// The subnet provisioning functions of the module, each acting on the node of
// an OrvMesh: the protected boundary inventory, signed control facts and the
// node's own gateway credential sets. Local failures are SubnetProvisionError
// "subnet:<kind>" with the kind as an attribute.
#include "core/convert.h"
#include "core/error_envelopes.h"
#include "core/function.h"
#include "core/gil.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_options.h"
#include "subnet/control_fact.h"
#include "subnet/provisioning.h"

namespace orv::py::mesh {
namespace {

// Builds the KeyError that needed() throws for an absent declaration key. Errors from the subnet
// core go through subnet_provision_error instead, so a caller can tell a malformed dict from a
// refused declaration.
Error key_error(std::string message) { return Error::pending(PyExc_KeyError, std::move(message)); }

// Returns a counted copy, not a reference into the mesh value, so the caller's local pointer keeps
// the node while the interpreter lock is released. An emptied slot raises here, before the core is
// reached.
std::shared_ptr<orv::mesh::MeshNode> node_of(Shared<OrvMeshValue>& mesh) {
  if (!mesh->node) throw runtime_error(kNodeShutDown);
  return mesh->node;
}

// The returned reference is borrowed from the dict, so callers convert it within the same
// expression. A key that is present with the value None is not "missing": it goes on to the
// conversion like any other value.
PyObject* needed(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr && PyErr_Occurred()) throw_current();
  if (v == nullptr) throw key_error("missing '" + std::string(key) + "'");
  return v;
}

Ref declare_boundaries(PyObject*, Args& a) {
  auto mesh = a.borrow(0, orv_mesh());
  PyObject* declaration = a.get<Dict>(1).obj;
  // A shut-down node is reported before anything of the declaration is read.
  auto node = node_of(mesh);
  const auto authority = from_python<std::string>(needed(declaration, "authority_hex"));
  const auto epoch = from_python<uint32_t>(needed(declaration, "topology_epoch"));
  const auto boundaries = from_python<std::vector<std::vector<int32_t>>>(needed(declaration, "boundaries"));
  // The core takes 64-bit levels while Python's integers were read as 32-bit ones, so each row is
  // widened into a row at the same index: [[1, 2], [3]] keeps its shape, and an empty list gives
  // an empty inventory request.
  std::vector<std::vector<int64_t>> levels(boundaries.size());
  for (size_t i = 0; i < boundaries.size(); ++i) levels[i].assign(boundaries[i].begin(), boundaries[i].end());
  auto inventory = subnet::declare_boundaries(authority, epoch, levels);
  // The inventory is built completely before the node is touched, so a refused declaration leaves
  // the node's current one in place.
  if (!inventory) throw subnet_provision_error(subnet::to_string(inventory.error()));
  node->declare_boundaries(std::move(*inventory));
  return none();
}

Ref apply_fact(PyObject*, Args& a) {
  auto mesh = a.borrow(0, orv_mesh());
  const Bytes fact_view = a.get<Bytes>(1);
  // An owned copy, because the view points into a Python object's buffer and the core reads the
  // fact without the interpreter lock.
  std::vector<uint8_t> fact(fact_view.begin(), fact_view.end());
  auto node = node_of(mesh);
  // AllowThreads lives just as long as the lambda: the lock is back before the error or the dict
  // is built, as both need the interpreter.
  auto r = [&] {
    AllowThreads released;
    return node->apply_control_fact(fact);
  }();
  if (!r) throw subnet_provision_error(subnet::to_string(r.error()));
  Ref out = take(PyDict_New());
  // PyDict_SetItemString takes its own reference, so the temporary Ref may drop its own at the end
  // of the statement. If either insertion fails, check throws and `out` releases the half-filled
  // dict.
  check(PyDict_SetItemString(out.get(), "kind", to_python(subnet::fact_kind_name(r->kind)).get()));
  // Passed on as the core reported it; its value raises nothing here, so the caller has to look at
  // it.
  check(PyDict_SetItemString(out.get(), "applied", to_python(r->applied).get()));
  return out;
}

Ref install_credentials(PyObject*, Args& a) {
  auto mesh = a.borrow(0, orv_mesh());
  // The conversion yields vectors that own their bytes, which lets the installation run without
  // the interpreter lock. It also comes before node_of, so a malformed list is reported even when
  // the node is shut down.
  const auto sets = a.get<std::vector<std::vector<uint8_t>>>(1);
  auto node = node_of(mesh);
  auto r = [&] {
    AllowThreads released;
    return node->install_gateway_credentials(sets);
  }();
  if (!r) throw subnet_provision_error(subnet::to_string(r.error()));
  return none();
}

const FunctionDecl kDeclare{"declare_subnet_boundaries",
                            "declare_subnet_boundaries(mesh, declaration)\n--\n\n"
                            "Install the node's protected boundary inventory: {\"authority_hex\", "
                            "\"topology_epoch\", \"boundaries\"}.",
                            declare_boundaries};
const FunctionDecl kApply{"apply_subnet_control_fact",
                          "apply_subnet_control_fact(mesh, fact)\n--\n\n"
                          "Verify and apply one signed subnet control fact; {\"kind\", \"applied\"}.",
                          apply_fact};
const FunctionDecl kInstall{"install_subnet_gateway_credentials",
                            "install_subnet_gateway_credentials(mesh, credential_sets)\n--\n\n"
                            "Replace the node's gateway credential sets (an empty list clears them).",
                            install_credentials};

// CPython function objects point to their PyMethodDef instead of copying it, so these need static
// storage and must not become locals of the registration.
PyMethodDef declare_def = function<kDeclare>();
PyMethodDef apply_def = function<kApply>();
PyMethodDef install_def = function<kInstall>();

}  // namespace

void register_subnet_functions(ModuleBuilder& m) {
  m.add_function(declare_def);
  m.add_function(apply_def);
  m.add_function(install_def);
}

}  // namespace orv::py::mesh
