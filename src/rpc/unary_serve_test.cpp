/*
 * Exercises the serving side of an RPC inside one process: frames are built by hand, handed to the
 * serving code, and the replies are checked where they come out. In the echo tests the request
 * loop takes a frame from its queue, the handler answers, and the reply travels over the loopback
 * transport to the router, which completes the caller's pending entry. Other tests drive one piece
 * alone, such as the responder, the lane, the channel cache or the filling-in of flags. Handlers
 * and loops run on a test runtime, so results are polled or waited for with a time limit.
 */
#include "rpc/unary_serve.h"

#include <gtest/gtest.h>

#include "rpc/client_stream_server.h"
#include "rpc/fragment_sender.h"
#include "rpc/loopback_transport.h"
#include "rpc/recording_sender.h"
#include "rpc/service_name.h"
#include "support/test_runtime.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;

// The node id is what a session is set up with, while the origin is what the frame carries; the
// capability view pins one to the other. The two caller values differ, so an origin used where a
// node id belongs does not match.
constexpr uint64_t kServerNode = 0x5E;
constexpr uint64_t kCallerNode = 0xCA;
constexpr uint64_t kCallerOrigin = 0xC0FFEE;
constexpr uint64_t kSession = 3;

// A served "echo" on one side, a caller's pending calls and reply router on
// the other, joined by the in-process transport.
struct Serve {
  // Members are destroyed in reverse order, so the runtime goes last, after the queues its tasks
  // work on. That is why the destructor waits for both tasks before any member goes away.
  testing::TestRuntime rt{2};
  std::shared_ptr<loopback::LoopbackTransport> transport = std::make_shared<loopback::LoopbackTransport>(0x5E5E);
  std::shared_ptr<loopback::FixedCapabilities> view = std::make_shared<loopback::FixedCapabilities>();
  std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
  std::shared_ptr<ReplyRouter> router = std::make_shared<ReplyRouter>(pending);
  std::shared_ptr<ServiceMetrics> metrics = std::make_shared<ServiceMetrics>();
  std::shared_ptr<PendingRequestTable> routes = std::make_shared<PendingRequestTable>();
  RequestQueue requests{kServeQueueCapacity};
  ResponseQueue responses{kServeQueueCapacity};
  std::shared_ptr<FragmentSenderPool> pool = std::make_shared<FragmentSenderPool>(transport);
  std::shared_ptr<QueueLane> lane = std::make_shared<QueueLane>();
  std::future<void> loop_done, responder_done;

  Serve() {
    transport->set_session(kCallerNode, kSession);
    transport->attach(router, kServerNode);
    view->self = kServerNode;
    view->pinned[kCallerNode] = kCallerOrigin;
    view->announcements[kServerNode] = {AnnouncementView{{"orvrpc:echo"}, {}, false}};
    // This sender and the responder task below are given the same lane. With a lane each, a direct
    // send could not see that earlier replies are still queued.
    auto replies =
        std::make_shared<UnaryReplySender>("echo", transport->local_origin(), routes, responses, metrics, lane, transport);
    RpcServerOptions o;
    o.metrics = metrics;
    o.large_sender = std::make_shared<FragmentSender>("echo", pool, routes);
    auto locked = std::make_shared<LockedServer>();
    locked->server = RpcServer::create(
        rt.runtime(),
        [](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
          co_return RpcResponse::make(status::kOk, std::string(ctx.body.begin(), ctx.body.end()));
        },
        replies, o);
    loop_done = rt.spawn(serve_request_loop_task(RequestLoop{"echo", requests, view, routes, metrics, locked, replies}));
    // The `false` is the session-only flag: this responder may fall back to publishing when the
    // caller's session is gone.
    responder_done = rt.spawn(serve_responder_task(responses, transport, false, lane));
  }
  // The order matters. The request loop is ended first, while the response queue still accepts
  // what it produces; only then is that queue closed so the responder can finish. Each wait gives
  // up after 20 seconds, so a stuck task delays the teardown instead of blocking it there forever.
  ~Serve() {
    requests.close();
    loop_done.wait_for(20s);
    responses.close();
    responder_done.wait_for(20s);
  }

