// Mesh RPC between real nodes on loopback: unary calls with bodies of every
// size, handler statuses, serve refusals, service calls choosing among the
// advertisers (and forgetting a withdrawn one), calls that reach a withdrawn
// service and those it had queued, deadlines and cancel tokens that reach
// the server, the callee gate, frames whose origin lies, calls a node makes
// to itself, and large replies through a lossy relay.
#include "mesh/rpc/mesh_rpc.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "behavior/announcement.h"
#include "common/le.h"
#include "mesh/discovery/announce.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"
#include "org/org_grants.h"
#include "rpc/service_name.h"
#include "rpc/test_held_worker.h"
#include "rpc/test_nine_large_replies.h"

namespace orv::mesh {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using rpc::HandlerContext;
using rpc::HandlerOutcome;
using rpc::RpcErrorKind;
using rpc::RpcResponse;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + (i >> 12));
  return v;
}

SharedBody body_of(std::vector<uint8_t> v) { return std::make_shared<const std::vector<uint8_t>>(std::move(v)); }

asio::awaitable<HandlerOutcome> echo(HandlerContext& ctx) { co_return RpcResponse{0, {}, ctx.body}; }

// Answers pattern(n) for a request carrying n as 4 little-endian bytes.
asio::awaitable<HandlerOutcome> sized(HandlerContext& ctx) {
  if (ctx.body.size() != 4) co_return rpc::HandlerError{"want 4 bytes"};
  co_return RpcResponse{0, {}, pattern(le::u32(ctx.body.data()))};
}

std::vector<uint8_t> size_request(size_t n) {
  std::vector<uint8_t> b(4);
  le::put32(b.data(), uint32_t(n));
  return b;
}

// Started nodes, every pair with a direct session.
struct RpcNodes {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::vector<std::shared_ptr<MeshNode>> nodes;
  std::vector<MeshRpc> rpcs;

  explicit RpcNodes(size_t n, std::function<void(MeshConfig&)> tweak = {}) {
    for (size_t i = 0; i < n; ++i) {
      MeshConfig c = test_config(psk);
      if (tweak) tweak(c);
      nodes.push_back(build(rt, std::move(c)));
    }
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) pair_up(rt, nodes[i], nodes[j]);
    for (auto& node : nodes) node->start(rt.runtime());
    for (auto& node : nodes) rpcs.emplace_back(node);
  }
  ~RpcNodes() {
    for (auto& node : nodes) rt.block_on(node->shutdown());
  }
  uint64_t id(size_t i) const { return nodes[i]->node_id(); }

  Result<ServeHandle, rpc::ServeError> serve(size_t i, std::string service, rpc::RpcHandler handler) {
    const MeshRpc& r = rpcs[i];
    return rt.block_on([](const MeshRpc& r, std::string s, rpc::RpcHandler h)
                           -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve(std::move(s), std::move(h));
    }(r, std::move(service), std::move(handler)));
  }
  ServeHandle must_serve(size_t i, std::string service, rpc::RpcHandler handler) {
    auto h = serve(i, std::move(service), std::move(handler));
    if (!h) throw std::runtime_error(h.error().message);
    return std::move(*h);
  }
  RpcCallResult call(size_t from, size_t to, std::string service, std::vector<uint8_t> body,
                     RpcCallOptions o = {}) {
    return rt.block_on(rpcs[from].call_unary(id(to), std::move(service), body_of(std::move(body)), std::move(o)));
  }
  RpcCallResult call_service(size_t from, std::string service, RpcCallOptions o = {}) {
    return rt.block_on(rpcs[from].call_service(std::move(service), body_of({}), std::move(o)));
  }
  bool advertises(size_t viewer, size_t server, const std::string& service) {
    auto found = rpcs[viewer].find_service_nodes(service);
    return std::find(found.begin(), found.end(), id(server)) != found.end();
  }
};

std::shared_ptr<rpc::ServiceMetrics> metrics_of(const MeshRpc& r, std::string_view service) {
  return r.host()->metrics().get_or_create(service);
}

TEST(MeshRpc, UnaryBodiesOfEverySizeComeBackByteExact) {
  RpcNodes m(2);
  auto handle = m.must_serve(1, "echo", echo);
  auto sizes = m.must_serve(1, "sized", sized);
  // A request travels in one packet: its largest body here is 8052 bytes.
  for (size_t n : {size_t{0}, size_t{1}, size_t{8052}}) {
    auto r = m.call(0, 1, "echo", pattern(n));
    ASSERT_TRUE(r) << n << ": " << r.error().message;
    EXPECT_EQ(r->body, pattern(n)) << n;
  }
  auto too_big = m.call(0, 1, "echo", pattern(8053));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, RpcErrorKind::Transport);
  // Replies of one packet, of two fragments, of 256 fragments.
  for (size_t n : {size_t{8065}, size_t{8066}, size_t{1'048'569}}) {
    auto r = m.call(0, 1, "sized", size_request(n));
    ASSERT_TRUE(r) << n << ": " << r.error().message;
    EXPECT_EQ(r->status, 0) << n;
    EXPECT_EQ(r->body, pattern(n)) << n;
  }
  // One byte more than a fragmented reply may carry.
  auto big = m.call(0, 1, "sized", size_request(1'048'570));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, RpcErrorKind::ServerError);
  EXPECT_EQ(big.error().status, rpc::status::kInternal);
  EXPECT_EQ(big.error().detail,
            "large RPC response: encoded response exceeds 1048576-byte limit; handler may have completed; do not "
            "automatically retry");

  auto caller = metrics_of(m.rpcs[0], "sized");
  EXPECT_EQ(caller->calls_total.load(), 4u);
  EXPECT_EQ(caller->errors_server.load(), 1u);
  EXPECT_EQ(caller->in_flight.load(), 0);
  EXPECT_EQ(metrics_of(m.rpcs[0], "echo")->errors_transport.load(), 1u);
  EXPECT_EQ(m.rpcs[0].host()->pending().size(), 0u);
  EXPECT_EQ(m.rpcs[0].host()->router().budget()->used(), 0u);
}

// More calls at once than the request and reply streams' windows hold:
// senders refused for want of window wait their turn, and every call gets
// its own body back.
TEST(MeshRpc, CallsBeyondTheStreamWindowAllComeBackByteExact) {
  RpcNodes m(2);
  auto handle = m.must_serve(1, "echo", echo);
  constexpr size_t kCalls = 64, kBody = 4096;  // 256 KiB each way against a 64 KiB window
  auto body_for = [](size_t i) {
    auto v = pattern(kBody);
    le::put64(v.data(), uint64_t(i));
    return v;
  };
  // The reply channel subscribed first, by a call of its own.
  ASSERT_TRUE(m.call(0, 1, "echo", {}));
  std::vector<std::future<RpcCallResult>> calls;
  for (size_t i = 0; i < kCalls; ++i)
    calls.push_back(m.rt.spawn(m.rpcs[0].call_unary(m.id(1), "echo", body_of(body_for(i)))));
  for (size_t i = 0; i < kCalls; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    EXPECT_EQ(r->body, body_for(i)) << i;
  }
  auto caller = metrics_of(m.rpcs[0], "echo");
  EXPECT_EQ(caller->calls_total.load(), kCalls + 1);
  EXPECT_EQ(caller->in_flight.load(), 0);
  EXPECT_EQ(m.rpcs[0].host()->pending().size(), 0u);
}

