// Channel exports of the mesh node: registration, subscription (with or
// without a token) and publish. Registration is synchronous and touches no
// network; the others block on the mesh area's runtime.
#include <cstring>
#include <iterator>

#include "capi/area_block.h"
#include "capi/boundary.h"
#include "capi/channel_document.h"
#include "capi/handle.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "capi/status.h"
#include "common/codec.h"
#include "mesh/channel/channel_ops.h"
#include "orv/orv.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace orv::capi;
using orv::mesh::MeshNode;

// Admits the call through HandleEntry and runs f on the node; a handle that refuses entry gives
// its own refusal code and f never runs. The entry lives until f returns, so a call that blocks
// inside f counts as in flight for its whole length. Callers check the handle for null beforehand.
template <class F>
int32_t entered(OrvMeshHandle* handle, F&& f) {
  HandleEntry entry(handle);
  if (!entry) return entry.refusal();
  std::shared_ptr<MeshNode> node = handle->node;
  return f(node);
}

// The refusal text ends with the reason's debug form; only Unauthorized has
// a code of its own.
int32_t membership_status(const orv::mesh::MeshResult<void>& r) {
  // Example: a detail of "membership request rejected: Some(Unauthorized)" gives -116. The same
  // prefix with another reason, or a detail without the prefix, gives -115, so a caller can't tell
  // those failures apart.
  if (r) return kOk;
  constexpr std::string_view prefix = "membership request rejected: ";
  std::string_view text = r.error().detail;
  if (text.starts_with(prefix)) {
    text.remove_prefix(prefix.size());
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // The match is exact and case-sensitive once the outer spaces are gone, so this code depends
    // on the wording of both the prefix and the reason.
    if (text == "Some(Unauthorized)") return kChannelUnauthorized;
  }
  return kChannelRefused;
}

// Writes status only on failure; on success it keeps what the caller put there. The text must be
// non-null and zero-terminated, because its length is found by scanning.
std::optional<orv::wire::ChannelName> channel_of(const char* text, int32_t& status) {
  // Checked ahead of the parse so that badly encoded text is answered with kNotUtf8 and not as a
  // refused name.
  if (!orv::codec::valid_utf8(std::string_view(text))) {
    status = kNotUtf8;
    return std::nullopt;
  }
  auto name = orv::wire::ChannelName::parse(text);
  if (!name) {
    status = kChannelRefused;
    return std::nullopt;
  }
  return std::move(*name);
}

// Shared body of subscribe and unsubscribe, which differ only in the flag. Faults are reported in
// a fixed order: null pointers, a refusing handle, the channel's encoding, its name, and last the
// outcome of the request.
int32_t membership(const char* export_name, OrvMeshHandle* handle, uint64_t publisher, const char* channel,
                   bool subscribe) {
  return ffi_boundary(export_name, [&]() -> int32_t {
    if (handle == nullptr || channel == nullptr) return kNullArgument;
    return entered(handle, [&](const std::shared_ptr<MeshNode>& node) -> int32_t {
      int32_t status = kOk;
      auto name = channel_of(channel, status);
      if (!name) return status;
      // Reached only with a valid name, so a bad argument gets its own code before the runtime is
      // involved.
      ffi_runtime_guard(Area::Mesh);
      // The two trailing optionals stay empty here: a subscription that carries a token goes
      // through subscribe_with_token instead.
      auto r = block_on_area(Area::Mesh, orv::mesh::membership_request(
                                             node, {publisher, std::move(*name), subscribe, std::nullopt, std::nullopt}));
      return membership_status(r);
    });
  });
}

// The code of orv_register_channel: 0 global, 1 parent-visible, 2 exported,
// 3 subnet-local.
constexpr orv::mesh::ChannelVisibility kVisibilityByCode[] = {
    orv::mesh::ChannelVisibility::Global, orv::mesh::ChannelVisibility::ParentVisible,
    orv::mesh::ChannelVisibility::Exported, orv::mesh::ChannelVisibility::SubnetLocal};
