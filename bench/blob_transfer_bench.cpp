// Blobs on the mesh:
//  - transfer of a 16 MiB chunk and of a 64 MiB Manifest between two started
//    nodes, straight or through a relay losing 5% of the holder's data
//    packets or none (the relay's own hop, apart from the loss), and the
//    same 16 MiB as 8,000-byte events on a plain reliable
//    stream; beside a plain TCP copy of as many bytes over loopback in the
//    same run;
//  - the mesh blob adapter's store and fetch of a 64 MiB Manifest (and a
//    streamed Reed-Solomon 10+4 tree store), and Redex appends and reads of
//    the same 4 MiB chunks;
//  - fetch_range over a tree, cold and warm in the tree-node cache.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "blob/mesh_blob_adapter.h"
#include "blob/payload.h"
#include "transfer/blob_transfer.h"
#include "mesh/test_support.h"
#include "node_pair.h"
#include "redex/manager.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
using namespace orv;
using namespace orv::mesh;
using namespace orv::transfer;
using namespace orv::mesh::testing;

const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(64u << 20);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < d.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(d.data() + i, &v, 8);
    }
    return d;
  }();
  return data;
}

// The whole payload as one piece.
struct One final : blob::ByteStream {
  std::span<const uint8_t> d;
  asio::awaitable<std::optional<blob::StreamItem>> next() override {
    if (d.empty()) co_return std::nullopt;
    std::vector<uint8_t> piece(d.begin(), d.end());
    d = {};
    co_return std::optional<blob::StreamItem>(std::move(piece));
  }
};

std::shared_ptr<blob::MeshBlobAdapter> memory_adapter() {
  blob::MeshBlobAdapterOptions o;
  o.id = "bench";
  return *blob::MeshBlobAdapter::create(std::make_shared<redex::Redex>(), o);
}

// A holder that dials the fetcher, through a relay in front of it when
// `relay` is set, so the relay's plan applies to the holder's data packets.
struct Link {
  orv::bench::NodePair pair;
  TestRuntime& rt = pair.rt;
  std::shared_ptr<MeshNode>& fetcher = pair.listener;
  std::shared_ptr<MeshNode>& holder = pair.dialer;
  std::shared_ptr<blob::MeshBlobAdapter> held = memory_adapter();
  Link(uint32_t loss, bool relay) : pair(loss, relay) {
    rt.block_on(install(fetcher, memory_adapter()));
    rt.block_on(install(holder, held));
  }
  static asio::awaitable<void> install(std::shared_ptr<MeshNode> n, std::shared_ptr<blob::MeshBlobAdapter> a) {
    serve_blob_transfer(*n, a);
    co_return;
  }
};

