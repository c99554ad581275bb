// The mesh node's stream exports: stream handles (open, close, free),
// statistics, inboxes, and the three sends. Opening, closing, statistics and
// inboxes touch only the node's tables; the sends block on the mesh area's
// runtime.
#include <memory>
#include <vector>

#include "capi/area_block.h"
#include "capi/boundary.h"
#include "capi/handle.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "capi/status.h"
#include "common/codec.h"
#include "common/json.h"
#include "mesh/mesh_node.h"
#include "orv/orv.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

struct OrvMeshStreamHandle {
  // First, as in every handle record.
  orv::capi::HandleState state;
  // The stream's own counted reference: the node object outlives the mesh handle's release for as
  // long as this record holds it.
  std::shared_ptr<orv::mesh::MeshNode> node;
  orv::mesh::MeshStream stream;
};

// Holds the inbox alone and no reference to the node. The inbox is destroyed only in
// orv_mesh_stream_inbox_free, once the calls on the handle have drained.
struct OrvMeshStreamInboxHandle {
  orv::capi::HandleState state;
  std::unique_ptr<orv::mesh::StreamInbox> inbox;
};

namespace {

using namespace orv::capi;
using orv::mesh::MeshNode;
using orv::mesh::StreamError;
using orv::mesh::StreamOpenConfig;

constexpr int32_t kInboxTaken = -109;
constexpr int32_t kStreamConnectionFailure = -111;
constexpr int32_t kBackpressure = -112;
constexpr int32_t kNotConnected = -113;
constexpr int32_t kStreamOtherFailure = -114;
constexpr int32_t kSuperseded = -117;
constexpr int32_t kEventTooLarge = -118;
// The retry limit of orv_mesh_send_blocking, which is a send with many retries and not an endless
// wait.
constexpr uint32_t kBlockingRetries = 4096;

// One field of the options: absent or null keeps the default.
template <class T>
bool read_field(const orv::json::Value* v, uint64_t max, T& out) {
  // Returning true without touching out is what keeps the default the caller put there.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_unsigned()) return false;
  auto n = v->as_u64();
  // The bound is checked before the narrowing cast below; a weight of 300 is refused here instead
  // of wrapping to 44 in a uint8_t.
  if (!n || *n > max) return false;
  out = T(*n);
  return true;
}

// The open options as an object or a three-value array; -3, -114 or 0.
int32_t read_open_config(std::string_view text, StreamOpenConfig& out) {
  orv::json::ParseOptions opts;
  // A repeated key makes the whole document invalid, so neither of two values is silently
  // preferred.
  opts.duplicates = orv::json::DuplicateKeys::Reject;
  auto doc = orv::json::parse(text, opts);
  if (!doc) return kInvalidArgument;
  const orv::json::Value *reliability = nullptr, *window = nullptr, *weight = nullptr;
  if (const auto* arr = doc->as_array()) {
    // The array form is positional: reliability, window, weight. All three places must be there,
    // but null in any of them keeps that default, as in [null, 65536, null].
    if (arr->size() != 3) return kInvalidArgument;
    reliability = &(*arr)[0];
    window = &(*arr)[1];
    weight = &(*arr)[2];
  } else if (doc->is_object()) {
    // Keys are looked up by name, so a missing one gives a null pointer and keeps its default, and
    // keys other than these three are ignored.
    reliability = doc->find("reliability");
    window = doc->find("window_bytes");
    weight = doc->find("fairness_weight");
  } else {
    return kInvalidArgument;
  }
  uint8_t w = 1;
  // The numbers are checked before the reliability, so options with both a bad weight and an
  // unknown mode answer -3, not -114. The window may already be written when the weight fails; the
  // caller drops the options on any error.
  if (!read_field(window, UINT32_MAX, out.window_bytes) || !read_field(weight, 255, w)) return kInvalidArgument;
  // A weight of 0 is accepted and raised to 1, so the stream never gets a zero weight.
  out.fairness_weight = std::max<uint8_t>(w, 1);
  if (reliability != nullptr && !reliability->is_null()) {
    const std::string* s = reliability->as_string();
    if (s == nullptr) return kInvalidArgument;
    auto mode = orv::mesh::parse_reliability(*s);
    // A value that is not a string is a malformed document (-3); a string that names no known mode
    // gets -114.
    if (!mode) return kStreamOtherFailure;
    out.reliable = *mode;
  }
  return kOk;
}

// Maps a send's result to its status. The size and limit are written only for an event that is too
// large, and each only if its pointer is given; for other results they keep what the host had in
// them.
int32_t send_status(const orv::mesh::StreamResult& r, size_t* out_size, size_t* out_limit) {
  if (r) return kOk;
  switch (r.error().kind) {
    case StreamError::Kind::Backpressure:
      return kBackpressure;
    case StreamError::Kind::NotConnected:
      return kNotConnected;
    case StreamError::Kind::SessionSuperseded:
      return kSuperseded;
    case StreamError::Kind::TransportFailure:
      return kStreamOtherFailure;
    case StreamError::Kind::EventTooLarge:
      if (out_size != nullptr) *out_size = size_t(r.error().length);
      if (out_limit != nullptr) *out_limit = size_t(r.error().limit);
      return kEventTooLarge;
  }
  // Reached only by a kind with no case above, so a new kind reads as a general failure until it
  // gets its own.
  return kStreamOtherFailure;
}

// The common path of the three sends; `retries` empty sends once.
int32_t send_batch(OrvMeshStreamHandle* stream, const uint8_t* const* events, const ptrdiff_t* lengths, size_t count,
                   OrvMeshHandle* mesh, std::optional<uint64_t> retries, size_t* out_size, size_t* out_limit) {
  if (stream == nullptr || mesh == nullptr) return kNullArgument;
  // An empty batch may come with null arrays; it is not cut short here and still goes through the
  // send.
  if (count > 0 && (events == nullptr || lengths == nullptr)) return kNullArgument;
  // Both handles stay entered until the send has returned, so neither can be drained while it
  // blocks.
  HandleEntry stream_entry(stream);
  if (!stream_entry) return stream_entry.refusal();
  HandleEntry mesh_entry(mesh);
  if (!mesh_entry) return mesh_entry.refusal();
  // The stream must belong to the very node behind the mesh handle. The pointers are compared, so
  // another handle on the same node would pass.
  if (stream->node.get() != mesh->node.get()) return kForeignStream;
  std::vector<orv::wire::SharedBytes> batch;
  batch.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // One bad entry refuses the whole batch: with lengths 5, -1, 3 the call returns at the second
    // event and nothing has been sent. A negative length shares the status of a null argument.
    if (lengths[i] < 0) return kNullArgument;
    // A zero length is a real, empty event and keeps its place in the batch. Its pointer is not
    // looked at and may be null.
    if (lengths[i] == 0) {
      batch.emplace_back();
      continue;
    }
    if (events[i] == nullptr) return kNullArgument;
    batch.push_back(orv::wire::SharedBytes::copy_of(std::span<const uint8_t>(events[i], size_t(lengths[i]))));
  }
  std::shared_ptr<MeshNode> node = stream->node;
  const orv::mesh::MeshStream handle_stream = stream->stream;
  auto& streams = node->streams();
  // An empty optional and a count of 0 take different paths: only the empty one calls
  // send_on_stream, while orv_mesh_send_with_retry with max_retries 0 still goes through
  // send_with_retry.
  auto r = retries ? block_on_area(Area::Mesh, streams.send_with_retry(handle_stream, std::move(batch), *retries))
                   : block_on_area(Area::Mesh, streams.send_on_stream(handle_stream, std::move(batch)));
  return send_status(r, out_size, out_limit);
}

}  // namespace

