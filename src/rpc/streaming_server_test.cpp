// The server-streaming engine without a network: what each frame kind does,
// how the window paces the chunks, and that every way a call can end (the
// handler, its errors, the deadline, CANCEL, a stalled pump, withdrawal)
// gives exactly one terminal after the chunks and leaves no table entry.
#include "rpc/streaming_server.h"

#include <gtest/gtest.h>
#include <atomic>

#include <map>
#include <thread>

#include "common/async.h"
#include "rpc/recording_sender.h"
#include "support/test_runtime.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;
using fixtures::RecordingSender;
using fixtures::Sent;

constexpr uint64_t kStreamPeer = 0x42;
constexpr uint64_t kStreamOrigin = 0xC0FFEE;

std::string stream_text(const RpcResponse& r) { return std::string(r.body.begin(), r.body.end()); }

std::string stream_header(const RpcResponse& r) {
  for (const auto& h : r.headers)
    if (h.name == kStreamingHeader) return std::string(h.value.begin(), h.value.end());
  return {};
}

std::vector<uint8_t> stream_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Bodies steer the handler: "N" pushes N chunks "c0".."cN-1" and returns;
// "push" pushes until the sink refuses, then waits for cancellation;
// "full" pushes 1100 chunks without waiting and counts those taken;
// "wait" waits for cancellation, then returns; "linger" closes its sink and
// sleeps; "err", "app:N", "panic", "panic-int" end as their names say.
struct StreamingFixture {
  testing::TestRuntime rt{2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<ServiceMetrics> metrics = std::make_shared<ServiceMetrics>();
  std::shared_ptr<StreamingServer> server;
  std::atomic<int> polled{0};
  std::atomic<int> accepted{-1};
  std::vector<std::string> accepted_chunks;  // written before `accepted`
  std::atomic<bool> saw_trace{false};

  StreamingFixture() {
    RpcServerOptions o;
    o.clock = clock;
    o.metrics = metrics;
    server = StreamingServer::create(rt.runtime(), handler(), sender, o);
    server->set_current_session(3);
  }

  StreamingHandler handler() {
    return [this](HandlerContext& ctx, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
      polled++;
      if (ctx.trace) saw_trace = true;
      std::string body(ctx.body.begin(), ctx.body.end());
      if (body == "push") {
        for (int i = 0; sink.send(stream_bytes("p" + std::to_string(i))); ++i) co_await sleep_for(1ms);
        co_await ctx.state->cancelled();
        co_return StreamDone{};
      }
      if (body == "full") {
        std::vector<std::string> taken;
        for (int i = 0; i < 1100; ++i)
          if (sink.send(stream_bytes(std::to_string(i)))) taken.push_back(std::to_string(i));
        accepted_chunks = std::move(taken);
        accepted = int(accepted_chunks.size());
        co_return StreamDone{};
      }
      if (body == "wait") {
        co_await ctx.state->cancelled();
        co_return StreamDone{};
      }
      if (body == "after-cancel") {
        co_await ctx.state->cancelled();
        for (int i = 0; i < 3; ++i) sink.send(stream_bytes("a" + std::to_string(i)));
        co_return StreamDone{};
      }
      if (body == "deaf") {
        sink.send(stream_bytes("d0"));
        co_await sleep_for(1500ms);
        sink.send(stream_bytes("d1"));
        co_return StreamDone{};
      }
      if (body == "linger") {
        sink.send(stream_bytes("last"));
        sink.close();
        co_await sleep_for(30s);
        co_return StreamDone{};
      }
      if (body == "err") co_return HandlerError{"went wrong"};
      if (body.starts_with("app:")) {
        co_return HandlerAppError{static_cast<uint16_t>(std::stoul(body.substr(4), nullptr, 0)), {'x'}};
      }
      if (body == "panic") throw std::runtime_error("boom");
      if (body == "panic-int") throw 7;
      if (body == "panic-text") throw "text boom";
      const int n = std::stoi(body);
      for (int i = 0; i < n; ++i) sink.send(stream_bytes("c" + std::to_string(i)));
      co_return StreamDone{};
    };
  }

  std::vector<uint8_t> request(uint64_t call_id, std::string body, std::optional<uint32_t> window = std::nullopt,
                               uint64_t deadline_ns = 0, uint16_t flags = FLAG_RPC_STREAMING_RESPONSE) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Request, kStreamOrigin, call_id, 0);
    RpcRequestEnvelope env;
    env.service = "feed";
    env.deadline_ns = deadline_ns;
    env.flags = flags;
    if (flags & FLAG_RPC_TRACE_CONTEXT) env.headers = trace_context_headers({"00-01-02-01", ""});
    if (window) env.headers.push_back(Header{std::string(kStreamWindowHeader), stream_bytes(std::to_string(*window))});
    env.body = stream_bytes(body);
    env.encode(f);
    return f;
  }
  static std::vector<uint8_t> control(FrameKind kind, uint64_t call_id) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, kind, kStreamOrigin, call_id, 0);
    return f;
  }
  static std::vector<uint8_t> grant(uint64_t call_id, uint32_t n) {
    auto f = control(FrameKind::RequestGrant, call_id);
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(uint8_t(n >> shift));
    return f;
  }
  void feed(const std::vector<uint8_t>& frame) { server->on_request(kStreamPeer, frame); }
  // The call leaves the in-flight table a moment before the pump drops its
  // window entry: wait for both.
  void wait_idle() {
    for (int i = 0; i < 2000 && (server->in_flight() != 0 || server->windows() != 0); ++i)
      std::this_thread::sleep_for(10ms);
  }
  // The responses of one call, in the order they were sent.
  std::vector<RpcResponse> of(uint64_t call_id) {
    std::vector<RpcResponse> out;
    for (auto& s : sender->sent())
      if (s.key.call_id == call_id) out.push_back(s.response);
    return out;
  }
  // Waits until the call's terminal is out, then gives all its responses.
  std::vector<RpcResponse> until_end(uint64_t call_id) {
    for (int i = 0; i < 2000; ++i) {
      auto got = of(call_id);
      if (!got.empty() && is_terminal_stream_item(got.back())) return got;
      std::this_thread::sleep_for(10ms);
    }
    return of(call_id);
  }
  // Waits until `n` responses of the call are out and nothing more comes for a moment.
  std::vector<RpcResponse> settle(uint64_t call_id, size_t n) {
    for (int i = 0; i < 2000 && of(call_id).size() < n; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    return of(call_id);
  }
};