// Many first calls at once to a target no call reached before: they all
// need the reply channel subscribed, and the identity proof that goes
// before it, at the same moment. Every one of them succeeds, whether the
// calls share one service or spread over several.
TEST(MeshRpc, ConcurrentFirstCallsToAFreshTargetAllSucceed) {
  struct Case {
    size_t calls;
    size_t services;
  };
  for (const Case c : {Case{16, 1}, Case{64, 1}, Case{64, 8}}) {
    SCOPED_TRACE(std::to_string(c.calls) + " calls over " + std::to_string(c.services) + " services");
    RpcNodes m(2);
    std::vector<ServeHandle> handles;
    for (size_t s = 0; s < c.services; ++s) handles.push_back(m.must_serve(1, "echo" + std::to_string(s), echo));
    auto body_for = [](size_t i) {
      auto v = pattern(64);
      le::put64(v.data(), uint64_t(i));
      return v;
    };
    std::vector<std::future<RpcCallResult>> calls;
    for (size_t i = 0; i < c.calls; ++i)
      calls.push_back(m.rt.spawn(
          m.rpcs[0].call_unary(m.id(1), "echo" + std::to_string(i % c.services), body_of(body_for(i)))));
    for (size_t i = 0; i < c.calls; ++i) {
      auto r = calls[i].get();
      ASSERT_TRUE(r) << i << ": " << r.error().message;
      EXPECT_EQ(r->body, body_for(i)) << i;
    }
    for (size_t s = 0; s < c.services; ++s) {
      auto caller = metrics_of(m.rpcs[0], "echo" + std::to_string(s));
      EXPECT_EQ(caller->calls_total.load(), c.calls / c.services);
      EXPECT_EQ(caller->in_flight.load(), 0);
    }
    EXPECT_EQ(m.rpcs[0].host()->pending().size(), 0u);
  }
}

TEST(MeshRpc, HandlerOutcomesReachTheCallerAsStatuses) {
  struct Case {
    std::string service;
    rpc::RpcHandler handler;
    uint16_t status;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"app", [](HandlerContext&) -> asio::awaitable<HandlerOutcome> {
         co_return rpc::HandlerAppError{0x8001, {'b', 'a', 'd'}};
       },
       0x8001, "bad"},
      {"low", [](HandlerContext&) -> asio::awaitable<HandlerOutcome> {
         co_return rpc::HandlerAppError{0x7FFF, {}};
       },
       rpc::status::kInternal, ""},
      {"err", [](HandlerContext&) -> asio::awaitable<HandlerOutcome> { co_return rpc::HandlerError{"it broke"}; },
       rpc::status::kInternal, "it broke"},
      {"bin", [](HandlerContext&) -> asio::awaitable<HandlerOutcome> {
         co_return RpcResponse{0x8002, {}, {0xff, 0xfe, 0xfd, 0xfc, 0xfb}};
       },
       0x8002, "<5 bytes of non-utf8 body>"},
  };
  RpcNodes m(2);
  std::vector<ServeHandle> handles;
  for (auto& c : cases) handles.push_back(m.must_serve(1, c.service, c.handler));
  for (auto& c : cases) {
    auto r = m.call(0, 1, c.service, {1});
    ASSERT_FALSE(r) << c.service;
    EXPECT_EQ(r.error().kind, RpcErrorKind::ServerError) << c.service;
    EXPECT_EQ(r.error().status, c.status) << c.service;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail) << c.service;
    }
  }
  EXPECT_EQ(metrics_of(m.rpcs[0], "app")->errors_server.load(), 1u);
}

TEST(MeshRpc, ServeRefusesBadNamesAndASecondServer) {
  RpcNodes m(1);
  auto bad = m.serve(0, "Svc", echo);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid service name: ")) << bad.error().message;
  EXPECT_FALSE(m.serve(0, std::string(231, 'a'), echo));
  auto longest = m.serve(0, std::string(230, 'a'), echo);
  EXPECT_TRUE(longest) << longest.error().message;

  auto first = m.must_serve(0, "echo", echo);
  auto again = m.serve(0, "echo", echo);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "already serving service `echo` on this node");
  const uint64_t id = first.handler_id();
  first.close();
  first.close();
  auto later = m.must_serve(0, "echo", echo);
  EXPECT_GT(later.handler_id(), id);
}

// Eight 1 MiB replies hold the node's eight sender permits while the ninth
// is answered: the server reaches the caller through a relay that drops
// its packets until the ninth handler has returned, so no transfer can end
// and free a permit first, however slowly the machine runs them.
TEST(MeshRpc, TheNinthConcurrentLargeReplyIsRefusedAtOnce) {
  TestRuntime rt;
  auto pair = proxied_pair(rt, std::chrono::seconds(60));
  {
    MeshRpc s(pair.server), k(pair.caller);
    const std::shared_ptr<const rpc::FragmentSenderPool> pool = s.host()->fragment_pool();
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->permits().available(), 8u);
    auto nine = std::make_shared<rpc::testing::NineLargeReplies>();
    auto handler = [nine, pool](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
      if (ctx.body == size_request(1)) co_return co_await sized(ctx);
      const bool ninth = co_await nine->wait_turn(ctx, *pool);
      auto out = co_await sized(ctx);
      if (ninth) nine->ninth_answered.store(true);
      co_return out;
    };
    auto handle = rt.block_on(
        [](const MeshRpc& r, rpc::RpcHandler h) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
          co_return r.serve("sized", std::move(h));
        }(s, handler));
    ASSERT_TRUE(handle);
    auto warm = rt.block_on(k.call_unary(pair.server->node_id(), "sized", body_of(size_request(1))));
    ASSERT_TRUE(warm) << warm.error().message;

    auto shut = std::make_shared<std::atomic<bool>>(true);
    pair.proxy->set_plan([shut](uint64_t, std::vector<uint8_t> d) {
      if (shut->load()) return std::vector<std::vector<uint8_t>>{};
      return std::vector<std::vector<uint8_t>>{std::move(d)};
    });
    std::vector<std::future<RpcCallResult>> calls;
    RpcCallOptions bounded;
    bounded.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 9; ++i)
      calls.push_back(
          rt.spawn(k.call_unary(pair.server->node_id(), "sized", body_of(size_request(1'048'569)), bounded)));
    ASSERT_TRUE(nine->wait_answered())
        << nine->arrived.load() << " arrived, " << pool->permits().available() << " permits free";
    // The ninth's permit is asked for as its reply leaves the handler; the
    // lost packets of the eight are sent again well within their retries.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(pool->permits().available(), 0u);
    shut->store(false);

    int ok = 0, refused = 0;
    for (auto& f : calls) {
      auto r = f.get();
      if (r) {
        EXPECT_EQ(r->body, pattern(1'048'569));
        ++ok;
      } else {
        ASSERT_EQ(r.error().status, rpc::status::kResourceExhausted) << r.error().message;
        EXPECT_EQ(r.error().detail,
                  "large RPC response: sender capacity exhausted; no fragments sent; handler may have completed; do "
                  "not automatically retry");
        ++refused;
      }
    }
    EXPECT_EQ(ok, 8);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(k.host()->router().budget()->used(), 0u);
    EXPECT_TRUE(eventually([&] { return pool->permits().available() == 8; }));
  }
  rt.block_on(pair.server->shutdown());
  rt.block_on(pair.caller->shutdown());
}

