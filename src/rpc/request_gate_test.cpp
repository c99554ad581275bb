/*
 * Runs the checks a request meets on its way to a served service, with frames encoded in memory
 * and a fixed capability view instead of a network. `message` and `request_frame` build the input,
 * which separate tests hand to the early peek, the capability gate and the window check. Inside
 * the peek and gate tests the order of calls matters, because the counters, the view and the route
 * table carry over from one call to the next. The last two tests cover eviction from the route
 * table and the channel names and length limits derived from a service name.
 */
#include "rpc/request_gate.h"

#include <gtest/gtest.h>

#include "rpc/loopback_transport.h"
#include "rpc/service_name.h"

namespace orv::rpc {
namespace {

constexpr uint64_t kCaller = 0x42;
constexpr uint64_t kGateOrigin = 0xC0FFEE;

// The origin given here is the one the delivery reports, while `request_frame` writes the one the
// frame itself claims. They default to the same value, so a test makes them disagree by changing
// one side. The constant 3 is the session id that the gate test later expects in the recorded
// route.
DeliveredMessage message(std::vector<uint8_t> frame, uint64_t sender = kCaller, uint64_t origin = kGateOrigin) {
  return DeliveredMessage{std::make_shared<const std::vector<uint8_t>>(std::move(frame)), 3, origin, sender, false};
}

std::vector<uint8_t> request_frame(std::string service, uint64_t origin = kGateOrigin,
                                   std::vector<Header> headers = {}) {
  std::vector<uint8_t> f;
  // Call id 77 is fixed, so tests can look up the route and the denial by it.
  encode_frame_prefix(f, FrameKind::Request, origin, 77, 0);
  RpcRequestEnvelope env;
  env.service = std::move(service);
  env.headers = std::move(headers);
  env.body = {1, 2, 3};
  env.encode(f);
  return f;
}

TEST(RpcRequestGate, TagAndAllowLists) {
  AnnouncementView open{{"orvrpc:echo"}, {}, false};
  AnnouncementView listed{{"orvrpc:echo"}, {7}, false};
  AnnouncementView groups_only{{"orvrpc:echo"}, {}, true};
  AnnouncementView other_with_nodes{{"sensor"}, {7}, false};
  struct Case {
    std::vector<AnnouncementView> a;
    uint64_t node;
    bool admitted;
  };
  // The tag and the node may be matched by different announcements: with `open` and
  // `other_with_nodes`, node 7 gets in on the tag of the first and the list of the second. Node 9
  // is refused there although `open` alone admits it, since one node list anywhere restricts them
  // all. A set third field with no nodes also restricts, so it admits nobody here. Tags compare
  // with case.
  std::vector<Case> cases = {
      {{}, 7, false},
      {{open}, 9, true},
      {{listed}, 7, true},
      {{listed}, 9, false},
      {{groups_only}, 7, false},
      {{open, other_with_nodes}, 9, false},
      {{open, other_with_nodes}, 7, true},
      {{AnnouncementView{{"orvrpc:Echo"}, {}, false}}, 7, false},
  };
  for (const Case& c : cases) EXPECT_EQ(tag_admits(c.a, "orvrpc:echo", c.node), c.admitted);

  loopback::FixedCapabilities view;
  view.self = 9;
  view.announcements[100] = {open};
  view.announcements[101] = {listed};
  // The answer has one flag per candidate, in candidate order. Node 9 is asking, so 101, which
  // lists only 7, is hidden, and so is 102, which has announced nothing.
  std::vector<uint64_t> candidates{100, 101, 102};
  EXPECT_EQ(filter_visible_service_candidates(view, candidates, "orvrpc:echo"), (std::vector<bool>{true, false, false}));
}

TEST(RpcRequestGate, PeekDropsForeignServiceUnattributedAndMisattributedFrames) {
  // One set of counters serves the whole test, so the totals below are cumulative. The mismatch
  // total of 1 further down also shows that none of the earlier drops was counted as an origin
  // mismatch.
  ServiceMetrics m;
  EXPECT_TRUE(peek_frame_header(message(request_frame("echo")), "echo", m));
  EXPECT_FALSE(peek_frame_header(message(request_frame("other")), "echo", m));
  EXPECT_FALSE(peek_frame_header(message(std::vector<uint8_t>(23, 0x10)), "echo", m));
  // A request whose name does not decode goes on, for the decoder to answer.
  std::vector<uint8_t> broken(34, 0);
  broken[0] = 0x10;
  // Byte 32 is where the envelope starts after the frame prefix. A 9 there with a single byte
  // behind it cannot yield a name. The origin bytes are zero and so is the delivery's origin,
  // which keeps the origin check from dropping the frame first.
  broken[32] = 9;
  EXPECT_TRUE(peek_frame_header(DeliveredMessage{std::make_shared<const std::vector<uint8_t>>(broken), 3, 0, kCaller},
                                "echo", m));

  EXPECT_FALSE(peek_frame_header(message(request_frame("echo"), kCaller, kGateOrigin + 1), "echo", m));
  EXPECT_EQ(m.origin_mismatch_total.load(), 1u);

  // Node id 0 on a remote frame is not a local delivery.
  EXPECT_FALSE(peek_frame_header(message(request_frame("echo", 5), 0, 6), "echo", m));
  EXPECT_EQ(m.unattributed_frames_total.load(), 1u);
  auto local = message(request_frame("echo", 5), 0, 6);
  local.local = true;
  EXPECT_TRUE(peek_frame_header(local, "echo", m));
  EXPECT_EQ(m.origin_mismatch_total.load(), 1u);
}

TEST(RpcRequestGate, GateDeniesRecordsRoutesAndStripsAdmissionHeaders) {
  loopback::FixedCapabilities view;
  view.pinned[kCaller] = kGateOrigin;
  PendingRequestTable routes;
  ServiceMetrics m;
  auto run = [&](const DeliveredMessage& msg) { return capability_auth_gate(msg, "echo", "orvrpc:echo", view, routes, m); };

  // The view has no announcement for this node yet, so a remote caller is denied while a local one
  // is forwarded. Both calls must stay ahead of the announcement set below.
  EXPECT_TRUE(std::holds_alternative<GateDenied>(run(message(request_frame("echo")))));
  auto local = message(request_frame("echo"), 0);
  local.local = true;
  EXPECT_TRUE(std::holds_alternative<GateForward>(run(local)));

  view.announcements[view.self] = {AnnouncementView{{"orvrpc:echo"}, {}, false}};
  auto plain = message(request_frame("echo"));
  auto v = run(plain);
  ASSERT_TRUE(std::holds_alternative<GateForward>(v));
  // This compares pointers, not bytes: a frame with nothing to strip is forwarded as the same
  // buffer, without a copy.
  EXPECT_EQ(std::get<GateForward>(v).frame, plain.payload);
  auto route = routes.get({kCaller, kGateOrigin, 77});
  ASSERT_TRUE(route);
  EXPECT_EQ(route->session_id, 3u);

  auto with_proof = message(request_frame("echo", kGateOrigin, {{"a", {1}}, {"orv-org-admission", {9}}, {"b", {2}}}));
  v = run(with_proof);
  ASSERT_TRUE(std::holds_alternative<GateForward>(v));
  // The reference points into the buffer held by `v`, so `v` must not be assigned again while
  // `frame` is in use.
  auto& frame = *std::get<GateForward>(v).frame;
  auto env = decode_request_envelope(std::span<const uint8_t>(frame).subspan(kFramePayloadOffset));
  ASSERT_TRUE(env);
  ASSERT_EQ(env->headers.size(), 2u);
  EXPECT_EQ(env->headers[0].name, "a");
  EXPECT_EQ(env->headers[1].name, "b");
  // Stripping a header rebuilds the envelope but must leave the 32 bytes before it alone, as they
  // carry the kind, origin and call id.
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 32),
            std::vector<uint8_t>(with_proof.payload->begin(), with_proof.payload->begin() + 32));

