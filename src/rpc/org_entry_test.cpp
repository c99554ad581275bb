// The engine's org entries on their own: the refusal codes of each shape's
// entry, the deadline and its admission end, the budget and revalidation
// hooks at each chunk, and the admitted call dropped exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/async.h"
#include "rpc/client_stream_server.h"
#include "rpc/org_call.h"
#include "rpc/recording_sender.h"
#include "rpc/streaming_server.h"
#include "support/test_runtime.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;
using fixtures::RecordingSender;

constexpr uint64_t kOrgPeer = 0x42;
constexpr uint64_t kOrgOrigin = 0xC0FFEE;
constexpr uint64_t kOrgSec = 1'000'000'000ULL;

std::vector<uint8_t> org_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A held handler's pause. A deaf one is not cut short by the cancellation
// of its task, as a handler in another language, blocked in its own code,
// does not hear it; a plain one is aborted there.
asio::awaitable<void> held_pause(bool deaf) {
  if (deaf) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await sleep_for(5ms);
  if (deaf) co_await asio::this_coro::reset_cancellation_state();
}

struct Hooks {
  std::atomic<int> dropped{0};
  std::atomic<int> revalidations{0};
  std::atomic<AdmissionCheck> check{AdmissionCheck::Unchanged};
  std::atomic<size_t> budget{SIZE_MAX};  // bytes still reservable
  // What the call registry holds of the calls: the state it ends them
  // through, and the class of the end it recorded (-1: none).
  std::shared_ptr<CallState> state;
  std::atomic<int> end_class{-1};
  std::atomic<bool> session_replaced{false};
};

class FakeAdmitted final : public AdmittedCall {
 public:
  explicit FakeAdmitted(std::shared_ptr<Hooks> h) : h_(std::move(h)) { caller_.entity.fill(7); }
  ~FakeAdmitted() override { h_->dropped++; }
  const OrgCaller& caller() const override { return caller_; }
  std::shared_ptr<CallState> call_state() override { return h_->state; }
  std::optional<uint8_t> end_class() const override {
    const int c = h_->end_class.load();
    return c < 0 ? std::nullopt : std::optional<uint8_t>(uint8_t(c));
  }
  bool session_replaced() const override { return h_->session_replaced.load(); }
  AdmissionCheck revalidate() override {
    h_->revalidations++;
    return h_->check.load();
  }
  // One step, since the test may set a new budget while a handler's echo
  // is being charged: a load and a later store would put the old one back.
  bool reserve_chunk(uint32_t, size_t bytes) override {
    size_t left = h_->budget.load();
    do {
      if (bytes > left) return false;
    } while (!h_->budget.compare_exchange_weak(left, left - bytes));
    return true;
  }

 private:
  std::shared_ptr<Hooks> h_;
  OrgCaller caller_;
};

