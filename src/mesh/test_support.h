// Test helpers for the mesh node: configurations with short timers, nodes
// built on a test runtime, accept/connect pairs, and a raw test peer that
// runs the handshake itself and then holds the real session keys, so tests
// can send sealed, tampered, replayed or routed packets at a node. Free of
// gtest, so fuzz targets and benchmarks use it too.
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <random>
#include <thread>

#include "common/random.h"
#include "mesh/mesh_node.h"
#include "p2p/test_support.h"
#include "common/le.h"
#include "wire/packet_builder.h"

namespace orv::mesh::testing {

using namespace std::chrono_literals;
using p2p::testing::eventually;
using p2p::testing::free_addr;
using p2p::testing::LossyProxy;
using p2p::testing::TestRuntime;
using p2p::testing::UdpSocket;

// What a lossy relay does to the packets it forwards, in percent: loses,
// repeats, and holds back behind the next one.
struct LossRates {
  uint32_t drop = 20;
  uint32_t repeat = 5;
  uint32_t hold = 10;
};

// A relay with those rates, from a fixed seed; `seen`, when given, counts
// every packet offered to it.
inline LossyProxy::Plan lossy_plan(uint32_t seed, LossRates rates = {},
                                   std::shared_ptr<std::atomic<uint64_t>> seen = nullptr) {
  auto rng = std::make_shared<std::mt19937>(seed);
  auto held = std::make_shared<std::optional<std::vector<uint8_t>>>();
  return [rng, held, rates, seen](uint64_t, std::vector<uint8_t> p) -> std::vector<std::vector<uint8_t>> {
    if (seen) seen->fetch_add(1);
    std::vector<std::vector<uint8_t>> out;
    const uint32_t roll = (*rng)() % 100;
    if (roll < rates.drop) return out;
    if (roll < rates.drop + rates.repeat) return {p, p};
    if (roll < rates.drop + rates.repeat + rates.hold && !*held) {
      *held = std::move(p);
      return out;
    }
    out.push_back(std::move(p));
    if (*held) {
      out.push_back(std::move(**held));
      held->reset();
    }
    return out;
  };
}

inline SecretKey32 random_psk() {
  SecretKey32 k;
  random::fill(k.span());
  return k;
}

inline MeshConfig test_config(const SecretKey32& psk, SocketAddr bind = *SocketAddr::parse("127.0.0.1:0")) {
  MeshConfig c(bind, psk);
  c.handshake_timeout = 2s;
  return c;
}

inline std::shared_ptr<MeshNode> build(TestRuntime& rt, MeshConfig config,
                                       identity::EntityKeypair id = identity::EntityKeypair::generate()) {
  auto made = rt.block_on(MeshNode::create(std::move(id), std::move(config)));
  if (!made) throw std::runtime_error(made.error().to_string());
  return *made;
}

// The keys of a handshake run in memory, from `node`'s side, with a
// responder holding `responder` as peer `peer`: each call gives the keys of
// a fresh session of the same peer, for registering sessions directly.
inline wire::SessionKeys local_session_keys(const MeshNode& node, const SecretKey32& psk,
                                            const wire::StaticKeypair& responder, uint64_t peer) {
  const auto prologue = handshake_prologue(node.node_id(), peer);
  auto i = wire::NoiseHandshake::build_initiator(psk.span(), responder.public_key, prologue);
  auto r = wire::NoiseHandshake::build_responder(psk.span(), responder.private_key.span(), prologue);
  if (!i || !r) throw std::runtime_error("handshake set-up");
  auto m1 = i->write_message({});
  if (!m1 || !r->read_message(*m1)) throw std::runtime_error("handshake message 1");
  auto m2 = r->write_message({});
  if (!m2 || !i->read_message(*m2)) throw std::runtime_error("handshake message 2");
  auto keys = i->finish();
  if (!keys) throw std::runtime_error("handshake finish");
  return *keys;
}

inline SocketAddr loopback(const std::shared_ptr<MeshNode>& n) {
  auto a = n->local_addr();
  return SocketAddr::v4({127, 0, 0, 1}, a.port());
}

// `responder` accepts on a thread while `initiator` connects, at `via` when
// given (a relay in front of the responder); both succeed.
inline void pair_up(TestRuntime& rt, const std::shared_ptr<MeshNode>& initiator,
                    const std::shared_ptr<MeshNode>& responder, std::optional<SocketAddr> via = std::nullopt) {
  std::optional<MeshResult<SocketAddr>> accepted;
  std::thread t([&] { accepted = rt.block_on(responder->handshakes().accept(initiator->node_id())); });
  auto connected = rt.block_on(initiator->handshakes().connect(via ? *via : loopback(responder), responder->static_public_key(),
                                                  responder->node_id()));
  t.join();
  if (!connected) throw std::runtime_error("connect: " + connected.error().to_string());
  if (!accepted || !*accepted) throw std::runtime_error("accept failed");
}

// Two nodes of `config`: `a` dialled `b`, and both are started.
struct StartedPair {
  std::shared_ptr<MeshNode> a, b;
};
inline StartedPair started_pair(TestRuntime& rt, const MeshConfig& config) {
  StartedPair p{build(rt, config), build(rt, config)};
  pair_up(rt, p.a, p.b);
  p.a->start(rt.runtime());
  p.b->start(rt.runtime());
  return p;
}

// A server and a caller with sessions of `session_timeout`, paired and
// started; the server reaches the caller through `proxy`, which passes
// every packet until a test sets its plan.
struct ProxiedPair {
  std::shared_ptr<MeshNode> server, caller;
  std::unique_ptr<LossyProxy> proxy;
};
inline ProxiedPair proxied_pair(TestRuntime& rt, std::chrono::seconds session_timeout) {
  auto psk = random_psk();
  auto cs = test_config(psk), cc = test_config(psk);
  cs.session_timeout = cc.session_timeout = session_timeout;
  ProxiedPair p{build(rt, cs), build(rt, cc), nullptr};
  p.proxy = std::make_unique<LossyProxy>(loopback(p.caller), [](uint64_t, std::vector<uint8_t> d) {
    return std::vector<std::vector<uint8_t>>{std::move(d)};
  });
  pair_up(rt, p.server, p.caller, p.proxy->addr());
  p.server->start(rt.runtime());
  p.caller->start(rt.runtime());
  return p;
}

// A relay tunnel that never has room: a send to it stays in progress.
struct StalledTunnel : wire::RelayTunnel {
  std::atomic<int> waiting{0};
  asio::awaitable<bool> push(wire::SharedBytes) override {
    asio::steady_timer never(co_await asio::this_coro::executor);
    never.expires_after(std::chrono::hours(1));
    ++waiting;
    co_await never.async_wait(asio::use_awaitable);
    co_return false;
  }
};

// A peer on a raw UDP socket: it runs the Noise initiator against a node's
// accept (or a routed responder), then seals packets with the session keys.
class TestPeer {
 public:
  explicit TestPeer(uint64_t node_id = random::u64()) : node_id_(node_id) {}

