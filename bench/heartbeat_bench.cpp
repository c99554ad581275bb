// One heartbeat tick over 1,000 session peers (a heartbeat and the
// pingwave to each, bounded fan-out, the table sweeps that follow) beside
// raw sends of the same datagrams to the same addresses from one socket.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "mesh/test_support.h"

namespace {

using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;

constexpr int kPeers = 1000;

struct Swarm {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> node;
  std::vector<std::unique_ptr<TestPeer>> peers;
  size_t heartbeat_size = 0;

  Swarm() {
    // A socket per peer: lift the descriptor limit to what the system allows.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    MeshConfig c = test_config(psk);
    c.heartbeat_interval = std::chrono::hours(1);  // the benchmark ticks by hand
    c.session_timeout = std::chrono::hours(1);     // silent peers stay
    node = build(rt, std::move(c));
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<TestPeer>());
      accept_test_peer(rt, node, *peers.back(), psk);
    }
    heartbeat_size = peers.front()->heartbeat().size();
  }
  ~Swarm() { rt.block_on(node->shutdown()); }
};

Swarm& swarm() {
  static Swarm s;
  return s;
}

void BM_HeartbeatTick1000Peers(benchmark::State& state) {
  auto& s = swarm();
  const uint64_t before = s.node->counters().heartbeats_sent.load();
  for (auto _ : state) s.rt.block_on(s.node->heartbeat_tick_for_testing());
  const uint64_t sent = s.node->counters().heartbeats_sent.load() - before;
  if (sent != uint64_t(state.iterations()) * kPeers) state.SkipWithError("not every peer got its heartbeat");
  state.SetItemsProcessed(state.iterations() * kPeers);
  state.counters["datagrams/tick"] = 2.0 * kPeers;
}
BENCHMARK(BM_HeartbeatTick1000Peers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawSendsOfTheSameDatagrams(benchmark::State& state) {
  auto& s = swarm();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<sockaddr_storage> to;
  std::vector<socklen_t> lens;
  for (const auto& p : s.peers) {
    sockaddr_storage ss{};
    lens.push_back(p->addr().to_sockaddr(ss));
    to.push_back(ss);
  }
  const std::vector<uint8_t> heartbeat(s.heartbeat_size, 0x5a);
  const std::vector<uint8_t> pingwave(72, 0xa5);
  for (auto _ : state) {
    for (size_t i = 0; i < to.size(); ++i) {
      ::sendto(fd, heartbeat.data(), heartbeat.size(), 0, reinterpret_cast<sockaddr*>(&to[i]), lens[i]);
      ::sendto(fd, pingwave.data(), pingwave.size(), 0, reinterpret_cast<sockaddr*>(&to[i]), lens[i]);
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_RawSendsOfTheSameDatagrams)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