struct OrgEntryFixture {
  testing::TestRuntime rt{2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5 * kOrgSec, 1'700'000'000 * kOrgSec);
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<FrameServer> server;
  std::atomic<int> handlers{0};
  // While set, a unary handler of the body "hold", and every streaming
  // handler, runs on, whatever its call's state says.
  std::atomic<bool> hold{false};
  // While set, a held handler does not hear its task's cancellation either.
  std::atomic<bool> deaf{false};

  explicit OrgEntryFixture(uint8_t shape) {
    RpcServerOptions o;
    o.clock = clock;
    auto& n = handlers;
    auto& held = hold;
    switch (shape) {
      case kShapeUnary:
        server = RpcServer::create(
            rt.runtime(),
            [&n, &held, &deaf = deaf](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
              n++;
              while (ctx.body == org_bytes("hold") && held.load()) co_await held_pause(deaf.load());
              co_return RpcResponse::make(status::kOk, std::string(ctx.body.begin(), ctx.body.end()));
            },
            sender, o);
        break;
      case kShapeServerStreaming:
        server = StreamingServer::create(
            rt.runtime(),
            [&n, &held, &deaf = deaf](HandlerContext& ctx, ResponseSink&) -> asio::awaitable<StreamOutcome> {
              n++;
              while (held.load()) co_await held_pause(deaf.load());
              while (!ctx.state->is_cancelled()) co_await sleep_for(10ms);
              co_return StreamDone{};
            },
            sender, o);
        break;
      case kShapeClientStreaming:
        server = ClientStreamServer::create(
            rt.runtime(),
            [&n, &held, &deaf = deaf](HandlerContext&, RequestStream& in) -> asio::awaitable<HandlerOutcome> {
              n++;
              while (held.load()) co_await held_pause(deaf.load());
              std::string all;
              while (auto item = co_await in.next()) all.append(item->begin(), item->end());
              co_return RpcResponse::make(status::kOk, all);
            },
            sender, nullptr, o);
        break;
      default:
        server = StreamingServer::create_duplex(
            rt.runtime(),
            [&n, &held, &deaf = deaf](HandlerContext&, RequestStream& in, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
              n++;
              while (held.load()) co_await held_pause(deaf.load());
              while (auto item = co_await in.next()) sink.send(std::move(*item));
              co_return StreamDone{};
            },
            sender, nullptr, o);
    }
    server->set_current_session(3);
  }

  static std::vector<uint8_t> request(uint64_t call_id, uint16_t flags, std::string_view body = "x",
                                      uint64_t deadline_ns = 0) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Request, kOrgOrigin, call_id, 0);
    RpcRequestEnvelope env;
    env.service = "svc";
    env.flags = flags;
    env.deadline_ns = deadline_ns;
    env.headers.push_back(Header{std::string(kOrgAdmissionHeader), {1}});
    env.body = org_bytes(body);
    env.encode(f);
    return f;
  }
  static std::vector<uint8_t> chunk(uint64_t call_id, std::string_view body, uint16_t flags = 0) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::RequestChunk, kOrgOrigin, call_id, 0);
    append_le(f, call_id);
    append_le(f, flags);
    f.push_back(0);
    append_le(f, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
  static std::vector<uint8_t> cancel(uint64_t call_id) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Cancel, kOrgOrigin, call_id, 0);
    return f;
  }
  OrgHandover handover(std::vector<std::pair<uint8_t, uint64_t>> bounds = {}) {
    OrgHandover h{std::make_unique<FakeAdmitted>(hooks), OrgTimePolicy{}};
    h.policy.now_ns = clock->wall_ns();
    h.policy.mono_ns = clock->monotonic_ns();
    h.policy.bounds = std::move(bounds);
    return h;
  }
  uint8_t admit(std::span<const uint8_t> frame, std::vector<std::pair<uint8_t, uint64_t>> bounds = {}) {
    return server->on_admitted_request(kOrgPeer, frame, handover(std::move(bounds)));
  }
  bool quiet() {
    for (int i = 0; i < 4000 && server->in_flight() != 0; ++i) std::this_thread::sleep_for(5ms);
    return server->in_flight() == 0;
  }
  // Waits (up to 20 s) until a handler has started; the count it reached.
  int handler_started() {
    for (int i = 0; i < 4000 && handlers.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    return handlers.load();
  }
};

uint16_t flags_of(uint8_t shape) {
  switch (shape) {
    case kShapeServerStreaming: return FLAG_RPC_STREAMING_RESPONSE;
    case kShapeClientStreaming: return FLAG_RPC_CLIENT_STREAMING_REQUEST;
    case kShapeDuplex: return FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
    default: return 0;
  }
}

class RpcOrgEntry : public ::testing::TestWithParam<uint8_t> {};

// What each entry refuses, and that a refusal drops the admitted call at
// once and starts nothing.
TEST_P(RpcOrgEntry, RefusalCodes) {
  const uint8_t shape = GetParam();
  OrgEntryFixture f(shape);
  const uint16_t flags = flags_of(shape);
  auto whole = OrgEntryFixture::request(1, flags);
  std::vector<uint8_t> short23(whole.begin(), whole.begin() + 23);
  std::vector<uint8_t> short31(whole.begin(), whole.begin() + 31);
  auto garbage = std::vector<uint8_t>(whole.begin(), whole.begin() + 34);
  const uint64_t now = f.clock->wall_ns();
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    uint8_t code;
  };
  std::vector<Case> cases = {
      {"a chunk", OrgEntryFixture::chunk(1, "a"), org_code::kNotRequest},
      {"23 bytes", short23, org_code::kMalformed},
      {"31 bytes", short31, org_code::kMalformed},
      {"an envelope that does not decode", garbage, org_code::kMalformed},
  };
  if (shape == kShapeUnary) {
    cases.push_back({"streaming flags", OrgEntryFixture::request(1, FLAG_RPC_STREAMING_RESPONSE),
                     org_code::kStreamingUnsupported});
  } else {
    const uint16_t both = FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
    const uint16_t wrong = shape == kShapeDuplex ? FLAG_RPC_STREAMING_RESPONSE : both;
    cases.push_back({"flags of another shape", OrgEntryFixture::request(1, wrong), org_code::kFlags});
    cases.push_back({"no flags", OrgEntryFixture::request(1, 0), org_code::kFlags});
    cases.push_back(
        {"past the horizon", OrgEntryFixture::request(1, flags, "x", now + 3600 * kOrgSec + 1), org_code::kDeadline});
    cases.push_back({"now", OrgEntryFixture::request(1, flags, "x", now), org_code::kDeadline});
  }
  int drops = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.admit(c.frame), c.code);
    EXPECT_EQ(f.hooks->dropped.load(), ++drops);
    EXPECT_EQ(f.server->in_flight(), 0u);
  }
  // A call admitted, then the same key again.
  EXPECT_EQ(f.admit(OrgEntryFixture::request(2, flags, "x", shape == kShapeUnary ? 0 : now + 3600 * kOrgSec)),
            org_code::kAdmitted);
  if (shape != kShapeUnary) {
    EXPECT_EQ(f.admit(OrgEntryFixture::request(2, flags)), org_code::kDuplicate);
    EXPECT_EQ(f.hooks->dropped.load(), ++drops);
    f.server->retire_all(kServiceWithdrawn);
  }
  EXPECT_TRUE(f.quiet());
  EXPECT_EQ(f.hooks->dropped.load(), ++drops);  // the admitted call, once
  EXPECT_EQ(f.handlers.load(), 1);
}

