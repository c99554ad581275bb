// NAT traversal: the byte forms (addresses, probes, rendezvous messages),
// the pair-type matrix, classification and the rate limiter as tables; then
// real nodes on loopback: reflex probes and their answers, the sweep and the
// override, the routed connect through a forwarder (frames captured on the
// way), coordinated punching with its fallbacks and counters, and the
// coordinator's checks.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;

SocketAddr parse_addr(std::string_view s) { return *SocketAddr::parse(s); }

std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// ---- byte forms ----

TEST(TraversalForms, WireAddressBytes) {
  EXPECT_EQ(wire_addr_bytes(parse_addr("203.0.113.7:40000")),
            hex("04 CB 00 71 07 00 00 00 00 00 00 00 00 00 00 00 00 9C 40"));
  struct Case {
    std::string bytes;
    std::optional<std::string> read;
  } cases[] = {
      {"04 CB 00 71 07 00 00 00 00 00 00 00 00 00 00 00 00 9C 40", "203.0.113.7:40000"},
      // IPv4 ignores what follows its four bytes.
      {"04 0A 00 00 01 FF FF FF FF FF FF FF FF FF FF FF FF 00 50", "10.0.0.1:80"},
      {"06 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB", "[2001:db8::1]:443"},
      {"05 0A 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 50", std::nullopt},
      {"04 0A 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_wire_addr(hex(c.bytes));
    ASSERT_EQ(got.has_value(), c.read.has_value()) << c.bytes;
    if (got) {
      EXPECT_EQ(*got, parse_addr(*c.read)) << c.bytes;
    }
  }
  EXPECT_EQ(*read_wire_addr(wire_addr_bytes(parse_addr("[2001:db8::7]:9"))), parse_addr("[2001:db8::7]:9"));
}

TEST(TraversalForms, PunchProbe) {
  EXPECT_EQ(punch_probe(1), hex("50 48 01 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(read_punch_probe(punch_probe(0x1122334455667788)), 0x1122334455667788u);
  EXPECT_FALSE(read_punch_probe(hex("50 48 01 00 00 00 00 00 00 00 00 00 00")));
  EXPECT_FALSE(read_punch_probe(hex("50 49 01 00 00 00 00 00 00 00 00 00 00 00")));
}

TEST(TraversalForms, RendezvousMessages) {
  const RendezvousMessage messages[] = {
      PunchRequest{0x0102030405060708, 0xA1B2C3D4, parse_addr("198.51.100.4:1000")},
      PunchIntroduction{7, parse_addr("[2001:db8::1]:5"), 1'700'000'000'123},
      PunchConfirmation{1, 2, 0},
      PunchRejection{9, 77, 3},
  };
  const size_t lengths[] = {32, 36, 21, 14};
  for (size_t i = 0; i < 4; ++i) {
    auto bytes = encode_rendezvous(messages[i]);
    ASSERT_EQ(bytes.size(), lengths[i]);
    EXPECT_EQ(bytes[0], i + 1);
    auto back = decode_rendezvous(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(encode_rendezvous(*back), bytes);
    // One byte more or less is not the message.
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decode_rendezvous(longer));
    bytes.pop_back();
    EXPECT_FALSE(decode_rendezvous(bytes));
  }
  // Big-endian integers.
  EXPECT_EQ(encode_rendezvous(PunchConfirmation{1, 2, 3}),
            hex("03 0000000000000001 0000000000000002 00000003"));
  // An unknown family in an embedded address.
  auto req = encode_rendezvous(messages[0]);
  req[13] = 5;
  EXPECT_FALSE(decode_rendezvous(req));
  EXPECT_FALSE(decode_rendezvous(hex("09 00")));
  EXPECT_FALSE(decode_rendezvous({}));
}

TEST(TraversalForms, ReasonsAndErrors) {
  struct Case {
    uint8_t byte;
    uint8_t kept;
    std::string_view text;
  } cases[] = {{0, 255, "unspecified"}, {1, 1, "rate-limited"}, {2, 2, "unknown-target-reflex"},
               {3, 3, "no-session-with-target"}, {4, 4, "reflex-mismatch"}, {9, 255, "unspecified"}};
  for (const auto& c : cases) {
    EXPECT_EQ(received_reason(c.byte), c.kept);
    EXPECT_EQ(reject_reason_text(received_reason(c.byte)), c.text);
  }
  auto te = [](TraversalErrorKind k, std::string d = {}) { return TraversalError{k, std::move(d)}; };
  using enum TraversalErrorKind;
  EXPECT_EQ(te(RendezvousNoRelay).to_string(), "traversal: rendezvous-no-relay");
  EXPECT_EQ(te(RendezvousNoRelay).c_status(), -133);
  EXPECT_EQ(te(ReflexTimeout).c_status(), -130);
  EXPECT_EQ(te(Transport, "connection error: unknown peer").to_string(),
            "traversal: transport: connection error: unknown peer");
  EXPECT_EQ(te(RendezvousRejected, "rate-limited").to_string(), "traversal: rendezvous-rejected: rate-limited");
  EXPECT_EQ(te(Unsupported).c_status(), -137);
}

TEST(TraversalForms, PairMatrixIsSymmetricAndAsTabled) {
  using enum NatClass;
  using enum PairAction;
  EXPECT_EQ(pair_action(Unknown, Unknown), DirectFirst);
  EXPECT_EQ(pair_action(Unknown, Cone), PunchFirst);
  EXPECT_EQ(pair_action(Unknown, Symmetric), RelayOnly);
  EXPECT_EQ(pair_action(Open, Cone), DirectFirst);
  EXPECT_EQ(pair_action(Open, Symmetric), PunchFirst);
  EXPECT_EQ(pair_action(Cone, Cone), PunchFirst);
  EXPECT_EQ(pair_action(Symmetric, Symmetric), RelayOnly);
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) EXPECT_EQ(pair_action(NatClass(a), NatClass(b)), pair_action(NatClass(b), NatClass(a)));
  EXPECT_EQ(nat_class_of(7), Unknown);
  EXPECT_EQ(nat_class_name(Symmetric), "symmetric");
  EXPECT_EQ(nat_class_from_tag("nat:cone"), Cone);
  EXPECT_FALSE(nat_class_from_tag("NAT:cone"));
}

TEST(TraversalForms, Classification) {
  using enum NatClass;
  using Obs = std::vector<std::pair<uint64_t, SocketAddr>>;
  struct Case {
    Obs obs;
    std::string local;
    NatClass want;
  } cases[] = {
      {{{1, parse_addr("198.51.100.1:5000")}}, "10.0.0.2:5000", Unknown},
      // The same peer twice counts once.
      {{{1, parse_addr("198.51.100.1:5000")}, {1, parse_addr("198.51.100.1:6000")}}, "10.0.0.2:5000", Unknown},
      {{{1, parse_addr("198.51.100.1:5000")}, {2, parse_addr("198.51.100.1:5000")}}, "10.0.0.2:5000", Cone},
      {{{1, parse_addr("198.51.100.1:5000")}, {2, parse_addr("198.51.100.9:5000")}}, "10.0.0.2:5000", Cone},
      {{{1, parse_addr("198.51.100.1:5000")}, {2, parse_addr("198.51.100.1:5001")}}, "10.0.0.2:5000", Symmetric},
      {{{1, parse_addr("10.0.0.2:5000")}, {2, parse_addr("198.51.100.1:5001")}}, "10.0.0.2:5000", Open},
      // An unspecified bind is open when any peer sees the bound port.
      {{{1, parse_addr("198.51.100.1:5000")}, {2, parse_addr("198.51.100.1:6000")}}, "0.0.0.0:5000", Open},
      {{{1, parse_addr("198.51.100.1:5001")}, {2, parse_addr("198.51.100.1:5001")}}, "0.0.0.0:5000", Cone},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_observations(c.obs, parse_addr(c.local)), c.want) << c.local;
}

TEST(TraversalForms, RateLimiterWindows) {
  TraversalRateLimiter l;
  const uint64_t s = 1'000'000'000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.try_acquire(1, 10 * s, 3, 100 * s));
  EXPECT_FALSE(l.try_acquire(1, 10 * s, 3, 105 * s));
  EXPECT_TRUE(l.try_acquire(2, 10 * s, 3, 105 * s));  // another key counts apart
  EXPECT_TRUE(l.try_acquire(1, 10 * s, 3, 110 * s));  // a new window
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.try_acquire(3, 10 * s, 0, 100 * s));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.try_acquire(4, 0, 1, 100 * s));
}

