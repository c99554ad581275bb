// The blob store's hot paths beside their raw baselines in the same run:
// FastCDC cutting beside a bare gear-hash loop, tree hashing beside BLAKE3 of
// the whole buffer, Reed-Solomon (10,4) encode and 4-loss repair (into
// buffers reused from the step before, as the store and repair code, and
// into new ones) beside ISA-L's ec_encode_data with the same matrices (also
// shown alone into new memory), file-system stores beside a bare write,
// fsync and rename loop, and blob puts (publish: hash, store, reference)
// through the file-system adapter beside BLAKE3 of the bytes and the same
// bare loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <isa-l/erasure_code.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "blob/chunking.h"
#include "blob/dispatch.h"
#include "blob/fs_adapter.h"
#include "blob/reed_solomon.h"
#include "blob/tree_builder.h"
#include "common/async.h"
#include "common/hex.h"

namespace {

using namespace orv::blob;

const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(64u << 20);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < d.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(d.data() + i, &v, 8);
    }
    return d;
  }();
  return data;
}

void BM_FastCdcProduction(benchmark::State& state) {
  const auto& data = buffer();
  auto params = *CdcParams::create(kProductionCdcMin, kProductionCdcAvg, kProductionCdcMax);
  for (auto _ : state) {
    size_t chunks = 0;
    for (std::span<const uint8_t> rest(data); !rest.empty(); ++chunks) rest = rest.subspan(params.cut_point(rest));
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FastCdcProduction)->Unit(benchmark::kMillisecond);

// The same gear hash over every byte, with no masks, cut points or skips.
void BM_RawGearLoop(benchmark::State& state) {
  const auto& data = buffer();
  const auto& gear = fastcdc_gear();
  for (auto _ : state) {
    uint64_t h = 0;
    for (uint8_t b : data) h = (h << 1) + gear[b];
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RawGearLoop)->Unit(benchmark::kMillisecond);

// Chunk hashes plus the tree's nodes, as the tree store computes them.
void BM_TreeHash(benchmark::State& state) {
  const auto& data = buffer();
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    TreeBuilder builder;
    for (size_t off = 0; off < data.size(); off += chunk) {
      auto piece = std::span<const uint8_t>(data).subspan(off, std::min(chunk, data.size() - off));
      auto nodes = builder.push_chunk(orv::hash::blake3(piece), piece.size());
      benchmark::DoNotOptimize(nodes);
    }
    auto tree = std::move(builder).finalize();
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_TreeHash)->Arg(4 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

void BM_RawBlake3(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(orv::hash::blake3(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RawBlake3)->Unit(benchmark::kMillisecond);

constexpr size_t kShard = 4 << 20;

struct RsShards {
  std::shared_ptr<const RsEncoder> enc = *RsEncoder::create(10, 4);
  std::vector<std::vector<uint8_t>> data, parity;
  RsShards() {
    const auto& src = buffer();
    for (int i = 0; i < 10; ++i) data.emplace_back(src.begin() + i * kShard, src.begin() + (i + 1) * kShard);
    std::vector<std::span<const uint8_t>> in(data.begin(), data.end());
    parity = *rs_encode(*enc, in);
  }
};

RsShards& shards() {
  static RsShards s;
  return s;
}

// As the store encodes stripe after stripe: into the parity buffers of the
// stripe before, handed back once it was stored.
void BM_RsEncode_10_4(benchmark::State& state) {
  auto& s = shards();
  std::vector<std::span<const uint8_t>> in(s.data.begin(), s.data.end());
  RsBuffers buffers(14);
  for (auto _ : state) {
    auto parity = rs_encode(*s.enc, in, &buffers);
    benchmark::DoNotOptimize(parity);
    for (auto& p : *parity) buffers.give_back(std::move(p));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * kShard));
}
BENCHMARK(BM_RsEncode_10_4)->Unit(benchmark::kMillisecond);

// Each call into parity buffers of its own, new each time.
void BM_RsEncodeFreshBuffers_10_4(benchmark::State& state) {
  auto& s = shards();
  std::vector<std::span<const uint8_t>> in(s.data.begin(), s.data.end());
  for (auto _ : state) benchmark::DoNotOptimize(rs_encode(*s.enc, in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * kShard));
}
BENCHMARK(BM_RsEncodeFreshBuffers_10_4)->Unit(benchmark::kMillisecond);

// The coder's own entry into reused buffers: what rs_encode costs beyond it
// is allocating and faulting in fresh parity buffers.
void BM_RsEncodeReusedBuffers_10_4(benchmark::State& state) {
  auto& s = shards();
  std::vector<std::vector<uint8_t>> out(4, std::vector<uint8_t>(kShard));
  std::vector<const uint8_t*> in_p;
  std::vector<uint8_t*> out_p;
  for (auto& d : s.data) in_p.push_back(d.data());
  for (auto& o : out) out_p.push_back(o.data());
  for (auto _ : state) {
    s.enc->encode_raw(in_p.data(), out_p.data(), kShard);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * kShard));
}
BENCHMARK(BM_RsEncodeReusedBuffers_10_4)->Unit(benchmark::kMillisecond);

void BM_RawIsalEncode_10_4(benchmark::State& state) {
  auto& s = shards();
  std::vector<uint8_t> tables(32 * 10 * 4);
  ec_init_tables(10, 4, const_cast<uint8_t*>(s.enc->matrix().data()) + 100, tables.data());
  std::vector<std::vector<uint8_t>> out(4, std::vector<uint8_t>(kShard));
  std::vector<uint8_t*> in_p, out_p;
  for (auto& d : s.data) in_p.push_back(d.data());
  for (auto& o : out) out_p.push_back(o.data());
  for (auto _ : state) {
    ec_encode_data(kShard, 10, 4, tables.data(), in_p.data(), out_p.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * kShard));
}
BENCHMARK(BM_RawIsalEncode_10_4)->Unit(benchmark::kMillisecond);

// ISA-L alone into parity buffers taken fresh from the heap each call and
// left unzeroed: what the page faults of new memory cost the coding step
// at the least, beside the fresh-buffer cases above.
void raw_isal_into_new_memory(benchmark::State& state, std::vector<uint8_t>& tables, std::vector<uint8_t*>& in_p) {
  for (auto _ : state) {
    std::array<std::unique_ptr<uint8_t[]>, 4> out;
    std::array<uint8_t*, 4> out_p{};
    for (size_t i = 0; i < 4; ++i) {
      out[i].reset(new uint8_t[kShard]);
      out_p[i] = out[i].get();
    }
    ec_encode_data(kShard, 10, 4, tables.data(), in_p.data(), out_p.data());
    benchmark::DoNotOptimize(out_p);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * kShard));
}

void BM_RawIsalEncodeIntoNewMemory_10_4(benchmark::State& state) {
  auto& s = shards();
  std::vector<uint8_t> tables(32 * 10 * 4);
  ec_init_tables(10, 4, const_cast<uint8_t*>(s.enc->matrix().data()) + 100, tables.data());
  std::vector<uint8_t*> in_p;
  for (auto& d : s.data) in_p.push_back(d.data());
  raw_isal_into_new_memory(state, tables, in_p);
}
BENCHMARK(BM_RawIsalEncodeIntoNewMemory_10_4)->Unit(benchmark::kMillisecond);

// The slots of a stripe whose first four data shards are lost; the others
// stay in place from one rebuild to the next, as the raw loop's inputs do.
std::vector<std::optional<std::vector<uint8_t>>> stripe_missing_four(const RsShards& s) {
  std::vector<std::optional<std::vector<uint8_t>>> slots;
  for (int i = 0; i < 10; ++i) slots.emplace_back(i < 4 ? std::nullopt : std::optional(s.data[size_t(i)]));
  for (auto& p : s.parity) slots.emplace_back(p);
  return slots;
}

// Four data shards lost, rebuilt from the six others and the four parity,
// as a repair rebuilds stripe after stripe: into the buffers of the shards
// rebuilt before (and written back).
void BM_RsRepair4_10_4(benchmark::State& state) {
  auto& s = shards();
  auto slots = stripe_missing_four(s);
  RsBuffers buffers(16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rs_reconstruct_data(*s.enc, slots, &buffers));
    for (size_t i = 0; i < 4; ++i) {
      buffers.give_back(std::move(*slots[i]));
      slots[i].reset();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * kShard));
}
BENCHMARK(BM_RsRepair4_10_4)->Unit(benchmark::kMillisecond);

// The same rebuild into new buffers each time.
void BM_RsRepair4FreshBuffers_10_4(benchmark::State& state) {
  auto& s = shards();
  auto slots = stripe_missing_four(s);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rs_reconstruct_data(*s.enc, slots));
    for (size_t i = 0; i < 4; ++i) slots[i].reset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * kShard));
}
BENCHMARK(BM_RsRepair4FreshBuffers_10_4)->Unit(benchmark::kMillisecond);

