#include "p2p/orv_adapter.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "common/clock.h"
#include "p2p/adapter_state.h"
#include "p2p/test_support.h"
#include "wire/packet_header.h"
#include "wire/peer_session.h"

namespace orv::p2p {
namespace {

using namespace testing;


// A peer that holds the right keys but speaks raw UDP: it completes the
// handshake with a listening responder and then seals whatever packets the
// test chooses, the way a broken or hostile implementation could.
struct RawInitiator {
  UdpSocket sock;
  SocketAddr to;
  std::shared_ptr<wire::MeshPeerSession> session;

  RawInitiator(const OrvAdapterConfig& cfg, SocketAddr responder) : to(responder) {
    auto hs = wire::NoiseHandshake::build_initiator(cfg.psk.span(), *cfg.peer_static_pubkey, {});
    auto m1 = hs->write_message({});
    sock.send_to(wire::handshake_datagram(*m1).span(), to);
    auto reply = sock.recv(5000ms);
    if (!reply) throw std::runtime_error("no message 2");
    if (!hs->read_message(std::span<const uint8_t>(reply->first).subspan(wire::kHeaderLen)))
      throw std::runtime_error("bad message 2");
    auto keys = hs->finish();
    session = wire::MeshPeerSession::make(*keys, wire::PeerEndpoint::direct(to), 2, false);
  }
  void send(uint64_t stream_id, uint64_t seq, const std::string& event) {
    std::vector<std::vector<uint8_t>> events{std::vector<uint8_t>(event.begin(), event.end())};
    auto b = session->pool().acquire();
    auto packet = b.build(stream_id, seq, events, 0);
    sock.send_to(packet.span(), to);
  }
};

// Starts the responder `b` with a RawInitiator as its peer; null when the
// responder's init fails.
std::unique_ptr<RawInitiator> start_with_raw_initiator(TestRuntime& rt, OrvAdapter& b, const OrvAdapterConfig& initiator) {
  std::optional<bus::AdapterResult<void>> rb;
  std::thread t([&] { rb = rt.block_on(b.init()); });
  if (!eventually([&] { return b.local_addr().has_value(); })) {
    t.join();
    return nullptr;
  }
  std::unique_ptr<RawInitiator> peer;
  try {
    peer = std::make_unique<RawInitiator>(initiator, *b.local_addr());
  } catch (...) {
    t.join();
    throw;
  }
  t.join();
  if (!rb || !*rb) return nullptr;
  return peer;
}

struct Connected {
  TestRuntime rt{4};
  PairConfigs cfg = pair_configs();
  std::shared_ptr<OrvAdapter> a;  // initiator
  std::shared_ptr<OrvAdapter> b;  // responder

  explicit Connected(std::function<void(PairConfigs&)> edit = nullptr, OrvAdapterOptions options = {}) {
    if (edit) edit(cfg);
    a = make_adapter(cfg.initiator, options);
    b = make_adapter(cfg.responder, options);
    connect_pair(rt, *a, *b);
  }
  ~Connected() {
    for (auto& x : {a, b})
      if (x) rt.block_on(x->shutdown());
  }
  std::vector<bus::StoredEvent> receive_all(uint16_t shard, size_t expected, std::optional<std::string>& cursor) {
    std::vector<bus::StoredEvent> got;
    eventually([&] {
      auto more = drain(rt, *b, shard, cursor);
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= expected;
    });
    return got;
  }
};

std::vector<std::string> payloads(const std::vector<bus::StoredEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.emplace_back(e.payload.view());
  return out;
}

TEST(P2pAdapter, HandshakeMakesBothSidesHealthyAndHeartbeatsKeepThemSo) {
  Connected c;
  EXPECT_TRUE(c.rt.block_on(c.a->is_healthy()));
  EXPECT_TRUE(c.rt.block_on(c.b->is_healthy()));
  EXPECT_EQ(c.a->stats().sessions_established, 1u);
  EXPECT_EQ(c.b->stats().sessions_established, 1u);
  // Several session timeouts pass with nothing but heartbeats.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(c.rt.block_on(c.a->is_healthy()));
  EXPECT_TRUE(c.rt.block_on(c.b->is_healthy()));
  EXPECT_EQ(c.a->stats().sessions_expired + c.b->stats().sessions_expired, 0u);
  // init on a connected adapter succeeds without a new handshake.
  EXPECT_TRUE(c.rt.block_on(c.a->init()));
  EXPECT_EQ(c.a->stats().sessions_established, 1u);
}

TEST(P2pAdapter, BatchesArePackedIntoAsFewPacketsAsTheBudgetAllows) {
  Connected c;
  // 100-byte events take 104 bytes each: 77 fit (8008), the 78th opens a packet.
  std::vector<std::string> evs;
  for (int i = 0; i < 78; ++i) evs.push_back(std::string(96, 'x') + std::to_string(1000 + i));
  ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, evs))));
  EXPECT_EQ(c.a->stats().packets_sent, 2u);
  std::optional<std::string> cursor;
  auto got = c.receive_all(0, 78, cursor);
  ASSERT_EQ(got.size(), 78u);
  EXPECT_EQ(payloads(got), evs);
  EXPECT_EQ(got[0].id, "0:0");
  EXPECT_EQ(got[76].id, "0:76");
  EXPECT_EQ(got[77].id, "1:0");
  EXPECT_EQ(got[77].insertion_ts, 1u);  // the packet's sequence on stream 0
  // An empty batch sends nothing and succeeds.
  ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, {}))));
  EXPECT_EQ(c.a->stats().packets_sent, 2u);
}

// What a socket of this kernel offers: GSO when the option can be read, GRO
// when it can be set.
wire::UdpOffload kernel_offload() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 0;
  socklen_t len = sizeof size;
  const int on = 1;
  wire::UdpOffload out{::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0,
                       ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0};
  ::close(fd);
  return out;
}

