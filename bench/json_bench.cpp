// JSON reader and writer throughput on a generated 1 MiB document of mixed
// objects, arrays, strings and numbers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/json.h"

namespace {

// Deterministic document of about `target` bytes: an array of records shaped
// like typical payloads (ids, names with escapes and non-ASCII, floats,
// nested tags and small arrays).
std::string make_document(std::size_t target) {
  // A fixed seed makes the document the same in every run, so results can be compared. It must not
  // be zero: the xorshift steps below would then return zero for ever.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::string out;
  orv::json::Writer w(out);
  w.begin_array();
  // The size is checked between records only, so the text passes `target` by less than one record
  // plus the closing bracket. This relies on the writer appending to `out` as it goes.
  for (uint64_t i = 0; out.size() < target; ++i) {
    w.begin_object();
    w.key("id").value(i);
    // Records 0, 7, 14 and so on get quotes, a newline and two-byte UTF-8 characters, so the
    // escaping paths run without dominating.
    w.key("name").value("node-" + std::to_string(next() % 100000) + (i % 7 == 0 ? " \"quoted\"\n\xC3\xA9t\xC3\xA9" : ""));
    // Gives 0 to 999.999 in steps of a thousandth: a draw of 123456 becomes 123.456.
    w.key("score").value(static_cast<double>(next() % 1000000) / 1000.0);
    // The cast comes before the minus sign, because negating the unsigned value would wrap to a
    // huge number. The range is -4999 to 0.
    w.key("delta").value(-static_cast<int64_t>(next() % 5000));
    w.key("ok").value(i % 3 == 0);
    w.key("tags").begin_array();
    // The bound is drawn again on every pass, so short lists are likelier than long ones. A first
    // draw of 0 leaves the array empty, and four tags is the most possible.
    for (uint64_t t = 0; t < next() % 5; ++t) w.value("tag" + std::to_string(next() % 50));
    w.end_array();
    w.key("nested").begin_object();
    w.key("region").value(i % 2 ? "eu-west" : "us-east");
    w.key("load").begin_array().value(0.25).value(next() % 100).value(1e-7).end_array();
    w.key("none").null();
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return out;
}

const std::string& document() {
  // Built on first use, which in each benchmark falls before the timed loop.
  static const std::string doc = make_document(1 << 20);
  return doc;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // The parsed value dies at the end of each iteration, so freeing the tree is timed along with
    // building it.
    auto v = orv::json::parse(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonParse);

void BM_JsonParseRejectDuplicates(benchmark::State& state) {
  const std::string& doc = document();
  orv::json::ParseOptions o;
  // No object in the document repeats a key, so the parse is not cut short, and the gap to
  // BM_JsonParse is the price of checking.
  o.duplicates = orv::json::DuplicateKeys::Reject;
  for (auto _ : state) {
    auto v = orv::json::parse(doc, o);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonParseRejectDuplicates);

void BM_JsonWrite(benchmark::State& state) {
  const std::string& doc = document();
  orv::json::Value v = *orv::json::parse(doc);
  for (auto _ : state) {
    std::string s = orv::json::to_string(v);
    benchmark::DoNotOptimize(s);
  }
  // The rate counts the bytes of the source document, as in the parse cases, so reading and
  // writing share one scale.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonWrite);

// The writer alone, appending into a buffer that keeps its capacity.
void BM_JsonWriteReusedBuffer(benchmark::State& state) {
  const std::string& doc = document();
  orv::json::Value v = *orv::json::parse(doc);
  std::string out;
  for (auto _ : state) {
    // Clearing leaves the allocation in place, so once the first pass has grown the buffer, the
    // rest measure writing without reallocation.
    out.clear();
    orv::json::Writer(out).value(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonWriteReusedBuffer);

void BM_JsonRoundTrip(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // The parsed value is a temporary, so each iteration pays for parsing, writing and freeing
    // both results.
    std::string s = orv::json::to_string(*orv::json::parse(doc));
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonRoundTrip);

}  // namespace