// The decode tables that rebuild the first four data shards from the six
// others and the four parity, prepared once as a caller of ISA-L would.
std::vector<uint8_t> repair4_tables(const RsShards& s) {
  const auto& m = s.enc->matrix();
  std::vector<uint8_t> sub(100), inv(100);
  const int present[10] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  for (int r = 0; r < 10; ++r) std::copy_n(m.begin() + present[r] * 10, 10, sub.begin() + r * 10);
  gf_invert_matrix(sub.data(), inv.data(), 10);
  std::vector<uint8_t> tables(32 * 10 * 4);
  ec_init_tables(10, 4, inv.data(), tables.data());
  return tables;
}

// The same rebuild with the decode matrix prepared outside the loop.
void BM_RawIsalRepair4_10_4(benchmark::State& state) {
  auto& s = shards();
  std::vector<uint8_t> tables = repair4_tables(s);
  // The same survivors the coder's cases rebuild from.
  auto slots = stripe_missing_four(s);
  std::vector<uint8_t*> in_p;
  for (size_t i = 4; i < 14; ++i) in_p.push_back(slots[i]->data());
  std::vector<std::vector<uint8_t>> out(4, std::vector<uint8_t>(kShard));
  std::vector<uint8_t*> out_p;
  for (auto& o : out) out_p.push_back(o.data());
  for (auto _ : state) {
    ec_encode_data(kShard, 10, 4, tables.data(), in_p.data(), out_p.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * kShard));
}
BENCHMARK(BM_RawIsalRepair4_10_4)->Unit(benchmark::kMillisecond);

