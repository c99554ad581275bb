// An A2A provider in its own process, killed with SIGKILL at random moments
// (some inside journal writes) while this process submits tasks to it, and
// restarted on the same journal each time: every acknowledged task stays
// known, no task ever runs twice, and no temp file is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "a2a/service/client.h"
#include "common/hex.h"
#include "mesh/test_support.h"
#include "support/line_child.h"
#include "support/temp_dir.h"

namespace orv::a2a {
namespace {

namespace fs = std::filesystem;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using orv::testing::LineChild;
using orv::testing::TempDir;

struct Provider {
  std::unique_ptr<LineChild> child;
  uint64_t node_id = 0;
  std::string key_hex;
  uint16_t port = 0;
};

Provider start_provider(TestRuntime& rt, const std::shared_ptr<MeshNode>& caller, const SecretKey32& psk,
                        const fs::path& journal, const fs::path& run_log, uint32_t pause_us) {
  Provider p;
  p.child = std::make_unique<LineChild>(std::vector<std::string>{
      ORV_A2A_SERVICE_PEER, hex::encode(psk.span()), journal.native(), run_log.native(), std::to_string(pause_us)});
  std::istringstream ready(p.child->answer());
  std::string word;
  ready >> word >> p.node_id >> p.key_hex >> p.port;
  if (word != "ready") throw std::runtime_error("provider did not start");
  p.child->send("accept " + std::to_string(caller->node_id()));
  crypto::Key32 key{};
  if (!hex::decode_into(p.key_hex, key)) throw std::runtime_error("bad key");
  auto connected = rt.block_on(caller->handshakes().connect(SocketAddr::v4({127, 0, 0, 1}, p.port), key, p.node_id));
  if (!connected) throw std::runtime_error("connect: " + connected.error().to_string());
  if (p.child->answer() != "accepted") throw std::runtime_error("provider did not accept");
  if (p.child->ask("start") != "started") throw std::runtime_error("provider did not start its node");
  const std::string served = p.child->ask("serve");
  if (served != "served") throw std::runtime_error("serve: " + served);
  return p;
}

TaskBrief brief_of(int i) {
  TaskBrief b;
  b.task_id = "task-" + std::to_string(i);
  b.prompt = "prompt " + std::to_string(i);
  b.service = "echo";
  b.revision = "r1";
  return b;
}

std::vector<std::string> run_log_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(A2aServiceProcesses, KilledProvidersNeverLoseAnAcknowledgedTaskNorRunOneTwice) {
  TempDir dir;
  const fs::path journal = dir / "journal.json";
  const fs::path run_log = dir / "runs.log";
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  auto caller = build(rt, test_config(psk));
  caller->start(rt.runtime());
  A2aClient client(caller);
  std::mt19937 rng(20260118);

  std::set<int> acknowledged;
  int next = 0;
  constexpr int kTasks = 200;
  int kills = 0;
  while (next < kTasks) {
    // Every other round pauses inside each journal write, so that the kill
    // lands between a temp file and its rename more often.
    Provider p = start_provider(rt, caller, psk, journal, run_log, kills % 2 ? 2000 : 0);
    const int batch = std::uniform_int_distribution<int>(1, 16)(rng);
    for (int k = 0; k < batch && next < kTasks; ++k, ++next) {
      auto ack = rt.block_on(client.submit_task(p.node_id, brief_of(next)));
      ASSERT_TRUE(ack) << ack.error().message;
      ASSERT_TRUE(ack->accepted) << ack->reason.value_or("");
      acknowledged.insert(next);
    }
    p.child->kill();  // SIGKILL, often while runs and their outcome writes are under way
    ++kills;
  }
  EXPECT_GE(kills, 12);

  Provider last = start_provider(rt, caller, psk, journal, run_log, 0);
  // Every acknowledged task is known after all those kills.
  int interrupted = 0;
  for (int i : acknowledged) {
    auto st = rt.block_on(client.status(last.node_id, brief_of(i).task_id));
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(st->has_value()) << "task " << i << " was acknowledged and is unknown now";
    const TaskState& s = (*st)->state;
    EXPECT_TRUE(s == TaskState::completed("ref:" + brief_of(i).task_id) ||
                s == TaskState::interrupted("outcome_unknown"))
        << i << " " << to_json(s);
    if (s.kind == TaskState::Kind::Interrupted) ++interrupted;
  }
  // How many kills caught a run before its outcome was written.
  RecordProperty("interrupted", interrupted);
  std::printf("%d of %zu acknowledged tasks were interrupted by a kill\n", interrupted, acknowledged.size());
  auto once = [&] {
    std::set<std::string> seen;
    for (const auto& l : run_log_lines(run_log)) {
      if (!seen.insert(l).second) return "ran twice: " + l;
    }
    return std::string();
  };
  EXPECT_EQ(once(), "");
  const size_t runs_before = run_log_lines(run_log).size();
  EXPECT_LE(runs_before, acknowledged.size());
  // Submitting every brief again launches nothing that was launched.
  for (int i : acknowledged) {
    auto ack = rt.block_on(client.submit_task(last.node_id, brief_of(i)));
    ASSERT_TRUE(ack && ack->accepted) << i;
  }
  EXPECT_EQ(run_log_lines(run_log).size(), runs_before);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().native().find(".tmp."), std::string::npos) << e.path();
  }
  last.child->quit();
  rt.block_on(caller->shutdown());
}

}  // namespace
}  // namespace orv::a2a
