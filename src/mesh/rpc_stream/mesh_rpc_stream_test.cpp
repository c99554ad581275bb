// Streaming calls between real nodes on loopback. Server-streaming: chunks
// and the end, the response window counted where the chunks leave the
// server, error and deadline terminals, the CANCEL a closed stream sends, a
// cancel token, the withdrawal of a service with calls in flight or queued,
// calls of every shape that reach a withdrawn service.
// Client-streaming: items in order, upload credit, misuse, cancel. Duplex:
// echoes with both windows. All three through a relay that loses, repeats
// and reorders packets.
#include "mesh/rpc/mesh_rpc.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/le.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"
#include "rpc/test_held_worker.h"

namespace orv::mesh {
namespace {

using namespace testing;
using rpc::HandlerContext;
using rpc::ResponseSink;
using rpc::RpcErrorKind;
using rpc::StreamDone;
using rpc::StreamOutcome;

std::vector<uint8_t> request_of(uint32_t count, uint32_t size) {
  std::vector<uint8_t> b(8);
  le::put32(b.data(), count);
  le::put32(b.data() + 4, size);
  return b;
}

// Chunk i: its index, then filler up to a size that varies with i (or the
// asked size when it is not 0).
std::vector<uint8_t> chunk_of(uint32_t i, uint32_t size) {
  const uint32_t n = size ? size : 4 + (i * 2654435761u) % 3000;
  std::vector<uint8_t> c(std::max<uint32_t>(n, 4));
  le::put32(c.data(), i);
  for (size_t k = 4; k < c.size(); ++k) c[k] = uint8_t(i + k);
  return c;
}

// Pushes the asked chunks, waiting while the sink is full; then ends, or
// with an application error when the request asks for more than 1e6.
asio::awaitable<StreamOutcome> counted(HandlerContext& ctx, ResponseSink& sink) {
  if (ctx.body.size() != 8) co_return rpc::HandlerError{"want 8 bytes"};
  uint32_t count = le::u32(ctx.body.data());
  const uint32_t size = le::u32(ctx.body.data() + 4);
  const bool fail_after = count > 1'000'000;
  if (fail_after) count -= 1'000'000;
  for (uint32_t i = 0; i < count; ++i) {
    // Made once: a sink that is full refuses it many times over.
    const auto chunk = chunk_of(i, size);
    while (!sink.send(chunk)) {
      if (sink.is_closed() || ctx.state->is_cancelled()) co_return StreamDone{};
      co_await sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (fail_after) co_return rpc::HandlerAppError{0x8001, {'n', 'o'}};
  co_return StreamDone{};
}

struct StreamNodes {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> server, caller;
  std::optional<MeshRpc> s, c;

  explicit StreamNodes(const std::function<void(MeshConfig&)>& tune = {}) {
    auto config = test_config(psk);
    if (tune) tune(config);
    server = build(rt, config);
    caller = build(rt, config);
    pair_up(rt, caller, server);
    server->start(rt.runtime());
    caller->start(rt.runtime());
    s.emplace(server);
    c.emplace(caller);
  }
  ~StreamNodes() {
    rt.block_on(server->shutdown());
    rt.block_on(caller->shutdown());
  }
  ServeHandle serve(std::string service, rpc::StreamingHandler h) {
    auto made = rt.block_on([](const MeshRpc& r, std::string name, rpc::StreamingHandler handler)
                                -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve_streaming(std::move(name), std::move(handler));
    }(*s, std::move(service), std::move(h)));
    if (!made) throw std::runtime_error(made.error().message);
    return std::move(*made);
  }
  Result<RpcStream, rpc::RpcError> open(std::string service, std::vector<uint8_t> body, RpcCallOptions o = {}) {
    return rt.block_on(c->call_streaming(server->node_id(), std::move(service),
                                         std::make_shared<const std::vector<uint8_t>>(std::move(body)), std::move(o)));
  }
  StreamRead next(RpcStream& st) { return rt.block_on(st.next()); }
  ServeHandle serve_upload(std::string service, rpc::ClientStreamHandler h) {
    auto made = rt.block_on([](const MeshRpc& r, std::string name, rpc::ClientStreamHandler handler)
                                -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve_client_stream(std::move(name), std::move(handler));
    }(*s, std::move(service), std::move(h)));
    if (!made) throw std::runtime_error(made.error().message);
    return std::move(*made);
  }
  Result<ClientStreamCall, rpc::RpcError> upload(std::string service, RpcCallOptions o = {}) {
    return rt.block_on(c->call_client_stream(server->node_id(), std::move(service), std::move(o)));
  }
  std::shared_ptr<rpc::ServiceMetrics> metrics(std::string_view service) {
    return s->host()->metrics().get_or_create(service);
  }
  // Waits until the server has sent `n` chunks, then a moment more to see
  // that no further one follows.
  uint64_t emitted_settled(std::string_view service, uint64_t n) {
    auto m = metrics(service);
    EXPECT_TRUE(eventually([&] { return m->streaming_chunks_emitted_total.load() >= n; }, 10s));
    std::this_thread::sleep_for(150ms);
    return m->streaming_chunks_emitted_total.load();
  }
};

TEST(MeshRpcStream, ChunksArriveInOrderThenTheEnd) {
  StreamNodes m;
  auto handle = m.serve("feed", counted);
  auto st = m.open("feed", request_of(3, 0));
  ASSERT_TRUE(st) << st.error().message;
  uint32_t bytes = 0;
  // The poll step answers nothing until the first chunk is there.
  std::optional<StreamRead> polled;
  EXPECT_TRUE(eventually([&] { return (polled = st->try_next()).has_value(); }, 10s));
  ASSERT_TRUE(polled && *polled && **polled);
  EXPECT_EQ(***polled, chunk_of(0, 0));
  bytes += uint32_t((**polled)->size());
  for (uint32_t i = 1; i < 3; ++i) {
    auto got = m.next(*st);
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ(**got, chunk_of(i, 0));
    bytes += uint32_t((*got)->size());
  }
  auto end = m.next(*st);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(st->received_bytes(), bytes);
  end = m.next(*st);  // the end stays the end
  ASSERT_TRUE(end && !*end);
  auto polled_end = st->try_next();
  ASSERT_TRUE(polled_end && *polled_end && !**polled_end);
  st->close();
  EXPECT_EQ(m.c->host()->pending().size(), 0u);
  EXPECT_TRUE(eventually([&] { return handle.in_flight() == 0; }, 5s));
}

TEST(MeshRpcStream, TheWindowHoldsTheServerUntilTheCallerGrants) {
  StreamNodes m;
  auto handle = m.serve("feed", counted);
  RpcCallOptions o;
  o.stream_window_initial = 2;
  auto st = m.open("feed", request_of(20, 64), o);
  ASSERT_TRUE(st);
  EXPECT_EQ(m.emitted_settled("feed", 2), 2u);
  st->grant(1);
  EXPECT_EQ(m.emitted_settled("feed", 3), 3u);
  st->close();

  // Window 4: reading grants 2 after every second chunk.
  auto m4 = m.metrics("feed");
  const uint64_t base = m4->streaming_chunks_emitted_total.load();
  o.stream_window_initial = 4;
  auto st4 = m.open("feed", request_of(20, 64), o);
  ASSERT_TRUE(st4);
  EXPECT_EQ(m.emitted_settled("feed", base + 4), base + 4);
  ASSERT_TRUE(m.next(*st4));
  EXPECT_EQ(m.emitted_settled("feed", base + 4), base + 4);
  ASSERT_TRUE(m.next(*st4));
  EXPECT_EQ(m.emitted_settled("feed", base + 6), base + 6);
  for (uint32_t i = 2; i < 20; ++i) {
    auto got = m.next(*st4);
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ(**got, chunk_of(i, 64));
  }
  auto end = m.next(*st4);
  EXPECT_TRUE(end && !*end);

  // Window 0 fails before anything is sent or registered.
  o.stream_window_initial = 0;
  auto zero = m.open("feed", request_of(1, 0), o);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, RpcErrorKind::Codec);
  EXPECT_EQ(zero.error().detail, kStreamWindowZero);
  EXPECT_EQ(m.c->host()->pending().size(), 0u);  // st4 entry left with its end
}

TEST(MeshRpcStream, ErrorAndDeadlineTerminals) {
  StreamNodes m;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto handle = m.serve("feed", [ran](HandlerContext& ctx, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
    ran->fetch_add(1);
    co_return co_await counted(ctx, sink);
  });
  auto st = m.open("feed", request_of(1'000'002, 0));
  ASSERT_TRUE(st);
  for (uint32_t i = 0; i < 2; ++i) {
    auto got = m.next(*st);
    ASSERT_TRUE(got && *got);
  }
  auto failed = m.next(*st);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RpcErrorKind::ServerError);
  EXPECT_EQ(failed.error().status, 0x8001);

  RpcCallOptions o;
  o.deadline = std::chrono::steady_clock::now() - 1s;
  auto late = m.open("feed", request_of(3, 0), o);
  ASSERT_TRUE(late);
  auto timed = m.next(*late);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, RpcErrorKind::Timeout);
  EXPECT_EQ(ran->load(), 1);  // the late call's handler never ran
}

