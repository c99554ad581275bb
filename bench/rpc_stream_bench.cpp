// Server-streaming RPC between two started nodes on loopback, beside the
// same chunks on a raw reliable mesh stream between the same two nodes.
//
// Streaming: one call of 5,000 chunks of 256 B or 4 KiB, read by the caller
// to its end, with no window, a window of 8 and one of 64 (arguments: chunk
// size, window, 0 = none). Baseline: 5,000 events of the same size sent in
// batches of 20 on a reliable stream and counted in the receiver's inbox.
// Upload: 5,000 items of 256 B on a client-streaming call with request
// windows 1, 16 and 1024. Duplex: 2,000 items echoed, both windows 16.
#include <benchmark/benchmark.h>

#include <thread>

#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;

// Must stay a multiple of kBatch in BM_RawReliableStream: 5000 / 20 gives 250 full batches, while
// a remainder would send more events than are counted.
constexpr uint32_t kChunks = 5000;

// Two connected nodes, with three handlers served on one and called from the other. The runtime is
// declared first so that it is destroyed last, after the nodes and handles that use it.
struct Pair {
  TestRuntime rt;
  std::shared_ptr<MeshNode> server, caller;
  std::optional<MeshRpc> s, c;
  std::vector<ServeHandle> handles;

  Pair() {
    auto psk = random_psk();
    server = build(rt, test_config(psk));
    caller = build(rt, test_config(psk));
    pair_up(rt, caller, server);
    server->start(rt.runtime());
    caller->start(rt.runtime());
    s.emplace(server);
    c.emplace(caller);
    // Each registration runs inside a coroutine on the runtime. It takes the MeshRpc as a
    // parameter, not a capture, so the coroutine frame holds the reference itself. Dereferencing
    // the result relies on the registration having succeeded.
    handles.push_back(*rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve_streaming(
          "feed", [](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
            // The request body serves only as a size: a body of 4096 bytes asks for chunks of 4096
            // bytes.
            const size_t size = ctx.body.size();
            for (uint32_t i = 0; i < kChunks; ++i) {
              // A refused chunk is built again and retried after 200 microseconds, and the
              // co_await frees the runtime thread meanwhile. The is_closed check ends the handler
              // once the call is gone; without it the retry would never stop.
              while (!sink.send(std::vector<uint8_t>(size, uint8_t(i)))) {
                if (sink.is_closed()) co_return rpc::StreamDone{};
                co_await sleep_for(std::chrono::microseconds(200));
              }
            }
            co_return rpc::StreamDone{};
          });
    }(*s)));
    handles.push_back(*rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve_client_stream(
          "sink", [](rpc::HandlerContext&, rpc::RequestStream& items) -> asio::awaitable<rpc::HandlerOutcome> {
            // Replies with the byte total as text, which for a full upload of 5000 items of 256 B
            // is 1280000.
            uint64_t n = 0;
            while (auto item = co_await items.next()) n += item->size();
            co_return rpc::RpcResponse::make(0, std::to_string(n));
          });
    }(*s)));
    handles.push_back(*rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return r.serve_duplex("echo", [](rpc::HandlerContext&, rpc::RequestStream& items,
                                          rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
        // The next item is read only after the sink took the last echo, so a caller that does not
        // read its answers also slows the reading of its items.
        while (auto item = co_await items.next()) {
          while (!sink.send(*item)) {
            if (sink.is_closed()) co_return rpc::StreamDone{};
            co_await sleep_for(std::chrono::microseconds(200));
          }
        }
        co_return rpc::StreamDone{};
      });
    }(*s)));
  }
  ~Pair() {
    // The handles are released while both nodes are still running, before the shutdowns.
    handles.clear();
    rt.block_on(server->shutdown());
    rt.block_on(caller->shutdown());
  }
};

// Shared by all benchmarks here and built on first use, before the timed loop, so connecting the
// nodes is not measured.
Pair& pair() {
  static Pair p;
  return p;
}