// A REQUEST handed over with no admission record: the unary and upload
// entries admit it (an upload's chunks reach the handler unbudgeted); the
// response-streaming entries have nothing to bind it to and refuse it with
// code 29, starting nothing.
TEST_P(RpcOrgEntry, ARequestWithoutAnAdmissionRecord) {
  const uint8_t shape = GetParam();
  OrgEntryFixture f(shape);
  auto bare = [&f] {
    OrgHandover h{nullptr, OrgTimePolicy{}};
    h.policy.now_ns = f.clock->wall_ns();
    h.policy.mono_ns = f.clock->monotonic_ns();
    return h;
  };
  const uint8_t code = f.server->on_admitted_request(kOrgPeer, OrgEntryFixture::request(1, flags_of(shape), "ab"), bare());
  if (shape == kShapeServerStreaming || shape == kShapeDuplex) {
    EXPECT_EQ(code, org_code::kBindFailed);
    EXPECT_EQ(f.server->in_flight(), 0u);
    EXPECT_EQ(f.handlers.load(), 0);
    return;
  }
  ASSERT_EQ(code, org_code::kAdmitted);
  if (shape == kShapeUnary) {
    ASSERT_TRUE(f.quiet());
    EXPECT_EQ(f.sender->sent().back().response.body, org_bytes("ab"));
    return;
  }
  f.hooks->budget = 0;  // no record, so no budget is asked
  f.server->on_request(kOrgPeer, OrgEntryFixture::chunk(1, "cd"));
  f.server->on_request(kOrgPeer, OrgEntryFixture::chunk(1, "", FLAG_RPC_END_OF_REQUEST));
  ASSERT_TRUE(f.quiet());
  const RpcResponse end = f.sender->sent().back().response;
  EXPECT_EQ(end.status, status::kOk);
  EXPECT_EQ(end.body, org_bytes("abcd"));
  EXPECT_EQ(f.hooks->revalidations.load(), 0);
  EXPECT_EQ(f.handlers.load(), 1);
  // Its key is held while it runs, as for any org call.
  f.hold = true;
  ASSERT_EQ(f.server->on_admitted_request(kOrgPeer, OrgEntryFixture::request(2, flags_of(shape)), bare()),
            org_code::kAdmitted);
  EXPECT_EQ(f.server->on_admitted_request(kOrgPeer, OrgEntryFixture::request(2, flags_of(shape)), bare()),
            org_code::kDuplicate);
  f.hold = false;
  f.server->on_request(kOrgPeer, OrgEntryFixture::chunk(2, "", FLAG_RPC_END_OF_REQUEST));
  EXPECT_TRUE(f.quiet());
  // Its deadline ends it as any org call's does.
  f.hold = true;
  const uint64_t now = f.clock->wall_ns();
  ASSERT_EQ(f.server->on_admitted_request(kOrgPeer, OrgEntryFixture::request(3, flags_of(shape), "x", now + 20'000'000),
                                          bare()),
            org_code::kAdmitted);
  EXPECT_TRUE(f.quiet());
  f.hold = false;
  const RpcResponse late = f.sender->sent().back().response;
  EXPECT_EQ(late.status, status::kDeadlineExceeded);
  EXPECT_EQ(late.body, org_bytes(kStreamDeadlineExceeded));
}

// A deadline set by an admission bound ends the call with status 9 body
// 0x00; the policy's default otherwise.
TEST_P(RpcOrgEntry, AnAdmissionBoundEndsTheCall) {
  const uint8_t shape = GetParam();
  if (shape == kShapeUnary) GTEST_SKIP() << "a unary call keeps its own deadline";
  OrgEntryFixture f(shape);
  const uint64_t now = f.clock->wall_ns();
  EXPECT_EQ(f.admit(OrgEntryFixture::request(1, flags_of(shape)), {{2, now + 1}, {1, now + 300'000'000}}),
            org_code::kAdmitted);
  ASSERT_TRUE(f.quiet());
  auto sent = f.sender->sent();
  ASSERT_FALSE(sent.empty());
  const RpcResponse& end = sent.back().response;
  EXPECT_EQ(end.status, status::kAdmissionRefused);
  EXPECT_EQ(end.body, std::vector<uint8_t>{0});
  EXPECT_EQ(f.hooks->dropped.load(), 1);
}