TEST(P2pAdapter, OffloadedAndPlainDatagramsDeliverTheSameEvents) {
  // Runs of full packets (one GSO send, one coalesced read), a short last
  // packet, packets of unequal sizes (a run ends at a longer one), 1 KiB
  // events, a packet-sized event, a lone small event.
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> small, mixed, large;
  for (int i = 0; i < 2000; ++i) small.push_back(std::string(60, char('a' + i % 26)) + std::to_string(1000 + i));
  for (int i = 0; i < 300; ++i) mixed.push_back(std::string(size_t(1 + (i * 37) % 3000), char('A' + i % 26)));
  for (int i = 0; i < 100; ++i) large.push_back(std::string(1024, char('0' + i % 10)));
  batches = {small, mixed, large, {std::string(8104, 'P')}, {"z"}, small};
  size_t total = 0;
  for (const auto& b : batches) total += b.size();

  std::vector<std::vector<bus::StoredEvent>> results;
  for (const bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "plain");
    OrvAdapterOptions options;
    options.udp_offload = offload;
    Connected c(nullptr, options);
    const wire::UdpOffload expect = offload ? kernel_offload() : wire::UdpOffload{};
    EXPECT_EQ(c.a->udp_offload().gso, expect.gso);
    EXPECT_EQ(c.b->udp_offload().gro, expect.gro);
    for (const auto& b : batches) ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, b))));
    std::optional<std::string> cursor;
    results.push_back(c.receive_all(0, total, cursor));
    EXPECT_EQ(c.b->stats().events_received, total);
    EXPECT_EQ(c.b->stats().packets_received, c.a->stats().packets_sent);
    EXPECT_EQ(c.b->stats().packets_rejected, 0u);
  }
  ASSERT_EQ(results[0].size(), total);
  ASSERT_EQ(results[1].size(), total);
  std::vector<std::string> sent;
  for (const auto& b : batches) sent.insert(sent.end(), b.begin(), b.end());
  EXPECT_EQ(payloads(results[0]), sent);
  EXPECT_EQ(payloads(results[1]), sent);
  for (size_t i = 0; i < total; ++i) {
    EXPECT_EQ(results[0][i].id, results[1][i].id) << i;
    EXPECT_EQ(results[0][i].insertion_ts, results[1][i].insertion_ts) << i;
  }
}

TEST(P2pAdapter, SeveralSenderShardsIntoOneReceiveQueueLoseNothing) {
  Connected c;
  std::multiset<std::string> sent;
  std::vector<std::string> got;
  std::optional<std::string> cursor;
  // Shards advance at different speeds, so their stream sequences differ.
  for (int round = 0; round < 12; ++round) {
    for (uint16_t shard = 0; shard < 3; ++shard) {
      if (shard == 2 && round % 3 != 0) continue;
      std::vector<std::string> evs;
      for (int i = 0; i < 3; ++i)
        evs.push_back(std::to_string(shard) + "/" + std::to_string(round) + "/" + std::to_string(i));
      sent.insert(evs.begin(), evs.end());
      ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(shard, evs))));
    }
    // Poll while traffic is still arriving.
    for (auto& e : drain(c.rt, *c.b, 0, cursor, 4)) got.emplace_back(e.payload.view());
  }
  eventually([&] {
    for (auto& e : drain(c.rt, *c.b, 0, cursor, 4)) got.emplace_back(e.payload.view());
    return got.size() >= sent.size();
  });
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), sent);
  EXPECT_EQ(c.b->stats().packets_lost, 0u);
}

TEST(P2pAdapter, ReceivedEventsSpreadOverTheReceiversShards) {
  Connected c([](PairConfigs& p) { p.responder.num_shards = 2; });
  for (uint16_t shard = 0; shard < 4; ++shard)
    ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(shard, {"s" + std::to_string(shard)}))));
  std::optional<std::string> c0, c1;
  std::vector<std::string> even, odd;
  eventually([&] {
    for (auto& e : drain(c.rt, *c.b, 0, c0)) even.emplace_back(e.payload.view());
    for (auto& e : drain(c.rt, *c.b, 1, c1)) odd.emplace_back(e.payload.view());
    return even.size() + odd.size() >= 4;
  });
  EXPECT_EQ(std::set<std::string>(even.begin(), even.end()), (std::set<std::string>{"s0", "s2"}));
  EXPECT_EQ(std::set<std::string>(odd.begin(), odd.end()), (std::set<std::string>{"s1", "s3"}));
}

TEST(P2pAdapter, EventTooLargeForOnePacketIsSkippedAndCounted) {
  Connected c;
  const std::string largest(8104, 'L');  // 8104 + 4 = 8108: still fits
  const std::string too_large(8105, 'T');
  ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, {"a", too_large, largest, "b"}))));
  EXPECT_EQ(c.a->stats().events_oversize_skipped, 1u);
  EXPECT_EQ(c.a->stats().events_sent, 3u);
  std::optional<std::string> cursor;
  auto got = c.receive_all(0, 3, cursor);
  EXPECT_EQ(payloads(got), (std::vector<std::string>{"a", largest, "b"}));
}

TEST(P2pAdapter, FullReceiveQueueCountsWhatItDrops) {
  Connected c([](PairConfigs& p) { p.responder.receive_queue_capacity = 10; });
  std::vector<std::string> evs;
  for (int i = 0; i < 25; ++i) evs.push_back("e" + std::to_string(i));
  ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, evs))));
  ASSERT_TRUE(eventually([&] { return c.b->stats().packets_received == 1; }));
  EXPECT_EQ(c.b->stats().events_queue_dropped, 15u);
  EXPECT_EQ(c.b->stats().events_received, 10u);
  auto r = c.rt.block_on(c.b->poll_shard(0, std::nullopt, 100));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->events.size(), 10u);
}

// Events of 62 bytes: 122 to a packet, so 10,000 take 82 packets, more than
// one group of packets sealed before a send.
std::vector<std::string> small_events(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back(std::string(56, char('a' + i % 26)) + std::to_string(100000 + i));
  return out;
}
constexpr uint64_t kSmallPerPacket = 122;

