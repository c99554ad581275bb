// An A2A provider in a process of its own, for the kill -9 tests: a mesh
// node serving a free "echo" service on a file admission journal, driven one
// line at a time over standard input. argv: the PSK in hex, the journal
// path, the run log path, and the pause in microseconds each journal write
// makes between its temp file and its rename (so a kill can land inside).
// On start it prints "ready <node_id> <public key hex> <port>", then answers
// the common node commands and:
//   serve   -> "served" | "error <text>"
//   quit    -> exits 0
// The executor appends "<task id>\n" to the run log and fsyncs it before it
// answers, so the log holds every run that ever began.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "a2a/journal/journal_backend.h"
#include "a2a/journal/journal_file.h"
#include "a2a/service/service.h"
#include "common/hex.h"
#include "mesh/test_support.h"
#include "support/node_commands.h"

namespace orv::a2a {
namespace {

class LoggingExecutor final : public TaskExecutor {
 public:
  explicit LoggingExecutor(std::string path) : path_(std::move(path)) {}
  asio::awaitable<Result<std::string, std::string>> run(TaskBrief brief, CancellationToken) override {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) co_return fail(std::string("run log unavailable"));
    const std::string line = brief.task_id + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) co_return fail(std::string("run log write failed"));
    co_return "ref:" + brief.task_id;
  }

 private:
  std::string path_;
};

int run(const std::string& psk_hex, const std::string& journal_path, const std::string& run_log, uint32_t pause_us) {
  using namespace orv::mesh::testing;
  SecretKey32 psk;
  if (!hex::decode_into(psk_hex, psk.span())) return 2;
  journal::journal_faults::set_write_pause_us(pause_us);
  TestRuntime rt;
  auto node = build(rt, test_config(psk));
  A2aServeHandle handle;
  std::cout << "ready " << node->node_id() << " " << hex::encode(node->static_public_key()) << " "
            << node->local_addr().port() << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream&) -> std::optional<std::string> {
    if (cmd != "serve") return std::nullopt;
    auto journal = rt.block_on(journal::AdmissionJournal::open(journal_path));
    if (!journal) return "error " + journal.error().to_string();
    A2aServiceConfig config;
    A2aOffer offer;
    offer.service_id = "echo";
    offer.revision = "r1";
    offer.bounds = {200, 4, 4, 32, 1000};
    offer.reservation_ttl_secs = 600;
    offer.reservation_retention_secs = 3600;
    offer.retention_secs = 3600;
    config.catalog.emplace("echo", CatalogEntry{false, offer});
    config.journal = *journal;
    auto served = A2aService::serve(node, std::make_shared<A2aTaskTable>(TaskTableLimits{1000, 1000, 10000}),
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
