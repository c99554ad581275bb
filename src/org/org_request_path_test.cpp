// The org request path of all four call shapes, end to end: a caller's
// frames carrying real admission proofs go through a served service's
// request loop (org admission against an installed authority, the call
// registry, the penalty buckets) into the engine, and the answers come back
// through the responder over the in-process transport.
#include "org/org_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "common/async.h"
#include "org/admission_header.h"
#include "org/authority_install.h"
#include "org/test_seen_callers.h"
#include "org/test_support.h"
#include "rpc/loopback_transport.h"
#include "rpc/stream_serve.h"
#include "rpc/streaming_server.h"
#include "rpc/unary_serve.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::org {
namespace {

using namespace std::chrono_literals;
using testing::kNow;
constexpr uint64_t kRequestPathSec = 1'000'000'000ULL;
constexpr uint64_t kServerNode = 0x5E;
constexpr uint64_t kCallerNode = 0xCA;
constexpr uint64_t kCallerOrigin = 0xC0FFEE;
constexpr uint64_t kSession = 3;

std::atomic<uint64_t> g_request_path_node_keys{0x7000};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

using Seen = org::testing::SeenCallers;

class OrgRequestPath : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::provision_authority(dir, provider_org, provider->entity_id());
    auto loaded = OrgOwnerState::load(dir.string(), provider->entity_id());
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(install_org_authority(*slots, *registry, *loaded));
    auto guard = AdmissionReplayGuard::create({});
    ASSERT_TRUE(guard);
    gate_node->entity = provider->entity_id();
    gate_node->slots = slots;
    gate_node->registry = registry;
    gate_node->penalties = penalties;
    gate_node->replay_guard = std::move(*guard);
    gate_node->session_of = [this](uint64_t node, uint64_t session_id) -> std::optional<CallerSession> {
      if (node != kCallerNode) return std::nullopt;
      CallerSession s;
      s.session_key.fill(uint8_t(session_id));
      s.peer_entity = caller_entity;
      s.current = session_id == kSession;
      s.handshake_hash = handshake;
      return s;
    };
    handshake.fill(0xAB);
    caller_entity = member.id();
    transport->set_session(kCallerNode, kSession);
    view->self = kServerNode;
    view->pinned[kCallerNode] = kCallerOrigin;
    view->announcements[kServerNode] = {rpc::AnnouncementView{{"orvrpc:svc"}, {}, false}};
  }
  void TearDown() override {
    if (!started) return;
    requests.close();
    loop_done.wait_for(20s);
    // Calls still open end with the service.
    server->server->retire_all(rpc::kServiceWithdrawn);
    EXPECT_TRUE(testing::eventually([&] { return server->server->in_flight() == 0; }));
    responses.close();
    responder_done.wait_for(20s);
  }

  // Serves "svc" in `shape` with `access`.
  void serve(uint8_t shape, OrgAccess access = OrgAccess::SameOrg) {
    shape_ = shape;
    auto replies =
        std::make_shared<rpc::UnaryReplySender>("svc", transport->local_origin(), routes, responses, metrics);
    auto stream_replies =
        std::make_shared<rpc::StreamReplySender>("svc", transport->local_origin(), routes, responses, metrics);
    rpc::RpcServerOptions o;
    o.metrics = metrics;
    o.clock = clock;
    server->server = make_server(shape, replies, stream_replies, o);
    auto org = std::make_shared<rpc::OrgServe>();
    org->gate = std::make_shared<OrgServiceGate>(gate_node, ServiceRegistration{access, std::nullopt, nullptr});
    org->shape = shape;
    org->clock = clock;
    rpc::RequestLoop loop{"svc", requests, view, routes, metrics, server, replies};
    loop.org = org;
    loop_done = rt.spawn(rpc::serve_request_loop_task(std::move(loop)));
    responder_done = rt.spawn(rpc::serve_responder_task(responses, transport, false));
    started = true;
  }

  std::shared_ptr<rpc::FrameServer> make_server(uint8_t shape, std::shared_ptr<rpc::UnaryReplySender> replies,
                                                std::shared_ptr<rpc::StreamReplySender> stream_replies,
                                                rpc::RpcServerOptions o) {
    auto seen_ = seen;
    switch (shape) {
      case rpc::kShapeUnary:
        return rpc::RpcServer::create(
            rt.runtime(),
            [seen_, hold = unary_hold](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
              seen_->saw(ctx);
              // Deaf to cancellation, as a handler in another language can be.
              while (ctx.body == bytes("hold") && hold->load()) co_await sleep_for(5ms);
              co_return rpc::RpcResponse::make(rpc::status::kOk, std::string(ctx.body.begin(), ctx.body.end()));
            },
            replies, o);
      case rpc::kShapeServerStreaming:
        return rpc::StreamingServer::create(
            rt.runtime(),
            [seen_, pushes = pushes](rpc::HandlerContext& ctx,
                                     rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
              seen_->saw(ctx);
              sink.send(ctx.body);
              // Runs until the call is ended from outside, sending what the
              // test asks for.
              while (!ctx.state->is_cancelled()) {
                pushes->run(sink);
                co_await sleep_for(5ms);
              }
              co_return rpc::StreamDone{};
            },
            stream_replies, o);
      case rpc::kShapeClientStreaming:
        return rpc::ClientStreamServer::create(
            rt.runtime(),
            [seen_](rpc::HandlerContext& ctx, rpc::RequestStream& in) -> asio::awaitable<rpc::HandlerOutcome> {
              seen_->saw(ctx);
              std::string all;
              while (auto item = co_await in.next()) all.append(item->begin(), item->end());
              co_return rpc::RpcResponse::make(rpc::status::kOk, all);
            },
            replies, nullptr, o);
      default:
        return rpc::StreamingServer::create_duplex(
            rt.runtime(),
            [seen_, reads = duplex_reads, pushes = pushes](
                rpc::HandlerContext& ctx, rpc::RequestStream& in,
                rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
              seen_->saw(ctx);
              if (!reads) {
                // Takes nothing: what the caller sends stays queued. Sends
                // what the test asks for.
                while (!ctx.state->is_cancelled()) {
                  pushes->run(sink);
                  co_await sleep_for(5ms);
                }
                co_return rpc::StreamDone{};
              }
              while (auto item = co_await in.next()) sink.send(std::vector<uint8_t>(item->begin(),
                                                                                    item->begin() +
                                                                                        std::min<size_t>(item->size(), 8)));
              co_return rpc::StreamDone{};
            },
            stream_replies, nullptr, o);
    }
  }

  static uint16_t flags_of(uint8_t shape) {
    switch (shape) {
      case rpc::kShapeServerStreaming: return rpc::FLAG_RPC_STREAMING_RESPONSE;
      case rpc::kShapeClientStreaming: return rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST;
      case rpc::kShapeDuplex: return rpc::FLAG_RPC_STREAMING_RESPONSE | rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST;
      default: return 0;
    }
  }

  OrgCallCredentials credentials(const testing::TestMember& who, const testing::TestOrg& org) {
    OrgCallCredentials c;
    c.membership = org.cert(who.id(), membership_generation, kNow - 100, membership_not_after);
    c.dispatcher = org.dispatcher(who.id());
    c.provider_org = provider_org.id();
    c.provider = provider->entity_id();
    c.capability = capability_id("svc");
    c.ttl_secs = 30;
    c.keypair = who.key;
    return c;
  }

  // Response chunks a running handler is asked to send, and how each send
  // went.
  struct Pushes {
    std::mutex mu;
    std::deque<size_t> asked;
    std::vector<bool> sent;
    void ask(size_t bytes) {
      std::lock_guard lock(mu);
      asked.push_back(bytes);
    }
    void run(rpc::ResponseSink& sink) {
      std::lock_guard lock(mu);
      while (!asked.empty()) {
        sent.push_back(sink.send(std::vector<uint8_t>(asked.front(), 'r')));
        asked.pop_front();
      }
    }
    std::vector<bool> results() {
      std::lock_guard lock(mu);
      return sent;
    }
  };
  // Waits until `n` asked sends have run; how they went.
  std::vector<bool> pushed(size_t n) {
    testing::eventually([&] { return pushes->results().size() >= n; });
    return pushes->results();
  }

  struct Req {
    uint64_t call_id = 1;
    std::string body = "hi";
    std::optional<uint16_t> flags = std::nullopt;  // the shape's own when unset
    std::optional<uint8_t> proof_shape = std::nullopt;
    uint64_t deadline_ns = 0;
    bool attach = true;
    uint64_t origin = kCallerOrigin;
    std::optional<uint32_t> stream_window = std::nullopt;  // the response credit asked for
  };
  std::vector<uint8_t> request_frame(const Req& q) {
    rpc::RpcRequestEnvelope env;
    env.service = "svc";
    env.deadline_ns = q.deadline_ns;
    env.flags = q.flags ? *q.flags : flags_of(shape_);
    env.headers.push_back({"x-app", {1}});
    if (q.stream_window) {
      const std::string w = std::to_string(*q.stream_window);
      env.headers.push_back({std::string(rpc::kStreamWindowHeader), {w.begin(), w.end()}});
    }
    env.body = bytes(q.body);
    if (q.attach) {
      AttachNode n;
      n.clock = clock.get();
      n.handshake_hash = [this](uint64_t) { return std::optional<Digest32>(handshake); };
      auto ok = OrgAdmissionHeader::attach(n, 77, q.call_id, credentials(member, provider_org), env,
                                           q.proof_shape ? *q.proof_shape : shape_);
      EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    }
    std::vector<uint8_t> f;
    rpc::encode_frame_prefix(f, rpc::FrameKind::Request, q.origin, q.call_id, wire::channel_hash("svc.requests"));
    env.encode(f);
    return f;
  }
  std::vector<uint8_t> chunk_frame(uint64_t call_id, std::string_view body, uint16_t flags = 0) {
    std::vector<uint8_t> f;
    rpc::encode_frame_prefix(f, rpc::FrameKind::RequestChunk, kCallerOrigin, call_id, 0);
    rpc::append_le(f, call_id);
    rpc::append_le(f, flags);
    f.push_back(0);
    rpc::append_le(f, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
  void deliver(std::vector<uint8_t> frame, uint64_t sender = kCallerNode, uint64_t origin = kCallerOrigin) {
    rpc::offer_request(requests,
                       rpc::DeliveredMessage{std::make_shared<const std::vector<uint8_t>>(std::move(frame)), kSession,
                                             origin, sender, false},
                       *metrics);
  }
  void call(const Req& q) { deliver(request_frame(q), kCallerNode, q.origin); }

  // Every response sent for `call_id` so far, in order.
  std::vector<rpc::RpcResponse> responses_of(uint64_t call_id) {
    std::vector<rpc::RpcResponse> out;
    for (const auto& e : transport->sent()) {
      if (e.event.size() < rpc::kFramePayloadOffset) continue;
      uint64_t id = 0;
      std::memcpy(&id, e.event.data() + 12, 8);
      if (id != call_id) continue;
      auto r = rpc::RpcResponse::decode(std::span<const uint8_t>(e.event).subspan(rpc::kFramePayloadOffset));
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }
  static bool is_terminal(const rpc::RpcResponse& r) {
    for (const auto& h : r.headers) {
      if (h.name == rpc::kStreamingHeader) return h.value == bytes("end");
    }
    return true;
  }
  // The call's terminal response, waited for.
  rpc::RpcResponse terminal(uint64_t call_id) {
    std::optional<rpc::RpcResponse> got;
    testing::eventually([&] {
      for (auto& r : responses_of(call_id)) {
        if (is_terminal(r)) got = r;
      }
      return got.has_value();
    });
    if (!got) ADD_FAILURE() << "no terminal for call " << call_id;
    return got.value_or(rpc::RpcResponse{});
  }
  // The class byte of a status 9 terminal, or -1.
  int refusal(uint64_t call_id) {
    auto r = terminal(call_id);
    if (r.status != rpc::status::kAdmissionRefused || r.body.size() != 1) return -1;
    return r.body[0];
  }
  bool settled() {
    return testing::eventually([&] { return registry->active_calls() == 0 && server->server->in_flight() == 0; });
  }

  orv::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "authority";
  testing::TestOrg provider_org, other_org;
  std::shared_ptr<const identity::EntityKeypair> provider =
      std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
  testing::TestMember member;
  EntityId caller_entity;
  uint32_t membership_generation = 1;
  uint64_t membership_not_after = kNow + 10'000;
  Digest32 handshake{};
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(5000 * kRequestPathSec, kNow * kRequestPathSec + 123);
  std::shared_ptr<OrgAuthoritySlots> slots = std::make_shared<OrgAuthoritySlots>();
  std::shared_ptr<CallRegistry> registry = call_registry_for_node(g_request_path_node_keys++);
  std::shared_ptr<AdmissionRateLimiter> penalties =
      std::make_shared<AdmissionRateLimiter>(AdmissionRateLimit{3, 1, 64});
  std::shared_ptr<OrgGateNode> gate_node = std::make_shared<OrgGateNode>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  orv::testing::TestRuntime rt{4};
  std::shared_ptr<rpc::loopback::LoopbackTransport> transport =
      std::make_shared<rpc::loopback::LoopbackTransport>(0x5E5E);
  std::shared_ptr<rpc::loopback::FixedCapabilities> view = std::make_shared<rpc::loopback::FixedCapabilities>();
  std::shared_ptr<rpc::ServiceMetrics> metrics = std::make_shared<rpc::ServiceMetrics>();
  std::shared_ptr<rpc::PendingRequestTable> routes = std::make_shared<rpc::PendingRequestTable>();
  std::shared_ptr<rpc::LockedServer> server = std::make_shared<rpc::LockedServer>();
  rpc::RequestQueue requests{rpc::kServeQueueCapacity};
  rpc::ResponseQueue responses{rpc::kServeQueueCapacity};
  std::future<void> loop_done, responder_done;
  bool started = false;
  uint8_t shape_ = 0;
  bool duplex_reads = true;  // the duplex handler takes its chunks
  // While set, the unary handler does not return from a call whose body is
  // "hold".
  std::shared_ptr<std::atomic<bool>> unary_hold = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Pushes> pushes = std::make_shared<Pushes>();
};

// Each shape admits a same-org caller: the handler sees the verified ids and
// never the admission header, and the call's counts return afterwards.
class OrgRequestPathShapes : public OrgRequestPath, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(OrgRequestPathShapes, AdmitsAndStripsTheProof) {
  const uint8_t shape = GetParam();
  serve(shape);
  const bool uploads = shape == rpc::kShapeClientStreaming || shape == rpc::kShapeDuplex;
  call(Req{.call_id = 10, .body = "ab"});
  if (uploads) {
    ASSERT_TRUE(testing::eventually([&] { return registry->active_calls() == 1; }));
    deliver(chunk_frame(10, "cd", rpc::FLAG_RPC_END_OF_REQUEST));
  }
  if (shape == rpc::kShapeServerStreaming) {
    ASSERT_TRUE(testing::eventually([&] { return !responses_of(10).empty(); }));
    EXPECT_EQ(responses_of(10).front().body, bytes("ab"));
    server->server->retire_all(rpc::kServiceWithdrawn);
    EXPECT_EQ(terminal(10).status, rpc::status::kInternal);
  } else {
    auto r = terminal(10);
    EXPECT_EQ(r.status, rpc::status::kOk);
    if (shape == rpc::kShapeClientStreaming) {
      EXPECT_EQ(r.body, bytes("abcd"));
    }
    if (shape == rpc::kShapeUnary) {
      EXPECT_EQ(r.body, bytes("ab"));
    }
    if (shape == rpc::kShapeDuplex) {
      auto all = responses_of(10);
      ASSERT_EQ(all.size(), 3u);
      EXPECT_EQ(all[0].body, bytes("ab"));
      EXPECT_EQ(all[1].body, bytes("cd"));
    }
  }
  {
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->callers.size(), 1u);
    const rpc::OrgCaller& c = seen->callers[0];
    EXPECT_EQ(c.entity, member.id().bytes);
    EXPECT_EQ(c.acting_org, provider_org.id().bytes);
    EXPECT_EQ(c.provider_org, provider_org.id().bytes);
    EXPECT_EQ(c.provider, provider->entity_id().bytes);
    EXPECT_EQ(c.capability, capability_id("svc"));
    EXPECT_TRUE(c.same_org);
    EXPECT_EQ(seen->admission_headers, 0);
  }
  EXPECT_TRUE(settled());
}

INSTANTIATE_TEST_SUITE_P(Shapes, OrgRequestPathShapes,
                         ::testing::Values(rpc::kShapeUnary, rpc::kShapeServerStreaming,
                                           rpc::kShapeClientStreaming, rpc::kShapeDuplex));

// The refusal table: each case gets status 9 with its class, and nothing of
// it stays registered.
TEST_F(OrgRequestPath, RefusalsCarryTheirClass) {
  transport->set_session(0x77, kSession);
  serve(rpc::kShapeUnary);
  struct Case {
    const char* name;
    std::function<void(uint64_t)> send;
    int cls;
  };
  std::vector<Case> cases = {
      {"unknown caller node", [&](uint64_t id) { deliver(request_frame(Req{.call_id = id}), 0x77); }, 0},
      {"origin other than the pinned identity's",
       [&](uint64_t id) { call(Req{.call_id = id, .origin = 0xBAD}); }, 0},
      {"no admission header", [&](uint64_t id) { call(Req{.call_id = id, .attach = false}); }, 0},
      {"streaming flags on the unary path",
       [&](uint64_t id) {
         call(Req{.call_id = id, .flags = rpc::FLAG_RPC_STREAMING_RESPONSE, .proof_shape = 0});
       },
       1},
  };
  uint64_t id = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(++id);
    EXPECT_EQ(refusal(id), c.cls);
  }
  // A replayed proof: the same frame again after its call ended.
  auto frame = request_frame(Req{.call_id = 200});
  deliver(frame);
  EXPECT_EQ(terminal(200).status, rpc::status::kOk);
  ASSERT_TRUE(settled());
  deliver(frame);
  EXPECT_TRUE(testing::eventually([&] { return responses_of(200).size() == 2; }));
  auto again = responses_of(200);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].status, rpc::status::kAdmissionRefused);
  EXPECT_EQ(again[1].body, std::vector<uint8_t>{0});
  EXPECT_EQ(seen->callers.size(), 1u);  // no refused request reached the handler
  EXPECT_TRUE(settled());
  EXPECT_GE(metrics->admission_refusals_total.load(), 5u);
}

