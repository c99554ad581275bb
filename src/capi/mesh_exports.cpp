// The mesh node's C face: building and freeing the handle, start and
// shutdown, counted references and the node's ids, accept and connect, and
// the per-shard receive. Every blocking export runs its core operation on
// the mesh area's process-wide runtime.
#include <atomic>
#include <memory>
#include <type_traits>

#include "capi/area_block.h"
#include "capi/boundary.h"
#include "capi/handle.h"
#include "capi/mesh_document.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "capi/status.h"
#include "common/base64.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/codec.h"
#include "mesh/mesh_node.h"
#include "orv/orv.h"
#include "wire/packet_header.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace orv::capi;
using orv::mesh::AdapterError;
using orv::mesh::MeshNode;

// These two split the failures of accept and connect: one for the connection itself, such as
// nobody answering, and one for every other kind, such as an accept on a node already started.
constexpr int32_t kConnectionFailure = -111;
constexpr int32_t kOtherFailure = -114;

int32_t failure_status(const AdapterError& e) {
  return e.kind == AdapterError::Kind::Connection ? kConnectionFailure : kOtherFailure;
}

// Runs `f(node)` on the entered handle, or gives `closed` (a status export:
// the refusal, closed or made in another process).
template <class T, class F>
T with_node(OrvMeshHandle* handle, T closed, F&& f) {
  // Reached only by exports without a status, the node id and the counted reference. Those that
  // return a status test for null first and answer kNullArgument.
  if (handle == nullptr) return closed;
  // The entry stays in scope until f has returned, so the whole operation runs inside it, blocking
  // ones included.
  HandleEntry entry(handle);
  if (!entry) {
    // A status export passes on the entry's own refusal code. The others have no room for one and
    // give their neutral value, 0 or a null pointer.
    if constexpr (std::is_same_v<T, int32_t>) return entry.refusal();
    return closed;
  }
  // A share of its own keeps the node alive for f, independent of the handle's pointer.
  std::shared_ptr<MeshNode> node = handle->node;
  return f(node);
}

bool utf8_text(const char* text) { return orv::codec::valid_utf8(std::string_view(text)); }

}  // namespace

// Checks run in the order null, UTF-8, document, build, and each has its own status except that a
// failed build shares the -110 of a refused conversion. The out pointer is written only on
// success, so on failure the caller's variable keeps its value.
extern "C" ORV_API int32_t orv_mesh_new(const char* config_json, OrvMeshHandle** out_handle) {
  return ffi_boundary("orv_mesh_new", [&]() -> int32_t {
    if (config_json == nullptr || out_handle == nullptr) return kNullArgument;
    std::string_view text(config_json);
    if (!utf8_text(config_json)) return kNotUtf8;
    auto doc = read_mesh_document(text);
    if (!doc) return doc.error();
    // A seed makes the identity repeatable: two nodes built from the same seed have the same
    // entity id and node id. Without one, each call makes a new identity.
    auto identity = doc->identity_seed
                        ? orv::identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(*doc->identity_seed))
                        : orv::identity::EntityKeypair::generate();
    // Done as soon as the keypair exists and before the build, so doc does not carry the seed
    // through the blocking call, whichever way that ends.
    if (doc->identity_seed) orv::secure_wipe(doc->identity_seed->data(), 32);
    auto built = block_on_area(Area::Mesh, MeshNode::create(std::move(identity), std::move(doc->config)));
    // Faults that only the build can find arrive here, such as a port already in use or two
    // exports with the same name.
    if (!built) return kMeshConfigRefused;
    // A node built here checks channel traffic against its own, at first
    // empty, table of registered channels from the start.
    (*built)->channels().channel_guard().ensure_registry();
    // The record is made only after the node exists, so no failure above has a half-filled handle
    // to undo.
    auto* handle = new_record<OrvMeshHandle>();
    handle->node = std::move(*built);
    *out_handle = handle;
    return kOk;
  });
}

