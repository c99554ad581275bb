#include "rpc/org_call.h"

#include "rpc/loopback_transport.h"
#include "rpc/org_request_path.h"
#include "rpc/unary_serve.h"

#include <gtest/gtest.h>

#include <limits>

namespace orv::rpc {
namespace {

constexpr uint64_t kSec = 1'000'000'000ULL;
constexpr uint64_t kNow = 1'700'000'000 * kSec;

TEST(RpcOrgCall, RefusalClasses) {
  // Not supported: streaming flags on the unary path; unavailable: capacity,
  // budget, authority, binding, replay capacity and throttling; every other
  // code (those past the known ones too) is a denial.
  for (unsigned code = 0; code <= 255; ++code) {
    int want = 0;
    if (code == 4) want = 1;
    if (code == 9 || code == 11 || code == 28 || code == 29 || (code >= 32 && code <= 35) || code == 255) want = 2;
    EXPECT_EQ(refusal_class(uint8_t(code)), want) << code;
  }
  RpcResponse r = admission_refusal_response(2);
  EXPECT_EQ(r.status, status::kAdmissionRefused);
  EXPECT_EQ(r.body, std::vector<uint8_t>{2});
  EXPECT_TRUE(r.headers.empty());
}

TEST(RpcOrgCall, DeadlinePolicy) {
  struct Case {
    const char* name;
    uint64_t requested;
    std::vector<std::pair<uint8_t, uint64_t>> bounds;
    std::optional<uint64_t> deadline;  // none: refused
    bool bound = false;
  };
  const Case cases[] = {
      {"none: the default", 0, {}, kNow + 300 * kSec},
      {"the horizon itself", kNow + 3600 * kSec, {}, kNow + 3600 * kSec},
      {"one ns past the horizon", kNow + 3600 * kSec + 1, {}, std::nullopt},
      {"now", kNow, {}, std::nullopt},
      {"already past", kNow - 1, {}, std::nullopt},
      {"one ns ahead", kNow + 1, {}, kNow + 1},
      {"a bound shortens the default", 0, {{1, kNow + 10 * kSec}}, kNow + 10 * kSec, true},
      {"a bound equal to the deadline applies", kNow + 5 * kSec, {{1, kNow + 5 * kSec}}, kNow + 5 * kSec, true},
      {"a later bound does not", kNow + 5 * kSec, {{1, kNow + 6 * kSec}}, kNow + 5 * kSec, false},
      {"bounds of other tags are ignored", 0, {{2, kNow + kSec}, {0, kNow + kSec}}, kNow + 300 * kSec},
      {"the smallest bound wins", 0, {{1, kNow + 9 * kSec}, {1, kNow + 7 * kSec}, {1, kNow + 8 * kSec}},
       kNow + 7 * kSec, true},
      {"a bound at now refuses", 0, {{1, kNow}}, std::nullopt},
      {"a bound before now refuses", 0, {{1, kNow - kSec}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrgTimePolicy p;
    p.now_ns = kNow;
    p.bounds = c.bounds;
    auto d = org_effective_deadline(c.requested, p);
    ASSERT_EQ(d.has_value(), c.deadline.has_value());
    if (!d) continue;
    EXPECT_EQ(d->deadline_ns, *c.deadline);
    EXPECT_EQ(d->admission_bound, c.bound);
    EXPECT_EQ(d->left_ns, *c.deadline - kNow);
  }
  // Overflowing sums refuse instead of wrapping.
  OrgTimePolicy late;
  late.now_ns = std::numeric_limits<uint64_t>::max() - kSec;
  EXPECT_FALSE(org_effective_deadline(0, late));
  EXPECT_FALSE(org_effective_deadline(std::numeric_limits<uint64_t>::max(), late));
}

TEST(RpcOrgCall, OnlyTheExactAdmissionHeaderIsStripped) {
  std::vector<Header> h = {{"a", {1}},
                           {std::string(kOrgAdmissionHeader), {2}},
                           {"Orv-Org-Admission", {3}},
                           {std::string(kOrgAdmissionHeader), {4}},
                           {"b", {5}}};
  strip_org_admission_headers(h);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].name, "a");
  EXPECT_EQ(h[1].name, "Orv-Org-Admission");
  EXPECT_EQ(h[2].name, "b");
}

// Refusals that find the response queue full are counted, not lost in
// silence, and the loop goes on.
TEST(RpcOrgCall, RefusalsDroppedOnAFullQueueAreCounted) {
  auto metrics = std::make_shared<ServiceMetrics>();
  auto routes = std::make_shared<PendingRequestTable>();
  ResponseQueue responses(2);
  UnaryReplySender replies("svc", 1, routes, responses, metrics);
  loopback::FixedCapabilities view;
  view.self = 1;
  view.announcements[1] = {AnnouncementView{{"orvrpc:svc"}, {}, false}};
  LockedServer server;
  OrgServe org;  // never asked: every caller here is unknown
  for (uint64_t id = 1; id <= 5; ++id) {
    auto frame = std::make_shared<std::vector<uint8_t>>();
    encode_frame_prefix(*frame, FrameKind::Request, 0x99, id, 0);
    RpcRequestEnvelope env;
    env.service = "svc";
    env.encode(*frame);
    org_request_step(DeliveredMessage{frame, 3, 0x99, 0x42, false}, "svc", "orvrpc:svc", org, view, *routes,
                     *metrics, server, replies);
  }
  EXPECT_EQ(metrics->admission_refusals_total.load(), 5u);
  EXPECT_EQ(metrics->admission_refusals_dropped_total.load(), 3u);
  EXPECT_EQ(metrics->response_queue_dropped_total.load(), 3u);
  EXPECT_EQ(responses.size(), 2u);
}

}  // namespace
}  // namespace orv::rpc