TEST(RpcStreamingServer, ChunksInOrderThenOneEnd) {
  StreamingFixture f;
  f.feed(f.request(1, "3"));
  auto got = f.until_end(1);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].status, 0);
    EXPECT_EQ(stream_header(got[i]), "continue");
    EXPECT_EQ(stream_text(got[i]), "c" + std::to_string(i));
  }
  EXPECT_EQ(got[3].status, 0);
  EXPECT_EQ(stream_header(got[3]), "end");
  EXPECT_TRUE(got[3].body.empty());
  f.wait_idle();
  EXPECT_EQ(f.metrics->streaming_chunks_emitted_total.load(), 3u);
  EXPECT_EQ(f.metrics->handler_invocations_total.load(), 1u);
  EXPECT_EQ(f.metrics->handler_in_flight.load(), 0);
  EXPECT_EQ(f.sender->sent()[0].key, (CallKey{kStreamPeer, 3, kStreamOrigin, 1}));
}

TEST(RpcStreamingServer, RefusalsAndTheFlagTable) {
  StreamingFixture f;
  struct Case {
    uint16_t flags;
    bool admitted;
  };
  const Case cases[] = {{0x0002, true}, {0x0006, true}, {0x0042, true},
                        {0x0012, false}, {0x0010, false}, {0x0000, false}};
  uint64_t id = 10;
  for (const Case& c : cases) {
    f.feed(f.request(++id, "1", std::nullopt, 0, c.flags));
    auto got = f.until_end(id);
    ASSERT_FALSE(got.empty()) << c.flags;
    if (c.admitted) {
      EXPECT_EQ(got.size(), 2u) << c.flags;
      EXPECT_EQ(got.back().status, 0) << c.flags;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.flags;
      EXPECT_EQ(got[0].status, status::kInternal);
      EXPECT_EQ(stream_text(got[0]).size(), 125u);
      EXPECT_EQ(stream_text(got[0]), kStreamingFlagsRefused);
      // A refused REQUEST is the stream's end.
      EXPECT_EQ(stream_header(got[0]), "end");
    }
  }
  EXPECT_TRUE(f.saw_trace.load());

  // Too short to be anything, then an empty envelope.
  auto shorty = f.control(FrameKind::Request, 50);
  f.feed(std::vector<uint8_t>(shorty.begin(), shorty.begin() + 30));
  f.feed(shorty);
  auto got = f.until_end(50);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, status::kMalformedRequest);
  EXPECT_TRUE(stream_text(got[0]).starts_with("malformed request: ")) << stream_text(got[0]);
  EXPECT_EQ(stream_header(got[0]), "end");

  // A duplicate while the first runs; the first is unaffected.
  f.feed(f.request(60, "wait"));
  f.feed(f.request(60, "1"));
  got = f.settle(60, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(stream_text(got[0]), kDuplicateRequest);
  EXPECT_EQ(stream_header(got[0]), "end");
  EXPECT_EQ(f.server->in_flight(), 1u);
  f.feed(f.control(FrameKind::Cancel, 60));
  got = f.settle(60, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.back().status, status::kCancelled);
  EXPECT_EQ(stream_header(got.back()), "");
  f.wait_idle();
  EXPECT_EQ(f.polled.load(), 4);  // three admitted flag cases and the waiter
}

