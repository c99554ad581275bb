// Hole punching and the classification sweep, beside plain sockets.
//
// Punch: from `connect_direct` to the session it returns (the first packet
// that authenticates), for an open node reaching a symmetric-advertised
// peer through a coordinator on loopback: rendezvous request and
// introduction, probes at the agreed start, the punch confirmation and the
// handshake. Beside it two plain UDP sockets that wait the same lead, each
// send one probe and wait for the other's. Run with a lead of 0 (the cost of
// the machinery) and the default 500 ms (what a caller waits).
// Sweep: one `reclassify_nat` over 50 peers with sessions, beside one reflex
// probe to a single peer.
// In the NAT lab (tests/nat_lab.h; root only, skipped otherwise): nodes A and
// B in processes of their own behind port-preserving NATs that drop
// unsolicited inbound flows, C coordinating on the public bridge, from A's
// `connect_direct` to the session it returns; beside it two plain UDP
// sockets, one behind each of the same NATs, sending to each other's outside
// address every 10 ms from the agreed start until both have heard the other.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"
#include "nat_lab_node.h"

#ifndef ORV_NAT_PEER
#define ORV_NAT_PEER ""
#endif

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using Clock = std::chrono::steady_clock;

// Indexes at `at` what `about` would announce: its class and address.
void advertise(MeshNode& at, const MeshNode& about, NatClass cls, SocketAddr reflex) {
  behavior::CapabilityAnnouncement a;
  a.node_id = about.node_id();
  a.entity_id = about.identity().entity_id();
  a.version = 1;
  a.timestamp_ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  a.ttl_secs = 300;
  a.capabilities.insert_parsed(std::string(nat_class_tag(cls)));
  a.reflex_addr = reflex;
  at.discovery().announcements().index_announcement(std::move(a), true);
}