TEST(MeshRpc, TheObserverGetsOneEventPerCall) {
  RpcNodes m(2);
  struct Seen {
    std::mutex mu;
    std::vector<rpc::RpcCallEvent> events;
  };
  auto seen = std::make_shared<Seen>();
  m.rpcs[0].set_observer(std::make_shared<rpc::QueuedCallObserver>(m.rt.runtime(), [seen](const rpc::RpcCallEvent& e) {
    std::lock_guard lock(seen->mu);
    seen->events.push_back(e);
  }));
  auto& mu = seen->mu;
  auto& events = seen->events;
  auto handle = m.must_serve(1, "sized", sized);
  ASSERT_TRUE(m.call(0, 1, "sized", size_request(300)));
  ASSERT_FALSE(m.call(0, 1, "sized", {1, 2}));
  RpcCallOptions at_once;
  at_once.deadline = std::chrono::steady_clock::now();
  ASSERT_FALSE(m.call(0, 1, "sized", size_request(1), at_once));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return events.size() == 3;
  }));
  std::lock_guard lock(mu);
  for (const auto& e : events) {
    EXPECT_EQ(e.caller, m.id(0));
    EXPECT_EQ(e.callee, m.id(1));
    EXPECT_EQ(e.method, "sized");
    EXPECT_TRUE(e.outbound);
    EXPECT_GT(e.ts_unix_ms, 0u);
  }
  EXPECT_EQ(events[0].status, rpc::CallStatusKind::Ok);
  EXPECT_EQ(events[0].request_bytes, 4u);
  EXPECT_EQ(events[0].response_bytes, 300u);
  EXPECT_EQ(events[1].status, rpc::CallStatusKind::Error);
  EXPECT_EQ(events[1].status_message, "server returned status 0x0006: want 4 bytes");
  EXPECT_EQ(events[2].status, rpc::CallStatusKind::Timeout);
  EXPECT_EQ(metrics_of(m.rpcs[0], "sized")->in_flight.load(), 0);
}

// Hand-built frames from a subscribed caller, each answer taken from the
// caller's pending calls.
struct RawCaller {
  RpcNodes& m;
  std::shared_ptr<MeshRpcHost> host = m.rpcs[0].host();
  uint64_t hash = wire::channel_hash("echo.requests");

  void subscribe() {
    auto reply = *wire::ChannelName::parse(rpc::reply_channel_name("echo", host->local_origin()));
    ASSERT_TRUE(m.rt.block_on(host->subscriptions().subscribe(m.id(1), "echo", reply)));
  }
  rpc::PendingReceiver expect(uint64_t call_id) {
    return host->pending().register_call(call_id, m.id(1), rpc::PendingKind::UnaryBound, host->session_of(m.id(1))->id);
  }
  void send(rpc::FrameKind kind, uint64_t call_id, uint64_t deadline_ns = 0) {
    std::vector<uint8_t> frame;
    rpc::encode_frame_prefix(frame, kind, host->local_origin(), call_id, hash);
    if (kind == rpc::FrameKind::Request) {
      rpc::RpcRequestEnvelope env;
      env.service = "echo";
      env.deadline_ns = deadline_ns;
      env.body = {4, 2};
      env.encode(frame);
    }
    auto sent = m.rt.block_on(host->send_event(m.id(1), std::nullopt, frame));
    ASSERT_TRUE(sent && *sent == rpc::SendOutcome::Sent);
  }
  static RpcResponse answer(const rpc::PendingReceiver& rx) {
    auto got = rx.wait_blocking();
    if (!got) throw std::runtime_error("no answer");
    return std::move(*got);
  }
};

TEST(MeshRpc, RawFramesGetTheServersStatuses) {
  RpcNodes m(2);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto handle = m.must_serve(1, "echo", [release](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
    while (!release->load()) co_await sleep_for(std::chrono::milliseconds(2));
    co_return RpcResponse{0, {}, ctx.body};
  });
  RawCaller c{m};
  c.subscribe();
  const uint64_t wall = Clock::system()->wall_ns();

  auto late = c.expect(1);
  c.send(rpc::FrameKind::Request, 1, wall - 11'000'000'000);
  auto r = RawCaller::answer(late);
  EXPECT_EQ(r.status, rpc::status::kDeadlineExceeded);
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "deadline already passed when request landed");

  // A duplicate is refused while the first runs; the first still completes.
  auto dup = c.expect(2);
  c.send(rpc::FrameKind::Request, 2, wall - 9'000'000'000);
  c.send(rpc::FrameKind::Request, 2, wall - 9'000'000'000);
  r = RawCaller::answer(dup);
  EXPECT_EQ(r.status, rpc::status::kInternal);
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "duplicate REQUEST for already-in-flight call_id");
  auto first = c.expect(2);
  release->store(true);
  r = RawCaller::answer(first);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, (std::vector<uint8_t>{4, 2}));

  auto pre = c.expect(3);
  c.send(rpc::FrameKind::Cancel, 3);
  c.send(rpc::FrameKind::Request, 3);
  r = RawCaller::answer(pre);
  EXPECT_EQ(r.status, rpc::status::kCancelled);
}