TEST(P2pAdapter, InlineSendsAndTheirWaitingRestDeliverTheSameEvents) {
  const std::vector<std::string> first = small_events(10000), second = small_events(500, 10000);
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  struct Case {
    const char* name;
    std::vector<size_t> full_after;  // the socket is full after these many more packets
  };
  const std::vector<Case> cases = {
      {"the socket takes everything", {}},
      {"full before the first packet", {0}},
      {"full within the first group", {3}},
      {"full within the second group", {70}},
      {"full twice", {5, 40}},
  };
  std::vector<std::string> reference_ids;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connected c;
    for (size_t n : k.full_after) c.a->stop_next_send_for_testing(n);
    bool waited = false;
    ASSERT_TRUE(send_inline(c.rt, *c.a, batch_of(0, first), &waited));
    EXPECT_EQ(waited, !k.full_after.empty());
    // The next batch on the runtime's path follows on the same stream.
    ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, second))));
    std::optional<std::string> cursor;
    auto got = c.receive_all(0, all.size(), cursor);
    ASSERT_EQ(got.size(), all.size());
    EXPECT_EQ(payloads(got), all);
    std::vector<std::string> ids;
    for (const auto& e : got) ids.push_back(e.id);
    if (reference_ids.empty()) reference_ids = ids;
    EXPECT_EQ(ids, reference_ids);
    const auto sa = c.a->stats();
    const auto sb = c.b->stats();
    EXPECT_EQ(sa.packets_sent, 82u + 5u);
    EXPECT_EQ(sa.events_sent, all.size());
    EXPECT_EQ(sb.packets_received, sa.packets_sent);
    EXPECT_EQ(sb.events_received, all.size());
    EXPECT_EQ(sb.packets_lost, 0u);
    EXPECT_EQ(sb.packets_rejected, 0u);
    // Nothing more comes: nothing was sent twice.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(drain(c.rt, *c.b, 0, cursor).empty());
  }
}

TEST(P2pAdapter, SendFailureIsReportedWhetherInlineOrAfterAWait) {
  const std::error_code broken(EPIPE, std::system_category());
  struct Fault {
    size_t after;
    std::error_code error;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool waited;
    uint64_t packets_went;
  };
  const std::vector<Case> cases = {
      {"inline", {{2, broken}}, false, 2},
      {"after waiting for room", {{2, {}}, {3, broken}}, true, 5},
      {"first packet", {{0, broken}}, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connected c;
    for (const Fault& f : k.faults) c.a->stop_next_send_for_testing(f.after, f.error);
    const std::vector<std::string> evs = small_events(1000);  // 9 packets
    bool waited = false;
    auto r = send_inline(c.rt, *c.a, batch_of(0, evs), &waited);
    ASSERT_FALSE(r);
    EXPECT_EQ(waited, k.waited);
    EXPECT_EQ(r.error().to_string(), "connection error: send failed: " + broken.message());
    EXPECT_EQ(c.a->stats().packets_sent, k.packets_went);
    EXPECT_EQ(c.a->stats().events_sent, k.packets_went * kSmallPerPacket);
    // What went arrives; the packet that failed used up its sequence, so the
    // next batch goes on after it and the peer counts that one as lost.
    const std::vector<std::string> after = small_events(10, 5000);
    ASSERT_TRUE(send_inline(c.rt, *c.a, batch_of(0, after)));
    std::vector<std::string> expect(evs.begin(), evs.begin() + long(k.packets_went * kSmallPerPacket));
    expect.insert(expect.end(), after.begin(), after.end());
    std::optional<std::string> cursor;
    auto got = c.receive_all(0, expect.size(), cursor);
    EXPECT_EQ(payloads(got), expect);
    ASSERT_EQ(got.size(), expect.size());
    EXPECT_EQ(got[k.packets_went * kSmallPerPacket].insertion_ts, k.packets_went + 1);
    EXPECT_EQ(c.b->stats().packets_lost, 1u);
  }
}

TEST(P2pAdapter, InlineCallsWithoutASessionAnswerAtOnce) {
  auto a = make_adapter(pair_configs().initiator);
  auto begun = a->on_batch_inline(batch_of(0, {"x"}));
  ASSERT_TRUE(begun.done.has_value());
  ASSERT_FALSE(*begun.done);
  EXPECT_EQ(begun.done->error().to_string(), "connection error: not connected");
  EXPECT_TRUE(a->polls_inline());
  auto r = a->poll_shard_inline(0, std::nullopt, 10);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->next_id);
  EXPECT_FALSE(r->has_more);
}

TEST(P2pAdapter, InlinePollAnswersAsTheRuntimePollDoes) {
  Connected c;
  const std::vector<std::string> evs = small_events(300);
  ASSERT_TRUE(send_inline(c.rt, *c.a, batch_of(0, evs)));
  ASSERT_TRUE(eventually([&] { return c.b->stats().events_received == evs.size(); }));
  for (const std::optional<std::string>& from : std::vector<std::optional<std::string>>{std::nullopt, "0:5", "1:121", "zz"}) {
    SCOPED_TRACE(from.value_or("start"));
    // The runtime's poll first: a position removes what it shows consumed,
    // and the inline one after it must list the same page.
    auto slow = c.rt.block_on(c.b->poll_shard(0, from, 50));
    auto fast = c.b->poll_shard_inline(0, from, 50);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(fast);
    EXPECT_EQ(payloads(fast->events), payloads(slow->events));
    EXPECT_EQ(fast->next_id, slow->next_id);
    EXPECT_EQ(fast->has_more, slow->has_more);
    ASSERT_EQ(fast->events.size(), slow->events.size());
    for (size_t i = 0; i < fast->events.size(); ++i) {
      EXPECT_EQ(fast->events[i].id, slow->events[i].id);
      EXPECT_EQ(fast->events[i].insertion_ts, slow->events[i].insertion_ts);
    }
  }
}

