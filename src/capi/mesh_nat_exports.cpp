// The mesh node's NAT face: its own class and reflex address, a peer's
// advertised class, one reflex probe, a classification sweep, the reflex
// override, the traversal counters in two forms, and the direct connects.
// Probes, sweeps and connects block on the mesh area's runtime; the rest are
// reads or short updates on the caller's thread.
#include <cstring>
#include <string>

#include "capi/area_block.h"
#include "capi/boundary.h"
#include "capi/handle.h"
#include "capi/mesh_document.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "capi/status.h"
#include "common/codec.h"
#include "common/hex.h"
#include "mesh/mesh_node.h"
#include "orv/orv.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

static_assert(sizeof(OrvTraversalStatsV2) == 160);
// The eleven counters written by orv_mesh_traversal_stats_v2 take 8 bytes each, 11 * 8 = 88, so
// the flag byte sits at 88 and the text right behind it at 89. A host built against this record
// reads by these offsets, so a field added or moved before them must fail the build here.
static_assert(offsetof(OrvTraversalStatsV2, port_mapping_active) == 88);
static_assert(offsetof(OrvTraversalStatsV2, port_mapping_external) == 89);

namespace {

using namespace orv::capi;
using orv::mesh::MeshNode;

// The stream exports use the same number for a failed open, so a host has to read -111 by the call
// that returned it.
constexpr int32_t kBadKey = -111;

// Runs f inside an entry of the handle, which lasts until f has returned, a blocking probe or
// connect included. Callers check for a null handle first and leave checks of an argument's
// content to f, so a closed handle answers with its refusal (-8) even when the text passed along
// is malformed.
template <class F>
int32_t with_nat_node(OrvMeshHandle* handle, F&& f) {
  HandleEntry entry(handle);
  if (!entry) return entry.refusal();
  // A counted reference of its own keeps the node alive for the whole of f.
  std::shared_ptr<MeshNode> node = handle->node;
  return f(node);
}

// The view runs to the terminating zero, so text must not be null; the exports check that before
// they enter the handle.
bool nat_utf8(const char* text) { return orv::codec::valid_utf8(std::string_view(text)); }

// Shared path of the three text reads. `read` is a plain function pointer, so the lambdas passed
// in cannot capture anything; a peer id therefore travels as an argument, and reads about the node
// itself ignore the default 0.
int32_t nat_text_out(OrvMeshHandle* handle, char** out, size_t* out_len,
                     std::string (*read)(MeshNode& node, uint64_t peer), uint64_t peer = 0) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) return kNullArgument;
  return with_nat_node(
      handle, [&](std::shared_ptr<MeshNode>& node) { return write_c_string_out(read(*node, peer), out, out_len); });
}

// The key as 64 hex digits: -2 not UTF-8, -111 not a 32-byte key.
int32_t read_nat_key(const char* hex, orv::crypto::Key32& key) {
  // Encoding is checked before the digits, so a malformed byte gives -2, while readable text that
  // is no key, such as "zz", gives -111.
  if (!nat_utf8(hex)) return kNotUtf8;
  return orv::hex::decode_into(hex, key) ? kOk : kBadKey;
}

}  // namespace

extern "C" ORV_API int32_t orv_mesh_nat_type(OrvMeshHandle* handle, char** out_text, size_t* out_len) {
  return ffi_boundary("orv_mesh_nat_type", [&]() -> int32_t {
    return nat_text_out(handle, out_text, out_len, [](MeshNode& n, uint64_t) {
      return std::string(orv::mesh::nat_class_name(n.traversal().nat_type()));
    });
  });
}

// Looks up the class held for the peer and sends no probe. A peer the node knows nothing of is no
// error: the text is then "unknown" with status 0.
extern "C" ORV_API int32_t orv_mesh_peer_nat_type(OrvMeshHandle* handle, uint64_t peer_node_id, char** out_text,
                                                  size_t* out_len) {
  return ffi_boundary("orv_mesh_peer_nat_type", [&]() -> int32_t {
    return nat_text_out(
        handle, out_text, out_len,
        [](MeshNode& n, uint64_t p) { return std::string(orv::mesh::nat_class_name(n.traversal().peer_nat_type(p))); },
        peer_node_id);
  });
}