// The server stops answering anything (shut down without a word to the
// caller): the call ends once the caller's liveness table gives the server
// up, three session timeouts on, not at the session's eviction thirty
// timeouts on, and a second call to the failed peer finds no route.
TEST(MeshRpc, ACallWhoseServerFallsSilentEndsWhenThePeerIsDeclaredFailed) {
  TestRuntime rt;
  auto psk = random_psk();
  auto c = test_config(psk);
  c.session_timeout = std::chrono::milliseconds(200);
  c.heartbeat_interval = std::chrono::milliseconds(20);
  auto caller = build(rt, c);
  auto server = build(rt, c);
  pair_up(rt, caller, server);
  caller->start(rt.runtime());
  server->start(rt.runtime());
  MeshRpc k(caller), s(server);
  auto handle = rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return r.serve("stuck", [](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
      auto state = ctx.state;
      co_await state->cancelled();
      co_return RpcResponse{0, {}, {}};
    });
  }(s));
  ASSERT_TRUE(handle);
  auto call = rt.spawn(k.call_unary(server->node_id(), "stuck", body_of({1})));
  ASSERT_TRUE(eventually([&] { return handle->in_flight() == 1; }));
  rt.block_on(server->shutdown());
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::Transport);
  EXPECT_EQ(r.error().message, "transport: rpc client pending sender dropped (no response will arrive)");
  auto entry = caller->sessions().liveness().lookup(server->node_id());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, LivenessState::Failed);
  // Still listed: eviction waits for thirty silent timeouts (six seconds).
  EXPECT_TRUE(caller->sessions().session_id_of(server->node_id()));

  auto again = rt.spawn(k.call_unary(server->node_id(), "stuck", body_of({2})));
  ASSERT_EQ(again.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto second = again.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, RpcErrorKind::NoRoute) << second.error().message;
  EXPECT_TRUE(caller->sessions().session_id_of(server->node_id()));
  handle->close();
  rt.block_on(caller->shutdown());
}

// Answers with the node id of the server it runs on.
rpc::RpcHandler who_am_i(uint64_t id) {
  return [id](HandlerContext&) -> asio::awaitable<HandlerOutcome> {
    std::vector<uint8_t> b(8);
    le::put64(b.data(), id);
    co_return RpcResponse{0, {}, b};
  };
}

TEST(MeshRpc, ServiceCallsPickAdvertisersAndForgetAWithdrawnOne) {
  RpcNodes m(3);
  auto none = m.call_service(0, "echo");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, RpcErrorKind::NoRoute);
  EXPECT_EQ(none.error().target, 0u);
  EXPECT_EQ(none.error().detail,
            "no nodes advertise `orvrpc:echo` (have any servers for this service called serve_rpc + "
            "announce_capabilities?)");

  auto on1 = m.must_serve(1, "echo", who_am_i(m.id(1)));
  auto on2 = m.must_serve(2, "echo", who_am_i(m.id(2)));
  ASSERT_TRUE(eventually([&] { return m.advertises(0, 1, "echo") && m.advertises(0, 2, "echo"); }));
  std::set<uint64_t> answered;
  for (int i = 0; i < 4; ++i) {
    auto r = m.call_service(0, "echo");
    ASSERT_TRUE(r) << r.error().message;
    answered.insert(le::u64(r->body.data()));
  }
  EXPECT_EQ(answered, (std::set<uint64_t>{m.id(1), m.id(2)}));

  on1.close();
  // Gone from its own entry at once, and from the peer's with the
  // announcement the withdrawal sends.
  EXPECT_FALSE(m.advertises(1, 1, "echo"));
  ASSERT_TRUE(eventually([&] { return !m.advertises(0, 1, "echo"); }));
  for (int i = 0; i < 3; ++i) {
    auto r = m.call_service(0, "echo");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(le::u64(r->body.data()), m.id(2));
  }
}

// A service call carrying org admission goes only to the provider its proof
// names, whatever the other advertisers are; its streaming form refuses the
// proof before anything is looked up or sent.
TEST(MeshRpc, OrgAdmittedServiceCallsGoOnlyToTheProofsProvider) {
  RpcNodes m(3);
  auto on1 = m.must_serve(1, "echo", who_am_i(m.id(1)));
  auto on2 = m.must_serve(2, "echo", who_am_i(m.id(2)));
  // A provider is matched by the entity its own signed announcement binds:
  // a copy relayed by the third node may be indexed first.
  ASSERT_TRUE(eventually([&] {
    return m.advertises(0, 1, "echo") && m.advertises(0, 2, "echo") &&
           m.nodes[0]->discovery().announcements().bound_entity(m.id(2)).has_value();
  }));

  RpcCallOptions stranger;
  stranger.org_admission = RpcOrgAdmission{identity::EntityKeypair::generate().entity_id()};
  auto none = m.call_service(0, "echo", stranger);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, RpcErrorKind::Codec);
  EXPECT_EQ(none.error().detail,
            "org admission: no advertising candidate for `orvrpc:echo` matches the proof's bound provider");

  for (int i = 0; i < 4; ++i) {
    RpcCallOptions bound;
    bound.org_admission = RpcOrgAdmission{m.nodes[2]->identity().entity_id()};
    auto r = m.call_service(0, "echo", std::move(bound));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(le::u64(r->body.data()), m.id(2));
  }
  EXPECT_EQ(metrics_of(m.rpcs[1], "echo")->handler_invocations_total.load(), 0u);

  auto streaming = m.rt.block_on(m.rpcs[0].call_service_streaming("echo", body_of({}), stranger));
  ASSERT_FALSE(streaming);
  EXPECT_EQ(streaming.error().kind, RpcErrorKind::Codec);
  EXPECT_EQ(streaming.error().detail,
            "org admission (org_proof_intent) is unary-only; use `call_service` for a protected service");
}