TEST(TraversalForms, StatsFloorFailures) {
  TraversalStats st;
  st.punches_succeeded = 2;
  st.punches_attempted = 1;
  EXPECT_EQ(st.snapshot().punches_failed, 0u);
  st.punches_attempted = 5;
  EXPECT_EQ(st.snapshot().punches_failed, 3u);
  EXPECT_FALSE(st.snapshot().port_mapping_active);
}

// ---- real nodes ----

// A datagram relay standing in front of one node: what clients send goes to
// the node, what the node sends goes to the last client; both directions are
// kept for the test to read.
class Tap {
 public:
  explicit Tap(SocketAddr target) : target_(target) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto got = sock_.recv(20ms);
        if (!got) continue;
        std::lock_guard lock(mu_);
        if (got->second == target_) {
          to_clients_.push_back(got->first);
          if (client_) sock_.send_to(got->first, *client_);
        } else {
          client_ = got->second;
          to_target_.push_back(got->first);
          sock_.send_to(got->first, target_);
        }
      }
    });
  }
  ~Tap() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr addr() const { return sock_.addr(); }
  std::vector<std::vector<uint8_t>> to_target() {
    std::lock_guard lock(mu_);
    return to_target_;
  }

 private:
  UdpSocket sock_;
  SocketAddr target_;
  std::optional<SocketAddr> client_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> to_target_, to_clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a node would announce: its NAT tag, reflex address and key.
behavior::CapabilityAnnouncement announcement_of(uint64_t node_id, std::optional<NatClass> cls,
                                                 std::optional<SocketAddr> reflex,
                                                 std::optional<Key32> key = std::nullopt) {
  behavior::CapabilityAnnouncement a;
  a.node_id = node_id;
  a.version = 1;
  a.timestamp_ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  a.ttl_secs = 300;
  if (cls) a.capabilities.insert_parsed(std::string(nat_class_tag(*cls)));
  a.reflex_addr = reflex;
  a.noise_pubkey = key;
  return a;
}

// Indexes at `at` what `about` would announce.
void advertise(MeshNode& at, const MeshNode& about, NatClass cls, std::optional<SocketAddr> reflex,
               std::optional<Key32> key = std::nullopt) {
  auto a = announcement_of(about.node_id(), cls, reflex, key);
  a.entity_id = about.identity().entity_id();
  at.discovery().announcements().index_announcement(std::move(a), true);
}

class TraversalNodes : public ::testing::Test {
 protected:
  std::shared_ptr<MeshNode> make(std::function<void(MeshConfig&)> tweak = {}) {
    auto c = test_config(psk);
    c.handshake_retries = 1;
    c.traversal.punch_window = 1500ms;
    c.traversal.rendezvous_lead = 100ms;
    if (tweak) tweak(c);
    nodes.push_back(build(rt, c));
    return nodes.back();
  }
  void start_all() {
    for (auto& n : nodes) n->start(rt.runtime());
  }
  void TearDown() override {
    for (auto& n : nodes) rt.block_on(n->shutdown());
  }
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::vector<std::shared_ptr<MeshNode>> nodes;
};

TEST_F(TraversalNodes, ReflexProbeReturnsTheAddressThePeerSees) {
  auto a = make(), b = make();
  pair_up(rt, a, b);
  start_all();
  auto seen = rt.block_on(a->traversal().probe_reflex(b->node_id()));
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(*seen, loopback(a));
  auto back = rt.block_on(b->traversal().probe_reflex(a->node_id()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, loopback(b));
  // Probing changes neither class nor address.
  EXPECT_EQ(a->traversal().nat_type(), NatClass::Unknown);
  EXPECT_FALSE(a->traversal().reflex_addr());
  auto none = rt.block_on(a->traversal().probe_reflex(12345));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "traversal: peer-not-reachable");
}

TEST_F(TraversalNodes, ReflexRequestsAreAnsweredOnePerEmptyEvent) {
  auto node = make();
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  start_all();
  peer.socket().send_to(peer.packet(kReflexProbe, kReflexProbe, 0, {{}, {}, {}}), loopback(node));
  for (int i = 0; i < 3; ++i) {
    auto answer = peer.next_message(kReflexProbe);
    ASSERT_TRUE(answer) << i;
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>((*answer)[0].span().begin(), (*answer)[0].span().end()),
              wire_addr_bytes(peer.addr()));
  }
  // An answer nobody waits for, and odd lengths, change nothing.
  peer.socket().send_to(peer.packet(kReflexProbe, kReflexProbe, 1, {wire_addr_bytes(peer.addr()), {1, 2, 3}}),
                        loopback(node));
  EXPECT_FALSE(peer.next_message(kReflexProbe, 300ms));
  // A request from an address the node is cut off from gets no answer;
  // once it is let through again, it does.
  const auto endpoint = node->sessions().endpoint_of(peer.node_id());
  ASSERT_TRUE(endpoint);
  node->sessions().block_endpoint(*endpoint);
  peer.socket().send_to(peer.packet(kReflexProbe, kReflexProbe, 2, {{}}), loopback(node));
  EXPECT_FALSE(peer.next_message(kReflexProbe, 300ms));
  node->sessions().unblock_endpoint(*endpoint);
  peer.socket().send_to(peer.packet(kReflexProbe, kReflexProbe, 3, {{}}), loopback(node));
  EXPECT_TRUE(peer.next_message(kReflexProbe));
}

TEST_F(TraversalNodes, SweepClassifiesAndTheOverrideWins) {
  auto a = make(), b = make(), c = make();
  pair_up(rt, a, b);
  pair_up(rt, a, c);
  start_all();
  rt.block_on(a->traversal().reclassify_nat());
  // Bound to 127.0.0.1 and seen there: open.
  EXPECT_EQ(a->traversal().nat_type(), NatClass::Open);
  EXPECT_EQ(a->traversal().reflex_addr(), loopback(a));
  // With one peer nothing changes.
  rt.block_on(b->traversal().reclassify_nat());
  EXPECT_EQ(b->traversal().nat_type(), NatClass::Unknown);

  a->traversal().set_reflex_override(parse_addr("203.0.113.7:40000"));
  EXPECT_EQ(a->traversal().nat_type(), NatClass::Open);
  EXPECT_EQ(a->traversal().reflex_addr()->to_string(), "203.0.113.7:40000");
  rt.block_on(a->traversal().reclassify_nat());  // skipped while the override holds
  EXPECT_EQ(a->traversal().reflex_addr()->to_string(), "203.0.113.7:40000");
  a->traversal().clear_reflex_override();
  EXPECT_EQ(a->traversal().nat_type(), NatClass::Unknown);
  EXPECT_FALSE(a->traversal().reflex_addr());
  a->traversal().clear_reflex_override();  // no override: nothing changes
  EXPECT_EQ(a->traversal().nat_type(), NatClass::Unknown);
}