TEST(P2pAdapter, SilentPeerGetsEveryAttemptWithItsPauseThenTimeout) {
  TestRuntime rt;
  UdpSocket silent;
  auto cfg = pair_configs().initiator;
  cfg.peer_addr = silent.addr();
  cfg.handshake_timeout = 20ms;
  struct Case {
    uint64_t retries;
    uint64_t attempts;
    std::vector<std::chrono::milliseconds> pauses;
  };
  for (const Case& tc : {Case{0, 1, {}}, Case{1, 1, {}}, Case{3, 3, {100ms, 200ms}}}) {
    SCOPED_TRACE(tc.retries);
    cfg.handshake_retries = tc.retries;
    auto a = make_adapter(cfg, OrvAdapterOptions{nullptr, 20});
    auto r = rt.block_on(a->init());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "connection error: handshake timeout");
    EXPECT_EQ(a->stats().handshake_attempts, tc.attempts);
    EXPECT_EQ(a->handshake_pauses(), tc.pauses);
    EXPECT_FALSE(rt.block_on(a->is_healthy()));
    // Every attempt sent message 1 to the peer.
    for (uint64_t i = 0; i < tc.attempts; ++i) {
      auto d = silent.recv(1000ms);
      ASSERT_TRUE(d);
      EXPECT_EQ((*d).first[3], wire::FLAG_HANDSHAKE);
    }
    EXPECT_FALSE(silent.recv(10ms));
    auto nb = rt.block_on(a->on_batch(batch_of(0, {"x"})));
    ASSERT_FALSE(nb);
    EXPECT_EQ(nb.error().to_string(), "connection error: not connected");
    rt.block_on(a->shutdown());
  }
}

TEST(P2pAdapter, PauseGrowsToItsCeiling) {
  // 100 ms per attempt number, at most 5 s: attempts 1..52 take 51 pauses.
  TestRuntime rt;
  UdpSocket silent;
  auto cfg = pair_configs().initiator;
  cfg.peer_addr = silent.addr();
  cfg.handshake_timeout = 1ms;
  cfg.handshake_retries = 52;
  auto a = make_adapter(cfg, OrvAdapterOptions{nullptr, 1000});
  ASSERT_FALSE(rt.block_on(a->init()));
  auto p = a->handshake_pauses();
  ASSERT_EQ(p.size(), 51u);
  EXPECT_EQ(p[0], 100ms);
  EXPECT_EQ(p[48], 4900ms);
  EXPECT_EQ(p[49], 5000ms);
  EXPECT_EQ(p[50], 5000ms);
}