TEST_F(OrgRequestPath, AProviderWithoutTheTagRefusesBeforeAdmission) {
  view->announcements[kServerNode] = {rpc::AnnouncementView{{"orvrpc:other"}, {}, false}};
  serve(rpc::kShapeUnary);
  call(Req{.call_id = 5});
  EXPECT_EQ(refusal(5), 0);
  // Admission never ran: the proof is still fresh once the tag is listed.
  view->announcements[kServerNode] = {rpc::AnnouncementView{{"orvrpc:svc"}, {}, false}};
  call(Req{.call_id = 5});
  EXPECT_TRUE(testing::eventually([&] { return responses_of(5).size() == 2; }));
  EXPECT_EQ(responses_of(5).back().status, rpc::status::kOk);
}

// The 65th concurrent call of one caller is unavailable; the next is let in
// once one has ended.
TEST_F(OrgRequestPath, TheSixtyFifthConcurrentCallIsUnavailable) {
  serve(rpc::kShapeDuplex);
  for (uint64_t id = 1; id <= 64; ++id) call(Req{.call_id = id});
  ASSERT_TRUE(testing::eventually([&] { return registry->active_calls_of(member.id()) == 64; }));
  call(Req{.call_id = 65});
  EXPECT_EQ(refusal(65), 2);
  deliver(chunk_frame(1, "", rpc::FLAG_RPC_END_OF_REQUEST));
  EXPECT_EQ(terminal(1).status, rpc::status::kOk);
  ASSERT_TRUE(testing::eventually([&] { return registry->active_calls_of(member.id()) == 63; }));
  call(Req{.call_id = 66});
  ASSERT_TRUE(testing::eventually([&] { return registry->active_calls_of(member.id()) == 64; }));
  for (const auto& r : responses_of(66)) EXPECT_FALSE(is_terminal(r));  // only its echo
}

