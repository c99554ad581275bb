// The task commitment of a brief at the 1387-byte wire limit, streamed
// straight into BLAKE3, beside raw BLAKE3 over the finished canonical text
// (the hashing no implementation can avoid) and beside building the text
// first and hashing it after (what streaming saves).
#include <benchmark/benchmark.h>

#include <string>

#include "a2a/brief.h"
#include "a2a/offer.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/json.h"
#include "counting_new.h"

namespace {

using namespace orv;
using namespace orv::a2a;

A2aOffer bench_offer() {
  A2aOffer o;
  o.service_id = "summarize";
  o.revision = "2026-01";
  o.pricing_terms = R"({"object":"orv.pricing.terms@1","amount":"1000","asset":"musd"})";
  o.bounds = {1200, 8, 8, 64, 4};
  o.reservation_ttl_secs = 600;
  o.reservation_retention_secs = 3600;
  o.retention_secs = 86400;
  return o;
}

// A brief whose JSON text is exactly the wire limit, its prompt ordinary
// prose with a few characters that need escaping.
TaskBrief bench_brief() {
  TaskBrief b;
  b.task_id = "0123456789abcdef0123456789abcdef";
  b.context_refs = {"duz://ctx/report-2026-q1", "duz://ctx/glossary"};
  b.tags = {"summary", "en"};
  b.service = "summarize";
  b.revision = "2026-01";
  std::string unit = "Summarize the \"quarterly\" report in plain words.\n";
  while (to_json(b).size() < kBriefWireLimit) {
    b.prompt += unit[b.prompt.size() % unit.size()];
  }
  while (to_json(b).size() > kBriefWireLimit) b.prompt.pop_back();
  return b;
}

// The canonical texts written out in full, as an implementation that does
// not stream would hold them.
void member(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out.push_back(',');
  json::append_quoted(out, key);
  out.push_back(':');
  json::append_quoted(out, value);
}

void member(std::string& out, std::string_view key, uint64_t value) {
  if (out.size() > 1 && out.back() != '{') out.push_back(',');
  json::append_quoted(out, key);
  out.push_back(':');
  out.append(std::to_string(value));
}

std::string offer_text(const A2aOffer& o) {
  std::string t = "{";
  member(t, "object", "orv.a2a.offer@1");
  member(t, "service_id", o.service_id);
  member(t, "revision", o.revision);
  member(t, "pricing_terms", *o.pricing_terms);
  t.append(R"(,"bounds":{)");
  member(t, "max_prompt_bytes", o.bounds.max_prompt_bytes);
  member(t, "max_context_refs", o.bounds.max_context_refs);
  member(t, "max_tags", o.bounds.max_tags);
  member(t, "max_tag_bytes", o.bounds.max_tag_bytes);
  member(t, "max_in_flight", o.bounds.max_in_flight);
  t.push_back('}');
  member(t, "reservation_ttl_secs", o.reservation_ttl_secs);
  member(t, "reservation_retention_secs", o.reservation_retention_secs);
  member(t, "retention_secs", o.retention_secs);
  t.push_back('}');
  return t;
}

std::string strings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    json::append_quoted(out, items[i]);
  }
  return out + "]";
}

std::string commitment_text(const A2aOffer& o, const TaskBrief& b, const std::string& offer_hash) {
  std::string t = "{";
  member(t, "object", "orv.a2a.commitment@1");
  member(t, "offer_hash", offer_hash);
  member(t, "service_id", o.service_id);
  member(t, "revision", o.revision);
  member(t, "task_id", b.task_id);
  member(t, "prompt", b.prompt);
  t.append(R"(,"context_refs":)").append(strings(b.context_refs));
  t.append(R"(,"tags":)").append(strings(b.tags));
  t.push_back('}');
  return t;
}

std::string blake3_hex(std::string_view text) { return hex::encode(hash::blake3(hash::as_bytes(text))); }

struct Fixture {
  A2aOffer offer = bench_offer();
  TaskBrief brief = bench_brief();
  std::string offer_canonical = offer_text(offer);
  std::string commitment_canonical = commitment_text(offer, brief, blake3_hex(offer_canonical));
  bool consistent() const {
    return to_json(brief).size() == kBriefWireLimit && blake3_hex(offer_canonical) == compute_offer_hash(offer) &&
           blake3_hex(commitment_canonical) == compute_commitment(offer, brief);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void report(benchmark::State& state, uint64_t allocations_before) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().commitment_canonical.size()));
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(state.iterations()));
}

// Both digests a commitment needs (offer hash, then commitment), streamed.
void BM_CommitmentDigest(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.consistent()) state.SkipWithError("canonical texts disagree with the streamed digests");
  uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(compute_commitment(f.offer, f.brief));
  report(state, before);
}
BENCHMARK(BM_CommitmentDigest);

// Raw BLAKE3 over the two finished canonical texts, the hex of the first
// already known: the floor for any implementation.
void BM_RawBlake3CanonicalText(benchmark::State& state) {
  const Fixture& f = fixture();
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash::blake3(hash::as_bytes(f.offer_canonical)));
    benchmark::DoNotOptimize(hash::blake3(hash::as_bytes(f.commitment_canonical)));
  }
  report(state, before);
}
BENCHMARK(BM_RawBlake3CanonicalText);

// Raw BLAKE3 over the commitment's canonical text alone.
void BM_RawBlake3CommitmentTextOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(hash::blake3(hash::as_bytes(f.commitment_canonical)));
  report(state, before);
}
BENCHMARK(BM_RawBlake3CommitmentTextOnly);

// Building both texts in memory and hashing them after.
void BM_BuildTextThenBlake3(benchmark::State& state) {
  const Fixture& f = fixture();
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::string offer_hash = blake3_hex(offer_text(f.offer));
    benchmark::DoNotOptimize(blake3_hex(commitment_text(f.offer, f.brief, offer_hash)));
  }
  report(state, before);
}
BENCHMARK(BM_BuildTextThenBlake3);

}  // namespace