TEST_F(TraversalNodes, RoutedConnectThroughAForwarder) {
  // a - b - c, with a tap in front of b (a's frames to b) and one in front
  // of c (b's forwarded copies).
  auto a = make(), b = make(), c = make();
  Tap at_b(loopback(b)), at_c(loopback(c));
  {
    std::optional<MeshResult<SocketAddr>> accepted;
    std::thread t([&] { accepted = rt.block_on(b->handshakes().accept(a->node_id())); });
    ASSERT_TRUE(rt.block_on(a->handshakes().connect(at_b.addr(), b->static_public_key(), b->node_id())));
    t.join();
    std::thread u([&] { accepted = rt.block_on(c->handshakes().accept(b->node_id())); });
    ASSERT_TRUE(rt.block_on(b->handshakes().connect(at_c.addr(), c->static_public_key(), c->node_id())));
    u.join();
  }
  start_all();
  auto got = rt.block_on(a->handshakes().connect_via(at_b.addr(), c->static_public_key(), c->node_id()));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(eventually([&] { return c->sessions().peer(a->node_id()).has_value(); }));

  auto is_routed = [](const std::vector<uint8_t>& d) { return d.size() > 2 && d[0] == 0x52 && d[1] == 0x54; };
  std::vector<uint8_t> frame, forwarded;
  for (auto& d : at_b.to_target())
    if (is_routed(d)) frame = d;
  for (auto& d : at_c.to_target())
    if (is_routed(d) && forwarded.empty()) forwarded = d;
  ASSERT_EQ(frame.size(), 142u);
  std::vector<uint8_t> head(frame.begin(), frame.begin() + 18);
  std::vector<uint8_t> want = hex("52 54 10 00 00 00");
  for (int i = 0; i < 4; ++i) want.push_back(uint8_t(a->node_id() >> (8 * i)));
  for (int i = 0; i < 8; ++i) want.push_back(uint8_t(c->node_id() >> (8 * i)));
  EXPECT_EQ(head, want);
  ASSERT_EQ(forwarded.size(), 142u);
  EXPECT_EQ(std::vector<uint8_t>(forwarded.begin(), forwarded.begin() + 4), hex("52 54 0F 01"));

  // The session carries data both ways, through b.
  auto entry = a->sessions().peer(c->node_id());
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->path.is_direct());
  EXPECT_TRUE(entry->path.forwarded);
  EXPECT_EQ(entry->path.via_node, b->node_id());
  ASSERT_TRUE(rt.block_on(a->sessions().send_to_peer(c->node_id(), kStreamData, wire::SharedBytes::copy_of("hello"))));
  ASSERT_TRUE(eventually([&] { return c->receive().shard_queues().queued(0) == 1; }));
  // A session send to a peer behind a next hop starts with a budget of 8
  // forwards (the handshake frames above carry 16).
  std::vector<uint8_t> data_frame;
  for (auto& d : at_b.to_target())
    if (is_routed(d) && d.size() == 18u + 68u + 4u + 5u + 16u) data_frame = d;  // the "hello" packet
  ASSERT_GE(data_frame.size(), 18u);
  std::vector<uint8_t> data_head(data_frame.begin(), data_frame.begin() + 18);
  std::vector<uint8_t> data_want = hex("52 54 08 00 00 00");
  for (int i = 0; i < 4; ++i) data_want.push_back(uint8_t(a->node_id() >> (8 * i)));
  for (int i = 0; i < 8; ++i) data_want.push_back(uint8_t(c->node_id() >> (8 * i)));
  EXPECT_EQ(data_head, data_want);
}

TEST_F(TraversalNodes, RoutedConnectErrors) {
  auto a = make([](MeshConfig& c) { c.handshake_timeout = 1s; });
  start_all();
  UdpSocket silent;
  auto got = rt.block_on(a->handshakes().connect_via(silent.addr(), wire::generate_static_keypair().public_key, 0x1234));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "connection error: handshake timeout");
  // One attempt per 32-bit key at a time; the second id differs only above.
  UdpSocket hole;
  std::optional<MeshResult<NodeHandshakes::RoutedAnswer>> first;
  std::thread t([&] {
    first = rt.block_on(a->handshakes().routed_handshake(PeerEndpoint::direct(hole.addr()),
                                            wire::generate_static_keypair().public_key, 0x1'0000'0005));
  });
  ASSERT_TRUE(hole.recv(2000ms));
  auto second = rt.block_on(a->handshakes().routed_handshake(PeerEndpoint::direct(hole.addr()),
                                                wire::generate_static_keypair().public_key, 0x2'0000'0005));
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "connection error: connect_via: handshake already in flight for peer 0x200000005");
  // The abandoned attempt left nothing behind.
  auto third = rt.block_on(a->handshakes().routed_handshake(PeerEndpoint::direct(hole.addr()),
                                               wire::generate_static_keypair().public_key, 0x2'0000'0005));
  EXPECT_EQ(third.error().to_string(), "connection error: handshake timeout");
}

TEST_F(TraversalNodes, TwoNodesRoutedConnectingToEachOtherAtOnceBothSucceed) {
  auto a = make(), b = make(), c = make();
  pair_up(rt, a, b);
  pair_up(rt, c, b);
  start_all();
  std::optional<MeshResult<uint64_t>> from_c;
  std::thread t([&] { from_c = rt.block_on(c->handshakes().connect_via(loopback(b), a->static_public_key(), a->node_id())); });
  auto from_a = rt.block_on(a->handshakes().connect_via(loopback(b), c->static_public_key(), c->node_id()));
  t.join();
  ASSERT_TRUE(from_a) << from_a.error().to_string();
  ASSERT_TRUE(from_c && *from_c) << from_c->error().to_string();
}

// a and b each hold a session with the coordinator c; a is open (its own
// address as override), b is advertised at a and c with `b_class` and the
// reflex address `b_reflex` (its real address unless given).
struct PunchLab {
  std::shared_ptr<MeshNode> a, b, c;
};

class Punching : public TraversalNodes {
 protected:
  PunchLab lab(NatClass b_class, std::optional<SocketAddr> b_reflex_override = std::nullopt, bool b_reflex = true) {
    PunchLab l{make(), make(), make()};
    pair_up(rt, l.a, l.c);
    pair_up(rt, l.b, l.c);
    start_all();
    l.a->traversal().set_reflex_override(loopback(l.a));
    const std::optional<SocketAddr> reflex =
        b_reflex ? std::optional(b_reflex_override.value_or(loopback(l.b))) : std::nullopt;
    advertise(*l.a, *l.b, b_class, reflex);
    advertise(*l.c, *l.b, b_class, reflex);
    return l;
  }
};

TEST_F(Punching, PunchThenDirectHandshake) {
  auto l = lab(NatClass::Symmetric);  // open with symmetric: punch first
  auto got = rt.block_on(l.a->traversal().connect_direct(l.b->node_id(), l.b->static_public_key(), l.c->node_id()));
  ASSERT_TRUE(got) << got.error().to_string();
  auto s = l.a->traversal().stats();
  EXPECT_EQ(s.punches_attempted, 1u);
  EXPECT_EQ(s.punches_succeeded, 1u);
  EXPECT_EQ(s.punches_failed, 0u);
  EXPECT_EQ(s.relay_fallbacks, 0u);
  // Direct: b's next hop is b itself, and traffic survives the coordinator.
  EXPECT_EQ(l.a->sessions().peer(l.b->node_id())->path.endpoint, PeerEndpoint::direct(loopback(l.b)));
  rt.block_on(l.c->shutdown());
  ASSERT_TRUE(rt.block_on(l.a->sessions().send_to_peer(l.b->node_id(), kStreamData, wire::SharedBytes::copy_of("x"))));
  ASSERT_TRUE(eventually([&] { return l.b->receive().shard_queues().queued(0) == 1; }));
}

