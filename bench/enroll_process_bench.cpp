// A join round trip between two processes beside a unary RPC call of the
// same size between the same two processes, each with its p50 and p99. The
// operator runs in a child started from this same program (an environment
// variable turns it into the operator before the benchmarks start): it
// serves the enrollment services and an echo service and hands out invites
// on request over a pipe.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/hex.h"
#include "mesh/test_support.h"
#include "sdk/enrollment_client.h"
#include "sdk/enrollment_service.h"

extern char** environ;

namespace {

using namespace orv;
using identity::EntityKeypair;
namespace stdfs = std::filesystem;

constexpr const char* kChildEnv = "ORV_ENROLL_BENCH_OPERATOR";
constexpr size_t kJoinRequestSize = 170;  // 156 + name "bench" + one tag "t"
constexpr size_t kOutcomeSize = 179;      // magic, admitted flag, length, a one-link chain

// The operator process: serves until its stdin closes.
[[noreturn]] void operator_main(const char* psk_hex) {
  SecretKey32 psk;
  if (!hex::decode_into(psk_hex, psk.span())) std::_Exit(2);
  mesh::testing::TestRuntime rt;
  auto node = mesh::testing::build(rt, mesh::testing::test_config(psk));
  node->start(rt.runtime());
  const auto dir = stdfs::temp_directory_path() / ("orv-enroll-bench-op-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  sdk::OperatorEnrollmentSettings s;
  s.registry_path = dir / "devices.json";
  s.revocations_path = dir / "floors.json";
  auto op = std::make_shared<sdk::OperatorEnrollment>(EntityKeypair::generate(), s);
  // The shared pointers are passed as parameters, not captured, so the coroutine frame holds its
  // own copies and does not depend on the lambda object staying alive.
  auto handle = *rt.block_on([](std::shared_ptr<mesh::MeshNode> n, std::shared_ptr<sdk::OperatorEnrollment> o)
                                 -> asio::awaitable<Result<sdk::EnrollmentServeHandle, rpc::ServeError>> {
    co_return sdk::EnrollmentService::serve(n, o, 3600);
  }(node, op));
  auto echo = *rt.block_on([](std::shared_ptr<mesh::MeshNode> n) -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
    co_return mesh::MeshRpc(n).serve("bench.echo", [](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
      co_return rpc::RpcResponse{0, {}, std::vector<uint8_t>(kOutcomeSize, 1)};
    });
  }(node));
  auto a = mesh::testing::loopback(node);
  const std::string locator =
      sdk::RendezvousLocator{a.to_string(), node->static_public_key(), node->node_id()}.to_string();
  // The parent blocks until it reads this line, so it is printed only once both services are up.
  // std::endl also flushes, which matters because stdout is a pipe here.
  std::cout << "ready " << locator << std::endl;
  // One input line yields one invite line, and the content of the input is ignored. When the
  // parent closes its end, getline fails and the shutdown below begins.
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << op->mint_invite(600, locator).encode() << std::endl;
  }
  handle.stop();
  echo.close();
  rt.block_on(node->shutdown());
  stdfs::remove_all(dir);
  // _Exit runs no destructors and no exit handlers, which is why services, node and directory are
  // taken down explicitly first. Returning instead would let the child go on to run the benchmarks
  // itself.
  std::_Exit(0);
}

// Runs before the benchmark library's main when this process is the child.
const bool kIsChild = [] {
  // operator_main never returns, so only the parent reaches the return below and continues to
  // main.
  if (const char* psk = std::getenv(kChildEnv)) operator_main(psk);
  return false;
}();

// Owns the child process and the two pipe streams to it. The exchange is strictly one request
// line, then one reply line, so it must be used from one thread at a time.
struct OperatorProcess {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  std::string locator;

  explicit OperatorProcess(const SecretKey32& psk) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the parent's ends. If it held the write end of its own stdin, it
    // would never see end of file and would not stop.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back(std::string(kChildEnv) + "=" + hex::encode(psk.span()));
    std::vector<char*> envp;
    // Pointers are taken only after the last push_back, since growing env_strings may move the
    // strings and leave earlier pointers dangling.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    // The path resolves to the running executable, so the child is this same program and differs
    // only by the added environment variable.
    if (::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to = ::fdopen(in[1], "w");
    from = ::fdopen(out[0], "r");
    // Blocks until the child is ready. If the child exits early, for example with status 2 on a
    // bad key, the read hits end of file, line() returns an empty string and the check below
    // throws. This relies on the parent having closed its copy of the child's write end.
    std::string ready = line();
    if (!ready.starts_with("ready ")) throw std::runtime_error("operator did not start: " + ready);
    locator = ready.substr(6);
  }
  ~OperatorProcess() {
    // Closing the child's stdin is what tells it to stop, so this must come before waitpid, or
    // both sides would wait for each other. The read stream stays open until the child is gone.
    std::fclose(to);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(from);
  }
  std::string line() {
    char buf[4096];
    // An empty result means end of file or an error. A reply must fit in 4095 characters including
    // its newline; a longer one would be split over several calls.
    if (!std::fgets(buf, sizeof buf, from)) return {};
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string invite() {
    std::fputs("i\n", to);
    // Without the flush the request would stay in the stdio buffer, and line() would wait for an
    // answer to something the child never received.
    std::fflush(to);
    return line();
  }
};

// The order of the members matters: the key exists before the child is started with it, and the
// runtime comes first so that it is destroyed last. The node is shut down while the child is still
// running.
struct Device {
  mesh::testing::TestRuntime rt;
  SecretKey32 psk = mesh::testing::random_psk();
  OperatorProcess op{psk};
  std::shared_ptr<mesh::MeshNode> node = mesh::testing::build(rt, mesh::testing::test_config(psk));
  Device() { node->start(rt.runtime()); }
  ~Device() { rt.block_on(node->shutdown()); }
};

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // Picks a sample by rank from the sorted times without interpolating: with 10 samples p50 is
  // index 5 and p99 is index 9. The min keeps the index inside the vector.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.SetItemsProcessed(state.iterations());
}

void BM_JoinBetweenProcesses(benchmark::State& state) {
  Device d;
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string invite = d.op.invite();
    // A new key pair and a new invite per iteration make every join that of a new device. Both are
    // made while timing is paused.
    sdk::EnrollmentMesh mesh{d.node, EntityKeypair::generate()};
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = d.rt.block_on(sdk::EnrollmentClient::enroll(mesh, invite, "bench", {"t"}));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  report(state, ms);
}
BENCHMARK(BM_JoinBetweenProcesses)->UseRealTime();

void BM_UnaryRpcSameSizeBetweenProcesses(benchmark::State& state) {
  Device d;
  auto loc = *sdk::RendezvousLocator::parse(d.op.locator);
  sdk::EnrollmentMesh mesh{d.node, std::nullopt};
  // Connecting once before the loop keeps connection setup out of the call times.
  if (!d.rt.block_on(mesh.connect_peer_addr(loc.address, loc.static_key, loc.node_id))) {
    state.SkipWithError("connect");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = d.rt.block_on(sdk::MeshRpcClient::call_bytes(d.node, loc.node_id, "bench.echo",
                                                          std::vector<uint8_t>(kJoinRequestSize, 2)));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  report(state, ms);
}
BENCHMARK(BM_UnaryRpcSameSizeBetweenProcesses)->UseRealTime();

}  // namespace