// Upload shapes: every later chunk asks the admitted call first; a call no
// longer admitted ends with class 0, a chunk over budget with class 2, and
// a refused first body starts nothing.
TEST_P(RpcOrgEntry, ChunksAskTheAdmittedCall) {
  const uint8_t shape = GetParam();
  if (shape != kShapeClientStreaming && shape != kShapeDuplex) GTEST_SKIP() << "no request stream";
  struct Case {
    const char* name;
    AdmissionCheck check;
    size_t budget;  // after the first body
    int cls;        // -1: the chunk passes
  } cases[] = {
      {"unchanged", AdmissionCheck::Unchanged, SIZE_MAX, -1},
      {"refreshed", AdmissionCheck::Refreshed, SIZE_MAX, -1},
      {"revoked", AdmissionCheck::GrantRevoked, SIZE_MAX, 0},
      {"invalid", AdmissionCheck::AdmissionInvalid, SIZE_MAX, 0},
      {"over budget", AdmissionCheck::Unchanged, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrgEntryFixture f(shape);
    ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags_of(shape), "ab")), org_code::kAdmitted);
    f.hooks->check = c.check;
    f.hooks->budget = c.budget;
    f.server->on_request(kOrgPeer, OrgEntryFixture::chunk(1, "cdef"));
    f.server->on_request(kOrgPeer, OrgEntryFixture::chunk(1, "", FLAG_RPC_END_OF_REQUEST));
    EXPECT_TRUE(f.quiet());
    const RpcResponse end = f.sender->sent().back().response;
    if (c.cls < 0) {
      EXPECT_EQ(end.status, status::kOk);
    } else {
      EXPECT_EQ(end.status, status::kAdmissionRefused);
      EXPECT_EQ(end.body, std::vector<uint8_t>{uint8_t(c.cls)});
      for (const auto& s : f.sender->sent()) EXPECT_NE(s.response.body, org_bytes("cdef"));
    }
    EXPECT_GE(f.hooks->revalidations.load(), 1);
    EXPECT_EQ(f.hooks->dropped.load(), 1);
  }
  OrgEntryFixture f(shape);
  f.hooks->budget = 1;
  EXPECT_EQ(f.admit(OrgEntryFixture::request(1, flags_of(shape), "ab")), org_code::kOverBudget);
  EXPECT_EQ(f.server->in_flight(), 0u);
  EXPECT_EQ(f.hooks->dropped.load(), 1);
  // An empty body that ends the upload reserves nothing.
  EXPECT_EQ(f.admit(OrgEntryFixture::request(1, flags_of(shape) | FLAG_RPC_END_OF_REQUEST, "")), org_code::kAdmitted);
  EXPECT_TRUE(f.quiet());
  EXPECT_EQ(f.hooks->dropped.load(), 2);
}

// A chunk the duplex handler sends back that the call cannot take ends the
// call with the class of the end the registry recorded when it refused it:
// 0 when the admission went meanwhile (a grant revoked), 2 when only the
// budget is spent (or nothing was recorded).
TEST_P(RpcOrgEntry, ARefusedResponseChunkEndsTheCallWithTheRegistrysClass) {
  const uint8_t shape = GetParam();
  if (shape != kShapeDuplex) GTEST_SKIP() << "no handler that answers chunks";
  for (int recorded : {-1, 2, 0}) {
    SCOPED_TRACE(recorded);
    OrgEntryFixture f(shape);
    ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags_of(shape), "ab")), org_code::kAdmitted);
    // The echo of the request's own body leaves before the budget is set:
    // charged after it, it left too little for the chunk in, whose refusal
    // is another end (class 2 whatever the registry recorded).
    auto echoed = f.sender->wait_for(1);
    ASSERT_EQ(echoed.size(), 1u);
    ASSERT_EQ(echoed.back().response.status, status::kOk);
    f.hooks->budget = 4;  // the chunk in, not its echo
    f.hooks->end_class = recorded;
    f.server->on_request(kOrgPeer, OrgEntryFixture::chunk(1, "cdef"));
    auto sent = f.sender->wait_for(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back().response.status, status::kAdmissionRefused);
    EXPECT_EQ(sent.back().response.body, std::vector<uint8_t>{uint8_t(recorded == 0 ? 0 : 2)});
    for (const auto& s : sent) EXPECT_NE(s.response.body, org_bytes("cdef"));
    EXPECT_TRUE(f.quiet());
    EXPECT_EQ(f.hooks->dropped.load(), 1);
  }
}