extern "C" ORV_API int32_t orv_mesh_reflex_addr(OrvMeshHandle* handle, char** out_text, size_t* out_len) {
  return ffi_boundary("orv_mesh_reflex_addr", [&]() -> int32_t {
    return nat_text_out(handle, out_text, out_len, [](MeshNode& n, uint64_t) {
      auto a = n.traversal().reflex_addr();
      // No known address is handed out as an empty text with status 0, so the host tells the two
      // cases apart by the length.
      return a ? a->to_string() : std::string();
    });
  });
}

extern "C" ORV_API int32_t orv_mesh_probe_reflex(OrvMeshHandle* handle, uint64_t peer_node_id, char** out_text,
                                                 size_t* out_len) {
  return ffi_boundary("orv_mesh_probe_reflex", [&]() -> int32_t {
    if (handle == nullptr || out_text == nullptr || out_len == nullptr) return kNullArgument;
    return with_nat_node(handle, [&](std::shared_ptr<MeshNode>& node) -> int32_t {
      // The caller's thread waits here with the handle still entered. A failed probe returns the
      // error's own status, -131 for a peer that cannot be reached, and leaves both out parameters
      // unwritten.
      auto seen = block_on_area(Area::Mesh, node->traversal().probe_reflex(peer_node_id));
      if (!seen) return seen.error().c_status();
      return write_c_string_out(seen->to_string(), out_text, out_len);
    });
  });
}

extern "C" ORV_API int32_t orv_mesh_reclassify_nat(OrvMeshHandle* handle) {
  return ffi_boundary("orv_mesh_reclassify_nat", [&]() -> int32_t {
    if (handle == nullptr) return kNullArgument;
    return with_nat_node(handle, [&](std::shared_ptr<MeshNode>& node) -> int32_t {
      // The sweep reports nothing back: the status is 0 even when the class stays as it was, as it
      // does with a single peer. The host reads the result through orv_mesh_nat_type.
      block_on_area(Area::Mesh, node->traversal().reclassify_nat());
      return kOk;
    });
  });
}

// While the override is set, the node reports this address as its reflex address and "open" as its
// class.
extern "C" ORV_API int32_t orv_mesh_set_reflex_override(OrvMeshHandle* handle, const char* external) {
  return ffi_boundary("orv_mesh_set_reflex_override", [&]() -> int32_t {
    if (handle == nullptr || external == nullptr) return kNullArgument;
    return with_nat_node(handle, [&](std::shared_ptr<MeshNode>& node) -> int32_t {
      if (!nat_utf8(external)) return kNotUtf8;
      auto addr = orv::SocketAddr::parse(external);
      if (!addr) return kMeshConfigRefused;
      node->traversal().set_reflex_override(*addr);
      return kOk;
    });
  });
}

// Clearing when no override is set also returns 0, so the host may call it without keeping track.
extern "C" ORV_API int32_t orv_mesh_clear_reflex_override(OrvMeshHandle* handle) {
  return ffi_boundary("orv_mesh_clear_reflex_override", [&]() -> int32_t {
    if (handle == nullptr) return kNullArgument;
    return with_nat_node(handle, [&](std::shared_ptr<MeshNode>& node) -> int32_t {
      node->traversal().clear_reflex_override();
      return kOk;
    });
  });
}

// The short form with three counters. Each out pointer may be null and is then skipped; only the
// handle is required.
extern "C" ORV_API int32_t orv_mesh_traversal_stats(OrvMeshHandle* handle, uint64_t* out_attempted,
                                                    uint64_t* out_succeeded, uint64_t* out_relay_fallbacks) {
  return ffi_boundary("orv_mesh_traversal_stats", [&]() -> int32_t {
    if (handle == nullptr) return kNullArgument;
    return with_nat_node(handle, [&](std::shared_ptr<MeshNode>& node) -> int32_t {
      // One snapshot feeds all the outputs, so they come from the same call to stats().
      const auto s = node->traversal().stats();
      if (out_attempted) *out_attempted = s.punches_attempted;
      if (out_succeeded) *out_succeeded = s.punches_succeeded;
      if (out_relay_fallbacks) *out_relay_fallbacks = s.relay_fallbacks;
      return kOk;
    });
  });
}