TEST_F(Punching, NoProbeGetsThroughSoTheRoutedHandshakeTakesOver) {
  UdpSocket nowhere;  // b advertises an address where nobody answers
  auto l = lab(NatClass::Symmetric, nowhere.addr());
  auto got = rt.block_on(l.a->traversal().connect_direct(l.b->node_id(), l.b->static_public_key(), l.c->node_id()));
  ASSERT_TRUE(got) << got.error().to_string();
  auto s = l.a->traversal().stats();
  EXPECT_EQ(s.punches_attempted, 1u);
  EXPECT_EQ(s.punches_succeeded, 0u);
  EXPECT_EQ(s.punches_failed, 1u);
  EXPECT_EQ(s.punch_timeouts, 1u);
  EXPECT_EQ(s.relay_fallbacks, 1u);
  auto entry = l.a->sessions().peer(l.b->node_id());
  EXPECT_EQ(entry->path.endpoint, PeerEndpoint::direct(loopback(l.c)));
}

TEST_F(Punching, RejectionFallsBackAndCounts) {
  auto l = lab(NatClass::Symmetric, std::nullopt, /*b_reflex=*/false);
  // b advertised no reflex address at c: rejected (reason 2). At a the pair
  // still calls for a punch.
  auto got = rt.block_on(l.a->traversal().connect_direct(l.b->node_id(), l.b->static_public_key(), l.c->node_id()));
  ASSERT_TRUE(got) << got.error().to_string();
  auto s = l.a->traversal().stats();
  EXPECT_EQ(s.punch_rejections, 1u);
  EXPECT_EQ(s.punches_attempted, 0u);
  EXPECT_EQ(s.relay_fallbacks, 1u);
}

TEST_F(Punching, DirectFirstAndItsErrors) {
  auto l = lab(NatClass::Open);  // open with open: straight to the address
  auto got = rt.block_on(l.a->traversal().connect_direct(l.b->node_id(), l.b->static_public_key(), 0));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(l.a->traversal().stats().relay_fallbacks, 0u);
  // A peer that advertised nothing cannot be reached this way.
  auto d = make();
  auto none = rt.block_on(l.a->traversal().connect_direct(d->node_id(), d->static_public_key(), 0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "traversal: peer-not-reachable");
}

// A direct connect to a peer's own address, where a direct session to it
// already stands, leaves that address naming the peer: here another peer's
// registration took b's address and let it go again, so until the connect
// b's pingwaves came from nobody a knew.
TEST_F(Punching, ADirectConnectToThePeersOwnAddressMapsThatAddressToThePeer) {
  PunchLab l{make(), make(), nullptr};
  pair_up(rt, l.a, l.b);
  start_all();
  const auto at_b = PeerEndpoint::direct(loopback(l.b));
  advertise(*l.a, *l.b, NatClass::Open, loopback(l.b));  // straight to the address
  ASSERT_EQ(l.a->sessions().peer_at(at_b), l.b->node_id());

  const uint64_t other = 0x5151;
  const auto other_key = wire::generate_static_keypair();
  ASSERT_TRUE(l.a->sessions().register_session(other, PeerPath::direct(at_b),
                                               local_session_keys(*l.a, psk, other_key, other), std::nullopt));
  const auto elsewhere = PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, 1}, 9));
  ASSERT_TRUE(l.a->sessions().register_session(other, PeerPath::direct(elsewhere),
                                               local_session_keys(*l.a, psk, other_key, other), std::nullopt));
  ASSERT_EQ(l.a->sessions().peer_at(at_b), std::nullopt);
  ASSERT_EQ(l.a->sessions().peer(l.b->node_id())->path.endpoint, at_b);

  auto got = rt.block_on(l.a->traversal().connect_direct(l.b->node_id(), l.b->static_public_key(), 0));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(l.a->sessions().peer_at(at_b), l.b->node_id());
  // What b sends from there is now b's.
  auto& counters = l.a->counters();
  const uint64_t accepted = counters.pingwaves_accepted.load();
  const uint64_t unknown = counters.pingwaves_unauthenticated.load();
  EXPECT_TRUE(eventually([&] {
    rt.block_on([&]() -> asio::awaitable<void> {
      l.b->discovery().trigger_pingwave(false);
      co_return;
    }());
    return counters.pingwaves_accepted.load() > accepted;
  }));
  EXPECT_EQ(counters.pingwaves_unauthenticated.load(), unknown);
}

TEST_F(Punching, AutomaticCoordinatorChoice) {
  auto l = lab(NatClass::Symmetric);
  EXPECT_EQ(l.a->traversal().choose_coordinator(l.b->node_id()), l.c->node_id());
  auto got = rt.block_on(l.a->traversal().connect_direct_auto(l.b->node_id(), l.b->static_public_key()));
  ASSERT_TRUE(got) << got.error().to_string();
  // Never the target itself: c's choice for b is a, its only other peer.
  EXPECT_EQ(l.c->traversal().choose_coordinator(l.b->node_id()), l.a->node_id());
  // A node with no session at all has nobody to ask.
  auto lonely = make();
  auto b_only = make();
  b_only->start(rt.runtime());
  b_only->traversal().set_reflex_override(loopback(b_only));
  advertise(*b_only, *lonely, NatClass::Symmetric, loopback(lonely));
  auto refused = rt.block_on(b_only->traversal().connect_direct_auto(lonely->node_id(), lonely->static_public_key()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "traversal: rendezvous-no-relay");
  EXPECT_EQ(refused.error().c_status(), -133);
  EXPECT_EQ(b_only->traversal().stats().rendezvous_no_relay, 1u);
}

TEST_F(TraversalNodes, CoordinatorIsTheCurrentRelayBeforeARelayCapablePeer) {
  auto a = make(), c = make(), d = make();
  pair_up(rt, a, c);
  pair_up(rt, a, d);
  auto tagged = announcement_of(d->node_id(), std::nullopt, std::nullopt);
  tagged.capabilities.insert_parsed("relay-capable");
  tagged.entity_id = d->identity().entity_id();
  a->discovery().announcements().index_announcement(std::move(tagged), true);
  ASSERT_TRUE(a->traversal().peer_has_tag(d->node_id(), "relay-capable"));
  const uint64_t target = 0x5eed00000001ULL;
  // No route to the target: of the two direct peers only the relay-capable
  // one is ever chosen.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(a->traversal().choose_coordinator(target), d->node_id());
  // A route whose next hop is no peer's gives no coordinator.
  a->sessions().routes().learn_route(target, PeerEndpoint::direct(*SocketAddr::parse("127.0.0.1:9")), 9);
  EXPECT_EQ(a->traversal().choose_coordinator(target), d->node_id());
  // A route through c makes c the one, relay-capable d notwithstanding.
  a->sessions().routes().learn_route(target, a->sessions().peer(c->node_id())->path.endpoint, 4);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a->traversal().choose_coordinator(target), c->node_id());
}