// Only a chunk that is to be queued asks the admitted call: a chunk naming
// another call inside, or one after the end of the upload, is dropped as
// for any call and costs nothing; a chunk that finds the call's queue full
// ends the call with the refused-chunk end (status 9, class 2).
TEST_P(RpcOrgEntry, StrayChunksCostNothingAndAFullQueueEndsTheCall) {
  const uint8_t shape = GetParam();
  if (shape != kShapeClientStreaming && shape != kShapeDuplex) GTEST_SKIP() << "no request stream";
  {
    OrgEntryFixture f(shape);
    f.hold = true;
    ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags_of(shape), "ab")), org_code::kAdmitted);
    f.hooks->budget = 3;
    auto stray = OrgEntryFixture::chunk(1, "cdef");
    stray[kFramePayloadOffset] ^= 0x01;  // the inner call id names another call
    f.server->on_request(kOrgPeer, stray);
    f.server->on_request(kOrgPeer, OrgEntryFixture::chunk(1, "", FLAG_RPC_END_OF_REQUEST));
    f.server->on_request(kOrgPeer, OrgEntryFixture::chunk(1, "wxyz"));  // after the end
    EXPECT_EQ(f.hooks->revalidations.load(), 0);
    EXPECT_EQ(f.hooks->budget.load(), 3u);
    f.hold = false;
    EXPECT_TRUE(f.quiet());
    const RpcResponse end = f.sender->sent().back().response;
    EXPECT_EQ(end.status, status::kOk);
    for (const auto& sent : f.sender->sent()) EXPECT_NE(sent.response.body, org_bytes("wxyz"));
  }
  OrgEntryFixture f(shape);
  f.hold = true;
  ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags_of(shape), "ab")), org_code::kAdmitted);
  // The first body holds one of the queue's 1024 places.
  for (size_t i = 0; i < kRequestQueueCapacity; ++i) f.server->on_request(kOrgPeer, OrgEntryFixture::chunk(1, "c"));
  f.hold = false;
  EXPECT_TRUE(f.quiet());
  const RpcResponse end = f.sender->sent().back().response;
  EXPECT_EQ(end.status, status::kAdmissionRefused);
  EXPECT_EQ(end.body, std::vector<uint8_t>{2});
  EXPECT_EQ(f.hooks->dropped.load(), 1);
}

// A call its caller cancels (after its REQUEST, or a unary one before it
// landed) gives its counts back when the cancel is taken, though its
// handler runs on; not again when a withdrawal or a second cancel comes or
// the handler returns, and its one answer is the server's cancelled end,
// for every shape.
TEST_P(RpcOrgEntry, ACancelledCallGivesItsCountsBackAtOnce) {
  const uint8_t shape = GetParam();
  const std::string_view cancelled_body = kServerObservedCancel;
  const std::vector<bool> orders = shape == kShapeUnary ? std::vector<bool>{false, true} : std::vector<bool>{false};
  for (bool cancel_first : orders) {
    SCOPED_TRACE(cancel_first ? "CANCEL before the REQUEST" : "CANCEL while the handler runs");
    OrgEntryFixture f(shape);
    f.hold = true;
    if (cancel_first) f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
    ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags_of(shape), shape == kShapeUnary ? "hold" : "x")),
              org_code::kAdmitted);
    ASSERT_EQ(f.handler_started(), 1);
    if (!cancel_first) {
      EXPECT_EQ(f.hooks->dropped.load(), 0);
      f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
    }
    EXPECT_EQ(f.hooks->dropped.load(), 1);
    f.server->retire_all(kServiceWithdrawn);
    f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
    EXPECT_EQ(f.hooks->dropped.load(), 1);

    f.hold = false;
    auto sent = f.sender->wait_for(1);
    EXPECT_TRUE(f.quiet());
    sent = f.sender->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].response.status, status::kCancelled);
    EXPECT_EQ(sent[0].response.body, org_bytes(cancelled_body));
    EXPECT_EQ(f.hooks->dropped.load(), 1);
  }
}