TEST(RpcStreamingServer, TheWindowPacesChunksAndGrantsReleaseExactlyTheirCount) {
  StreamingFixture f;
  f.feed(f.request(1, "6", 2));
  EXPECT_EQ(f.settle(1, 2).size(), 2u);
  // Grants of the wrong length or of zero change nothing.
  auto bad = f.grant(1, 1);
  bad.pop_back();
  f.feed(bad);
  bad = f.grant(1, 1);
  bad.push_back(0);
  f.feed(bad);
  f.feed(f.grant(1, 0));
  f.feed(f.grant(2, 5));  // another call's
  EXPECT_EQ(f.settle(1, 2).size(), 2u);
  f.feed(f.grant(1, 1));
  EXPECT_EQ(f.settle(1, 3).size(), 3u);
  f.feed(f.grant(1, 3));
  auto got = f.until_end(1);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(stream_text(got[5]), "c5");
  f.wait_idle();
  EXPECT_EQ(f.server->windows(), 0u);

  // A window of 0 sends nothing before the first grant.
  f.feed(f.request(2, "1", 0));
  EXPECT_EQ(f.settle(2, 0).size(), 0u);
  f.feed(f.grant(2, 1));
  EXPECT_EQ(f.until_end(2).size(), 2u);
}

TEST(RpcStreamingServer, AFullQueueRefusesTheChunkAndSaysSo) {
  StreamingFixture f;
  f.feed(f.request(1, "full", 0));
  for (int i = 0; i < 2000 && f.accepted.load() < 0; ++i) std::this_thread::sleep_for(5ms);
  // The queue holds 1024; the pump may hold one more waiting for credit,
  // taken from the queue at any moment of the pushes (which then find room
  // for one more).
  const int taken = f.accepted.load();
  EXPECT_TRUE(taken == 1024 || taken == 1025) << taken;
  EXPECT_EQ(f.metrics->streaming_chunks_dropped_total.load(), uint64_t(1100 - taken));
  f.feed(f.grant(1, 2000));
  auto got = f.until_end(1);
  ASSERT_EQ(got.size(), size_t(taken) + 1);
  // Exactly the chunks the sink took, in the order they were pushed.
  for (int i = 0; i < taken; ++i) ASSERT_EQ(stream_text(got[i]), f.accepted_chunks[size_t(i)]) << i;
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(f.accepted_chunks[size_t(i)], std::to_string(i));
  EXPECT_EQ(got.back().status, 0);
}

TEST(RpcStreamingServer, HandlerErrorsBecomeTheTerminal) {
  StreamingFixture f;
  struct Case {
    std::string body;
    uint16_t status;
    std::string text;
  };
  const Case cases[] = {{"err", status::kInternal, "went wrong"},
                        {"app:0x8001", 0x8001, "x"},
                        {"app:7", status::kInternal, "x"},
                        {"panic", status::kInternal, "handler panicked: boom"},
                        {"panic-int", status::kInternal, "handler panicked: <non-string panic>"},
                        {"panic-text", status::kInternal, "handler panicked: text boom"}};
  uint64_t id = 0;
  for (const Case& c : cases) {
    f.feed(f.request(++id, c.body));
    auto got = f.until_end(id);
    ASSERT_EQ(got.size(), 1u) << c.body;
    EXPECT_EQ(got[0].status, c.status) << c.body;
    EXPECT_EQ(stream_text(got[0]), c.text) << c.body;
    EXPECT_TRUE(got[0].headers.empty()) << c.body;
  }
  f.wait_idle();
  EXPECT_EQ(f.metrics->handler_panics_total.load(), 3u);
}