void BM_PunchToSession(benchmark::State& state) {
  const auto lead = std::chrono::milliseconds(state.range(0));
  TestRuntime rt;
  const auto psk = random_psk();
  uint64_t punched = 0;
  for (auto _ : state) {
    auto config = test_config(psk);
    config.handshake_retries = 1;
    config.traversal.rendezvous_lead = lead;
    auto a = build(rt, config), b = build(rt, config), c = build(rt, config);
    pair_up(rt, a, c);
    pair_up(rt, b, c);
    for (auto& n : {a, b, c}) n->start(rt.runtime());
    a->traversal().set_reflex_override(loopback(a));
    // Symmetric from an open node: the pair punches before it shakes hands.
    advertise(*a, *b, NatClass::Symmetric, loopback(b));
    advertise(*c, *b, NatClass::Symmetric, loopback(b));
    const auto t0 = Clock::now();
    auto got = rt.block_on(a->traversal().connect_direct(b->node_id(), b->static_public_key(), c->node_id()));
    const auto t1 = Clock::now();
    if (!got) {
      state.SkipWithError(got.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    punched += a->traversal().stats().punches_succeeded;
    for (auto& n : {a, b, c}) rt.block_on(n->shutdown());
  }
  state.counters["punched"] = double(punched);
}

void BM_PlainUdpPunch(benchmark::State& state) {
  const auto lead = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    UdpSocket x, y;
    const std::vector<uint8_t> probe(14, 0x50);
    const auto t0 = Clock::now();
    // Each side at the agreed start: one probe out, then wait for the other's.
    std::thread other([&] {
      std::this_thread::sleep_until(t0 + lead);
      y.send_to(probe, x.addr());
      while (!y.recv(std::chrono::milliseconds(200))) y.send_to(probe, x.addr());
    });
    std::this_thread::sleep_until(t0 + lead);
    x.send_to(probe, y.addr());
    while (!x.recv(std::chrono::milliseconds(200))) x.send_to(probe, y.addr());
    other.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

constexpr int kSweepPeers = 50;

struct SweepLab {
  TestRuntime rt;
  std::shared_ptr<MeshNode> node;
  std::vector<std::shared_ptr<MeshNode>> peers;
  SweepLab() {
    const auto psk = random_psk();
    node = build(rt, test_config(psk));
    for (int i = 0; i < kSweepPeers; ++i) {
      peers.push_back(build(rt, test_config(psk)));
      pair_up(rt, node, peers.back());
    }
    node->start(rt.runtime());
    for (auto& p : peers) p->start(rt.runtime());
  }
  ~SweepLab() {
    rt.block_on(node->shutdown());
    for (auto& p : peers) rt.block_on(p->shutdown());
  }
};

void BM_SweepOver50Peers(benchmark::State& state) {
  SweepLab lab;
  for (auto _ : state) lab.rt.block_on(lab.node->traversal().reclassify_nat());
  state.counters["class"] = double(lab.node->traversal().nat_class());
  state.counters["peers"] = kSweepPeers;
}

void BM_OneReflexProbe(benchmark::State& state) {
  SweepLab lab;
  for (auto _ : state) {
    auto got = lab.rt.block_on(lab.node->traversal().probe_reflex(lab.peers[0]->node_id()));
    if (!got) {
      state.SkipWithError(got.error().to_string().c_str());
      break;
    }
  }
}

// ---- in the NAT lab ----

using orv::testing::LabNode;
using orv::testing::NatLab;

// A UDP socket made inside namespace `ns` and bound to `ip` there; it stays
// in that namespace whichever thread uses it.
class LabSocket {
 public:
  LabSocket(const std::string& ns, const std::string& ip) {
    std::thread([&] {
      const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) return;
      const bool entered = ::setns(nsfd, CLONE_NEWNET) == 0;
      ::close(nsfd);
      if (!entered) return;
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }).join();
  }
  ~LabSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  void send_to(const std::string& ip, uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const uint8_t probe[14] = {'P', 'H'};
    ::sendto(fd_, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool recv(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return false;
    uint8_t buf[64];
    return ::recv(fd_, buf, sizeof buf, 0) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The lab for a whole benchmark run: its reason when it cannot be built.
bool lab_or_skip(std::optional<NatLab>& lab, benchmark::State& state) {
  if (std::string(ORV_NAT_PEER).empty()) {
    state.SkipWithError("built without the lab's node program");
    return false;
  }
  lab.emplace(std::vector<NatLab::Nat>{NatLab::Nat::Cone, NatLab::Nat::Cone});
  if (!lab->ready()) {
    state.SkipWithError(lab->skip_reason().c_str());
    return false;
  }
  return true;
}

void BM_LabConeToConePunch(benchmark::State& state) {
  std::optional<NatLab> lab;
  if (!lab_or_skip(lab, state)) return;
  const std::string lead = "lead=" + std::to_string(state.range(0));
  for (auto _ : state) {
    // Fresh processes each time: the NATs map fresh ports, and the pair has
    // no session yet.
    LabNode c(ORV_NAT_PEER, lab->public_ns(), NatLab::kPublicIp, {lead});
    LabNode d(ORV_NAT_PEER, lab->public_ns(), NatLab::kPublicIp);
    LabNode a(ORV_NAT_PEER, lab->host_ns(1), NatLab::host_ip(1));
    LabNode b(ORV_NAT_PEER, lab->host_ns(2), NatLab::host_ip(2));
    std::string failed = link_nodes(c, d);
    for (LabNode* end : {&a, &b}) {
      if (failed.empty()) failed = link_nodes(c, *end);
      if (failed.empty()) failed = link_nodes(d, *end);
    }
    for (LabNode* n : {&c, &d, &a, &b})
      if (failed.empty() && n->ask("start") != "started") failed = "start";
    for (LabNode* n : {&a, &b}) {
      if (failed.empty() && n->ask("classify").rfind("nat cone ", 0) != 0) failed = "classify";
      if (failed.empty() && n->ask("announce") != "announced") failed = "announce";
    }
    if (failed.empty() &&
        orv::testing::ask_until(c, "peer_nat " + b.id(), [](const std::string& s) { return s != "nat unknown -"; })
                .rfind("nat cone ", 0) != 0)
      failed = "C never learnt B's address";
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    const auto t0 = Clock::now();
    const std::string got = a.ask("direct " + b.peer() + " " + c.id());
    const auto t1 = Clock::now();
    const std::string stats = a.ask("stats");
    if (got != "connected" || orv::testing::stat(stats, "succeeded") != 1) {
      state.SkipWithError((got + "; " + stats).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_LabPlainPunch(benchmark::State& state) {
  std::optional<NatLab> lab;
  if (!lab_or_skip(lab, state)) return;
  const auto lead = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    LabSocket x(lab->host_ns(1), NatLab::host_ip(1)), y(lab->host_ns(2), NatLab::host_ip(2));
    if (!x.ok() || !y.ok()) {
      state.SkipWithError("no socket in the lab");
      break;
    }
    std::atomic<int> heard{0};
    const auto t0 = Clock::now();
    // Each side from the agreed start: a probe to the other's outside
    // address every 10 ms until both have heard the other.
    auto side = [&](const LabSocket& self, const std::string& other_ip, uint16_t other_port) {
      std::this_thread::sleep_until(t0 + lead);
      bool got = false;
      const auto give_up = Clock::now() + std::chrono::seconds(5);
      while (heard.load() < 2 && Clock::now() < give_up) {
        self.send_to(other_ip, other_port);
        if (!got && self.recv(std::chrono::milliseconds(10))) {
          got = true;
          heard.fetch_add(1);
        } else if (got) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    };
    std::thread other([&] { side(y, NatLab::nat_outside_ip(1), x.port()); });
    side(x, NatLab::nat_outside_ip(2), y.port());
    other.join();
    if (heard.load() < 2) {
      state.SkipWithError("the plain sockets never heard each other");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

BENCHMARK(BM_LabConeToConePunch)->Arg(0)->Arg(500)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabPlainPunch)->Arg(0)->Arg(500)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PunchToSession)->Arg(0)->Arg(500)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUdpPunch)->Arg(0)->Arg(500)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepOver50Peers)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneReflexProbe)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