// Forwards between the last client and one node, like Tap; while `hold` is
// set, nothing the node sends reaches the client, so a handshake can be
// caught after the peer answered and before the answer arrives.
class Gate {
 public:
  explicit Gate(SocketAddr target) : target_(target) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto got = sock_.recv(20ms);
        if (!got) continue;
        if (got->second == target_) {
          if (hold) {
            std::lock_guard lock(mu_);
            ++dropped_[got->first.size()];
          } else if (client_) {
            sock_.send_to(got->first, *client_);
          }
        } else {
          client_ = got->second;
          sock_.send_to(got->first, target_);
        }
      }
    });
  }
  ~Gate() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr addr() const { return sock_.addr(); }
  // While set, what the target sends is dropped as the gate reads it. A
  // datagram the target sent while holding may still be in the gate's
  // socket when the hold is lifted, so a test that needs one gone waits
  // until it has been counted here.
  std::atomic<bool> hold{false};
  uint64_t dropped_of_size(size_t size) const {
    std::lock_guard lock(mu_);
    auto it = dropped_.find(size);
    return it == dropped_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<size_t, uint64_t> dropped_;
  UdpSocket sock_;
  SocketAddr target_;
  std::optional<SocketAddr> client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Both ends hold the one session, and it carries data each way.
void expect_one_working_session(TestRuntime& rt, MeshNode& a, MeshNode& b) {
  ASSERT_TRUE(eventually([&] {
    auto x = a.sessions().peer(b.node_id());
    auto y = b.sessions().peer(a.node_id());
    return x && y && x->incarnation == y->incarnation;
  }));
  const uint64_t at_b = b.receive().shard_queues().queued(0), at_a = a.receive().shard_queues().queued(0);
  ASSERT_TRUE(rt.block_on(a.sessions().send_to_peer(b.node_id(), kStreamData, wire::SharedBytes::copy_of("a to b"))));
  ASSERT_TRUE(eventually([&] { return b.receive().shard_queues().queued(0) == at_b + 1; }));
  ASSERT_TRUE(rt.block_on(b.sessions().send_to_peer(a.node_id(), kStreamData, wire::SharedBytes::copy_of("b to a"))));
  ASSERT_TRUE(eventually([&] { return a.receive().shard_queues().queued(0) == at_a + 1; }));
}

// A routed connect abandoned after the peer answered (the answer held back
// on the way) leaves the peer with a session the initiator never had. The
// next routed connect to that peer must still pair the two.
TEST_F(TraversalNodes, ARoutedConnectCancelledAfterTheAnswerLeavesNothingThatSpoilsTheNext) {
  struct Case {
    const char* name;
    bool forwarded;  // through a third node, or to the peer itself
  };
  for (const Case& k : {Case{"to the peer itself", false}, Case{"through a forwarder", true}}) {
    SCOPED_TRACE(k.name);
    auto quick = [](MeshConfig& c) { c.handshake_timeout = 2s; };
    auto a = make(quick), b = make(quick);
    auto target = k.forwarded ? make(quick) : b;
    Gate gate(loopback(b));
    if (k.forwarded) {
      pair_up(rt, a, b, gate.addr());
      pair_up(rt, b, target);
    }
    for (auto& n : {a, b, target}) n->start(rt.runtime());

    gate.hold = true;
    CancellationSource cancel;
    auto r = rt.spawn(with_cancel(cancel.token(),
                                  a->handshakes().connect_via(gate.addr(), target->static_public_key(), target->node_id())));
    ASSERT_TRUE(eventually([&] { return target->sessions().peer(a->node_id()).has_value(); }));
    cancel.cancel();
    ASSERT_FALSE(r.get().has_value());
    EXPECT_FALSE(a->sessions().peer(target->node_id()));
    gate.hold = false;

    auto again = rt.block_on(a->handshakes().connect_via(gate.addr(), target->static_public_key(), target->node_id()));
    ASSERT_TRUE(again) << again.error().to_string();
    expect_one_working_session(rt, *a, *target);
  }
}

// A coordinator's introduction as a sealed single-event packet.
const size_t kIntroductionDatagram =
    wire::kHeaderLen + 4 + encode_rendezvous(PunchIntroduction{1, SocketAddr::v4({127, 0, 0, 1}, 1), 0}).size() +
    wire::kTagLen;

// A rendezvous connect abandoned while it waits for the coordinator's
// introduction, or for its punch, leaves its waits in place until a reply or
// a newer connect takes them, and the next rendezvous to the same peer
// replaces them, punches through and pairs the two directly. The
// coordinator reaches a through a gate that can hold its introductions
// back; b is first advertised where nobody answers.
TEST_F(Punching, ARendezvousCancelledMidwayDoesNotSpoilTheNext) {
  auto a = make(), b = make(), c = make();
  Gate gate(loopback(c));
  pair_up(rt, a, c, gate.addr());
  pair_up(rt, b, c);
  start_all();
  a->traversal().set_reflex_override(loopback(a));
  UdpSocket nowhere;
  advertise(*a, *b, NatClass::Symmetric, nowhere.addr());
  advertise(*c, *b, NatClass::Symmetric, nowhere.addr());

  struct Case {
    const char* name;
    bool hold_introductions;
    uint64_t punches_before;  // the punches a has started once it waits there
    bool request_left;        // the introduction has not taken the request's wait
  };
  for (const Case& k : {Case{"waiting for the introduction", true, 0, true}, Case{"waiting for the punch", false, 1, false}}) {
    SCOPED_TRACE(k.name);
    gate.hold = k.hold_introductions;
    const uint64_t introductions_dropped = gate.dropped_of_size(kIntroductionDatagram);
    CancellationSource cancel;
    auto r = rt.spawn(
        with_cancel(cancel.token(), a->traversal().connect_direct(b->node_id(), b->static_public_key(), c->node_id())));
    if (k.hold_introductions) {
      ASSERT_TRUE(eventually([&] { return a->traversal().state().rendezvous.contains(b->node_id()); }));
    } else {
      ASSERT_TRUE(eventually([&] { return a->traversal().stats().punches_attempted == k.punches_before; }));
    }
    ASSERT_TRUE(a->traversal().state().confirmations.contains(b->node_id()));
    cancel.cancel();
    ASSERT_FALSE(r.get().has_value());
    // The introduction that answered the abandoned request must be gone
    // before the gate opens: let through late, it would answer the next
    // request (an introduction names no request), with b's old address.
    if (k.hold_introductions) {
      ASSERT_TRUE(eventually([&] { return gate.dropped_of_size(kIntroductionDatagram) > introductions_dropped; }));
    }
    EXPECT_EQ(a->traversal().state().rendezvous.contains(b->node_id()), k.request_left);
    EXPECT_TRUE(a->traversal().state().confirmations.contains(b->node_id()));
    EXPECT_FALSE(a->sessions().peer(b->node_id()));
    gate.hold = false;
  }

  // b moves to where it really is, in a newer announcement.
  for (MeshNode* at : {a.get(), c.get()}) {
    auto moved = announcement_of(b->node_id(), NatClass::Symmetric, loopback(b));
    moved.version = 2;
    moved.entity_id = b->identity().entity_id();
    at->discovery().announcements().index_announcement(std::move(moved), true);
  }
  ASSERT_EQ(c->traversal().peer_reflex_addr(b->node_id()), loopback(b));
  auto got = rt.block_on(a->traversal().connect_direct(b->node_id(), b->static_public_key(), c->node_id()));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(a->traversal().stats().punches_succeeded, 1u);
  EXPECT_EQ(a->sessions().peer(b->node_id())->path.endpoint, PeerEndpoint::direct(loopback(b)));
  expect_one_working_session(rt, *a, *b);
}

// The coordinator's side, driven by raw peers with real sessions.
class Coordinator : public TraversalNodes {
 protected:
  void SetUp() override {
    node = make([](MeshConfig& c) { c.traversal.punch_request_limit = 2; });
    accept_test_peer(rt, node, x, psk);
    accept_test_peer(rt, node, y, psk);
    start_all();
  }
  void send(TestPeer& from, const RendezvousMessage& m, uint64_t seq) {
    from.socket().send_to(from.packet(kRendezvous, kRendezvous, seq, {encode_rendezvous(m)}), loopback(node));
  }
  std::optional<RendezvousMessage> next(TestPeer& at, std::chrono::milliseconds wait = 2000ms) {
    auto got = at.next_message(kRendezvous, wait);
    if (!got || got->size() != 1) return std::nullopt;
    return decode_rendezvous((*got)[0].span());
  }
  std::shared_ptr<MeshNode> node;
  TestPeer x, y;
};

TEST_F(Coordinator, ConfirmationsAreForwardedOnlyForTheirSender) {
  send(x, PunchConfirmation{y.node_id() + 1, y.node_id(), 0}, 0);  // names someone else as sender
  EXPECT_FALSE(next(y, 400ms));
  send(x, PunchConfirmation{x.node_id(), y.node_id(), 0}, 1);
  auto got = next(y);
  ASSERT_TRUE(got);
  auto* conf = std::get_if<PunchConfirmation>(&*got);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->first, x.node_id());
}

