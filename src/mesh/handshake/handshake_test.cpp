// Accept and connect between nodes and against raw peers: the wire bytes,
// the registered sessions, the failure texts, the attempt schedule, the
// start rule and pacing under a flood of junk handshakes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;

TEST(MeshHandshake, AcceptAndConnectRegisterOneSessionEachSide) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));
  std::optional<MeshResult<SocketAddr>> accepted;
  std::thread t([&] { accepted = rt.block_on(b->handshakes().accept(a->node_id())); });
  auto connected = rt.block_on(a->handshakes().connect(loopback(b), b->static_public_key(), b->node_id()));
  t.join();
  ASSERT_TRUE(connected) << connected.error().to_string();
  EXPECT_EQ(*connected, b->node_id());
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->to_string(), "127.0.0.1:" + std::to_string(a->local_addr().port()));
  EXPECT_EQ(a->sessions().peer_count(), 1u);
  EXPECT_EQ(b->sessions().peer_count(), 1u);
  ASSERT_TRUE(a->sessions().session_id_of(b->node_id()));
  EXPECT_EQ(a->sessions().session_id_of(b->node_id()), b->sessions().session_id_of(a->node_id()));
  EXPECT_EQ(a->sessions().peer_of_session(*a->sessions().session_id_of(b->node_id())), b->node_id());
  EXPECT_EQ(a->sessions().peer_at(PeerEndpoint::direct(loopback(b))), b->node_id());
  EXPECT_TRUE(a->sessions().routes().best(b->node_id()));
  EXPECT_TRUE(b->sessions().liveness().lookup(a->node_id()));
  EXPECT_EQ(a->counters().initiator_noise_reads.load(), 1u);
  EXPECT_EQ(b->counters().responder_noise_reads.load(), 1u);
  // Each side's proximity graph holds the other as a direct neighbour (the
  // nodes are not started, so no pingwave put it there).
  const std::pair<const MeshNode*, PeerEndpoint> sides[] = {{a.get(), PeerEndpoint::direct(loopback(b))},
                                                            {b.get(), PeerEndpoint::direct(**accepted)}};
  for (const auto& [node, neighbour] : sides) {
    const uint64_t other = node == a.get() ? b->node_id() : a->node_id();
    auto record = node->discovery().proximity().node(node_key(other));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->best_hops, 1);
    EXPECT_EQ(record->best_endpoint, neighbour);
    EXPECT_TRUE(node->discovery().proximity().edge(node_key(node->node_id()), node_key(other)));
    EXPECT_EQ(node->discovery().proximity().node_count(), 1u);
  }
}

TEST(MeshHandshake, HandshakeDatagramsOnTheWire) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  TestPeer peer;
  auto msg1 = peer.start_handshake(*node, psk);
  EXPECT_EQ(msg1.size(), 116u);
  std::optional<MeshResult<SocketAddr>> accepted;
  std::thread t([&] { accepted = rt.block_on(node->handshakes().accept(peer.node_id())); });
  std::this_thread::sleep_for(50ms);
  peer.socket().send_to(msg1, loopback(node));
  auto answer = peer.socket().recv(3000ms);
  t.join();
  ASSERT_TRUE(answer);
  const auto& m2 = answer->first;
  ASSERT_EQ(m2.size(), 116u);
  EXPECT_EQ(std::vector<uint8_t>(m2.begin(), m2.begin() + 4), (std::vector<uint8_t>{0x52, 0x4F, 0x01, 0x10}));
  EXPECT_TRUE(peer.finish_handshake(std::span<const uint8_t>(m2).subspan(68)));
  EXPECT_EQ(node->sessions().session_id_of(peer.node_id()), peer.session_id());
}

TEST(MeshHandshake, AcceptAfterStartIsRefusedWithTheStartRule) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  EXPECT_EQ(node->start(rt.runtime()), StartOutcome::Started);
  auto r = rt.block_on(node->handshakes().accept(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdapterError::Kind::Fatal);
  EXPECT_EQ(r.error().detail.size(), 186u);
  EXPECT_EQ(r.error().detail, kAcceptAfterStart);
  rt.block_on(node->shutdown());
}

