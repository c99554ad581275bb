// The mesh node's discovery face: announcing a capability document, and
// node search over what the node has indexed. Announcing blocks on the mesh
// area's runtime; searches are local and run on the caller's thread.
#include <string>

#include "behavior/capability_document.h"
#include "behavior/search_documents.h"
#include "capi/area_block.h"
#include "capi/boundary.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "capi/status.h"
#include "common/codec.h"
#include "mesh/discovery/announce.h"
#include "orv/orv.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace orv::capi;
namespace core = orv::behavior;
using orv::mesh::MeshNode;

constexpr int32_t kAnnounceFailed = -128;
constexpr int32_t kBadScope = -12;

template <class F>
int32_t with_discovery_node(OrvMeshHandle* handle, F&& f) {
  HandleEntry entry(handle);
  if (!entry) return entry.refusal();
  std::shared_ptr<MeshNode> node = handle->node;
  return f(*node);
}

bool discovery_utf8(const char* text) { return orv::codec::valid_utf8(std::string_view(text)); }

std::string id_list(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

int32_t find_nodes(OrvMeshHandle* handle, const char* filter_json, const char* scope_json, char** out_json,
                   size_t* out_len) {
  if (handle == nullptr || filter_json == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
  return with_discovery_node(handle, [&](MeshNode& node) -> int32_t {
    if (!discovery_utf8(filter_json) || (scope_json && !discovery_utf8(scope_json))) return kNotUtf8;
    auto filter = core::capability_filter_from_document(filter_json);
    std::optional<core::ScopeFilter> scope;
    if (scope_json) {
      auto scope_doc = core::scope_document(scope_json);
      if (!filter || !scope_doc) return kInvalidArgument;
      auto s = core::to_scope_filter(*scope_doc);
      if (!s) return kBadScope;
      scope = std::move(*s);
    } else if (!filter) {
      return kInvalidArgument;
    }
    auto& svc = node.discovery().announcements();
    auto ids = scope ? svc.find_nodes_scoped(*filter, *scope) : svc.find_nodes(*filter);
    return write_c_string_out(id_list(ids), out_json, out_len);
  });
}

int32_t find_best(OrvMeshHandle* handle, const char* requirement_json, const char* scope_json, uint64_t* out_node,
                  int32_t* out_found) {
  if (handle == nullptr || requirement_json == nullptr || out_node == nullptr || out_found == nullptr)
    return kNullArgument;
  return with_discovery_node(handle, [&](MeshNode& node) -> int32_t {
    if (!discovery_utf8(requirement_json) || (scope_json && !discovery_utf8(scope_json))) return kNotUtf8;
    auto requirement = core::capability_requirement_from_document(requirement_json);
    std::optional<core::ScopeFilter> scope;
    if (scope_json) {
      auto scope_doc = core::scope_document(scope_json);
      if (!requirement || !scope_doc) return kInvalidArgument;
      auto s = core::to_scope_filter(*scope_doc);
      if (!s) return kBadScope;
      scope = std::move(*s);
    } else if (!requirement) {
      return kInvalidArgument;
    }
    auto& svc = node.discovery().announcements();
    const auto best = scope ? svc.find_best_node_scoped(*requirement, *scope) : svc.find_best_node(*requirement);
    *out_found = best ? 1 : 0;
    if (best) *out_node = *best;
    return kOk;
  });
}

}  // namespace

extern "C" ORV_API int32_t orv_mesh_announce_capabilities(OrvMeshHandle* handle, const char* capabilities_json) {
  return ffi_boundary("orv_mesh_announce_capabilities", [&]() -> int32_t {
    if (handle == nullptr || capabilities_json == nullptr) return kNullArgument;
    return with_discovery_node(handle, [&](MeshNode& node) -> int32_t {
      if (!discovery_utf8(capabilities_json)) return kNotUtf8;
      auto set = core::capability_set_from_document(capabilities_json);
      if (!set) return kInvalidArgument;
      auto r = block_on_area(Area::Mesh, node.discovery().announcements().announce_capabilities(std::move(*set)));
      return r ? kOk : kAnnounceFailed;
    });
  });
}

extern "C" ORV_API int32_t orv_mesh_find_nodes(OrvMeshHandle* handle, const char* filter_json, char** out_json,
                                               size_t* out_len) {
  return ffi_boundary("orv_mesh_find_nodes",
                      [&]() -> int32_t { return find_nodes(handle, filter_json, nullptr, out_json, out_len); });
}

extern "C" ORV_API int32_t orv_mesh_find_nodes_scoped(OrvMeshHandle* handle, const char* filter_json,
                                                      const char* scope_json, char** out_json, size_t* out_len) {
  return ffi_boundary("orv_mesh_find_nodes_scoped", [&]() -> int32_t {
    if (scope_json == nullptr) return kNullArgument;
    return find_nodes(handle, filter_json, scope_json, out_json, out_len);
  });
}

extern "C" ORV_API int32_t orv_mesh_find_best_node(OrvMeshHandle* handle, const char* requirement_json,
                                                   uint64_t* out_node_id, int32_t* out_found) {
  return ffi_boundary("orv_mesh_find_best_node", [&]() -> int32_t {
    return find_best(handle, requirement_json, nullptr, out_node_id, out_found);
  });
}

extern "C" ORV_API int32_t orv_mesh_find_best_node_scoped(OrvMeshHandle* handle, const char* requirement_json,
                                                          const char* scope_json, uint64_t* out_node_id,
                                                          int32_t* out_found) {
  return ffi_boundary("orv_mesh_find_best_node_scoped", [&]() -> int32_t {
    if (scope_json == nullptr) return kNullArgument;
    return find_best(handle, requirement_json, scope_json, out_node_id, out_found);
  });
}
