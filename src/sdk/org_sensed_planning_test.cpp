// Sensed ordering of planned org calls over scripted sensing reports: which
// providers go first, which last, when adoptions are reused, and what a
// sensor's attestation reports.
#include "sdk/org_sensed_planning.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "org/test_support.h"
#include "sdk/org_sensing_node.h"
#include "sensing/attestation.h"

namespace orv::sdk {
namespace {

using org::testing::filled;
org::EntityId member_entity(uint8_t b) { return org::EntityId(filled(b)); }
uint64_t node_of(uint8_t b) { return identity::derive_node_id(member_entity(b)); }

// The defaults give a plan that is direct, comes from the same-org listing and holds no grant,
// which is the kind the ranking may move. Tests switch off one property at a time to show what it
// decides.
ProviderPlan plan(uint8_t b, bool direct = true, bool listed = true, bool granted = false) {
  ProviderPlan p;
  p.entity = member_entity(b);
  p.direct = direct;
  p.from_same_org_listing = listed;
  if (granted) p.grant = org::OrgCapabilityGrant{};
  return p;
}

// Reads back the first byte of each entity, the number passed to plan(), so a whole order can be
// compared with a short list such as {3, 2, 1, 4}.
std::vector<uint8_t> order_of(const std::vector<ProviderPlan>& plans) {
  std::vector<uint8_t> out;
  for (const auto& p : plans) out.push_back(p.entity.bytes[0]);
  return out;
}

// Answers from maps the test fills, keyed by node id and not by entity byte. The clock stands
// still unless a test moves it, so time limits can be hit to the nanosecond.
class ScriptedSensing : public OrgPlanningSensing {
 public:
  std::map<uint64_t, SensingReport> reports;
  std::map<uint64_t, uint64_t> latency;
  uint64_t local = 7;
  uint64_t now = 1'000'000'000;
  bool can_adopt = true;
  bool current = true;
  int adoptions = 0;
  std::vector<std::string> tags;