TEST(MeshHandshake, SilentPeerThreeAttemptsWithGrowingPauses) {
  TestRuntime rt;
  auto c = test_config(random_psk());
  c.handshake_timeout = 300ms;
  auto node = build(rt, c);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rt.block_on(node->handshakes().accept(7));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: handshake timeout");
  // 3 × 300 ms of waiting and pauses of 100 and 200 ms.
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 5000ms);
  UdpSocket silent;
  auto started = std::chrono::steady_clock::now();
  auto cr = rt.block_on(node->handshakes().connect(silent.addr(), node->static_public_key(), 9));
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().to_string(), "connection error: handshake timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms);
  int copies = 0;
  while (silent.recv(10ms)) ++copies;
  EXPECT_EQ(copies, 3);  // message 1 sent once per attempt, byte for byte
  // One attempt only with a retry count of 0 or 1.
  c.handshake_retries = 1;
  auto single = build(rt, c);
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt.block_on(single->handshakes().accept(7)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
}

TEST(MeshHandshake, WrongPskNamesTheSender) {
  TestRuntime rt;
  auto c = test_config(random_psk());
  c.handshake_timeout = 400ms;
  c.handshake_retries = 1;
  auto node = build(rt, c);
  // A sender on 127.0.0.3 with another pre-shared key.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000003);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TestPeer peer;
  auto msg1 = peer.start_handshake(*node, random_psk());
  std::optional<MeshResult<SocketAddr>> r;
  std::thread t([&] { r = rt.block_on(node->handshakes().accept(peer.node_id())); });
  std::this_thread::sleep_for(100ms);
  sockaddr_storage to{};
  socklen_t to_len = loopback(node).to_sockaddr(to);
  ::sendto(fd, msg1.data(), msg1.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len);
  t.join();
  ::close(fd);
  ASSERT_TRUE(r && !*r);
  const std::string text = r->error().to_string();
  EXPECT_TRUE(text.starts_with("connection error: handshake timeout (last handshake datagram from 127.0.0.3:" +
                               std::to_string(ntohs(a.sin_port)) + ": "))
      << text;
  EXPECT_NE(text.find("did not decrypt under this pairing's prologue"), std::string::npos) << text;
}

TEST(MeshHandshake, StartDuringAnAcceptWaitsForIt) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));
  std::optional<MeshResult<SocketAddr>> accepted;
  std::thread t([&] { accepted = rt.block_on(b->handshakes().accept(a->node_id())); });
  ASSERT_TRUE(eventually([&] { return b->background_task_count() == 0; }));
  std::this_thread::sleep_for(50ms);
  // The accept is in flight: start is deferred, later accepts refuse.
  EXPECT_EQ(b->start(rt.runtime()), StartOutcome::Deferred);
  EXPECT_EQ(b->start(rt.runtime()), StartOutcome::AlreadyStarted);
  EXPECT_EQ(b->background_task_count(), 0u);
  auto late = rt.block_on(b->handshakes().accept(99));
  EXPECT_FALSE(late);
  auto connected = rt.block_on(a->handshakes().connect(loopback(b), b->static_public_key(), b->node_id()));
  t.join();
  EXPECT_TRUE(connected);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_TRUE(eventually([&] { return b->background_task_count() == 11; }));
  rt.block_on(b->shutdown());
}

// Shutdown does not close a node's socket. One shut down before it ever
// started still reads it in its own accept and connect, so both run the
// handshake with a live peer. One that had started has no receive loop left:
// its connect waits out its attempt and its accept is refused as after any
// start. Only the fatal and the connection kinds come out.
TEST(MeshHandshake, HandshakesOfAShutDownNode) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  c.handshake_timeout = 1s;
  c.handshake_retries = 1;
  struct Case {
    bool started;
    bool accepting;
    std::optional<std::string> error;  // none: the handshake completes
  };
  const Case cases[] = {
      {false, true, std::nullopt},
      {false, false, std::nullopt},
      {true, true, "fatal error: " + std::string(kAcceptAfterStart)},
      {true, false, "connection error: handshake timeout"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.started ? "started, " : "never started, ") + (k.accepting ? "accept" : "connect"));
    auto down = build(rt, c);
    auto live = build(rt, c);
    if (k.started) {
      ASSERT_EQ(down->start(rt.runtime()), StartOutcome::Started);
    }
    rt.block_on(down->shutdown());
    std::optional<std::string> error;
    if (k.started && k.accepting) {
      auto r = rt.block_on(down->handshakes().accept(live->node_id()));
      ASSERT_FALSE(r);
      error = r.error().to_string();
    } else {
      std::thread t([&] {
        if (k.accepting) {
          auto r = rt.block_on(down->handshakes().accept(live->node_id()));
          if (!r) error = r.error().to_string();
        } else {
          (void)rt.block_on(live->handshakes().accept(down->node_id()));
        }
      });
      std::this_thread::sleep_for(100ms);
      if (k.accepting) {
        (void)rt.block_on(live->handshakes().connect(loopback(down), down->static_public_key(), down->node_id()));
      } else {
        auto r = rt.block_on(down->handshakes().connect(loopback(live), live->static_public_key(), live->node_id()));
        if (!r) error = r.error().to_string();
      }
      t.join();
    }
    EXPECT_EQ(error, k.error);
    EXPECT_EQ(down->sessions().peer_count(), k.error ? 0u : 1u);
    rt.block_on(live->shutdown());
  }
}

