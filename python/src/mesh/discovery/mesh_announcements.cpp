// Announcements and node search from Python: this node's capability
// announcement, the searches of the capability index by filter or placement
// requirement (optionally within a scope), the count of nodes pingwaves
// found, and the synthetic peers placement tests index, on OrvMesh and
// AsyncOrvMesh.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "behavior/capability_document.h"
#include "common/clock.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/error.h"
#include "core/function.h"
#include "mesh/discovery/announce.h"
#include "mesh/discovery/capability_dicts.h"
#include "mesh/discovery/dict_checks.h"
#include "mesh/mesh_calls.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_node.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::mesh::MeshNode;
using orv::mesh::MeshResult;

namespace {

// Capability documents go through the one reader both faces use (reserved-
// prefix tags are refused alike). Filters, requirements and scopes are plain
// records, read from their dicts directly.
behavior::CapabilitySet capabilities_of(const Dict& d) { return capabilities_from_dict(d.obj); }
behavior::CapabilityFilter filter_of(const Dict& d) { return capability_filter_from_dict(d.obj); }
behavior::CapabilityRequirement requirement_of(const Dict& d) { return capability_requirement_from_dict(d.obj); }
// These converters check the contents of a dict; the Dict argument type has only settled that it
// is one.
behavior::ScopeFilter scope_of(const Dict& d) { return scope_filter_from_dict(d.obj); }

// Accepts a list, a tuple or another sequence of str and copies the texts out as UTF-8.
std::vector<std::string> text_list(PyObject* o) {
  // A str is itself a sequence, so without the first test "gpu" would turn into the three tags
  // "g", "p" and "u".
  if (PyUnicode_Check(o) || !PySequence_Check(o)) throw not_instance_error(o, "Sequence");
  // A list or tuple comes back as itself with a new reference, and another sequence is copied into
  // a list. The items read below are borrowed from `fast`, which keeps them alive.
  Ref fast = take(PySequence_Fast(o, "expected a sequence of str"));
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (!PyUnicode_Check(item)) throw not_instance_error(item, "str");
    Py_ssize_t len = 0;
    // The buffer belongs to the str object, so the bytes are copied at once. Passing the length
    // keeps embedded NUL characters. The call fails on text that has no UTF-8 form, such as a lone
    // surrogate.
    const char* s = PyUnicode_AsUTF8AndSize(item, &len);
    if (s == nullptr) throw_current();
    out.emplace_back(s, size_t(len));
  }
  return out;
}

// `node` is looked up once the arguments have bound: a wrong type is
// reported before a shut-down node, a dict that does not convert after it.
template <class NodeOf>
Ref find_nodes_of(NodeOf node, Args& a, bool scoped) {
  // Binding only fetches the dicts; their keys are read further down, after the node lookup.
  const Dict filter = a.get<Dict>(0);
  std::optional<Dict> scope_dict;
  if (scoped) scope_dict = a.get<Dict>(1);
  auto& svc = node().discovery().announcements();
  // The filter is converted before the scope, so when both are bad the filter's error is the one
  // raised.
  auto f = filter_of(filter);
  if (!scoped) return to_python(svc.find_nodes(f));
  return to_python(svc.find_nodes_scoped(f, scope_of(*scope_dict)));
}

// Follows the same order as find_nodes_of: bind the arguments, look up the node, convert the
// requirement, then the scope.
template <class NodeOf>
Ref find_best_of(NodeOf node, Args& a, bool scoped) {
  const Dict requirement = a.get<Dict>(0);
  std::optional<Dict> scope_dict;
  if (scoped) scope_dict = a.get<Dict>(1);
  auto& svc = node().discovery().announcements();
  auto r = requirement_of(requirement);
  // Only the chosen branch is evaluated, so the empty scope_dict is never dereferenced in an
  // unscoped call. Both branches have to yield a common type for one conversion to Python to serve
  // them.
  return to_python(scoped ? svc.find_best_node_scoped(r, scope_of(*scope_dict)) : svc.find_best_node(r));
}

