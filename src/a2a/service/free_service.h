// The free A2A task service a node serves for a host-run executor: "orv.a2a.task",
// "orv.a2a.status" and "orv.a2a.cancel" over one task table and one
// executor, with no catalog, payment or admission journal. A task is keyed by
// the submitting node and its id, so a node sees and cancels only its own.
#pragma once

#include <memory>
#include <vector>

#include "a2a/service/task_table.h"
#include "common/error.h"
#include "mesh/mesh_node.h"
#include "mesh/rpc/mesh_rpc.h"
#include "rpc/service_name.h"

namespace orv::a2a {

// Seconds a finished free task stays readable by status.
inline constexpr uint64_t kFreeTaskRetentionSecs = 3600;

// Registers the three services in the order task, status, cancel, all or
// none: a failed registration drops those already made and reports the
// registration's error.
Result<std::vector<orv::mesh::ServeHandle>, orv::rpc::ServeError> serve_free_a2a(
    const std::shared_ptr<orv::mesh::MeshNode>& node, std::shared_ptr<A2aTaskTable> table,
    std::shared_ptr<TaskExecutor> executor, Runtime* runtime);

}  // namespace orv::a2a
