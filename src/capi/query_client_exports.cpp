// The C face of the fold-query and aggregator-registry clients. A call
// snapshots the client under the settings lock, leaves the handle while it
// waits on the network (so a free never waits for a slow target), and
// enters it again only to store its failure's text.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "capi/area_block.h"
#include "capi/boundary.h"
#include "capi/handle.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "capi/query_client_handles.h"
#include "orv/orv.h"
#include "rpc_clients/query_clients.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using orv::rpc::FoldQueryClient;
using orv::rpc::RegistryClient;

namespace orv::capi {

std::atomic<uint64_t> g_query_client_blocks{0};

uint64_t query_client_blocks_kept() noexcept { return g_query_client_blocks.load(); }

}  // namespace orv::capi

struct OrvFoldQueryClientHandle {
  orv::capi::HandleState state;
  std::shared_mutex settings;
  std::optional<FoldQueryClient> client;  // emptied by free
  std::mutex detail_mu;
  std::optional<std::string> detail;
};

struct OrvRegistryClientHandle {
  orv::capi::HandleState state;
  std::shared_mutex settings;
  std::optional<RegistryClient> client;  // emptied by free
  std::mutex detail_mu;
  std::optional<std::string> detail;
};

namespace {

using namespace orv::capi;
using namespace orv::rpc;

constexpr int32_t kQueryOk = 0;
constexpr int32_t kQueryTransport = 1;
constexpr int32_t kQueryCodec = 2;
constexpr int32_t kQueryUnknownKind = 7;
constexpr int32_t kQueryClosed = 99;

constexpr std::chrono::milliseconds kDefaultDeadline{3000};
constexpr std::string_view kNulInDetail = "invalid utf-8 in error detail";

struct Failure {
  int32_t code;
  std::string detail;
};

std::chrono::nanoseconds from_ms(uint64_t ms) {
  // Held at the largest span instead of wrapping.
  constexpr uint64_t kMaxMs = uint64_t(std::numeric_limits<int64_t>::max()) / 1'000'000;
  return std::chrono::nanoseconds(int64_t(std::min(ms, kMaxMs)) * 1'000'000);
}

std::chrono::nanoseconds deadline_of(uint64_t ms) { return ms == 0 ? kDefaultDeadline : from_ms(ms); }

// The status of a call refused its handle: closed (or null), or made in
// another process, whose node's loops this process does not run.
template <class H>
int32_t refused_status(const H* handle) {
  return in_other_process(handle) ? kOtherProcess : kQueryClosed;
}

// Stores the text when the handle is still open; a call that ends after the
// free keeps its code but leaves no text behind.
template <class H>
void record_failure(H* handle, const std::string& detail) {
  HandleEntry entry(handle);
  if (!entry) return;
  std::lock_guard lock(handle->detail_mu);
  handle->detail = detail.find('\0') == std::string::npos ? detail : std::string(kNulInDetail);
}

template <class H>
char* last_detail(H* handle) {
  if (handle == nullptr) return nullptr;
  HandleEntry entry(handle);
  if (!entry) return nullptr;
  std::lock_guard lock(handle->detail_mu);
  if (!handle->detail) return nullptr;
  return hand_out_text(*handle->detail);
}

// A copy of the client taken under the settings lock, or nothing when the
// handle is null or closed. The handle is left again before the copy is used.
template <class Client, class H>
std::optional<Client> snapshot(H* handle) {
  if (handle == nullptr) return std::nullopt;
  HandleEntry entry(handle);
  if (!entry) return std::nullopt;
  std::shared_lock lock(handle->settings);
  return handle->client;
}

template <class H, class F>
void with_client(H* handle, F&& f) {
  if (handle == nullptr) return;
  HandleEntry entry(handle);
  if (!entry) return;
  f(*handle);
}

template <class H, class Client>
H* new_client(OrvMeshHandle* mesh) {
  if (mesh == nullptr) return nullptr;
  HandleEntry entry(mesh);
  if (!entry) return nullptr;
  // The client's calls run on the node's loops in this process only, and
  // its free may drop the last reference to the node.
  auto* handle = new_owned_record<H>();
  g_query_client_blocks.fetch_add(1);
  handle->client.emplace(mesh->node);
  return handle;
}

template <class H>
void free_client(H* handle) {
  free_handle(handle, [](H& h) {
    {
      std::unique_lock lock(h.settings);
      h.client.reset();
    }
    std::lock_guard lock(h.detail_mu);
    h.detail.reset();
  });
}

Failure fold_failure(const FoldQueryClientError& e) {
  if (const auto* rpc = std::get_if<RpcError>(&e.value)) return {kQueryTransport, rpc->message};
  if (const auto* codec = std::get_if<CodecFailure>(&e.value)) return {kQueryCodec, codec->text};
  const auto& service = std::get<FoldQueryServiceError>(e.value);
  if (const auto* unknown = std::get_if<FoldUnknownKind>(&service)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "unknown fold kind: 0x%04x", unknown->kind);
    return {kQueryUnknownKind, buf};
  }
  return {kQueryCodec, "server decode: " + std::get<ServiceDecodeFailed>(service).reason};
}