  // Registers the call before offering the request, because the reply may arrive from a runtime
  // thread before this function returns and must find its entry. The caller picks `call_id`, which
  // has to be different for calls that are pending together.
  PendingReceiver call(uint64_t call_id, const std::vector<uint8_t>& body) {
    auto rx = pending->register_call(call_id, kServerNode, PendingKind::UnaryBound, kSession);
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Request, kCallerOrigin, call_id, wire::channel_hash("echo.requests"));
    RpcRequestEnvelope env;
    env.service = "echo";
    env.flags = FLAG_RPC_ACCEPTS_FRAGMENTS;
    env.body = body;
    env.encode(f);
    // The request goes straight onto the queue and does not cross the transport; the reply does.
    // Session, origin and node are therefore filled in here, as they would describe a frame
    // received from the caller.
    offer_request(requests,
                  DeliveredMessage{std::make_shared<const std::vector<uint8_t>>(std::move(f)), kSession, kCallerOrigin,
                                   kCallerNode, false},
                  *metrics);
    return rx;
  }
};

// Polls for up to 4000 x 5 ms, about 20 seconds. A call that completes with an error ends the wait
// at once. Either way the failure is recorded without stopping the test, and the caller goes on
// with a default response.
RpcResponse await(const PendingReceiver& rx) {
  for (int i = 0; i < 4000; ++i) {
    if (auto got = rx.try_take()) {
      if (*got) return **got;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no reply";
  return {};
}

TEST(RpcUnaryServe, BodiesOfEverySizeComeBackByteExact) {
  Serve s;
  uint64_t id = 1;
  for (size_t n : {size_t{0}, size_t{1}, size_t{8065}, size_t{8066}, size_t{1'048'569}}) {
    std::vector<uint8_t> body(n);
    // The first term repeats every 256 bytes, so the second adds one per 4096-byte block: byte 0
    // is 0, byte 256 is 0 again, but byte 4096 is 1. Two such blocks swapped inside the largest
    // body, which spans 256 of them, would therefore fail the comparison.
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    RpcResponse r = await(s.call(id++, body));
    EXPECT_EQ(r.status, status::kOk) << n;
    EXPECT_EQ(r.body, body) << n;
  }
  // With every reply taken, no route, budget or pending call may be left behind by any of the
  // sizes.
  EXPECT_EQ(s.routes->size(), 0u);
  EXPECT_EQ(s.router->budget()->used(), 0u);
  EXPECT_EQ(s.pending->size(), 0u);
}

// Replies leave from the answering tasks or through the responder, as the
// lane lets them: however they go, each call gets its own reply once, and
// the lane is open again once they are all out.
TEST(RpcUnaryServe, ManyCallsAtOnceEachGetTheirOneReply) {
  Serve s;
  constexpr uint64_t kCalls = 300;
  std::vector<PendingReceiver> calls;
  // Each body spells its own id in two bytes, low byte first: id 300 is sent as 0x2C, 0x01. One
  // byte would not do, since ids 1 and 257 would look alike and a swapped reply could pass. All
  // calls are offered before the first is awaited.
  for (uint64_t id = 1; id <= kCalls; ++id) calls.push_back(s.call(id, {uint8_t(id), uint8_t(id >> 8)}));
  for (uint64_t id = 1; id <= kCalls; ++id) {
    RpcResponse r = await(calls[id - 1]);
    ASSERT_EQ(r.status, status::kOk) << id;
    ASSERT_EQ(r.body, (std::vector<uint8_t>{uint8_t(id), uint8_t(id >> 8)})) << id;
  }
  size_t replies = 0;
  // Adds one for each frame sent on a session and nothing for a published one, so both a duplicate
  // and a reply that took the other way would move the total off 300.
  for (const auto& e : s.transport->sent()) replies += !e.published;
  EXPECT_EQ(replies, kCalls);
  EXPECT_TRUE(s.lane->try_direct());
  EXPECT_EQ(s.pending->size(), 0u);
}

// An item may skip the queue only when nothing is queued or under way.
// Past its bound the cache lets the least recently answered origin go, one
// at a time; every origin still gets its own channel.
TEST(RpcReplyChannelCache, HoldsTheMostRecentOrigins) {
  ReplyChannelCache cache("svc");
  // The bound is inclusive, so this asks for one origin more than the cache holds. The last
  // request pushes out origin 0, the one asked for longest ago.
  for (uint64_t o = 0; o <= ReplyChannelCache::kMaxEntries; ++o) {
    auto ch = cache.get(o);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->str(), reply_channel_name("svc", o));
  }
  EXPECT_EQ(cache.size(), ReplyChannelCache::kMaxEntries);
  // Origin 0 has to be built again, and its return pushes out another entry, so the size stays at
  // the limit.
  auto again = cache.get(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->str(), reply_channel_name("svc", 0));
  EXPECT_EQ(cache.size(), ReplyChannelCache::kMaxEntries);
  // A service name for which no channel can be made gives an empty result, which callers have to
  // test before use.
  EXPECT_FALSE(ReplyChannelCache(std::string(231, 'a')).get(1));
}

TEST(RpcQueueLane, DirectOnlyWhenNothingIsAhead) {
  QueueLane lane;
  {
    // The returned object holds the lane until the closing brace; a second attempt fails
    // meanwhile.
    auto direct = lane.try_direct();
    ASSERT_TRUE(direct);
    EXPECT_FALSE(lane.try_direct());  // one send at a time
  }
  lane.note_queued();
  EXPECT_FALSE(lane.try_direct());  // behind the queued one
  // Two items are now queued, and the lane has to count them: the first `done` leaves one and
  // direct sending stays barred, the second leaves none and opens it. A plain flag would open one
  // item too early.
  lane.note_queued();
  lane.done();
  EXPECT_FALSE(lane.try_direct());
  lane.done();
  EXPECT_TRUE(lane.try_direct());
}

TEST(RpcUnaryServe, GateDenialTravelsOnTheCallersSession) {
  Serve s;
  // The same announcement as in the fixture except for its last field. Turning that to true is
  // enough to have the caller refused, and the handler's echo is replaced by the denial text.
  s.view->announcements[kServerNode] = {AnnouncementView{{"orvrpc:echo"}, {}, true}};
  RpcResponse r = await(s.call(1, {1, 2}));
  EXPECT_EQ(r.status, status::kCapabilityDenied);
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "callee-side capability-auth gate denied orvrpc:echo");
  EXPECT_EQ(s.metrics->capability_denied_total.load(), 1u);
  for (const auto& e : s.transport->sent()) EXPECT_FALSE(e.published);
}