TEST(MeshHandshake, ConnectAfterStartAndDisplacedRegistrations) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  c.handshake_timeout = 500ms;
  auto a = build(rt, c);
  auto b = build(rt, c);
  a->start(rt.runtime());
  // A started node still connects: its receive path hands message 2 over.
  std::optional<MeshResult<SocketAddr>> accepted;
  std::thread t([&] { accepted = rt.block_on(b->handshakes().accept(a->node_id())); });
  std::this_thread::sleep_for(50ms);
  auto connected = rt.block_on(a->handshakes().connect(loopback(b), b->static_public_key(), b->node_id()));
  t.join();
  EXPECT_TRUE(connected) << (connected ? "" : connected.error().to_string());
  // Two connects to one silent address displace each other's registration.
  UdpSocket silent;
  c.handshake_retries = 1;
  auto d = build(rt, c);
  auto first = rt.spawn(d->handshakes().connect(silent.addr(), b->static_public_key(), 5));
  std::this_thread::sleep_for(100ms);
  auto second = rt.spawn(d->handshakes().connect(silent.addr(), b->static_public_key(), 5));
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(), "connection error: handshake registration displaced");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "connection error: handshake timeout");
  rt.block_on(a->shutdown());
}

// Junk handshake datagrams (the right header, random Noise bytes) from one
// source and then from 300 sources, while a genuine peer connects. One
// source stays within its own and the shared burst allowance, so the
// genuine peer gets in; 300 sources take the whole window each second,
// and whether the genuine message 1 finds room is chance. Either way the
// Noise work stays within the budget.
TEST(MeshHandshake, JunkFloodStaysWithinTheBudgetAndTheGenuinePeerGetsIn) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  // Room for the genuine handshake to win a read against the flood on a
  // loaded or instrumented machine; the budget check scales with the time.
  c.handshake_timeout = 5000ms;
  auto node = build(rt, c);
  auto genuine = build(rt, c);
  std::vector<uint8_t> junk(48);
  for (int sources : {1, 300}) {
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      std::vector<int> fds;
      for (int i = 0; i < sources; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000000 | uint32_t(10 + i));
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
      }
      sockaddr_storage to{};
      socklen_t len = loopback(node).to_sockaddr(to);
      uint64_t n = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        random::fill(std::span<uint8_t>(junk));
        auto d = handshake_datagram(junk);
        ::sendto(fds[n % fds.size()], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
        // 20,000 per second, sent in bursts of 20 every millisecond.
        if (++n % 20 == 0) {
          next += 1ms;
          std::this_thread::sleep_until(next);
        }
      }
      for (int fd : fds) ::close(fd);
    });
    const uint64_t reads_before = node->counters().responder_noise_reads.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<MeshResult<SocketAddr>> accepted;
    std::thread t([&] { accepted = rt.block_on(node->handshakes().accept(genuine->node_id())); });
    std::this_thread::sleep_for(300ms);
    auto connected = rt.block_on(genuine->handshakes().connect(loopback(node), node->static_public_key(), node->node_id()));
    t.join();
    stop = true;
    flood.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (sources == 1) {
      EXPECT_TRUE(connected) << sources << ": " << (connected ? "" : connected.error().to_string());
      EXPECT_TRUE(accepted && *accepted) << sources;
    }
    const uint64_t reads = node->counters().responder_noise_reads.load() - reads_before;
    EXPECT_LE(double(reads), 256.0 * (seconds + 1)) << sources << " sources: " << reads << " reads in " << seconds << " s";
    EXPECT_GT(node->counters().handshake_paced_drops.load(), 0u);
  }
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

using namespace testing;

