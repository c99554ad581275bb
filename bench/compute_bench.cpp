// Daemon state snapshots: writing and reading the CDS1 form, beside a plain
// copy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "compute/migration_message.h"
#include "compute/state_snapshot.h"
#include "identity/entity_keypair.h"

namespace {

using namespace orv::compute;

// The entity id and the link's origin hash come from one key pair made from a fixed seed, so only
// the state size varies between runs.
StateSnapshot make_snapshot(size_t state_bytes) {
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  auto kp = orv::identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
  StateSnapshot s;
  s.entity_id = kp.entity_id();
  s.through_seq = 9;
  s.head_link = CausalLink{kp.origin_hash(), 1, 9, 2};
  // Count and fill value: state_bytes copies of 0x5a, not a two-element list.
  s.state = std::make_shared<const std::vector<uint8_t>>(state_bytes, 0x5a);
  return s;
}

void BM_SnapshotEncode(benchmark::State& state) {
  auto s = make_snapshot(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.try_to_bytes());
  // Counts state bytes only, leaving out the other encoded fields, so the rate lines up with the
  // plain copy's.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotEncode)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_SnapshotDecode(benchmark::State& state) {
  // The plain auto takes the bytes out of a temporary result that dies with this statement; a
  // reference would dangle.
  auto bytes = *make_snapshot(static_cast<size_t>(state.range(0))).try_to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(StateSnapshot::from_bytes(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotDecode)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

// Times only the splitting; the snapshot is encoded once beforehand.
void BM_SnapshotChunk(benchmark::State& state) {
  auto bytes = *make_snapshot(static_cast<size_t>(state.range(0))).try_to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(chunk_snapshot_bytes(bytes, 1, 9));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotChunk)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

// The baseline: one allocation and copy of the same bytes.
void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    // This constructor zero-fills the buffer, so the baseline also includes that pass and the free
    // at the end of each iteration.
    std::vector<uint8_t> dst(src.size());
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The same three sizes as the snapshot benchmarks, 1 KiB, 1 MiB and 16 MiB, so results pair up.
BENCHMARK(BM_Memcpy)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace
