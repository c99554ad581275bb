// The client-streaming engine without a network: which REQUESTs open a
// call, how chunks and the end feed the handler's stream, the credit handed
// back per item taken, and the terminals of overflow, deadline, CANCEL and
// withdrawal.
#include "rpc/client_stream_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/async.h"
#include "rpc/recording_sender.h"
#include "support/test_runtime.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;
using fixtures::RecordingSender;

constexpr uint64_t kUploadPeer = 0x42;
constexpr uint64_t kUploadOrigin = 0xC0FFEE;

std::string upload_text(const RpcResponse& r) { return std::string(r.body.begin(), r.body.end()); }
std::vector<uint8_t> upload_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The service name steers the handler: "read" joins every item with '|';
// "hold" waits for cancellation before it reads; "sleep" never returns.
struct UploadFixture {
  testing::TestRuntime rt{2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<ServiceMetrics> metrics = std::make_shared<ServiceMetrics>();
  Channel<GrantRequest> grant_queue{1 << 20};
  std::shared_ptr<ClientStreamServer> server;
  std::atomic<int> polled{0};

  UploadFixture() {
    RpcServerOptions o;
    o.clock = clock;
    o.metrics = metrics;
    server = ClientStreamServer::create(rt.runtime(), handler(), sender,
                                        std::make_shared<const RequestGrantSink>(grant_queue), o);
    server->set_current_session(3);
  }

  ClientStreamHandler handler() {
    return [this](HandlerContext& ctx, RequestStream& stream) -> asio::awaitable<HandlerOutcome> {
      polled++;
      if (ctx.service == "sleep") co_await sleep_for(60s);
      if (ctx.service == "hold") co_await ctx.state->cancelled();
      std::string joined;
      int n = 0;
      while (auto item = co_await stream.next()) {
        if (n++) joined += '|';
        joined.append(item->begin(), item->end());
      }
      co_return RpcResponse::make(status::kOk, joined);
    };
  }

  std::vector<uint8_t> request(uint64_t call_id, std::string service, std::string body,
                               uint16_t flags = FLAG_RPC_CLIENT_STREAMING_REQUEST, bool window = false,
                               uint64_t deadline_ns = 0) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Request, kUploadOrigin, call_id, 0);
    RpcRequestEnvelope env;
    env.service = std::move(service);
    env.flags = flags;
    env.deadline_ns = deadline_ns;
    if (window) env.headers.push_back(Header{std::string(kRequestWindowHeader), upload_bytes("4")});
    env.body = upload_bytes(body);
    env.encode(f);
    return f;
  }
  static std::vector<uint8_t> chunk(uint64_t call_id, std::string body, uint16_t flags = 0,
                                    uint64_t inner_id = 0) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::RequestChunk, kUploadOrigin, call_id, 0);
    append_le(f, inner_id ? inner_id : call_id);
    append_le(f, flags);
    f.push_back(0);
    append_le(f, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
  static std::vector<uint8_t> cancel(uint64_t call_id) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Cancel, kUploadOrigin, call_id, 0);
    return f;
  }
  void feed(const std::vector<uint8_t>& frame) { server->on_request(kUploadPeer, frame); }
  RpcResponse answer(uint64_t call_id) {
    for (int i = 0; i < 2000; ++i) {
      for (auto& s : sender->sent())
        if (s.key.call_id == call_id) return s.response;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("no answer");
  }
  void wait_idle() {
    for (int i = 0; i < 2000 && server->in_flight() != 0; ++i) std::this_thread::sleep_for(10ms);
  }
  uint32_t granted_for(uint64_t call_id) {
    uint32_t n = 0;
    while (auto g = grant_queue.try_receive())
      if (g->call_id == call_id) n += g->credits;
    return n;
  }
};

