// Cost of the compact record encoding on a typical nested record, and of the
// hex and base64 text forms on 1 KiB.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/codec.h"
#include "common/hex.h"

namespace {

using orv::codec::CodecResult;
using orv::codec::Reader;
using orv::codec::Writer;

// Evaluates the read once and, if it failed, returns its error from the enclosing function, so a
// decoder stops at its first bad field. The do/while wrapper makes the macro a single statement.
// The preprocessor splits arguments at commas not enclosed in parentheses, and angle brackets do
// not protect them.
#define TRY_READ(dst, expr)                         \
  do {                                              \
    auto v_ = (expr);                               \
    if (!v_) return orv::fail(std::move(v_.error())); \
    dst = std::move(*v_);                           \
  } while (0)

// Field order matters outside the struct too: make_record fills items by position with a braced
// list.
struct Item {
  uint32_t slot = 0;
  int64_t delta = 0;
  bool active = false;
  std::string label;

  // Nothing but the values goes to the writer, no names or tags, so decode has to read the same
  // types in the same order.
  void encode(Writer& w) const {
    w.u32(slot);
    w.i64(delta);
    w.boolean(active);
    w.str(label);
  }
  static CodecResult<Item> decode(Reader& r) {
    Item it;
    TRY_READ(it.slot, r.u32());
    TRY_READ(it.delta, r.i64());
    TRY_READ(it.active, r.boolean());
    TRY_READ(it.label, r.str());
    return it;
  }
};

// Uses each kind of field the codec calls here cover: integers of several widths, strings, an
// optional, a double, a fixed array, a time span, a sequence and a map.
struct Record {
  uint64_t id = 0;
  uint32_t version = 0;
  std::string name;
  std::string owner;
  std::optional<std::string> note;
  double score = 0;
  uint16_t port = 0;
  int32_t offset = 0;
  std::array<uint8_t, 32> hash{};
  orv::codec::TimeSpan ttl;
  std::vector<Item> items;
  std::map<std::string, uint64_t> counters;

  void encode(Writer& w) const {
    w.u64(id);
    w.u32(version);
    w.str(name);
    w.str(owner);
    w.option(note, [](Writer& x, const std::string& s) { x.str(s); });
    w.f64(score);
    w.u16(port);
    w.i32(offset);
    // The array's length is part of its type; the matching read in decode names 32 itself, so the
    // two must change together.
    w.fixed(hash);
    w.time_span(ttl);
    w.seq(items, [](Writer& x, const Item& it) { it.encode(x); });
    w.map(counters, [](Writer& x, const std::string& k) { x.str(k); }, [](Writer& x, uint64_t v) { x.u64(v); });
  }
  // Mirrors encode field by field. A failed read drops the partly filled record and passes on the
  // error alone.
  static CodecResult<Record> decode(Reader& r) {
    Record rec;
    TRY_READ(rec.id, r.u64());
    TRY_READ(rec.version, r.u32());
    TRY_READ(rec.name, r.str());
    TRY_READ(rec.owner, r.str());
    TRY_READ(rec.note, r.option([](Reader& x) { return x.str(); }));
    TRY_READ(rec.score, r.f64());
    TRY_READ(rec.port, r.u16());
    TRY_READ(rec.offset, r.i32());
    TRY_READ(rec.hash, r.array<32>());
    TRY_READ(rec.ttl, r.time_span());
    TRY_READ(rec.items, r.seq([](Reader& x) { return Item::decode(x); }));
    // The extra parentheses keep the comma inside the map's template arguments from splitting the
    // macro call into three arguments.
    TRY_READ(rec.counters, (r.map<std::map<std::string, uint64_t>>([](Reader& x) { return x.str(); },
                                                                   [](Reader& x) { return x.u64(); })));
    return rec;
  }
};

// Fixed values, so the encode and decode benchmarks work on the same record in every run.
Record make_record() {
  Record rec;
  rec.id = 0x0123456789ABCDEFULL;
  rec.version = 7;
  rec.name = "orders.eu-west.shard-0042";
  rec.owner = "service-account:billing";
  rec.note = "replayed after failover";
  rec.score = 0.875;
  rec.port = 7447;
  rec.offset = -12345;
  for (size_t i = 0; i < rec.hash.size(); ++i) rec.hash[i] = static_cast<uint8_t>(i * 7);
  rec.ttl = {3600, 250'000'000};
  for (uint32_t i = 0; i < 16; ++i) {
    // The cast to a signed type comes before the minus; negating the unsigned i would wrap. Item
    // 15 gets slot 15000 and delta -1155.
    rec.items.push_back({i * 1000, -static_cast<int64_t>(i) * 77, i % 2 == 0, "item-" + std::to_string(i)});
  }
  // Widening before the shift matters: the last counter is 7 << 42, beyond 32 bits. Values run
  // from 0 and 64 up to that, so small and large numbers both occur.
  for (int i = 0; i < 8; ++i) rec.counters["counter." + std::to_string(i)] = uint64_t(i) << (i * 6);
  return rec;
}

void BM_EncodeRecord(benchmark::State& state) {
  Record rec = make_record();
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    // Clearing a vector keeps its capacity, so later iterations can reuse the storage grown by the
    // first.
    buf.clear();
    auto ok = orv::codec::encode(rec, buf);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(buf.data());
  }
  // The record never changes, so the size left by the last iteration stands for each of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
  state.counters["bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
  std::vector<uint8_t> buf;
  // Encoding happens once, outside the timed loop; on failure the benchmark reports an error and
  // never decodes.
  if (!orv::codec::encode(make_record(), buf)) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    // The result dies at the end of each iteration, so building and freeing its strings, items and
    // map are timed too.
    auto rec = orv::codec::decode<Record>(buf);
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_DecodeRecord);

std::vector<uint8_t> kib() {
  std::vector<uint8_t> data(1024);
  // 131 is odd, so the low byte takes all 256 values before repeating, and 1,024 bytes hold each
  // value four times.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 17);
  return data;
}

void BM_HexEncode1K(benchmark::State& state) {
  auto data = kib();
  for (auto _ : state) benchmark::DoNotOptimize(orv::hex::encode(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_HexEncode1K);

void BM_HexDecode1K(benchmark::State& state) {
  std::string text = orv::hex::encode(kib());
  for (auto _ : state) benchmark::DoNotOptimize(orv::hex::decode(text));
  // Counts the 1,024 decoded bytes, not the 2,048 hex digits read, so the rate compares directly
  // with encoding.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1024));
}
BENCHMARK(BM_HexDecode1K);

void BM_Base64Encode1K(benchmark::State& state) {
  auto data = kib();
  // 1,024 is 341 groups of three bytes plus one, so the leftover tail is encoded as well.
  for (auto _ : state) benchmark::DoNotOptimize(orv::base64::encode(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode1K);

void BM_Base64Decode1K(benchmark::State& state) {
  std::string text = orv::base64::encode(kib());
  for (auto _ : state) benchmark::DoNotOptimize(orv::base64::decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1024));
}
BENCHMARK(BM_Base64Decode1K);

}  // namespace
