// OrvMesh and AsyncOrvMesh: one mesh node through a blocking class with a
// runtime of its own, and an awaitable twin on the binding runtime that
// shares the node.
//
// OrvMesh's node slot is emptied only by shutdown, which takes the object
// exclusively (a call in progress on the same object makes it fail with
// "Already borrowed"); every other member holds a shared use for its whole
// call, its blocking wait included, with the interpreter lock released.
//
// Here are the node's construction, start and shutdown, and the getters of
// its identity. The methods of each part of the node (sessions, the receive
// path, channels, discovery, islands, traversal, streams, org, ...) are added
// to the classes by that part's own registration step, from its own folder.
#include <atomic>
#include <memory>

#include "common/hex.h"
#include "core/awaitable.h"
#include "core/binding_runtime.h"
#include "core/convert.h"
#include "core/error.h"
#include "core/function.h"
#include "core/runtime_guard.h"
#include "mesh/mesh_calls.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_node.h"
#include "mesh/mesh_options.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::mesh::MeshNode;

namespace {

constexpr const char* kMeshShutDown = "OrvMesh has been shut down";

extern const Class<OrvMeshValue> orv_mesh_class;
extern const Class<AsyncMeshValue> async_mesh_class;

std::string repr_text(const char* cls, const MeshNode& node) {
  return std::string(cls) + "(addr=" + address_text(node.local_addr()) + ", peers=" +
         std::to_string(node.sessions().peer_count()) + ", nodes=" + std::to_string(node.discovery().discovered_nodes()) + ")";
}

Ref start_node(const std::shared_ptr<MeshNode>& node, orv::Runtime& rt) {
  if (node->start(rt) == orv::mesh::StartOutcome::ShutDown) throw runtime_error(kNodeShutDown);
  return none();
}

// ---- OrvMesh ----

Ref mesh_new(PyTypeObject* subtype, Args& a) {
  MeshPlan plan = plan_mesh(a);
  auto guard = RuntimeGuard::create(orv::RuntimeOptions{});
  if (!guard) throw runtime_error("runtime: " + guard.error().message);
  if (plan.identity_seed && plan.identity_seed->size() != 32)
    throw value_error("identity_seed must be 32 bytes, got " + std::to_string(plan.identity_seed->size()));
  auto identity = plan.identity_seed ? orv::identity::EntityKeypair::from_seed(
                                           std::span<const uint8_t, 32>(plan.identity_seed->data(), 32))
                                     : orv::identity::EntityKeypair::generate();
  if (plan.identity_seed) {
    plan.config.identity_seeded = true;
    secure_wipe(plan.identity_seed->data(), plan.identity_seed->size());
  }
  auto built = wait_mesh_released(**guard, MeshNode::create(std::move(identity), std::move(plan.config)));
  if (!built) throw runtime_error("MeshNode: " + built.error().to_string());
  OrvMeshValue v;
  v.guard = std::move(*guard);
  v.exports = std::move(plan.exports);
  v.rotation = std::make_shared<std::atomic<uint16_t>>(0);
  v.permissive_channels = plan.permissive_channels;
  // One pointer that also holds the runtime, made once: every copy the
  // face hands out shares it, so weak references taken from any of them
  // last as long as the node is held anywhere. Members go in reverse order:
  // the node first, then the runtime.
  struct Kept {
    std::shared_ptr<RuntimeGuard> guard;
    std::shared_ptr<MeshNode> node;
  };
  auto kept = std::make_shared<Kept>(Kept{v.guard, std::move(*built)});
  v.node = std::shared_ptr<MeshNode>(kept, kept->node.get());
  // Channels: the strict default unless the host opted in.
  v.node->channels().channel_guard().set_permissive(v.permissive_channels);
  // The channel table outlives a shutdown without holding the node: a
  // restart on the same port needs the old node's socket closed.
  v.channels = v.node->channels().shared_channel_guard();
  return orv_mesh_class.create(subtype, std::move(v));
}

PyObject* mesh_repr(PyObject* self) {
  return entry([&] {
    auto use = orv_mesh_class.borrow(self);
    if (!use->node) return to_python("OrvMesh(shutdown)");
    return to_python(repr_text("OrvMesh", *use->node));
  });
}

Ref mesh_start(Shared<OrvMeshValue>& self, Args&) {
  const auto& node = live_node(*self);
  orv::Runtime& rt = blocking_runtime(*self->guard);
  return start_node(node, rt);
}

}  // namespace

std::shared_ptr<MeshNode> node_keeping_runtime(const OrvMeshValue& mesh) { return mesh.node; }