// An org call's proof is checked against its target: a proof bound to
// another provider than the entity this node holds for the target fails
// every call shape with the codec error naming the target by its origin
// hash, and a target this node holds no entity for fails at once; a unary
// or upload call before anything is subscribed or sent. An upload call
// whose intent names another service fails at its opening too. A proof
// that cannot be attached fails the unary call the same way. Neither unary
// failure reports an observer event.
TEST(MeshRpc, AnOrgCallIsCheckedAgainstItsTargetBeforeAnythingLeaves) {
  RpcNodes m(3);
  auto handle = m.must_serve(1, "echo", echo);
  auto other = m.must_serve(2, "echo", echo);
  std::atomic<int> events{0};
  m.rpcs[0].set_observer(
      std::make_shared<rpc::QueuedCallObserver>(m.rt.runtime(), [&events](const rpc::RpcCallEvent&) { events++; }));
  ASSERT_TRUE(m.call(0, 1, "echo", {1}));
  ASSERT_TRUE(eventually([&] { return events.load() == 1; }));
  // Node 1's entity comes with its session or its announcement, either of
  // which may land after the answer.
  ASSERT_TRUE(eventually([&] { return held_entity(*m.nodes[0], m.id(1)).has_value(); }));
  const std::string mismatch =
      "org admission: proof provider does not match the pinned entity of target " +
      rpc::hex_id(identity::derive_origin_hash(m.nodes[1]->identity().entity_id()));
  auto stranger = [] {
    RpcCallOptions o;
    o.org_admission = RpcOrgAdmission{identity::EntityKeypair::generate().entity_id()};
    return o;
  };
  auto unary = m.call(0, 1, "unserved", {1}, stranger());
  ASSERT_FALSE(unary);
  EXPECT_EQ(unary.error().kind, RpcErrorKind::Codec);
  EXPECT_EQ(unary.error().detail, mismatch);
  auto upload = m.rt.block_on(m.rpcs[0].call_client_stream(m.id(1), "unserved", stranger()));
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().detail, mismatch);
  auto duplex = m.rt.block_on(m.rpcs[0].call_duplex(m.id(1), "unserved", stranger()));
  ASSERT_FALSE(duplex);
  EXPECT_EQ(duplex.error().detail, mismatch);
  RpcCallOptions elsewhere;
  elsewhere.org_admission = RpcOrgAdmission{m.nodes[1]->identity().entity_id(), org::capability_id("echo")};
  for (bool duplex_shape : {false, true}) {
    auto opened = duplex_shape ? m.rt.block_on(m.rpcs[0].call_duplex(m.id(1), "unserved", elsewhere)).error()
                               : m.rt.block_on(m.rpcs[0].call_client_stream(m.id(1), "unserved", elsewhere)).error();
    EXPECT_EQ(opened.kind, RpcErrorKind::Codec);
    EXPECT_EQ(opened.detail, "org admission: intent capability does not match the invoked service `unserved`");
  }
  RpcCallOptions unsigned_call;
  unsigned_call.org_admission = RpcOrgAdmission{m.nodes[1]->identity().entity_id()};
  unsigned_call.finalize_request = [](uint64_t, rpc::RpcRequestEnvelope&) -> Result<void, std::string> {
    return fail(std::string("org admission: proof encode failed: test"));
  };
  auto refused = m.call(0, 1, "unserved", {1}, std::move(unsigned_call));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "codec (Encode): org admission: proof encode failed: test");
  // Nothing was subscribed or reported for them.
  EXPECT_EQ(m.rpcs[0].host()->subscriptions().size(), 1u);

  // A target known from its announcement only: refused the same way (once
  // the announcement is in; on a loaded machine it comes after the calls
  // above).
  ASSERT_TRUE(eventually([&] { return held_entity(*m.nodes[0], m.id(2)).has_value(); }));
  auto late = m.call(0, 2, "echo", {1}, stranger());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().detail, "org admission: proof provider does not match the pinned entity of target " +
                                     rpc::hex_id(identity::derive_origin_hash(m.nodes[2]->identity().entity_id())));
  EXPECT_EQ(metrics_of(m.rpcs[2], "echo")->handler_invocations_total.load(), 0u);
  // A target this node holds no entity for: refused at once with the codec
  // error, before any attempt to reach it.
  const uint64_t stranger_node = 0x5eed5eed;
  ASSERT_FALSE(held_entity(*m.nodes[0], stranger_node));
  auto unknown = m.rt.block_on(m.rpcs[0].call_unary(stranger_node, "echo", body_of({1}), stranger()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, RpcErrorKind::Codec);
  EXPECT_EQ(unknown.error().detail,
            "org admission: target " + rpc::hex_id(stranger_node) + " has no pinned entity to bind the proof to");
  EXPECT_EQ(m.rpcs[0].host()->subscriptions().size(), 1u);
  // A server-streaming call checks the proof where it attaches it.
  auto streaming = m.rt.block_on(m.rpcs[0].call_streaming(m.id(1), "echo", body_of({1}), stranger()));
  ASSERT_FALSE(streaming);
  EXPECT_EQ(streaming.error().detail, mismatch);
  EXPECT_EQ(metrics_of(m.rpcs[1], "echo")->handler_invocations_total.load(), 1u);

  ASSERT_TRUE(m.call(0, 1, "echo", {1}));
  ASSERT_TRUE(eventually([&] { return events.load() >= 3; }));
  EXPECT_EQ(events.load(), 3);  // the two plain calls and the streaming call
}

// Events waiting for the host's poll on every shard of `node`.
size_t polled_backlog(const MeshNode& node) {
  size_t n = 0;
  for (uint16_t i = 0; i < node.receive().shard_queues().shards(); ++i) n += node.receive().shard_queues().queued(i);
  return n;
}

// A call without a deadline, given a bound far beyond any answer so that a
// call that waits forever fails the test instead of hanging it.
RpcCallResult ended(TestRuntime& rt, asio::awaitable<RpcCallResult> call) {
  auto pending = rt.spawn(std::move(call));
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call still waits";
    return fail(rpc::RpcError::cancelled());
  }
  return pending.get();
}

TEST(MeshRpc, AWithdrawnServiceRefusesCallsUntilItIsServedAgain) {
  RpcNodes m(2);
  auto handle = m.must_serve(1, "echo", echo);
  auto warm = m.call(0, 1, "echo", {1});
  ASSERT_TRUE(warm) << warm.error().message;
  handle.close();

  const auto denied = metrics_of(m.rpcs[1], "echo");
  // A peer's call and the node's own call alike, both without a deadline.
  for (size_t from : {size_t{0}, size_t{1}}) {
    auto r = ended(m.rt, m.rpcs[from].call_unary(m.id(1), "echo", body_of({2})));
    ASSERT_FALSE(r) << from;
    EXPECT_EQ(r.error().kind, RpcErrorKind::CapabilityDenied) << from << ": " << r.error().message;
    EXPECT_EQ(r.error().target, m.id(1)) << from;
    EXPECT_EQ(r.error().detail, "echo") << from;
    EXPECT_EQ(m.rpcs[from].host()->pending().size(), 0u) << from;
  }
  EXPECT_EQ(denied->capability_denied_total.load(), 2u);
  // The refused requests went to nobody's poll.
  EXPECT_EQ(polled_backlog(*m.nodes[1]), 0u);

  auto again = m.must_serve(1, "echo", echo);
  for (size_t from : {size_t{0}, size_t{1}}) {
    auto r = m.call(from, 1, "echo", {3});
    ASSERT_TRUE(r) << from << ": " << r.error().message;
    EXPECT_EQ(r->body, std::vector<uint8_t>{3});
  }
  EXPECT_EQ(denied->capability_denied_total.load(), 2u);
}

// The service's tasks run on a runtime of one worker that the test holds,
// so the calls sent meanwhile wait in its request queue when it closes.
// Those calls, and the one its slow handler is still running, complete
// with their results; a call sent after the close is refused at once.
TEST(MeshRpc, RequestsQueuedWhenAServiceClosesAreStillServed) {
  RpcNodes m(2);
  TestRuntime serving(1, "serving");
  auto open = std::make_shared<std::atomic<bool>>(true);
  auto slow = [open](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
    while (!open->load()) co_await sleep_for(1ms);
    co_return RpcResponse{0, {}, ctx.body};
  };
  auto handle = m.rpcs[1].serve("slow", slow, &serving.runtime());
  ASSERT_TRUE(handle) << handle.error().message;
  auto warm = m.call(0, 1, "slow", {0});
  ASSERT_TRUE(warm) << warm.error().message;

  open->store(false);
  auto running = m.rt.spawn(m.rpcs[0].call_unary(m.id(1), "slow", body_of({1})));
  ASSERT_TRUE(eventually([&] { return handle->in_flight() == 1; }));
  rpc::testing::HeldWorker held(serving);
  std::vector<std::future<RpcCallResult>> queued;
  for (uint8_t i = 2; i < 6; ++i) queued.push_back(m.rt.spawn(m.rpcs[0].call_unary(m.id(1), "slow", body_of({i}))));
  // The first went straight to the waiting request loop, the rest wait in
  // the queue behind it.
  ASSERT_TRUE(eventually([&] { return handle->queued() == queued.size() - 1; }));

  handle->close();
  auto refused = ended(m.rt, m.rpcs[0].call_unary(m.id(1), "slow", body_of({9})));
  held.release();
  open->store(true);

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RpcErrorKind::CapabilityDenied) << refused.error().message;
  queued.insert(queued.begin(), std::move(running));
  for (size_t i = 0; i < queued.size(); ++i) {
    ASSERT_EQ(queued[i].wait_for(60s), std::future_status::ready) << i;
    auto r = queued[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    EXPECT_EQ(r->body, std::vector<uint8_t>{uint8_t(i + 1)}) << i;
  }
  EXPECT_EQ(metrics_of(m.rpcs[1], "slow")->capability_denied_total.load(), 1u);
  EXPECT_EQ(m.rpcs[0].host()->pending().size(), 0u);
}