// An org call its caller cancelled keeps its key until its task ends: a
// REQUEST repeating the key meanwhile is refused as a duplicate (its own
// admission dropped at once) and the first call's one answer is its
// cancelled end; once that call has ended the key is free again.
TEST_P(RpcOrgEntry, ACancelledCallKeepsItsKeyUntilItsTaskEnds) {
  const uint8_t shape = GetParam();
  if (shape == kShapeUnary) GTEST_SKIP() << "a unary org call has no CANCEL of its own here";
  // A server-streaming or duplex call's task ends with its pump, soon after
  // the cancel, while its deaf handler runs on: whether a repeat comes
  // before that is a race there. An upload call's task waits for its
  // handler.
  if (shape != kShapeClientStreaming) GTEST_SKIP() << "this call's task ends with its pump";
  const uint16_t flags = flags_of(shape);
  OrgEntryFixture f(shape);
  f.hold = true;
  f.deaf = true;
  ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags, "x")), org_code::kAdmitted);
  ASSERT_EQ(f.handler_started(), 1);
  f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
  EXPECT_EQ(f.hooks->dropped.load(), 1);
  EXPECT_EQ(f.server->in_flight(), 1u);

  EXPECT_EQ(f.admit(OrgEntryFixture::request(1, flags, "x")), org_code::kDuplicate);
  EXPECT_EQ(f.hooks->dropped.load(), 2);
  // A withdrawal after the cancel leaves the cancel as the call's end.
  f.server->retire_all(kServiceWithdrawn);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.handlers.load(), 1);

  f.hold = false;
  EXPECT_TRUE(f.quiet());
  auto sent = f.sender->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key.call_id, 1u);
  EXPECT_EQ(sent[0].response.status, status::kCancelled);
  EXPECT_EQ(sent[0].response.body, org_bytes(kServerObservedCancel));

  ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags, "x")), org_code::kAdmitted);
  for (int i = 0; i < 4000 && f.handlers.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.handlers.load(), 2);
  f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
  EXPECT_TRUE(f.quiet());
  EXPECT_EQ(f.hooks->dropped.load(), 3);
}

// After its caller's CANCEL an org upload call's request stream stays open
// until its task ends, while a deaf handler runs on; a chunk sent after the
// cancel, its end among them, reaches nothing, and the call's one answer is
// the cancel. Its task closes the route when it ends.
TEST(RpcOrgUpload, ACancelledUploadStaysOpenUntilItsTaskEnds) {
  OrgEntryFixture f(kShapeClientStreaming);
  // A handler deaf to cancellation until it is let go, as one running in
  // another language's thread is; then it reads its stream.
  std::atomic<bool> go{false};
  std::atomic<int> started{0};
  RpcServerOptions o;
  o.clock = f.clock;
  auto upload = ClientStreamServer::create(
      f.rt.runtime(),
      [&go, &started](HandlerContext&, RequestStream& in) -> asio::awaitable<HandlerOutcome> {
        started++;
        while (!go.load()) std::this_thread::sleep_for(2ms);
        std::string all;
        while (auto item = co_await in.next()) all.append(item->begin(), item->end());
        co_return RpcResponse::make(status::kOk, all);
      },
      f.sender, nullptr, o);
  upload->set_current_session(3);
  f.server = upload;
  ASSERT_EQ(f.admit(OrgEntryFixture::request(1, FLAG_RPC_CLIENT_STREAMING_REQUEST, "a")), org_code::kAdmitted);
  for (int i = 0; i < 4000 && started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started.load(), 1);
  f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
  f.server->on_request(kOrgPeer, OrgEntryFixture::chunk(1, "b", FLAG_RPC_END_OF_REQUEST));
  EXPECT_EQ(upload->routes(), 1u);
  EXPECT_EQ(f.server->in_flight(), 1u);
  EXPECT_TRUE(f.sender->sent().empty());
  go = true;
  EXPECT_TRUE(f.quiet());
  EXPECT_EQ(upload->routes(), 0u);
  auto sent = f.sender->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].response.status, status::kCancelled);
  EXPECT_EQ(sent[0].response.body, org_bytes(kServerObservedCancel));
  EXPECT_EQ(f.hooks->dropped.load(), 1);
}

// The same for an org duplex call: its upload stays after the CANCEL while
// its deaf handler runs on, and its task takes it away when it ends.
TEST(RpcOrgUpload, ACancelledDuplexCallKeepsItsRouteUntilItsTaskEnds) {
  OrgEntryFixture f(kShapeDuplex);
  std::atomic<bool> go{false};
  std::atomic<int> started{0};
  RpcServerOptions o;
  o.clock = f.clock;
  auto duplex = StreamingServer::create_duplex(
      f.rt.runtime(),
      [&go, &started](HandlerContext&, RequestStream& in, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
        started++;
        sink.send(org_bytes("before"));
        while (!go.load()) std::this_thread::sleep_for(2ms);
        while (auto item = co_await in.next()) sink.send(std::move(*item));
        co_return StreamDone{};
      },
      f.sender, nullptr, o);
  duplex->set_current_session(3);
  f.server = duplex;
  auto request = OrgEntryFixture::request(1, FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST, "a");
  ASSERT_EQ(f.admit(request), org_code::kAdmitted);
  for (int i = 0; i < 4000 && started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started.load(), 1);
  f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
  EXPECT_EQ(duplex->routes(), 1u);
  EXPECT_EQ(f.server->in_flight(), 1u);
  go = true;
  EXPECT_TRUE(f.quiet());
  EXPECT_EQ(duplex->routes(), 0u);
  auto sent = f.sender->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().response.status, status::kCancelled);
  EXPECT_EQ(sent.back().response.body, org_bytes(kServerObservedCancel));
  EXPECT_EQ(f.hooks->dropped.load(), 1);
}

