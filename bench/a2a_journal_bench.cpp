// The admission journal on a file: one mutation (read the whole journal,
// apply a rule, write it back through a temp file, flush, rename, flush the
// directory, confirm) at 1k, 10k and 50k launch-ledger entries, beside the
// bare write + fsync + rename (+ directory fsync) of a file of the same size.
// The ratio is what the journal's parse, rules and serialisation cost on top
// of the flushes every durable write pays anyway.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "a2a/journal/journal_backend.h"
#include "a2a/journal/journal_codec.h"
#include "support/test_runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace orv::a2a::journal;
namespace fs = std::filesystem;

fs::path bench_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("orv-journal-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

AdmissionRecord live_record() {
  AdmissionRecord r;
  r.owner = AdmissionOwner::peer(1);
  r.task_id = "live";
  r.service_id = "svc";
  r.revision = "r1";
  r.commitment = "c";
  r.brief.task_id = "live";
  r.brief.prompt = "p";
  r.state = AdmissionState::reserved(1'000'000);
  r.updated_at = 100;
  return r;
}

// A journal whose size is set by `entries` launch-ledger entries (tasks run
// and forgotten), plus one live reservation the mutation works on.
JournalState journal_with(int64_t entries) {
  JournalState s;
  for (int64_t i = 0; i < entries; ++i) {
    LaunchLedgerEntry e{AdmissionOwner::peer(uint64_t(i % 97)), "task-" + std::to_string(i), "adm-" + std::to_string(i),
                        "commitment-" + std::to_string(i), "quote-" + std::to_string(i), uint64_t(1'700'000'000 + i)};
    s.ledger.emplace(record_key(e.owner, e.task_id), std::move(e));
  }
  (void)s.admit(live_record(), 10, 100);
  return s;
}

void BM_JournalMutation(benchmark::State& state) {
  const fs::path dir = bench_dir("m" + std::to_string(state.range(0)));
  const fs::path j = dir / "journal.json";
  JournalLocation loc(j);
  if (!JournalFile::write(loc, journal_with(state.range(0)))) state.SkipWithError("seed write failed");
  orv::testing::TestRuntime rt{2};
  auto b = rt.block_on(AdmissionJournal::open(j));
  if (!b) {
    state.SkipWithError("open failed");
    return;
  }
  auto backend = *b;
  const AdmissionOwner owner = AdmissionOwner::peer(1);
  const std::vector<AdmissionKind> allowed{AdmissionKind::Reserved};
  uint64_t now = 200;
  for (auto _ : state) {
    // Reserved -> Reserved: a real read-modify-write of constant size.
    auto r = rt.block_on(backend->transition(owner, "live", allowed, AdmissionState::reserved(1'000'000), ++now));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.counters["file_bytes"] = double(fs::file_size(j));
  backend.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_JournalMutation)->Arg(1000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parse alone, and the serialisation alone: where a mutation's time
// goes beyond the flushes.
void BM_JournalParse(benchmark::State& state) {
  const std::string text = journal_to_text(journal_with(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(journal_from_text(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JournalParse)->Arg(1000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JournalSerialize(benchmark::State& state) {
  const JournalState s = journal_with(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(journal_to_text(s));
}
BENCHMARK(BM_JournalSerialize)->Arg(1000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainDurableReplace(benchmark::State& state) {
  const fs::path dir = bench_dir("p" + std::to_string(state.range(0)));
  const fs::path j = dir / "file";
  const fs::path tmp = dir / "file.tmp";
  const std::string text = journal_to_text(journal_with(state.range(0)));
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), j.c_str());
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
  state.counters["file_bytes"] = double(text.size());
  fs::remove_all(dir);
}
BENCHMARK(BM_PlainDurableReplace)->Arg(1000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
