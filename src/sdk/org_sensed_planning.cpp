/*
 * Puts the providers of a planned call in order by what sensing reports about their nodes. Control
 * runs from sensed_order: it derives the node set from the plans, gets an adoption through the
 * cache, collects one report per node and hands these to the reordering step. That step only
 * permutes the plans and adds or drops none. The cache is the state shared between calls, guarded
 * by its mutex.
 */
#include "sdk/org_sensed_planning.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "identity/entity_keypair.h"

namespace orv::sdk {

std::shared_ptr<const OrgSensingCache::Entry> OrgSensingCache::settle(OrgPlanningSensing& sensing,
                                                                      const org::Digest32& capability,
                                                                      std::string_view capability_tag,
                                                                      const std::vector<uint64_t>& nodes) {
  std::shared_ptr<const Entry> cached;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(capability); it != entries_.end()) cached = it->second;
  }
  // Read after the lookup, so a cached refreshed_ns is not later than now and the unsigned
  // subtraction below cannot wrap. A null adoption is reused as well, so a capability that cannot
  // be adopted is not retried on every call.
  const uint64_t now = sensing.monotonic_ns();
  if (cached && cached->nodes == nodes && now - cached->refreshed_ns < kReuseNs &&
      (!cached->adoption || sensing.adoption_current(cached->adoption))) {
    return cached;
  }
  // Adopted with no lock of the cache held: adoption takes the sensing
  // layer's own locks and may send registrations.
  auto entry = std::make_shared<Entry>();
  entry->nodes = nodes;
  entry->adoption = sensing.adopt(capability_tag);
  // Taken after adopt returns, so time spent adopting does not shorten the reuse window.
  entry->refreshed_ns = sensing.monotonic_ns();
  std::lock_guard lock(mu_);
  ++adoptions_;
  // Two callers that miss together both adopt and the later store wins; the other keeps its own
  // entry alive through the returned pointer.
  entries_[capability] = entry;
  return entry;
}

uint64_t OrgSensingCache::adoptions() const {
  std::lock_guard lock(mu_);
  return adoptions_;
}

uint64_t estimated_response_us(uint64_t latency_us, uint64_t delay_us) {
  // Compares against the room left above latency_us, since the sum itself could wrap before a
  // check.
  return delay_us > std::numeric_limits<uint64_t>::max() - latency_us ? std::numeric_limits<uint64_t>::max()
                                                                      : latency_us + delay_us;
}

std::vector<uint64_t> sensing_node_set(const std::vector<ProviderPlan>& plans, uint64_t local_node_id) {
  std::vector<uint64_t> out;
  for (const auto& p : plans) {
    if (!p.from_same_org_listing) continue;
    const uint64_t id = identity::derive_node_id(p.entity);
    if (p.direct || id == local_node_id) out.push_back(id);
  }
  // unique drops only adjacent duplicates, and settle compares node sets element by element, so
  // both need sorted ids.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void order_by_reports(std::vector<ProviderPlan>& plans, const std::map<uint64_t, SensingReport>& reports,
                      const std::map<uint64_t, uint64_t>& latency_us, std::optional<uint64_t> deadline_ms) {
  std::vector<std::pair<uint64_t, uint64_t>> ranked;  // (estimate, node id)
  std::vector<uint64_t> deferred;
  for (const auto& [id, report] : reports) {
    if (report.kind == SensingReportKind::Deferred) {
      deferred.push_back(id);
      continue;
    }
    if (report.kind != SensingReportKind::Ranked) continue;
    auto l = latency_us.find(id);
    // A missing latency counts as 0. With latency 300 and delay 800 the estimate is 1100 us, which
    // a 1 ms deadline (1000 us) rules out; exactly 1000 would stay. A deadline too large to
    // convert to microseconds sets no limit.
    const uint64_t estimate = estimated_response_us(l == latency_us.end() ? 0 : l->second, report.delay_us);
    // Too slow for the call's lifetime: as good as no report.
    if (deadline_ms && *deadline_ms <= std::numeric_limits<uint64_t>::max() / 1000 && estimate > *deadline_ms * 1000)
      continue;
    ranked.emplace_back(estimate, id);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<bool> placed(plans.size(), false);
  std::vector<ProviderPlan> out;
  out.reserve(plans.size());
  for (const auto& [estimate, id] : ranked) {
    for (size_t i = 0; i < plans.size(); ++i) {
      if (placed[i] || plans[i].grant || identity::derive_node_id(plans[i].entity) != id) continue;
      placed[i] = true;
      out.push_back(plans[i]);
      break;
    }
  }
  // Deferred plans are held back here and picked up by the last loop. With A ranked at 900, B
  // deferred, C without a report and D ranked at 400, the result is D, A, C, B.
  auto is_deferred = [&](const ProviderPlan& p) {
    return !p.grant &&
           std::find(deferred.begin(), deferred.end(), identity::derive_node_id(p.entity)) != deferred.end();
  };
  for (size_t i = 0; i < plans.size(); ++i) {
    if (placed[i] || is_deferred(plans[i])) continue;
    placed[i] = true;
    out.push_back(plans[i]);
  }
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!placed[i]) out.push_back(plans[i]);
  }
  plans = std::move(out);
}

void sensed_order(std::vector<ProviderPlan>& plans, OrgPlanningSensing& sensing, OrgSensingCache& cache,
                  const org::Digest32& capability, std::string_view capability_tag,
                  std::optional<uint64_t> deadline_ms) {
  const auto nodes = sensing_node_set(plans, sensing.local_node_id());
  auto entry = cache.settle(sensing, capability, capability_tag, nodes);
  if (!entry->adoption) return;
  std::map<uint64_t, SensingReport> reports;
  std::map<uint64_t, uint64_t> latency;
  for (uint64_t id : nodes) {
    reports[id] = sensing.report(entry->adoption, id);
    if (reports[id].kind == SensingReportKind::Ranked) latency[id] = sensing.latency_us(id);
  }
  order_by_reports(plans, reports, latency, deadline_ms);
}

}  // namespace orv::sdk