// A unary call retired while its handler runs on gives its counts back at
// the retirement: its caller has its answer, and the caller's next call is
// let in though the handlers have not returned. What they return later
// goes nowhere.
TEST_F(OrgRequestPath, ARetiredUnaryCallGivesItsCountsBackAtOnce) {
  unary_hold->store(true);
  serve(rpc::kShapeUnary);
  for (uint64_t id = 1; id <= 64; ++id) call(Req{.call_id = id, .body = "hold"});
  ASSERT_TRUE(testing::eventually([&] { return seen->count() == 64; }));
  EXPECT_EQ(registry->active_calls_of(member.id()), 64u);
  call(Req{.call_id = 65});
  EXPECT_EQ(refusal(65), 2);

  server->server->retire_all(rpc::kServiceWithdrawn);
  for (uint64_t id = 1; id <= 64; ++id) {
    auto r = terminal(id);
    EXPECT_EQ(r.status, rpc::status::kInternal) << id;
    EXPECT_EQ(r.body, bytes(rpc::kUnaryServiceWithdrawn)) << id;
  }
  EXPECT_EQ(registry->active_calls_of(member.id()), 0u);
  EXPECT_EQ(server->server->in_flight(), 64u);  // the handlers still run
  call(Req{.call_id = 66, .body = "next"});
  auto next = terminal(66);
  EXPECT_EQ(next.status, rpc::status::kOk);
  EXPECT_EQ(next.body, bytes("next"));

  unary_hold->store(false);
  EXPECT_TRUE(settled());
  for (uint64_t id = 1; id <= 64; ++id) EXPECT_EQ(responses_of(id).size(), 1u) << id;
}

