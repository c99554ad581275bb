// What the OrvMesh methods of every part of the node share: the node a call
// needs, the blocking wait on the object's own runtime, and the texts a
// failed call raises with.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/async.h"
#include "common/socket_addr.h"
#include "core/error.h"
#include "core/gil.h"
#include "core/runtime_guard.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_node.h"

namespace orv::py::mesh {

inline orv::Runtime& blocking_runtime(RuntimeGuard& guard) {
  if (orv::Runtime::on_worker_thread()) panic(orv::kBlockOnInsideRuntime);
  return guard.runtime();
}

// Runs `work` on the object's runtime with the interpreter lock released.
// A call may wait for a peer for many seconds (a handshake alone retries for
// 15 s), so Ctrl-C cancels it; the shutdown alone runs to its end, since a
// node left half stopped would keep its socket and tasks.
template <class T>
T wait_mesh_released(RuntimeGuard& guard, asio::awaitable<T> work, bool interruptible = true) {
  orv::Runtime& rt = blocking_runtime(guard);
  Result<T, orv::RuntimeError> r;
  {
    AllowThreads released;
    r = interruptible ? wait_released(rt, std::move(work)) : orv::block_on(rt, std::move(work));
  }
  if (!r) {
    if (r.error().exception) std::rethrow_exception(r.error().exception);
    throw runtime_error(r.error().message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline const std::shared_ptr<orv::mesh::MeshNode>& live_node(const OrvMeshValue& v) {
  if (!v.node) throw runtime_error(kNodeShutDown);
  return v.node;
}

inline std::string address_text(const SocketAddr& a) { return a.to_string(); }

[[noreturn]] inline void raise_or(const orv::mesh::AdapterError& e, std::string_view prefix) {
  throw runtime_error(std::string(prefix) + e.to_string());
}

}  // namespace orv::py::mesh
