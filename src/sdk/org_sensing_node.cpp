/*
 * Lets the planner read a mesh node's sensing. open_org_sensing opens an org handle and wraps it,
 * together with the node, in a MeshPlanningSensing. The adoption that object hands out is a
 * capability record behind a type-erased pointer; adoption_current and report cast it back
 * unchecked, so they must be given a non-null adoption that came from adopt. A report goes from
 * the record's lease for a node to the reading under that lease's route key, which report_of then
 * classifies. Latency is independent of adoptions and comes from the node's proximity graph.
 */
#include "sdk/org_sensing_node.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/clock.h"
#include "mesh/mesh_node.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/org_sensing/sensing_org_host.h"
#include "sensing/attestation.h"
#include "sensing/org_audience.h"
#include "sensing/org_sensing.h"

namespace orv::sdk {
namespace {

constexpr uint64_t kHopEstimateUs = 50'000;
constexpr uint64_t kUnknownEstimateUs = 1'000'000;

using Record = sensing::CapabilitySensing;

class MeshPlanningSensing final : public OrgPlanningSensing {
 public:
  MeshPlanningSensing(std::shared_ptr<mesh::MeshNode> node, std::shared_ptr<sensing::OrgSensing> handle)
      : node_(std::move(node)), handle_(std::move(handle)) {}

  Adoption adopt(std::string_view capability_tag) override {
    auto record = handle_->adopt_capability(capability_tag);
    if (!record) return nullptr;
    return std::move(*record);
  }

  bool adoption_current(const Adoption& adoption) override {
    auto record = std::static_pointer_cast<const Record>(adoption);
    auto* s = node_->sensing();
    if (!s) return false;
    auto current = s->org().fingerprint();
    // A record adopted under another authority than the present one is stale, and so is one whose
    // present authority cannot be determined.
    if (!current || !sensing::same_authority(record->fingerprint, *current)) return false;
    // The node settles adopted capabilities again as their providers move:
    // a newer record replaces this one.
    if (handle_->record(sensing::OrgSensing::capability_id_of(record->name)) != record) return false;
    // One lapsed lease makes the whole adoption stale. A record with no leases passes this test.
    return std::all_of(record->leases.begin(), record->leases.end(),
                       [&](const sensing::AudienceLease& l) { return sensing::lease_current(s->org().table(), l); });
  }

  SensingReport report(const Adoption& adoption, uint64_t node_id) override {
    auto record = std::static_pointer_cast<const Record>(adoption);
    auto* s = node_->sensing();
    if (!s) return {};
    auto lease = std::find_if(record->leases.begin(), record->leases.end(),
                              [&](const sensing::AudienceLease& l) { return l.target == node_id; });
    // Without a lease for this node there is no route key to look a reading up by, so the node
    // counts as unreported.
    if (lease == record->leases.end()) return {};
    auto& org = s->org();
    return report_of(org.audience_reading(lease->route_key, org.monotonic_now()));
  }

  uint64_t latency_us(uint64_t node_id) override { return latency_estimate_us(*node_, node_id); }
  uint64_t local_node_id() override { return node_->node_id(); }
  uint64_t monotonic_ns() override { return monotonic_now_ns(); }

 private:
  // Shared ownership keeps the node alive as long as a planner holds this object.
  std::shared_ptr<mesh::MeshNode> node_;
  std::shared_ptr<sensing::OrgSensing> handle_;
};

}  // namespace

std::optional<Result<std::shared_ptr<OrgPlanningSensing>, std::string>> open_org_sensing(
    const std::shared_ptr<mesh::MeshNode>& node) {
  auto* s = node->sensing();
  // A node without org sensing plans its bindings unsensed, without a word.
  if (!s || !node->config().org_sensing_enabled) return std::nullopt;
  auto handle = s->org().open();
  if (!handle) return Result<std::shared_ptr<OrgPlanningSensing>, std::string>(fail(std::string(sensing::to_string(handle.error()))));
  return Result<std::shared_ptr<OrgPlanningSensing>, std::string>(
      std::make_shared<MeshPlanningSensing>(node, std::move(*handle)));
}

SensingReport report_of(const std::optional<sensing::SensingAttestation>& reading) {
  if (!reading) return {};
  const auto& a = *reading;
  if (a.status.wire_kind() == 0 && a.verdict == sensing::Verdict::kPositive) {
    uint64_t delay = 0;
    if (a.validity) {
      // Computed in 128 bits so that the clamp below sees the true value. 12 ms is 12'000'000 ns
      // and gives 12'000 us; a remainder under 1 us is dropped.
      const unsigned __int128 us = a.validity->total_nanos() / 1000;
      delay = us > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(us);
    }
    return {SensingReportKind::Ranked, delay};
  }
  // The verdict is not looked at here: state 1 alone defers.
  if (a.status.wire_kind() == 1) return {SensingReportKind::Deferred, 0};
  return {};
}

uint64_t latency_estimate_us(mesh::MeshNode& node, uint64_t node_id) {
  if (node_id == node.node_id()) return 0;
  const auto own = mesh::node_key(node.node_id());
  const auto other = mesh::node_key(node_id);
  const auto& graph = node.discovery().proximity();
  uint64_t best = 0;
  bool measured = false;
  for (const auto& edge : {graph.edge(own, other), graph.edge(other, own)}) {
    if (!edge) continue;
    measured = true;
    // Zero means both "nothing found yet" and "no usable value", so directions of 0 and 700 give
    // 700.
    if (edge->latency_us != 0 && (best == 0 || edge->latency_us < best)) best = edge->latency_us;
  }
  if (measured) return best != 0 ? best : kHopEstimateUs;
  // The path counts both end nodes: three nodes are two hops, or 100'000 us. The test for n > 1
  // also keeps n - 1 from wrapping when the path is empty.
  const size_t n = graph.shortest_path(own, other).size();
  return n > 1 ? kHopEstimateUs * (n - 1) : kUnknownEstimateUs;
}

}  // namespace orv::sdk