// A peer's unsigned announcement straight into the index, for tests of
// placement code.
template <class NodeOf>
Ref inject_peer(NodeOf node, Args& a, bool with_tags) {
  const uint64_t id = a.get<uint64_t>(0);
  std::vector<std::string> tags;
  if (with_tags) {
    // The list is converted by hand and not through a.get, so its errors are caught and passed to
    // a.fail with index 1, the position of the tags argument.
    try {
      tags = text_list(a.raw(1));
    } catch (Error& e) {
      a.fail(1, std::move(e));
    }
  }
  // The node is looked up only after the id and tags have converted, so a wrong argument is
  // reported first here too.
  MeshNode& live = node();
  behavior::CapabilityAnnouncement ann;
  ann.node_id = id;
  ann.version = 1;
  // Stamped with the current wall clock, so the lifetime set below counts from the moment of
  // injection.
  ann.timestamp_ns = Clock::system()->wall_ns();
  // 300 seconds is five minutes; a test that runs longer cannot count on the entry still being
  // current.
  ann.ttl_secs = 300;
  // Each tag goes through insert_parsed, so its text is interpreted and not just stored. The
  // strings are moved out, which leaves `tags` unusable afterwards.
  for (auto& t : tags) ann.capabilities.insert_parsed(std::move(t));
  live.discovery().announcements().index_announcement(std::move(ann), false);
  return none();
}

Ref mesh_discovered(Shared<OrvMeshValue>& self, Args&) { return to_python(live_node(*self)->discovery().discovered_nodes()); }

// Announces and waits for the outcome before returning. The order of errors is a non-dict argument
// first, then a shut-down node, then a dict that does not convert.
Ref mesh_announce_capabilities(Shared<OrvMeshValue>& self, Args& a) {
  const Dict caps = a.get<Dict>(0);
  const auto& node = live_node(*self);
  auto set = capabilities_of(caps);
  // The call to announce_capabilities yields an awaitable, and this wait is what drives it to a
  // result for a synchronous caller.
  auto r = wait_mesh_released(*self->guard, node->discovery().announcements().announce_capabilities(std::move(set)));
  // A failed announcement is a RuntimeError. A dict refused by the document reader has the same
  // "capability: " prefix but is a ValueError, raised earlier by capabilities_of.
  if (!r) throw runtime_error("capability: " + r.error().to_string());
  return none();
}
// Defers the node lookup so that the shared templates can choose when it happens. The lambda holds
// a reference to `v` and must not outlive the method call; the templates call it before they
// return. The explicit MeshNode& is needed because a deduced return type would be a copy of the
// node.
auto live_node_of(const OrvMeshValue& v) {
  return [&v]() -> MeshNode& { return *live_node(v); };
}
// The last argument says whether a second dict, the scope, is expected; it has to agree with the
// signature declared for the method below.
Ref mesh_find_nodes(Shared<OrvMeshValue>& self, Args& a) { return find_nodes_of(live_node_of(*self), a, false); }
Ref mesh_find_nodes_scoped(Shared<OrvMeshValue>& self, Args& a) { return find_nodes_of(live_node_of(*self), a, true); }
Ref mesh_find_best_node(Shared<OrvMeshValue>& self, Args& a) { return find_best_of(live_node_of(*self), a, false); }
Ref mesh_find_best_node_scoped(Shared<OrvMeshValue>& self, Args& a) {
  return find_best_of(live_node_of(*self), a, true);
}
// Without tags the second argument is never read, and the peer is indexed with an empty capability
// set.
Ref mesh_inject_peer(Shared<OrvMeshValue>& self, Args& a) { return inject_peer(live_node_of(*self), a, false); }
Ref mesh_inject_peer_tags(Shared<OrvMeshValue>& self, Args& a) { return inject_peer(live_node_of(*self), a, true); }