TEST(RpcStreamingServer, DeadlinesEndTheCallAndFreeItsEntries) {
  StreamingFixture f;
  const uint64_t now = f.clock->wall_ns();
  // Already past: the handler is never started.
  f.feed(f.request(1, "3", 4, now - 1));
  auto got = f.until_end(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, status::kDeadlineExceeded);
  EXPECT_EQ(stream_text(got[0]), kStreamDeadlineExceeded);
  // Only a stream that completed is marked "end".
  EXPECT_TRUE(got[0].headers.empty());
  f.wait_idle();
  EXPECT_EQ(f.polled.load(), 0);

  // Passing while the pump waits for credit the caller never grants.
  f.feed(f.request(2, "push", 1, now + 300'000'000));
  got = f.until_end(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(stream_text(got[0]), "p0");
  EXPECT_EQ(got[1].status, status::kDeadlineExceeded);
  EXPECT_TRUE(got[1].headers.empty());
  f.wait_idle();
  EXPECT_EQ(f.server->in_flight(), 0u);
  EXPECT_EQ(f.server->windows(), 0u);
}

TEST(RpcStreamingServer, CancelEndsTheCallEvenWithThePumpWaitingForCredit) {
  StreamingFixture f;
  // The handler returns when it sees the cancel: status 5 after the chunks.
  f.feed(f.request(1, "wait"));
  std::this_thread::sleep_for(50ms);
  f.feed(f.control(FrameKind::Cancel, 1));
  auto got = f.until_end(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, status::kCancelled);
  EXPECT_EQ(stream_text(got[0]), kServerObservedCancel);
  EXPECT_TRUE(got[0].headers.empty());

  // Window 0 and a handler that keeps pushing: the pump waits for credit
  // that will never come, and still the call ends with one terminal.
  f.feed(f.request(2, "push", 0));
  std::this_thread::sleep_for(50ms);
  f.feed(f.control(FrameKind::Cancel, 2));
  EXPECT_EQ(f.server->windows(), 0u);
  f.feed(f.grant(2, 5));  // too late: no window left to add to
  got = f.until_end(2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, status::kCancelled);
  f.wait_idle();
  EXPECT_EQ(f.server->in_flight(), 0u);

  // The key is free again at once.
  f.feed(f.request(2, "1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.of(2).size(), 3u);
}

// A public call's CANCEL cancels its state and takes its window away, but
// its handler runs on: what the handler queues still leaves, before the
// cancel's end, and a handler deaf to the cancel is not given up.
TEST(RpcStreamingServer, ACancelledPublicCallStillSendsWhatItsHandlerQueues) {
  StreamingFixture f;
  f.feed(f.request(1, "after-cancel"));
  std::this_thread::sleep_for(50ms);
  f.feed(f.control(FrameKind::Cancel, 1));
  auto got = f.until_end(1);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stream_text(got[size_t(i)]), "a" + std::to_string(i));
  EXPECT_EQ(got[3].status, status::kCancelled);
  EXPECT_EQ(stream_text(got[3]), kServerObservedCancel);

  f.feed(f.request(2, "deaf"));
  EXPECT_EQ(f.settle(2, 1).size(), 1u);
  f.feed(f.control(FrameKind::Cancel, 2));
  got = f.until_end(2);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(stream_text(got[0]), "d0");
  EXPECT_EQ(stream_text(got[1]), "d1");
  EXPECT_EQ(got[2].status, status::kCancelled);
  f.wait_idle();
  EXPECT_EQ(f.server->in_flight(), 0u);
}

TEST(RpcStreamingServer, AHandlerLingeringAfterItsSinkClosedIsGivenUp) {
  StreamingFixture f;
  f.feed(f.request(1, "linger"));
  auto got = f.until_end(1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(stream_text(got[0]), "last");
  EXPECT_EQ(got[1].status, status::kInternal);
  EXPECT_EQ(stream_text(got[1]), kResponsePumpFailed);
  EXPECT_TRUE(got[1].headers.empty());
  f.wait_idle();
  EXPECT_EQ(f.server->in_flight(), 0u);
}

TEST(RpcStreamingServer, WithdrawalEndsStreamsAndTheFirstReasonWins) {
  StreamingFixture f;
  f.feed(f.request(1, "push", 3));
  f.feed(f.request(2, "wait"));
  std::this_thread::sleep_for(100ms);
  f.server->retire_all("first");
  f.server->retire_all("second");
  auto one = f.until_end(1);
  auto two = f.until_end(2);
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(stream_text(one.back()), "first");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(stream_text(two.back()), "first");
  EXPECT_TRUE(one.back().headers.empty());
  EXPECT_TRUE(two.back().headers.empty());
  f.wait_idle();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.of(1).size(), 4u);  // no chunk after the terminal
  EXPECT_EQ(f.server->windows(), 0u);
}

}  // namespace
}  // namespace orv::rpc