Failure registry_failure(const RegistryClientError& e) {
  if (const auto* rpc = std::get_if<RpcError>(&e.value)) return {kQueryTransport, rpc->message};
  if (const auto* codec = std::get_if<CodecFailure>(&e.value)) return {kQueryCodec, codec->text};
  const auto& s = std::get<RegistryServiceError>(e.value);
  switch (s.variant) {
    case RegistryErrorVariant::DecodeFailed: return {2, "server decode: " + s.text};
    case RegistryErrorVariant::UnknownTemplate: return {3, "unknown template: " + s.text};
    case RegistryErrorVariant::DuplicateGroupName: return {4, "duplicate group name: " + s.text};
    case RegistryErrorVariant::SpawnRejected: return {5, "spawn rejected: " + s.text};
    case RegistryErrorVariant::SpawnNotSupported: return {6, "daemon is read-only (no spawn handler installed)"};
    case RegistryErrorVariant::UnknownGroup: return {8, "unknown group: " + s.text};
    case RegistryErrorVariant::ScaleRejected: return {9, "scale rejected: " + s.text};
    case RegistryErrorVariant::ScaleNotSupported:
      return {10, "daemon doesn't accept dynamic scale (no scaler installed)"};
    case RegistryErrorVariant::Unauthorized:
      return {11, "caller is not an operator of the target daemon's aggregator registry"};
  }
  return {kQueryCodec, ""};  // not reached: every variant is listed
}

template <class H>
void put(H* handle, int32_t* status, const Failure& f) {
  record_failure(handle, f.detail);
  if (status != nullptr) *status = f.code;
}

// The JSON text of a successful answer, or the failure's code and text. A
// text of the reply that holds a NUL character is written escaped, as JSON
// writes every control character, so the answer itself never holds a NUL
// byte; should it, the code is 2 and the last failure's text stays.
template <class H, class T, class E, class ToFailure, class Render>
char* json_answer(H* handle, int32_t* status, const orv::Result<T, E>& result, ToFailure to_failure, Render render) {
  if (!result) {
    put(handle, status, to_failure(result.error()));
    return nullptr;
  }
  char* text = text_result(render(*result));
  if (status != nullptr) *status = text == nullptr ? kQueryCodec : kQueryOk;
  return text;
}

template <class H>
void set_deadline_ms(H* handle, uint64_t deadline_ms) {
  with_client(handle, [&](H& h) {
    std::unique_lock lock(h.settings);
    if (h.client) h.client->set_deadline(deadline_of(deadline_ms));
  });
}

bool usable_text(const char* text) { return text != nullptr && orv::codec::valid_utf8(std::string_view(text)); }

enum class FoldMode { Latest, SummarizeNow };

char* fold_query(const char* name, OrvFoldQueryClientHandle* handle, uint64_t target, uint16_t kind,
                 int32_t* status, FoldMode mode) {
  return ffi_boundary(name, [&]() -> char* {
    if (status == nullptr) return nullptr;
    auto client = snapshot<FoldQueryClient>(handle);
    if (!client) {
      *status = refused_status(handle);
      return nullptr;
    }
    // A hit needs no network and so no trip through the runtime; the guard
    // holds all the same.
    ffi_runtime_guard(Area::Mesh);
    std::optional<FoldQueryResult<std::vector<FoldSummary>>> hit;
    if (mode == FoldMode::Latest) {
      if (auto cached = client->cached(target, kind)) hit.emplace(std::move(*cached));
    }
    auto result = hit ? std::move(*hit)
                      : block_on_area(Area::Mesh, mode == FoldMode::Latest ? client->query_latest(target, kind)
                                                                           : client->query_summarize_now(target, kind));
    return json_answer(handle, status, result, fold_failure, fold_summaries_json);
  });
}

}  // namespace

// ---- fold query ----

extern "C" ORV_API OrvFoldQueryClientHandle* orv_fold_query_client_new(OrvMeshHandle* mesh) {
  return ffi_boundary("orv_fold_query_client_new",
                      [&] { return new_client<OrvFoldQueryClientHandle, FoldQueryClient>(mesh); });
}

extern "C" ORV_API void orv_fold_query_client_free(OrvFoldQueryClientHandle* client) {
  ffi_boundary("orv_fold_query_client_free", [&] { free_client(client); });
}

extern "C" ORV_API void orv_fold_query_client_set_deadline(OrvFoldQueryClientHandle* client, uint64_t deadline_ms) {
  ffi_boundary("orv_fold_query_client_set_deadline", [&] { set_deadline_ms(client, deadline_ms); });
}

extern "C" ORV_API void orv_fold_query_client_set_ttl(OrvFoldQueryClientHandle* client, uint64_t ttl_ms) {
  ffi_boundary("orv_fold_query_client_set_ttl", [&] {
    with_client(client, [&](OrvFoldQueryClientHandle& h) {
      std::unique_lock lock(h.settings);
      if (h.client) h.client->set_ttl(from_ms(ttl_ms));
    });
  });
}