  view.announcements[view.self] = {AnnouncementView{{"orvrpc:echo"}, {}, true}};
  auto denied = run(message(request_frame("echo")));
  ASSERT_TRUE(std::holds_alternative<GateDenied>(denied));
  EXPECT_EQ(std::get<GateDenied>(denied).call_id, 77u);
  auto r = capability_denied_response("echo");
  EXPECT_EQ(r.status, status::kCapabilityDenied);
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "callee-side capability-auth gate denied orvrpc:echo");
}

// Upload grants go to the origin a windowed request claims, so that claim
// must be the sender's proven one.
TEST(RpcRequestGate, WindowedRequestsNeedTheSendersProvenOrigin) {
  loopback::FixedCapabilities view;
  view.pinned[kCaller] = kGateOrigin;
  const Header window{std::string(kRequestWindowHeader), {'4'}};
  std::vector<uint8_t> cancel;
  encode_frame_prefix(cancel, FrameKind::Cancel, 0, 77, 0);
  // Cutting the frame at the payload offset leaves a request with no envelope at all. The window
  // check lets it through, as it finds no window header to refuse.
  std::vector<uint8_t> head_only = request_frame("echo", 0, {window});
  head_only.resize(kFramePayloadOffset);
  struct Case {
    const char* what;
    DeliveredMessage m;
    bool refused;
  };
  // A refusal needs a decodable request, a window header under any case, a nonzero sender and a
  // claimed origin that is not the one pinned to that sender. In "another origin" the frame and
  // the delivery agree with each other, and it is the pin that decides.
  const Case cases[] = {
      {"proven origin", message(request_frame("echo", kGateOrigin, {window})), false},
      {"sender not known", message(request_frame("echo", 0, {window}), 0x43, 0), true},
      {"another origin", message(request_frame("echo", kGateOrigin + 1, {window}), kCaller, kGateOrigin + 1), true},
      {"no sender node", message(request_frame("echo", 0, {window}), 0, 0), false},
      {"no window asked", message(request_frame("echo", 0), 0x43, 0), false},
      {"window header in capitals", message(request_frame("echo", 0, {{"ORVRPC-REQUEST-WINDOW-INITIAL", {'4'}}}), 0x43, 0),
       true},
      {"envelope does not decode", message(head_only, 0x43, 0), false},
      {"not a request", message(cancel, 0x43, 0), false},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    // Fresh counters for each case make the expected total 0 or 1, whatever ran before.
    ServiceMetrics m;
    EXPECT_EQ(reject_unverified_window_request(view, m, c.m), c.refused) << c.what;
    EXPECT_EQ(m.window_requests_refused_total.load(), c.refused ? 1u : 0u) << c.what;
    refused += c.refused;
  }
  EXPECT_EQ(refused, 3u);
}