namespace orv::rpc {
namespace {

std::vector<uint8_t> cancel_frame(uint64_t call_id) {
  std::vector<uint8_t> f;
  encode_frame_prefix(f, FrameKind::Cancel, kStreamOrigin, call_id, 0);
  return f;
}

// A duplex echo: each request item comes back as a chunk, then the end; the
// service name "hold" first waits for cancellation, "late" until the test
// opens `late_open` (a fixed sleep lets a slow run start reading early),
// "echo-hold" echoes its first item, then waits for cancellation, and counts
// in `ended` once it has returned or been given up.
struct DuplexFixture {
  testing::TestRuntime rt{2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<ServiceMetrics> metrics = std::make_shared<ServiceMetrics>();
  Channel<GrantRequest> grant_queue{1 << 20};
  std::shared_ptr<StreamingServer> server;
  std::shared_ptr<std::atomic<bool>> late_open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

  DuplexFixture() {
    RpcServerOptions o;
    o.clock = clock;
    o.metrics = metrics;
    server = StreamingServer::create_duplex(
        rt.runtime(),
        [late_open = late_open, ended = ended](HandlerContext& ctx, RequestStream& requests,
                                               ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
          if (ctx.service == "echo-hold") {
            struct CountOnExit {
              std::atomic<int>& n;
              ~CountOnExit() { ++n; }
            } count{*ended};
            if (auto item = co_await requests.next()) sink.send(std::move(*item));
            co_await ctx.state->cancelled();
            co_return StreamDone{};
          }
          if (ctx.service == "hold") co_await ctx.state->cancelled();
          if (ctx.service == "late")
            while (!late_open->load()) co_await sleep_for(5ms);
          while (auto item = co_await requests.next()) sink.send(std::move(*item));
          co_return StreamDone{};
        },
        sender, std::make_shared<const RequestGrantSink>(grant_queue), o);
    server->set_current_session(3);
  }
  std::vector<uint8_t> request(uint64_t call_id, std::string service, std::string body, uint16_t flags,
                               uint64_t deadline_ns = 0, std::optional<uint32_t> stream_window = std::nullopt) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Request, kStreamOrigin, call_id, 0);
    RpcRequestEnvelope env;
    env.service = std::move(service);
    env.flags = flags;
    env.deadline_ns = deadline_ns;
    env.headers.push_back(Header{std::string(kRequestWindowHeader), stream_bytes("8")});
    if (stream_window) {
      env.headers.push_back(Header{std::string(kStreamWindowHeader), stream_bytes(std::to_string(*stream_window))});
    }
    env.body = stream_bytes(body);
    env.encode(f);
    return f;
  }
  static std::vector<uint8_t> chunk(uint64_t call_id, std::string body, uint16_t flags = 0) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::RequestChunk, kStreamOrigin, call_id, 0);
    append_le(f, call_id);
    append_le(f, flags);
    f.push_back(0);
    append_le(f, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
  void feed(const std::vector<uint8_t>& frame) { server->on_request(kStreamPeer, frame); }
  std::vector<RpcResponse> of(uint64_t call_id) {
    std::vector<RpcResponse> got;
    for (auto& s : sender->sent())
      if (s.key.call_id == call_id) got.push_back(s.response);
    return got;
  }
  // Waits until `n` "echo-hold" handlers have ended.
  bool handlers_ended(int n) {
    for (int i = 0; i < 2000 && ended->load() < n; ++i) std::this_thread::sleep_for(10ms);
    return ended->load() >= n;
  }
  std::vector<RpcResponse> until_end(uint64_t call_id) {
    for (int i = 0; i < 2000; ++i) {
      std::vector<RpcResponse> got = of(call_id);
      if (!got.empty() && is_terminal_stream_item(got.back())) return got;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("no end");
  }
};

TEST(RpcDuplexServer, ItemsComeBackAsChunksThenTheEnd) {
  DuplexFixture f;
  constexpr uint16_t kDuplex = FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
  f.feed(f.request(1, "echo", "a", kDuplex));
  for (auto c : {"b", "c", "d", "e"}) f.feed(f.chunk(1, c));
  f.feed(f.chunk(1, "", FLAG_RPC_END_OF_REQUEST));
  auto got = f.until_end(1);
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(stream_header(got[i]), "continue");
    EXPECT_EQ(stream_text(got[i]), std::string(1, char('a' + i)));
  }
  EXPECT_EQ(got[5].status, 0);
  EXPECT_EQ(stream_header(got[5]), "end");
  uint32_t granted = 0;
  while (auto g = f.grant_queue.try_receive()) granted += g->credits;
  EXPECT_EQ(granted, 5u);

  // One flag alone is refused; an empty body with the end flag ends the
  // upload at once.
  for (uint16_t flags : {FLAG_RPC_STREAMING_RESPONSE, FLAG_RPC_CLIENT_STREAMING_REQUEST}) {
    f.feed(f.request(2 + flags, "echo", "x", flags));
    auto refused = f.until_end(2 + flags);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(stream_text(refused[0]).size(), 102u);
    EXPECT_EQ(stream_text(refused[0]), kDuplexFlagsRefused);
    EXPECT_EQ(stream_header(refused[0]), "end");
  }
  f.feed(f.request(30, "echo", "", kDuplex | FLAG_RPC_END_OF_REQUEST));
  got = f.until_end(30);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 0);
}

