// Sensed ordering of a planned org call: a binding that holds an org
// sensing handle ranks its same-org providers by what the sensing layer
// last heard from them. Each node reports ranked (with an added delay),
// deferred, or nothing usable; ranked nodes go first by estimated response
// time (the node's latency estimate plus the delay), deferred ones last,
// the rest keep their entity order. Plans that rest on a grant are never
// moved by sensing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "sdk/org_planning.h"

namespace orv::sdk {

enum class SensingReportKind : uint8_t { Ranked = 0, Deferred = 1, None = 2 };

struct SensingReport {
  SensingReportKind kind = SensingReportKind::None;
  uint64_t delay_us = 0;  // Ranked only: added to the latency estimate
  friend bool operator==(const SensingReport&, const SensingReport&) = default;
};

// What sensed planning reads of the node's sensing layer through one
// binding's handle.
class OrgPlanningSensing {
 public:
  // What one adoption of a capability left behind (its leases); opaque to
  // planning.
  using Adoption = std::shared_ptr<const void>;

  virtual ~OrgPlanningSensing() = default;
  // Adopts the binding's membership for the capability tag ("orvrpc:" and
  // the service) again; null when the sensing layer cannot adopt it.
  virtual Adoption adopt(std::string_view capability_tag) = 0;
  // The adoption was made under the installed authority as it stands and
  // every lease it took is still held.
  virtual bool adoption_current(const Adoption& adoption) = 0;
  // The latest report of `node_id` under the adoption.
  virtual SensingReport report(const Adoption& adoption, uint64_t node_id) = 0;
  // The node's latency estimate to `node_id` in microseconds; 0 for itself.
  virtual uint64_t latency_us(uint64_t node_id) = 0;
  virtual uint64_t local_node_id() = 0;
  virtual uint64_t monotonic_ns() = 0;
};

// One binding's cache of adoptions, per capability id, shared by every call
// of the binding. Its lock is held only to look an entry up or replace it.
class OrgSensingCache {
 public:
  // An entry is reused for this long after it was last refreshed.
  static constexpr uint64_t kReuseNs = 2'000'000'000;

  struct Entry {
    std::vector<uint64_t> nodes;  // ascending, no duplicates
    OrgPlanningSensing::Adoption adoption;  // null: the capability could not be adopted
    uint64_t refreshed_ns = 0;
  };

  // The entry for `capability` over `nodes`: the cached one when its node
  // set equals `nodes`, its adoption still stands and it is younger than
  // kReuseNs; otherwise a fresh adoption, stored and answered.
  std::shared_ptr<const Entry> settle(OrgPlanningSensing& sensing, const org::Digest32& capability,
                                      std::string_view capability_tag, const std::vector<uint64_t>& nodes);
  // Adoptions made so far; for tests and diagnostics.
  uint64_t adoptions() const;

 private:
  mutable std::mutex mu_;
  std::map<org::Digest32, std::shared_ptr<const Entry>> entries_;
  uint64_t adoptions_ = 0;
};

// The estimated response time of a ranked report, saturating.
uint64_t estimated_response_us(uint64_t latency_us, uint64_t delay_us);

// The node set sensing is asked about: the node ids of the direct plans
// from the same-org listing, and the local node's id when such a plan names
// the local node; ascending, without duplicates.
std::vector<uint64_t> sensing_node_set(const std::vector<ProviderPlan>& plans, uint64_t local_node_id);

// Reorders `plans` (given in entity order) by the reports of `nodes`: first,
// per ranked node by estimate (ties by node id), the first unplaced
// grant-less plan of that node; then the other plans in entity order, except
// the grant-less plans of deferred nodes, which come last. A ranked node
// whose estimate exceeds `deadline_ms` counts as reporting nothing.
void order_by_reports(std::vector<ProviderPlan>& plans, const std::map<uint64_t, SensingReport>& reports,
                      const std::map<uint64_t, uint64_t>& latency_us, std::optional<uint64_t> deadline_ms);

// The whole sensed ordering of one planning attempt. Without an adoption
// the plans keep their entity order.
void sensed_order(std::vector<ProviderPlan>& plans, OrgPlanningSensing& sensing, OrgSensingCache& cache,
                  const org::Digest32& capability, std::string_view capability_tag,
                  std::optional<uint64_t> deadline_ms);

}  // namespace orv::sdk