// A unary call its caller cancels gives its counts back when the CANCEL is
// taken, not when its handler returns: with all of a caller's calls
// cancelled and their handlers running on, its next call is let in. Each
// cancelled call is answered once, with the cancelled reply, when its
// handler returns.
TEST_F(OrgRequestPath, ACancelledUnaryCallGivesItsCountsBackAtOnce) {
  unary_hold->store(true);
  serve(rpc::kShapeUnary);
  for (uint64_t id = 1; id <= 64; ++id) call(Req{.call_id = id, .body = "hold"});
  ASSERT_TRUE(testing::eventually([&] { return seen->count() == 64; }));
  EXPECT_EQ(registry->active_calls_of(member.id()), 64u);
  call(Req{.call_id = 65});
  EXPECT_EQ(refusal(65), 2);

  for (uint64_t id = 1; id <= 64; ++id) {
    std::vector<uint8_t> cancel;
    rpc::encode_frame_prefix(cancel, rpc::FrameKind::Cancel, kCallerOrigin, id, 0);
    deliver(std::move(cancel));
  }
  EXPECT_TRUE(testing::eventually([&] { return registry->active_calls_of(member.id()) == 0; }));
  call(Req{.call_id = 66, .body = "next"});
  auto next = terminal(66);
  EXPECT_EQ(next.status, rpc::status::kOk);
  EXPECT_EQ(next.body, bytes("next"));
  // Their handlers have not returned: nothing has answered them yet.
  for (uint64_t id = 1; id <= 64; ++id) EXPECT_TRUE(responses_of(id).empty()) << id;

  unary_hold->store(false);
  EXPECT_TRUE(settled());
  for (uint64_t id = 1; id <= 64; ++id) {
    EXPECT_EQ(terminal(id).status, rpc::status::kCancelled) << id;
    EXPECT_EQ(responses_of(id).size(), 1u) << id;
  }
}