// A connect waits for message 2 from the peer's address. Junk message 2s
// from that address (a peer, or anyone spoofing it) are each read and
// dropped, and the real answer arriving behind them still completes the
// connect. A relay in front of the peer sends the junk ahead of the answer.
TEST(MeshHandshake, JunkAnswersToAConnectAreDroppedAndTheRealOneStillCompletesIt) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  c.handshake_retries = 1;
  auto node = build(rt, c);
  auto peer = build(rt, c);
  constexpr int kJunk = 200;
  UdpSocket relay;
  std::thread forward([&] {
    auto first = relay.recv(5000ms);
    if (!first) return;
    relay.send_to(first->first, loopback(peer));
    std::optional<std::pair<std::vector<uint8_t>, SocketAddr>> answer;
    while (!answer || answer->second != loopback(peer)) {
      answer = relay.recv(5000ms);
      if (!answer) return;
    }
    std::vector<uint8_t> junk(48);
    for (int i = 0; i < kJunk; ++i) {
      random::fill(std::span<uint8_t>(junk));
      relay.send_to(handshake_datagram(junk), first->second);
    }
    relay.send_to(answer->first, first->second);
  });
  std::optional<MeshResult<SocketAddr>> accepted;
  std::thread t([&] { accepted = rt.block_on(peer->handshakes().accept(node->node_id())); });
  std::this_thread::sleep_for(100ms);
  auto r = rt.block_on(node->handshakes().connect(relay.addr(), peer->static_public_key(), peer->node_id()));
  t.join();
  forward.join();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ(node->sessions().session_id_of(peer->node_id()), peer->sessions().session_id_of(node->node_id()));
  EXPECT_GE(node->counters().initiator_noise_reads.load(), uint64_t(kJunk) + 1);
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

using namespace testing;

// Forwards between one node and another on loopback and counts the
// handshake datagrams the first one sent, so a test knows when a message 1
// has reached the second node's socket.
class CountingRelay {
 public:
  CountingRelay(SocketAddr first, SocketAddr second) : first_(first), second_(second) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto got = sock_.recv(20ms);
        if (!got) continue;
        auto& [bytes, from] = *got;
        if (from == second_) {
          sock_.send_to(bytes, first_);
          continue;
        }
        if (bytes.size() > 3 && (bytes[3] & 0x10)) ++from_first_;
        sock_.send_to(bytes, second_);
      }
    });
  }
  ~CountingRelay() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr addr() const { return sock_.addr(); }
  uint64_t handshakes_from_first() const { return from_first_; }

 private:
  UdpSocket sock_;
  const SocketAddr first_, second_;
  std::atomic<uint64_t> from_first_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One attempt of 2 s: long enough for any loaded machine, short enough that a
// connect waiting for an answer that never comes fails its test quickly.
MeshConfig one_short_attempt(const SecretKey32& psk) {
  auto c = test_config(psk);
  c.handshake_timeout = 2s;
  c.handshake_retries = 1;
  return c;
}

// Starts a connect from `a` to `b` through `relay` and abandons it once its
// message 1 has gone out: `a` keeps that opening, and the message waits in
// `b`'s socket.
void abandon_a_connect(TestRuntime& rt, const std::shared_ptr<MeshNode>& a, const std::shared_ptr<MeshNode>& b,
                       CountingRelay& relay) {
  const uint64_t before = relay.handshakes_from_first();
  CancellationSource cancel;
  auto r = rt.spawn(with_cancel(cancel.token(), a->handshakes().connect(relay.addr(), b->static_public_key(), b->node_id())));
  ASSERT_TRUE(eventually([&] { return relay.handshakes_from_first() > before; }));
  cancel.cancel();
  ASSERT_FALSE(r.get().has_value());
}

// Both sides hold one pairing: each the same incarnation of the other.
void expect_one_pairing(const std::shared_ptr<MeshNode>& a, const std::shared_ptr<MeshNode>& b) {
  auto at_a = a->sessions().peer(b->node_id());
  auto at_b = b->sessions().peer(a->node_id());
  ASSERT_TRUE(at_a && at_b);
  EXPECT_EQ(at_a->incarnation, at_b->incarnation);
}

// Data goes each way between two started nodes.
void expect_traffic_both_ways(TestRuntime& rt, const std::shared_ptr<MeshNode>& a,
                              const std::shared_ptr<MeshNode>& b) {
  ASSERT_TRUE(rt.block_on(a->sessions().send_to_peer(b->node_id(), kStreamData, wire::SharedBytes::copy_of("a to b"))));
  ASSERT_TRUE(eventually([&] { return b->receive().shard_queues().queued(0) == 1; }));
  ASSERT_TRUE(rt.block_on(b->sessions().send_to_peer(a->node_id(), kStreamData, wire::SharedBytes::copy_of("b to a"))));
  ASSERT_TRUE(eventually([&] { return a->receive().shard_queues().queued(0) == 1; }));
}