// The full record, filled field by field from one snapshot. The host need not clear it first,
// since each field written here is overwritten whatever it held; on a refusal the record is left
// untouched.
extern "C" ORV_API int32_t orv_mesh_traversal_stats_v2(OrvMeshHandle* handle, OrvTraversalStatsV2* out) {
  return ffi_boundary("orv_mesh_traversal_stats_v2", [&]() -> int32_t {
    if (handle == nullptr || out == nullptr) return kNullArgument;
    return with_nat_node(handle, [&](std::shared_ptr<MeshNode>& node) -> int32_t {
      const auto s = node->traversal().stats();
      out->punches_attempted = s.punches_attempted;
      out->punches_succeeded = s.punches_succeeded;
      out->punches_failed = s.punches_failed;
      out->relay_fallbacks = s.relay_fallbacks;
      out->punch_timeouts = s.punch_timeouts;
      out->punch_rejections = s.punch_rejections;
      out->rendezvous_no_relay = s.rendezvous_no_relay;
      out->upgrades_attempted = s.upgrades_attempted;
      out->upgrades_succeeded = s.upgrades_succeeded;
      out->upgrades_deferred_busy = s.upgrades_deferred_busy;
      out->port_mapping_renewals = s.port_mapping_renewals;
      out->port_mapping_active = s.port_mapping_active ? 1 : 0;
      // Cleared even when there is no external address, so an old text never survives in a reused
      // record and an absent mapping reads as an empty string.
      std::memset(out->port_mapping_external, 0, sizeof out->port_mapping_external);
      if (s.port_mapping_external) {
        const std::string text = s.port_mapping_external->to_string();
        // At most 63 bytes are copied without a terminator; the zeros set above end the text.
        std::memcpy(out->port_mapping_external, text.data(), std::min<size_t>(text.size(), 63));
      }
      return kOk;
    });
  });
}

// The host names the coordinator itself here; orv_mesh_connect_direct_auto takes none and leaves
// that choice to the traversal.
extern "C" ORV_API int32_t orv_mesh_connect_direct(OrvMeshHandle* handle, uint64_t peer_node_id,
                                                   const char* peer_public_key_hex, uint64_t coordinator) {
  return ffi_boundary("orv_mesh_connect_direct", [&]() -> int32_t {
    if (handle == nullptr || peer_public_key_hex == nullptr) return kNullArgument;
    return with_nat_node(handle, [&](std::shared_ptr<MeshNode>& node) -> int32_t {
      orv::crypto::Key32 key;
      // The key is decoded before anything blocks, so a bad one costs no network wait.
      if (int32_t s = read_nat_key(peer_public_key_hex, key); s != kOk) return s;
      auto r = block_on_area(Area::Mesh, node->traversal().connect_direct(peer_node_id, key, coordinator));
      return r ? kOk : r.error().c_status();
    });
  });
}

extern "C" ORV_API int32_t orv_mesh_connect_direct_auto(OrvMeshHandle* handle, uint64_t peer_node_id,
                                                        const char* peer_public_key_hex) {
  return ffi_boundary("orv_mesh_connect_direct_auto", [&]() -> int32_t {
    if (handle == nullptr || peer_public_key_hex == nullptr) return kNullArgument;
    return with_nat_node(handle, [&](std::shared_ptr<MeshNode>& node) -> int32_t {
      orv::crypto::Key32 key;
      if (int32_t s = read_nat_key(peer_public_key_hex, key); s != kOk) return s;
      // Blocks until the attempt is decided. Errors pass through with their own status, for
      // example -131 for a peer that is unknown and not reachable.
      auto r = block_on_area(Area::Mesh, node->traversal().connect_direct_auto(peer_node_id, key));
      return r ? kOk : r.error().c_status();
    });
  });
}
