// NAT traversal from Python: the OrvMesh methods that read the node's NAT
// class, its reflex address and a peer's advertised class, probe one peer,
// rerun the classification, read the counters, set and clear the reflex
// override, give the rendezvous locator, and connect through the rendezvous
// path.
//
// Probes, sweeps and connects release the interpreter lock while the node
// works; the rest read or write node state with it held.
#include <memory>

#include "common/hex.h"
#include "core/convert.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/runtime_guard.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_node.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::mesh::MeshNode;
using orv::mesh::TraversalError;

namespace {

const std::shared_ptr<MeshNode>& live(const OrvMeshValue& v) {
  if (!v.node) throw runtime_error(kNodeShutDown);
  return v.node;
}

// The work on the object's runtime with the interpreter lock released.
template <class T>
T run_released(OrvMeshValue& mesh, asio::awaitable<T> work) {
  if (orv::Runtime::on_worker_thread()) panic(orv::kBlockOnInsideRuntime);
  Result<T, orv::RuntimeError> r;
  {
    AllowThreads released;
    r = wait_released(mesh.guard->runtime(), std::move(work));
  }
  if (!r) {
    if (r.error().exception) std::rethrow_exception(r.error().exception);
    throw runtime_error(r.error().message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

[[noreturn]] void raise_traversal(const TraversalError& e) { throw runtime_error(e.to_string()); }

// A key given as hex text: "invalid hex: {reason}", then its length.
crypto::Key32 key_of(const std::string& text) {
  auto key = hex::decode(text);
  if (!key) throw value_error("invalid hex: " + key.error());
  if (key->size() != 32) throw value_error("public key must be 32 bytes");
  crypto::Key32 out;
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

Ref mesh_nat_type(Shared<OrvMeshValue>& self, Args&) {
  switch (live(*self)->nat_class()) {
    case 1:
      return to_python("open");
    case 2:
      return to_python("cone");
    case 3:
      return to_python("symmetric");
    default:
      return to_python("unknown");
  }
}

Ref mesh_reflex_addr(Shared<OrvMeshValue>& self, Args&) {
  auto a = live(*self)->reflex_addr();
  return a ? to_python(a->to_string()) : none();
}

Ref mesh_peer_nat_type(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t peer = a.get<uint64_t>(0);
  return to_python(std::string(orv::mesh::nat_class_name(live(*self)->peer_nat_type(peer))));
}

Ref mesh_probe_reflex(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t peer = a.get<uint64_t>(0);
  auto node = live(*self);
  auto r = run_released(*self, node->probe_reflex(peer));
  if (!r) raise_traversal(r.error());
  return to_python(r->to_string());
}

Ref mesh_reclassify_nat(Shared<OrvMeshValue>& self, Args&) {
  auto node = live(*self);
  run_released(*self, node->reclassify_nat());
  return none();
}

Ref mesh_traversal_stats(Shared<OrvMeshValue>& self, Args&) {
  const auto s = live(*self)->traversal_stats();
  Ref d = take(PyDict_New());
  auto put = [&](const char* key, Ref value) { check(PyDict_SetItemString(d.get(), key, value.get())); };
  put("punches_attempted", to_python(s.punches_attempted));
  put("punches_succeeded", to_python(s.punches_succeeded));
  put("punches_failed", to_python(s.punches_failed));
  put("relay_fallbacks", to_python(s.relay_fallbacks));
  put("punch_timeouts", to_python(s.punch_timeouts));
  put("punch_rejections", to_python(s.punch_rejections));
  put("rendezvous_no_relay", to_python(s.rendezvous_no_relay));
  put("upgrades_attempted", to_python(s.upgrades_attempted));
  put("upgrades_succeeded", to_python(s.upgrades_succeeded));
  put("upgrades_deferred_busy", to_python(s.upgrades_deferred_busy));
  put("port_mapping_active", to_python(s.port_mapping_active));
  put("port_mapping_external",
      s.port_mapping_external ? to_python(s.port_mapping_external->to_string()) : none());
  put("port_mapping_renewals", to_python(s.port_mapping_renewals));
  return d;
}

Ref mesh_set_reflex_override(Shared<OrvMeshValue>& self, Args& a) {
  const auto text = a.get<std::string>(0);
  auto node = live(*self);
  auto addr = SocketAddr::parse(text);
  if (!addr) throw value_error("invalid reflex override: " + std::string(kSocketAddrSyntaxError));
  node->set_reflex_override(*addr);
  return none();
}

Ref mesh_clear_reflex_override(Shared<OrvMeshValue>& self, Args&) {
  live(*self)->clear_reflex_override();
  return none();
}

Ref mesh_rendezvous_string(Shared<OrvMeshValue>& self, Args&) {
  const auto& node = live(*self);
  return to_python(node->local_addr().to_string() + "|" + hex::encode(node->static_public_key()) + "|" +
                   std::to_string(node->node_id()));
}

Ref mesh_connect_direct(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t peer = a.get<uint64_t>(0);
  const auto key_text = a.get<std::string>(1);
  const uint64_t coordinator = a.get<uint64_t>(2);
  const auto key = key_of(key_text);
  auto node = live(*self);
  auto r = run_released(*self, node->connect_direct(peer, key, coordinator));
  if (!r) raise_traversal(r.error());
  return none();
}

Ref mesh_connect_direct_auto(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t peer = a.get<uint64_t>(0);
  const auto key_text = a.get<std::string>(1);
  const auto key = key_of(key_text);
  auto node = live(*self);
  auto r = run_released(*self, node->connect_direct_auto(peer, key));
  if (!r) raise_traversal(r.error());
  return none();
}

const MethodDecl<OrvMeshValue> kNatType{
    &orv_mesh(), "nat_type",
    "nat_type($self)\n--\n\nThe node's NAT class: \"open\", \"cone\", \"symmetric\" or \"unknown\" (the state "
    "before classification, which runs in the background after start() once at least two peers are connected).",
    mesh_nat_type};
const MethodDecl<OrvMeshValue> kReflexAddr{&orv_mesh(), "reflex_addr",
                                           "reflex_addr($self)\n--\n\nThe node's public address as peers see it "
                                           "(\"ip:port\"), or None before any observation.",
                                           mesh_reflex_addr};
const MethodDecl<OrvMeshValue> kPeerNatType{&orv_mesh(), "peer_nat_type",
                                            "peer_nat_type($self, peer_node_id)\n--\n\nThe NAT class the peer "
                                            "announced, \"unknown\" when it announced none.",
                                            mesh_peer_nat_type};
const MethodDecl<OrvMeshValue> kProbeReflex{&orv_mesh(), "probe_reflex",
                                            "probe_reflex($self, peer_node_id)\n--\n\nAsk a connected peer at "
                                            "which address it sees this node. RuntimeError \"traversal: ...\" on "
                                            "failure.",
                                            mesh_probe_reflex};
const MethodDecl<OrvMeshValue> kReclassify{&orv_mesh(), "reclassify_nat",
                                           "reclassify_nat($self)\n--\n\nRun the NAT classification over every "
                                           "connected peer once (nothing below two peers or under an override).",
                                           mesh_reclassify_nat};
const MethodDecl<OrvMeshValue> kTraversalStats{&orv_mesh(), "traversal_stats",
                                               "traversal_stats($self)\n--\n\nThe cumulative NAT traversal "
                                               "counters, as a dict.",
                                               mesh_traversal_stats};
const MethodDecl<OrvMeshValue> kSetOverride{&orv_mesh(), "set_reflex_override",
                                            "set_reflex_override($self, external)\n--\n\nForce the reflex address "
                                            "(\"ip:port\") and the class \"open\" until cleared.",
                                            mesh_set_reflex_override};
const MethodDecl<OrvMeshValue> kClearOverride{&orv_mesh(), "clear_reflex_override",
                                              "clear_reflex_override($self)\n--\n\nDrop the reflex override: no "
                                              "address and the class \"unknown\" until the next classification.",
                                              mesh_clear_reflex_override};
const MethodDecl<OrvMeshValue> kRendezvous{&orv_mesh(), "rendezvous_string",
                                           "rendezvous_string($self)\n--\n\n\"local_addr|public_key|node_id\", "
                                           "the locator an invite carries.",
                                           mesh_rendezvous_string};
const MethodDecl<OrvMeshValue> kConnectDirect{&orv_mesh(), "connect_direct",
                                              "connect_direct($self, peer_node_id, peer_public_key, coordinator)"
                                              "\n--\n\nA session with the peer: straight to its advertised address, "
                                              "by a hole punch the coordinator arranges, or routed through the "
                                              "coordinator when nothing direct works.",
                                              mesh_connect_direct};
const MethodDecl<OrvMeshValue> kConnectDirectAuto{&orv_mesh(), "connect_direct_auto",
                                                  "connect_direct_auto($self, peer_node_id, peer_public_key)\n--\n\n"
                                                  "connect_direct with a coordinator the node picks itself.",
                                                  mesh_connect_direct_auto};

PyMethodDef nat_methods[] = {method<kNatType>(),       method<kReflexAddr>(),      method<kPeerNatType>(),
                             method<kProbeReflex>(),   method<kReclassify>(),      method<kTraversalStats>(),
                             method<kSetOverride>(),   method<kClearOverride>(),   method<kRendezvous>(),
                             method<kConnectDirect>(), method<kConnectDirectAuto>(), kMethodEnd};

}  // namespace

void register_nat_methods(ModuleBuilder&) {
  PyTypeObject* type = orv_mesh().type();
  for (PyMethodDef* d = nat_methods; d->ml_name != nullptr; ++d) {
    Ref descr = take(PyDescr_NewMethod(type, d));
    check(PyDict_SetItemString(type->tp_dict, d->ml_name, descr.get()));
  }
  PyType_Modified(type);
}

}  // namespace orv::py::mesh