// A stream's terminal as the caller's error: status 3 the time-out, 5 the
// cancel (both without the reply's text), any other status the server's,
// with its text and every header of the terminal, in order.
TEST(MeshRpcStream, ATerminalBecomesTheCallersErrorWithItsHeaders) {
  rpc::RpcResponse refusal = rpc::RpcResponse::make(0x8002, "no");
  refusal.headers.push_back(rpc::Header{"x-reason", {'r', '1'}});
  refusal.headers.push_back(rpc::Header{"x-more", {}});
  const auto e = error_from_terminal(refusal, 7);
  EXPECT_EQ(e.kind, RpcErrorKind::ServerError);
  EXPECT_EQ(e.message, "server returned status 0x8002: no");
  using Kept = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
  EXPECT_EQ(e.reply_headers, (Kept{{"x-reason", {'r', '1'}}, {"x-more", {}}}));
  EXPECT_EQ(error_from_terminal(rpc::RpcResponse::make(3, "late"), 7).message, "timeout after 7ms");
  EXPECT_EQ(error_from_terminal(rpc::RpcResponse::make(5, "gone"), 7).kind, RpcErrorKind::Cancelled);
  EXPECT_EQ(error_from_terminal(rpc::RpcResponse{6, {}, {0xff, 0xfe}}, 7).message,
            "server returned status 0x0006: <2 bytes of non-utf8 body>");
}

TEST(MeshRpcStream, ClosingAStreamCancelsTheServersCall) {
  StreamNodes m;
  auto saw_cancel = std::make_shared<std::atomic<int>>(0);
  auto handle = m.serve("feed", [saw_cancel](HandlerContext& ctx, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
    sink.send({1});
    co_await ctx.state->cancelled();
    saw_cancel->fetch_add(1);
    co_return StreamDone{};
  });
  auto st = m.open("feed", {});
  ASSERT_TRUE(st);
  auto first = m.next(*st);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(handle.in_flight(), 1u);
  st->close();
  EXPECT_TRUE(eventually([&] { return saw_cancel->load() == 1 && handle.in_flight() == 0; }, 10s));
  EXPECT_EQ(m.c->host()->pending().size(), 0u);

  // A cancel token ends the caller's stream at once, with the local cancel.
  RpcCallOptions o;
  o.cancel_token = 77;
  auto st2 = m.open("feed", {}, o);
  ASSERT_TRUE(st2);
  ASSERT_TRUE(m.next(*st2));
  m.c->cancels().cancel(77);
  auto ended = m.next(*st2);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, RpcErrorKind::Cancelled);
  st2->close();
  EXPECT_TRUE(eventually([&] { return saw_cancel->load() == 2 && handle.in_flight() == 0; }, 10s));
}

// The server goes silent (shut down without a word to the caller): a wait
// with no deadline, a stream's read or an upload's answer, ends with a
// transport error (not the stream's end, nor the caller's cancel) once the
// caller's liveness table gives the server up; the session itself is still
// listed then, waiting for its eviction.
TEST(MeshRpcStream, AWaitOnAServerThatFallsSilentFailsWhenThePeerIsDeclaredFailed) {
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "client stream" : "server stream");
    StreamNodes m([](MeshConfig& c) {
      c.session_timeout = 200ms;
      c.heartbeat_interval = 20ms;
    });
    std::optional<ServeHandle> handle;
    std::optional<RpcStream> st;
    std::optional<ClientStreamCall> up;
    if (upload) {
      handle = m.serve_upload("feed", [](HandlerContext& ctx, rpc::RequestStream&) -> asio::awaitable<rpc::HandlerOutcome> {
        co_await ctx.state->cancelled();
        co_return rpc::HandlerError{"cancelled"};
      });
      auto call = m.upload("feed");
      ASSERT_TRUE(call) << call.error().message;
      ASSERT_TRUE(m.rt.block_on(call->send({1})));
      up.emplace(std::move(*call));
      ASSERT_TRUE(eventually([&] { return handle->in_flight() == 1; }));
    } else {
      handle = m.serve("feed", [](HandlerContext& ctx, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
        sink.send({1});
        co_await ctx.state->cancelled();
        co_return StreamDone{};
      });
      auto opened = m.open("feed", {});
      ASSERT_TRUE(opened) << opened.error().message;
      st.emplace(std::move(*opened));
      auto first = m.next(*st);
      ASSERT_TRUE(first && *first);
    }
    m.rt.block_on(m.server->shutdown());
    std::optional<rpc::RpcError> error;
    if (upload) {
      auto ended = m.rt.block_on(with_timeout(up->finish(), 30s));
      ASSERT_TRUE(ended) << "the answer's wait outlived the peer's failure";
      ASSERT_FALSE(*ended);
      error = ended->error();
    } else {
      auto ended = m.rt.block_on(with_timeout(st->next(), 30s));
      ASSERT_TRUE(ended) << "the read outlived the peer's failure";
      ASSERT_FALSE(*ended);
      error = ended->error();
    }
    EXPECT_EQ(error->kind, RpcErrorKind::Transport) << error->message;
    EXPECT_EQ(error->message, "transport: rpc client pending sender dropped (no response will arrive)");
    EXPECT_TRUE(m.caller->sessions().session_id_of(m.server->node_id()));
    EXPECT_EQ(m.c->host()->pending().size(), 0u);
  }
}

// A stream of 100 chunks on "feed" with a window of one, once its first
// chunk has left: the server's pump then waits for the caller's credit.
std::optional<RpcStream> open_held_stream(StreamNodes& m) {
  RpcCallOptions o;
  o.stream_window_initial = 1;
  auto st = m.open("feed", request_of(100, 16), o);
  if (!st) return std::nullopt;
  m.emitted_settled("feed", 1);
  return std::move(*st);
}

// A caller that went away for good grants no more credit: once its session
// is gone (here evicted, thirty silent session timeouts after it stopped),
// the server's call ends instead of waiting for that credit for ever.
TEST(MeshRpcStream, AWindowedStreamWhoseCallerIsGoneEndsWithItsSession) {
  StreamNodes m([](MeshConfig& c) {
    c.session_timeout = 100ms;
    c.heartbeat_interval = 20ms;
  });
  auto handle = m.serve("feed", counted);
  auto st = open_held_stream(m);
  ASSERT_TRUE(st);
  ASSERT_EQ(handle.in_flight(), 1u);
  m.rt.block_on(m.caller->shutdown());
  EXPECT_TRUE(eventually([&] { return !m.server->sessions().session_id_of(m.caller->node_id()); },
                         std::chrono::milliseconds(20000)));
  EXPECT_TRUE(eventually([&] { return handle.in_flight() == 0; })) << "the call outlived its caller's session";
}

TEST(MeshRpcStream, WithdrawingTheServiceEndsItsStreams) {
  StreamNodes m;
  auto handle = m.serve("feed", counted);
  auto st = open_held_stream(m);
  ASSERT_TRUE(st);
  handle.close();
  std::vector<std::vector<uint8_t>> chunks;
  for (;;) {
    auto got = m.next(*st);
    if (!got) {
      EXPECT_EQ(got.error().kind, RpcErrorKind::ServerError);
      EXPECT_EQ(got.error().detail, rpc::kServiceWithdrawn);
      break;
    }
    ASSERT_TRUE(*got) << "ended normally after withdrawal";
    chunks.push_back(std::move(**got));
  }
  EXPECT_LE(chunks.size(), 2u);
}

// Streams whose REQUESTs wait in the queue when the service closes (its
// tasks run on a runtime the test holds) start after the close and run to
// their end: the close ends only the streams already running.
TEST(MeshRpcStream, StreamsQueuedWhenTheServiceClosesRunToTheirEnd) {
  StreamNodes m;
  TestRuntime serving(1, "serving");
  auto handle = m.s->serve_streaming("feed", counted, &serving.runtime());
  ASSERT_TRUE(handle) << handle.error().message;
  auto warm = m.open("feed", request_of(1, 0));
  ASSERT_TRUE(warm) << warm.error().message;
  ASSERT_TRUE(m.next(*warm) && m.next(*warm));

  rpc::testing::HeldWorker held(serving);
  std::vector<RpcStream> queued;
  for (uint32_t count : {3u, 5u}) {
    auto st = m.open("feed", request_of(count, 0));
    ASSERT_TRUE(st) << st.error().message;
    queued.push_back(std::move(*st));
  }
  // The first went straight to the waiting request loop.
  ASSERT_TRUE(eventually([&] { return handle->queued() == 1; }));
  handle->close();
  held.release();

  for (size_t k = 0; k < queued.size(); ++k) {
    const uint32_t count = k == 0 ? 3 : 5;
    for (uint32_t i = 0; i < count; ++i) {
      auto got = m.next(queued[k]);
      ASSERT_TRUE(got) << k << "/" << i << ": " << got.error().message;
      ASSERT_TRUE(*got) << k << "/" << i;
      EXPECT_EQ(**got, chunk_of(i, 0)) << k << "/" << i;
    }
    auto end = m.next(queued[k]);
    ASSERT_TRUE(end) << k << ": " << end.error().message;
    EXPECT_FALSE(*end) << k;
  }
  EXPECT_EQ(m.metrics("feed")->capability_denied_total.load(), 0u);
}