// An addressee this node is cut off from is not forwarded a confirmation.
TEST_F(Coordinator, AConfirmationForACutOffAddresseeIsDropped) {
  const auto cut = PeerEndpoint::direct(y.addr());
  node->sessions().block_endpoint(cut);
  send(x, PunchConfirmation{x.node_id(), y.node_id(), 7}, 0);
  EXPECT_FALSE(next(y, 600ms));
  node->sessions().unblock_endpoint(cut);
  send(x, PunchConfirmation{x.node_id(), y.node_id(), 8}, 1);
  auto got = next(y);
  ASSERT_TRUE(got);
  auto* conf = std::get_if<PunchConfirmation>(&*got);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->attempt, 8u);
}

// The introduced side of a punch (this node, no request of its own): its
// probes start 600 ms after the introduction, at the start time, then 100
// and 250 ms later and every 250 ms while the 1.5 s window has not passed
// when the last one went, so the last one goes 1.5 s or later into the
// window. The other side's probe is awaited for the window from the
// introduction: inside it, the coordinator hears the punch succeeded;
// after it, nothing.
TEST_F(Coordinator, AnIntroducedPunchProbesThroughItsWindowAndWaitsThatLong) {
  struct Case {
    std::chrono::milliseconds answer_at;
    bool acknowledged;
  };
  uint64_t seq = 0;
  for (const Case k : {Case{1000ms, true}, Case{1900ms, false}}) {
    SCOPED_TRACE(k.answer_at.count());
    UdpSocket other;
    const uint64_t other_id = random::u64();
    const auto wall_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    const auto begun = std::chrono::steady_clock::now();
    send(x, PunchIntroduction{other_id, other.addr(), wall_ms + 600}, seq++);
    std::vector<std::chrono::milliseconds> probes;
    bool answered = false;
    while (std::chrono::steady_clock::now() - begun < 2500ms) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
      if (!answered && elapsed >= k.answer_at) {
        other.send_to(punch_probe(other_id), loopback(node));
        answered = true;
      }
      auto got = other.recv(10ms);
      if (got && read_punch_probe(got->first) == node->node_id())
        probes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun));
    }
    ASSERT_EQ(probes.size(), 6u);
    EXPECT_GE(probes.front(), 500ms);
    EXPECT_GE(probes.back(), 1500ms);
    auto ack = next(x, 500ms);
    EXPECT_EQ(ack.has_value(), k.acknowledged);
    if (ack) {
      auto* conf = std::get_if<PunchConfirmation>(&*ack);
      ASSERT_TRUE(conf);
      EXPECT_EQ(conf->first, node->node_id());
      EXPECT_EQ(conf->second, other_id);
    }
  }
}

// An introduction to an address this node is cut off from starts nothing:
// no probe goes there; once the address is let through, the next one does.
TEST_F(Coordinator, AnIntroductionToACutOffAddressSendsNoProbe) {
  UdpSocket other;
  const uint64_t other_id = random::u64();
  const auto wall_ms = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  };
  const auto probed = [&](std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto got = other.recv(10ms);
      if (got && read_punch_probe(got->first) == node->node_id()) return true;
    }
    return false;
  };
  const auto cut = PeerEndpoint::direct(other.addr());
  node->sessions().block_endpoint(cut);
  send(x, PunchIntroduction{other_id, other.addr(), wall_ms()}, 0);
  EXPECT_FALSE(probed(600ms));
  EXPECT_FALSE(node->traversal().state().probes.contains(cut));
  node->sessions().unblock_endpoint(cut);
  send(x, PunchIntroduction{other_id, other.addr(), wall_ms()}, 1);
  EXPECT_TRUE(probed(2000ms));
}

// A punch under way when its node shuts down still sends its probes: the
// burst, once started, runs its window out.
TEST_F(Coordinator, AnIntroducedPunchKeepsProbingAfterItsNodeShutsDown) {
  UdpSocket other;
  const uint64_t other_id = random::u64();
  const auto wall_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  send(x, PunchIntroduction{other_id, other.addr(), wall_ms + 400}, 0);
  ASSERT_TRUE(eventually([&] { return node->traversal().state().probes.contains(PeerEndpoint::direct(other.addr())); }));
  rt.block_on(node->shutdown());
  size_t probes = 0;
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < end) {
    auto got = other.recv(10ms);
    if (got && read_punch_probe(got->first) == node->node_id()) ++probes;
  }
  EXPECT_GE(probes, 3u);
}

TEST_F(Coordinator, RequestChecksInOrder) {
  // y announced no reflex address yet: reason 2.
  send(x, PunchRequest{y.node_id(), 11, x.addr()}, 0);
  auto r = next(x);
  ASSERT_TRUE(r && std::holds_alternative<PunchRejection>(*r));
  EXPECT_EQ(std::get<PunchRejection>(*r).reason, kUnknownTargetReflex);
  EXPECT_EQ(std::get<PunchRejection>(*r).attempt, 11u);

  auto a = announcement_of(y.node_id(), std::nullopt, y.addr());
  node->discovery().announcements().index_announcement(a, true);
  // Over the request limit (2 in the window): reason 1, before anything else.
  send(x, PunchRequest{y.node_id(), 12, parse_addr("192.0.2.1:9")}, 1);
  r = next(x);
  ASSERT_TRUE(r && std::holds_alternative<PunchRejection>(*r));
  EXPECT_EQ(std::get<PunchRejection>(*r).reason, kReflexMismatch);  // claims an address it is not at
  send(x, PunchRequest{y.node_id(), 13, x.addr()}, 2);
  r = next(x);
  ASSERT_TRUE(r && std::holds_alternative<PunchRejection>(*r));
  EXPECT_EQ(std::get<PunchRejection>(*r).reason, kRateLimited);

  // y asks for a target that announced an address but has no session here.
  a.node_id = 777;
  node->discovery().announcements().index_announcement(a, true);
  auto claimed = y.addr();
  claimed.set_port(1);  // only the IP must match
  send(y, PunchRequest{777, 14, claimed}, 0);
  r = next(y);
  ASSERT_TRUE(r && std::holds_alternative<PunchRejection>(*r));
  EXPECT_EQ(std::get<PunchRejection>(*r).reason, kNoSessionWithTarget);
}

// A party this node is cut off from hears nothing, and neither does the
// other: an introduction to one side alone would start a punch towards a
// peer that never punches back.
TEST_F(Coordinator, ACutOffTargetGetsNoIntroductionAndNeitherDoesTheRequester) {
  node->discovery().announcements().index_announcement(
      announcement_of(y.node_id(), std::nullopt, parse_addr("127.0.0.1:4242")), true);
  const auto cut = PeerEndpoint::direct(y.addr());
  node->sessions().block_endpoint(cut);
  send(x, PunchRequest{y.node_id(), 5, x.addr()}, 0);
  EXPECT_FALSE(next(x, 600ms));
  EXPECT_FALSE(next(y, 100ms));
  node->sessions().unblock_endpoint(cut);
  send(x, PunchRequest{y.node_id(), 6, x.addr()}, 1);
  auto to_x = next(x), to_y = next(y);
  ASSERT_TRUE(to_x && to_y);
  EXPECT_TRUE(std::holds_alternative<PunchIntroduction>(*to_x));
  EXPECT_TRUE(std::holds_alternative<PunchIntroduction>(*to_y));
}