TEST(P2pAdapter, WrongPskFailsWithTheDecryptTextAndCounts) {
  TestRuntime rt;
  auto cfg = pair_configs();
  cfg.responder.handshake_timeout = 400ms;
  cfg.responder.handshake_retries = 1;
  cfg.initiator.handshake_timeout = 100ms;
  cfg.initiator.handshake_retries = 2;
  random::fill(cfg.initiator.psk.span());
  auto a = make_adapter(cfg.initiator, OrvAdapterOptions{nullptr, 10});
  auto b = make_adapter(cfg.responder);
  std::optional<bus::AdapterResult<void>> rb;
  std::thread t([&] { rb = rt.block_on(b->init()); });
  ASSERT_TRUE(eventually([&] { return b->local_addr().has_value(); }));
  auto ra = rt.block_on(a->init());
  t.join();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().to_string(), "connection error: handshake timeout");
  ASSERT_TRUE(rb && !*rb);
  const std::string text = rb->error().to_string();
  const std::string prefix =
      "connection error: handshake timeout (last handshake datagram from " + a->local_addr()->to_string() + ": ";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  const std::string suffix =
      " did not decrypt \xE2\x80\x94 wrong PSK, wrong peer key, or another pairing's msg1)";
  ASSERT_GT(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  EXPECT_NE(text.find("decrypt"), std::string::npos);
  EXPECT_EQ(b->stats().handshake_decrypt_failures, 2u);  // one per initiator attempt
  EXPECT_EQ(b->stats().handshake_paced_drops, 0u);
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

// A handshake-flagged datagram with junk for a Noise message.
std::vector<uint8_t> junk_handshake() {
  wire::PacketHeader h;
  h.flags = wire::FLAG_HANDSHAKE;
  h.payload_len = 48;
  std::vector<uint8_t> out(wire::kHeaderLen + 48, 0xAB);
  h.write(out.data());
  return out;
}

TEST(P2pAdapter, PacerLimitsAHandshakeFloodFromOneSource) {
  TestRuntime rt;
  auto cfg = pair_configs().responder;
  cfg.handshake_timeout = 300ms;
  cfg.handshake_retries = 1;
  // Time stands still for the pacer: the whole flood falls in one window.
  auto clock = std::make_shared<ManualClock>();
  auto b = make_adapter(cfg, OrvAdapterOptions{clock, 1});
  std::optional<bus::AdapterResult<void>> rb;
  std::thread t([&] { rb = rt.block_on(b->init()); });
  ASSERT_TRUE(eventually([&] { return b->local_addr().has_value(); }));
  UdpSocket flooder;
  const auto junk = junk_handshake();
  for (int i = 0; i < 100; ++i) flooder.send_to(junk, *b->local_addr());
  t.join();
  ASSERT_TRUE(rb && !*rb);
  // 5 for the source, then 32 from the shared overflow; the rest paced.
  EXPECT_EQ(b->stats().handshake_decrypt_failures, 37u);
  EXPECT_EQ(b->stats().handshake_paced_drops, 63u);
  EXPECT_NE(rb->error().to_string().find("did not decrypt"), std::string::npos);
  EXPECT_NE(rb->error().to_string().find(flooder.addr().to_string()), std::string::npos);
}

TEST(P2pAdapter, GlobalCeilingRefusesEverythingAndSaysSo) {
  TestRuntime rt;
  auto cfg = pair_configs().responder;
  cfg.bind_addr = *SocketAddr::parse("127.0.0.1:0");
  cfg.handshake_timeout = 300ms;
  cfg.handshake_retries = 1;
  auto clock = std::make_shared<ManualClock>();
  auto b = make_adapter(cfg, OrvAdapterOptions{clock, 1});
  const auto junk = junk_handshake();
  // A failed wait leaves the init running; a jthread joins it on the way out
  // instead of ending the program.
  // First init: 60 sources x 5 datagrams use up the window's ceiling of 256.
  {
    std::optional<bus::AdapterResult<void>> rb;
    std::jthread t([&] { rb = rt.block_on(b->init()); });
    ASSERT_TRUE(eventually([&] { return b->local_addr().has_value(); }));
    std::vector<std::unique_ptr<UdpSocket>> sources;
    for (int s = 0; s < 60; ++s) {
      sources.push_back(std::make_unique<UdpSocket>());
      for (int i = 0; i < 5; ++i) sources.back()->send_to(junk, *b->local_addr());
    }
    t.join();
    ASSERT_TRUE(rb && !*rb);
    EXPECT_EQ(b->stats().handshake_decrypt_failures, 256u);
    EXPECT_EQ(b->stats().handshake_paced_drops, 44u);
  }
  // Second init in the same window: nothing gets through to Noise.
  const auto first_addr = *b->local_addr();
  std::optional<bus::AdapterResult<void>> rb;
  std::jthread t([&] { rb = rt.block_on(b->init()); });
  ASSERT_TRUE(eventually([&] { return b->local_addr() && *b->local_addr() != first_addr; }));
  UdpSocket late;
  late.send_to(junk, *b->local_addr());
  t.join();
  ASSERT_TRUE(rb && !*rb);
  EXPECT_EQ(rb->error().to_string(),
            "connection error: handshake timeout (across this handshake sequence every handshake datagram the "
            "responder saw was dropped before Noise by its pacing budget, most recently one from " +
                late.addr().to_string() + ")");
  EXPECT_EQ(b->stats().handshake_decrypt_failures, 256u);
}

TEST(P2pAdapter, NonHandshakeDatagramsAreIgnoredDuringTheHandshake) {
  TestRuntime rt;
  auto cfg = pair_configs();
  auto a = make_adapter(cfg.initiator);
  auto b = make_adapter(cfg.responder);
  std::optional<bus::AdapterResult<void>> rb;
  std::thread t([&] { rb = rt.block_on(b->init()); });
  ASSERT_TRUE(eventually([&] { return b->local_addr().has_value(); }));
  UdpSocket noise;
  const std::vector<uint8_t> garbage(100, 0x42);
  wire::PacketHeader hb;
  hb.flags = wire::FLAG_HEARTBEAT;
  std::vector<uint8_t> heartbeat(wire::kHeaderLen + 16);
  hb.write(heartbeat.data());
  noise.send_to(garbage, *b->local_addr());
  noise.send_to(heartbeat, *b->local_addr());
  ASSERT_TRUE(rt.block_on(a->init()));
  t.join();
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ(b->stats().handshake_decrypt_failures, 0u);
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

TEST(P2pAdapter, ExpiredSessionFailsBatchesAndTheInitiatorHandshakesAgain) {
  Connected c([](PairConfigs& p) { p.initiator.handshake_timeout = 100ms; });
  // The responder goes away: the initiator hears nothing more.
  c.rt.block_on(c.b->shutdown());
  ASSERT_TRUE(eventually([&] { return !c.rt.block_on(c.a->is_healthy()); }, 3000ms));
  EXPECT_EQ(c.a->stats().sessions_expired, 1u);
  auto failed = c.rt.block_on(c.a->on_batch(batch_of(0, {"lost?"})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "transient error: session expired");
  EXPECT_TRUE(failed.error().is_retryable());
  // The responder comes back on its address; the initiator's background
  // handshake finds it without anyone calling init.
  ASSERT_TRUE(c.rt.block_on(c.b->init()));
  ASSERT_TRUE(eventually([&] { return c.rt.block_on(c.a->is_healthy()); }, 5000ms));
  EXPECT_EQ(c.a->stats().sessions_established, 2u);
  ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, {"after"}))));
  std::optional<std::string> cursor;
  auto got = c.receive_all(0, 1, cursor);
  EXPECT_EQ(payloads(got), (std::vector<std::string>{"after"}));
}