// ---- streams ----

extern "C" ORV_API int32_t orv_mesh_open_stream(OrvMeshHandle* handle, uint64_t peer_node_id, uint64_t stream_id,
                                                const char* options_json, OrvMeshStreamHandle** out_stream) {
  return ffi_boundary("orv_mesh_open_stream", [&]() -> int32_t {
    if (handle == nullptr || out_stream == nullptr) return kNullArgument;
    HandleEntry entry(handle);
    if (!entry) return entry.refusal();
    StreamOpenConfig options;
    // Null options mean the defaults of StreamOpenConfig; an empty string does not, since it is
    // parsed as JSON.
    if (options_json != nullptr) {
      std::string_view text(options_json);
      if (!orv::codec::valid_utf8(text)) return kNotUtf8;
      if (int32_t rc = read_open_config(text, options); rc != kOk) return rc;
    }
    // Opened before the record is made, so a failure returns -111 with nothing to release and
    // *out_stream unwritten.
    auto opened = handle->node->streams().open_stream(peer_node_id, stream_id, options);
    if (!opened) return kStreamConnectionFailure;
    // The stream's sends wait on the node's loops, which run only in this
    // process; its free may drop the last reference to the node.
    auto* record = new_owned_record<OrvMeshStreamHandle>();
    record->node = handle->node;
    record->stream = *opened;
    *out_stream = record;
    return kOk;
  });
}