// orv_register_channel answers every failure with this one code.
constexpr int32_t kRegisterChannelFailed = 99;

}  // namespace

extern "C" ORV_API int32_t orv_register_channel(OrvMeshHandle* handle, const char* name, uint32_t visibility) {
  return ffi_boundary("orv_register_channel", [&]() -> int32_t {
    // The bound keeps the table lookup below in range: codes 0 to 3 pass, 4 and above answer 99.
    if (handle == nullptr || name == nullptr || visibility >= std::size(kVisibilityByCode)) {
      return kRegisterChannelFailed;
    }
    if (!orv::codec::valid_utf8(std::string_view(name))) return kRegisterChannelFailed;
    auto channel = orv::wire::ChannelName::parse(name);
    if (!channel) return kRegisterChannelFailed;
    // The registration itself is not a call in flight: only taking the node
    // is.
    std::shared_ptr<MeshNode> node;
    {
      // Entered directly and not through entered(), which would return the handle's refusal code
      // instead of 99 and hold the entry during the registration. The shared_ptr copy keeps the
      // node alive once the entry has ended.
      HandleEntry entry(handle);
      if (!entry) return kRegisterChannelFailed;
      node = handle->node;
    }
    // Only name and visibility are set; the other settings keep the defaults of ChannelConfig.
    // Callers who need them use orv_mesh_register_channel.
    orv::mesh::ChannelConfig config;
    config.name = std::move(*channel);
    config.visibility = kVisibilityByCode[visibility];
    node->channels().channel_guard().ensure_registry().register_exact(std::move(config));
    return kOk;
  });
}

// Returns a heap record holding the node's registry, or null for a null or refusing handle. The
// caller owns the record and gives it back through orv_mesh_channel_configs_arc_free.
extern "C" ORV_API ChannelRegistryRef* orv_mesh_channel_configs_arc_clone(OrvMeshHandle* handle) {
  return ffi_boundary("orv_mesh_channel_configs_arc_clone", [&]() -> ChannelRegistryRef* {
    if (handle == nullptr) return nullptr;
    HandleEntry entry(handle);
    if (!entry) return nullptr;
    orv::mesh::ChannelGuard& guard = handle->node->channels().channel_guard();
    // Called for its effect on the guard, before registry() is read on the next line.
    guard.ensure_registry();
    return orv::capi::new_plain_record<ChannelRegistryRef>(guard.registry());
  });
}

extern "C" ORV_API void orv_mesh_channel_configs_arc_free(ChannelRegistryRef* registry) {
  ffi_boundary("orv_mesh_channel_configs_arc_free", [&] {
    // A pointer of another kind (or a second free of a cleared one) is left
    // alone, as a null one is.
    if (!orv::capi::handle_of_kind(registry)) return;
    // The tag must be cleared while the record still exists, so this comes before the delete.
    orv::capi::untag_record(*registry);
    delete registry;
  });
}

extern "C" ORV_API int32_t orv_mesh_register_channel(OrvMeshHandle* handle, const char* config_json) {
  return ffi_boundary("orv_mesh_register_channel", [&]() -> int32_t {
    if (handle == nullptr || config_json == nullptr) return kNullArgument;
    return entered(handle, [&](const std::shared_ptr<MeshNode>& node) -> int32_t {
      if (!orv::codec::valid_utf8(std::string_view(config_json))) return kNotUtf8;
      // The reader's code is passed on unchanged: -3 for a malformed document, -115 for a refused
      // value. A token_roots member that is not null turns require_token on, even when the list is
      // empty or require_token is false.
      auto config = read_channel_document(config_json);
      if (!config) return config.error();
      node->channels().channel_guard().ensure_registry().register_exact(std::move(*config));
      return kOk;
    });
  });
}

extern "C" ORV_API int32_t orv_mesh_subscribe_channel(OrvMeshHandle* handle, uint64_t publisher_node_id,
                                                      const char* channel) {
  return membership("orv_mesh_subscribe_channel", handle, publisher_node_id, channel, true);
}