// Refused admissions take penalty tokens; once the bucket is empty the
// caller is throttled (class 2, counted as a denial, not charged) until
// whole seconds have refilled it.
TEST_F(OrgRequestPath, AnEmptiedBucketThrottlesUntilWholeSecondsRefillIt) {
  serve(rpc::kShapeUnary);
  for (uint64_t id = 1; id <= 3; ++id) {
    call(Req{.call_id = id, .attach = false});
    EXPECT_EQ(refusal(id), 0);
  }
  call(Req{.call_id = 4});
  EXPECT_EQ(refusal(4), 2);
  EXPECT_EQ(metrics->capability_denied_total.load(), 1u);
  clock->advance_ns(kRequestPathSec - 1);
  call(Req{.call_id = 5});
  EXPECT_EQ(refusal(5), 2);
  EXPECT_EQ(metrics->capability_denied_total.load(), 2u);
  clock->advance_ns(1);  // one whole second: one token back
  call(Req{.call_id = 6});
  EXPECT_EQ(terminal(6).status, rpc::status::kOk);
  EXPECT_EQ(penalties->rate_limited(), 2u);
}

// A stalled caller: its refusals queue up behind the first send without
// holding the loop up, and leave in the order they were made.
TEST_F(OrgRequestPath, RefusalsOfAStalledCallerLeaveInOrder) {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> blocked{true};
  transport->after_send = [&] {
    if (blocked.exchange(false)) opened.wait();
  };
  penalties = std::make_shared<AdmissionRateLimiter>(AdmissionRateLimit{1024, 1, 64});
  gate_node->penalties = penalties;
  serve(rpc::kShapeUnary);
  for (uint64_t id = 1; id <= 50; ++id) call(Req{.call_id = id, .attach = false});
  // Every refusal was made while the first send is still stuck.
  EXPECT_TRUE(testing::eventually([&] { return metrics->admission_refusals_total.load() == 50; }));
  open.set_value();
  EXPECT_TRUE(testing::eventually([&] { return transport->sent().size() == 50; }));
  uint64_t expect = 1;
  for (const auto& e : transport->sent()) {
    uint64_t id = 0;
    std::memcpy(&id, e.event.data() + 12, 8);
    EXPECT_EQ(id, expect++);
  }
  EXPECT_EQ(metrics->admission_refusals_dropped_total.load(), 0u);
}

