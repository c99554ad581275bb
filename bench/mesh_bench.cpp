// The mesh node's receive path and handshakes.
//
// Receive: sealed packets of one session (one 64-byte event each) from a
// test peer holding the session keys, through a started node from its UDP
// socket to its shard queue, queued in the socket before the node reads so
// that no sender runs while it is timed, beside a raw receive loop over the
// same packets queued alike (recvmmsg, parse, open, split into events, push
// into a vector); the same packets through handle_datagram on the calling
// thread (no socket) beside that raw loop without the socket; all with heap
// allocations per packet counted by a replaced operator new.
// Handshakes: full accept handshakes with a test peer (budget lifted by a
// manual clock the loop advances), the same under a junk flood of 20,000
// datagrams/s from 300 loopback sources (real clock, budget in force), and
// the raw Noise loop on the calling thread.
// Idle: CPU per started node with one peer and default timers, and the
// memory a started idle node adds to the process (resident pages and heap
// bytes in use).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mesh/test_support.h"
#include "wire/noise_handshake.h"
#include "wire/peer_session.h"

#include "counting_new.h"
#include "process_cpu.h"
#include "raw_aead.h"

namespace {
using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using Clock = std::chrono::steady_clock;

uint64_t udp_receive_buffer_drops();

constexpr size_t kBurst = 256;
constexpr size_t kBursts = 400;

MeshConfig receive_config(const SecretKey32& psk) {
  MeshConfig c = test_config(psk);
  c.num_shards = 1;
  c.heartbeat_interval = std::chrono::seconds(1);
  c.session_timeout = std::chrono::seconds(30);
  c.shard_queue_events = kBurst * kBursts * 2;
  c.shard_queue_bytes = size_t(1) << 30;
  return c;
}

std::vector<std::vector<uint8_t>> sealed_packets(TestPeer& peer, size_t n) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(n);
  const std::vector<std::vector<uint8_t>> events{std::vector<uint8_t>(64, 0x5A)};
  for (size_t i = 0; i < n; ++i) out.push_back(peer.packet(kStreamData, 0, i, events));
  return out;
}

// Datagrams a round leaves waiting in a receiver's socket before it reads:
// what a socket buffer as large as the system allows (8 MiB of accounting
// at its usual cap) holds of these packets, with room to spare.
constexpr size_t kQueued = 8192;
constexpr int kRounds = 16;
constexpr size_t kReceiveBuffer = 8u << 20;