// The same rebuild into buffers taken fresh from the heap each call, beside
// the coder's fresh-buffer rebuild: what a caller of ISA-L alone pays when
// it does not keep its output buffers.
void BM_RawIsalRepair4IntoNewMemory_10_4(benchmark::State& state) {
  auto& s = shards();
  std::vector<uint8_t> tables = repair4_tables(s);
  auto slots = stripe_missing_four(s);
  std::vector<uint8_t*> in_p;
  for (size_t i = 4; i < 14; ++i) in_p.push_back(slots[i]->data());
  raw_isal_into_new_memory(state, tables, in_p);
}
BENCHMARK(BM_RawIsalRepair4IntoNewMemory_10_4)->Unit(benchmark::kMillisecond);

std::filesystem::path bench_dir(const char* name) {
  auto p = std::filesystem::temp_directory_path() / ("orv-blob-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

constexpr size_t kFsBlob = 64 << 10;

void BM_FsAdapterStore(benchmark::State& state) {
  auto rt = *orv::Runtime::create();
  auto dir = bench_dir("fs");
  FileSystemAdapter adapter("bench", dir);
  std::vector<uint8_t> data(buffer().begin(), buffer().begin() + kFsBlob);
  uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(data.data(), &++n, sizeof n);  // a new blob each time
    auto ref = BlobRef::small("file:b", orv::hash::blake3(data), data.size());
    auto r = orv::block_on(*rt, adapter.store(ref, data));
    if (!r || !*r) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FsAdapterStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawWriteFsyncRename(benchmark::State& state) {
  auto dir = bench_dir("raw");
  std::vector<uint8_t> data(buffer().begin(), buffer().begin() + kFsBlob);
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::string tmp = (dir / ("t" + std::to_string(n))).string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), (dir / ("b" + std::to_string(n))).c_str());
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(d);
    ::close(d);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteFsyncRename)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A blob put as hosts make one: publish through the registered adapter,
// which hashes the bytes for their reference and stores them under it. Each
// iteration stores a new blob.
void BM_FsAdapterPut(benchmark::State& state) {
  auto rt = *orv::Runtime::create();
  auto dir = bench_dir("put");
  auto adapter = std::make_shared<FileSystemAdapter>("bench", dir);
  std::vector<uint8_t> data(buffer().begin(), buffer().begin() + state.range(0));
  uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(data.data(), &++n, sizeof n);
    auto r = orv::block_on(*rt, dispatch_blob_publish(adapter, "file:b", data));
    if (!r || !*r) state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FsAdapterPut)->Arg(64 << 10)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a put must do at least: BLAKE3 of the bytes for the name, then one
// write, fsync, rename and directory fsync.
void BM_RawBlake3WriteFsyncRename(benchmark::State& state) {
  auto dir = bench_dir("rawput");
  std::vector<uint8_t> data(buffer().begin(), buffer().begin() + state.range(0));
  uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(data.data(), &++n, sizeof n);
    const auto name = orv::hex::encode(orv::hash::blake3(data));
    const std::string tmp = (dir / (name + ".tmp")).string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), (dir / name).c_str());
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(d);
    ::close(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawBlake3WriteFsyncRename)->Arg(64 << 10)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