// A protected service's responder never puts a reply on the caller's reply
// channel, which any node may subscribe to: with the caller's session gone
// the reply is dropped. A public service's responder publishes it there.
TEST(RpcUnaryServe, ASessionOnlyResponderNeverPublishesAReply) {
  struct Case {
    bool session_only;
    bool caller_has_session;
    bool sent_on_session;
    bool published;
  };
  for (const Case c : {Case{false, true, true, false}, Case{true, true, true, false}, Case{false, false, false, true},
                       Case{true, false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "session_only=" << c.session_only << " session=" << c.caller_has_session);
    testing::TestRuntime rt{1};
    auto transport = std::make_shared<loopback::LoopbackTransport>(0x5E5E);
    // The reply below names the same session in all four cases. What changes is whether the
    // transport knows it, so leaving this out stands for a session that ended after the request
    // came in.
    if (c.caller_has_session) transport->set_session(kCallerNode, kSession);
    ResponseQueue responses{kServeQueueCapacity};
    auto done = rt.spawn(serve_responder_task(responses, transport, c.session_only));
    ServiceReply reply{.caller_node = kCallerNode,
                       .caller_origin = kCallerOrigin,
                       .session_id = kSession,
                       .reply_channel = *wire::ChannelName::parse(reply_channel_name("echo", kCallerOrigin)),
                       .frame = {}};
    // The prefix is brought to the full header length before the envelope is appended, so that the
    // envelope starts exactly at `kFrameHeaderLen`.
    encode_frame_prefix(reply.frame, FrameKind::Response, transport->local_origin(), 1, 0);
    reply.frame.resize(kFrameHeaderLen);
    RpcResponse::make(status::kOk, std::string("ok")).encode(reply.frame);
    ASSERT_TRUE(responses.try_send(std::move(reply)));
    // Closing lets the responder return once it has dealt with the reply already queued. Waiting
    // for it first makes the record of sent frames complete, which matters most for the case that
    // expects nothing at all.
    responses.close();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    bool on_session = false, published = false;
    // The conditional yields one of the two variables itself, so the assignment sets whichever
    // matches this frame.
    for (const auto& e : transport->sent()) (e.published ? published : on_session) = true;
    EXPECT_EQ(on_session, c.sent_on_session);
    EXPECT_EQ(published, c.published);
  }
}

TEST(RpcUnaryServe, FullOrClosedQueuesCountWhatTheyDrop) {
  ServiceMetrics m;
  RequestQueue requests(1);
  // Nothing takes from this queue of one. The first message fills it, the second finds it full and
  // the third finds it closed, which makes two drops. The empty messages are never decoded.
  offer_request(requests, DeliveredMessage{}, m);
  offer_request(requests, DeliveredMessage{}, m);
  requests.close();
  offer_request(requests, DeliveredMessage{}, m);
  EXPECT_EQ(m.request_queue_dropped_total.load(), 2u);

  ResponseQueue responses(1);
  responses.close();
  auto routes = std::make_shared<PendingRequestTable>();
  // The no-op deleter lends the stack object `m` to an interface that wants shared ownership. It
  // works because `m` is declared earlier and so outlives the sender.
  UnaryReplySender replies("echo", 1, routes, responses, std::shared_ptr<ServiceMetrics>(&m, [](auto*) {}));
  replies.queue_response(CallKey{2, 3, 4, 5}, RpcResponse::make(status::kAdmissionRefused, std::string(1, '\0')));
  EXPECT_EQ(m.response_queue_dropped_total.load(), 1u);
}

}  // namespace
}  // namespace orv::rpc