// Waits until `done()` or `give_up` passes, looking every 100 µs: a poll
// that takes next to no processor from the receiver it watches, and ends a
// round of tens of milliseconds at most that much late (against the node).
template <class Done>
void wait_until(Done&& done, std::chrono::milliseconds give_up) {
  const auto end = Clock::now() + give_up;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Socket to shard queue through a started node's receive thread, with no
// sender running while it is timed: each round a fresh node accepts a test
// peer, the peer's sealed packets are queued in the node's socket before
// the node starts reading, and the time runs from the end of the node's
// start to the last packet opened into its shard queue. Only packets opened
// in that time count.
void BM_MeshSocketToShard(benchmark::State& state) {
  TestRuntime rt;
  const auto psk = random_psk();
  uint64_t delivered = 0, lost = 0, allocs = 0;
  double start_us = 0, cpu_ns = 0;
  for (auto _ : state) {
    MeshConfig c = receive_config(psk);
    c.recv_buffer_size = kReceiveBuffer;
    auto node = build(rt, c);
    TestPeer peer;
    accept_test_peer(rt, node, peer, psk);
    const auto packets = sealed_packets(peer, kQueued);
    const SocketAddr to = loopback(node);
    for (const auto& p : packets) peer.socket().send_to(p, to);
    const uint64_t opened0 = node->counters().packets_opened.load();
    const auto t0 = Clock::now();
    if (node->start(rt.runtime()) != StartOutcome::Started) {
      state.SkipWithError("start");
      break;
    }
    // The node's start-up (its tasks and timers) is not the receive path:
    // the time runs from its end, and what was opened meanwhile is left out.
    const auto t1 = Clock::now();
    const double cpu1 = orv::bench::process_cpu_ns();
    const uint64_t allocs0 = g_allocations.load();
    const uint64_t opened1 = node->counters().packets_opened.load();
    auto opened = [&] { return node->counters().packets_opened.load() - opened0; };
    wait_until([&] { return opened() >= packets.size(); }, std::chrono::seconds(2));
    const auto t2 = Clock::now();
    const uint64_t timed = node->counters().packets_opened.load() - opened1;
    cpu_ns += orv::bench::process_cpu_ns() - cpu1;
    allocs += g_allocations.load() - allocs0;
    delivered += timed;
    lost += packets.size() - opened();
    start_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    rt.block_on(node->shutdown());
  }
  state.SetItemsProcessed(int64_t(delivered));
  state.counters["allocs_per_packet"] = double(allocs) / double(std::max<uint64_t>(delivered, 1));
  state.counters["lost"] = double(lost);
  state.counters["start_us"] = start_us / double(std::max<int64_t>(state.iterations(), 1));
  // The whole process's CPU (receive thread, runtime, the waiting thread).
  state.counters["cpu_ns_per_packet"] = cpu_ns / double(std::max<uint64_t>(delivered, 1));
}
BENCHMARK(BM_MeshSocketToShard)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What a user would write instead of the node's receive path, with none of
// orv's code: the header read by hand, raw OpenSSL ChaCha20-Poly1305 under
// the session's receive key (the nonce and the authenticated header bytes
// as the packets carry them), a 64-packet replay window, and the events
// kept as views into their packet's plaintext.
class RawOpener {
 public:
  RawOpener(const uint8_t* key, uint64_t session_id)
      : aead_(key), session_id_(session_id), prefix_(uint32_t(session_id) ^ uint32_t(session_id >> 32)) {}

  // Opens one datagram and keeps its events; false for one that does not open.
  bool open(const uint8_t* d, size_t n) {
    constexpr size_t kHeader = 68, kTag = 16;
    if (n < kHeader + kTag || load<uint16_t>(d) != 0x4F52 || d[2] != 1) return false;
    if (load<uint64_t>(d + 24) != session_id_) return false;
    const size_t len = load<uint16_t>(d + 64);
    const uint16_t count = load<uint16_t>(d + 66);
    if (n != kHeader + len + kTag) return false;
    uint8_t ad[56], nonce[12];
    std::memcpy(ad, d, 12);
    std::memcpy(ad + 12, d + 24, 44);
    ad[6] = 0;
    const uint64_t counter = load<uint64_t>(d + 16);
    std::memcpy(nonce, &prefix_, 4);
    std::memcpy(nonce + 4, &counter, 8);
    std::vector<uint8_t> plain(len);
    if (!aead_.open(nonce, ad, sizeof ad, d + kHeader, plain.data(), len, d + kHeader + len)) return false;
    if (!fresh(counter)) return false;
    size_t pos = 0;
    const size_t first = events_.size();
    for (uint16_t i = 0; i < count; ++i) {
      if (len - pos < 4) break;
      const uint32_t e = load<uint32_t>(plain.data() + pos);
      pos += 4;
      if (len - pos < e) break;
      events_.emplace_back(plain.data() + pos, e);
      pos += e;
    }
    if (pos != len) {
      events_.resize(first);
      return false;
    }
    plaintexts_.push_back(std::move(plain));
    return true;
  }
  void clear() {
    events_.clear();
    plaintexts_.clear();
  }
  void reserve(size_t packets) {
    events_.reserve(packets);
    plaintexts_.reserve(packets);
  }

 private:
  template <class T>
  static T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  bool fresh(uint64_t c) {
    if (!seen_any_ || c > top_) {
      const uint64_t shift = seen_any_ ? c - top_ : 64;
      bits_ = (shift >= 64 ? 0 : bits_ << shift) | 1;
      top_ = c;
      seen_any_ = true;
      return true;
    }
    const uint64_t back = top_ - c;
    if (back >= 64 || (bits_ >> back & 1) != 0) return false;
    bits_ |= uint64_t(1) << back;
    return true;
  }

  orv::bench::RawChaChaPoly aead_;
  uint64_t session_id_;
  uint32_t prefix_;
  bool seen_any_ = false;
  uint64_t top_ = 0, bits_ = 0;
  std::vector<std::span<const uint8_t>> events_;
  std::vector<std::vector<uint8_t>> plaintexts_;
};

// The raw receive loop measured the same way: the same kind of packets
// queued in a plain UDP socket of the same buffer, then read with recvmmsg
// (64 at a time) on this thread, each opened by the raw opener above and
// its events kept. Only packets opened count.
void BM_RawReceiveLoop(benchmark::State& state) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, receive_config(psk));
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  const auto packets = sealed_packets(peer, kQueued);
  wire::SessionKeys keys = peer.keys();
  std::swap(keys.send_key, keys.receive_key);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  // The node asks for the same size; the system caps both alike.
  const int rcvbuf = int(kReceiveBuffer);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    state.SkipWithError("socket");
    return;
  }
  const SocketAddr to = SocketAddr::v4({127, 0, 0, 1}, ntohs(a.sin_port));
  constexpr size_t kSlots = 64;
  std::vector<uint8_t> block(kSlots * wire::kMaxPacketLen);
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iov{};
  uint64_t delivered = 0, sent = 0, allocs = 0;
  double cpu_ns = 0;
  for (auto _ : state) {
    // A fresh session each round: the packets' sequence numbers repeat.
    RawOpener receiver(keys.receive_key.data(), keys.session_id);
    receiver.reserve(packets.size());
    for (const auto& p : packets) peer.socket().send_to(p, to);
    sent += packets.size();
    const uint64_t allocs0 = g_allocations.load();
    size_t opened = 0;
    const double cpu0 = orv::bench::process_cpu_ns();
    const auto t0 = Clock::now();
    for (;;) {
      for (size_t i = 0; i < kSlots; ++i) {
        iov[i] = {block.data() + i * wire::kMaxPacketLen, wire::kMaxPacketLen};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd, msgs.data(), unsigned(kSlots), MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i)
        if (receiver.open(block.data() + size_t(i) * wire::kMaxPacketLen, msgs[i].msg_len)) ++opened;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu_ns += orv::bench::process_cpu_ns() - cpu0;
    allocs += g_allocations.load() - allocs0;
    delivered += opened;
  }
  ::close(fd);
  state.SetItemsProcessed(int64_t(delivered));
  state.counters["allocs_per_packet"] = double(allocs) / double(std::max<uint64_t>(delivered, 1));
  state.counters["lost"] = double(sent - delivered);
  state.counters["cpu_ns_per_packet"] = cpu_ns / double(std::max<uint64_t>(delivered, 1));
  rt.block_on(node->shutdown());
}
BENCHMARK(BM_RawReceiveLoop)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same packets through handle_datagram on this thread: triage, session
// lookup, open, dispatch and the shard queue, without the socket.
void BM_MeshHandleDatagram(benchmark::State& state) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, receive_config(psk));
  TestPeer peer;
  const SocketAddr from = accept_test_peer(rt, node, peer, psk);
  const auto packets = sealed_packets(peer, kBurst * kBursts);
  size_t next = 0;
  const uint64_t opened0 = node->counters().packets_opened.load();
  const uint64_t allocs0 = g_allocations.load();
  for (auto _ : state) {
    for (size_t i = 0; i < kBurst; ++i) node->receive().handle_datagram(wire::SharedBytes::copy_of(packets[next++]), from);
  }
  const uint64_t allocs = g_allocations.load() - allocs0;
  const uint64_t delivered = node->counters().packets_opened.load() - opened0;
  state.SetItemsProcessed(int64_t(delivered));
  state.counters["allocs_per_packet"] = double(allocs) / double(std::max<uint64_t>(delivered, 1));
  rt.block_on(node->shutdown());
}
BENCHMARK(BM_MeshHandleDatagram)->Iterations(kBursts)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The raw open loop over the same packets: copy in, then the raw opener.
void BM_RawOpenLoop(benchmark::State& state) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, receive_config(psk));
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  const auto packets = sealed_packets(peer, kBurst * kBursts);
  wire::SessionKeys keys = peer.keys();
  std::swap(keys.send_key, keys.receive_key);
  RawOpener receiver(keys.receive_key.data(), keys.session_id);
  receiver.reserve(packets.size());
  // The datagram is copied in, as a receive buffer reused for the next
  // datagram would make the node's path do.
  std::vector<uint8_t> in(wire::kMaxPacketLen);
  size_t next = 0, opened = 0;
  const uint64_t allocs0 = g_allocations.load();
  for (auto _ : state) {
    for (size_t i = 0; i < kBurst; ++i) {
      const auto& p = packets[next++];
      std::memcpy(in.data(), p.data(), p.size());
      if (receiver.open(in.data(), p.size())) ++opened;
    }
  }
  const uint64_t allocs = g_allocations.load() - allocs0;
  state.SetItemsProcessed(int64_t(opened));
  state.counters["allocs_per_packet"] = double(allocs) / double(std::max<size_t>(opened, 1));
  rt.block_on(node->shutdown());
}
BENCHMARK(BM_RawOpenLoop)->Iterations(kBursts)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Junk handshake datagrams at 20,000/s, spread over `sources` loopback
// addresses, until stopped.
class JunkFlood {
 public:
  JunkFlood(const SocketAddr& to, int sources) {
    thread_ = std::thread([this, to, sources] {
      std::vector<int> fds;
      for (int i = 0; i < sources; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000000 | uint32_t(10 + i));
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
      }
      sockaddr_storage ss{};
      socklen_t len = to.to_sockaddr(ss);
      std::vector<uint8_t> junk(48);
      uint64_t n = 0;
      auto next = Clock::now();
      while (!stop_) {
        random::fill(std::span<uint8_t>(junk));
        auto d = handshake_datagram(junk);
        ::sendto(fds[n % fds.size()], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
        if (++n % 20 == 0) {
          next += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(next);
        }
      }
      for (int fd : fds) ::close(fd);
    });
  }
  ~JunkFlood() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Accept handshakes, one peer (a new source) after another. Arg 0: a
// manual clock moved 5 ms on per handshake, so that the pacing budget (256
// a window) never refuses one while every other timer of the node keeps its
// pace: a full window per handshake would also let each one start a
// pingwave broadcast to every peer accepted so far, work a node does once
// per pingwave spacing. Arg 1: the real clock and the junk flood.
void BM_MeshAcceptHandshake(benchmark::State& state) {
  const bool flood = state.range(0) == 1;
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  auto manual = std::make_shared<ManualClock>();
  if (!flood) c.clock = manual;
  auto node = build(rt, c);
  std::optional<JunkFlood> junk;
  if (flood) junk.emplace(loopback(node), 300);
  const SocketAddr to = loopback(node);
  uint64_t done = 0, failed = 0;
  const uint64_t drops0 = udp_receive_buffer_drops();
  const uint64_t reads0 = node->counters().responder_noise_reads.load();
  for (auto _ : state) {
    TestPeer peer;
    auto accepted = rt.spawn(node->handshakes().accept(peer.node_id()));
    const bool ok = peer.handshake_with_accept(*node, to, psk);
    auto r = accepted.get();
    if (ok && r) ++done; else ++failed;
    manual->advance_ns(5'000'000);
  }
  junk.reset();
  state.SetItemsProcessed(int64_t(done));
  state.counters["failed"] = double(failed);
  state.counters["noise_reads"] = double(node->counters().responder_noise_reads.load() - reads0);
  state.counters["paced_drops"] = double(node->counters().handshake_paced_drops.load());
  state.counters["rcvbuf_drops"] = double(udp_receive_buffer_drops() - drops0);
}
BENCHMARK(BM_MeshAcceptHandshake)->Arg(0)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeshAcceptHandshake)->Arg(1)->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The raw Noise NKpsk0 exchange with the session split, on this thread,
// the responder holding its static keypair (public key included) as a node
// does.
void BM_RawNoiseHandshake(benchmark::State& state) {
  const auto psk = random_psk();
  const auto kp = wire::generate_static_keypair();
  const auto prologue = handshake_prologue(1, 2);
  for (auto _ : state) {
    auto init = *wire::NoiseHandshake::build_initiator(psk.span(), kp.public_key, prologue);
    auto resp = *wire::NoiseHandshake::build_responder(psk.span(), kp.private_key.span(), kp.public_key, prologue);
    auto m1 = *init.write_message({});
    (void)*resp.read_message(m1);
    auto m2 = *resp.write_message({});
    (void)*init.read_message(m2);
    benchmark::DoNotOptimize(*init.finish());
    benchmark::DoNotOptimize(*resp.finish());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawNoiseHandshake)->Unit(benchmark::kMicrosecond);

// The system's count of UDP datagrams dropped for a full receive buffer.
uint64_t udp_receive_buffer_drops() {
  FILE* f = std::fopen("/proc/net/snmp", "r");
  if (!f) return 0;
  char line[1024];
  bool header_seen = false;
  uint64_t out = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Udp:", 4) != 0) continue;
    if (!header_seen) {
      header_seen = true;
      continue;
    }
    // Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors ...
    unsigned long long v[5] = {};
    if (std::sscanf(line + 4, "%llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) out = v[4];
    break;
  }
  std::fclose(f);
  return out;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU of the whole process over 3 s with `n` started nodes, each paired with
// one other, default heartbeat and timeout; arg 0 gives the runtime alone.
void BM_MeshIdleCpu(benchmark::State& state) {
  const int n = int(state.range(0));
  TestRuntime rt;
  const auto psk = random_psk();
  std::vector<std::shared_ptr<MeshNode>> nodes;
  for (int i = 0; i < n; ++i) {
    MeshConfig c(*SocketAddr::parse("127.0.0.1:0"), psk);
    nodes.push_back(build(rt, c));
  }
  for (int i = 0; i + 1 < n; i += 2) pair_up(rt, nodes[size_t(i)], nodes[size_t(i) + 1]);
  for (auto& node : nodes) node->start(rt.runtime());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cpu += cpu_seconds() - c0;
    wall += std::chrono::duration<double>(Clock::now() - w0).count();
  }
  state.counters["cpu_ms_per_s"] = 1000 * cpu / wall;
  state.counters["cpu_ms_per_s_per_node"] = n ? 1000 * cpu / wall / n : 0;
  for (auto& node : nodes) rt.block_on(node->shutdown());
}
BENCHMARK(BM_MeshIdleCpu)->Arg(0)->Arg(2)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident bytes of this process.
double resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

// Resident and heap bytes in use once background loops had `settle` to
// quiet down and the heap gave back what it could.
struct Footprint {
  double rss = 0;
  double heap = 0;
};
Footprint settled_footprint(std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  ::malloc_trim(0);
  return {resident_bytes(), double(::mallinfo2().uordblks)};
}

// What grew from `before` to `after`, in KiB per one of `n`, as counters.
void count_growth(benchmark::State& state, const std::string& per, const Footprint& before, const Footprint& after,
                  int n) {
  state.counters["rss_kib_per_" + per] = (after.rss - before.rss) / 1024.0 / n;
  state.counters["heap_kib_per_" + per] = (after.heap - before.heap) / 1024.0 / n;
}

// What `n` started nodes without peers add to the process, per node, once
// their background loops have settled: resident memory and heap bytes in
// use. The first node is made before measuring, so what every node shares
// (the runtime, code pages, tables built once) is not counted. A
// measurement, not a limit.
void BM_MeshNodeIdleMemory(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    TestRuntime rt;
    const auto psk = random_psk();
    std::vector<std::shared_ptr<MeshNode>> nodes;
    auto make = [&] {
      MeshConfig c(*SocketAddr::parse("127.0.0.1:0"), psk);
      nodes.push_back(build(rt, c));
      nodes.back()->start(rt.runtime());
    };
    make();
    const Footprint before = settled_footprint(std::chrono::milliseconds(300));
    for (int i = 0; i < n; ++i) make();
    count_growth(state, "node", before, settled_footprint(std::chrono::milliseconds(300)), n);
    for (auto& node : nodes) rt.block_on(node->shutdown());
  }
}
BENCHMARK(BM_MeshNodeIdleMemory)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a session adds once two started nodes have paired: per session (one
// on each side of a pair), after the nodes' own cost is measured away by
// making them all before pairing any. A measurement, not a limit.
void BM_MeshSessionMemory(benchmark::State& state) {
  const int pairs = int(state.range(0));
  for (auto _ : state) {
    TestRuntime rt;
    const auto psk = random_psk();
    std::vector<std::shared_ptr<MeshNode>> nodes;
    for (int i = 0; i < 2 * pairs; ++i) {
      MeshConfig c(*SocketAddr::parse("127.0.0.1:0"), psk);
      nodes.push_back(build(rt, c));
    }
    const Footprint before = settled_footprint(std::chrono::milliseconds(200));
    for (int i = 0; i < pairs; ++i) pair_up(rt, nodes[size_t(2 * i)], nodes[size_t(2 * i + 1)]);
    for (auto& node : nodes) node->start(rt.runtime());
    count_growth(state, "session", before, settled_footprint(std::chrono::milliseconds(500)), 2 * pairs);
    for (auto& node : nodes) rt.block_on(node->shutdown());
  }
}
BENCHMARK(BM_MeshSessionMemory)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