// The deadline policy over the wire (server-streaming): one hour ahead is
// the horizon, past it or "now" is refused with class 0.
TEST_F(OrgRequestPath, DeadlinesWithinTheHorizonOnly) {
  serve(rpc::kShapeServerStreaming);
  const uint64_t now = clock->wall_ns();
  struct Case {
    uint64_t deadline;
    bool admitted;
  } cases[] = {{now + 3600 * kRequestPathSec, true}, {now + 3600 * kRequestPathSec + 1, false}, {now, false}};
  uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline - now);
    call(Req{.call_id = ++id, .deadline_ns = c.deadline});
    if (c.admitted) {
      EXPECT_TRUE(testing::eventually([&] { return !responses_of(id).empty(); }));
      EXPECT_EQ(responses_of(id).front().body, bytes("hi"));
    } else {
      EXPECT_EQ(refusal(id), 0);
    }
  }
  EXPECT_EQ(registry->active_calls(), 1u);
}

// A call without deadline whose credentials expire soon ends at that
// expiry with status 9 body 0x00, for every shape that runs on.
TEST_F(OrgRequestPath, AnAdmissionBoundEndsTheCall) {
  // The membership ends two seconds after the clock's now.
  membership_not_after = kNow + 2;
  clock->set_wall_ns(kNow * kRequestPathSec);
  serve(rpc::kShapeDuplex);
  call(Req{.call_id = 9});
  EXPECT_EQ(refusal(9), 0);
  EXPECT_TRUE(settled());
}

// Revocation while a duplex call is open: a durable floor above the
// caller's generation ends it at its next chunk; an authority of another
// identity ends it; a newer authority of the same identity keeps it.
TEST_F(OrgRequestPath, RevocationEndsTheCallAtItsNextChunk) {
  serve(rpc::kShapeDuplex);
  call(Req{.call_id = 1, .body = "a"});
  // Admitted once its first body is echoed (the registry also counts a
  // reservation still under admission).
  ASSERT_TRUE(testing::eventually([&] { return responses_of(1).size() == 1; }));
  ASSERT_EQ(registry->active_calls(), 1u);
  // The same identity installed anew (a newer generation): the call stays.
  auto reloaded = OrgOwnerState::load(dir.string(), provider->entity_id());
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  ASSERT_TRUE(install_org_authority(*slots, *registry, *reloaded));
  deliver(chunk_frame(1, "b"));
  EXPECT_TRUE(testing::eventually([&] { return responses_of(1).size() == 2; }));
  EXPECT_EQ(responses_of(1).back().body, bytes("b"));
  // A floor above generation 1, made durable in the installed store.
  auto view_now = slots->revocation_view.load();
  FloorRaise raise;
  raise.org = provider_org.id();
  raise.member = member.id();
  raise.floor = 2;
  auto raised = view_now->core->raise_floors(std::span<const FloorRaise>(&raise, 1));
  ASSERT_TRUE(raised) << raised.error().message;
  deliver(chunk_frame(1, "c"));
  EXPECT_EQ(refusal(1), 0);
  for (const auto& r : responses_of(1)) EXPECT_NE(r.body, bytes("c"));
  EXPECT_TRUE(settled());
  EXPECT_EQ(registry->active_calls_of(member.id()), 0u);
  EXPECT_EQ(registry->active_calls_of(provider_org.id()), 0u);
}