  uint64_t node_id() const { return node_id_; }
  SocketAddr addr() const { return sock_.addr(); }
  UdpSocket& socket() { return sock_; }

  // The datagram of message 1 for a handshake with `node`.
  wire::SharedBytes start_handshake(const MeshNode& node, const SecretKey32& psk,
                                    std::span<const uint8_t> payload = {}) {
    auto built = wire::NoiseHandshake::build_initiator(psk.span(), node.static_public_key(),
                                                       handshake_prologue(node_id_, node.node_id()));
    if (!built) throw std::runtime_error("initiator");
    hs_.emplace(std::move(*built));
    message1_ = *hs_->write_message(payload);
    return handshake_datagram(message1_);
  }
  const std::vector<uint8_t>& message1() const { return message1_; }

  // Message 1 behind a route header, carrying this peer's node id as the
  // Noise payload, as a routed connect sends it.
  wire::SharedBytes routed_handshake(const MeshNode& node, const SecretKey32& psk, uint8_t hops = 0) {
    uint8_t id[8];
    le::put64(id, node_id_);
    auto d = start_handshake(node, psk, id);
    RouteHeader h;
    h.hops = hops;
    h.source = uint32_t(node_id_);
    h.destination = node.node_id();
    return route_wrapped(h, d);
  }
  // Waits for the routed answer (route header, handshake header, message 2).
  bool finish_routed(std::chrono::milliseconds wait = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto got = sock_.recv(50ms);
      if (!got) continue;
      auto& b = got->first;
      if (b.size() < kRouteHeaderLen + wire::kHeaderLen || b[0] != 'R' || !(b[kRouteHeaderLen + 3] & wire::FLAG_HANDSHAKE))
        continue;
      return finish_handshake(std::span<const uint8_t>(b).subspan(kRouteHeaderLen + wire::kHeaderLen));
    }
    return false;
  }

  // Reads message 2 (the handshake datagram's Noise message) and keeps the keys.
  bool finish_handshake(std::span<const uint8_t> message2) {
    if (!hs_ || !hs_->read_message(message2)) return false;
    auto keys = hs_->finish();
    if (!keys) return false;
    keys_ = std::move(*keys);
    rx_.reset();
    pool_ = wire::PacketPool::make(8, keys_->send_key, keys_->session_id, std::make_shared<std::atomic<uint64_t>>(0));
    return true;
  }

  // Connects to a node that runs accept(this peer's id): message 1, then
  // message 2 from the node.
  bool handshake_with_accept(const MeshNode& node, const SocketAddr& to, const SecretKey32& psk) {
    sock_.send_to(start_handshake(node, psk), to);
    for (int i = 0; i < 50; ++i) {
      auto got = sock_.recv(100ms);
      if (!got) continue;
      // Only a packet counts: a pingwave's fourth byte may have the
      // handshake bit too (a node that broadcasts to a peer this socket's
      // port belonged to before).
      auto parsed = wire::parse_packet(wire::SharedBytes::copy_of(got->first), PeerEndpoint{});
      if (!parsed || !parsed->header.is_handshake()) continue;
      return finish_handshake(parsed->payload.span());
    }
    return false;
  }