// The cancelled end of a public call of the shape; an org call's is the
// server's cancelled end for every shape.
std::string_view cancelled_body_of(uint8_t shape) {
  switch (shape) {
    case kShapeClientStreaming: return kClientStreamCancel;
    case kShapeDuplex: return kDuplexCancel;
    default: return kServerObservedCancel;
  }
}

// A CANCEL that lands before its REQUEST is kept for that call of a unary
// service: an admitted call gives its counts back as it is taken, though
// its handler runs on, and a public one starts cancelled too; a cancel
// older than its lifetime is forgotten. Each call's one answer is its
// cancelled end when the handler returns. The servers of the other shapes
// forget a CANCEL that finds no call: the REQUEST after it runs until a
// CANCEL reaches it.
TEST_P(RpcOrgEntry, ACancelBeforeItsRequestCancelsOnlyAUnaryCall) {
  const uint8_t shape = GetParam();
  const uint16_t flags = flags_of(shape);
  if (shape != kShapeUnary) {
    OrgEntryFixture f(shape);
    f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
    ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags, "x")), org_code::kAdmitted);
    ASSERT_EQ(f.handler_started(), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.hooks->dropped.load(), 0);
    EXPECT_EQ(f.server->in_flight(), 1u);
    f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
    EXPECT_EQ(f.hooks->dropped.load(), 1);
    // A duplex call's echo of its first item comes before its end.
    auto sent = f.sender->wait_for(shape == kShapeDuplex ? 2 : 1);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().response.status, status::kCancelled);
    EXPECT_EQ(sent.back().response.body, org_bytes(kServerObservedCancel));
    return;
  }
  OrgEntryFixture f(shape);
  f.hold = true;
  f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
  ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags, "hold")), org_code::kAdmitted);
  EXPECT_EQ(f.hooks->dropped.load(), 1);

  f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(2));
  f.server->on_request(kOrgPeer, OrgEntryFixture::request(2, flags, "hold"));

  f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(3));
  f.clock->advance_ns(RpcServer::kPreCancelLifetimeNs + kOrgSec);
  ASSERT_EQ(f.admit(OrgEntryFixture::request(3, flags, "hold")), org_code::kAdmitted);
  for (int i = 0; i < 4000 && f.handlers.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.handlers.load(), 3);
  EXPECT_EQ(f.hooks->dropped.load(), 1);
  EXPECT_EQ(f.sender->count(), 0u);
  f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(3));
  EXPECT_EQ(f.hooks->dropped.load(), 2);

  f.hold = false;
  f.sender->wait_for(3);
  EXPECT_TRUE(f.quiet());
  auto sent = f.sender->sent();
  ASSERT_EQ(sent.size(), 3u);
  std::map<uint64_t, int> answers;
  for (auto& s : sent) {
    SCOPED_TRACE(s.key.call_id);
    answers[s.key.call_id]++;
    EXPECT_EQ(s.response.status, status::kCancelled);
    EXPECT_EQ(s.response.body, org_bytes(s.key.call_id == 2 ? cancelled_body_of(shape) : kServerObservedCancel));
  }
  EXPECT_EQ(answers, (std::map<uint64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(f.hooks->dropped.load(), 2);
}

// Upload shapes: a REQUEST refused for its first body runs no call and
// leaves nothing behind, so the REQUEST that follows under its key (here
// one that ends at once with its echo) runs to its own end.
TEST_P(RpcOrgEntry, AnOverBudgetRequestLeavesNothingBehind) {
  const uint8_t shape = GetParam();
  if (shape != kShapeClientStreaming && shape != kShapeDuplex) GTEST_SKIP() << "no request stream";
  const uint16_t flags = flags_of(shape);
  OrgEntryFixture f(shape);
  f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(1));
  f.hooks->budget = 1;
  EXPECT_EQ(f.admit(OrgEntryFixture::request(1, flags, "ab")), org_code::kOverBudget);
  EXPECT_EQ(f.hooks->dropped.load(), 1);
  EXPECT_EQ(f.server->in_flight(), 0u);
  f.hooks->budget = SIZE_MAX;
  ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags | FLAG_RPC_END_OF_REQUEST, "ab")), org_code::kAdmitted);
  EXPECT_TRUE(f.quiet());
  auto sent = f.sender->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().response.status, status::kOk);
  if (shape == kShapeClientStreaming) {
    EXPECT_EQ(sent.back().response.body, org_bytes("ab"));
  }
  EXPECT_EQ(f.hooks->dropped.load(), 2);
}

