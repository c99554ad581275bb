// A configured A2A provider in a process of its own, for the kill -9 tests
// and the Python callers of a core provider: a mesh node serving its catalog
// on a file admission journal, driven one line at a time over standard
// input. argv: the PSK in hex, the journal path, the run log path, and the
// pause in microseconds each journal write makes between its temp file and
// its rename (so a kill can land inside). On start it prints
// "ready <node_id> <public key hex> <port>", then answers the common node
// commands and:
//   serve [echo|empty|pages] -> "served" | "error <text>"
//   quit                     -> exits 0
// The catalogs: "echo" (the default) holds a free "echo" and a priced
// "paid", both revision "r1"; "empty" holds nothing; "pages" holds three
// offers of about 3000 bytes each, "a" and "c" free and "b" priced, which
// describe answers in two pages and then one.
// The executor appends "<task id>\n" to the run log and fsyncs it before it
// answers, so the log holds every run that ever began; it answers
// "ref:<task id>". The gate redeems every quote except "refuse", which it
// refuses as unknown. The first paid task whose prompt is "stall" stops for
// good before its launch is claimed, once its payment is in the journal,
// after writing "<run log>.stalled" (so a test can kill the process there).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "a2a/journal/journal_backend.h"
#include "a2a/journal/journal_file.h"
#include "a2a/service/service.h"
#include "common/async.h"
#include "common/hex.h"
#include "mesh/test_support.h"
#include "support/node_commands.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::a2a {
namespace {

namespace j = journal;

bool append_synced(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

class LoggingExecutor final : public TaskExecutor {
 public:
  explicit LoggingExecutor(std::string path) : path_(std::move(path)) {}
  asio::awaitable<Result<std::string, std::string>> run(TaskBrief brief, CancellationToken) override {
    if (!append_synced(path_, brief.task_id + "\n")) co_return fail(std::string("run log write failed"));
    co_return "ref:" + brief.task_id;
  }

 private:
  std::string path_;
};

class ScriptedGate final : public TaskAdmissionGate {
 public:
  asio::awaitable<std::variant<GateRedeemed, GateFailure>> admit(std::string capability, std::string quote,
                                                                 std::vector<uint8_t>, std::string) override {
    if (quote == "refuse") {
      auto failure = FailureSchematic::gate_refusal(GateRefusal::UnknownQuote, "no such quote", quote, capability);
      std::string message = failure.message;
      co_return GateFailure{std::move(message), std::move(failure)};
    }
    co_return GateRedeemed{quote, {}};
  }
};

// The file journal, except that the launch claim of the first "stall" task
// never returns.
class StallingJournal final : public j::JournalBackend {
 public:
  StallingJournal(std::shared_ptr<j::JournalBackend> inner, std::string marker)
      : inner_(std::move(inner)), marker_(std::move(marker)) {}

  Op<std::optional<j::AdmissionRecord>> get(AdmissionOwner o, std::string t) override {
    return inner_->get(std::move(o), std::move(t));
  }
  Op<std::optional<j::AdmissionRecord>> insert(j::AdmissionRecord r) override { return inner_->insert(std::move(r)); }
  Op<j::AdmitOutcome> admit(j::AdmissionRecord r, uint64_t limit, j::Time now) override {
    return inner_->admit(std::move(r), limit, now);
  }
  Op<std::optional<j::AdmissionRecord>> open_decision(j::AdmissionRecord r, uint64_t limit, j::Time now) override {
    return inner_->open_decision(std::move(r), limit, now);
  }
  Op<void> close_decision(j::AdmissionRecord r) override { return inner_->close_decision(std::move(r)); }
  Op<void> redeem(j::AdmissionRecord r, std::string q, j::Payer p, j::Time now) override {
    return inner_->redeem(std::move(r), std::move(q), p, now);
  }
  Op<uint64_t> in_flight(std::string s, j::Time now) override { return inner_->in_flight(std::move(s), now); }
  Op<void> transition(AdmissionOwner o, std::string t, std::vector<j::AdmissionKind> allowed, j::AdmissionState next,
                      j::Time now) override {
    return inner_->transition(std::move(o), std::move(t), std::move(allowed), std::move(next), now);
  }
  Op<void> note_attempt(AdmissionOwner o, std::string t, j::AttemptNote n) override {
    return inner_->note_attempt(std::move(o), std::move(t), std::move(n));
  }
  Op<void> delete_reservation(j::AdmissionRecord r) override { return inner_->delete_reservation(std::move(r)); }
  Op<j::LaunchLedgerEntry> claim_launch(j::AdmissionRecord r, j::Time now) override {
    if (r.paid && r.brief.prompt == "stall" && !std::filesystem::exists(marker_)) {
      (void)append_synced(marker_, r.task_id + "\n");
      co_await sleep_for(std::chrono::hours(24));
    }
    co_return co_await inner_->claim_launch(std::move(r), now);
  }
  Op<j::LaunchLedgerEntry> launch_by_key(AdmissionOwner o, std::string t, j::Time now) override {
    return inner_->launch_by_key(std::move(o), std::move(t), now);
  }
  Op<void> record_outcome(AdmissionOwner o, std::string t, TaskState s, j::Time now) override {
    return inner_->record_outcome(std::move(o), std::move(t), std::move(s), now);
  }
  Op<void> resolve(AdmissionOwner o, std::string t, TaskState s, j::Time now) override {
    return inner_->resolve(std::move(o), std::move(t), std::move(s), now);
  }
  Op<void> resolve_incarnation(j::AdmissionTicket ticket, TaskState s, j::Time now) override {
    return inner_->resolve_incarnation(std::move(ticket), std::move(s), now);
  }
  Op<bool> has_launched(AdmissionOwner o, std::string t) override {
    return inner_->has_launched(std::move(o), std::move(t));
  }
  Op<std::vector<j::AdmissionRecord>> unresolved() override { return inner_->unresolved(); }
  Op<bool> forget(AdmissionOwner o, std::string t) override { return inner_->forget(std::move(o), std::move(t)); }
  Op<uint64_t> prune(j::Time now) override { return inner_->prune(now); }

 private:
  std::shared_ptr<j::JournalBackend> inner_;
  std::string marker_;
};

A2aOffer offer(std::string id, std::optional<std::string> pricing = std::nullopt) {
  A2aOffer o;
  o.service_id = std::move(id);
  o.revision = "r1";
  o.pricing_terms = std::move(pricing);
  o.bounds = {200, 4, 4, 32, 1000};
  o.reservation_ttl_secs = 600;
  o.reservation_retention_secs = 3600;
  o.retention_secs = 3600;
  return o;
}

A2aCatalog catalog_named(const std::string& name) {
  A2aCatalog c;
  if (name == "empty") return c;
  if (name == "pages") {
    // Each offer's JSON is about 3000 bytes: two fit on one page, not three.
    auto a = offer("a");
    a.description = "first " + std::string(2900, 'a');
    auto b = offer("b", R"({"object":"orv.pricing.terms@1","note":")" + std::string(2880, 'b') + "\"}");
    b.description = "second";
    auto c2 = offer("c");
    c2.description = "third " + std::string(2900, 'c');
    c.emplace("a", CatalogEntry{false, a});
    c.emplace("b", CatalogEntry{true, b});
    c.emplace("c", CatalogEntry{false, c2});
    return c;
  }
  c.emplace("echo", CatalogEntry{false, offer("echo")});
  c.emplace("paid", CatalogEntry{true, offer("paid", R"({"object":"orv.pricing.terms@1","amount":"1"})")});
  return c;
}

int run(const std::string& psk_hex, const std::string& journal_path, const std::string& run_log, uint32_t pause_us) {
  using namespace orv::mesh::testing;
  SecretKey32 psk;
  if (!hex::decode_into(psk_hex, psk.span())) return 2;
  j::journal_faults::set_write_pause_us(pause_us);
  TestRuntime rt;
  auto node = build(rt, test_config(psk));
  A2aServeHandle handle;
  std::cout << orv::testing::ready_words(*node) << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd != "serve") return std::nullopt;
    std::string name = "echo";
    in >> name;
    auto journal = rt.block_on(j::AdmissionJournal::open(journal_path));
    if (!journal) return "error " + journal.error().to_string();
    A2aServiceConfig config;
    config.catalog = catalog_named(name);
    config.journal = std::make_shared<StallingJournal>(*journal, run_log + ".stalled");
    config.gate = std::make_shared<ScriptedGate>();
    auto served = A2aService::serve(node, std::make_shared<A2aTaskTable>(),
                                    std::make_shared<LoggingExecutor>(run_log), std::move(config), &rt.runtime());
    if (!served) return "error " + served.error().to_string();
    handle = std::move(*served);
    return "served";
  });
  handle.stop();
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::a2a

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <psk hex> <journal> <run log> <write pause us>\n", argv[0]);
    return 2;
  }
  return orv::a2a::run(argv[1], argv[2], argv[3], static_cast<uint32_t>(std::stoul(argv[4])));
}
