// Private discovery for tests: a fixed listing of providers, same-org and
// under grants; whether a provider's session is direct is the wrapped
// node's own answer.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "sdk/org_planning.h"

namespace orv::sdk::testing {

class ListsProvider final : public OrgPlanningNode {
 public:
  using ByGrant = std::vector<std::pair<org::Digest32, std::vector<ListedProvider>>>;

  ListsProvider(org::OrgId authority_org, std::vector<ListedProvider> same_org, ByGrant by_grant,
                std::shared_ptr<OrgPlanningNode> node)
      : authority_org_(authority_org),
        same_org_(std::move(same_org)),
        by_grant_(std::move(by_grant)),
        node_(std::move(node)) {}
  Result<OrgDiscoveryView, DiscoveryFailure> discover(const org::Digest32&, const std::vector<org::Digest32>&) override {
    OrgDiscoveryView v;
    v.authority_owner_org = authority_org_;
    v.now_secs = unix_now_ns() / 1'000'000'000ULL;
    v.same_org = same_org_;
    v.by_grant = by_grant_;
    return v;
  }
  bool has_direct_session(const org::EntityId& e) override { return node_->has_direct_session(e); }

 private:
  org::OrgId authority_org_;
  std::vector<ListedProvider> same_org_;
  ByGrant by_grant_;
  std::shared_ptr<OrgPlanningNode> node_;
};

}  // namespace orv::sdk::testing