// Drops the node reference through free_handle and leaves the stream itself open;
// orv_mesh_close_stream does both.
extern "C" ORV_API void orv_mesh_stream_free(OrvMeshStreamHandle* stream) {
  ffi_boundary("orv_mesh_stream_free", [&] {
    free_handle(stream, [](OrvMeshStreamHandle& h) { h.node.reset(); });
  });
}

// Closes the stream and frees its handle in one call. Once the handle has been entered it is freed
// whatever the close reports, so -117 and -113 also leave the host with a spent handle. Only a
// null or refused handle returns before the free.
extern "C" ORV_API int32_t orv_mesh_close_stream(OrvMeshStreamHandle* stream) {
  return ffi_boundary("orv_mesh_close_stream", [&]() -> int32_t {
    if (stream == nullptr) return kNullArgument;
    orv::mesh::CloseStreamOutcome outcome;
    {
      // The entry must end with this block: the free below drains the calls inside the handle and
      // would otherwise wait for this one.
      HandleEntry entry(stream);
      if (!entry) return entry.refusal();
      outcome = stream->node->streams().close_stream(stream->stream);
    }
    orv_mesh_stream_free(stream);
    switch (outcome) {
      case orv::mesh::CloseStreamOutcome::SessionSuperseded:
        return kSuperseded;
      case orv::mesh::CloseStreamOutcome::OtherIncarnation:
        return kNotConnected;
      default:
        return kOk;
    }
  });
}