TEST(RpcClientStreamServer, TheFlagTable) {
  UploadFixture f;
  const std::pair<uint16_t, bool> cases[] = {{0x10, true}, {0x14, true}, {0x12, true}, {0x00, false}, {0x02, false}};
  uint64_t id = 0;
  for (auto [flags, admitted] : cases) {
    f.feed(f.request(++id, "read", "a", flags | FLAG_RPC_END_OF_REQUEST));
    RpcResponse r = f.answer(id);
    if (admitted) {
      EXPECT_EQ(r.status, 0) << flags;
      EXPECT_EQ(upload_text(r), "a") << flags;
    } else {
      EXPECT_EQ(r.status, status::kInternal) << flags;
      EXPECT_EQ(upload_text(r).size(), 80u);
      EXPECT_EQ(upload_text(r), kClientStreamFlagsRefused);
    }
  }
}

TEST(RpcClientStreamServer, ChunksAndTheEndFeedTheStreamInOrder) {
  UploadFixture f;
  f.feed(f.request(1, "read", "r"));
  for (auto c : {"x", "y", "z"}) f.feed(f.chunk(1, c));
  f.feed(f.chunk(1, "other", 0, 99));  // inner call id disagrees
  f.feed(f.chunk(1, "", FLAG_RPC_END_OF_REQUEST));
  f.feed(f.chunk(1, "late"));
  EXPECT_EQ(f.server->routes(), 0u);
  EXPECT_EQ(upload_text(f.answer(1)), "r|x|y|z");

  struct Case {
    std::string body;
    uint16_t flags;
    std::vector<std::string> chunks;
    std::string seen;
  };
  const Case cases[] = {
      {"", 0x30, {}, ""},                          // ends at once
      {"one", 0x30, {}, "one"},                    // one item, then the end
      {"", 0x10, {"b"}, "|b"},                     // an empty first item
      {"a", 0x10, {"b", "c", "d"}, "a|b|c|d"},     // REQUEST and three chunks
  };
  uint64_t id = 10;
  for (const Case& c : cases) {
    f.feed(f.request(++id, "read", c.body, c.flags));
    for (const auto& ch : c.chunks) f.feed(f.chunk(id, ch));
    if (!(c.flags & FLAG_RPC_END_OF_REQUEST)) f.feed(f.chunk(id, "", FLAG_RPC_END_OF_REQUEST));
    RpcResponse r = f.answer(id);
    EXPECT_EQ(r.status, 0) << c.seen;
    EXPECT_EQ(upload_text(r), c.seen);
  }
  // A chunk carrying data and the end delivers the data, then ends.
  f.feed(f.request(20, "read", "p"));
  f.feed(f.chunk(20, "q", FLAG_RPC_END_OF_REQUEST));
  EXPECT_EQ(upload_text(f.answer(20)), "p|q");
  f.wait_idle();
  EXPECT_EQ(f.server->routes(), 0u);
}

TEST(RpcClientStreamServer, OneCreditPerItemTakenOnlyWithAWindow) {
  UploadFixture f;
  f.feed(f.request(1, "read", "a", FLAG_RPC_CLIENT_STREAMING_REQUEST, true));
  for (int i = 0; i < 6; ++i) f.feed(f.chunk(1, "c"));
  f.feed(f.chunk(1, "", FLAG_RPC_END_OF_REQUEST));
  f.answer(1);
  EXPECT_EQ(f.granted_for(1), 7u);

  f.feed(f.request(2, "read", "a"));
  f.feed(f.chunk(2, "c", FLAG_RPC_END_OF_REQUEST));
  f.answer(2);
  EXPECT_EQ(f.granted_for(2), 0u);
}

TEST(RpcClientStreamServer, AnOverflowingUploadEndsWithAnErrorNotAShorterStream) {
  UploadFixture f;
  f.feed(f.request(1, "hold", "0"));
  for (int i = 1; i < 1030; ++i) f.feed(f.chunk(1, std::to_string(i)));
  EXPECT_EQ(f.server->routes(), 0u);  // the upload is closed at the overflow
  EXPECT_EQ(f.metrics->request_queue_dropped_total.load(), 1u);
  f.feed(f.cancel(1));
  RpcResponse r = f.answer(1);
  EXPECT_EQ(r.status, status::kInternal);
  EXPECT_EQ(upload_text(r), kRequestStreamOverflow);
}