  const wire::SessionKeys& keys() const { return *keys_; }
  uint64_t session_id() const { return keys_->session_id; }

  // A sealed packet of this session.
  std::vector<uint8_t> packet(uint16_t subprotocol, uint64_t stream_id, uint64_t sequence,
                              const std::vector<std::vector<uint8_t>>& events, uint8_t flags = 0) {
    auto b = pool_->acquire();
    auto bytes = b.build_subprotocol(stream_id, sequence, events, flags, subprotocol);
    return {bytes.data(), bytes.data() + bytes.size()};
  }
  // The same with a channel key and origin hash in the header (bytes 10..11
  // and 48..55), as a channel's packets carry them.
  std::vector<uint8_t> channel_packet(uint16_t channel_key, uint64_t origin, uint64_t stream_id, uint64_t sequence,
                                      const std::vector<std::vector<uint8_t>>& events) {
    auto b = pool_->acquire();
    b.get().set_header_words(channel_key, origin);
    auto bytes = b.build_subprotocol(stream_id, sequence, events, 0, 0);
    return {bytes.data(), bytes.data() + bytes.size()};
  }
  // Opens a data packet the node sent on this session (a route header in
  // front is skipped): its header and events, or nothing.
  std::optional<std::pair<wire::PacketHeader, std::vector<wire::SharedBytes>>> open(std::span<const uint8_t> datagram) {
    if (!keys_) return std::nullopt;
    if (!rx_) rx_ = wire::MeshPeerSession::make(*keys_, PeerEndpoint{}, 1, false);
    if (datagram.size() >= kRouteHeaderLen && datagram[0] == 'R' && datagram[1] == 'T')
      datagram = datagram.subspan(kRouteHeaderLen);
    auto parsed = wire::parse_packet(wire::SharedBytes::copy_of(datagram), PeerEndpoint{});
    if (!parsed) return std::nullopt;
    auto plain = rx_->open_data_packet(*parsed);
    if (!plain) return std::nullopt;
    return std::make_pair(parsed->header, packet_events(*plain, parsed->header.event_count));
  }
  // The next data packet of `subprotocol` the node sends this peer.
  std::optional<std::vector<wire::SharedBytes>> next_message(uint16_t subprotocol,
                                                             std::chrono::milliseconds wait = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto got = sock_.recv(20ms);
      if (!got) continue;
      auto opened = open(got->first);
      if (opened && opened->first.subprotocol == subprotocol) return std::move(opened->second);
    }
    return std::nullopt;
  }
  std::vector<uint8_t> heartbeat() {
    auto bytes = pool_->build_heartbeat();
    return {bytes.data(), bytes.data() + bytes.size()};
  }

 private:
  UdpSocket sock_;
  uint64_t node_id_;
  std::optional<wire::NoiseHandshake> hs_;
  std::vector<uint8_t> message1_;
  std::optional<wire::SessionKeys> keys_;
  std::shared_ptr<wire::PacketPool> pool_;
  std::shared_ptr<wire::MeshPeerSession> rx_;
};

// Runs accept on a thread while the test peer connects.
inline SocketAddr accept_test_peer(TestRuntime& rt, const std::shared_ptr<MeshNode>& node, TestPeer& peer,
                                   const SecretKey32& psk) {
  std::optional<MeshResult<SocketAddr>> accepted;
  std::thread t([&] { accepted = rt.block_on(node->handshakes().accept(peer.node_id())); });
  std::this_thread::sleep_for(20ms);
  const bool ok = peer.handshake_with_accept(*node, loopback(node), psk);
  t.join();
  if (!ok || !accepted || !*accepted) throw std::runtime_error("test peer handshake failed");
  return **accepted;
}

// What a test of one node keeps: its runtime, key, configuration, the node
// and its loopback address. A fixture fills them in and shuts the node down.
struct OneNode {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  MeshConfig config;
  std::shared_ptr<MeshNode> node;
  SocketAddr to;
  void shut_down() {
    if (node) rt.block_on(node->shutdown());
  }
};

// A node and a raw test peer whose session the node accepted; the node is
// shut down when this goes.
struct NodeWithPeer {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> node = build(rt, test_config(psk));
  TestPeer peer;
  NodeWithPeer() { accept_test_peer(rt, node, peer, psk); }
  ~NodeWithPeer() { rt.block_on(node->shutdown()); }
};

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A 72-byte pingwave from `origin`.
inline std::vector<uint8_t> pingwave_bytes(uint64_t origin, uint64_t sequence, uint8_t ttl = 15, uint8_t hops = 0,
                                           uint8_t kind = 0) {
  PingwaveRecord r;
  r.origin = node_key(origin);
  r.sequence = sequence;
  r.ttl = ttl;
  r.hops = hops;
  r.tag_b = kind;
  r.sent_at_us = 1;
  std::vector<uint8_t> out(kPingwaveLen);
  r.write(out.data());
  return out;
}

}  // namespace orv::mesh::testing