// Takes the mesh handle and the two ids, so the host can ask about a stream without holding its
// stream handle.
extern "C" ORV_API int32_t orv_mesh_stream_stats(OrvMeshHandle* handle, uint64_t peer_node_id, uint64_t stream_id,
                                                 char** out_json, size_t* out_len) {
  return ffi_boundary("orv_mesh_stream_stats", [&]() -> int32_t {
    if (handle == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
    HandleEntry entry(handle);
    if (!entry) return entry.refusal();
    auto stats = handle->node->streams().stream_stats(peer_node_id, stream_id);
    return write_c_string_out(orv::mesh::stream_stats_json(stats), out_json, out_len);
  });
}

// ---- inboxes ----

extern "C" ORV_API int32_t orv_mesh_open_stream_inbox(OrvMeshHandle* handle, uint64_t stream_id, uint32_t capacity,
                                                      OrvMeshStreamInboxHandle** out_inbox) {
  return ffi_boundary("orv_mesh_open_stream_inbox", [&]() -> int32_t {
    if (handle == nullptr || out_inbox == nullptr) return kNullArgument;
    HandleEntry entry(handle);
    if (!entry) return entry.refusal();
    auto inbox = handle->node->streams().open_stream_inbox(stream_id, capacity);
    // No inbox comes back when the stream id's inbox is already taken, and *out_inbox then stays
    // unwritten.
    if (!inbox) return kInboxTaken;
    // The inbox is filled by the node's loops in this process only.
    auto* record = new_owned_record<OrvMeshStreamInboxHandle>();
    record->inbox = std::move(inbox);
    *out_inbox = record;
    return kOk;
  });
}

// Returns 1 with an event, 0 when none came, and a negative status on a refusal, so unlike most
// exports here 0 does not mean that the outputs were filled.
extern "C" ORV_API int32_t orv_mesh_stream_inbox_recv(OrvMeshStreamInboxHandle* inbox, uint32_t timeout_ms,
                                                      uint64_t* out_peer, uint8_t** out_data, size_t* out_len) {
  return ffi_boundary("orv_mesh_stream_inbox_recv", [&]() -> int32_t {
    if (inbox == nullptr || out_peer == nullptr || out_data == nullptr || out_len == nullptr) return kNullArgument;
    HandleEntry entry(inbox);
    if (!entry) return entry.refusal();
    // The wait happens with the handle entered, which is why the free has to close the inbox
    // before it drains.
    auto item = inbox->inbox->recv_timeout(std::chrono::milliseconds(timeout_ms));
    if (!item) return 0;
    *out_peer = item->peer_node_id;
    *out_data = item->event.size() == 0 ? nullptr : hand_out_bytes(item->event.span());
    *out_len = item->event.size();
    return 1;
  });
}

// Ends the inbox but keeps it and its handle, so the dropped count can still be read;
// orv_mesh_stream_inbox_free is still needed to release it.
extern "C" ORV_API int32_t orv_mesh_stream_inbox_close(OrvMeshStreamInboxHandle* inbox) {
  return ffi_boundary("orv_mesh_stream_inbox_close", [&]() -> int32_t {
    if (inbox == nullptr) return kNullArgument;
    HandleEntry entry(inbox);
    if (!entry) return entry.refusal();
    inbox->inbox->close();
    return kOk;
  });
}

// The result is a count with no room for a status: a null or closed handle reads as 0, the same as
// an inbox that dropped nothing.
extern "C" ORV_API uint64_t orv_mesh_stream_inbox_dropped(OrvMeshStreamInboxHandle* inbox) {
  return ffi_boundary("orv_mesh_stream_inbox_dropped", [&]() -> uint64_t {
    if (inbox == nullptr) return 0;
    HandleEntry entry(inbox);
    if (!entry) return 0;
    return inbox->inbox->dropped();
  });
}

extern "C" ORV_API void orv_mesh_stream_inbox_free(OrvMeshStreamInboxHandle* inbox) {
  ffi_boundary("orv_mesh_stream_inbox_free", [&] {
    if (inbox == nullptr) return;
    // A child leaves the parent's inbox as it is, open and filled by the
    // parent's loops.
    if (!handle_of_kind(inbox) || in_other_process(inbox->state)) return;
    {
      // Closing first ends a receive waiting on the inbox, so the drain
      // below does not wait for it.
      HandleEntry entry(inbox);
      if (entry) inbox->inbox->close();
    }
    // Only the call that drained the handle goes on to the reset. A second free stops here, and no
    // receive can still be using the inbox when it is destroyed.
    if (close_handle(inbox->state) != CloseOutcome::Drained) return;
    inbox->inbox.reset();
  });
}

// ---- sends ----

extern "C" ORV_API int32_t orv_mesh_send(OrvMeshStreamHandle* stream, const uint8_t* const* events,
                                         const ptrdiff_t* lengths, size_t count, OrvMeshHandle* mesh,
                                         size_t* out_event_size, size_t* out_limit) {
  return ffi_boundary("orv_mesh_send", [&]() -> int32_t {
    return send_batch(stream, events, lengths, count, mesh, std::nullopt, out_event_size, out_limit);
  });
}

// The host sets the number of retries; the two other sends differ from this one only in that
// value.
extern "C" ORV_API int32_t orv_mesh_send_with_retry(OrvMeshStreamHandle* stream, const uint8_t* const* events,
                                                    const ptrdiff_t* lengths, size_t count, uint32_t max_retries,
                                                    OrvMeshHandle* mesh, size_t* out_event_size, size_t* out_limit) {
  return ffi_boundary("orv_mesh_send_with_retry", [&]() -> int32_t {
    return send_batch(stream, events, lengths, count, mesh, uint64_t(max_retries), out_event_size, out_limit);
  });
}

extern "C" ORV_API int32_t orv_mesh_send_blocking(OrvMeshStreamHandle* stream, const uint8_t* const* events,
                                                  const ptrdiff_t* lengths, size_t count, OrvMeshHandle* mesh,
                                                  size_t* out_event_size, size_t* out_limit) {
  return ffi_boundary("orv_mesh_send_blocking", [&]() -> int32_t {
    return send_batch(stream, events, lengths, count, mesh, uint64_t(kBlockingRetries), out_event_size, out_limit);
  });
}