void BM_ServerStreaming(benchmark::State& state) {
  Pair& p = pair();
  const size_t size = size_t(state.range(0));
  RpcCallOptions o;
  // For argument 0 the option stays unset, which is how a call without a window is made; it is not
  // a window of zero.
  if (state.range(1) > 0) o.stream_window_initial = uint32_t(state.range(1));
  uint64_t chunks = 0;
  for (auto _ : state) {
    auto body = std::make_shared<const std::vector<uint8_t>>(size, uint8_t(1));
    auto st = p.rt.block_on(p.c->call_streaming(p.server->node_id(), "feed", body, o));
    if (!st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
    for (;;) {
      auto got = p.rt.block_on(st->next());
      if (!got) {
        state.SkipWithError(got.error().message.c_str());
        break;
      }
      // Two levels: a failed result is an error, while a successful but empty one is the normal
      // end of the stream.
      if (!*got) break;
      ++chunks;
    }
  }
  // kIsRate divides the total over all iterations by the elapsed time. Two full iterations give
  // 10,000 chunks, or 40,960,000 bytes at 4 KiB.
  state.counters["chunks_per_s"] = benchmark::Counter(double(chunks), benchmark::Counter::kIsRate);
  state.counters["bytes_per_s"] = benchmark::Counter(double(chunks * size), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerStreaming)
    ->Args({256, 0})->Args({256, 8})->Args({256, 64})
    ->Args({4096, 0})->Args({4096, 8})->Args({4096, 64})
    ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the same chunks as events on a reliable stream.
void BM_RawReliableStream(benchmark::State& state) {
  Pair& p = pair();
  const size_t size = size_t(state.range(0));
  constexpr uint32_t kBatch = 20;
  std::vector<wire::SharedBytes> batch;
  for (uint32_t i = 0; i < kBatch; ++i) batch.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(size, 1)));
  // Static, so that it keeps growing across runs and each iteration gets a stream of its own: 7000
  // and 7001 for the first size, 7002 and 7003 for the next. Reusing an id could mix in the state
  // of an earlier stream.
  static uint64_t stream_id = 7000;
  uint64_t received = 0;
  for (auto _ : state) {
    // The inbox is opened before the sender's stream, so it is in place when the first event
    // arrives. It is not read until all 250 batches have been sent.
    auto inbox = p.server->streams().open_stream_inbox(stream_id, kChunks);
    auto s = p.caller->streams().open_stream(p.server->node_id(), stream_id, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
    for (uint32_t i = 0; i < kChunks; i += kBatch) {
      auto r = p.rt.block_on(p.caller->streams().send_with_retry(*s, batch, 4096));
      if (!r) state.SkipWithError(r.error().text().c_str());
    }
    // Stops at 5000 events or after 5 s without a new one. Only events that arrived enter the
    // rates, but such a wait counts as measured time.
    uint32_t got = 0;
    while (got < kChunks && inbox->recv_timeout(std::chrono::milliseconds(5000))) ++got;
    received += got;
    ++stream_id;
  }
  state.counters["chunks_per_s"] = benchmark::Counter(double(received), benchmark::Counter::kIsRate);
  state.counters["bytes_per_s"] = benchmark::Counter(double(received * size), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawReliableStream)->Arg(256)->Arg(4096)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Upload(benchmark::State& state) {
  Pair& p = pair();
  RpcCallOptions o;
  o.request_window_initial = uint32_t(state.range(0));
  uint64_t items = 0;
  for (auto _ : state) {
    auto call = p.rt.block_on(p.c->call_client_stream(p.server->node_id(), "sink", o));
    if (!call) {
      state.SkipWithError(call.error().message.c_str());
      break;
    }
    // Each send is waited for before the next begins, so the request window shows up as time spent
    // in this loop.
    for (uint32_t i = 0; i < kChunks; ++i) {
      if (!p.rt.block_on(call->send(std::vector<uint8_t>(256, uint8_t(i))))) {
        state.SkipWithError("send failed");
        break;
      }
    }
    // The handler replies only when its item stream ends, so finishing belongs to the upload and
    // is timed with it.
    if (!p.rt.block_on(call->finish())) state.SkipWithError("finish failed");
    items += kChunks;
  }
  state.counters["items_per_s"] = benchmark::Counter(double(items), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Upload)->Arg(1)->Arg(16)->Arg(1024)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DuplexEcho(benchmark::State& state) {
  Pair& p = pair();
  constexpr uint32_t kItems = 2000;
  RpcCallOptions o;
  o.request_window_initial = 16;
  o.stream_window_initial = 16;
  uint64_t echoed = 0;
  for (auto _ : state) {
    auto call = p.rt.block_on(p.c->call_duplex(p.server->node_id(), "echo", o));
    if (!call) {
      state.SkipWithError(call.error().message.c_str());
      break;
    }
    // Sending needs its own thread. With both windows at 16, sending all 2000 items before reading
    // could stall: the handler would wait for room in the reply stream and stop taking items.
    std::thread sender([&] {
      for (uint32_t i = 0; i < kItems; ++i)
        if (!p.rt.block_on(call->send(std::vector<uint8_t>(256, uint8_t(i))))) return;
      (void)p.rt.block_on(call->finish_sending());
    });
    for (;;) {
      auto got = p.rt.block_on(call->next());
      // An error and the normal end both leave the loop, so echoed counts just the answers that
      // came back. The normal end follows from finish_sending, which lets the handler's loop run
      // out.
      if (!got || !*got) break;
      ++echoed;
    }
    // The thread uses call by reference, so it must end before call is destroyed; destroying a
    // joinable std::thread would also terminate the program.
    sender.join();
  }
  state.counters["echoes_per_s"] = benchmark::Counter(double(echoed), benchmark::Counter::kIsRate);
}
// Iterations(2) fixes the count, so the library makes no trial runs to find one.
BENCHMARK(BM_DuplexEcho)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
