// Redex replication from C: enabling it on a manager with a mesh node, and
// the runtime count and metrics text. Every export runs on the calling
// thread.
#include <memory>
#include <string>

#include "capi/boundary.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "capi/redex_handle.h"
#include "capi/status.h"
#include "orv/orv.h"

using namespace orv::capi;

extern "C" ORV_API int32_t orv_redex_enable_replication(OrvRedexHandle* redex, MeshNodeRef* mesh) {
  return ffi_boundary("orv_redex_enable_replication", [&]() -> int32_t {
    // The reference is ours from here on, whatever happens (one of another
    // process excepted: it is left as it is).
    ConsumedRecord<MeshNodeRef> ref(mesh);
    if (ref.missing() || redex == nullptr) return kNullArgument;
    HandleEntry entry(redex);
    if (!entry) return entry.refusal();
    if (int32_t s = ref.use_refusal(); s != kOk) return s;
    // A shut-down node is installed like any other: there is no failure.
    redex->redex->enable_replication(std::move(ref->node));
    return kOk;
  });
}

extern "C" ORV_API uint64_t orv_redex_replication_runtime_count(OrvRedexHandle* redex) {
  return ffi_boundary("orv_redex_replication_runtime_count", [&]() -> uint64_t {
    if (redex == nullptr) return 0;
    HandleEntry entry(redex);
    if (!entry) return 0;
    return redex->redex->replication_runtime_count();
  });
}

extern "C" ORV_API char* orv_redex_replication_prometheus_text(OrvRedexHandle* redex) {
  return ffi_boundary("orv_redex_replication_prometheus_text", [&]() -> char* {
    if (redex == nullptr) return nullptr;
    HandleEntry entry(redex);
    if (!entry) return nullptr;
    const std::string text = redex->redex->replication_prometheus_text();
    // A channel name cannot hold a NUL byte, but the text is checked anyway.
    return text.find('\0') == std::string::npos ? hand_out_text(text) : hand_out_text("");
  });
}

extern "C" ORV_API int32_t orv_redex_replication_status(OrvRedexHandle* redex, const char* name, int32_t* out_role,
                                                       uint64_t* out_diverged) {
  return ffi_boundary("orv_redex_replication_status", [&]() -> int32_t {
    if (redex == nullptr || name == nullptr || out_role == nullptr || out_diverged == nullptr) return kNullArgument;
    HandleEntry entry(redex);
    if (!entry) return entry.refusal();
    auto status = redex->redex->replication_status(name);
    *out_role = status ? int32_t(status->role) : -1;
    *out_diverged = status ? status->diverged : 0;
    return kOk;
  });
}