// The caller reaches the server through a relay that drops everything the
// caller sends while the test holds it shut: the REQUEST has left the
// caller but reaches the server only, resent, once the service is gone.
TEST(MeshRpcLossy, ACallInFlightWhenItsServiceIsWithdrawnEnds) {
  TestRuntime rt;
  auto psk = random_psk();
  auto server = build(rt, test_config(psk));
  auto caller = build(rt, test_config(psk));
  auto shut = std::make_shared<std::atomic<bool>>(false);
  LossyProxy proxy(loopback(server), [shut](uint64_t, std::vector<uint8_t> d) {
    if (shut->load()) return std::vector<std::vector<uint8_t>>{};
    return std::vector<std::vector<uint8_t>>{std::move(d)};
  });
  pair_up(rt, caller, server, proxy.addr());
  server->start(rt.runtime());
  caller->start(rt.runtime());
  {
    MeshRpc s(server), k(caller);
    auto serve = [&] {
      return rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
        co_return r.serve("echo", echo);
      }(s));
    };
    auto handle = serve();
    ASSERT_TRUE(handle);
    auto warm = rt.block_on(k.call_unary(server->node_id(), "echo", body_of({1})));
    ASSERT_TRUE(warm) << warm.error().message;

    auto channels = k.host()->channel_cache().get("echo");
    ASSERT_TRUE(channels);
    const uint64_t stream_id = publish_stream_id((*channels)->request.hash());
    auto sent = [&] {
      auto st = caller->streams().stream_stats(server->node_id(), stream_id);
      return st ? st->tx_seq : 0;
    };
    const uint64_t before = sent();
    shut->store(true);
    auto call = rt.spawn(k.call_unary(server->node_id(), "echo", body_of({2})));
    ASSERT_TRUE(eventually([&] { return sent() > before; }));
    handle->close();
    shut->store(false);

    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the call still waits";
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RpcErrorKind::CapabilityDenied) << r.error().message;
    EXPECT_EQ(polled_backlog(*server), 0u);

    auto back = serve();
    ASSERT_TRUE(back) << back.error().message;
    auto answered = rt.block_on(k.call_unary(server->node_id(), "echo", body_of({3})));
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->body, std::vector<uint8_t>{3});
  }
  rt.block_on(server->shutdown());
  rt.block_on(caller->shutdown());
}

TEST(MeshRpc, PickingATargetFollowsThePolicy) {
  const std::vector<uint64_t> ids{10, 20, 30};
  std::atomic<uint64_t> counter{4};
  // Rotation walks the list from wherever the counter stands.
  EXPECT_EQ(pick_service_target(counter, ids, 0, 0), 20u);
  EXPECT_EQ(pick_service_target(counter, ids, 0, 0), 30u);
  EXPECT_EQ(pick_service_target(counter, ids, 0, 0), 10u);
  // A key picks the same node while the list stays.
  const uint64_t keyed = pick_service_target(counter, ids, 2, 77);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pick_service_target(counter, ids, 2, 77), keyed);
  const uint64_t none = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::vector<uint64_t> metrics;
    uint64_t want;
  };
  for (const Case& c : std::vector<Case>{{{}, 10},
                                         {{none, none, none}, 10},
                                         {{none, 7, 7}, 20},
                                         {{9, 8, 3}, 30},
                                         {{1, 1, 0}, 30},
                                         {{2, none, 2}, 10}}) {
    EXPECT_EQ(pick_service_target(counter, ids, 3, 0, c.metrics), c.want);
    EXPECT_EQ(pick_service_target(counter, ids, 9, 0, c.metrics), c.want);
  }
}

TEST(MeshRpc, ServiceCallsSkipAdvertisersHeldForFailedWhenAsked) {
  // Short session timeouts, so a silent peer is failed within seconds and
  // evicted (after 30 timeouts) only long after the test is done with it.
  RpcNodes m(3, [](MeshConfig& c) {
    c.session_timeout = 500ms;
    c.heartbeat_interval = 80ms;
  });
  auto on1 = m.must_serve(1, "echo", who_am_i(m.id(1)));
  auto on2 = m.must_serve(2, "echo", who_am_i(m.id(2)));
  ASSERT_TRUE(eventually([&] { return m.advertises(0, 1, "echo") && m.advertises(0, 2, "echo"); }));
  auto health = [&](size_t of) {
    auto seen = peer_proximity(*m.nodes[0], m.id(of));
    return seen ? int(seen->health) : -1;
  };
  EXPECT_EQ(health(1), 0);
  EXPECT_EQ(health(2), 0);
  EXPECT_FALSE(peer_proximity(*m.nodes[0], 0x5eed));

  m.rt.block_on(m.nodes[2]->shutdown());
  ASSERT_TRUE(eventually([&] { return health(2) >= 2; }, 10s));
  // The failure took its entries out of the index; a copy of its
  // announcement that reaches node 0 afterwards (relayed by another peer)
  // advertises it again while it is still held for failed. (The hook may
  // still be running when the health moves.)
  EXPECT_TRUE(eventually([&] { return !m.advertises(0, 2, "echo"); }, 5s));
  m.nodes[0]->discovery().announcements().index_announcement(*m.nodes[2]->discovery().announcements().last_announcement(), true);
  ASSERT_TRUE(m.advertises(0, 2, "echo"));
  RpcCallOptions skip;
  skip.skip_unhealthy = true;
  for (int i = 0; i < 4; ++i) {
    auto r = m.call_service(0, "echo", skip);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(le::u64(r->body.data()), m.id(1));
  }
  // Without the option rotation still reaches the silent node.
  int failed = 0;
  for (int i = 0; i < 2; ++i) {
    RpcCallOptions plain;
    plain.deadline = std::chrono::steady_clock::now() + 2s;
    if (!m.call_service(0, "echo", plain)) ++failed;
  }
  EXPECT_EQ(failed, 1);

  m.rt.block_on(m.nodes[1]->shutdown());
  ASSERT_TRUE(eventually([&] { return health(1) >= 2; }, 10s));
  ASSERT_GE(health(2), 2);
  auto none = m.call_service(0, "echo", skip);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, RpcErrorKind::NoRoute);
  EXPECT_EQ(none.error().target, 0u);
  EXPECT_EQ(none.error().detail, "every node advertising `orvrpc:echo` is marked unhealthy by the local proximity graph");
}

