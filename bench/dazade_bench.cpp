// DazaDE and compute hot paths beside plain baselines measured in the same
// run: a loop tick over 1,000 daemons and full rings beside copying those
// structures, a causal append beside raw XXH3 over the same bytes, and a
// 64-signature bundle check beside a raw libsodium verify loop.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <xxhash.h>

#include <array>

#include "compute/causal.h"
#include "dazade/runtime.h"

namespace {

using namespace orv;
using namespace orv::dazade;

// Members initialize in declaration order, so the clock and both queues exist before the
// constructor body builds the loop, and the loop is destroyed before them. The rig keeps its own
// shared pointers so that a benchmark can move time and drain actions from outside the loop.
struct TickRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000'000);
  std::shared_ptr<DazaDeEventLoop::SourceQueue> source = std::make_shared<DazaDeEventLoop::SourceQueue>(4096);
  std::shared_ptr<ActionQueue> actions = std::make_shared<ActionQueue>(1024);
  std::unique_ptr<DazaDeEventLoop> loop;
  TickRig() {
    DazaDeConfig cfg;
    cfg.this_node = 1;
    loop = std::make_unique<DazaDeEventLoop>(cfg, clock, source, actions, std::make_shared<FailureLog>(clock),
                                             RuntimeHooks{}, 1);
    // Events go straight into handle_source instead of through the source queue, so the state is
    // filled before any tick runs. The ids run from 0 to 999, each with its own name.
    for (uint64_t i = 0; i < 1000; ++i) {
      loop->handle_source(DaemonReport{{i, "daemon-" + std::to_string(i)}, 0, clock->monotonic_ns(), {}, 0});
    }
    for (int i = 0; i < 256; ++i) loop->handle_source(AdminCommit{AdminEvent::node_event(AdminEventKind::Cordon, 2)});
    for (int i = 0; i < 2048; ++i) loop->handle_source(DaemonLog{7, 2, "a daemon log line of ordinary length"});
  }
};

void BM_DazaDeTick1000Daemons(benchmark::State& st) {
  TickRig rig;
  for (auto _ : st) {
    // Each tick sees a clock 1 ms later than the one before. Time moves only here, so the run does
    // not depend on the wall clock.
    rig.clock->advance_ns(1'000'000);
    rig.loop->run_tick();
    // Emptying the action queue after each tick keeps actions from piling up across iterations in
    // a queue built with 1024. The drain is part of the measured time.
    while (rig.actions->try_receive()) {
    }
  }
}
BENCHMARK(BM_DazaDeTick1000Daemons);

// Baseline: one plain copy of the state, the audit ring and the log ring.
void BM_PlainCopyOfTickStructures(benchmark::State& st) {
  TickRig rig;
  for (auto _ : st) {
    DazaDeState state = rig.loop->state();
    std::vector<AdminAuditRecord> audit(rig.loop->audit_ring().begin(), rig.loop->audit_ring().end());
    std::vector<LogRecord> logs(rig.loop->log_ring().begin(), rig.loop->log_ring().end());
    benchmark::DoNotOptimize(state);
    benchmark::DoNotOptimize(audit);
    benchmark::DoNotOptimize(logs);
  }
}
BENCHMARK(BM_PlainCopyOfTickStructures);

// Returns the payload as its single output, so the handler adds little more than one copy to the
// cost of an append.
struct Echo : compute::MeshDaemon {
  std::string name() const override { return "echo"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const compute::CausalEvent& e) override {
    return std::vector<std::vector<uint8_t>>{e.payload};
  }
};

void BM_CausalAppend(benchmark::State& st) {
  compute::DaemonRegistry reg;
  std::array<uint8_t, 32> seed{};
  seed.fill(3);
  compute::DaemonHost h(std::make_unique<Echo>(), std::make_shared<identity::EntityKeypair>(
                                                      identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed))));
  // The origin has to be read before the host is moved into the registry, because causal_append
  // finds the daemon by it.
  const uint64_t origin = h.origin();
  (void)reg.register_new(std::move(h));
  compute::CausalEvent in{{9, 0, 1, 0}, std::vector<uint8_t>(static_cast<size_t>(st.range(0)), 0x5a), 0};
  for (auto _ : st) benchmark::DoNotOptimize(compute::causal_append(reg, origin, in));
  // Counts 32 bytes beside the payload, as the raw hash does: an argument of 64 gives 96 bytes per
  // iteration in both, which makes the two throughput figures comparable.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (32 + st.range(0)));
}
BENCHMARK(BM_CausalAppend)->Arg(64)->Arg(4096);

void BM_RawXxh3LinkAndPayload(benchmark::State& st) {
  std::vector<uint8_t> bytes(32 + static_cast<size_t>(st.range(0)), 0x5a);
  for (auto _ : st) benchmark::DoNotOptimize(XXH3_64bits(bytes.data(), bytes.size()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_RawXxh3LinkAndPayload)->Arg(64)->Arg(4096);

// Holds the same 64 signatures in two forms: by origin hash for the registry, and as plain keys
// for the raw loop. sigs[i] and keys[i] must belong to the same signer, so both are appended in
// one pass.
struct Bundle {
  OperatorRegistry reg;
  std::vector<OperatorSignature> sigs;
  std::vector<std::array<uint8_t, 32>> keys;
  std::vector<uint8_t> payload = std::vector<uint8_t>(120, 7);
  Bundle() {
    for (uint8_t i = 0; i < 64; ++i) {
      std::array<uint8_t, 32> seed{};
      // Seeds are filled with 1 to 64, which gives every signer its own key and makes the bundle
      // identical in each run.
      seed.fill(static_cast<uint8_t>(i + 1));
      auto k = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
      reg.insert(k.origin_hash(), k.entity_id().bytes);
      auto s = k.sign(payload);
      sigs.push_back({k.origin_hash(), std::vector<uint8_t>(s.begin(), s.end())});
      keys.push_back(k.entity_id().bytes);
    }
  }
};

void BM_VerifyBundle64(benchmark::State& st) {
  Bundle b;
  for (auto _ : st) benchmark::DoNotOptimize(b.reg.verify_bundle(b.sigs, b.payload, 64));
}
BENCHMARK(BM_VerifyBundle64);

void BM_RawSodiumVerify64(benchmark::State& st) {
  Bundle b;
  for (auto _ : st) {
    int bad = 0;
    for (size_t i = 0; i < 64; ++i) {
      // libsodium returns 0 for a valid signature and -1 otherwise, so OR-ing the results leaves
      // nonzero if any failed. There is no early exit, and all 64 verifies run in each iteration.
      bad |= crypto_sign_verify_detached(b.sigs[i].signature.data(), b.payload.data(), b.payload.size(),
                                         b.keys[i].data());
    }
    benchmark::DoNotOptimize(bad);
  }
}
BENCHMARK(BM_RawSodiumVerify64);

}  // namespace