// A declaration ties a Python name and signature to its handler. The text up to the "--" line is
// what CPython exposes as the signature, so it has to match the positions the handler reads.
const MethodDecl<OrvMeshValue> kAnnounce{&orv_mesh(), "announce_capabilities",
                                         "announce_capabilities($self, caps)\n--\n\n"
                                         "Announce the capability dict as this node's capabilities (signed, indexed "
                                         "locally, broadcast to the peers).",
                                         mesh_announce_capabilities};
const MethodDecl<OrvMeshValue> kFindNodes{&orv_mesh(), "find_nodes",
                                          "find_nodes($self, filter)\n--\n\nNode ids whose latest announcement "
                                          "matches the filter dict, ascending. Local.",
                                          mesh_find_nodes};
const MethodDecl<OrvMeshValue> kFindNodesScoped{&orv_mesh(), "find_nodes_scoped",
                                                "find_nodes_scoped($self, filter, scope)\n--\n\n"
                                                "find_nodes narrowed by a scope dict.",
                                                mesh_find_nodes_scoped};
const MethodDecl<OrvMeshValue> kFindBest{&orv_mesh(), "find_best_node",
                                         "find_best_node($self, requirement)\n--\n\nThe best node for the "
                                         "requirement dict (ties to the lowest id), or None.",
                                         mesh_find_best_node};
const MethodDecl<OrvMeshValue> kFindBestScoped{&orv_mesh(), "find_best_node_scoped",
                                               "find_best_node_scoped($self, requirement, scope)\n--\n\n"
                                               "find_best_node among the nodes inside a scope dict.",
                                               mesh_find_best_node_scoped};
// The two injection methods are declared for the synchronous class only; the asynchronous table
// has no counterpart.
const MethodDecl<OrvMeshValue> kInjectPeer{&orv_mesh(), "_test_inject_synthetic_peer",
                                           "_test_inject_synthetic_peer($self, node_id)\n--\n\n"
                                           "Index an unsigned announcement of `node_id` with no capabilities.",
                                           mesh_inject_peer};
const MethodDecl<OrvMeshValue> kInjectPeerTags{&orv_mesh(), "_test_inject_synthetic_peer_with_tags",
                                               "_test_inject_synthetic_peer_with_tags($self, node_id, tags)\n--\n\n"
                                               "As _test_inject_synthetic_peer, with these tags.",
                                               mesh_inject_peer_tags};
const MethodDecl<OrvMeshValue> kDiscovered{&orv_mesh(), "discovered_nodes",
                                           "discovered_nodes($self)\n--\n\nNodes discovered through pingwaves.",
                                           mesh_discovered};

// ---- AsyncOrvMesh ----

Ref async_discovered(Shared<AsyncMeshValue>& self, Args&) { return to_python(self->node->discovery().discovered_nodes()); }

// The dict is converted before the awaitable exists, so a bad value raises at the call itself and
// not at the await.
Ref async_announce_capabilities(Shared<AsyncMeshValue>& self, Args& a) {
  auto set = capabilities_of(a.get<Dict>(0));
  // The coroutine lambda captures nothing and takes the node and the set as parameters, which are
  // stored in the coroutine frame. Captures would live in the temporary lambda, which is gone when
  // this statement ends, before the coroutine has finished. The shared_ptr parameter also keeps
  // the node alive until the announcement is done.
  return spawn_awaitable(
      [](std::shared_ptr<MeshNode> node, behavior::CapabilitySet caps) -> asio::awaitable<MeshResult<orv::mesh::AnnounceOutcome>> {
        co_return co_await node->discovery().announcements().announce_capabilities(std::move(caps));
      }(self->node, std::move(set)),
      [](MeshResult<orv::mesh::AnnounceOutcome> r) {
        // Runs on the finished result and raises the same RuntimeError text as the synchronous
        // method; on success the await gives None.
        if (!r) throw runtime_error("capability: " + r.error().to_string());
        return none();
      });
}
// Counterpart of live_node_of for the asynchronous class. It dereferences the shared node directly
// and does not go through live_node, so v.node must be set. The same limit on the lambda's
// lifetime applies.
auto shared_node_of(const AsyncMeshValue& v) {
  return [&v]() -> MeshNode& { return *v.node; };
}
// The searches return their result directly even on the asynchronous class, since they only read
// the local index. Python code must not await them; of the methods here only announce_capabilities
// gives an awaitable.
Ref async_find_nodes(Shared<AsyncMeshValue>& self, Args& a) { return find_nodes_of(shared_node_of(*self), a, false); }
Ref async_find_nodes_scoped(Shared<AsyncMeshValue>& self, Args& a) {
  return find_nodes_of(shared_node_of(*self), a, true);
}
Ref async_find_best_node(Shared<AsyncMeshValue>& self, Args& a) { return find_best_of(shared_node_of(*self), a, false); }
Ref async_find_best_node_scoped(Shared<AsyncMeshValue>& self, Args& a) {
  return find_best_of(shared_node_of(*self), a, true);
}