  Adoption adopt(std::string_view tag) override {
    // Counted before the can_adopt check, so a refused attempt shows up in the count too.
    ++adoptions;
    tags.emplace_back(tag);
    if (!can_adopt) return nullptr;
    return std::make_shared<int>(adoptions);
  }
  bool adoption_current(const Adoption&) override { return current; }
  SensingReport report(const Adoption&, uint64_t id) override {
    auto it = reports.find(id);
    // A node without a script gets the default report, the same value report_of gives when there
    // is no usable reading.
    return it == reports.end() ? SensingReport{} : it->second;
  }
  uint64_t latency_us(uint64_t id) override {
    auto it = latency.find(id);
    // An unscripted latency is 0, so such a node's estimate is its reported delay alone.
    return it == latency.end() ? 0 : it->second;
  }
  uint64_t local_node_id() override { return local; }
  uint64_t monotonic_ns() override { return now; }
};

const SensingReport kDeferred{SensingReportKind::Deferred, 0};
SensingReport ranked(uint64_t delay_us) { return {SensingReportKind::Ranked, delay_us}; }

TEST(SensedOrder, RankedFirstByEstimateDeferredLastTheRestInEntityOrder) {
  struct Case {
    const char* name;
    std::map<uint8_t, SensingReport> reports;
    std::map<uint8_t, uint64_t> latency;
    // In milliseconds, while delays and latencies are in microseconds: a deadline of 1000 is
    // compared with an estimate of 1'000'000.
    std::optional<uint64_t> deadline_ms;
    std::vector<uint8_t> want;
  };
  // Estimates are latency plus delay. In the third case node 3 comes to 100 + 5000 = 5100 and node
  // 2 to 900 + 0 = 900, so 2 leads although its latency is higher. In the fifth, node 4 needs
  // 2'000'000 us against a limit of 1'000'000 and falls back among the unreported nodes in entity
  // order, not to the end where deferred ones go.
  const std::vector<Case> cases = {
      {"no reports keep entity order", {}, {}, std::nullopt, {1, 2, 3, 4}},
      {"latency plus delay ranks", {{3, ranked(0)}, {2, ranked(0)}}, {{3, 100}, {2, 900}}, std::nullopt, {3, 2, 1, 4}},
      {"the delay counts", {{3, ranked(5000)}, {2, ranked(0)}}, {{3, 100}, {2, 900}}, std::nullopt, {2, 3, 1, 4}},
      {"deferred go last", {{1, kDeferred}, {4, ranked(0)}}, {}, std::nullopt, {4, 2, 3, 1}},
      {"too slow for the deadline is no report", {{4, ranked(2'000'000)}, {3, ranked(0)}}, {{3, 1000}},
       uint64_t{1000}, {3, 1, 2, 4}},
      {"exactly at the deadline still ranks", {{4, ranked(1'000'000)}}, {}, uint64_t{1000}, {4, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<ProviderPlan> plans{plan(1), plan(2), plan(3), plan(4)};
    std::map<uint64_t, SensingReport> reports;
    std::map<uint64_t, uint64_t> latency;
    for (const auto& [b, r] : c.reports) reports[node_of(b)] = r;
    for (const auto& [b, l] : c.latency) latency[node_of(b)] = l;
    order_by_reports(plans, reports, latency, c.deadline_ms);
    EXPECT_EQ(order_of(plans), c.want) << c.name;
  }
}

TEST(SensedOrder, EqualEstimatesGoByNodeIdAndGrantedPlansAreNeverMoved) {
  std::vector<ProviderPlan> plans{plan(1), plan(2), plan(3, true, false, true)};
  std::map<uint64_t, SensingReport> reports{
      {node_of(1), ranked(10)}, {node_of(2), ranked(10)}, {node_of(3), kDeferred}};
  order_by_reports(plans, reports, {}, std::nullopt);
  // Node ids are derived from the entity, so their order does not follow from the bytes 1 and 2
  // and has to be worked out here.
  const bool one_first = node_of(1) < node_of(2);
  EXPECT_EQ(order_of(plans), (one_first ? std::vector<uint8_t>{1, 2, 3} : std::vector<uint8_t>{2, 1, 3}));
  // A granted plan of a ranked node is not placed by the ranking either.
  plans = {plan(1), plan(2, true, false, true)};
  // Plan 1 is deferred and goes behind plan 2, whose ranked report is not applied because it
  // carries a grant.
  order_by_reports(plans, {{node_of(2), ranked(0)}, {node_of(1), kDeferred}}, {}, std::nullopt);
  EXPECT_EQ(order_of(plans), (std::vector<uint8_t>{2, 1}));
}

TEST(SensedOrder, TheNodeSetIsTheDirectSameOrgListingAndTheLocalNode) {
  ScriptedSensing s;
  s.local = node_of(5);
  // Plan 1 qualifies and is repeated to show that a node is listed once. Plan 2 is not direct and
  // plan 3 is not from the listing, so both drop out. Plan 5 is not direct either, but its node is
  // the local one.
  const std::vector<ProviderPlan> plans{plan(1), plan(2, false), plan(3, true, false), plan(5, false), plan(1)};
  std::vector<uint64_t> want{node_of(1), node_of(5)};
  // The node set comes back in ascending id order, so the expected list is sorted the same way.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sensing_node_set(plans, s.local), want);
}

TEST(SensedOrder, AnAdoptionIsReusedForTwoSecondsOverTheSameNodes) {
  ScriptedSensing s;
  OrgSensingCache cache;
  const auto cap = org::capability_id("svc");
  std::vector<ProviderPlan> plans{plan(1), plan(2)};
  s.reports[node_of(2)] = ranked(0);
  sensed_order(plans, s, cache, cap, "orvrpc:svc", std::nullopt);
  EXPECT_EQ(order_of(plans), (std::vector<uint8_t>{2, 1}));
  EXPECT_EQ(s.tags, std::vector<std::string>{"orvrpc:svc"});
  plans = {plan(1), plan(2)};
  // One nanosecond short of the window is the last moment of reuse; the single nanosecond added
  // further down reaches the full window, which already counts as expired.
  s.now += OrgSensingCache::kReuseNs - 1;
  sensed_order(plans, s, cache, cap, "orvrpc:svc", std::nullopt);
  EXPECT_EQ(s.adoptions, 1);
  // Two seconds on, adopted again.
  s.now += 1;
  sensed_order(plans, s, cache, cap, "orvrpc:svc", std::nullopt);
  EXPECT_EQ(s.adoptions, 2);
  // Another node set, or an adoption no longer current: adopted again.
  plans = {plan(1)};
  sensed_order(plans, s, cache, cap, "orvrpc:svc", std::nullopt);
  EXPECT_EQ(s.adoptions, 3);
  // Node set and time are unchanged from the call before, so only the currency check can cause the
  // fourth adoption.
  s.current = false;
  sensed_order(plans, s, cache, cap, "orvrpc:svc", std::nullopt);
  EXPECT_EQ(s.adoptions, 4);
  EXPECT_EQ(cache.adoptions(), 4u);
}

TEST(SensedOrder, WithoutAnAdoptionPlansKeepTheirEntityOrder) {
  ScriptedSensing s;
  s.can_adopt = false;
  // This report would put 2 first if it were used, so the unchanged order shows that reports play
  // no part without an adoption.
  s.reports[node_of(2)] = ranked(0);
  OrgSensingCache cache;
  std::vector<ProviderPlan> plans{plan(1), plan(2)};
  sensed_order(plans, s, cache, org::capability_id("svc"), "orvrpc:svc", std::nullopt);
  EXPECT_EQ(order_of(plans), (std::vector<uint8_t>{1, 2}));
  // The failed adoption is cached like a good one.
  sensed_order(plans, s, cache, org::capability_id("svc"), "orvrpc:svc", std::nullopt);
  EXPECT_EQ(s.adoptions, 1);
}

TEST(SensedOrder, AnEstimateSaturates) {
  // A plain 64-bit sum would wrap round to 3 and make the slowest provider look like the fastest.
  EXPECT_EQ(estimated_response_us(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(estimated_response_us(3, 4), 7u);
}

TEST(SensingReports, WhatAReadingReports) {
  sensing::SensingAttestation a;
  a.verdict = sensing::Verdict::kPositive;
  a.status.kind = 0;
  a.validity = sensing::Duration::from_millis(12);
  EXPECT_EQ(report_of(a), ranked(12'000));
  // A positive reading without a duration still ranks, with no added delay.
  a.validity.reset();
  EXPECT_EQ(report_of(a), ranked(0));
  a.verdict = sensing::Verdict::kNegative;
  a.status.kind = 1;
  a.status.detail = 3;
  EXPECT_EQ(report_of(a), kDeferred);
  for (uint8_t kind : {2, 3, 4}) {
    a.verdict = sensing::Verdict::kUnknown;
    a.status.kind = kind;
    EXPECT_EQ(report_of(a), SensingReport{}) << int(kind);
  }
  // A state-0 attestation that does not claim a positive verdict ranks nothing.
  a.status.kind = 0;
  // The verdict is still kUnknown from the loop above, so state 0 stands alone here.
  EXPECT_EQ(report_of(a), SensingReport{});
  EXPECT_EQ(report_of(std::nullopt), SensingReport{});
  a.verdict = sensing::Verdict::kPositive;
  a.validity = sensing::Duration::max();
  // The longest duration does not fit 64 bits as microseconds and is clamped instead of cut off.
  EXPECT_EQ(report_of(a), ranked(UINT64_MAX));
}

}  // namespace
}  // namespace orv::sdk