// A connect that ends unanswered after its message 1 went out (its caller
// abandoned it, or it ran out of attempts) cannot take that message back: it
// waits in the peer's socket, and the peer's next accept answers it before
// any newer one. Neither that, nor the copies that pile up over rounds on one
// pair, may keep the next connect from pairing the two nodes.
TEST(MeshHandshake, UnansweredConnectsDoNotSpoilTheNextPairing) {
  struct Case {
    const char* name;
    bool started;  // the initiator: its receive path hands message 2 over
    bool run_out;  // the earlier connect times out instead of being cancelled
    int rounds;
  };
  for (const Case& k : {Case{"cancelled", false, false, 3}, Case{"cancelled, initiator started", true, false, 3},
                        Case{"ran out of attempts", false, true, 1}}) {
    SCOPED_TRACE(k.name);
    TestRuntime rt;
    const auto psk = random_psk();
    auto c = one_short_attempt(psk);
    auto a = build(rt, c);
    auto b = build(rt, c);
    if (k.started) a->start(rt.runtime());
    CountingRelay relay(loopback(a), loopback(b));
    for (int round = 1; round <= k.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (int earlier = 0; earlier < round; ++earlier) {
        const uint64_t before = relay.handshakes_from_first();
        CancellationSource cancel;
        auto connect = a->handshakes().connect(relay.addr(), b->static_public_key(), b->node_id());
        auto r = rt.spawn(with_cancel(cancel.token(), std::move(connect)));
        ASSERT_TRUE(eventually([&] { return relay.handshakes_from_first() > before; }));
        if (!k.run_out) cancel.cancel();
        auto ended = r.get();
        ASSERT_EQ(ended.has_value(), k.run_out);
        if (k.run_out) {
          ASSERT_FALSE(*ended);
          EXPECT_EQ(ended->error().to_string(), "connection error: handshake timeout");
        }
      }
      std::optional<MeshResult<SocketAddr>> accepted;
      std::thread t([&] { accepted = rt.block_on(b->handshakes().accept(a->node_id())); });
      auto connected = rt.block_on(a->handshakes().connect(relay.addr(), b->static_public_key(), b->node_id()));
      t.join();
      ASSERT_TRUE(connected) << connected.error().to_string();
      ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().to_string() : "");
      ASSERT_TRUE(a->sessions().session_id_of(b->node_id()));
      EXPECT_EQ(a->sessions().session_id_of(b->node_id()), b->sessions().session_id_of(a->node_id()));
    }
    if (k.started) rt.block_on(a->shutdown());
  }
}


// A peer that answered a leftover message 1 in one accept and then runs
// another accept for the same pairing has two answers out for one opening:
// the first still waits in the initiator's socket when the initiator's next
// connect resends that message 1. Whichever answer the initiator reads, both
// sides must hold the same session, and it must carry traffic.
TEST(MeshHandshake, AnOpeningAnsweredInAnEarlierAcceptGivesBothSidesOneSession) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "initiator started" : "initiator not started");
    TestRuntime rt;
    const auto psk = random_psk();
    auto c = one_short_attempt(psk);
    auto a = build(rt, c);
    auto b = build(rt, c);
    if (started) a->start(rt.runtime());
    CountingRelay relay(loopback(a), loopback(b));
    ASSERT_NO_FATAL_FAILURE(abandon_a_connect(rt, a, b, relay));
    // The leftover message 1 is answered while nobody on a waits for it.
    auto first = rt.block_on(b->handshakes().accept(a->node_id()));
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(b->sessions().session_id_of(a->node_id()));

    std::optional<MeshResult<SocketAddr>> accepted;
    std::thread t([&] { accepted = rt.block_on(b->handshakes().accept(a->node_id())); });
    auto connected = rt.block_on(a->handshakes().connect(relay.addr(), b->static_public_key(), b->node_id()));
    t.join();
    ASSERT_TRUE(connected) << connected.error().to_string();
    ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().to_string() : "");
    ASSERT_NO_FATAL_FAILURE(expect_one_pairing(a, b));
    EXPECT_EQ(a->sessions().session_id_of(b->node_id()), b->sessions().session_id_of(a->node_id()));

    // The opening has made its session: the next pairing is a new one, and
    // both sides move to its successor together.
    const auto session_at_a = a->sessions().session_of(b->node_id());
    std::thread u([&] { accepted = rt.block_on(b->handshakes().accept(a->node_id())); });
    connected = rt.block_on(a->handshakes().connect(relay.addr(), b->static_public_key(), b->node_id()));
    u.join();
    ASSERT_TRUE(connected) << connected.error().to_string();
    ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().to_string() : "");
    EXPECT_NE(a->sessions().session_of(b->node_id()), session_at_a);
    ASSERT_NO_FATAL_FAILURE(expect_one_pairing(a, b));

    if (!started) a->start(rt.runtime());
    b->start(rt.runtime());
    ASSERT_NO_FATAL_FAILURE(expect_traffic_both_ways(rt, a, b));
    rt.block_on(a->shutdown());
    rt.block_on(b->shutdown());
  }
}