// The handler's last echo and the end it returns race to the response queue:
// in every one of many calls the end must still come after the last chunk.
TEST(RpcDuplexServer, TheEndFollowsTheLastChunkInEveryCall) {
  DuplexFixture f;
  constexpr uint16_t kDuplex = FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
  constexpr uint64_t kCalls = 10'000, kBatch = 500, kFirst = 100'000;
  for (uint64_t done = 0; done < kCalls; done += kBatch) {
    for (uint64_t id = kFirst + done; id < kFirst + done + kBatch; ++id) {
      f.feed(f.request(id, "echo", "a", kDuplex));
      for (auto c : {"b", "c", "d", "e"}) f.feed(f.chunk(id, c));
      f.feed(f.chunk(id, "", FLAG_RPC_END_OF_REQUEST));
    }
    ASSERT_EQ(f.sender->wait_for((done + kBatch) * 6).size(), (done + kBatch) * 6);
  }
  std::map<uint64_t, std::vector<RpcResponse>> by_call;
  for (auto& s : f.sender->sent()) by_call[s.key.call_id].push_back(s.response);
  ASSERT_EQ(by_call.size(), kCalls);
  for (auto& [id, got] : by_call) {
    ASSERT_EQ(got.size(), 6u) << id;
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(stream_header(got[i]), "continue") << id << " item " << i;
      ASSERT_EQ(stream_text(got[i]), std::string(1, char('a' + i))) << id;
    }
    ASSERT_EQ(got[5].status, 0) << id;
    ASSERT_EQ(stream_header(got[5]), "end") << id;
  }
  EXPECT_EQ(f.metrics->streaming_chunks_dropped_total.load(), 0u);
}