// A handler that waits up to 2 s for its call to be cancelled.
struct SlowHandler {
  std::shared_ptr<std::atomic<int>> saw_cancel = std::make_shared<std::atomic<int>>(0);
  rpc::RpcHandler handler() const {
    return [flag = saw_cancel](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
      auto state = ctx.state;
      auto stop = state->cancelled();
      auto r = co_await with_timeout(std::move(stop), std::chrono::seconds(2));
      if (r) flag->fetch_add(1);
      co_return RpcResponse{0, {}, {}};
    };
  }
};

TEST(MeshRpc, ADeadlineEndsTheCallAndCancelsTheServersHandler) {
  RpcNodes m(2);
  SlowHandler slow;
  auto handle = m.must_serve(1, "slow", slow.handler());
  RpcCallOptions o;
  const auto asked = std::chrono::steady_clock::now();
  const auto deadline = asked + std::chrono::milliseconds(200);
  o.deadline = deadline;
  auto r = m.call(0, 1, "slow", {1, 2, 3}, o);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);
  // Not before its deadline; the time it reports is its own, within the
  // caller's. (How much of the 200 ms went before the call started depends
  // on the machine's load.)
  EXPECT_GE(ended, deadline);
  EXPECT_LE(r.error().elapsed_ms,
            uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(ended - asked).count()) + 1);
  EXPECT_TRUE(eventually([&] { return slow.saw_cancel->load() == 1; }));
  EXPECT_TRUE(eventually([&] { return handle.in_flight() == 0; }));
  auto caller = metrics_of(m.rpcs[0], "slow");
  EXPECT_EQ(caller->errors_timeout.load(), 1u);
  EXPECT_EQ(caller->in_flight.load(), 0);
}

TEST(MeshRpc, CancelTokensEndCallsFromAnotherThreadOrLatched) {
  RpcNodes m(2);
  SlowHandler slow;
  auto handle = m.must_serve(1, "slow", slow.handler());
  // Subscribed first, so the cancel lands while the call waits for its reply.
  RpcCallOptions at_once;
  at_once.deadline = std::chrono::steady_clock::now();
  ASSERT_EQ(m.call(0, 1, "slow", {}, at_once).error().kind, RpcErrorKind::Timeout);
  ASSERT_TRUE(eventually([&] { return slow.saw_cancel->load() == 1; }));

  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m.rpcs[0].cancels().cancel(77);
  });
  RpcCallOptions token77;
  token77.cancel_token = 77;
  auto r = m.call(0, 1, "slow", {}, token77);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::Cancelled);
  EXPECT_EQ(r.error().message, "call cancelled by caller");
  EXPECT_TRUE(eventually([&] { return slow.saw_cancel->load() == 2; }));

  m.rpcs[0].cancels().cancel(78);
  const auto before = std::chrono::steady_clock::now();
  RpcCallOptions token78;
  token78.cancel_token = 78;
  auto latched = m.call(0, 1, "slow", {}, token78);
  ASSERT_FALSE(latched);
  EXPECT_EQ(latched.error().kind, RpcErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return handle.in_flight() == 0; }));
  EXPECT_EQ(metrics_of(m.rpcs[0], "slow")->in_flight.load(), 0);
}

// The server's announcement of "orvrpc:echo" with allow-lists, indexed on
// both sides as if it had been sent.
void announce_with_lists(RpcNodes& m, size_t server, std::vector<uint64_t> nodes, bool groups) {
  behavior::CapabilityAnnouncement a;
  a.node_id = m.id(server);
  a.entity_id = m.nodes[server]->identity().entity_id();
  // Far above what the server announces of itself meanwhile.
  a.version = m.nodes[server]->discovery().announcements().version() + (uint64_t{1} << 30);
  a.timestamp_ns = Clock::system()->wall_ns();
  a.ttl_secs = 300;
  a.capabilities.insert_parsed("orvrpc:echo");
  a.allowed_nodes = std::move(nodes);
  if (groups) a.allowed_groups.push_back({});
  a.sign(m.nodes[server]->identity());
  for (auto& node : m.nodes) node->discovery().announcements().index_announcement(a, true);
}

TEST(MeshRpc, TheCalleeGateAndTheCandidateFilterAgree) {
  struct Case {
    const char* name;
    std::vector<uint64_t> (*nodes)(const RpcNodes&);
    bool groups;
    bool admitted;
  };
  const Case cases[] = {
      {"no lists", [](const RpcNodes&) { return std::vector<uint64_t>{}; }, false, true},
      {"caller listed", [](const RpcNodes& m) { return std::vector<uint64_t>{m.id(0)}; }, false, true},
      {"another listed", [](const RpcNodes& m) { return std::vector<uint64_t>{m.id(1) + 1}; }, false, false},
      {"groups only", [](const RpcNodes&) { return std::vector<uint64_t>{}; }, true, false},
  };
  for (const Case& c : cases) {
    RpcNodes m(2);
    auto handle = m.must_serve(1, "echo", echo);
    announce_with_lists(m, 1, c.nodes(m), c.groups);
    auto direct = m.call(0, 1, "echo", {7});
    auto chosen = m.call_service(0, "echo");
    if (c.admitted) {
      EXPECT_TRUE(direct) << c.name << ": " << direct.error().message;
      EXPECT_TRUE(chosen) << c.name << ": " << chosen.error().message;
      continue;
    }
    ASSERT_FALSE(direct) << c.name;
    EXPECT_EQ(direct.error().kind, RpcErrorKind::CapabilityDenied) << c.name;
    EXPECT_EQ(direct.error().message,
              "capability denied: target " + rpc::hex_id(m.id(1)) + " does not authorize orvrpc:echo");
    EXPECT_EQ(metrics_of(m.rpcs[1], "echo")->capability_denied_total.load(), 1u) << c.name;
    ASSERT_FALSE(chosen) << c.name;
    EXPECT_EQ(chosen.error().kind, RpcErrorKind::CapabilityDenied) << c.name;
    EXPECT_EQ(chosen.error().target, m.id(1)) << c.name;
  }
}