extern "C" ORV_API void orv_fold_query_client_invalidate_cache(OrvFoldQueryClientHandle* client) {
  ffi_boundary("orv_fold_query_client_invalidate_cache", [&] {
    with_client(client, [](OrvFoldQueryClientHandle& h) {
      std::shared_lock lock(h.settings);
      if (h.client) h.client->invalidate_cache();
    });
  });
}

extern "C" ORV_API void orv_fold_query_client_invalidate_target(OrvFoldQueryClientHandle* client,
                                                                uint64_t target_node_id) {
  ffi_boundary("orv_fold_query_client_invalidate_target", [&] {
    with_client(client, [&](OrvFoldQueryClientHandle& h) {
      std::shared_lock lock(h.settings);
      if (h.client) h.client->invalidate_target(target_node_id);
    });
  });
}

extern "C" ORV_API char* orv_fold_query_client_query_latest(OrvFoldQueryClientHandle* client, uint64_t target_node_id,
                                                            uint16_t fold_kind, int32_t* status) {
  return fold_query("orv_fold_query_client_query_latest", client, target_node_id, fold_kind, status, FoldMode::Latest);
}

extern "C" ORV_API char* orv_fold_query_client_query_summarize_now(OrvFoldQueryClientHandle* client,
                                                                   uint64_t target_node_id, uint16_t fold_kind,
                                                                   int32_t* status) {
  return fold_query("orv_fold_query_client_query_summarize_now", client, target_node_id, fold_kind, status,
                    FoldMode::SummarizeNow);
}

extern "C" ORV_API char* orv_fold_query_last_error_detail(OrvFoldQueryClientHandle* client) {
  return ffi_boundary("orv_fold_query_last_error_detail", [&] { return last_detail(client); });
}

// ---- registry ----

extern "C" ORV_API OrvRegistryClientHandle* orv_registry_client_new(OrvMeshHandle* mesh) {
  return ffi_boundary("orv_registry_client_new",
                      [&] { return new_client<OrvRegistryClientHandle, RegistryClient>(mesh); });
}

extern "C" ORV_API void orv_registry_client_free(OrvRegistryClientHandle* client) {
  ffi_boundary("orv_registry_client_free", [&] { free_client(client); });
}

extern "C" ORV_API void orv_registry_client_set_deadline(OrvRegistryClientHandle* client, uint64_t deadline_ms) {
  ffi_boundary("orv_registry_client_set_deadline", [&] { set_deadline_ms(client, deadline_ms); });
}

extern "C" ORV_API char* orv_registry_client_list(OrvRegistryClientHandle* client, uint64_t target_node_id,
                                                  int32_t* status) {
  return ffi_boundary("orv_registry_client_list", [&]() -> char* {
    if (status == nullptr) return nullptr;
    auto c = snapshot<RegistryClient>(client);
    if (!c) {
      *status = refused_status(client);
      return nullptr;
    }
    auto result = block_on_area(Area::Mesh, c->list(target_node_id));
    return json_answer(client, status, result, registry_failure, registry_groups_json);
  });
}

extern "C" ORV_API char* orv_registry_client_spawn(OrvRegistryClientHandle* client, uint64_t target_node_id,
                                                   const char* template_name, const char* group_name,
                                                   uint8_t replica_count, int32_t* status) {
  return ffi_boundary("orv_registry_client_spawn", [&]() -> char* {
    auto closed = [&]() -> char* {
      if (status != nullptr) *status = refused_status(client);
      return nullptr;
    };
    // A refused text argument leaves the last failure's text as it was.
    if (!usable_text(template_name) || !usable_text(group_name)) return closed();
    auto c = snapshot<RegistryClient>(client);
    if (!c) return closed();
    auto result = block_on_area(Area::Mesh, c->spawn(target_node_id, template_name, group_name, replica_count));
    return json_answer(client, status, result, registry_failure, registry_group_json);
  });
}

extern "C" ORV_API int32_t orv_registry_client_unregister(OrvRegistryClientHandle* client, uint64_t target_node_id,
                                                          const char* group_name, int32_t* status) {
  return ffi_boundary("orv_registry_client_unregister", [&]() -> int32_t {
    auto closed = [&]() -> int32_t {
      if (status != nullptr) *status = refused_status(client);
      return -1;
    };
    if (client == nullptr) return closed();
    if (!usable_text(group_name)) return closed();
    auto c = snapshot<RegistryClient>(client);
    if (!c) return closed();
    auto result = block_on_area(Area::Mesh, c->unregister(target_node_id, group_name));
    if (!result) {
      put(client, status, registry_failure(result.error()));
      return -1;
    }
    if (status != nullptr) *status = kQueryOk;
    return *result ? 1 : 0;
  });
}

extern "C" ORV_API char* orv_registry_last_error_detail(OrvRegistryClientHandle* client) {
  return ffi_boundary("orv_registry_last_error_detail", [&] { return last_detail(client); });
}