TEST(P2pAdapter, SendingIntoASilentPeerDoesNotKeepTheSessionAlive) {
  Connected c;
  c.rt.block_on(c.b->shutdown());
  // The initiator keeps sending all along; if its own sends counted as
  // signs of life, every batch would go on succeeding into the void.
  bool expired = eventually([&] {
    (void)c.rt.block_on(c.a->on_batch(batch_of(0, {"anyone?"})));
    return !c.rt.block_on(c.a->is_healthy());
  }, 3000ms);
  ASSERT_TRUE(expired);
  EXPECT_EQ(c.a->stats().sessions_expired, 1u);
  auto failed = c.rt.block_on(c.a->on_batch(batch_of(0, {"lost?"})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "transient error: session expired");
}

TEST(P2pAdapter, ResponderAcceptsANewHandshakeInPlaceOfAnExpiredSession) {
  Connected c;
  c.rt.block_on(c.a->shutdown());
  ASSERT_TRUE(eventually([&] { return !c.rt.block_on(c.b->is_healthy()); }, 3000ms));
  // A new initiator process: a fresh adapter on a new port.
  auto a2 = make_adapter(c.cfg.initiator);
  ASSERT_TRUE(c.rt.block_on(a2->init()));
  ASSERT_TRUE(eventually([&] { return c.rt.block_on(c.b->is_healthy()); }));
  EXPECT_EQ(c.b->stats().sessions_established, 2u);
  ASSERT_TRUE(c.rt.block_on(a2->on_batch(batch_of(0, {"hello again"}))));
  std::optional<std::string> cursor;
  auto got = c.receive_all(0, 1, cursor);
  EXPECT_EQ(payloads(got), (std::vector<std::string>{"hello again"}));
  // And the answer path works: the responder's batches reach the new initiator.
  ASSERT_TRUE(c.rt.block_on(c.b->on_batch(batch_of(0, {"back"}))));
  std::optional<std::string> cursor2;
  std::vector<bus::StoredEvent> back;
  eventually([&] {
    auto more = drain(c.rt, *a2, 0, cursor2);
    back.insert(back.end(), more.begin(), more.end());
    return !back.empty();
  });
  EXPECT_EQ(payloads(back), (std::vector<std::string>{"back"}));
  c.rt.block_on(a2->shutdown());
}

bool bindable(const SocketAddr& addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = addr.to_sockaddr(ss);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// A peer's process ends without a word: its socket closes and its tasks stop.
void kill(std::shared_ptr<OrvAdapter>& x, const SocketAddr& addr) {
  x.reset();
  ASSERT_TRUE(eventually([&] { return bindable(addr); }, 5000ms));
}

// Everything `a` receives on shard 0 until `want` events came (or time ran out).
std::vector<std::string> receive_on(TestRuntime& rt, OrvAdapter& a, size_t want, std::optional<std::string>& cursor) {
  std::vector<std::string> got;
  eventually([&] {
    for (auto& e : drain(rt, a, 0, cursor)) got.emplace_back(e.payload.view());
    return got.size() >= want;
  }, 10'000ms);
  return got;
}

// Whether a data packet (not a heartbeat or handshake) reaches `sock` within `wait`.
bool data_packet_arrives(const UdpSocket& sock, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    auto got = sock.recv(20ms);
    if (got && got->first.size() > wire::kHeaderLen && (got->first[3] & 0x30) == 0) return true;
  }
  return false;
}

TEST(P2pAdapter, AbandonedOrReplayedMessage1DisplacesNothing) {
  Connected c;
  // A key holder that answers message 2 and then goes quiet: its session
  // waits for a packet that never comes.
  RawInitiator quiet(c.cfg.initiator, c.cfg.responder.bind_addr);
  // A copy of that message 1 sent again gets the same answer and makes nothing new.
  auto hs = wire::NoiseHandshake::build_initiator(c.cfg.initiator.psk.span(), *c.cfg.initiator.peer_static_pubkey, {});
  auto m1 = hs->write_message({});
  UdpSocket replayer;
  for (int i = 0; i < 2; ++i) {
    replayer.send_to(wire::handshake_datagram(*m1).span(), c.cfg.responder.bind_addr);
    ASSERT_TRUE(replayer.recv(5000ms)) << "message 1 not answered";
  }
  std::this_thread::sleep_for(100ms);  // ten heartbeat intervals
  EXPECT_EQ(c.b->stats().sessions_established, 1u);
  // The session in use still carries both ways.
  std::optional<std::string> to_b, to_a;
  ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, {"a to b"}))));
  EXPECT_EQ(receive_on(c.rt, *c.b, 1, to_b), (std::vector<std::string>{"a to b"}));
  ASSERT_TRUE(c.rt.block_on(c.b->on_batch(batch_of(0, {"b to a"}))));
  EXPECT_EQ(receive_on(c.rt, *c.a, 1, to_a), (std::vector<std::string>{"b to a"}));
  EXPECT_EQ(c.b->stats().sessions_established, 1u);
  EXPECT_EQ(c.a->stats().events_unconfirmed + c.b->stats().events_unconfirmed, 0u);
}

TEST(P2pAdapter, ANewSessionReplacesTheLiveOneWithItsFirstAuthenticPacket) {
  Connected c([](PairConfigs& p) { p.responder.session_timeout = 30s; });
  RawInitiator other(c.cfg.initiator, c.cfg.responder.bind_addr);
  // Before its first packet the handshake has taken nothing over.
  ASSERT_TRUE(c.rt.block_on(c.b->on_batch(batch_of(0, {"still to a"}))));
  std::optional<std::string> to_a;
  EXPECT_EQ(receive_on(c.rt, *c.a, 1, to_a), (std::vector<std::string>{"still to a"}));
  EXPECT_FALSE(data_packet_arrives(other.sock, 100ms)) << "the pending session was used before its peer spoke";
  // Its first authentic packet makes it the session: the responder now
  // answers that peer, and its packet's event is taken.
  other.send(0, 0, "from the other");
  std::optional<std::string> to_b;
  EXPECT_EQ(receive_on(c.rt, *c.b, 1, to_b), (std::vector<std::string>{"from the other"}));
  EXPECT_EQ(c.b->stats().sessions_established, 2u);
  ASSERT_TRUE(c.rt.block_on(c.b->on_batch(batch_of(0, {"to the other"}))));
  EXPECT_TRUE(data_packet_arrives(other.sock, 5000ms)) << "no data packet reached the new peer";
}

TEST(P2pAdapter, SecondKeyHolderTakesNothingBeforeItsFirstPacket) {
  TestRuntime rt;
  auto cfg = pair_configs();
  cfg.responder.session_timeout = 30s;
  auto b = make_adapter(cfg.responder);
  // The first peer has handshaken but not spoken yet when a second one does.
  auto first = start_with_raw_initiator(rt, *b, cfg.initiator);
  ASSERT_TRUE(first);
  RawInitiator second(cfg.initiator, cfg.responder.bind_addr);
  ASSERT_TRUE(rt.block_on(b->on_batch(batch_of(0, {"for the first"}))));
  EXPECT_TRUE(data_packet_arrives(first->sock, 2000ms));
  EXPECT_FALSE(data_packet_arrives(second.sock, 100ms));
  // The first one's packet settles it; the second's session stays pending.
  first->send(0, 0, "first speaks");
  std::optional<std::string> cursor;
  EXPECT_EQ(receive_on(rt, *b, 1, cursor), (std::vector<std::string>{"first speaks"}));
  ASSERT_TRUE(rt.block_on(b->on_batch(batch_of(0, {"still the first"}))));
  EXPECT_TRUE(data_packet_arrives(first->sock, 2000ms));
  EXPECT_FALSE(data_packet_arrives(second.sock, 100ms));
  EXPECT_EQ(b->stats().sessions_established, 1u);
  rt.block_on(b->shutdown());
}