TEST(RpcDuplexServer, DeadlinesCancelAndOverflow) {
  DuplexFixture f;
  constexpr uint16_t kDuplex = FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
  const uint64_t now = f.clock->wall_ns();
  f.feed(f.request(1, "echo", "a", kDuplex, now - 1));
  auto got = f.until_end(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, status::kDeadlineExceeded);
  EXPECT_EQ(stream_text(got[0]), kDuplexDeadlineAtSpawn);

  f.feed(f.request(2, "hold", "a", kDuplex, now + 200'000'000));
  got = f.until_end(2);
  EXPECT_EQ(stream_text(got.back()), kDuplexDeadlineExceeded);

  // The handler echoes its item only after the CANCEL: the item queued
  // before the CANCEL still reaches it, its echo still leaves, then the
  // cancel's end.
  const uint64_t dropped = f.metrics->streaming_chunks_dropped_total.load();
  f.feed(f.request(3, "hold", "a", kDuplex));
  f.feed(cancel_frame(3));
  got = f.until_end(3);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(stream_header(got[0]), "continue");
  EXPECT_EQ(stream_text(got[0]), "a");
  EXPECT_EQ(got.back().status, status::kCancelled);
  EXPECT_EQ(stream_text(got.back()), kDuplexCancel);
  EXPECT_EQ(f.metrics->streaming_chunks_dropped_total.load(), dropped);

  // Items beyond the queue while the handler does not read: the call ends
  // with an error, never as if the upload had been whole.
  f.feed(f.request(4, "late", "0", kDuplex));
  for (int i = 1; i < 1030; ++i) f.feed(f.chunk(4, std::to_string(i)));
  EXPECT_EQ(f.server->routes(), 0u);
  f.late_open->store(true);
  got = f.until_end(4);
  EXPECT_EQ(got.back().status, status::kInternal);
  EXPECT_EQ(stream_text(got.back()), kRequestStreamOverflow);
  for (int i = 0; i < 200 && f.server->in_flight() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.server->in_flight(), 0u);
  EXPECT_EQ(f.server->windows(), 0u);
}

// A plain duplex call's handler runs on past the caller's CANCEL, and when
// its deadline then stops the call, the end is the deadline's: a recorded
// end comes before the cancel.
TEST(RpcDuplexServer, ACancelledCallThatItsDeadlineStopsEndsWithTheDeadline) {
  DuplexFixture f;
  constexpr uint16_t kDuplex = FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
  f.feed(f.request(1, "late", "x", kDuplex, f.clock->wall_ns() + 300'000'000, 0));
  f.feed(cancel_frame(1));
  auto got = f.until_end(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().status, status::kDeadlineExceeded);
  EXPECT_EQ(stream_text(got.back()), kDuplexDeadlineExceeded);
  f.late_open->store(true);
  for (int i = 0; i < 200 && f.server->in_flight() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.server->in_flight(), 0u);
}

// Past its deadline a plain duplex call's handler is given up, yet the
// chunks it queued before still reach the caller as credit comes, and only
// then the deadline end; the caller's CANCEL or a withdrawal cuts that short.
TEST(RpcDuplexServer, ChunksQueuedBeforeTheDeadlineStillLeave) {
  DuplexFixture f;
  constexpr uint16_t kDuplex = FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
  const uint64_t deadline = f.clock->wall_ns() + 300'000'000;
  auto grant = [](uint64_t call_id, uint32_t n) {
    std::vector<uint8_t> g;
    encode_frame_prefix(g, FrameKind::RequestGrant, kStreamOrigin, call_id, 0);
    for (int shift = 24; shift >= 0; shift -= 8) g.push_back(uint8_t(n >> shift));
    return g;
  };
  f.feed(f.request(1, "echo-hold", "a", kDuplex, deadline, 0));
  ASSERT_TRUE(f.handlers_ended(1));  // given up at its deadline
  EXPECT_TRUE(f.of(1).empty());     // the echo waits for credit
  f.feed(grant(1, 1));
  auto got = f.until_end(1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(stream_header(got[0]), "continue");
  EXPECT_EQ(stream_text(got[0]), "a");
  EXPECT_EQ(got[1].status, status::kDeadlineExceeded);
  EXPECT_EQ(stream_text(got[1]), kDuplexDeadlineExceeded);

  struct Cut {
    const char* name;
    std::function<void(DuplexFixture&, uint64_t)> cut;
  } cuts[] = {
      {"cancel", [](DuplexFixture& fx, uint64_t id) { fx.feed(cancel_frame(id)); }},
      {"withdrawal", [](DuplexFixture& fx, uint64_t) { fx.server->retire_all(kServiceWithdrawn); }},
  };
  int held = 1;
  uint64_t id = 1;
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    ++id;
    f.feed(f.request(id, "echo-hold", "b", kDuplex, f.clock->wall_ns() + 300'000'000, 0));
    ASSERT_TRUE(f.handlers_ended(++held));
    c.cut(f, id);
    got = f.until_end(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, status::kDeadlineExceeded);
  }
  for (int i = 0; i < 200 && f.server->in_flight() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.server->in_flight(), 0u);
  EXPECT_EQ(f.server->windows(), 0u);
}

}  // namespace
}  // namespace orv::rpc