// `range(0)`: the percent of the holder's data packets the relay drops; the
// Relayed cases go through the relay also at 0.
void transfer_chunk(benchmark::State& state, bool relay) {
  Link link(uint32_t(state.range(0)), relay);
  std::span<const uint8_t> chunk(payload().data(), 16u << 20);
  blob::Hash h = hash::blake3(chunk);
  (void)link.rt.block_on(link.held->store_chunk(h, chunk));
  for (auto _ : state) {
    auto got = link.rt.block_on(transfer_control(*link.fetcher, h, link.holder->node_id()));
    if (!got) state.SkipWithError(got.error().message.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * chunk.size()));
}
void BM_TransferChunk16MiB(benchmark::State& state) { transfer_chunk(state, state.range(0) != 0); }
void BM_TransferChunk16MiBRelayed(benchmark::State& state) { transfer_chunk(state, true); }
BENCHMARK(BM_TransferChunk16MiB)->Arg(0)->Arg(5)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferChunk16MiBRelayed)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void transfer_manifest(benchmark::State& state, bool relay) {
  Link link(uint32_t(state.range(0)), relay);
  const auto& data = payload();
  auto ref = *blob::plan_ref(*blob::check_payload_cap(data), "mesh://bench");
  (void)link.rt.block_on(link.held->store(ref, data));
  for (auto _ : state) {
    auto got = link.rt.block_on(fetch_blob(*link.fetcher, ref, link.holder->node_id()));
    if (!got) state.SkipWithError(got.error().message.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
void BM_TransferManifest64MiB(benchmark::State& state) { transfer_manifest(state, state.range(0) != 0); }
void BM_TransferManifest64MiBRelayed(benchmark::State& state) { transfer_manifest(state, true); }
BENCHMARK(BM_TransferManifest64MiB)->Arg(0)->Arg(5)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferManifest64MiBRelayed)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same 16 MiB as 8,000-byte events on a reliable stream from the
// holder, 32 to a call from a task (as the holder sends a chunk), counted in
// the fetcher's inbox as they arrive.
void reliable_stream(benchmark::State& state, bool relay) {
  Link link(uint32_t(state.range(0)), relay);
  const size_t total = 16u << 20;
  std::vector<wire::SharedBytes> frames;
  const auto whole = wire::SharedBytes::copy_of(std::span<const uint8_t>(payload().data(), total));
  for (size_t at = 0; at < total; at += 8000) frames.push_back(whole.slice(at, std::min<size_t>(8000, total - at)));
  auto send_all = [](MeshNode& holder, MeshStream s, const std::vector<wire::SharedBytes>& frames) -> asio::awaitable<StreamResult> {
    for (size_t at = 0; at < frames.size(); at += 32) {
      std::vector<wire::SharedBytes> call(frames.begin() + ptrdiff_t(at),
                                          frames.begin() + ptrdiff_t(std::min(frames.size(), at + 32)));
      auto r = co_await holder.streams().send_with_retry(s, std::move(call), 64);
      if (!r) co_return r;
    }
    co_return StreamResult{};
  };
  uint64_t stream_id = 100;
  // Copies sent again and refusals met, which a lossless run should have
  // few of: each spurious resend also cuts the sender's congestion window.
  const uint64_t resent_before = link.holder->streams().stream_counters().retransmitted_packets.load();
  uint64_t refused = 0;
  for (auto _ : state) {
    auto inbox = link.fetcher->streams().open_stream_inbox(stream_id, 1 << 20);
    // The receiving side holds as much of what arrives ahead of a gap as the
    // sender keeps in flight, as a transfer requester does.
    (void)link.fetcher->streams().open_stream(link.holder->node_id(), stream_id,
                                              {.reliable = true, .reorder_cap_bytes = 256000});
    auto s = link.holder->streams().open_stream(link.fetcher->node_id(), stream_id, {true, 256000, 1});
    auto sent = link.rt.spawn(send_all(*link.holder, *s, frames));
    size_t got = 0;
    while (got < total) {
      auto item = inbox->recv_timeout(std::chrono::milliseconds(5000));
      if (!item) break;
      got += item->event.size();
    }
    if (auto r = sent.get(); !r) state.SkipWithError(r.error().text().c_str());
    if (got != total) state.SkipWithError("stream lost bytes");
    if (auto st = link.holder->streams().stream_stats(link.fetcher->node_id(), stream_id)) refused += st->backpressure_events;
    ++stream_id;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * total));
  const double runs = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["resent"] =
      double(link.holder->streams().stream_counters().retransmitted_packets.load() - resent_before) / runs;
  state.counters["refused"] = double(refused) / runs;
}
void BM_ReliableStream16MiB(benchmark::State& state) { reliable_stream(state, state.range(0) != 0); }
void BM_ReliableStream16MiBRelayed(benchmark::State& state) { reliable_stream(state, true); }
BENCHMARK(BM_ReliableStream16MiB)->Arg(0)->Arg(5)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReliableStream16MiBRelayed)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: `range(0)` MiB written over a loopback TCP connection made for
// the copy and read into a buffer made for the whole, as a requester
// reassembles a chunk.
void BM_PlainTcpCopy(benchmark::State& state) {
  const size_t total = size_t(state.range(0)) << 20;
  const uint8_t* data = payload().data();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("listen failed");
    ::close(listener);
    return;
  }
  for (auto _ : state) {
    std::vector<uint8_t> into;
    std::thread reader([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      into.resize(total);
      size_t got = 0;
      while (got < total) {
        const ssize_t n = ::recv(fd, into.data() + got, total - got, 0);
        if (n <= 0) break;
        got += size_t(n);
      }
      ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      for (size_t put = 0; put < total;) {
        const ssize_t n = ::send(fd, data + put, total - put, MSG_NOSIGNAL);
        if (n <= 0) break;
        put += size_t(n);
      }
    }
    ::close(fd);
    reader.join();
    benchmark::DoNotOptimize(into.data());
  }
  ::close(listener);
  state.SetBytesProcessed(int64_t(state.iterations() * total));
}
BENCHMARK(BM_PlainTcpCopy)->Arg(16)->Arg(64)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AdapterStoreManifest64MiB(benchmark::State& state) {
  TestRuntime rt;
  const auto& data = payload();
  auto ref = *blob::plan_ref(*blob::check_payload_cap(data), "mesh://bench");
  for (auto _ : state) {
    auto adapter = memory_adapter();
    auto r = rt.block_on(adapter->store(ref, data));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_AdapterStoreManifest64MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AdapterFetchManifest64MiB(benchmark::State& state) {
  TestRuntime rt;
  const auto& data = payload();
  auto ref = *blob::plan_ref(*blob::check_payload_cap(data), "mesh://bench");
  auto adapter = memory_adapter();
  (void)rt.block_on(adapter->store(ref, data));
  for (auto _ : state) {
    auto r = rt.block_on(adapter->fetch(ref));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_AdapterFetchManifest64MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AdapterTreeStoreRs10x4_64MiB(benchmark::State& state) {
  TestRuntime rt;
  const auto& data = payload();
  for (auto _ : state) {
    auto adapter = memory_adapter();
    One stream;
    stream.d = data;
    auto r = rt.block_on(adapter->trees().store_stream_tree(blob::ChunkingStrategy::fixed(4194304), stream,
                                                            blob::Encoding::rs(10, 4)));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_AdapterTreeStoreRs10x4_64MiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same sixteen 4 MiB chunks appended to and read from plain Redex
// channels, no hashing.
void BM_RawRedexAppendRead64MiB(benchmark::State& state) {
  const auto& data = payload();
  for (auto _ : state) {
    redex::Redex manager;
    uint64_t read = 0;
    for (size_t i = 0; i < 16; ++i) {
      auto name = *wire::ChannelName::parse("bench/chunk/" + std::to_string(i));
      redex::RedexFileConfig c;
      c.heap_capacity = 0;
      auto f = *manager.open_file(name, c);
      (void)f->append(std::span<const uint8_t>(data.data() + i * 4194304, 4194304));
      auto ev = f->read_range(0, 1);
      std::vector<uint8_t> copy(ev[0].payload.data(), ev[0].payload.data() + ev[0].payload.size());
      read += copy.size();
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_RawRedexAppendRead64MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// fetch_range of 1 MiB in the middle of a 64 MiB tree: a fresh adapter per
// iteration (cold) beside one adapter with a warm tree-node cache.
void fetch_range_tree(benchmark::State& state, bool warm) {
  TestRuntime rt;
  const auto& data = payload();
  blob::MeshBlobAdapterOptions o;
  o.id = "bench";
  o.tree_node_cache_bytes = 16u << 20;
  auto redex = std::make_shared<redex::Redex>();
  auto make = [&] { return *blob::MeshBlobAdapter::create(redex, o); };
  auto adapter = make();
  One stream;
  stream.d = data;
  auto stored = rt.block_on(adapter->trees().store_stream_tree(blob::ChunkingStrategy::production_cdc(), stream,
                                                               blob::Encoding::replicated()));
  if (!stored) {
    state.SkipWithError(stored.error().message.c_str());
    return;
  }
  const blob::BlobRef ref = *stored;
  const uint64_t start = 32u << 20, end = start + (1u << 20);
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      adapter = make();
      state.ResumeTiming();
    }
    auto r = rt.block_on(adapter->fetch_range(ref, start, end));
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * (end - start)));
}
void BM_FetchRangeTreeCold(benchmark::State& state) { fetch_range_tree(state, false); }
BENCHMARK(BM_FetchRangeTreeCold)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);
void BM_FetchRangeTreeWarmCache(benchmark::State& state) { fetch_range_tree(state, true); }
BENCHMARK(BM_FetchRangeTreeWarmCache)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