TEST(RpcRequestGate, RouteTableEvictsLeastRecentlyUsed) {
  PendingRequestTable t(3);
  for (uint64_t i = 1; i <= 3; ++i) t.put({i, i, i}, {i, i});
  EXPECT_TRUE(t.get({1, 1, 1}));  // 1 becomes most recent
  // The table is full and the lookup above left the order 2, 3, 1 from oldest to newest, so adding
  // 4 pushes out 2.
  t.put({4, 4, 4}, {4, 4});
  EXPECT_FALSE(t.get({2, 2, 2}));
  EXPECT_TRUE(t.get({1, 1, 1}));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(t.take({4, 4, 4}));
  EXPECT_FALSE(t.take({4, 4, 4}));
}

TEST(RpcServiceNames, ChannelsAndLimits) {
  EXPECT_EQ(reply_channel_name("echo", 0xab), "echo.replies.00000000000000ab");
  // A reply channel adds 25 characters to the service name: ".replies." is 9 and the hex origin
  // 16. 230 + 25 = 255 is accepted and 231 + 25 = 256 is not. The request channel adds only the 9
  // of ".requests", so it first fails at 247.
  EXPECT_TRUE(validate_served_service(std::string(230, 'a')));
  auto too_long = validate_served_service(std::string(231, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ServeErrorKind::InvalidServiceName);
  EXPECT_EQ(too_long.error().message, "invalid service name: " + std::string(231, 'a'));
  // Only the request channel's refusal carries the channel-name rule.
  for (size_t n : {231u, 240u, 246u}) {
    auto reply_refused = validate_served_service(std::string(n, 'b'));
    ASSERT_FALSE(reply_refused) << n;
    EXPECT_EQ(reply_refused.error().message, "invalid service name: " + std::string(n, 'b')) << n;
  }
  // At 247 both channel names are too long, and the message is the request channel's, so that
  // refusal takes precedence.
  auto request_refused = validate_served_service(std::string(247, 'b'));
  ASSERT_FALSE(request_refused);
  EXPECT_EQ(request_refused.error().message,
            "invalid service name: " + wire::ChannelName::validate(std::string(247, 'b') + ".requests").error().to_string());
  auto upper = validate_served_service("Svc");
  ASSERT_FALSE(upper);
  auto direct = wire::ChannelName::validate("Svc.requests");
  ASSERT_FALSE(direct);
  EXPECT_EQ(upper.error().message, "invalid service name: " + direct.error().to_string());
  EXPECT_EQ(ServeError::already_serving("echo").message, "already serving service `echo` on this node");

  ServiceChannelCache cache(0x10);
  auto a = cache.get("echo");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->reply.str(), "echo.replies.0000000000000010");
  EXPECT_EQ((*a)->request.hash(), wire::channel_hash("echo.requests"));
  EXPECT_EQ(*cache.get("echo"), *a);
  // A refused name leaves no entry behind, which the size of 1 confirms.
  EXPECT_FALSE(cache.get("a//b"));
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace orv::rpc