// Reads every item; answers their count and a digest of their bytes in order.
asio::awaitable<rpc::HandlerOutcome> summed(HandlerContext&, rpc::RequestStream& stream) {
  uint64_t n = 0, digest = 0;
  while (auto item = co_await stream.next()) {
    ++n;
    for (uint8_t b : *item) digest = digest * 131 + b;
    digest = digest * 7 + item->size();
  }
  std::vector<uint8_t> out(16);
  le::put64(out.data(), n);
  le::put64(out.data() + 8, digest);
  co_return rpc::RpcResponse{0, {}, out};
}

std::vector<uint8_t> summary_of(uint32_t count) {
  uint64_t digest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    auto item = chunk_of(i, 0);
    for (uint8_t b : item) digest = digest * 131 + b;
    digest = digest * 7 + item.size();
  }
  std::vector<uint8_t> out(16);
  le::put64(out.data(), count);
  le::put64(out.data() + 8, digest);
  return out;
}

TEST(MeshRpcClientStream, ItemsArriveInOrderAndTheAnswerComesOnce) {
  StreamNodes m;
  auto handle = m.serve_upload("sum", summed);
  auto call = m.upload("sum");
  ASSERT_TRUE(call) << call.error().message;
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(m.rt.block_on(call->send(chunk_of(i, 0))));
  auto answer = m.rt.block_on(call->finish());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, summary_of(4));
  auto twice = m.rt.block_on(call->finish());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().detail, kFinishTwice);
  auto late = m.rt.block_on(call->send({1}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().detail, kSendAfterFinish);

  // Nothing sent at all: one REQUEST that ends the upload, zero items.
  auto empty = m.upload("sum");
  ASSERT_TRUE(empty);
  answer = m.rt.block_on(empty->finish());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, summary_of(0));

  // A window of 0 fails before anything exists.
  RpcCallOptions o;
  o.request_window_initial = 0;
  auto zero = m.upload("sum", o);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().detail, kRequestWindowZero);
  EXPECT_EQ(m.c->host()->pending().size(), 0u);
  EXPECT_TRUE(eventually([&] { return handle.in_flight() == 0; }, 5s));
}

// An upload whose caller went away for good sends no more items and no
// CANCEL: once its session is gone, the server's call ends, and its handler's
// stream with it, instead of waiting for them for ever.
TEST(MeshRpcClientStream, AnUploadWhoseCallerIsGoneEndsWithItsSession) {
  StreamNodes m([](MeshConfig& c) {
    c.session_timeout = 100ms;
    c.heartbeat_interval = 20ms;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto handle = m.serve_upload("sum", [ended](HandlerContext& ctx, rpc::RequestStream& s)
                                          -> asio::awaitable<rpc::HandlerOutcome> {
    auto out = co_await summed(ctx, s);
    ended->store(true);
    co_return out;
  });
  auto call = m.upload("sum");
  ASSERT_TRUE(call) << call.error().message;
  ASSERT_TRUE(m.rt.block_on(call->send(chunk_of(0, 0))));
  ASSERT_TRUE(eventually([&] { return handle.in_flight() == 1; }));
  m.rt.block_on(m.caller->shutdown());
  EXPECT_TRUE(eventually([&] { return !m.server->sessions().session_id_of(m.caller->node_id()); },
                         std::chrono::milliseconds(20000)));
  EXPECT_TRUE(eventually([&] { return handle.in_flight() == 0 && ended->load(); }))
      << "the upload outlived its caller's session";
}

TEST(MeshRpcClientStream, UploadCreditHoldsTheCallerUntilTheServerTakesItems) {
  StreamNodes m;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto handle = m.serve_upload("sum", [release](HandlerContext& ctx, rpc::RequestStream& s)
                                          -> asio::awaitable<rpc::HandlerOutcome> {
    while (!release->load()) co_await sleep_for(std::chrono::milliseconds(5));
    co_return co_await summed(ctx, s);
  });
  RpcCallOptions o;
  o.request_window_initial = 2;
  auto call = m.upload("sum", o);
  ASSERT_TRUE(call);
  ASSERT_TRUE(m.rt.block_on(call->send(chunk_of(0, 0))));
  ASSERT_TRUE(m.rt.block_on(call->send(chunk_of(1, 0))));
  // The third waits for a grant, which comes once the handler reads.
  auto third = std::async(std::launch::async, [&] { return m.rt.block_on(call->send(chunk_of(2, 0))); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  release->store(true);
  ASSERT_TRUE(third.get());
  for (uint32_t i = 3; i < 50; ++i) ASSERT_TRUE(m.rt.block_on(call->send(chunk_of(i, 0))));
  auto answer = m.rt.block_on(call->finish());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, summary_of(50));
}

// With a window of one, an item that could not go out must hand its credit
// back, or the call has nothing left to send the next item with.
TEST(MeshRpcClientStream, AFailedFirstSendGivesItsCreditBack) {
  StreamNodes m;
  auto handle = m.serve_upload("sum", summed);
  RpcCallOptions o;
  o.request_window_initial = 1;
  auto call = m.upload("sum", o);
  ASSERT_TRUE(call);
  // Too large for one event: refused before anything leaves.
  auto refused = m.rt.block_on(call->send(std::vector<uint8_t>(64 * 1024, 7)));
  ASSERT_FALSE(refused);
  auto next = std::async(std::launch::async, [&] { return m.rt.block_on(call->send(chunk_of(0, 0))); });
  const bool went = next.wait_for(10s) == std::future_status::ready;
  if (!went) call->close();  // lets the waiting send go before the test ends
  auto sent = next.get();
  ASSERT_TRUE(went) << "the refused item kept the only credit";
  ASSERT_TRUE(sent) << sent.error().message;
  auto answer = m.rt.block_on(call->finish());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, summary_of(1));
}

// The observer's counts of a client-streaming call: every item whose credit
// was taken counts, sent or not, and the terminal's body counts whatever
// its status.
TEST(MeshRpcClientStream, TheObserverCountsEveryItemTakenAndTheTerminalsBody) {
  StreamNodes m;
  std::mutex mu;
  std::vector<rpc::RpcCallEvent> events;
  m.c->set_observer(std::make_shared<rpc::QueuedCallObserver>(m.rt.runtime(), [&](const rpc::RpcCallEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }));
  auto handle = m.serve_upload("refuse", [](HandlerContext&, rpc::RequestStream& s)
                                             -> asio::awaitable<rpc::HandlerOutcome> {
    while (co_await s.next()) {
    }
    co_return rpc::HandlerAppError{0x8001, std::vector<uint8_t>(16, 'r')};
  });
  RpcCallOptions o;
  o.request_window_initial = 4;
  auto call = m.upload("refuse", o);
  ASSERT_TRUE(call);
  // Too large for one event: refused before it leaves, counted all the same.
  ASSERT_FALSE(m.rt.block_on(call->send(std::vector<uint8_t>(64 * 1024, 7))));
  ASSERT_TRUE(m.rt.block_on(call->send({1, 2, 3})));
  auto answer = m.rt.block_on(call->finish());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, RpcErrorKind::ServerError);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return events.size() == 1;
      },
      5s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(events[0].status, rpc::CallStatusKind::Error);
  EXPECT_EQ(events[0].request_bytes, 64u * 1024 + 3);
  EXPECT_EQ(events[0].response_bytes, 16u);
}

// Both counts of a streaming call are 32-bit and wrap, as the event's
// fields do: past 2^32 - 1 they go on from 0 instead of sticking there.
TEST(MeshRpcClientStream, TheObserversByteCountsWrapAtTwoToTheThirtyTwo) {
  StreamNodes m;
  std::mutex mu;
  std::vector<rpc::RpcCallEvent> events;
  m.c->set_observer(std::make_shared<rpc::QueuedCallObserver>(m.rt.runtime(), [&](const rpc::RpcCallEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }));
  {
    StreamCallRecord record(m.c->host(), m.server->node_id(), "wrap", 0);
    record.add_request_bytes(UINT32_MAX);
    record.add_request_bytes(5);
    record.add_response_bytes(UINT32_MAX - 1);
    record.add_response_bytes(3);
    record.finish_ok();
  }
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return events.size() == 1;
      },
      5s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(events[0].method, "wrap");
  EXPECT_EQ(events[0].request_bytes, 4u);
  EXPECT_EQ(events[0].response_bytes, 1u);
}

