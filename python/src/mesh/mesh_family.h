// The mesh node family of the module: OrvMesh and AsyncOrvMesh, and the
// subnet provisioning functions that act on an OrvMesh's node. Each
// registration step adds its names at the place registry.cpp gives it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/async_semaphore.h"
#include "core/module_builder.h"
#include "core/py_class.h"
#include "core/runtime_guard.h"
#include "mesh/mesh_node.h"

namespace orv::sdk {
class OrgClient;
}  // namespace orv::sdk

namespace orv::py::mesh {

// The org identity the A2A verbs of one OrvMesh present
// (set_a2a_org_caller): a bound OrgClient's state, shared with the client
// (so closing the client leaves it usable here), or nothing. Its lock is
// held only to swap or copy the reference.
struct A2aOrgCallerSlot {
  std::mutex mu;
  std::shared_ptr<orv::sdk::OrgClient> client;
  std::array<uint8_t, 32> acting_org{};
  std::array<uint8_t, 32> caller{};
};

// What an OrvMesh holds. The runtime guard is declared first so that it
// goes last: the node (whose sockets live on that runtime) is dropped first.
struct OrvMeshValue {
  std::shared_ptr<RuntimeGuard> guard;
  std::shared_ptr<const orv::mesh::SubnetExportMap> exports;
  std::shared_ptr<std::atomic<uint16_t>> rotation;
  // One awaited poll at a time over every AsyncOrvMesh of the node: the
  // next sweeps only once the last one's events were received or given back.
  orv::Semaphore async_polls{1};
  bool permissive_channels = false;
  std::shared_ptr<orv::mesh::ChannelGuard> channels;  // registration works after shutdown too
  std::shared_ptr<A2aOrgCallerSlot> a2a_org_caller = std::make_shared<A2aOrgCallerSlot>();  // outlives shutdown
  std::shared_ptr<orv::mesh::MeshNode> node;  // empty once shut down
};

const Class<OrvMeshValue>& orv_mesh();

// What a call raises once the node it needs has been shut down.
inline constexpr const char* kNodeShutDown = orv::mesh::kNodeShutDownText;

// The node for a core object that keeps it beyond one call. The OrvMesh's
// own pointer also holds the node's runtime, so that whatever drops the node
// last (a task on another runtime, long after the OrvMesh is gone) never
// finds the runtime its sockets live on already destroyed. Empty once shut
// down.
std::shared_ptr<orv::mesh::MeshNode> node_keeping_runtime(const OrvMeshValue& mesh);

// What an AsyncOrvMesh holds.
struct AsyncMeshValue {
  std::shared_ptr<RuntimeGuard> guard;  // keeps the runtime the node's socket lives on
  std::shared_ptr<orv::mesh::MeshNode> node;
  std::shared_ptr<std::atomic<uint16_t>> rotation;
  orv::Semaphore async_polls{1};  // the OrvMesh's
};
const Class<AsyncMeshValue>& async_orv_mesh();

// OrvMesh, AsyncOrvMesh, and the methods of theirs the steps below add.
void register_mesh_classes(ModuleBuilder& m);
// accept, connect and peer_count of OrvMesh and AsyncOrvMesh, and add_route
// of OrvMesh.
void register_session_methods(ModuleBuilder& m);
// poll of OrvMesh and AsyncOrvMesh, and poll_shard and num_shards of OrvMesh.
void register_receive_methods(ModuleBuilder& m);
// subscribe_channel, unsubscribe_channel, publish and push_to of OrvMesh and
// AsyncOrvMesh, and register_channel of OrvMesh.
void register_channel_methods(ModuleBuilder& m);
// discovered_nodes, announce_capabilities and find_nodes .. find_best_node_scoped
// of OrvMesh and AsyncOrvMesh, and the synthetic peers of OrvMesh.
void register_announcement_methods(ModuleBuilder& m);
// match_islands .. _test_fail_island_exchange of OrvMesh.
void register_island_methods(ModuleBuilder& m);
// Streams: OrvStream, OrvStreamStats, AsyncOrvStream, StreamInbox,
// StreamData, and the stream methods of OrvMesh and AsyncOrvMesh.
void register_stream_classes(ModuleBuilder& m);
// The NAT traversal methods of OrvMesh (nat_type, reflex_addr ..
// connect_direct_auto).
void register_nat_methods(ModuleBuilder& m);
// list_tools and watch_tools of OrvMesh and AsyncOrvMesh, and
// AsyncToolWatchIter.
void register_tool_classes(ModuleBuilder& m);
// capability_aggregate and capability_capacity_ranking of OrvMesh.
void register_aggregation_methods(ModuleBuilder& m);
// register_placement_filter, unregister_placement_filter and
// has_placement_filter of OrvMesh.
void register_placement_methods(ModuleBuilder& m);
// join of OrvMesh.
void register_enrollment_methods(ModuleBuilder& m);
// Methods defined apart join a class's own, as method descriptors in the
// type's dictionary.
void add_methods(PyTypeObject* type, PyMethodDef* defs);
// declare_subnet_boundaries, apply_subnet_control_fact,
// install_subnet_gateway_credentials.
void register_subnet_functions(ModuleBuilder& m);
// install_org_authority, install_provider_grant_audience.
void register_org_authority_functions(ModuleBuilder& m);
// normalize_gpu_vendor.
void register_gpu_vendor_function(ModuleBuilder& m);

}  // namespace orv::py::mesh
