// Live migration between two started nodes on loopback.
//
// Migration: a daemon of 1 KiB to 50 MiB of state moved from A to B (its
// identity sealed for B), start to the end of the wait, beside the same
// number of bytes sent in 7,000-byte events on a raw reliable stream and
// counted at B.
// Delivery: events delivered to a daemon with nothing else going on, beside
// events delivered to the same kind of daemon while it is being migrated
// (the source keeps serving and buffers what it processes for the target),
// until the cutover stops it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "compute/daemon_runtime.h"
#include "mesh/test_support.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace orv;
using namespace orv::compute;
using namespace orv::mesh::testing;

// State: a count and padding that sets the snapshot's size.
class Padded : public MeshDaemon {
 public:
  explicit Padded(size_t size) : size_(size) {}
  std::string name() const override { return "padded"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent&) override {
    ++count_;
    return std::vector<std::vector<uint8_t>>{};
  }
  std::optional<std::vector<uint8_t>> snapshot() const override {
    std::vector<uint8_t> out(std::max<size_t>(size_, 8), 0x5a);
    std::memcpy(out.data(), &count_, 8);
    return out;
  }
  Result<void, std::string> restore(std::span<const uint8_t> s) override {
    if (s.size() >= 8) std::memcpy(&count_, s.data(), 8);
    size_ = s.size();
    return {};
  }

 private:
  size_t size_;
  uint64_t count_ = 0;
};

struct Pair {
  TestRuntime rt;
  std::shared_ptr<mesh::MeshNode> a, b;
  std::unique_ptr<DaemonRuntime> ra, rb;
  std::shared_ptr<std::atomic<size_t>> size = std::make_shared<std::atomic<size_t>>(16);
  uint8_t next_key = 1;

  Pair() {
    auto psk = random_psk();
    auto ca = test_config(psk), cb = test_config(psk);
    ca.session_timeout = cb.session_timeout = std::chrono::seconds(60);
    a = build(rt, ca);
    b = build(rt, cb);
    pair_up(rt, a, b);  // A dials B: it knows B's static key and seals for it
    a->start(rt.runtime());
    b->start(rt.runtime());
    ra = std::make_unique<DaemonRuntime>(a);
    rb = std::make_unique<DaemonRuntime>(b);
    for (auto* r : {ra.get(), rb.get()}) {
      (void)r->start();
      (void)r->register_factory("padded", [s = size] { return std::make_unique<Padded>(s->load()); });
    }
  }
  ~Pair() {
    ra.reset();
    rb.reset();
    rt.block_on(a->shutdown());
    rt.block_on(b->shutdown());
  }
  // A fresh daemon on A that B expects.
  uint64_t host() {
    std::array<uint8_t, 32> seed{};
    seed.fill(next_key++);
    seed[0] = 0xbe;
    auto kp = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
    auto h = ra->spawn("padded", kp);
    (void)rb->expect_migration("padded", kp.origin_hash(), a->node_id());
    return h ? h->origin_hash : 0;
  }
};

void BM_Migration(benchmark::State& state) {
  Pair p;
  p.size->store(size_t(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t origin = p.host();
    state.ResumeTiming();
    auto h = p.ra->start_migration(origin, p.a->node_id(), p.b->node_id());
    if (!h) {
      state.SkipWithError(h.error().display().c_str());
      break;
    }
    if (auto w = h->wait_with_timeout(600'000); !w) {
      state.SkipWithError(w.error().display().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Migration)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(50 << 20)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same bytes in 7,000-byte events on a reliable stream, until B holds
// them all.
void BM_RawReliableStream(benchmark::State& state) {
  Pair p;
  const size_t total = size_t(state.range(0));
  constexpr size_t kChunk = 7000;
  uint64_t stream_id = 900;
  for (auto _ : state) {
    const size_t events = (total + kChunk - 1) / kChunk;
    auto inbox = p.b->streams().open_stream_inbox(stream_id, events + 1);
    auto s = p.a->streams().open_stream(p.b->node_id(), stream_id, {true, 1u << 20, 1});
    for (size_t sent = 0; sent < total; sent += kChunk) {
      std::vector<wire::SharedBytes> one;
      one.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(std::min(kChunk, total - sent), 0x5a)));
      if (auto r = p.rt.block_on(p.a->streams().send_with_retry(*s, std::move(one), 4096)); !r) {
        state.SkipWithError(r.error().text().c_str());
        break;
      }
    }
    size_t got = 0;
    while (got < events && inbox->recv_timeout(std::chrono::milliseconds(5000))) ++got;
    if (got < events) state.SkipWithError("events missing");
    ++stream_id;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawReliableStream)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(50 << 20)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

CausalEvent an_event() {
  CausalEvent e;
  e.link = CausalLink{0x77, 0, 1, 0};
  e.payload.assign(16, 1);
  return e;
}

void BM_DeliverIdle(benchmark::State& state) {
  Pair p;
  const uint64_t origin = p.host();
  const auto e = an_event();
  for (auto _ : state) {
    if (!p.ra->deliver(origin, e)) state.SkipWithError("refused");
  }
  state.counters["events_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeliverIdle)->UseRealTime();

// Deliveries while a 50 MiB daemon is migrated, from the start until the
// source hands it over.
void BM_DeliverDuringMigration(benchmark::State& state) {
  Pair p;
  p.size->store(50 << 20);
  const auto e = an_event();
  uint64_t served = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t origin = p.host();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto h = p.ra->start_migration(origin, p.a->node_id(), p.b->node_id());
    if (!h) {
      state.SkipWithError(h.error().display().c_str());
      break;
    }
    // Until the source refuses (cutover), or the migration has ended some
    // other way.
    uint64_t n = 0;
    while (p.ra->deliver(origin, e)) {
      if (++n % 1024 == 0 && !h->phase()) break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    served += n;
    (void)h->wait_with_timeout(600'000);
  }
  state.counters["events_per_s"] = seconds > 0 ? double(served) / seconds : 0;
  state.counters["events_per_migration"] = double(served) / double(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_DeliverDuringMigration)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