TEST(MeshRpcClientStream, ClosingAStartedCallCancelsItAndAnUnstartedOneSendsNothing) {
  StreamNodes m;
  auto saw_cancel = std::make_shared<std::atomic<int>>(0);
  auto handle = m.serve_upload("hold", [saw_cancel](HandlerContext& ctx, rpc::RequestStream& s)
                                           -> asio::awaitable<rpc::HandlerOutcome> {
    while (co_await s.next()) {
    }
    if (ctx.state->is_cancelled()) saw_cancel->fetch_add(1);
    co_return rpc::RpcResponse{};
  });
  auto never = m.upload("hold");
  ASSERT_TRUE(never);
  never->close();
  auto started = m.upload("hold");
  ASSERT_TRUE(started);
  ASSERT_TRUE(m.rt.block_on(started->send({1, 2, 3})));
  EXPECT_TRUE(eventually([&] { return handle.in_flight() == 1; }, 5s));
  started->close();
  EXPECT_TRUE(eventually([&] { return saw_cancel->load() == 1 && handle.in_flight() == 0; }, 10s));
  EXPECT_EQ(m.metrics("hold")->handler_invocations_total.load(), 1u);
  EXPECT_EQ(m.c->host()->pending().size(), 0u);
}

// Two calls sent their first item while the service's tasks, on
// `serving`, were held: the first REQUEST waits in the request loop, the
// second in its queue, when the service closes; then `serving` goes on.
// Each call has 20 s to end. Empty when a call could not be opened.
template <class Open>
auto started_across_a_close(TestRuntime& rt, TestRuntime& serving, ServeHandle& handle, Open open) {
  using Call = std::remove_reference_t<decltype(*open(RpcCallOptions{}))>;
  std::vector<Call> queued;
  rpc::testing::HeldWorker held(serving);
  RpcCallOptions o;
  o.deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < 2; ++i) {
    auto call = open(o);
    if (!call || !rt.block_on(call->send(chunk_of(0, 0)))) {
      ADD_FAILURE() << "call " << i << " did not start";
      return std::vector<Call>{};
    }
    queued.push_back(std::move(*call));
  }
  EXPECT_TRUE(eventually([&] { return handle.queued() == 1; }));
  handle.close();
  held.release();
  return queued;
}

// Uploads whose REQUESTs wait in the queue when the service closes start
// after the close; the items their callers send next go to the withdrawn
// service, so they end as the uploads in flight at the close do.
TEST(MeshRpcClientStream, UploadsQueuedWhenTheServiceClosesEndAsWithdrawn) {
  StreamNodes m;
  TestRuntime serving(1, "serving");
  auto handle = m.s->serve_client_stream("sum", summed, &serving.runtime());
  ASSERT_TRUE(handle) << handle.error().message;
  auto warm = m.upload("sum");
  ASSERT_TRUE(warm) << warm.error().message;
  ASSERT_TRUE(m.rt.block_on(warm->finish()));

  auto queued = started_across_a_close(m.rt, serving, *handle,
                                       [&](const RpcCallOptions& o) { return m.upload("sum", o); });
  ASSERT_EQ(queued.size(), 2u);
  for (auto& call : queued) {
    (void)m.rt.block_on(call.send(chunk_of(1, 0)));
    auto answer = m.rt.block_on(call.finish());
    ASSERT_FALSE(answer) << "answered as if the upload were whole";
    EXPECT_EQ(answer.error().kind, RpcErrorKind::ServerError) << answer.error().message;
    EXPECT_EQ(answer.error().detail, rpc::kServiceWithdrawn);
  }
}

TEST(MeshRpcClientStream, AWindowedRequestWhoseOriginIsNotItsPeersGetsNoAnswerAndIsCounted) {
  StreamNodes m;
  auto handle = m.serve_upload("sum", summed);
  auto host = m.c->host();
  std::vector<uint8_t> frame;
  rpc::encode_frame_prefix(frame, rpc::FrameKind::Request, host->local_origin() ^ 1, 9,
                           wire::channel_hash("sum.requests"));
  rpc::RpcRequestEnvelope env;
  env.service = "sum";
  env.flags = rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST;
  env.headers.push_back(rpc::Header{std::string(rpc::kRequestWindowHeader), {'4'}});
  env.encode(frame);
  auto sent = m.rt.block_on(host->send_event(m.server->node_id(), std::nullopt, frame));
  ASSERT_TRUE(sent && *sent == rpc::SendOutcome::Sent);
  auto metrics = m.metrics("sum");
  EXPECT_TRUE(eventually([&] { return metrics->origin_mismatch_total.load() == 1; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(metrics->handler_invocations_total.load(), 0u);
  EXPECT_EQ(handle.in_flight(), 0u);
}

asio::awaitable<StreamOutcome> echo_items(HandlerContext&, rpc::RequestStream& requests, ResponseSink& sink) {
  while (auto item = co_await requests.next()) {
    while (!sink.send(*item)) {
      if (sink.is_closed()) co_return StreamDone{};
      co_await sleep_for(std::chrono::milliseconds(1));
    }
  }
  co_return StreamDone{};
}

Result<ServeHandle, rpc::ServeError> serve_echo(TestRuntime& rt, const MeshRpc& r) {
  return rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return r.serve_duplex("echo", echo_items);
  }(r));
}

Result<ServeHandle, rpc::ServeError> serve_sum(TestRuntime& rt, const MeshRpc& r) {
  return rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return r.serve_client_stream("sum", summed);
  }(r));
}

// Sends `count` items from a thread of its own while the caller reads the
// echoes; true when every echo came back once, in order, then the end.
::testing::AssertionResult echo_round(TestRuntime& rt, DuplexCall& call, uint32_t count) {
  std::thread sender([&] {
    for (uint32_t i = 0; i < count; ++i)
      if (!rt.block_on(call.send(chunk_of(i, 0)))) return;
    (void)rt.block_on(call.finish_sending());
  });
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (uint32_t i = 0; i < count && result; ++i) {
    auto got = rt.block_on(call.next());
    if (!got) {
      result = ::testing::AssertionFailure() << i << ": " << got.error().message;
    } else if (!*got) {
      result = ::testing::AssertionFailure() << "ended early at " << i;
    } else if (**got != chunk_of(i, 0)) {
      result = ::testing::AssertionFailure() << "wrong chunk at " << i;
    }
  }
  if (result) {
    auto end = rt.block_on(call.next());
    if (!end || *end) result = ::testing::AssertionFailure() << "no end after the last chunk";
  }
  if (!result) call.close();  // frees a sender waiting for credit
  sender.join();
  return result;
}

// A duplex or client-streaming serve starts the pump that sends its upload
// grants; one that fails (the name is served already) leaves none behind.
// A running pump holds the node's RPC host, so the host's holders show it.
TEST(MeshRpcDuplex, AFailedServeLeavesNoGrantPumpRunning) {
  StreamNodes m;
  auto first = serve_echo(m.rt, *m.s);
  ASSERT_TRUE(first);
  const auto host = m.s->host();
  const long held = host.use_count();
  for (int i = 0; i < 3; ++i) {
    auto twice = serve_echo(m.rt, *m.s);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, rpc::ServeErrorKind::AlreadyServing);
    auto upload = m.rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve_client_stream("echo", summed);
    }(*m.s));
    ASSERT_FALSE(upload);
    EXPECT_EQ(upload.error().kind, rpc::ServeErrorKind::AlreadyServing);
  }
  EXPECT_TRUE(eventually([&] { return host.use_count() == held; }, 10s)) << host.use_count() << " vs " << held;
  // The served one still works.
  auto opened = m.rt.block_on(m.c->call_duplex(m.server->node_id(), "echo", {}));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(echo_round(m.rt, *opened, 3));
}

// As for uploads: a duplex call whose REQUEST waits in the queue when the
// service closes starts after the close, its caller's next items go to the
// withdrawn service, and it ends as the calls in flight at the close do.
TEST(MeshRpcDuplex, CallsQueuedWhenTheServiceClosesEndAsWithdrawn) {
  StreamNodes m;
  TestRuntime serving(1, "serving");
  auto handle = m.s->serve_duplex("echo", echo_items, &serving.runtime());
  ASSERT_TRUE(handle) << handle.error().message;
  auto warm = m.rt.block_on(m.c->call_duplex(m.server->node_id(), "echo"));
  ASSERT_TRUE(warm) << warm.error().message;
  ASSERT_TRUE(echo_round(m.rt, *warm, 1));

  auto queued = started_across_a_close(m.rt, serving, *handle, [&](const RpcCallOptions& o) {
    return m.rt.block_on(m.c->call_duplex(m.server->node_id(), "echo", o));
  });
  ASSERT_EQ(queued.size(), 2u);
  for (auto& call : queued) {
    (void)m.rt.block_on(call.send(chunk_of(1, 0)));
    (void)m.rt.block_on(call.finish_sending());
    for (;;) {
      auto got = m.rt.block_on(call.next());
      if (got) {
        ASSERT_TRUE(*got) << "ended as if the upload were whole";
        continue;  // the echo of what arrived before the close
      }
      EXPECT_EQ(got.error().kind, RpcErrorKind::ServerError) << got.error().message;
      EXPECT_EQ(got.error().detail, rpc::kServiceWithdrawn);
      break;
    }
  }
}