TEST(MeshRpc, AFrameWhoseOriginIsNotTheSendersIsDroppedAndCounted) {
  TestRuntime rt;
  auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  node->start(rt.runtime());
  MeshRpc server(node);
  auto handle = rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return r.serve("echo", echo);
  }(server));
  ASSERT_TRUE(handle);
  const uint64_t hash = wire::channel_hash("echo.requests");
  std::vector<uint8_t> frame;
  rpc::encode_frame_prefix(frame, rpc::FrameKind::Request, 0x1234, 9, hash);
  rpc::RpcRequestEnvelope env;
  env.service = "echo";
  env.encode(frame);
  // The channel key in the header is what takes the frame to the service.
  peer.socket().send_to(peer.channel_packet(uint16_t(hash), 0, publish_stream_id(hash), 1, {frame}), loopback(node));
  auto metrics = metrics_of(server, "echo");
  EXPECT_TRUE(eventually([&] { return metrics->origin_mismatch_total.load() == 1; }));
  EXPECT_EQ(metrics->handler_invocations_total.load(), 0u);
  rt.block_on(node->shutdown());
}

TEST(MeshRpc, ANodeCallsItsOwnService) {
  RpcNodes m(1);
  auto handle = m.must_serve(0, "echo", echo);
  auto r = m.call(0, 0, "echo", pattern(20'000));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, pattern(20'000));
  auto chosen = m.call_service(0, "echo");
  EXPECT_TRUE(chosen) << chosen.error().message;
}

// The server connects through a relay that loses, repeats and reorders its
// packets; the caller sits behind it.
TEST(MeshRpcLossy, LargeRepliesCrossALossyPathByteExactAndOnce) {
  TestRuntime rt;
  // Clean while the caller proves itself and subscribes; lossy for the replies.
  auto pair = proxied_pair(rt, std::chrono::seconds(60));
  auto& server = pair.server;
  auto& caller = pair.caller;
  auto& proxy = *pair.proxy;
  {
    MeshRpc s(server), k(caller);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto handle = rt.block_on([](const MeshRpc& r, std::shared_ptr<std::atomic<int>> n)
                                  -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve("sized", [n](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
        n->fetch_add(1);
        co_return co_await sized(ctx);
      });
    }(s, calls));
    ASSERT_TRUE(handle);
    auto warm = rt.block_on(k.call_unary(server->node_id(), "sized", body_of(size_request(1))));
    ASSERT_TRUE(warm) << warm.error().message;
    proxy.set_plan(lossy_plan(23));
    int expected = 1;
    for (size_t n : {size_t{8065}, size_t{8066}, size_t{1'048'569}}) {
      auto r = rt.block_on(k.call_unary(server->node_id(), "sized", body_of(size_request(n))));
      ASSERT_TRUE(r) << n << ": " << r.error().message;
      EXPECT_EQ(r->body, pattern(n)) << n;
      EXPECT_EQ(calls->load(), ++expected) << n;
    }
    EXPECT_EQ(k.host()->pending().size(), 0u);
    EXPECT_EQ(k.host()->router().budget()->used(), 0u);
  }
  rt.block_on(server->shutdown());
  rt.block_on(caller->shutdown());
}

// Everything the server sends is lost for a while, the reset that tells of
// packets given up included. A call without a deadline whose reply the
// stream gave up ends, once the path is back and the hole is closed, as one
// whose reply cannot come, instead of waiting for good; one whose request's
// acknowledgement was lost while the request itself arrived is answered.
// The next call is answered either way.
TEST(MeshRpcLossy, ACallWhoseReplyWasGivenUpEndsAndOneWhoseRequestArrivedIsAnswered) {
  enum class Lost { Reply, ReplyHeld, RequestsAcknowledgement };
  struct Case {
    const char* name;
    Lost lost;
    size_t reply_size;
  };
  for (const Case& c : {Case{"reply of one packet", Lost::Reply, 64},
                        Case{"reply in fragments", Lost::Reply, 64 * 1024},
                        Case{"reply held back, then let through last first", Lost::ReplyHeld, 1'048'569},
                        Case{"the request's acknowledgement", Lost::RequestsAcknowledgement, 64}}) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    auto pair = proxied_pair(rt, std::chrono::seconds(30));
    auto& server = pair.server;
    auto& caller = pair.caller;
    auto dropping = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::vector<std::vector<uint8_t>>>();  // the proxy thread's alone
    pair.proxy->set_plan([dropping, held, keep = c.lost == Lost::ReplyHeld](uint64_t, std::vector<uint8_t> d) {
      std::vector<std::vector<uint8_t>> out;
      if (dropping->load()) {
        if (keep) held->push_back(std::move(d));
        return out;
      }
      out.assign(std::make_move_iterator(held->rbegin()), std::make_move_iterator(held->rend()));
      held->clear();
      out.push_back(std::move(d));
      return out;
    });
    {
      MeshRpc s(server), k(caller);
      auto answer = std::make_shared<std::atomic<bool>>(true);
      auto handle = rt.block_on([](const MeshRpc& r, std::shared_ptr<std::atomic<bool>> answer)
                                    -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
        co_return r.serve("held", [answer](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          while (!answer->load()) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          co_return co_await sized(ctx);
        });
      }(s, answer));
      ASSERT_TRUE(handle);
      auto warm = rt.block_on(k.call_unary(server->node_id(), "held", body_of(size_request(1))));
      ASSERT_TRUE(warm) << warm.error().message;

      answer->store(false);
      const bool request_in = c.lost == Lost::RequestsAcknowledgement;
      dropping->store(request_in);
      auto call = rt.spawn(k.call_unary(server->node_id(), "held", body_of(size_request(c.reply_size))));
      ASSERT_TRUE(eventually([&] { return handle->in_flight() == 1; }));
      if (request_in) {
        // The caller gives its request up; the handler answers once the way
        // back works again.
        ASSERT_TRUE(
            eventually([&] { return caller->streams().stream_counters().reset_records.load() > 0; }, 30s));
        dropping->store(false);
        answer->store(true);
        ASSERT_EQ(call.wait_for(15s), std::future_status::ready) << "the call still waits";
        auto r = call.get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, pattern(c.reply_size));
      } else {
        // The request is in and acknowledged before the way back goes.
        std::this_thread::sleep_for(200ms);
        dropping->store(true);
        answer->store(true);
        ASSERT_TRUE(
            eventually([&] { return server->streams().stream_counters().reset_records.load() > 0; }, 30s));
        dropping->store(false);
        ASSERT_EQ(call.wait_for(15s), std::future_status::ready) << "the call still waits";
        auto r = call.get();
        // Held back, the reply itself may come in after all.
        if (c.lost == Lost::ReplyHeld && r) {
          EXPECT_EQ(r->body, pattern(c.reply_size));
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().kind, RpcErrorKind::Transport);
          EXPECT_EQ(r.error().message, "transport: rpc client pending sender dropped (no response will arrive)");
        }
      }
      EXPECT_EQ(k.host()->pending().size(), 0u);

      auto next = rt.spawn(k.call_unary(server->node_id(), "held", body_of(size_request(c.reply_size))));
      ASSERT_EQ(next.wait_for(15s), std::future_status::ready);
      auto again = next.get();
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(again->body, pattern(c.reply_size));
      handle->close();
    }
    rt.block_on(server->shutdown());
    rt.block_on(caller->shutdown());
  }
}

}  // namespace
}  // namespace orv::mesh