TEST_F(OrgRequestPath, AnAuthorityOfAnotherIdentityEndsTheCall) {
  serve(rpc::kShapeDuplex);
  call(Req{.call_id = 1, .body = "a"});
  // Admitted once its first body is echoed (the registry also counts a
  // reservation still under admission).
  ASSERT_TRUE(testing::eventually([&] { return responses_of(1).size() == 1; }));
  ASSERT_EQ(registry->active_calls(), 1u);
  auto other_dir = tmp / "other";
  testing::provision_authority(other_dir, other_org, provider->entity_id());
  auto other = OrgOwnerState::load(other_dir.string(), provider->entity_id());
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(install_org_authority(*slots, *registry, *other));
  deliver(chunk_frame(1, "b"));
  EXPECT_EQ(refusal(1), 0);
  EXPECT_TRUE(settled());
}

// The client-streaming org path refuses duplex flags (the proof binds the
// shape) and an unbounded deadline the same way.
TEST_F(OrgRequestPath, ClientStreamingRefusesOtherFlagsAndDeadlines) {
  serve(rpc::kShapeClientStreaming);
  call(Req{.call_id = 1,
           .flags = rpc::FLAG_RPC_STREAMING_RESPONSE | rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST,
           .proof_shape = rpc::kShapeDuplex});
  EXPECT_EQ(refusal(1), 0);
  call(Req{.call_id = 2, .deadline_ns = clock->wall_ns() + 3601 * kRequestPathSec});
  EXPECT_EQ(refusal(2), 0);
  call(Req{.call_id = 3, .body = "", .flags = rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST | rpc::FLAG_RPC_END_OF_REQUEST});
  auto r = terminal(3);
  EXPECT_EQ(r.status, rpc::status::kOk);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(settled());
}

// Byte budgets on a duplex upload: a chunk over 4 MiB is refused; 16 MiB
// queued on the call refuses the next byte; a refusal ends the call with
// status 9 body 0x02 and leaves every usage map empty.
TEST_F(OrgRequestPath, ChunksOverTheBudgetEndTheCall) {
  duplex_reads = false;
  serve(rpc::kShapeDuplex);
  auto budget = registry->budget();
  const std::string quarter(ByteLimits::kMaxChunk, 'q');
  // One byte over a chunk's limit: the chunk does not decode, and is
  // dropped as any malformed chunk is; the call goes on until its CANCEL.
  call(Req{.call_id = 2, .body = "a"});
  ASSERT_TRUE(testing::eventually([&] { return registry->active_calls() == 1; }));
  deliver(chunk_frame(2, quarter + "x"));
  std::vector<uint8_t> cancel;
  rpc::encode_frame_prefix(cancel, rpc::FrameKind::Cancel, kCallerOrigin, 2, 0);
  deliver(cancel);
  EXPECT_EQ(terminal(2).status, rpc::status::kCancelled);
  EXPECT_TRUE(settled());
  EXPECT_EQ(budget->node_usage(), 0u);
  EXPECT_EQ(budget->caller_entries(), 0u);
  EXPECT_EQ(budget->call_entries(), 0u);

  // The first body and four chunks queue exactly 16 MiB; the next byte is
  // refused.
  call(Req{.call_id = 3, .body = "a"});
  for (int i = 0; i < 3; ++i) deliver(chunk_frame(3, quarter));
  deliver(chunk_frame(3, quarter.substr(1)));
  ASSERT_TRUE(testing::eventually([&] { return budget->node_usage() == ByteLimits::kPerCallLane; }));
  // The response lane has a budget of its own: the handler still sends.
  pushes->ask(1000);
  EXPECT_EQ(pushed(1), std::vector<bool>{true});
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& r : responses_of(3)) {
      if (r.body.size() == 1000) return true;
    }
    return false;
  }));
  deliver(chunk_frame(3, "z"));
  EXPECT_EQ(refusal(3), 2);
  EXPECT_TRUE(settled());
  EXPECT_EQ(budget->node_usage(), 0u);
  EXPECT_EQ(budget->caller_entries(), 0u);
  EXPECT_EQ(budget->call_entries(), 0u);
  EXPECT_EQ(budget->forgotten_permits(), 0u);
}