// Closes the handle and gives up its share of the node. The record itself is not deleted here,
// which is what lets a later call on the same pointer answer -8 and a second free do nothing.
extern "C" ORV_API void orv_mesh_free(OrvMeshHandle* handle) {
  ffi_boundary("orv_mesh_free", [&] {
    if (handle == nullptr) return;
    // Letting the node go in a child would wait for loops that run only in
    // the parent: the child leaves the handle as it is.
    if (!handle_of_kind(handle) || in_other_process(handle->state)) return;
    // Any other outcome means this call is not the one to release the node, so it is left alone.
    if (close_handle(handle->state) != CloseOutcome::Drained) return;
    // The node is destroyed here only if no reference from orv_mesh_arc_clone still holds it.
    handle->node.reset();
  });
}

extern "C" ORV_API int32_t orv_mesh_max_event_size(void) { return int32_t(orv::wire::kMaxChunkLen); }

// Hands the area's runtime to the node and returns without waiting on it. A repeated start adds no
// further tasks.
extern "C" ORV_API int32_t orv_mesh_start(OrvMeshHandle* handle) {
  return ffi_boundary("orv_mesh_start", [&]() -> int32_t {
    if (handle == nullptr) return kNullArgument;
    return with_node(handle, kClosed, [](const std::shared_ptr<MeshNode>& node) {
      // A node that was shut down spawns nothing; the call still succeeds,
      // as a repeated start does.
      (void)node->start(area_runtime(Area::Mesh));
      return kOk;
    });
  });
}

// Waits until the node's shutdown has finished. The handle stays open, so ids can still be read,
// and it must still be freed.
extern "C" ORV_API int32_t orv_mesh_shutdown(OrvMeshHandle* handle) {
  return ffi_boundary("orv_mesh_shutdown", [&]() -> int32_t {
    if (handle == nullptr) return kNullArgument;
    return with_node(handle, kClosed, [](const std::shared_ptr<MeshNode>& node) {
      block_on_area(Area::Mesh, node->shutdown());
      return kOk;
    });
  });
}

// Gives the caller an independent share that keeps the node alive past orv_mesh_free. It must be
// given back with orv_mesh_arc_free. A null or closed handle yields a null pointer.
extern "C" ORV_API MeshNodeRef* orv_mesh_arc_clone(OrvMeshHandle* handle) {
  return ffi_boundary("orv_mesh_arc_clone", [&]() -> MeshNodeRef* {
    return with_node(handle, static_cast<MeshNodeRef*>(nullptr),
                     [](const std::shared_ptr<MeshNode>& node) { return new_plain_record<MeshNodeRef>(node); });
  });
}

// Unlike the handle, the reference is deleted outright, so its pointer must not be used or freed
// again. Null is ignored, and a child process leaves the parent's reference untouched.
extern "C" ORV_API void orv_mesh_arc_free(MeshNodeRef* node) {
  ffi_boundary("orv_mesh_arc_free", [&] {
    if (!orv::capi::handle_of_kind(node) || orv::capi::in_other_process(node->state)) return;
    delete node;
  });
}

// Copies the id into the caller's buffer, which must have room for 32 bytes.
extern "C" ORV_API int32_t orv_mesh_entity_id(OrvMeshHandle* handle, uint8_t out_entity_id[32]) {
  return ffi_boundary("orv_mesh_entity_id", [&]() -> int32_t {
    if (handle == nullptr || out_entity_id == nullptr) return kNullArgument;
    return with_node(handle, kClosed, [&](const std::shared_ptr<MeshNode>& node) {
      const auto& id = node->identity().entity_id().bytes;
      std::copy(id.begin(), id.end(), out_entity_id);
      return kOk;
    });
  });
}

// With no status to return, 0 stands for a null or closed handle.
extern "C" ORV_API uint64_t orv_mesh_node_id(OrvMeshHandle* handle) {
  return ffi_boundary("orv_mesh_node_id", [&] {
    return with_node(handle, uint64_t{0}, [](const std::shared_ptr<MeshNode>& node) { return node->node_id(); });
  });
}

