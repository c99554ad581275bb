// The mesh node's islands from C: matching (local, on the caller's thread),
// claiming, reserving, releasing and publishing (blocking on the mesh
// area's runtime).
#include <string>

#include "capi/area_block.h"
#include "capi/boundary.h"
#include "capi/mesh_handle.h"
#include "capi/status.h"
#include "common/codec.h"
#include "mesh/islands/island_documents.h"
#include "mesh/islands/island_ops.h"
#include "orv/orv.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace orv::capi;
using orv::mesh::IslandOps;
using orv::mesh::MeshNode;

// Returned when a criteria or record document is refused by its JSON reader; text that is not
// UTF-8 is answered earlier with kNotUtf8.
constexpr int32_t kIslandDocument = -140;
constexpr int32_t kIslandConnection = -111;
constexpr int32_t kIslandOther = -114;

// Runs f with the node while the handle entry is held, so the entry also spans f's blocking wait.
// A refused entry returns its own status and f is not called.
template <class F>
int32_t with_island_node(OrvMeshHandle* handle, F&& f) {
  HandleEntry entry(handle);
  if (!entry) return entry.refusal();
  // A counted reference of its own, so the node outlives f whatever happens to the handle's
  // member.
  std::shared_ptr<MeshNode> node = handle->node;
  return f(node);
}

// Measures the text up to its NUL, so callers must have ruled out null first.
bool utf8(const char* text) { return orv::codec::valid_utf8(std::string_view(text)); }

int32_t error_status(const orv::bus::AdapterError& e) {
  return e.kind == orv::bus::AdapterError::Kind::Connection ? kIslandConnection : kIslandOther;
}

// Shared body of reserve and release; run builds the operation from ops. The outcome is written
// only on success, so after an error the caller's value stands.
int32_t reservation(OrvMeshHandle* handle, uint32_t* out_outcome, auto run) {
  if (handle == nullptr || out_outcome == nullptr) return kNullArgument;
  return with_island_node(handle, [&](const std::shared_ptr<MeshNode>& node) -> int32_t {
    // ops must outlive the operation that run starts from it; waiting in block_on_area within this
    // scope ensures that.
    IslandOps ops(node);
    auto r = block_on_area(Area::Mesh, run(ops));
    if (!r) return error_status(r.error());
    *out_outcome = static_cast<uint32_t>(*r);
    return kOk;
  });
}

}  // namespace

extern "C" ORV_API int32_t orv_mesh_match_islands(OrvMeshHandle* handle, const char* criteria_json, uint64_t* out_ids,
                                                  size_t capacity, size_t* out_count) {
  return ffi_boundary("orv_mesh_match_islands", [&]() -> int32_t {
    if (handle == nullptr || criteria_json == nullptr || out_count == nullptr) return kNullArgument;
    return with_island_node(handle, [&](const std::shared_ptr<MeshNode>& node) -> int32_t {
      // Checked after the entry, so a freed handle is reported before a fault in the document.
      if (!utf8(criteria_json)) return kNotUtf8;
      auto criteria = orv::mesh::gang_criteria_from_json(criteria_json);
      if (!criteria) return kIslandDocument;
      const auto ids = IslandOps(node).match_islands(*criteria);
      *out_count = ids.size();
      // The count is the full number of matches, even beyond capacity: with 5 matches and capacity
      // 2, two ids are written and the count is 5. A null out_ids asks for the count alone.
      if (out_ids != nullptr) std::copy_n(ids.begin(), std::min(capacity, ids.size()), out_ids);
      return kOk;
    });
  });
}

extern "C" ORV_API int32_t orv_mesh_claim_island(OrvMeshHandle* handle, const char* criteria_json,
                                                 uint64_t until_unix_us, uint32_t* out_found, uint64_t* out_island) {
  return ffi_boundary("orv_mesh_claim_island", [&]() -> int32_t {
    // A null argument leaves both outputs alone; past this check they are zeroed before the handle
    // is entered, so later refusals leave zeros.
    if (handle == nullptr || criteria_json == nullptr || out_found == nullptr || out_island == nullptr)
      return kNullArgument;
    *out_found = 0;
    *out_island = 0;
    return with_island_node(handle, [&](const std::shared_ptr<MeshNode>& node) -> int32_t {
      if (!utf8(criteria_json)) return kNotUtf8;
      auto criteria = orv::mesh::gang_criteria_from_json(criteria_json);
      if (!criteria) return kIslandDocument;
      IslandOps ops(node);
      auto r = block_on_area(Area::Mesh, ops.claim_island(std::move(*criteria), until_unix_us));
      if (!r) return error_status(r.error());
      // The result has two layers: an error was returned above, and an empty optional means that
      // no island could be claimed, which is still kOk with out_found 0.
      if (*r) {
        *out_found = 1;
        *out_island = **r;
      }
      return kOk;
    });
  });
}

extern "C" ORV_API int32_t orv_mesh_reserve_island(OrvMeshHandle* handle, uint64_t island, uint64_t until_unix_us,
                                                   uint32_t* out_outcome) {
  // island and until_unix_us are captured by reference, which holds because the call blocks until
  // the operation ends.
  return ffi_boundary("orv_mesh_reserve_island", [&]() -> int32_t {
    return reservation(handle, out_outcome, [&](IslandOps& ops) { return ops.reserve_island(island, until_unix_us); });
  });
}

extern "C" ORV_API int32_t orv_mesh_release_island(OrvMeshHandle* handle, uint64_t island, uint32_t* out_outcome) {
  return ffi_boundary("orv_mesh_release_island", [&]() -> int32_t {
    return reservation(handle, out_outcome, [&](IslandOps& ops) { return ops.release_island(island); });
  });
}

extern "C" ORV_API int32_t orv_mesh_publish_island_topology(OrvMeshHandle* handle, const char* record_json,
                                                            uint64_t* out_peer_count) {
  return ffi_boundary("orv_mesh_publish_island_topology", [&]() -> int32_t {
    // out_peer_count may be null here, unlike the outputs of the other exports.
    if (handle == nullptr || record_json == nullptr) return kNullArgument;
    return with_island_node(handle, [&](const std::shared_ptr<MeshNode>& node) -> int32_t {
      if (!utf8(record_json)) return kNotUtf8;
      auto doc = orv::mesh::island_record_from_json(record_json);
      if (!doc) return kIslandDocument;
      // Turns the units into a set in place, so [3,1,3,2] is published as 1, 2, 3. It has to come
      // before the units are moved out below.
      orv::mesh::unit_set(doc->units);
      IslandOps ops(node);
      auto r = block_on_area(Area::Mesh, ops.publish_island_topology(doc->id, std::move(doc->units),
                                                                     std::move(doc->capabilities), doc->load,
                                                                     doc->p50_latency_us));
      if (!r) return error_status(r.error());
      if (out_peer_count != nullptr) *out_peer_count = *r;
      return kOk;
    });
  });
}