// Chunks the handler takes give their bytes back: a call may upload far
// more than its 16 MiB as long as the handler keeps up, and an empty end
// chunk is not charged.
TEST_F(OrgRequestPath, TakenChunksGiveTheirBytesBack) {
  serve(rpc::kShapeDuplex);
  auto budget = registry->budget();
  const std::string quarter(ByteLimits::kMaxChunk, 'q');
  call(Req{.call_id = 1, .body = "a"});
  size_t echoed = 1;
  ASSERT_TRUE(testing::eventually([&] { return responses_of(1).size() == echoed; }));
  for (int i = 0; i < 12; ++i) {
    deliver(chunk_frame(1, quarter));
    ++echoed;
    // Taken (and echoed) before the next one is sent: at most one chunk is
    // charged at a time.
    ASSERT_TRUE(testing::eventually([&] { return responses_of(1).size() == echoed; })) << i;
  }
  ASSERT_TRUE(testing::eventually([&] { return budget->node_usage() == 0; }));
  deliver(chunk_frame(1, "", rpc::FLAG_RPC_END_OF_REQUEST));
  EXPECT_EQ(terminal(1).status, rpc::status::kOk);
  EXPECT_TRUE(settled());
  EXPECT_EQ(budget->node_usage(), 0u);
  EXPECT_EQ(budget->call_entries(), 0u);
  EXPECT_EQ(budget->forgotten_permits(), 0u);
}

// The response lane: chunks the handler sends are charged until the pump
// takes them. With no response credit the pump holds them: 16 MiB is
// accepted, the next byte ends the call with status 9 body 0x02 and every
// usage map reads zero afterwards. With credit the pump keeps taking them,
// and a stream far longer than 16 MiB goes through.
TEST_F(OrgRequestPath, ResponseChunksAreChargedUntilThePumpTakesThem) {
  serve(rpc::kShapeServerStreaming);
  auto budget = registry->budget();
  call(Req{.call_id = 1, .body = "", .stream_window = 0});
  ASSERT_TRUE(testing::eventually([&] { return registry->active_calls() == 1; }));
  // The first (empty) chunk waits for credit in the pump; the rest stay queued.
  for (int i = 0; i < 4; ++i) pushes->ask(ByteLimits::kMaxChunk);
  EXPECT_EQ(pushed(4), std::vector<bool>(4, true));
  EXPECT_EQ(budget->node_usage(), ByteLimits::kPerCallLane);
  pushes->ask(1);
  EXPECT_EQ(pushed(5).back(), false);
  EXPECT_EQ(refusal(1), 2);
  EXPECT_TRUE(settled());
  EXPECT_EQ(budget->node_usage(), 0u);
  EXPECT_EQ(budget->caller_entries(), 0u);
  EXPECT_EQ(budget->call_entries(), 0u);
  EXPECT_EQ(budget->forgotten_permits(), 0u);
  // A chunk over 4 MiB is refused on its own.
  call(Req{.call_id = 2, .body = "", .stream_window = 0});
  ASSERT_TRUE(testing::eventually([&] { return registry->active_calls() == 1; }));
  pushes->ask(ByteLimits::kMaxChunk + 1);
  EXPECT_EQ(pushed(6).back(), false);
  EXPECT_EQ(refusal(2), 2);
  EXPECT_TRUE(settled());

  call(Req{.call_id = 3, .body = "a"});
  ASSERT_TRUE(testing::eventually([&] { return responses_of(3).size() == 1; }));
  for (int i = 0; i < 12; ++i) {
    pushes->ask(ByteLimits::kMaxChunk);
    ASSERT_TRUE(testing::eventually([&] { return responses_of(3).size() == size_t(i) + 2; })) << i;
  }
  std::vector<bool> want(18, true);
  want[4] = want[5] = false;  // the two refused above
  EXPECT_EQ(pushed(18), want);
  ASSERT_TRUE(testing::eventually([&] { return budget->node_usage() == 0; }));
  EXPECT_EQ(budget->call_entries(), 0u);
}

// A client-streaming upload's chunk too large to decode is dropped as any
// malformed chunk is, and charges nothing: the call answers its upload.
TEST_F(OrgRequestPath, ClientStreamingChunksTooLargeToDecodeAreDropped) {
  serve(rpc::kShapeClientStreaming);
  auto budget = registry->budget();
  call(Req{.call_id = 1, .body = "a"});
  ASSERT_TRUE(testing::eventually([&] { return registry->active_calls() == 1; }));
  deliver(chunk_frame(1, std::string(ByteLimits::kMaxChunk + 1, 'x')));
  deliver(chunk_frame(1, "b", rpc::FLAG_RPC_END_OF_REQUEST));
  EXPECT_EQ(terminal(1).status, rpc::status::kOk);
  EXPECT_TRUE(settled());
  EXPECT_EQ(budget->node_usage(), 0u);
  EXPECT_EQ(budget->call_entries(), 0u);
}

}  // namespace
}  // namespace orv::org