namespace orv::rpc {
namespace {

TEST(RpcServeFrames, AFlaglessRequestTakesTheFlagsOfItsServiceKind) {
  auto frame_with = [](uint16_t flags, uint8_t kind = uint8_t(FrameKind::Request)) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Request, 5, 6, 7);
    // The first byte of a frame is its kind. Overwriting it gives a chunk frame that is otherwise
    // the same as the request.
    f[0] = kind;
    RpcRequestEnvelope env;
    env.service = "s";
    env.flags = flags;
    env.body = {1, 2};
    env.encode(f);
    return std::make_shared<const std::vector<uint8_t>>(std::move(f));
  };
  auto flag_less = frame_with(0);
  auto duplex = normalize_request_flags(flag_less, 0x12);
  EXPECT_EQ(*duplex, *frame_with(0x12));  // otherwise byte-identical
  // This compares the pointers, not the bytes: an unchanged frame must come back as the very same
  // buffer, without a copy. The check above dereferences both sides because a filled-in frame is a
  // new buffer.
  EXPECT_EQ(normalize_request_flags(flag_less, 0), flag_less);  // unary: untouched
  auto flagged = frame_with(0x10);
  EXPECT_EQ(normalize_request_flags(flagged, 0x12), flagged);  // the engine refuses it later
  auto chunk = frame_with(0, uint8_t(FrameKind::RequestChunk));
  EXPECT_EQ(normalize_request_flags(chunk, 0x12), chunk);
  auto empty = std::make_shared<const std::vector<uint8_t>>(flag_less->begin(), flag_less->begin() + 32);
  EXPECT_EQ(normalize_request_flags(empty, 0x12), empty);  // no envelope to decode
}

