// The sensing a sensed org binding plans with, on a mesh node: the node's
// org sensing handle for the binding, its capability adoptions, the
// readings the node keeps for the adopted leases, and the node's latency
// estimates.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "sdk/org_sensed_planning.h"

namespace orv::mesh {
class MeshNode;
}  // namespace orv::mesh

namespace orv::sensing {
struct SensingAttestation;
}  // namespace orv::sensing

namespace orv::sdk {

// None when the node does not run sensing; the refusal's name when its org
// sensing family cannot be opened.
std::optional<Result<std::shared_ptr<OrgPlanningSensing>, std::string>> open_org_sensing(
    const std::shared_ptr<mesh::MeshNode>& node);

// What a row's latest reading says: a reading of the provider's sensor
// (verdict positive, state 0) ranks it with the reading's duration as the
// added delay; a degraded provider (state 1) is deferred; anything else,
// and no reading, is no usable report.
SensingReport report_of(const std::optional<sensing::SensingAttestation>& reading);

// The latency estimate of `node_id` in microseconds: 0 for the node itself;
// the smaller non-zero measured value of the two directions, or 50 ms when
// the measured values are all zero; without any, 50 ms per hop of the
// shortest known route, or 1 s when none is known.
uint64_t latency_estimate_us(mesh::MeshNode& node, uint64_t node_id);

}  // namespace orv::sdk