// The text is 64 hex digits, the form orv_mesh_connect expects for a peer's key. The caller
// releases it with orv_free_string.
extern "C" ORV_API int32_t orv_mesh_public_key_hex(OrvMeshHandle* handle, char** out_text, size_t* out_length) {
  return ffi_boundary("orv_mesh_public_key_hex", [&]() -> int32_t {
    if (handle == nullptr || out_text == nullptr || out_length == nullptr) return kNullArgument;
    return with_node(handle, kClosed, [&](const std::shared_ptr<MeshNode>& node) {
      return write_c_string_out(orv::hex::encode(node->static_public_key()), out_text, out_length);
    });
  });
}

// Blocks until the named peer has completed its handshake or the attempts run out, then returns
// the peer's address as text. On failure the out parameters are not written.
extern "C" ORV_API int32_t orv_mesh_accept(OrvMeshHandle* handle, uint64_t peer_node_id, char** out_addr,
                                           size_t* out_len) {
  return ffi_boundary("orv_mesh_accept", [&]() -> int32_t {
    if (handle == nullptr || out_addr == nullptr || out_len == nullptr) return kNullArgument;
    return with_node(handle, kClosed, [&](const std::shared_ptr<MeshNode>& node) {
      auto r = block_on_area(Area::Mesh, node->handshakes().accept(peer_node_id));
      if (!r) return failure_status(r.error());
      return write_c_string_out(r->to_string(), out_addr, out_len);
    });
  });
}

// The handle is entered before the texts are examined, so a closed handle is reported even when
// the address is bad as well. An address or key that does not parse gives the same -111 as a
// failed connection, without anything being sent.
extern "C" ORV_API int32_t orv_mesh_connect(OrvMeshHandle* handle, const char* peer_addr,
                                            const char* peer_public_key_hex, uint64_t peer_node_id) {
  return ffi_boundary("orv_mesh_connect", [&]() -> int32_t {
    if (handle == nullptr || peer_addr == nullptr || peer_public_key_hex == nullptr) return kNullArgument;
    return with_node(handle, kClosed, [&](const std::shared_ptr<MeshNode>& node) -> int32_t {
      if (!utf8_text(peer_addr)) return kNotUtf8;
      auto addr = orv::SocketAddr::parse(peer_addr);
      if (!addr) return kConnectionFailure;
      if (!utf8_text(peer_public_key_hex)) return kNotUtf8;
      orv::crypto::Key32 key;
      if (!orv::hex::decode_into(peer_public_key_hex, key)) return kConnectionFailure;
      auto r = block_on_area(Area::Mesh, node->handshakes().connect(*addr, key, peer_node_id));
      if (!r) return failure_status(r.error());
      return kOk;
    });
  });
}

extern "C" ORV_API int32_t orv_mesh_recv_shard(OrvMeshHandle* handle, uint16_t shard_id, uint32_t limit,
                                               char** out_json, size_t* out_len) {
  return ffi_boundary("orv_mesh_recv_shard", [&]() -> int32_t {
    if (handle == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
    return with_node(handle, kClosed, [&](const std::shared_ptr<MeshNode>& node) {
      ffi_runtime_guard(Area::Mesh);
      // Taking a page removes its events: five queued events read with a limit of 3 come back as
      // three, then two, then none. A limit of 0 or a shard the node does not have gives an empty
      // array, not an error.
      auto page = node->receive().poll_shard(shard_id, limit);
      std::string text;
      orv::json::Writer w(text);
      w.begin_array();
      for (const auto& e : page.events) {
        w.begin_object();
        w.key("id").value(e.id());
        // Payloads are arbitrary bytes, and base64 lets them stand in a JSON string. An empty
        // payload becomes an empty string and the event is still listed.
        w.key("payload_b64").value(orv::base64::encode(e.payload.span()));
        w.key("insertion_ts").value(e.insertion_ts);
        w.key("shard_id").value(uint64_t(e.shard_id));
        w.end_object();
      }
      w.end_array();
      return write_c_string_out(std::move(text), out_json, out_len);
    });
  });
}