// The same address comes back with a fresh adapter.
TEST(P2pAdapter, RestartedInitiatorRejoinsWithinOneHandshake) {
  Connected c([](PairConfigs& p) {
    p.initiator.bind_addr = free_addr();
    // Long enough that waiting for expiry would fail the new handshake.
    p.responder.session_timeout = 30s;
    p.initiator.handshake_retries = 1;
  });
  kill(c.a, c.cfg.initiator.bind_addr);
  auto a2 = make_adapter(c.cfg.initiator);
  ASSERT_TRUE(c.rt.block_on(a2->init()));
  ASSERT_TRUE(c.rt.block_on(a2->on_batch(batch_of(0, {"after restart"}))));
  std::optional<std::string> cursor;
  EXPECT_EQ(receive_on(c.rt, *c.b, 1, cursor), (std::vector<std::string>{"after restart"}));
  EXPECT_EQ(c.b->stats().sessions_established, 2u);
  c.rt.block_on(a2->shutdown());
}

// A running responder that cannot send its message 2 to a restarted
// initiator (a full socket, a failing one) gives the reply up and counts it;
// the initiator's next attempt gets one.
TEST(P2pAdapter, HandshakeRepliesTheResponderCouldNotSendAreCountedAndAskedForAgain) {
  struct Case {
    const char* name;
    std::vector<std::error_code> faults;  // one per reply, in order; empty: a full socket
  };
  const Case cases[] = {
      {"a full socket", {std::error_code{}}},
      {"a failing send", {std::make_error_code(std::errc::operation_not_permitted)}},
      {"both, one after the other", {std::error_code{}, std::make_error_code(std::errc::network_unreachable)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connected c([](PairConfigs& p) {
      p.initiator.bind_addr = free_addr();
      p.responder.session_timeout = 30s;
      p.initiator.handshake_timeout = 300ms;
      p.initiator.handshake_retries = 10;
    });
    kill(c.a, c.cfg.initiator.bind_addr);
    for (const auto& e : k.faults) c.b->stop_next_send_for_testing(0, e);
    auto a2 = make_adapter(c.cfg.initiator, OrvAdapterOptions{nullptr, 100});
    auto up = c.rt.block_on(a2->init());
    ASSERT_TRUE(up) << up.error().to_string();
    EXPECT_EQ(c.b->stats().handshake_replies_unsent, k.faults.size());
    // More only when a loaded machine held a reply past the attempt's time.
    EXPECT_GE(a2->stats().handshake_attempts, k.faults.size() + 1);
    ASSERT_TRUE(c.rt.block_on(a2->on_batch(batch_of(0, {"after restart"}))));
    std::optional<std::string> cursor;
    EXPECT_EQ(receive_on(c.rt, *c.b, 1, cursor), (std::vector<std::string>{"after restart"}));
    c.rt.block_on(a2->shutdown());
  }
}

TEST(P2pAdapter, RestartedResponderRejoinsWithinOneHandshakeAndTheOutageIsCounted) {
  Connected c([](PairConfigs& p) {
    p.initiator.session_timeout = 30s;
    p.responder.session_timeout = 30s;
    p.initiator.handshake_timeout = 300ms;
  });
  kill(c.b, c.cfg.responder.bind_addr);
  // A heartbeat the responder sent just before it went may still wait in the
  // initiator's socket; read after the batch below, it would count the batch
  // as heard. Nothing marks the moment it is read, so the test gives the
  // receive task time enough on a loaded machine.
  std::this_thread::sleep_for(500ms);
  // Sent after the responder's last heartbeat: nobody will ever take these.
  ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, {"lost 1", "lost 2", "lost 3"}))));
  auto cfg = c.cfg.responder;
  cfg.handshake_retries = 1;
  cfg.handshake_timeout = 5s;
  auto b2 = make_adapter(cfg);
  ASSERT_TRUE(c.rt.block_on(b2->init()));
  ASSERT_TRUE(eventually([&] { return c.a->stats().sessions_established == 2; }, 5000ms));
  EXPECT_EQ(c.a->stats().sessions_expired, 0u);
  EXPECT_GE(c.a->stats().events_unconfirmed, 3u);
  ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, {"after restart"}))));
  std::optional<std::string> cursor;
  EXPECT_EQ(receive_on(c.rt, *b2, 1, cursor), (std::vector<std::string>{"after restart"}));
  c.rt.block_on(b2->shutdown());
}