// A started node whose abandoned connect's message 1 is answered while no
// connect waits holds the answer with the opening: the next connect reads
// it and holds the session the peer registered, with no accept running.
TEST(MeshHandshake, AnAnswerThatComesBeforeItsConnectWaitsIsHeldForIt) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = one_short_attempt(psk);
  auto a = build(rt, c);
  auto b = build(rt, c);
  a->start(rt.runtime());
  CountingRelay relay(loopback(a), loopback(b));
  ASSERT_NO_FATAL_FAILURE(abandon_a_connect(rt, a, b, relay));
  auto accepted = rt.block_on(b->handshakes().accept(a->node_id()));
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  auto connected = rt.block_on(a->handshakes().connect(relay.addr(), b->static_public_key(), b->node_id()));
  ASSERT_TRUE(connected) << connected.error().to_string();
  ASSERT_NO_FATAL_FAILURE(expect_one_pairing(a, b));
  rt.block_on(a->shutdown());
}

// One answer read twice (a peer may send the same answer again) gives the
// same keys twice: the session that stands is kept, with its nonces where
// they are; another handshake's keys make its successor.
TEST(MeshHandshake, TheSameHandshakeRegisteredTwiceKeepsTheSessionThatStands) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  const auto responder = wire::generate_static_keypair();
  auto handshake = [&] { return local_session_keys(*node, psk, responder, 9); };
  const auto path = PeerPath::direct(PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, 1}, 9)));
  const auto keys = handshake();
  ASSERT_EQ(node->sessions().register_session(9, path, keys, std::nullopt), keys.session_id);
  const auto first = node->sessions().session_of(9);
  ASSERT_TRUE(first);
  EXPECT_EQ(node->sessions().register_session(9, path, keys, std::nullopt), keys.session_id);
  EXPECT_EQ(node->sessions().session_of(9), first);
  const auto successor = handshake();
  EXPECT_EQ(node->sessions().register_session(9, path, successor, std::nullopt), successor.session_id);
  EXPECT_NE(node->sessions().session_of(9), first);
}

// An entity binds to the one peer that proved it while that peer's session
// stands. An entity that a peer without a session entry also holds binds
// to nobody: its claim is as good as the other's.
TEST(MeshHandshake, AnEntityBindsOnlyToTheOnePeerWithASessionThatHoldsIt) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  const auto responder = wire::generate_static_keypair();
  const auto prologue = handshake_prologue(node->node_id(), 9);
  auto i = wire::NoiseHandshake::build_initiator(psk.span(), responder.public_key, prologue);
  auto r = wire::NoiseHandshake::build_responder(psk.span(), responder.private_key.span(), prologue);
  auto m1 = i->write_message({});
  ASSERT_TRUE(r->read_message(*m1));
  auto m2 = r->write_message({});
  ASSERT_TRUE(i->read_message(*m2));
  const auto keys = *i->finish();
  const auto path = PeerPath::direct(PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, 1}, 9)));
  ASSERT_TRUE(node->sessions().register_session(9, path, keys, std::nullopt));
  Key32 entity{};
  entity.fill(0x42);
  {
    auto lock = node->sessions().lock_registration();
    node->sessions().bind_entity(9, entity, 0x4242);
  }
  auto bound = node->sessions().entity_bindings();
  ASSERT_TRUE(bound->contains(entity));
  EXPECT_EQ(bound->at(entity).peer, 9u);
  EXPECT_EQ(bound->at(entity).session_id, keys.session_id);
  // Peer 8 holds the same entity and no session.
  {
    auto lock = node->sessions().lock_registration();
    node->sessions().bind_entity(8, entity, 0x4242);
  }
  EXPECT_FALSE(node->sessions().entity_bindings()->contains(entity));
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

using namespace testing;