extern "C" ORV_API int32_t orv_mesh_unsubscribe_channel(OrvMeshHandle* handle, uint64_t publisher_node_id,
                                                        const char* channel) {
  return membership("orv_mesh_unsubscribe_channel", handle, publisher_node_id, channel, false);
}

extern "C" ORV_API int32_t orv_mesh_subscribe_channel_with_token(OrvMeshHandle* handle, uint64_t publisher_node_id,
                                                                 const char* channel, const uint8_t* token,
                                                                 ptrdiff_t token_len) {
  return ffi_boundary("orv_mesh_subscribe_channel_with_token", [&]() -> int32_t {
    if (handle == nullptr || channel == nullptr || token == nullptr) return kNullArgument;
    return entered(handle, [&](const std::shared_ptr<MeshNode>& node) -> int32_t {
      int32_t status = kOk;
      auto name = channel_of(channel, status);
      if (!name) return status;
      // The length is judged only after the channel name, so a call with both wrong reports the
      // name. A negative length is kInvalidArgument; any other length than kTokenSize, zero
      // included, is -121.
      if (token_len < 0) return kInvalidArgument;
      if (token_len != ptrdiff_t(orv::identity::kTokenSize)) return -121;
      // The token is copied in behind one leading byte, hence the extra element and the offset of
      // 1.
      std::vector<uint8_t> chain(1 + orv::identity::kTokenSize);
      chain[0] = 1;
      std::memcpy(chain.data() + 1, token, orv::identity::kTokenSize);
      ffi_runtime_guard(Area::Mesh);
      // A failed identity proof ends the call: no request goes out.
      auto r = block_on_area(Area::Mesh, orv::mesh::subscribe_with_token(node, publisher_node_id, std::move(*name),
                                                                         std::move(chain), true));
      return membership_status(r);
    });
  });
}

// The payload and the options may be null, the other pointers may not. Both output pointers are
// checked up front, so a publish never goes out without a place for its report.
extern "C" ORV_API int32_t orv_mesh_publish(OrvMeshHandle* handle, const char* channel, const uint8_t* payload,
                                            ptrdiff_t payload_len, const char* options_json, char** out_json,
                                            size_t* out_len) {
  return ffi_boundary("orv_mesh_publish", [&]() -> int32_t {
    if (handle == nullptr || channel == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
    return entered(handle, [&](const std::shared_ptr<MeshNode>& node) -> int32_t {
      int32_t status = kOk;
      auto name = channel_of(channel, status);
      if (!name) return status;
      // Without an options document these defaults hold: not reliable, BestEffort, at most 32 in
      // flight.
      PublishOptions options;
      if (options_json != nullptr) {
        if (!orv::codec::valid_utf8(std::string_view(options_json))) return kNotUtf8;
        auto read = read_publish_options(options_json);
        if (!read) return read.error();
        options = *read;
      }
      orv::wire::SharedBytes bytes;
      // With length 0 the pointer is not looked at, so null and 0 publish an empty payload. A null
      // pointer with any other length, even -1, is kNullArgument. Negative lengths are turned away
      // before the cast to size_t, which would make them huge.
      if (payload_len != 0) {
        if (payload == nullptr) return kNullArgument;
        if (payload_len < 0) return kInvalidArgument;
        bytes = orv::wire::SharedBytes::copy_of(std::span<const uint8_t>(payload, size_t(payload_len)));
      }
      orv::mesh::PublishConfig config;
      config.channel = std::move(*name);
      config.reliable = options.reliable;
      config.on_failure = options.on_failure;
      config.max_inflight = options.max_inflight;
      ffi_runtime_guard(Area::Mesh);
      auto report = block_on_area(Area::Mesh, orv::mesh::publish(node, std::move(config), std::move(bytes)));
      // Every publish error becomes -115 and its detail is dropped. Once there is a report, the
      // status is that of writing it out, so the caller has to read the JSON to learn how the
      // publish went.
      if (!report) return kChannelRefused;
      return write_c_string_out(report->to_json(), out_json, out_len);
    });
  });
}