namespace {

void shut_down(OrvMeshValue& self) {
  std::shared_ptr<MeshNode> node = std::move(self.node);
  self.node.reset();
  if (!node) return;
  wait_mesh_released(*self.guard, node->shutdown(), false);
}

Ref mesh_shutdown(Exclusive<OrvMeshValue>& self, Args&) {
  shut_down(*self);
  return none();
}

PyObject* mesh_enter(PyObject* self, PyObject*) {
  return entry([&] {
    auto use = orv_mesh_class.borrow(self);
    return Ref::borrow(self);
  });
}

Ref mesh_exit(Exclusive<OrvMeshValue>& self, Args&) {
  shut_down(*self);
  return to_python(false);
}

Ref node_id_of(const MeshNode& n) { return to_python(n.node_id()); }
Ref entity_id_of(const MeshNode& n) { return bytes(n.identity().entity_id().bytes); }
Ref public_key_of(const MeshNode& n) { return to_python(hex::encode(n.static_public_key())); }

Ref get_node_id(Shared<OrvMeshValue>& self) { return node_id_of(*live_node(*self)); }
Ref get_entity_id(Shared<OrvMeshValue>& self) { return entity_id_of(*live_node(*self)); }
Ref get_public_key(Shared<OrvMeshValue>& self) { return public_key_of(*live_node(*self)); }
Ref get_local_addr(Shared<OrvMeshValue>& self) { return to_python(address_text(live_node(*self)->local_addr())); }

constexpr const char* kMeshDoc =
    "OrvMesh(bind_addr, psk, heartbeat_interval_ms=None, session_timeout_ms=None, num_shards=None, "
    "identity_seed=None, capability_gc_interval_ms=None, require_signed_capabilities=None, subnet=None, "
    "subnet_policy=None, reflex_override=None, try_port_mapping=None, auto_direct_upgrade=None, "
    "permissive_channels=None, subnet_authorities=None, subnet_attachment=None, subnet_control_channel=None, "
    "subnet_exports=None)\n--\n\n"
    "A multi-peer mesh node for Python.\n\n"
    "Example:\n"
    "    >>> from orv import OrvMesh\n"
    "    >>> mesh = OrvMesh(\"127.0.0.1:9000\", \"0\" * 64)\n"
    "    >>> mesh.start()\n"
    "    >>> mesh.shutdown()";

const ConstructorDecl<OrvMeshValue> kMeshNew{&orv_mesh_class, kMeshDoc, mesh_new};

const MethodDecl<OrvMeshValue> kStart{&orv_mesh_class, "start",
                                      "start($self)\n--\n\nStart the receive loop and heartbeats.", mesh_start};
const ExclusiveMethodDecl<OrvMeshValue> kShutdown{
    &orv_mesh_class, "shutdown",
    "shutdown($self)\n--\n\nShutdown the mesh node. Idempotent \xE2\x80\x94 a second call is a no-op.",
    mesh_shutdown};
const ExclusiveMethodDecl<OrvMeshValue> kMeshExit{&orv_mesh_class, "__exit__",
                                                  "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n", mesh_exit};
const GetterDecl<OrvMeshValue> kNodeId{&orv_mesh_class, "node_id", "The node id.", get_node_id};
const GetterDecl<OrvMeshValue> kEntityId{&orv_mesh_class, "entity_id", "The 32-byte entity id.", get_entity_id};
const GetterDecl<OrvMeshValue> kPublicKey{&orv_mesh_class, "public_key",
                                          "The static public key peers connect with, as hex.", get_public_key};
const GetterDecl<OrvMeshValue> kLocalAddr{&orv_mesh_class, "local_addr", "The bound address.", get_local_addr};

PyMethodDef mesh_methods[] = {
    method<kStart>(),
    method<kShutdown>(),
    {"__enter__", reinterpret_cast<PyCFunction>(&mesh_enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    method<kMeshExit>(),
    kMethodEnd,
};
PyGetSetDef mesh_getset[] = {getter<kNodeId>(), getter<kEntityId>(), getter<kPublicKey>(), getter<kLocalAddr>(),
                             kGetSetEnd};
PyType_Slot mesh_slots[] = {constructor<kMeshNew>(), {Py_tp_repr, reinterpret_cast<void*>(&mesh_repr)}, {0, nullptr}};

const Class<OrvMeshValue> orv_mesh_class({.name = "_orv.OrvMesh",
                                          .doc = kMeshDoc,
                                          .methods = mesh_methods,
                                          .getset = mesh_getset,
                                          .slots = mesh_slots,
                                          .flags = Py_TPFLAGS_BASETYPE});

// ---- AsyncOrvMesh ----

Ref async_new(PyTypeObject* subtype, Args& a) {
  auto mesh = a.borrow(0, orv_mesh_class);
  if (!mesh->node) throw runtime_error(kMeshShutDown);
  return async_mesh_class.create(subtype, AsyncMeshValue{mesh->guard, mesh->node, mesh->rotation, mesh->async_polls});
}

PyObject* async_repr(PyObject* self) {
  return entry([&] {
    auto use = async_mesh_class.borrow(self);
    return to_python(repr_text("AsyncOrvMesh", *use->node));
  });
}

orv::Runtime& bridge_runtime() {
  orv::Runtime* rt = binding_runtime();
  if (rt == nullptr) throw runtime_error(kBridgeNotInitialized);
  return *rt;
}

Ref async_start(Shared<AsyncMeshValue>& self, Args&) { return start_node(self->node, bridge_runtime()); }

Ref async_shutdown(Shared<AsyncMeshValue>& self, Args&) {
  return spawn_awaitable(
      [](std::shared_ptr<MeshNode> node) -> asio::awaitable<void> { co_await node->shutdown(); }(self->node),
      [] { return none(); });
}

Ref async_node_id(Shared<AsyncMeshValue>& self) { return node_id_of(*self->node); }
Ref async_entity_id(Shared<AsyncMeshValue>& self) { return entity_id_of(*self->node); }
Ref async_public_key(Shared<AsyncMeshValue>& self) { return public_key_of(*self->node); }

constexpr const char* kAsyncDoc =
    "AsyncOrvMesh(mesh)\n--\n\n"
    "The async sibling of OrvMesh, sharing the same node.\n\n"
    "Network methods return Python awaitables; sync helpers\n"
    "(getters, `find_nodes`, etc.) stay sync.";

const ConstructorDecl<AsyncMeshValue> kAsyncMeshNew{&async_mesh_class, kAsyncDoc, async_new};
const MethodDecl<AsyncMeshValue> kAsyncStart{&async_mesh_class, "start",
                                             "start($self)\n--\n\nStart the receive loop + heartbeats.", async_start};
const MethodDecl<AsyncMeshValue> kAsyncShutdown{&async_mesh_class, "shutdown",
                                                "shutdown($self)\n--\n\nShutdown the underlying mesh node. Idempotent.",
                                                async_shutdown};
const GetterDecl<AsyncMeshValue> kAsyncNodeId{&async_mesh_class, "node_id", "The node id.", async_node_id};
const GetterDecl<AsyncMeshValue> kAsyncEntityId{&async_mesh_class, "entity_id", "The 32-byte entity id.",
                                                async_entity_id};
const GetterDecl<AsyncMeshValue> kAsyncPublicKey{&async_mesh_class, "public_key",
                                                 "The static public key peers connect with, as hex.",
                                                 async_public_key};

PyMethodDef async_methods[] = {method<kAsyncStart>(), method<kAsyncShutdown>(), kMethodEnd};
PyGetSetDef async_getset[] = {getter<kAsyncNodeId>(), getter<kAsyncEntityId>(), getter<kAsyncPublicKey>(),
                              kGetSetEnd};
PyType_Slot async_slots[] = {
    constructor<kAsyncMeshNew>(), {Py_tp_repr, reinterpret_cast<void*>(&async_repr)}, {0, nullptr}};

const Class<AsyncMeshValue> async_mesh_class({.name = "_orv.AsyncOrvMesh",
                                              .doc = kAsyncDoc,
                                              .methods = async_methods,
                                              .getset = async_getset,
                                              .slots = async_slots,
                                              .flags = Py_TPFLAGS_BASETYPE});

}  // namespace

const Class<OrvMeshValue>& orv_mesh() { return orv_mesh_class; }
const Class<AsyncMeshValue>& async_orv_mesh() { return async_mesh_class; }

void add_methods(PyTypeObject* type, PyMethodDef* defs) {
  for (PyMethodDef* d = defs; d->ml_name != nullptr; ++d) {
    Ref descr = take(PyDescr_NewMethod(type, d));
    check(PyDict_SetItemString(type->tp_dict, d->ml_name, descr.get()));
  }
  PyType_Modified(type);
}

void register_mesh_classes(ModuleBuilder& m) {
  m.add_class(orv_mesh_class);
  m.add_class(async_mesh_class);
  register_session_methods(m);
  register_receive_methods(m);
  register_channel_methods(m);
  register_announcement_methods(m);
  register_island_methods(m);
}

}  // namespace orv::py::mesh