// The next handshake datagram `sock` receives within `wait`; the peer's
// data packets in between are passed over.
std::optional<std::vector<uint8_t>> next_handshake(UdpSocket& sock, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    auto got = sock.recv(20ms);
    // A packet, not one of the pingwaves a new session sends.
    if (got && got->first.size() > wire::kHeaderLen && got->first[0] == 0x52 && got->first[1] == 0x4F &&
        (got->first[3] & wire::FLAG_HANDSHAKE))
      return got->first;
  }
  return std::nullopt;
}

// A raw peer's handshake with `node`'s accept, keeping the answer's datagram.
std::vector<uint8_t> handshake_keeping_answer(TestRuntime& rt, const std::shared_ptr<MeshNode>& node, TestPeer& peer,
                                              const SecretKey32& psk) {
  std::optional<MeshResult<SocketAddr>> accepted;
  std::thread t([&] { accepted = rt.block_on(node->handshakes().accept(peer.node_id())); });
  std::this_thread::sleep_for(20ms);
  peer.socket().send_to(peer.start_handshake(*node, psk), loopback(node));
  auto answer = next_handshake(peer.socket(), 3000ms);
  t.join();
  if (!answer || !accepted || !*accepted ||
      !peer.finish_handshake(std::span<const uint8_t>(*answer).subspan(wire::kHeaderLen)))
    throw std::runtime_error("raw peer handshake failed");
  return *answer;
}

// A message 1 gets one answer, however many copies of it come. While the
// session made from it stands, a copy gets that very answer again, and the
// accept ends once the peer is heard on the session, long before its
// deadline. Once that session has been replaced, a copy gets nothing: a
// second session made from the one opening would be one the initiator,
// holding the first answer, could not tell from it.
TEST(MeshHandshake, AMessage1GetsOneAnswerWhateverTheCopies) {
  TestRuntime rt;
  const auto psk = random_psk();
  {
    SCOPED_TRACE("the session stands");
    auto c = test_config(psk);
    c.handshake_timeout = 30s;
    c.handshake_retries = 1;
    auto node = build(rt, c);
    TestPeer peer;
    const auto answer = handshake_keeping_answer(rt, node, peer, psk);
    ASSERT_EQ(node->sessions().session_id_of(peer.node_id()), peer.session_id());

    std::optional<MeshResult<SocketAddr>> accepted;
    std::atomic<bool> ended{false};
    std::thread t([&] {
      accepted = rt.block_on(node->handshakes().accept(peer.node_id()));
      ended = true;
    });
    std::this_thread::sleep_for(20ms);
    peer.socket().send_to(handshake_datagram(peer.message1()), loopback(node));
    auto again = next_handshake(peer.socket(), 3000ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, answer);
    peer.socket().send_to(peer.heartbeat(), loopback(node));
    EXPECT_TRUE(eventually([&] { return ended.load(); }, 10s));
    t.join();
    ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().to_string() : "");
    EXPECT_EQ(**accepted, peer.addr());
    EXPECT_EQ(node->sessions().session_id_of(peer.node_id()), peer.session_id());
  }
  {
    SCOPED_TRACE("the session was replaced");
    auto c = test_config(psk);
    c.handshake_timeout = 1s;
    c.handshake_retries = 1;
    auto node = build(rt, c);
    TestPeer peer;
    (void)handshake_keeping_answer(rt, node, peer, psk);
    TestPeer successor(peer.node_id());
    accept_test_peer(rt, node, successor, psk);
    ASSERT_EQ(node->sessions().session_id_of(peer.node_id()), successor.session_id());

    std::optional<MeshResult<SocketAddr>> accepted;
    std::thread t([&] { accepted = rt.block_on(node->handshakes().accept(peer.node_id())); });
    std::this_thread::sleep_for(20ms);
    peer.socket().send_to(handshake_datagram(peer.message1()), loopback(node));
    EXPECT_FALSE(next_handshake(peer.socket(), 1500ms));
    t.join();
    ASSERT_TRUE(accepted && !*accepted);
    EXPECT_EQ(accepted->error().to_string(), "connection error: handshake timeout");
    EXPECT_EQ(node->sessions().session_id_of(peer.node_id()), successor.session_id());
  }
}

