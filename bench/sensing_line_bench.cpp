// Sensing between real nodes on loopback, four in a line C - H - R - P, all
// members of one org whose key is their fleet root:
// - end-to-end latency of an attestation from P's send to C's delivery
//   (each relay verifies the signature and passes the bytes on), beside a
//   plain packet of the same size that each hop hands on unverified;
// - idle CPU per node, sensing on and off (no interests).
// Latencies are reported as counters (median and 99th percentile, µs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "mesh/discovery/announce.h"
#include "mesh/session/peer_send.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/test_support.h"
#include "org/test_support.h"
#include "process_cpu.h"

namespace {

using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPlainRelay = 0x7E51;  // a subprotocol no node uses

struct Dir {
  std::filesystem::path path;
  Dir() {
    std::string t = (std::filesystem::temp_directory_path() / "orv-sensing-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path = t;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

class Sensor final : public sensing::SensingProvider {
 public:
  sensing::ProviderAnswer sample(const sensing::SensingInterest&) override {
    return {sensing::ProviderAnswer::Kind::kReading, sensing::Duration::from_secs(5), 0};
  }
};

// Hands every plain packet on to `next`, or stamps its arrival at the end.
class PlainRelay final : public SubprotocolHandler {
 public:
  PlainRelay(std::weak_ptr<MeshNode> node, uint64_t next) : node_(std::move(node)), next_(next) {}
  void on_packet(uint64_t, const wire::PacketHeader&, const std::vector<wire::SharedBytes>& events) override {
    for (const auto& e : events) {
      if (next_ != 0) {
        if (auto n = node_.lock()) spawn_peer_send(*n, next_, kAllOnesStream, kPlainRelay, e);
        continue;
      }
      if (e.size() < 8) continue;
      uint64_t seq = 0;
      std::memcpy(&seq, e.data(), 8);
      std::lock_guard lock(mu);
      arrived[seq] = Clock::now();
    }
  }
  std::mutex mu;
  std::map<uint64_t, Clock::time_point> arrived;

 private:
  std::weak_ptr<MeshNode> node_;
  uint64_t next_;
};

struct Line {
  TestRuntime rt;
  Dir dir;
  org::testing::TestOrg org;
  SecretKey32 psk = random_psk();
  std::vector<std::shared_ptr<MeshNode>> nodes;  // C, H, R, P

  explicit Line(bool sensing) {
    for (int i = 0; i < 4; ++i) {
      auto kp = identity::EntityKeypair::generate();
      const auto d = dir.path / std::to_string(i);
      org::testing::provision_authority(d, org, kp.entity_id());
      auto c = test_config(psk);
      c.heartbeat_interval = 1s;
      c.node_authority_dir = d.string();
      c.emit_owner_cert = true;
      c.sensing_enabled = sensing;
      c.sensing_owner_root = org.id().bytes;
      nodes.push_back(build(rt, c, std::move(kp)));
    }
    for (int i = 0; i + 1 < 4; ++i) pair_up(rt, nodes[i], nodes[i + 1]);
    for (auto& n : nodes) n->start(rt.runtime());
    for (auto& n : nodes) {
      AnnounceRequest request;
      request.force = true;
      (void)rt.block_on(n->discovery().announcements().announce(request));
    }
  }
  ~Line() {
    for (auto& n : nodes) rt.block_on(n->shutdown());
  }
  MeshNode& c() { return *nodes[0]; }
  MeshNode& p() { return *nodes[3]; }
};

void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["samples"] = double(us.size());
}

// P samples every 10 ms (an interest of 20 ms); each attestation's time
// from P's send to C's delivery.
void BM_SensingLatencyThreeHops(benchmark::State& state) {
  Line line(true);
  const uint64_t pid = line.p().node_id();
  line.p().sensing()->set_provider(std::make_shared<Sensor>());
  // Shared with the nodes' callbacks, which may outlive this frame's locals.
  struct Times {
    std::mutex mu;
    std::map<uint64_t, Clock::time_point> sent, delivered;
  };
  auto times = std::make_shared<Times>();
  auto& mu = times->mu;
  auto& sent = times->sent;
  auto& delivered = times->delivered;
  line.p().sensing()->set_attestation_tap([times](uint64_t, std::span<const uint8_t> bytes) {
    const auto now = Clock::now();
    if (auto a = sensing::SignedSensingAttestation::decode(bytes)) {
      std::lock_guard lock(times->mu);
      times->sent.emplace(a->attestation.sequence, now);
    }
  });
  line.c().sensing()->set_delivery([times](const SensingReading& r) {
    const auto now = Clock::now();
    std::lock_guard lock(times->mu);
    times->delivered.emplace(r.attestation.sequence, now);
  });
  sensing::SensingInterest interest;
  interest.name = "t";
  interest.interval = sensing::Duration::from_millis(20);
  interest.selector = sensing::TargetSelector::single(pid);
  interest.owner_root = line.org.id().bytes;
  line.c().sensing()->install_interest(pid, interest, sensing::Duration::from_millis(20), sensing::Duration::from_secs(5));
  if (!eventually([&] { std::lock_guard lock(mu); return delivered.size() >= 20; }, 30s)) {
    state.SkipWithError("no attestations reached C");
    return;
  }
  for (auto _ : state) {
    std::this_thread::sleep_for(3s);
  }
  std::vector<double> us;
  std::lock_guard lock(mu);
  for (const auto& [seq, at] : delivered) {
    auto s = sent.find(seq);
    if (s != sent.end() && at >= s->second)
      us.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(at - s->second).count()) / 1e3);
  }
  report(state, std::move(us));
}
BENCHMARK(BM_SensingLatencyThreeHops)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A packet of an attestation's size sent by P every 10 ms, handed on by R
// and H as it came, timed from P's send to C's handler.
void BM_PlainPacketThreeHops(benchmark::State& state) {
  Line line(false);
  auto& n = line.nodes;
  auto end = std::make_shared<PlainRelay>(n[0], 0);
  n[0]->receive().set_subprotocol_handler(kPlainRelay, end);
  n[1]->receive().set_subprotocol_handler(kPlainRelay, std::make_shared<PlainRelay>(n[1], n[0]->node_id()));
  n[2]->receive().set_subprotocol_handler(kPlainRelay, std::make_shared<PlainRelay>(n[2], n[1]->node_id()));
  std::map<uint64_t, Clock::time_point> sent;
  std::vector<uint8_t> payload(200, 0x5a);
  uint64_t seq = 0;
  for (auto _ : state) {
    const auto stop = Clock::now() + 3s;
    while (Clock::now() < stop) {
      ++seq;
      std::memcpy(payload.data(), &seq, 8);
      sent[seq] = Clock::now();
      line.rt.block_on([&]() -> asio::awaitable<void> {
        spawn_peer_send(*n[3], n[2]->node_id(), kAllOnesStream, kPlainRelay,
                        wire::SharedBytes::copy_of(std::span<const uint8_t>(payload)));
        co_return;
      }());
      std::this_thread::sleep_for(10ms);
    }
  }
  std::this_thread::sleep_for(200ms);
  std::vector<double> us;
  std::lock_guard lock(end->mu);
  for (const auto& [s, at] : end->arrived) {
    auto it = sent.find(s);
    if (it != sent.end())
      us.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(at - it->second).count()) / 1e3);
  }
  report(state, std::move(us));
}
BENCHMARK(BM_PlainPacketThreeHops)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four connected nodes without interests; CPU of the process per node per
// second of wall time, in µs.
void BM_IdleCpuPerNode(benchmark::State& state) {
  Line line(state.range(0) != 0);
  std::this_thread::sleep_for(1s);  // settle: handshakes and announcements done
  const double cpu0 = bench::process_cpu_ns();
  const auto t0 = Clock::now();
  for (auto _ : state) std::this_thread::sleep_for(5s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  state.counters["cpu_us_per_node_per_s"] = (bench::process_cpu_ns() - cpu0) / 1e3 / 4 / secs;
}
BENCHMARK(BM_IdleCpuPerNode)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