TEST(MeshRpcDuplex, EchoesEveryItemThenEnds) {
  StreamNodes m;
  auto handle = serve_echo(m.rt, *m.s);
  ASSERT_TRUE(handle);
  RpcCallOptions o;
  o.request_window_initial = 2;
  o.stream_window_initial = 2;
  auto call = m.rt.block_on(m.c->call_duplex(m.server->node_id(), "echo", o));
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_TRUE(echo_round(m.rt, *call, 5));
  auto again = m.rt.block_on(call->finish_sending());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail, kFinishSendingTwice);
  auto late = m.rt.block_on(call->send({1}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().detail, kSendAfterFinishSending);
  call->close();

  // Windows of 0 are refused, the request window's text first.
  o.request_window_initial = 0;
  o.stream_window_initial = 0;
  auto zero = m.rt.block_on(m.c->call_duplex(m.server->node_id(), "echo", o));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().detail, kRequestWindowZero);

  // A call never started reaches no handler; a started one closed early is
  // cancelled on the server.
  auto idle = m.rt.block_on(m.c->call_duplex(m.server->node_id(), "echo"));
  ASSERT_TRUE(idle);
  idle->close();
  auto open = m.rt.block_on(m.c->call_duplex(m.server->node_id(), "echo"));
  ASSERT_TRUE(open);
  ASSERT_TRUE(m.rt.block_on(open->send({7})));
  auto echoed = m.rt.block_on(open->next());
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ(handle->in_flight(), 1u);
  open->close();
  EXPECT_TRUE(eventually([&] { return handle->in_flight() == 0; }, 10s));
  EXPECT_EQ(m.metrics("echo")->handler_invocations_total.load(), 2u);
  EXPECT_EQ(m.c->host()->pending().size(), 0u);
}

using Gathered = Result<std::vector<uint8_t>, rpc::RpcError>;

// One call of each streaming shape, from opening to its end: what came back
// (the chunks one after another, or the answer), or the error it ended with.
template <class Stream>
asio::awaitable<Gathered> read_to_end(Stream& st) {
  std::vector<uint8_t> all;
  for (;;) {
    auto got = co_await st.next();
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) co_return all;
    all.insert(all.end(), (*got)->begin(), (*got)->end());
  }
}

asio::awaitable<Gathered> streamed(const MeshRpc& c, uint64_t target, std::string service) {
  auto body = std::make_shared<const std::vector<uint8_t>>(request_of(2, 4));
  auto st = co_await c.call_streaming(target, std::move(service), std::move(body));
  if (!st) co_return fail(std::move(st.error()));
  co_return co_await read_to_end(*st);
}

asio::awaitable<Gathered> uploaded(const MeshRpc& c, uint64_t target, std::string service) {
  auto call = co_await c.call_client_stream(target, std::move(service));
  if (!call) co_return fail(std::move(call.error()));
  auto item = chunk_of(0, 0);
  if (auto sent = co_await call->send(std::move(item)); !sent) co_return fail(std::move(sent.error()));
  auto answer = co_await call->finish();
  if (!answer) co_return fail(std::move(answer.error()));
  co_return std::move(answer->body);
}

asio::awaitable<Gathered> echoed(const MeshRpc& c, uint64_t target, std::string service) {
  auto call = co_await c.call_duplex(target, std::move(service));
  if (!call) co_return fail(std::move(call.error()));
  auto item = chunk_of(0, 0);
  if (auto sent = co_await call->send(std::move(item)); !sent) co_return fail(std::move(sent.error()));
  if (auto done = co_await call->finish_sending(); !done) co_return fail(std::move(done.error()));
  co_return co_await read_to_end(*call);
}

// A call of each streaming shape that reaches a withdrawn service ends with
// the refusal of the service's gate, though it has no deadline; nothing of
// it reaches the server's poll; served again, the service answers.
TEST(MeshRpcStream, EveryShapeOfCallToAWithdrawnServiceIsRefused) {
  StreamNodes m;
  struct Case {
    std::string service;
    std::function<Result<ServeHandle, rpc::ServeError>(const MeshRpc&)> serve;
    std::function<asio::awaitable<Gathered>(const MeshRpc&, uint64_t, std::string)> call;
  };
  const std::vector<Case> cases{
      {"feed", [](const MeshRpc& r) { return r.serve_streaming("feed", counted); }, streamed},
      {"sum", [](const MeshRpc& r) { return r.serve_client_stream("sum", summed); }, uploaded},
      {"echo", [](const MeshRpc& r) { return r.serve_duplex("echo", echo_items); }, echoed},
  };
  auto serve = [&](const Case& c) {
    return m.rt.block_on([](const MeshRpc& r, const Case& c) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return c.serve(r);
    }(*m.s, c));
  };
  auto call = [&](const Case& c) -> Gathered {
    auto pending = m.rt.spawn(c.call(*m.c, m.server->node_id(), c.service));
    if (pending.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << c.service << ": the call still waits";
      return fail(rpc::RpcError::cancelled());
    }
    return pending.get();
  };
  for (const Case& c : cases) {
    auto handle = serve(c);
    ASSERT_TRUE(handle) << c.service << ": " << handle.error().message;
    auto warm = call(c);
    ASSERT_TRUE(warm) << c.service << ": " << warm.error().message;
    handle->close();

    auto refused = call(c);
    ASSERT_FALSE(refused) << c.service;
    EXPECT_EQ(refused.error().kind, RpcErrorKind::ServerError) << c.service << ": " << refused.error().message;
    EXPECT_EQ(refused.error().status, rpc::status::kCapabilityDenied) << c.service;
    EXPECT_EQ(refused.error().detail, "callee-side capability-auth gate denied orvrpc:" + c.service);
    EXPECT_EQ(m.metrics(c.service)->capability_denied_total.load(), 1u) << c.service;
    EXPECT_EQ(m.c->host()->pending().size(), 0u) << c.service;

    auto back = serve(c);
    ASSERT_TRUE(back) << c.service << ": " << back.error().message;
    auto answered = call(c);
    ASSERT_TRUE(answered) << c.service << ": " << answered.error().message;
    EXPECT_EQ(*answered, *warm) << c.service;
  }
  for (uint16_t i = 0; i < m.server->receive().shard_queues().shards(); ++i) EXPECT_EQ(m.server->receive().shard_queues().queued(i), 0u);
}

// Frames the caller has sent on `service`'s request channel (REQUESTs,
// chunks, grants and CANCELs all go there), read once they have settled.
struct RequestFrames {
  StreamNodes& m;
  uint64_t stream_id;
  RequestFrames(StreamNodes& nodes, std::string_view service) : m(nodes) {
    auto channels = m.c->host()->channel_cache().get(service);
    if (!channels) throw std::runtime_error(channels.error());
    stream_id = publish_stream_id((*channels)->request.hash());
  }
  uint64_t now() const {
    auto st = m.caller->streams().stream_stats(m.server->node_id(), stream_id);
    return st ? st->tx_seq : 0;
  }
  // Waits for `n` frames, then a moment more to see that no further one follows.
  uint64_t settled(uint64_t n) const {
    EXPECT_TRUE(eventually([&] { return now() >= n; }, 10s));
    std::this_thread::sleep_for(200ms);
    return now();
  }
};

// An unfinished stream closed, closed again and dropped tells the server
// once; so does one dropped unclosed. A duplex the server has ended, and a
// client-streaming call never started, send nothing.
TEST(MeshRpcStream, EachEndedCallSendsAtMostOneCancel) {
  StreamNodes m;
  auto handle = m.serve("hold", [](HandlerContext& ctx, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
    sink.send({1});
    co_await ctx.state->cancelled();
    co_return StreamDone{};
  });
  {
    auto st = m.open("hold", {});
    ASSERT_TRUE(st);
    RequestFrames frames(m, "hold");
    ASSERT_TRUE(m.next(*st));
    const uint64_t before = frames.settled(1);  // the REQUEST
    st->close();
    st->close();
    EXPECT_EQ(frames.settled(before + 1), before + 1);
    EXPECT_TRUE(eventually([&] { return handle.in_flight() == 0; }, 10s));
    {
      auto dropped = m.open("hold", {});
      ASSERT_TRUE(dropped);
      ASSERT_TRUE(m.next(*dropped));
    }
    EXPECT_EQ(frames.settled(before + 3), before + 3);  // its REQUEST and one CANCEL
    EXPECT_TRUE(eventually([&] { return handle.in_flight() == 0; }, 10s));
  }

  auto echo = serve_echo(m.rt, *m.s);
  ASSERT_TRUE(echo);
  {
    auto call = m.rt.block_on(m.c->call_duplex(m.server->node_id(), "echo"));
    ASSERT_TRUE(call);
    EXPECT_TRUE(echo_round(m.rt, *call, 5));  // the server's end read
    RequestFrames frames(m, "echo");
    const uint64_t sent = frames.settled(6);  // five items and the end
    call->close();
    EXPECT_EQ(frames.settled(sent), sent);
  }

  auto upload = m.serve_upload("gather", [](HandlerContext&, rpc::RequestStream& s)
                                             -> asio::awaitable<rpc::HandlerOutcome> {
    while (co_await s.next()) {
    }
    co_return rpc::RpcResponse{};
  });
  {
    auto never = m.upload("gather");
    ASSERT_TRUE(never);
    RequestFrames frames(m, "gather");
    never->close();
    EXPECT_EQ(frames.settled(0), 0u);
    auto started = m.upload("gather");
    ASSERT_TRUE(started);
    ASSERT_TRUE(m.rt.block_on(started->send({1})));
    started->close();
    EXPECT_EQ(frames.settled(2), 2u);  // the REQUEST and one CANCEL
  }
}