// An accept answered and returned; its answer was lost on the way, and the
// initiator's connect sends the same message 1 again, after this node has
// started. Without the answer again the initiator could never pair while
// this side held the session as live. Once the session was replaced, the
// opening is spent and gets nothing.
TEST(MeshHandshake, AMessage1WhoseAnswerWasLostIsAnsweredAgainAfterStart) {
  TestRuntime rt;
  const auto psk = random_psk();
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the session was replaced" : "the session stands");
    auto c = test_config(psk);
    auto node = build(rt, c);
    TestPeer peer;
    const auto answer = handshake_keeping_answer(rt, node, peer, psk);
    std::optional<TestPeer> successor;
    if (replaced) {
      successor.emplace(peer.node_id());
      accept_test_peer(rt, node, *successor, psk);
    }
    node->start(rt.runtime());
    peer.socket().send_to(handshake_datagram(peer.message1()), loopback(node));
    auto again = next_handshake(peer.socket(), 1500ms);
    if (replaced) {
      EXPECT_FALSE(again);
      EXPECT_EQ(node->sessions().session_id_of(peer.node_id()), successor->session_id());
    } else {
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, answer);
      EXPECT_EQ(node->sessions().session_id_of(peer.node_id()), peer.session_id());
    }
    rt.block_on(node->shutdown());
  }
}

// b answers a leftover message 1 of a's abandoned connect while a does not
// wait, and the answer stays for a (in its socket, or held by its receive
// path). The two then pair again directly, which replaces the session b
// made from that answer. a's next connect through the same address must not
// take the old answer for its own: both sides must end with one session.
TEST(MeshHandshake, AnAnswerWhoseSessionWasReplacedSpoilsNoLaterPairing) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "initiator started" : "initiator not started");
    TestRuntime rt;
    const auto psk = random_psk();
    auto c = one_short_attempt(psk);
    auto a = build(rt, c);
    auto b = build(rt, c);
    if (started) a->start(rt.runtime());
    CountingRelay relay(loopback(a), loopback(b));
    ASSERT_NO_FATAL_FAILURE(abandon_a_connect(rt, a, b, relay));
    auto first = rt.block_on(b->handshakes().accept(a->node_id()));
    ASSERT_TRUE(first) << first.error().to_string();
    const auto answered = b->sessions().session_id_of(a->node_id());
    ASSERT_TRUE(answered);

    pair_up(rt, a, b);
    ASSERT_NE(b->sessions().session_id_of(a->node_id()), answered);
    ASSERT_EQ(a->sessions().session_id_of(b->node_id()), b->sessions().session_id_of(a->node_id()));

    std::optional<MeshResult<SocketAddr>> accepted;
    std::thread t([&] { accepted = rt.block_on(b->handshakes().accept(a->node_id())); });
    auto connected = rt.block_on(a->handshakes().connect(relay.addr(), b->static_public_key(), b->node_id()));
    t.join();
    ASSERT_TRUE(connected) << connected.error().to_string();
    ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().to_string() : "");
    ASSERT_NO_FATAL_FAILURE(expect_one_pairing(a, b));
    EXPECT_EQ(a->sessions().session_id_of(b->node_id()), b->sessions().session_id_of(a->node_id()));

    if (!started) a->start(rt.runtime());
    b->start(rt.runtime());
    ASSERT_NO_FATAL_FAILURE(expect_traffic_both_ways(rt, a, b));
    rt.block_on(a->shutdown());
    rt.block_on(b->shutdown());
  }
}

// Before start the node's own accepts read its socket. An answer to an
// abandoned connect that one of them reads is held with the opening, as a
// started node's receive path holds it: the next connect pairs with the
// session the peer made, with no accept of the peer's running.
TEST(MeshHandshake, AnAnswerAnAcceptReadsBeforeStartIsHeldForTheNextConnect) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = one_short_attempt(psk);
  auto a = build(rt, c);
  auto b = build(rt, c);
  CountingRelay relay(loopback(a), loopback(b));
  ASSERT_NO_FATAL_FAILURE(abandon_a_connect(rt, a, b, relay));
  // a reads its socket for a peer that never comes while b answers.
  std::thread reading([&] { EXPECT_FALSE(rt.block_on(a->handshakes().accept(12345))); });
  std::this_thread::sleep_for(50ms);
  auto answered = rt.block_on(b->handshakes().accept(a->node_id()));
  ASSERT_TRUE(answered) << answered.error().to_string();
  reading.join();

  auto connected = rt.block_on(a->handshakes().connect(relay.addr(), b->static_public_key(), b->node_id()));
  ASSERT_TRUE(connected) << connected.error().to_string();
  ASSERT_NO_FATAL_FAILURE(expect_one_pairing(a, b));
  a->start(rt.runtime());
  b->start(rt.runtime());
  ASSERT_NO_FATAL_FAILURE(expect_traffic_both_ways(rt, a, b));
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

}  // namespace
}  // namespace orv::mesh