TEST_F(Coordinator, IntroductionsGoToBothWithOneStartTime) {
  node->discovery().announcements().index_announcement(
      announcement_of(y.node_id(), std::nullopt, parse_addr("127.0.0.1:4242")), true);
  send(x, PunchRequest{y.node_id(), 5, x.addr()}, 0);
  auto to_x = next(x), to_y = next(y);
  ASSERT_TRUE(to_x && to_y);
  auto ix = std::get<PunchIntroduction>(*to_x), iy = std::get<PunchIntroduction>(*to_y);
  EXPECT_EQ(ix.peer, y.node_id());
  EXPECT_EQ(ix.address, parse_addr("127.0.0.1:4242"));
  EXPECT_EQ(iy.peer, x.node_id());
  EXPECT_EQ(iy.address, x.addr());
  EXPECT_EQ(ix.start_ms, iy.start_ms);
}

// A coordinator whose wall clock reads before 1970 has no start time to
// give: the request that passed every check is dropped without an answer.
TEST_F(TraversalNodes, ACoordinatorWhoseClockReadsBefore1970DropsTheRequest) {
  auto clock = std::make_shared<ManualClock>();
  auto node = make([&](MeshConfig& c) { c.clock = clock; });
  TestPeer x, y;
  accept_test_peer(rt, node, x, psk);
  accept_test_peer(rt, node, y, psk);
  start_all();
  node->discovery().announcements().index_announcement(
      announcement_of(y.node_id(), std::nullopt, parse_addr("127.0.0.1:4242")), true);
  // A target that announced an address but has no session here.
  node->discovery().announcements().index_announcement(
      announcement_of(777, std::nullopt, parse_addr("127.0.0.1:4243")), true);
  auto request = [&](uint64_t seq, uint32_t attempt, uint64_t target) {
    x.socket().send_to(
        x.packet(kRendezvous, kRendezvous, seq, {encode_rendezvous(PunchRequest{target, attempt, x.addr()})}),
        loopback(node));
  };
  clock->set_wall_ns(0);
  request(0, 1, y.node_id());
  EXPECT_FALSE(x.next_message(kRendezvous, 500ms));
  EXPECT_FALSE(y.next_message(kRendezvous, 100ms));
  // The clock is read before the target's session is looked up: no
  // rejection for the unconnected target either.
  request(1, 2, 777);
  EXPECT_FALSE(x.next_message(kRendezvous, 500ms));
  // With the clock back, the same requests are served.
  clock->set_wall_ns(1'700'000'000'000'000'000ULL);
  request(2, 3, y.node_id());
  EXPECT_TRUE(x.next_message(kRendezvous, 2000ms));
  EXPECT_TRUE(y.next_message(kRendezvous, 2000ms));
  request(3, 4, 777);
  auto got = x.next_message(kRendezvous, 2000ms);
  ASSERT_TRUE(got && got->size() == 1);
  auto answer = decode_rendezvous((*got)[0].span());
  ASSERT_TRUE(answer && std::holds_alternative<PunchRejection>(*answer));
  EXPECT_EQ(std::get<PunchRejection>(*answer).reason, kNoSessionWithTarget);
}