TEST(P2pAdapter, ProbeOfAPeerThatStillHoldsTheSessionChangesNothing) {
  // The responder beats far more slowly than the initiator expects, so the
  // initiator keeps taking it for gone and handshakes again; the responder
  // still holds the session and never moves to the probes' sessions.
  Connected c([](PairConfigs& p) {
    p.responder.heartbeat_interval = 400ms;
    p.responder.session_timeout = 30s;
    p.initiator.session_timeout = 30s;
    p.initiator.handshake_timeout = 50ms;
  });
  std::optional<std::string> to_b, to_a;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, {"a" + std::to_string(i)}))));
    ASSERT_TRUE(c.rt.block_on(c.b->on_batch(batch_of(0, {"b" + std::to_string(i)}))));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_GT(c.a->stats().handshake_attempts, 2u) << "the initiator never probed";
  EXPECT_EQ(receive_on(c.rt, *c.b, 5, to_b), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
  EXPECT_EQ(receive_on(c.rt, *c.a, 5, to_a), (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
  EXPECT_EQ(c.a->stats().sessions_established, 1u);
  EXPECT_EQ(c.b->stats().sessions_established, 1u);
  EXPECT_EQ(c.a->stats().events_unconfirmed, 0u);
}

TEST(P2pAdapter, RestartedResponderFindsItsInitiatorPastAnAbandonedMessage1) {
  // The restarted responder first takes someone's message 1 that is never
  // followed up; the initiator's probe then only makes a pending session
  // there, which the responder beats on until the initiator takes it.
  Connected c([](PairConfigs& p) {
    p.initiator.session_timeout = 30s;
    p.responder.session_timeout = 30s;
    p.initiator.handshake_timeout = 300ms;
  });
  kill(c.b, c.cfg.responder.bind_addr);
  auto b2 = make_adapter(c.cfg.responder);
  auto quiet = start_with_raw_initiator(c.rt, *b2, c.cfg.initiator);
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(eventually([&] { return c.a->stats().sessions_established == 2; }, 5000ms));
  ASSERT_TRUE(c.rt.block_on(c.a->on_batch(batch_of(0, {"found"}))));
  std::optional<std::string> cursor;
  EXPECT_EQ(receive_on(c.rt, *b2, 1, cursor), (std::vector<std::string>{"found"}));
  EXPECT_EQ(b2->stats().sessions_established, 2u);
  c.rt.block_on(b2->shutdown());
}

TEST(P2pAdapter, ShutdownStopsEverythingAndInitStartsOver) {
  Connected c;
  c.rt.block_on(c.a->shutdown());
  EXPECT_FALSE(c.rt.block_on(c.a->is_healthy()));
  auto nb = c.rt.block_on(c.a->on_batch(batch_of(0, {"x"})));
  ASSERT_FALSE(nb);
  EXPECT_EQ(nb.error().to_string(), "connection error: not connected");
  // The responder's old session expires; a new init handshakes afresh.
  ASSERT_TRUE(eventually([&] { return !c.rt.block_on(c.b->is_healthy()); }, 3000ms));
  ASSERT_TRUE(c.rt.block_on(c.a->init()));
  EXPECT_TRUE(c.rt.block_on(c.a->is_healthy()));
  EXPECT_EQ(c.a->stats().sessions_established, 2u);
}

TEST(P2pAdapter, SequenceJumpsNearTheTopOfTheRangeDoNotWrapTheLossCount) {
  TestRuntime rt;
  auto cfg = pair_configs();
  cfg.responder.session_timeout = 5s;
  auto b = make_adapter(cfg.responder);
  auto raw = start_with_raw_initiator(rt, *b, cfg.initiator);
  ASSERT_TRUE(raw);
  RawInitiator& peer = *raw;
  // Two streams each starting half the sequence space in: together they
  // claim 2^64 skipped packets, which a plain sum wraps to nothing.
  const uint64_t half = uint64_t{1} << 63;
  peer.send(1, half, "a");
  peer.send(2, half, "b");
  ASSERT_TRUE(eventually([&] { return b->stats().packets_received == 2; }));
  EXPECT_EQ(b->stats().packets_lost, std::numeric_limits<uint64_t>::max());
  rt.block_on(b->shutdown());
}

TEST(P2pAdapter, PeerCannotGrowTheStreamTableWithoutBound) {
  TestRuntime rt;
  auto cfg = pair_configs();
  cfg.responder.session_timeout = 60s;
  cfg.responder.heartbeat_interval = 1s;
  auto b = make_adapter(cfg.responder);
  auto raw = start_with_raw_initiator(rt, *b, cfg.initiator);
  ASSERT_TRUE(raw);
  RawInitiator& peer = *raw;
  // Every stream id a conforming sender can use (one per shard id) is
  // taken; the sender is paced so loopback drops nothing.
  const uint64_t streams = uint64_t{1} << 16;
  for (uint64_t id = 0; id < streams; ++id) {
    peer.send(id, 0, "x");
    if (id % 512 == 511) {
      ASSERT_TRUE(eventually([&] { return b->stats().packets_received == id + 1; }, 10000ms));
    }
  }
  ASSERT_TRUE(eventually([&] { return b->stats().packets_received == streams; }, 10000ms));
  // A stream id past them opens nothing and delivers nothing; the streams
  // already open go on working.
  const uint64_t rejected = b->stats().packets_rejected;
  peer.send(streams + 7, 0, "beyond");
  ASSERT_TRUE(eventually([&] { return b->stats().packets_rejected == rejected + 1; }));
  peer.send(5, 1, "still here");
  ASSERT_TRUE(eventually([&] { return b->stats().packets_received == streams + 1; }));
  EXPECT_EQ(b->stats().packets_rejected, rejected + 1);
  rt.block_on(b->shutdown());
}

// Whether a UDP socket can take `addr` now, i.e. nobody holds it any more.
TEST(P2pAdapter, ShutdownWhileBothSidesSendEndsEverything) {
  Connected c;
  std::atomic<bool> stop{false};
  auto sender = [&](OrvAdapter* x) {
    for (int i = 0; !stop.load(); ++i) {
      auto r = c.rt.block_on(x->on_batch(batch_of(uint16_t(i % 3), {std::string(300, 'x'), "y"})));
      if (!r) break;
    }
  };
  std::thread ta(sender, c.a.get()), tb(sender, c.b.get());
  ASSERT_TRUE(eventually([&] { return c.a->stats().packets_received > 50 && c.b->stats().packets_received > 50; }));
  // Both shut down with packets in both directions in flight and batches
  // still being sent: both return, and each stops talking.
  c.rt.block_on(c.b->shutdown());
  c.rt.block_on(c.a->shutdown());
  stop = true;
  ta.join();
  tb.join();
  EXPECT_FALSE(c.rt.block_on(c.a->is_healthy()));
  EXPECT_FALSE(c.rt.block_on(c.b->is_healthy()));
  EXPECT_TRUE(bindable(c.cfg.responder.bind_addr));
}

TEST(P2pAdapter, DroppingAnAdapterUnderTrafficStopsItsTasksAndFreesTheSocket) {
  Connected c;
  std::atomic<bool> stop{false};
  std::thread ta([&] {
    while (!stop.load()) (void)c.rt.block_on(c.a->on_batch(batch_of(0, {"to a dropped peer"})));
  });
  ASSERT_TRUE(eventually([&] { return c.b->stats().packets_received > 20; }));
  // No shutdown: the last handle goes away while its tasks are busy.
  c.b.reset();
  ASSERT_TRUE(eventually([&] { return bindable(c.cfg.responder.bind_addr); }, 5000ms));
  stop = true;
  ta.join();
}

}  // namespace
}  // namespace orv::p2p