// A call its registry ends while it runs (an authority of another identity
// installed, a grant revoked): the registry cancels the call's state and
// records the end's class. A streaming call answers with status 9 and the
// class at once, its handler deaf to it or not; a unary one when its
// handler returns. Its counts go back once.
TEST_P(RpcOrgEntry, ACallItsRegistryEndsIsAnsweredWithTheEndsClass) {
  const uint8_t shape = GetParam();
  for (int cls : {0, 2}) {
    SCOPED_TRACE(cls);
    OrgEntryFixture f(shape);
    f.hooks->state = CallState::create();
    f.hold = true;
    ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags_of(shape), "hold")), org_code::kAdmitted);
    ASSERT_EQ(f.handler_started(), 1);
    f.hooks->end_class = cls;
    f.hooks->state->cancel();
    if (shape != kShapeUnary) {
      auto sent = f.sender->wait_for(1);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].response.status, status::kAdmissionRefused);
      EXPECT_EQ(sent[0].response.body, std::vector<uint8_t>{uint8_t(cls)});
    }
    f.hold = false;
    f.sender->wait_for(1);
    EXPECT_TRUE(f.quiet());
    auto sent = f.sender->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].response.status, status::kAdmissionRefused);
    EXPECT_EQ(sent[0].response.body, std::vector<uint8_t>{uint8_t(cls)});
    EXPECT_EQ(f.hooks->dropped.load(), 1);
  }
}

// A call its registry ends because its caller's session was replaced by a
// newer one: status 5 "peer session replaced", whatever the shape.
TEST_P(RpcOrgEntry, ACallEndedForItsReplacedSessionSaysSo) {
  const uint8_t shape = GetParam();
  OrgEntryFixture f(shape);
  f.hooks->state = CallState::create();
  f.hold = true;
  ASSERT_EQ(f.admit(OrgEntryFixture::request(1, flags_of(shape), "hold")), org_code::kAdmitted);
  ASSERT_EQ(f.handler_started(), 1);
  f.hooks->session_replaced = true;
  f.hooks->state->cancel();
  if (shape != kShapeUnary) {
    ASSERT_EQ(f.sender->wait_for(1).size(), 1u);
  }
  f.hold = false;
  f.sender->wait_for(1);
  EXPECT_TRUE(f.quiet());
  auto sent = f.sender->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].response.status, status::kCancelled);
  EXPECT_EQ(std::string(sent[0].response.body.begin(), sent[0].response.body.end()), "peer session replaced");
  EXPECT_EQ(f.hooks->dropped.load(), 1);
}

// Two REQUESTs of one key handed over at once from two threads: one is
// admitted and its call runs once, the other is refused as a duplicate, and
// each admitted call is dropped exactly once.
TEST_P(RpcOrgEntry, TwoRequestsOfOneKeyAtOnce) {
  const uint8_t shape = GetParam();
  OrgEntryFixture f(shape);
  f.hold = true;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t id = uint64_t(round) + 1;
    const auto frame = OrgEntryFixture::request(id, flags_of(shape), "hold");
    std::atomic<int> ready{0};
    uint8_t codes[2] = {0, 0};
    auto entry = [&](int i) {
      auto h = f.handover();
      ready++;
      while (ready.load() < 2) {
      }
      codes[i] = f.server->on_admitted_request(kOrgPeer, frame, std::move(h));
    };
    std::thread a(entry, 0), b(entry, 1);
    a.join();
    b.join();
    std::multiset<uint8_t> got{codes[0], codes[1]};
    ASSERT_EQ(got, (std::multiset<uint8_t>{org_code::kAdmitted, org_code::kDuplicate})) << "round " << round;
    f.server->on_request(kOrgPeer, OrgEntryFixture::cancel(id));
    // The cancel gives the admission back at once, or the call's own task,
    // woken by that cancel, is giving it back on a worker just then.
    for (int i = 0; i < 4000 && f.hooks->dropped.load() < 2 * (round + 1); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_EQ(f.hooks->dropped.load(), 2 * (round + 1)) << "round " << round;
  }
  f.hold = false;
  f.sender->wait_for(kRounds);
  EXPECT_TRUE(f.quiet());
  EXPECT_EQ(f.handlers.load(), kRounds);
  auto sent = f.sender->sent();
  ASSERT_EQ(sent.size(), size_t(kRounds));
  std::set<uint64_t> ids;
  for (auto& s : sent) {
    ids.insert(s.key.call_id);
    EXPECT_EQ(s.response.status, status::kCancelled);
  }
  EXPECT_EQ(ids.size(), size_t(kRounds));
}

INSTANTIATE_TEST_SUITE_P(Shapes, RpcOrgEntry,
                         ::testing::Values(kShapeUnary, kShapeServerStreaming, kShapeClientStreaming, kShapeDuplex));

}  // namespace
}  // namespace orv::rpc