TEST(DirectUpgradeRules, TablesAndJitter) {
  using enum NatClass;
  using enum UpgradeAction;
  EXPECT_EQ(upgrade_action(Cone, Cone), ShortDefer);
  EXPECT_EQ(upgrade_action(Symmetric, Unknown), LongDefer);
  EXPECT_EQ(upgrade_action(Cone, Open), Attempt);
  EXPECT_EQ(upgrade_action(Open, Symmetric), ShortDefer);
  const uint64_t s = 1'000'000'000;
  for (uint64_t own : {1ull, 77ull, 0xFFFF'FFFF'0000'0001ull}) {
    const uint64_t d = pair_jittered(own, 5, 30 * s, std::nullopt);
    EXPECT_GE(d, 30 * s - 30 * s / 4);
    EXPECT_LE(d, 30 * s);
    EXPECT_EQ(d, pair_jittered(own, 5, 30 * s, std::nullopt));  // the same pair, the same delay
  }
  EXPECT_NE(pair_jittered(1, 5, 30 * s, std::nullopt), pair_jittered(2, 5, 30 * s, std::nullopt));
  const uint64_t backoff = pair_jittered(1, 5, 64 * s, 5u);
  EXPECT_GE(backoff, 48 * s);
  EXPECT_LE(backoff, 64 * s);

  struct Case {
    uint64_t id;
    bool application;
  } cases[] = {{0, true},       {0x51, true},     {0x0B01, false}, {0x0B03, false}, {0x10C03, false},
               {0x0A02, false}, {0x0D01, false},  {0x0C04, false}, {0x0400, false}, {0x1100, false},
               {~0ull, false},  {0x0B0000, true}, {0x0E01, true}};
  for (const auto& c : cases) EXPECT_EQ(is_application_stream(c.id), c.application) << std::hex << c.id;
}

// Who starts a direct-path upgrade, judged from each side: the two must
// agree. Between an open node and one that is not, the other one starts,
// whichever id is lower; otherwise the lower id starts, unless only it has
// a known address and the pair is worth a try, when the higher one does.
TEST_F(TraversalNodes, BothSidesAgreeWhoStartsAnUpgrade) {
  using enum NatClass;
  struct Side {
    NatClass cls;
    bool known;
  };
  struct Case {
    Side lower, higher;
    bool lower_starts;
  } cases[] = {
      {{Open, true}, {Cone, true}, false},
      {{Cone, true}, {Open, true}, true},
      {{Open, true}, {Symmetric, true}, false},
      {{Symmetric, true}, {Open, true}, true},
      {{Open, true}, {Unknown, false}, false},
      {{Unknown, false}, {Open, true}, true},
      {{Open, true}, {Open, true}, true},
      {{Cone, true}, {Cone, true}, true},
      {{Unknown, false}, {Unknown, false}, true},
      {{Cone, true}, {Unknown, false}, true},      // not worth a try from the higher side
      {{Unknown, true}, {Unknown, false}, false},  // worth a try: the side without an address starts
      {{Cone, true}, {Open, false}, false},       // an open side nobody can dial: the plain rule
  };
  auto x = make(), y = make();
  auto lo = x->node_id() < y->node_id() ? x : y;
  auto hi = lo == x ? y : x;
  int n = 0;
  for (const auto& c : cases) {
    auto set = [&](MeshNode& node, MeshNode& other, const Side& side, const char* port) {
      std::optional<SocketAddr> at;
      if (side.known) at = parse_addr(std::string("198.51.100.9:") + port);
      node.traversal().set_nat_state_for_testing(side.cls, at);
      auto a = announcement_of(node.node_id(), side.cls, at);
      a.entity_id = node.identity().entity_id();
      a.version = uint64_t(++n);
      other.discovery().announcements().index_announcement(std::move(a), true);
    };
    set(*lo, *hi, c.lower, "1");
    set(*hi, *lo, c.higher, "2");
    const std::string name = std::string(nat_class_name(c.lower.cls)) + (c.lower.known ? "+" : "-") + "/" +
                             std::string(nat_class_name(c.higher.cls)) + (c.higher.known ? "+" : "-");
    EXPECT_EQ(lo->traversal().peer_nat_type(hi->node_id()), c.higher.cls) << name;
    EXPECT_EQ(lo->traversal().is_upgrade_initiator(hi->node_id()), c.lower_starts) << name;
    EXPECT_EQ(hi->traversal().is_upgrade_initiator(lo->node_id()), !c.lower_starts) << name;
  }
}

// a is open, b has `b_class` at its real address (set on b itself and
// announced at a); a holds a routed session with b through c. The open
// node gets the lower or the higher id as asked.
class Upgrade : public TraversalNodes {
 protected:
  struct Options {
    bool announce_key = true;
    bool auto_upgrade = true;
    bool open_lower = true;
    NatClass b_class = NatClass::Cone;
    // Where a believes b lives (b's real address unless given).
    std::optional<SocketAddr> b_announced;
  };
  void lab(std::function<void(Options&)> tweak = {}) {
    Options o;
    if (tweak) tweak(o);
    auto both = [&](MeshConfig& cfg) { cfg.auto_direct_upgrade = o.auto_upgrade; };
    auto x = make(both);
    auto y = make(both);
    const bool x_lower = x->node_id() < y->node_id();
    a = x_lower == o.open_lower ? x : y;
    b = a == x ? y : x;
    c = make([&](MeshConfig& cfg) { cfg.auto_direct_upgrade = false; });
    pair_up(rt, a, c);
    pair_up(rt, b, c);
    start_all();
    a->traversal().set_reflex_override(loopback(a));
    b->traversal().set_nat_state_for_testing(o.b_class, loopback(b));
    auto key = [&](const MeshNode& n) {
      return o.announce_key ? std::optional<Key32>(n.static_public_key()) : std::nullopt;
    };
    advertise(*a, *b, o.b_class, o.b_announced.value_or(loopback(b)), key(*b));
    advertise(*b, *a, NatClass::Open, loopback(a), key(*a));
    // Between two open nodes the lower id starts; else the one that is not open.
    starter = o.b_class == NatClass::Open && o.open_lower ? a : b;
    other = starter == a ? b : a;
    auto routed = rt.block_on(a->handshakes().connect_via(loopback(c), b->static_public_key(), b->node_id()));
    if (!routed) throw std::runtime_error(routed.error().to_string());
  }
  // Both ends hold the other at its own address; the starter made the
  // direct session.
  bool direct() {
    auto at_a = a->sessions().peer(b->node_id());
    auto at_b = b->sessions().peer(a->node_id());
    auto own = starter->sessions().peer(other->node_id());
    return at_a && at_a->path.endpoint == PeerEndpoint::direct(loopback(b)) && at_b &&
           at_b->path.endpoint == PeerEndpoint::direct(loopback(a)) && own && own->path.is_direct();
  }
  std::string why() {
    auto s = starter->traversal().stats();
    return std::to_string(s.upgrades_attempted) + " attempted, " + std::to_string(s.upgrades_deferred_busy) +
           " deferred; refused " + std::to_string(other->counters().routed_registrations_refused.load()) +
           ", decrypt failures " + std::to_string(other->counters().handshake_decrypt_failures.load());
  }
  void survives_without_c() {
    rt.block_on(c->shutdown());
    const size_t before = b->receive().shard_queues().queued(0);
    ASSERT_TRUE(rt.block_on(a->sessions().send_to_peer(b->node_id(), kStreamData, wire::SharedBytes::copy_of("x"))));
    ASSERT_TRUE(eventually([&] { return b->receive().shard_queues().queued(0) > before; }));
  }
  std::shared_ptr<MeshNode> a, b, c, starter, other;
};

TEST_F(Upgrade, TheSideThatIsNotOpenStartsWhicheverIdIsLower) {
  // The open node's message 1 would reach b's NAT as a new flow and be
  // dropped there; b dials out to the open address instead.
  for (bool open_lower : {true, false}) {
    SCOPED_TRACE(open_lower ? "open node has the lower id" : "open node has the higher id");
    lab([&](Options& o) { o.open_lower = open_lower; });
    ASSERT_EQ(starter, b);
    EXPECT_FALSE(a->traversal().is_upgrade_initiator(b->node_id()));
    EXPECT_TRUE(b->traversal().is_upgrade_initiator(a->node_id()));
    ASSERT_TRUE(eventually([&] { return b->traversal().stats().upgrades_succeeded == 1; }, 15s)) << why();
    ASSERT_TRUE(eventually([&] { return direct(); }));
    EXPECT_EQ(b->traversal().stats().upgrades_attempted, 1u);
    auto s = a->traversal().stats();
    EXPECT_EQ(s.upgrades_attempted + s.upgrades_succeeded + s.upgrades_deferred_busy, 0u);
    survives_without_c();
  }
}

TEST_F(Upgrade, BetweenTwoOpenNodesTheLowerIdStarts) {
  for (bool open_lower : {true, false}) {
    SCOPED_TRACE(open_lower ? "a has the lower id" : "b has the lower id");
    lab([&](Options& o) {
      o.open_lower = open_lower;
      o.b_class = NatClass::Open;
    });
    ASSERT_LT(starter->node_id(), other->node_id());
    ASSERT_TRUE(eventually([&] { return starter->traversal().stats().upgrades_succeeded == 1; }, 15s)) << why();
    ASSERT_TRUE(eventually([&] { return direct(); }));
    EXPECT_EQ(other->traversal().stats().upgrades_attempted, 0u);
  }
}

TEST_F(Upgrade, BusyApplicationStreamDefersThenTheSessionGoesDirect) {
  lab();
  // An application stream holds the session on its path.
  auto app = starter->streams().open_stream(other->node_id(), 0x51, {});
  ASSERT_TRUE(app);
  ASSERT_TRUE(eventually([&] { return starter->traversal().stats().upgrades_deferred_busy >= 2; }, 10s));
  EXPECT_FALSE(direct());
  EXPECT_EQ(starter->traversal().stats().upgrades_attempted, 0u);
  // Internal streams do not.
  ASSERT_TRUE(starter->streams().open_stream(other->node_id(), 0x0B02, {}));
  ASSERT_TRUE(starter->streams().open_stream(other->node_id(), 0x10C03, {}));
  starter->streams().close_stream(*app);
  ASSERT_TRUE(eventually([&] { return starter->traversal().stats().upgrades_succeeded == 1; }, 15s)) << why();
  ASSERT_TRUE(eventually([&] { return direct(); }));
  EXPECT_EQ(starter->traversal().stats().upgrades_attempted, 1u);
  // Traffic no longer needs the node in the middle.
  survives_without_c();
}

TEST_F(Upgrade, AMessageOneFromElsewhereThanTheAnnouncedAddressKeepsTheRoutedSession) {
  // a believes b lives somewhere else: b's direct message 1 is an address
  // change like any other, refused while the routed session is in use.
  lab([](Options& o) { o.b_announced = parse_addr("203.0.113.7:40000"); });
  ASSERT_TRUE(eventually([&] { return a->counters().routed_registrations_refused.load() >= 1; }, 15s));
  ASSERT_TRUE(eventually(
      [&] {
        auto e = b->traversal().state().upgrades.get(a->node_id());
        return e && e->failures >= 1;
      },
      15s));
  EXPECT_FALSE(direct());
  EXPECT_EQ(b->traversal().stats().upgrades_succeeded, 0u);
  auto at_a = a->sessions().peer(b->node_id());
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->path.endpoint, PeerEndpoint::direct(loopback(c)));
  // The routed session still carries traffic.
  ASSERT_TRUE(rt.block_on(a->sessions().send_to_peer(b->node_id(), kStreamData, wire::SharedBytes::copy_of("x"))));
  ASSERT_TRUE(eventually([&] { return b->receive().shard_queues().queued(0) >= 1; }));
}

TEST_F(Upgrade, WithoutTheAnnouncedKeyNothingIsTriedOrCounted) {
  lab([](Options& o) { o.announce_key = false; });
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(direct());
  for (const auto& n : {a, b}) EXPECT_EQ(n->traversal().stats().upgrades_attempted, 0u);
  auto entry = b->traversal().state().upgrades.get(a->node_id());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->failures, 0u);
}

TEST_F(Upgrade, SwitchedOffLeavesEveryCounterAtZero) {
  lab([](Options& o) { o.auto_upgrade = false; });
  std::this_thread::sleep_for(2500ms);
  for (const auto& n : {a, b}) {
    auto s = n->traversal().stats();
    EXPECT_EQ(s.upgrades_attempted + s.upgrades_succeeded + s.upgrades_deferred_busy, 0u);
  }
  EXPECT_FALSE(direct());
}

}  // namespace
}  // namespace orv::mesh