// The server reaches the caller through a relay that loses, repeats and
// reorders packets; the caller's grants cross it too.
TEST(MeshRpcStreamLossy, TenThousandChunksEachWayArriveOnceAndInOrder) {
  TestRuntime rt;
  auto pair = proxied_pair(rt, std::chrono::seconds(60));
  auto& server = pair.server;
  auto& caller = pair.caller;
  auto& proxy = *pair.proxy;
  {
    MeshRpc s(server), k(caller);
    auto handle = rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve_streaming("feed", counted);
    }(s));
    ASSERT_TRUE(handle);
    auto up = serve_sum(rt, s);
    ASSERT_TRUE(up);
    auto echo = serve_echo(rt, s);
    ASSERT_TRUE(echo);
    // Each service's reply subscription is made while the path is clean.
    auto body = [](uint32_t n) { return std::make_shared<const std::vector<uint8_t>>(request_of(n, 0)); };
    auto warm = rt.block_on(k.call_streaming(server->node_id(), "feed", body(1)));
    ASSERT_TRUE(warm) << warm.error().message;
    ASSERT_TRUE(rt.block_on(warm->next()));
    warm->close();
    auto warm_up = rt.block_on(k.call_client_stream(server->node_id(), "sum"));
    ASSERT_TRUE(warm_up) << warm_up.error().message;
    ASSERT_TRUE(rt.block_on(warm_up->send(chunk_of(0, 0))));
    ASSERT_TRUE(rt.block_on(warm_up->finish()));
    {
      auto warm_echo = rt.block_on(k.call_duplex(server->node_id(), "echo"));
      ASSERT_TRUE(warm_echo) << warm_echo.error().message;
      EXPECT_TRUE(echo_round(rt, *warm_echo, 1));
    }
    proxy.set_plan(lossy_plan(31));
    RpcCallOptions o;
    o.stream_window_initial = 16;
    auto st = rt.block_on(k.call_streaming(server->node_id(), "feed", body(10'000), o));
    ASSERT_TRUE(st) << st.error().message;
    for (uint32_t i = 0; i < 10'000; ++i) {
      auto got = rt.block_on(st->next());
      ASSERT_TRUE(got) << i << ": " << got.error().message;
      ASSERT_TRUE(*got) << "ended early at " << i;
      ASSERT_EQ(**got, chunk_of(i, 0)) << i;
    }
    auto end = rt.block_on(st->next());
    ASSERT_TRUE(end && !*end);

    // The same the other way: items up, grants down, both across the relay.
    RpcCallOptions uo;
    uo.request_window_initial = 8;
    auto call = rt.block_on(k.call_client_stream(server->node_id(), "sum", uo));
    ASSERT_TRUE(call) << call.error().message;
    for (uint32_t i = 0; i < 10'000; ++i) {
      auto sent = rt.block_on(call->send(chunk_of(i, 0)));
      ASSERT_TRUE(sent) << i << ": " << sent.error().message;
    }
    auto answer = rt.block_on(call->finish());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, summary_of(10'000));

    // Duplex with both windows.
    RpcCallOptions d;
    d.request_window_initial = 8;
    d.stream_window_initial = 16;
    auto duplex = rt.block_on(k.call_duplex(server->node_id(), "echo", d));
    ASSERT_TRUE(duplex) << duplex.error().message;
    EXPECT_TRUE(echo_round(rt, *duplex, 2'000));
  }
  rt.block_on(server->shutdown());
  rt.block_on(caller->shutdown());
}

// The proxy passes everything until the flag is set, and nothing while it is.
std::shared_ptr<std::atomic<bool>> drops_while_set(LossyProxy& proxy) {
  auto dropping = std::make_shared<std::atomic<bool>>(false);
  proxy.set_plan([dropping](uint64_t, std::vector<uint8_t> d) {
    if (dropping->load()) return std::vector<std::vector<uint8_t>>{};
    return std::vector<std::vector<uint8_t>>{std::move(d)};
  });
  return dropping;
}

// What `caller` gave up of the packets it sent `server` on `service`'s
// request stream.
uint64_t requests_given_up(MeshNode& caller, uint64_t server, const char* service) {
  const uint64_t id = publish_stream_id(wire::ChannelName::parse(rpc::request_channel_name(service))->hash());
  auto st = caller.streams().stream_stats(server, id);
  return st ? st->tx_given_up : 0;
}

// One whole upload on "sum": the request stream exists, its first packets
// acknowledged.
void warm_up_sum(TestRuntime& rt, const MeshRpc& k, uint64_t server) {
  auto warm = rt.block_on(k.call_client_stream(server, "sum"));
  ASSERT_TRUE(warm) << warm.error().message;
  ASSERT_TRUE(rt.block_on(warm->send(chunk_of(0, 0))));
  ASSERT_TRUE(rt.block_on(warm->finish()));
}

// Chunks of a server-streaming call without a deadline are given up while
// everything from the server is lost, its reset included: once the path is
// back the caller reads the chunks before the hole and then a transport
// error, never a clean end with chunks missing and never a wait for good.
TEST(MeshRpcStreamLossy, ChunksGivenUpEndTheStreamWithATransportError) {
  TestRuntime rt;
  auto pair = proxied_pair(rt, std::chrono::seconds(60));
  auto& server = pair.server;
  auto& caller = pair.caller;
  auto dropping = drops_while_set(*pair.proxy);
  {
    MeshRpc s(server), k(caller);
    auto gate = std::make_shared<std::atomic<bool>>(true);
    auto handle = rt.block_on([](const MeshRpc& r, std::shared_ptr<std::atomic<bool>> gate)
                                  -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve_streaming("gated", [gate](HandlerContext&,
                                                  ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
        if (!sink.send(chunk_of(0, 0))) co_return StreamDone{};
        while (!gate->load()) co_await sleep_for(std::chrono::milliseconds(10));
        for (uint32_t i = 1; i < 20; ++i) {
          while (!sink.send(chunk_of(i, 0))) {
            if (sink.is_closed()) co_return StreamDone{};
            co_await sleep_for(std::chrono::milliseconds(1));
          }
        }
        co_return StreamDone{};
      });
    }(s, gate));
    ASSERT_TRUE(handle);
    auto warm = rt.block_on(k.call_streaming(server->node_id(), "gated", {}));
    ASSERT_TRUE(warm) << warm.error().message;
    for (uint32_t i = 0; i <= 20; ++i) ASSERT_TRUE(rt.block_on(warm->next())) << i;

    gate->store(false);
    auto st = rt.block_on(k.call_streaming(server->node_id(), "gated", {}));
    ASSERT_TRUE(st) << st.error().message;
    auto first = rt.block_on(st->next());
    ASSERT_TRUE(first && *first) << "the first chunk";
    std::this_thread::sleep_for(200ms);  // its acknowledgement is back
    dropping->store(true);
    gate->store(true);
    ASSERT_TRUE(eventually([&] { return server->streams().stream_counters().reset_records.load() > 0; }, 30s));
    dropping->store(false);
    uint32_t next = 1;
    for (;;) {
      auto got = rt.block_on(with_timeout(st->next(), std::chrono::seconds(15)));
      ASSERT_TRUE(got) << "the read still waits after chunk " << next;
      auto& read = *got;
      if (!read) {
        EXPECT_EQ(read.error().kind, RpcErrorKind::Transport) << read.error().message;
        break;
      }
      ASSERT_TRUE(*read) << "a clean end after " << next << " of 20 chunks";
      ASSERT_EQ(**read, chunk_of(next, 0));
      ++next;
    }
    EXPECT_LT(next, 20u);
    EXPECT_EQ(caller->rpc().rpc_host()->pending().size(), 0u);
  }
  rt.block_on(server->shutdown());
  rt.block_on(caller->shutdown());
}

// Items of an upload are given up while every packet to the server is lost;
// the caller then sends the rest and ends the upload. The server's handler
// may see the stream close over the hole, but the caller must not be
// answered as if the server had every item: the call fails.
TEST(MeshRpcStreamLossy, AnUploadWhoseItemsWereGivenUpOnTheWayFails) {
  TestRuntime rt;
  auto pair = proxied_pair(rt, std::chrono::seconds(60));
  // What reaches the pair's caller crosses the proxy: here it serves.
  auto& server = pair.caller;
  auto& caller = pair.server;
  auto dropping = drops_while_set(*pair.proxy);
  {
    MeshRpc s(server), k(caller);
    auto up = serve_sum(rt, s);
    ASSERT_TRUE(up);
    ASSERT_NO_FATAL_FAILURE(warm_up_sum(rt, k, server->node_id()));

    auto call = rt.block_on(k.call_client_stream(server->node_id(), "sum"));
    ASSERT_TRUE(call) << call.error().message;
    uint32_t i = 0;
    for (; i < 10; ++i) ASSERT_TRUE(rt.block_on(call->send(chunk_of(i, 0)))) << i;
    std::this_thread::sleep_for(300ms);  // their acknowledgements are back
    const auto given_up = [&] { return requests_given_up(*caller, server->node_id(), "sum"); };
    ASSERT_EQ(given_up(), 0u);
    dropping->store(true);
    for (; i < 20; ++i) ASSERT_TRUE(rt.block_on(call->send(chunk_of(i, 0)))) << i;
    ASSERT_TRUE(eventually([&] { return given_up() > 0; }, 30s));
    dropping->store(false);
    for (; i < 30; ++i) ASSERT_TRUE(rt.block_on(call->send(chunk_of(i, 0)))) << i;
    auto answer = rt.block_on(with_timeout(call->finish(), std::chrono::seconds(30)));
    ASSERT_TRUE(answer) << "the upload's end still waits";
    ASSERT_FALSE(*answer) << "an upload missing items was answered as whole: "
                          << ((*answer)->body.size() >= 8 ? le::load<uint64_t>((*answer)->body.data()) : 0) << " items";
    EXPECT_NE(answer->error().message.find(rpc::kRequestStreamLost), std::string::npos) << answer->error().message;

    // The same for a duplex call: its stream ends with the error, after
    // the echoes of what arrived.
    auto echo = serve_echo(rt, s);
    ASSERT_TRUE(echo);
    {
      auto warm_echo = rt.block_on(k.call_duplex(server->node_id(), "echo"));
      ASSERT_TRUE(warm_echo) << warm_echo.error().message;
      EXPECT_TRUE(echo_round(rt, *warm_echo, 1));
    }
    const auto echo_given_up = [&] { return requests_given_up(*caller, server->node_id(), "echo"); };
    auto duplex = rt.block_on(k.call_duplex(server->node_id(), "echo"));
    ASSERT_TRUE(duplex) << duplex.error().message;
    uint32_t j = 0;
    for (; j < 10; ++j) ASSERT_TRUE(rt.block_on(duplex->send(chunk_of(j, 0)))) << j;
    for (uint32_t e = 0; e < 10; ++e) {
      auto got = rt.block_on(duplex->next());
      ASSERT_TRUE(got && *got) << e;
    }
    const uint64_t before = echo_given_up();
    dropping->store(true);
    for (; j < 20; ++j) ASSERT_TRUE(rt.block_on(duplex->send(chunk_of(j, 0)))) << j;
    ASSERT_TRUE(eventually([&] { return echo_given_up() > before; }, 30s));
    dropping->store(false);
    for (; j < 30; ++j) ASSERT_TRUE(rt.block_on(duplex->send(chunk_of(j, 0)))) << j;
    ASSERT_TRUE(rt.block_on(duplex->finish_sending()));
    uint32_t echoes = 0;
    for (;;) {
      auto got = rt.block_on(with_timeout(duplex->next(), std::chrono::seconds(30)));
      ASSERT_TRUE(got) << "the duplex stream still waits after " << echoes << " echoes";
      if (!*got) {
        // The cut upload's end, or the replies' own give-up (their
        // acknowledgements crossed the same dead path).
        const std::string& why = got->error().message;
        EXPECT_TRUE(why.find(rpc::kRequestStreamLost) != std::string::npos ||
                    why.find("pending sender dropped") != std::string::npos)
            << why;
        break;
      }
      ASSERT_TRUE(**got) << "a clean end after " << echoes << " further echoes with items missing";
      ++echoes;
    }
    EXPECT_LT(echoes, 20u);

    // With a request window the sender waits for credit, which a server
    // that cut the upload no longer grants: its answer ends the wait, and
    // the send reads why.
    {
      RpcCallOptions w;
      w.request_window_initial = 4;
      auto windowed = rt.block_on(k.call_client_stream(server->node_id(), "sum", w));
      ASSERT_TRUE(windowed) << windowed.error().message;
      for (uint32_t j = 0; j < 4; ++j) ASSERT_TRUE(rt.block_on(windowed->send(chunk_of(j, 0)))) << j;
      std::this_thread::sleep_for(300ms);  // their grants are back
      const uint64_t before_windowed = given_up();
      dropping->store(true);
      auto sender = std::async(std::launch::async, [&]() -> std::string {
        for (uint32_t j = 4; j < 200; ++j) {
          auto sent = rt.block_on(windowed->send(chunk_of(j, 0)));
          if (!sent) return sent.error().message;
        }
        return "every send went through";
      });
      ASSERT_TRUE(eventually([&] { return given_up() > before_windowed; }, 30s));
      dropping->store(false);
      ASSERT_EQ(sender.wait_for(30s), std::future_status::ready) << "the send still waits for credit";
      const std::string why = sender.get();
      EXPECT_TRUE(why.find(rpc::kRequestStreamLost) != std::string::npos ||
                  why.find("pending sender dropped") != std::string::npos)
          << why;
    }

    // A later upload on the same path is whole again.
    auto again = rt.block_on(k.call_client_stream(server->node_id(), "sum"));
    ASSERT_TRUE(again) << again.error().message;
    for (uint32_t j = 0; j < 5; ++j) ASSERT_TRUE(rt.block_on(again->send(chunk_of(j, 0))));
    auto whole = rt.block_on(again->finish());
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->body, summary_of(5));
  }
  rt.block_on(server->shutdown());
  rt.block_on(caller->shutdown());
}

// Whether `from` holds nothing it sent `to` unacknowledged, on any stream.
bool all_acknowledged(MeshNode& from, uint64_t to) {
  auto out = from.sessions().outbound_for(to);
  if (!out) return false;
  bool settled = true;
  out->session->streams().for_each([&](uint64_t, const std::shared_ptr<wire::StreamEntry>& e) {
    std::lock_guard lock(e->mode_mu);
    settled = settled && !e->mode->has_unacked();
  });
  return settled;
}

// Two uploads of one caller are open at once on one service, and two duplex
// calls on another; while every packet on the path is lost only one call of
// each pair sends, and its items are given up. That call fails; the other,
// every item of which arrived, is answered as whole.
TEST(MeshRpcStreamLossy, OnlyTheCallWhoseItemsWereGivenUpFails) {
  TestRuntime rt;
  auto pair = proxied_pair(rt, std::chrono::seconds(60));
  auto& server = pair.caller;
  auto& caller = pair.server;
  auto dropping = drops_while_set(*pair.proxy);
  {
    MeshRpc s(server), k(caller);
    auto up = serve_sum(rt, s);
    ASSERT_TRUE(up);
    auto echo = serve_echo(rt, s);
    ASSERT_TRUE(echo);
    {
      ASSERT_NO_FATAL_FAILURE(warm_up_sum(rt, k, server->node_id()));
      auto warm_echo = rt.block_on(k.call_duplex(server->node_id(), "echo"));
      ASSERT_TRUE(warm_echo) << warm_echo.error().message;
      EXPECT_TRUE(echo_round(rt, *warm_echo, 1));
    }
    const auto given_up = [&](const char* service) { return requests_given_up(*caller, server->node_id(), service); };
    // The path goes dead with nothing in flight either way, then `send`
    // puts items on it until some of them are given up.
    const auto lose_items_of = [&](const char* service, const std::function<void(uint32_t)>& send) {
      ASSERT_TRUE(eventually(
          [&] {
            return all_acknowledged(*caller, server->node_id()) && all_acknowledged(*server, caller->node_id());
          },
          30s));
      const uint64_t before = given_up(service);
      dropping->store(true);
      for (uint32_t i = 10; i < 20; ++i) send(i);
      ASSERT_TRUE(eventually([&] { return given_up(service) > before; }, 30s));
      dropping->store(false);
    };

    auto cut = rt.block_on(k.call_client_stream(server->node_id(), "sum"));
    auto whole = rt.block_on(k.call_client_stream(server->node_id(), "sum"));
    ASSERT_TRUE(cut && whole);
    for (uint32_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(rt.block_on(cut->send(chunk_of(i, 0)))) << i;
      ASSERT_TRUE(rt.block_on(whole->send(chunk_of(i, 0)))) << i;
    }
    lose_items_of("sum", [&](uint32_t i) { ASSERT_TRUE(rt.block_on(cut->send(chunk_of(i, 0)))) << i; });
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t i = 10; i < 30; ++i) ASSERT_TRUE(rt.block_on(whole->send(chunk_of(i, 0)))) << i;
    for (uint32_t i = 20; i < 30; ++i) ASSERT_TRUE(rt.block_on(cut->send(chunk_of(i, 0)))) << i;
    auto answer = rt.block_on(with_timeout(whole->finish(), std::chrono::seconds(30)));
    ASSERT_TRUE(answer) << "the whole upload's end still waits";
    ASSERT_TRUE(*answer) << "an upload that lost nothing failed: " << answer->error().message;
    EXPECT_EQ((*answer)->body, summary_of(30));
    auto failed = rt.block_on(with_timeout(cut->finish(), std::chrono::seconds(30)));
    ASSERT_TRUE(failed) << "the cut upload's end still waits";
    ASSERT_FALSE(*failed) << "an upload missing items was answered as whole";
    EXPECT_NE(failed->error().message.find(rpc::kRequestStreamLost), std::string::npos) << failed->error().message;

    auto cut_echo = rt.block_on(k.call_duplex(server->node_id(), "echo"));
    auto whole_echo = rt.block_on(k.call_duplex(server->node_id(), "echo"));
    ASSERT_TRUE(cut_echo && whole_echo);
    for (uint32_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(rt.block_on(cut_echo->send(chunk_of(i, 0)))) << i;
      ASSERT_TRUE(rt.block_on(whole_echo->send(chunk_of(i, 0)))) << i;
    }
    for (uint32_t i = 0; i < 10; ++i) {
      for (auto* d : {&*cut_echo, &*whole_echo}) {
        auto got = rt.block_on(with_timeout(d->next(), std::chrono::seconds(30)));
        ASSERT_TRUE(got && *got && **got) << i;
        ASSERT_EQ(***got, chunk_of(i, 0)) << i;
      }
    }
    lose_items_of("echo", [&](uint32_t i) { ASSERT_TRUE(rt.block_on(cut_echo->send(chunk_of(i, 0)))) << i; });
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t i = 10; i < 30; ++i) ASSERT_TRUE(rt.block_on(whole_echo->send(chunk_of(i, 0)))) << i;
    ASSERT_TRUE(rt.block_on(whole_echo->finish_sending()));
    for (uint32_t i = 10; i < 30; ++i) {
      auto got = rt.block_on(with_timeout(whole_echo->next(), std::chrono::seconds(30)));
      ASSERT_TRUE(got) << "the whole duplex call still waits for echo " << i;
      ASSERT_TRUE(*got) << "a duplex call that lost nothing failed at echo " << i << ": " << got->error().message;
      ASSERT_TRUE(**got) << "ended at echo " << i;
      ASSERT_EQ(***got, chunk_of(i, 0)) << i;
    }
    auto end = rt.block_on(with_timeout(whole_echo->next(), std::chrono::seconds(30)));
    ASSERT_TRUE(end && *end) << "the whole duplex call did not end cleanly";
    EXPECT_FALSE(**end);
    ASSERT_TRUE(rt.block_on(cut_echo->finish_sending()));
    for (uint32_t echoes = 0;; ++echoes) {
      auto got = rt.block_on(with_timeout(cut_echo->next(), std::chrono::seconds(30)));
      ASSERT_TRUE(got) << "the cut duplex call still waits after " << echoes << " echoes";
      if (!*got) {
        EXPECT_NE(got->error().message.find(rpc::kRequestStreamLost), std::string::npos) << got->error().message;
        break;
      }
      ASSERT_TRUE(**got) << "a clean end with items missing";
      ASSERT_LT(echoes, 10u);
    }
  }
  rt.block_on(server->shutdown());
  rt.block_on(caller->shutdown());
}