TEST(RpcClientStreamServer, DeadlineCancelAndWithdrawalTerminals) {
  UploadFixture f;
  const uint64_t now = f.clock->wall_ns();
  f.feed(f.request(1, "read", "a", 0x30, false, now - 1));
  RpcResponse r = f.answer(1);
  EXPECT_EQ(r.status, status::kDeadlineExceeded);
  EXPECT_EQ(upload_text(r), kDeadlineAtSpawn);
  f.wait_idle();
  EXPECT_EQ(f.polled.load(), 0);

  f.feed(f.request(2, "sleep", "a", 0x10, false, now + 200'000'000));
  r = f.answer(2);
  EXPECT_EQ(r.status, status::kDeadlineExceeded);
  EXPECT_EQ(upload_text(r), kHandlerDeadlineExceeded);

  f.feed(f.request(3, "read", "a"));
  f.feed(f.cancel(3));
  r = f.answer(3);
  EXPECT_EQ(r.status, status::kCancelled);
  EXPECT_EQ(upload_text(r).size(), 64u);
  EXPECT_EQ(upload_text(r), kClientStreamCancel);

  f.feed(f.request(4, "sleep", "a"));
  f.feed(f.request(4, "read", "a"));
  EXPECT_EQ(upload_text(f.answer(4)), kDuplicateRequest);
  f.server->retire_all("gone");
  f.server->retire_all("later");
  for (int i = 0; i < 200 && f.sender->count() < 5; ++i) std::this_thread::sleep_for(10ms);
  auto sent = f.sender->sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(upload_text(sent.back().response), "gone");
  f.wait_idle();
  EXPECT_EQ(f.server->in_flight(), 0u);
  EXPECT_EQ(f.server->routes(), 0u);
}

// A withdrawal cuts an upload still open: the handler then sees its stream
// end and answers from what it had, but the caller's later items went
// nowhere, so the call ends with the withdrawal, never with that answer.
TEST(RpcClientStreamServer, AWithdrawalThatCutsAnOpenUploadEndsTheCallWithItsReason) {
  for (int round = 0; round < 20; ++round) {
    UploadFixture f;
    f.feed(f.request(1, "read", "x"));
    for (int i = 0; i < 500 && f.polled.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    f.server->retire_all("gone");
    RpcResponse r = f.answer(1);
    EXPECT_EQ(upload_text(r), "gone") << "round " << round;
    EXPECT_EQ(r.status, status::kInternal) << "round " << round;
    f.wait_idle();
  }
}

// A withdrawal closes the reply queue once no call is left in flight, so a
// call must still count as in flight when its terminal is handed over: a
// terminal handed over after the call left would find the queue closed.
TEST(RpcClientStreamServer, ACallIsStillInFlightWhenItsTerminalIsHandedOver) {
  struct WithdrawalSender final : ResponseSender {
    std::weak_ptr<ClientStreamServer> server;
    std::atomic<int> handed{0};
    std::atomic<int> after_the_call_left{0};
    asio::awaitable<void> send_response(const CallKey&, RpcResponse) override {
      if (auto s = server.lock(); s && s->in_flight() == 0) after_the_call_left++;
      handed++;
      co_return;
    }
  };
  UploadFixture f;
  auto sender = std::make_shared<WithdrawalSender>();
  RpcServerOptions o;
  o.clock = f.clock;
  o.metrics = f.metrics;
  auto server = ClientStreamServer::create(f.rt.runtime(), f.handler(), sender,
                                           std::make_shared<const RequestGrantSink>(f.grant_queue), o);
  server->set_current_session(3);
  sender->server = server;
  // The handler's own end, and a withdrawal of a call still open. (A CANCEL
  // takes the key out of the table itself, before its terminal.)
  server->on_request(kUploadPeer,
                     f.request(1, "read", "a", FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_END_OF_REQUEST));
  for (int i = 0; i < 2000 && sender->handed.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  server->on_request(kUploadPeer, f.request(2, "hold", "c"));
  for (int i = 0; i < 500 && f.polled.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  server->retire_all("gone");
  for (int i = 0; i < 2000 && sender->handed.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 2000 && server->in_flight() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sender->handed.load(), 2);
  EXPECT_EQ(sender->after_the_call_left.load(), 0);
}

}  // namespace
}  // namespace orv::rpc