// A served upload asking for a request window is handed on only when its
// claimed origin is the one the sender proved: the grants it asks for go to
// that origin. An unproven one is dropped without an answer.
TEST(RpcUnaryServe, AWindowedUploadFromAnUnprovenOriginIsDroppedUnanswered) {
  testing::TestRuntime rt{2};
  auto view = std::make_shared<loopback::FixedCapabilities>();
  view->self = kServerNode;
  view->pinned[kCallerNode] = kCallerOrigin;
  view->announcements[kServerNode] = {AnnouncementView{{"orvrpc:up"}, {}, false}};
  auto metrics = std::make_shared<ServiceMetrics>();
  auto routes = std::make_shared<PendingRequestTable>();
  RequestQueue requests{kServeQueueCapacity};
  ResponseQueue responses{kServeQueueCapacity};
  // Stands in for the transport: it keeps the engine's answers, so the test can look them up by
  // call id.
  auto sender = std::make_shared<fixtures::RecordingSender>();
  Channel<GrantRequest> grants{1 << 10};
  // Atomic because the handler runs on the runtime's threads while the test thread reads the
  // count.
  std::atomic<int> started{0};
  RpcServerOptions o;
  o.metrics = metrics;
  auto locked = std::make_shared<LockedServer>();
  locked->server = ClientStreamServer::create(
      rt.runtime(),
      [&started](HandlerContext&, RequestStream&) -> asio::awaitable<HandlerOutcome> {
        started++;
        co_return RpcResponse::make(status::kOk, "done");
      },
      sender, std::make_shared<const RequestGrantSink>(grants), o);
  auto replies = std::make_shared<UnaryReplySender>("up", 0x5E5E, routes, responses, metrics);
  const RequestLoop loop{"up", requests, view, routes, metrics, locked, replies, FLAG_RPC_CLIENT_STREAMING_REQUEST};

  auto deliver = [&](uint64_t call_id, uint64_t sender_node, uint64_t origin, bool window) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Request, origin, call_id, wire::channel_hash("up.requests"));
    RpcRequestEnvelope env;
    env.service = "up";
    // The end flag on the opening frame makes the upload complete in itself, so no chunks have to
    // follow.
    env.flags = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_END_OF_REQUEST;
    if (window) env.headers.push_back(Header{std::string(kRequestWindowHeader), {'2'}});
    env.encode(f);
    DeliveredMessage m{std::make_shared<const std::vector<uint8_t>>(std::move(f)), kSession, origin, sender_node,
                       false};
    serve_one_request(loop, "orvrpc:up", m);
  };
  // Polls for at most 2000 x 5 ms, about 10 seconds, since the handler answers from another
  // thread.
  auto answered = [&](uint64_t call_id) {
    for (int i = 0; i < 2000; ++i) {
      for (auto& sent : sender->sent())
        if (sent.key.call_id == call_id) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  constexpr uint64_t kUnknownNode = 0xDD;
  deliver(1, kUnknownNode, 0, true);       // a node this one holds no entity for
  deliver(2, kUnknownNode, 0, false);      // no window asked: served
  deliver(3, kCallerNode, kCallerOrigin, true);  // the proven origin: served
  // Calls 2 and 3 were delivered after call 1, so waiting for them first gives a wrong answer to
  // call 1 time to show. Call 2 comes from the same unknown node, which leaves the window header
  // as the only reason for refusing call 1.
  EXPECT_TRUE(answered(2));
  EXPECT_TRUE(answered(3));
  EXPECT_EQ(metrics->window_requests_refused_total.load(), 1u);
  EXPECT_EQ(started.load(), 2);
  for (auto& sent : sender->sent()) EXPECT_NE(sent.key.call_id, 1u);
}

}  // namespace
}  // namespace orv::rpc