// Every packet from the server is lost while its session lives on: each
// shape's wait on the caller ends with the time-out at the call's deadline,
// not at the session check, and leaves no pending entry. A reader that
// waited past the deadline would be caught by the outer bound.
TEST(MeshRpcStreamDeadline, ASilentServerEndsEachWaitAtTheCallersDeadline) {
  TestRuntime rt;
  auto pair = proxied_pair(rt, std::chrono::seconds(120));
  auto& server = pair.server;
  auto& caller = pair.caller;
  auto& proxy = *pair.proxy;
  {
    MeshRpc s(server), k(caller);
    auto quiet = rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve_streaming("quiet", [](HandlerContext& ctx, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
        sink.send({1});
        co_await ctx.state->cancelled();
        co_return StreamDone{};
      });
    }(s));
    ASSERT_TRUE(quiet);
    // Takes the first item and then no more, so no upload credit comes back.
    auto stuck = rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve_client_stream("stuck", [](HandlerContext& ctx, rpc::RequestStream& in)
                                                   -> asio::awaitable<rpc::HandlerOutcome> {
        (void)co_await in.next();
        co_await ctx.state->cancelled();
        co_return rpc::HandlerError{"cancelled"};
      });
    }(s));
    ASSERT_TRUE(stuck);
    auto echo = serve_echo(rt, s);
    ASSERT_TRUE(echo);
    // Reply subscriptions are made while the path is clean.
    auto warm = rt.block_on(k.call_streaming(server->node_id(), "quiet", {}));
    ASSERT_TRUE(warm) << warm.error().message;
    ASSERT_TRUE(rt.block_on(warm->next()));
    warm->close();
    auto warm_up = rt.block_on(k.call_client_stream(server->node_id(), "stuck"));
    ASSERT_TRUE(warm_up && rt.block_on(warm_up->send({1})));
    warm_up->close();
    {
      auto warm_echo = rt.block_on(k.call_duplex(server->node_id(), "echo"));
      ASSERT_TRUE(warm_echo) << warm_echo.error().message;
      EXPECT_TRUE(echo_round(rt, *warm_echo, 1));
    }
    proxy.set_plan([](uint64_t, std::vector<uint8_t>) { return std::vector<std::vector<uint8_t>>{}; });

    constexpr auto kDeadline = 800ms;
    auto options = [&] {
      RpcCallOptions o;
      o.deadline = std::chrono::steady_clock::now() + kDeadline;
      return o;
    };
    // Bounds a wait far beyond the deadline, so a regression fails, not hangs.
    auto bounded = [&rt]<class T>(asio::awaitable<T> wait) -> T {
      auto got = rt.block_on(with_timeout(std::move(wait), std::chrono::seconds(60)));
      if (!got) throw std::runtime_error("the wait outlived the call's deadline by a minute");
      return std::move(*got);
    };
    auto expect_timeout = [&](const rpc::RpcError& e, const char* what) {
      EXPECT_EQ(e.kind, RpcErrorKind::Timeout) << what << ": " << e.message;
      EXPECT_GE(e.elapsed_ms, uint64_t(kDeadline.count()) / 2) << what;  // counted from the open
    };

    {  // server-streaming: the one chunk is lost too, the read ends at the deadline
      auto st = rt.block_on(k.call_streaming(server->node_id(), "quiet", {}, options()));
      ASSERT_TRUE(st);
      auto read = bounded(st->next());
      ASSERT_FALSE(read);
      expect_timeout(read.error(), "stream read");
      auto again = st->try_next();  // the end stays the end
      EXPECT_TRUE(again && *again && !**again);
      EXPECT_EQ(caller->rpc().rpc_host()->pending().size(), 0u);
    }
    // With nothing acknowledged, the session's send window may fill as
    // well: a first item held back is the wait that ends at the deadline.
    {  // duplex: the echo is lost, the read ends at the deadline
      auto d = rt.block_on(k.call_duplex(server->node_id(), "echo", options()));
      ASSERT_TRUE(d);
      auto sent = bounded(d->send({9}));
      auto read = sent ? bounded(d->next()) : StreamRead(fail(std::move(sent.error())));
      ASSERT_FALSE(read);
      expect_timeout(read.error(), "duplex read");
      EXPECT_EQ(caller->rpc().rpc_host()->pending().size(), 0u);
    }
    {  // client-streaming, window 1: the second item waits for credit that never comes
      auto o = options();
      o.request_window_initial = 1;
      auto call = rt.block_on(k.call_client_stream(server->node_id(), "stuck", o));
      ASSERT_TRUE(call);
      auto sent = bounded(call->send({1}));
      if (sent) sent = bounded(call->send({2}));
      ASSERT_FALSE(sent);
      expect_timeout(sent.error(), "upload credit");
      EXPECT_EQ(caller->rpc().rpc_host()->pending().size(), 0u);
    }
    {  // client-streaming: the answer never comes
      auto call = rt.block_on(k.call_client_stream(server->node_id(), "stuck", options()));
      ASSERT_TRUE(call);
      auto sent = bounded(call->send({1}));
      auto answer = sent ? bounded(call->finish()) : Result<rpc::RpcResponse, rpc::RpcError>(fail(std::move(sent.error())));
      ASSERT_FALSE(answer);
      expect_timeout(answer.error(), "finish");
    }
    {  // duplex, no request window: items fill the stream window of a path
       // that acknowledges nothing, and the send held back ends at the deadline
      auto d = rt.block_on(k.call_duplex(server->node_id(), "echo", options()));
      ASSERT_TRUE(d);
      std::optional<rpc::RpcError> held;
      // Items of 4000 bytes, until one is held back, for at most 30 s: long
      // past the deadline, so a send that outwaits it fails, not hangs.
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; !held && std::chrono::steady_clock::now() - start < std::chrono::seconds(30); ++i) {
        auto sent = bounded(d->send(std::vector<uint8_t>(4000, uint8_t(i))));
        if (!sent) held = std::move(sent.error());
      }
      ASSERT_TRUE(held) << "no send ended at the call's deadline";
      expect_timeout(*held, "a send held back by the window");
      EXPECT_EQ(caller->rpc().rpc_host()->pending().size(), 0u);
      auto after = bounded(d->next());  // the call is over here
      EXPECT_FALSE(after && *after);
    }
  }
  rt.block_on(server->shutdown());
  rt.block_on(caller->shutdown());
}

}  // namespace
}  // namespace orv::mesh