const MethodDecl<AsyncMeshValue> kAsyncDiscovered{&async_orv_mesh(), "discovered_nodes",
                                                  "discovered_nodes($self)\n--\n\n", async_discovered};
// Unlike its neighbours this method returns an awaitable, so the announcement's outcome is seen
// only by awaiting it.
const MethodDecl<AsyncMeshValue> kAsyncAnnounce{&async_orv_mesh(), "announce_capabilities",
                                              "announce_capabilities($self, caps)\n--\n\n"
                                              "Broadcast a capability announcement to every directly-\n"
                                              "connected peer and self-index for `find_nodes` matches.",
                                              async_announce_capabilities};
const MethodDecl<AsyncMeshValue> kAsyncFindNodes{&async_orv_mesh(), "find_nodes",
                                                 "find_nodes($self, filter)\n--\n\nQuery the local capability index.",
                                                 async_find_nodes};
const MethodDecl<AsyncMeshValue> kAsyncFindNodesScoped{&async_orv_mesh(), "find_nodes_scoped",
                                                       "find_nodes_scoped($self, filter, scope)\n--\n\n"
                                                       "Scoped variant of :meth:`find_nodes`.",
                                                       async_find_nodes_scoped};
const MethodDecl<AsyncMeshValue> kAsyncFindBest{&async_orv_mesh(), "find_best_node",
                                                "find_best_node($self, requirement)\n--\n\n"
                                                "Highest-scoring node for a placement `requirement`, or\n"
                                                "`None` when nothing matches.",
                                                async_find_best_node};
const MethodDecl<AsyncMeshValue> kAsyncFindBestScoped{&async_orv_mesh(), "find_best_node_scoped",
                                                      "find_best_node_scoped($self, requirement, scope)\n--\n\n"
                                                      "Scoped variant of :meth:`find_best_node`. Scope narrows\n"
                                                      "the candidate set before scoring.",
                                                      async_find_best_node_scoped};

// A new method needs both a declaration above and an entry here, placed before kMethodEnd: entries
// after the sentinel are not read.
PyMethodDef announce_methods[] = {method<kDiscovered>(),  method<kAnnounce>(),    method<kFindNodes>(),
                                  method<kFindNodesScoped>(), method<kFindBest>(),  method<kFindBestScoped>(),
                                  method<kInjectPeer>(),  method<kInjectPeerTags>(), kMethodEnd};
// Kept apart from the synchronous table because the handlers take a different value type as self.
PyMethodDef async_announce_methods[] = {method<kAsyncDiscovered>(),      method<kAsyncAnnounce>(),
                                        method<kAsyncFindNodes>(),       method<kAsyncFindNodesScoped>(),
                                        method<kAsyncFindBest>(),        method<kAsyncFindBestScoped>(), kMethodEnd};

}  // namespace

// Extends both classes with their own tables, so the two types are what this uses and the builder
// is left alone.
void register_announcement_methods(ModuleBuilder&) {
  add_methods(orv_mesh().type(), announce_methods);
  add_methods(async_orv_mesh().type(), async_announce_methods);
}

}  // namespace orv::py::mesh
