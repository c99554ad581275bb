// RPC engine hot paths without the network: request frame encode and decode,
// response record encode and decode, and the caller's reassembly of a 1 MiB
// reply from its 256 fragments through the reply router, each beside a plain
// memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "rpc/frame.h"
#include "rpc/pending_calls.h"
#include "rpc/request_envelope.h"
#include "rpc/response.h"

namespace {
using namespace orv::rpc;

std::vector<uint8_t> body_of(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31);
  return b;
}

void BM_RequestFrameEncode(benchmark::State& state) {
  RpcRequestEnvelope env;
  env.service = "echo";
  env.flags = FLAG_RPC_ACCEPTS_FRAGMENTS;
  env.body = body_of(size_t(state.range(0)));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    encode_frame_prefix(out, FrameKind::Request, 1, 2, 3);
    env.encode(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RequestFrameEncode)->Arg(64)->Arg(4096);

void BM_RequestFrameDecode(benchmark::State& state) {
  RpcRequestEnvelope env;
  env.service = "echo";
  env.body = body_of(size_t(state.range(0)));
  std::vector<uint8_t> frame;
  encode_frame_prefix(frame, FrameKind::Request, 1, 2, 3);
  env.encode(frame);
  for (auto _ : state) {
    auto h = RpcFrameHeader::peek(frame);
    auto e = decode_request_envelope(std::span<const uint8_t>(frame).subspan(kFramePayloadOffset));
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RequestFrameDecode)->Arg(64)->Arg(4096);

void BM_ResponseRecordRoundTrip(benchmark::State& state) {
  RpcResponse r;
  r.body = body_of(size_t(state.range(0)));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    r.encode(out);
    auto back = RpcResponse::decode(out);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResponseRecordRoundTrip)->Arg(64)->Arg(4096);

// The baseline of the codec rows: copying the same bytes once.
void BM_MemcpyBaseline(benchmark::State& state) {
  auto src = body_of(size_t(state.range(0)));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemcpyBaseline)->Arg(64)->Arg(4096)->Arg(1'048'569);

// 256 reply events, as they arrive on the caller's reply channel, routed and
// rebuilt into the 1 MiB reply the waiting call receives.
void BM_Reassemble1MiBReply(benchmark::State& state) {
  RpcResponse reply;
  reply.body = body_of(1'048'569);
  std::vector<std::vector<uint8_t>> events;
  for (const RpcResponse& piece : encode_response_fragments(reply)) {
    std::vector<uint8_t> ev;
    encode_frame_prefix(ev, FrameKind::Response, 9, 1, 0);
    piece.encode(ev);
    events.push_back(std::move(ev));
  }
  auto pending = std::make_shared<PendingCalls>();
  ReplyRouter router(pending);
  for (auto _ : state) {
    auto rx = pending->register_call(1, 7, PendingKind::UnaryBound, 3);
    for (const auto& ev : events) router.on_event(ReplyEvent{ev, 3, 9, 7});
    auto got = rx.try_take();
    if (!got || !*got || (*got)->body.size() != reply.body.size()) state.SkipWithError("reply not rebuilt");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(reply.body.size()));
}
BENCHMARK(BM_Reassemble1MiBReply);

// The sender's side of the same reply: cutting it into its fragments.
void BM_Fragment1MiBReply(benchmark::State& state) {
  RpcResponse reply;
  reply.body = body_of(1'048'569);
  for (auto _ : state) {
    auto pieces = encode_response_fragments(reply);
    benchmark::DoNotOptimize(pieces.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(reply.body.size()));
}
BENCHMARK(BM_Fragment1MiBReply);

}  // namespace
