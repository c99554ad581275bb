// Channels between real nodes on loopback: access rules on the publisher,
// the subscriber's membership exchange, publish with its report under each
// failure policy, queue groups, token subscriptions and their upkeep, and
// the single-packet limit. The chain check and registry resolution are
// tested on their own first.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "common/hex.h"
#include "identity/entity_keypair.h"
#include "identity/token_chain.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/session/peer_send.h"
#include "mesh/test_support.h"
#include "wire/cached_clock.h"

namespace orv::mesh {
namespace {

using namespace testing;
using identity::EntityKeypair;
using identity::PermissionToken;
using identity::TokenErrorKind;
namespace scope = identity::scope;

wire::ChannelName name(std::string_view n) { return *wire::ChannelName::parse(n); }

PermissionToken token(const EntityKeypair& issuer, const identity::EntityId& subject, uint32_t sc, uint64_t hash,
                      uint64_t ttl, uint8_t depth = 0, uint64_t now = identity::unix_now_secs()) {
  return *identity::issue_token(issuer, 0, subject, sc, hash, ttl, depth, now);
}

std::vector<uint8_t> chain_bytes(std::vector<PermissionToken> chain) { return *identity::encode_chain(chain); }

TEST(ChannelTokenCheck, VerdictsInCheckOrder) {
  auto root = EntityKeypair::generate();
  auto mid = EntityKeypair::generate();
  auto leaf = EntityKeypair::generate();
  const uint64_t h = wire::channel_hash("x");
  const uint64_t now = identity::unix_now_secs();
  TokenCheckSettings s;
  s.now_secs = now;
  const std::vector<identity::EntityId> roots{root.entity_id()};
  auto check = [&](std::vector<PermissionToken> chain, const identity::EntityId& presenter, uint32_t sc = scope::kSubscribe,
                   uint64_t hash = 0) {
    return check_token_chain(chain, sc, hash ? hash : h, presenter, roots, s);
  };
  auto direct = token(root, leaf.entity_id(), scope::kSubscribe, h, 60);
  EXPECT_EQ(check({direct}, leaf.entity_id()), kTokenOk);
  EXPECT_EQ(check({}, leaf.entity_id()), uint8_t(TokenErrorKind::InvalidFormat));
  EXPECT_EQ(check({token(mid, leaf.entity_id(), scope::kSubscribe, h, 60)}, leaf.entity_id()),
            uint8_t(TokenErrorKind::NotAuthorized));  // another root
  EXPECT_EQ(check({direct}, mid.entity_id()), uint8_t(TokenErrorKind::NotAuthorized));
  EXPECT_EQ(check({direct}, leaf.entity_id(), scope::kPublish), uint8_t(TokenErrorKind::NotAuthorized));
  EXPECT_EQ(check({direct}, leaf.entity_id(), scope::kSubscribe, h + 1), uint8_t(TokenErrorKind::NotAuthorized));
  EXPECT_EQ(check({token(root, leaf.entity_id(), scope::kSubscribe | scope::kWildcard, 0, 60)}, leaf.entity_id()),
            kTokenOk);
  auto expired = token(root, leaf.entity_id(), scope::kSubscribe, h, 10, 0, now - 20);
  EXPECT_EQ(check({expired}, leaf.entity_id()), uint8_t(TokenErrorKind::Expired));
  auto tampered = direct;
  tampered.scope |= scope::kAdmin;
  EXPECT_EQ(check({tampered}, leaf.entity_id()), uint8_t(TokenErrorKind::InvalidSignature));
  s.verify_signatures = false;
  EXPECT_EQ(check({tampered}, leaf.entity_id()), kTokenOk);
  s.verify_signatures = true;

  // Delegation: the root must carry the delegate bit and depth must fall;
  // a per-link fault of any link is reported before a pairwise one.
  auto parent = token(root, mid.entity_id(), scope::kSubscribe | scope::kDelegate, h, 60, 2);
  auto child = token(mid, leaf.entity_id(), scope::kSubscribe, h, 30, 1);
  EXPECT_EQ(check({parent, child}, leaf.entity_id()), kTokenOk);
  auto no_delegate = token(root, mid.entity_id(), scope::kSubscribe, h, 60, 2);
  EXPECT_EQ(check({no_delegate, child}, leaf.entity_id()), uint8_t(TokenErrorKind::DelegationNotAllowed));
  auto expired_child = token(mid, leaf.entity_id(), scope::kSubscribe, h, 10, 1, now - 20);
  EXPECT_EQ(check({no_delegate, expired_child}, leaf.entity_id()), uint8_t(TokenErrorKind::Expired));
  auto same_depth = token(mid, leaf.entity_id(), scope::kSubscribe, h, 30, 2);
  EXPECT_EQ(check({parent, same_depth}, leaf.entity_id()), uint8_t(TokenErrorKind::NotAuthorized));
}

TEST(ChannelRegistry, ExactBeforeLongestPrefix) {
  ChannelConfigRegistry r;
  ChannelConfig a;
  a.name = name("svc.replies.");
  a.origin_scoped = true;
  r.register_prefix("svc.replies.", a);
  ChannelConfig b = a;
  b.name = name("svc.");
  b.origin_scoped = false;
  r.register_prefix("svc.", b);
  auto got = r.lookup("svc.replies.00000000000000ab");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->config.origin_scoped);
  EXPECT_EQ(got->prefix, "svc.replies.");
  ChannelConfig exact;
  exact.name = name("svc.replies.00000000000000ab");
  r.register_exact(exact);
  got = r.lookup("svc.replies.00000000000000ab");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->prefix);
  EXPECT_FALSE(r.lookup("other"));
}

// Subnet visibility on a publisher inside 1.2 (first byte 1, second 2), and
// the origin binding of reply channels: who may subscribe, by the rules the
// publisher applies to every Subscribe and every publish.
TEST(ChannelAccess, SubnetVisibilityAndOriginBinding) {
  TestRuntime rt;
  auto config = test_config(random_psk());
  config.subnet = subnet::SubnetId(0x01020000);
  auto node = build(rt, config);
  ChannelGuard& guard = node->channels().channel_guard();
  const uint64_t kUnknown = 99;
  const std::map<uint64_t, uint32_t> subnets = {{1, 0x01020000}, {2, 0x01000000}, {3, 0},
                                                 {4, 0x01020300}, {5, 0x02000000}, {6, 0x01020304}};
  const uint64_t to_level_one = name("exp.a").hash(), to_root = name("exp.b").hash();
  guard.set_lookups(
      [&](uint64_t peer) -> std::optional<uint32_t> {
        auto it = subnets.find(peer);
        if (it == subnets.end()) return std::nullopt;
        return it->second;
      },
      [](uint64_t) { return behavior::CapabilitySet{}; },
      [&](uint64_t hash) -> std::optional<std::vector<uint32_t>> {
        if (hash == to_level_one) return std::vector<uint32_t>{0x01000000};
        if (hash == to_root) return std::vector<uint32_t>{0};
        return std::nullopt;
      });
  ChannelConfig parent;
  parent.visibility = ChannelVisibility::ParentVisible;
  ChannelConfig exported;
  exported.visibility = ChannelVisibility::Exported;
  struct Case {
    const ChannelConfig& config;
    uint64_t hash;
    uint64_t peer;
    bool visible;
  };
  const Case cases[] = {
      {parent, 0, 1, true},           {parent, 0, 2, true},           {parent, 0, 3, true},
      {parent, 0, 4, false},          {parent, 0, 5, false},          {parent, 0, kUnknown, false},
      {exported, to_level_one, 6, true}, {exported, to_level_one, 5, false}, {exported, to_level_one, kUnknown, false},
      {exported, to_root, 5, true},   {exported, to_root, 3, true},   {exported, to_root, kUnknown, false},
      {exported, name("exp.none").hash(), 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "peer " << c.peer << " hash " << c.hash);
    EXPECT_EQ(guard.visible(c.config, c.peer, c.hash), c.visible);
  }

  // A peer whose origin hash is below 2^56: its reply channel carries all
  // sixteen digits, leading zeros included.
  identity::EntityId entity;
  uint64_t origin = ~0ull;
  for (uint64_t i = 0; origin >> 56 != 0; ++i) {
    for (int b = 0; b < 8; ++b) entity.bytes[b] = uint8_t(i >> (8 * b));
    origin = identity::derive_origin_hash(entity);
  }
  const uint64_t peer = 7;
  {
    auto lock = node->sessions().lock_registration();
    node->sessions().bind_entity(peer, entity.bytes, origin);
  }
  ChannelConfig replies;
  replies.name = name("svc.replies.");
  replies.origin_scoped = true;
  guard.ensure_registry().register_prefix("svc.replies.", replies);
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(origin));
  const std::string full = std::string("svc.replies.") + digits;
  const std::string shown(digits);
  const std::string trimmed = "svc.replies." + shown.substr(shown.find_first_not_of('0'));
  ASSERT_LT(trimmed.size(), full.size());
  const auto subscribe = [&](uint64_t who, const std::string& channel) {
    wire::SubscribeMsg msg;
    msg.channel = name(channel);
    return guard.authorize(who, msg);
  };
  EXPECT_EQ(subscribe(peer, full), std::nullopt);
  EXPECT_EQ(subscribe(peer, trimmed), wire::AckReason::Unauthorized);
  EXPECT_EQ(subscribe(kUnknown, full), wire::AckReason::Unauthorized);  // no entity known for it
  EXPECT_EQ(subscribe(1, full), wire::AckReason::Unauthorized);
  rt.block_on(node->shutdown());
}

// A publisher and subscribers, each a started node paired with the
// publisher over loopback.
struct ChannelMesh {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> publisher;
  std::vector<std::shared_ptr<MeshNode>> subs;

  explicit ChannelMesh(size_t n, std::function<void(MeshConfig&)> tune = {},
                       std::function<void(MeshConfig&)> tune_subs = {}) {
    auto c = test_config(psk);
    if (tune) tune(c);
    publisher = build(rt, c);
    for (size_t i = 0; i < n; ++i) {
      auto sc = test_config(psk);
      if (tune_subs) tune_subs(sc);
      subs.push_back(build(rt, sc));
      pair_up(rt, subs.back(), publisher);
    }
    publisher->start(rt.runtime());
    for (auto& s : subs) s->start(rt.runtime());
  }
  ~ChannelMesh() {
    for (auto& s : subs) rt.block_on(s->shutdown());
    rt.block_on(publisher->shutdown());
  }
  void register_channel(ChannelConfig c) { publisher->channels().channel_guard().ensure_registry().register_exact(std::move(c)); }
  MeshResult<void> subscribe(size_t i, std::string_view channel, std::optional<std::string> group = std::nullopt) {
    return rt.block_on(membership_request(
        subs[i], MembershipRequest{publisher->node_id(), name(channel), true, std::nullopt, std::move(group)}));
  }
  MeshResult<PublishReport> publish(std::string_view channel, std::string_view payload,
                                    OnFailure policy = OnFailure::BestEffort) {
    PublishConfig pc;
    pc.channel = name(channel);
    pc.on_failure = policy;
    return rt.block_on(mesh::publish(publisher, pc,
                                      wire::SharedBytes::copy_of(std::span<const uint8_t>(
                                          reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))));
  }
  // Every event queued on `node`, over all shards, as text.
  std::vector<std::string> drain(const std::shared_ptr<MeshNode>& node) {
    std::vector<std::string> out;
    for (uint16_t s = 0; s < node->num_shards(); ++s)
      for (const auto& e : node->receive().poll_shard(s, 1000).events) out.emplace_back(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
    return out;
  }
  std::vector<std::string> wait_events(const std::shared_ptr<MeshNode>& node, size_t n) {
    std::vector<std::string> got;
    eventually([&] {
      for (auto& e : drain(node)) got.push_back(std::move(e));
      return got.size() >= n;
    }, 3s);
    return got;
  }
};

ChannelConfig open_channel(std::string_view n) {
  ChannelConfig c;
  c.name = name(n);
  return c;
}

TEST(Channels, SubscribePublishAndTheReport) {
  ChannelMesh m(2);
  m.register_channel(open_channel("news"));
  ASSERT_TRUE(m.subscribe(0, "news"));
  ASSERT_TRUE(m.subscribe(1, "news"));
  auto report = m.publish("news", "hello");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->to_json(), R"({"attempted":2,"delivered":2,"errors":[]})");
  EXPECT_EQ(m.wait_events(m.subs[0], 1), std::vector<std::string>{"hello"});
  EXPECT_EQ(m.wait_events(m.subs[1], 1), std::vector<std::string>{"hello"});

  // Unsubscribed: no longer addressed; a channel nobody holds gives an empty report.
  ASSERT_TRUE(m.rt.block_on(membership_request(
      m.subs[1], MembershipRequest{m.publisher->node_id(), name("news"), false, std::nullopt, std::nullopt})));
  EXPECT_EQ(m.publish("news", "again")->to_json(), R"({"attempted":1,"delivered":1,"errors":[]})");
  EXPECT_EQ(m.publish("empty", "x")->to_json(), R"({"attempted":0,"delivered":0,"errors":[]})");
}

TEST(Channels, RefusalsByRegistryState) {
  ChannelMesh m(1);
  // No registry: strict.
  auto r = m.subscribe(0, "news");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: membership request rejected: Some(Unauthorized)");
  // Permissive policy: accepted.
  m.publisher->channels().channel_guard().set_permissive(true);
  EXPECT_TRUE(m.subscribe(0, "news"));
  // With a registry, an unregistered name is unknown.
  m.register_channel(open_channel("other"));
  r = m.subscribe(0, "news2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: membership request rejected: Some(UnknownChannel)");
  // A publisher without a session.
  r = m.rt.block_on(membership_request(m.subs[0], MembershipRequest{0x4d, name("news"), true, {}, {}}));
  EXPECT_EQ(r.error().to_string(), "connection error: no session to publisher 0x4d");
}

TEST(Channels, QueueGroupSharesEventsPlainSubscriberGetsAll) {
  ChannelMesh m(3);
  m.register_channel(open_channel("jobs"));
  ASSERT_TRUE(m.subscribe(0, "jobs", "workers"));
  ASSERT_TRUE(m.subscribe(1, "jobs", "workers"));
  ASSERT_TRUE(m.subscribe(2, "jobs"));
  constexpr int kEvents = 10;
  for (int i = 0; i < kEvents; ++i) {
    auto r = m.publish("jobs", "job" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempted, 2u);
  }
  EXPECT_EQ(m.wait_events(m.subs[2], kEvents).size(), size_t(kEvents));
  std::multiset<std::string> group;
  eventually([&] {
    for (int i : {0, 1})
      for (auto& e : m.drain(m.subs[i])) group.insert(e);
    return group.size() >= kEvents;
  }, 3s);
  std::this_thread::sleep_for(100ms);
  for (int i : {0, 1})
    for (auto& e : m.drain(m.subs[i])) group.insert(e);
  ASSERT_EQ(group.size(), size_t(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(group.count("job" + std::to_string(i)), 1u);
}

TEST(Channels, FailurePoliciesOverSubscribersWithoutSessions) {
  ChannelMesh m(1);
  m.register_channel(open_channel("c"));
  // Two subscribers the roster lists but who have no session here.
  for (uint64_t ghost : {0x111ull, 0x222ull}) {
    m.publisher->channels().roster().add(name("c"), ghost, std::nullopt);
    wire::SubscribeMsg msg;
    msg.channel = name("c");
    m.publisher->channels().channel_guard().on_accepted(ghost, msg);
  }
  const uint64_t first = m.publisher->channels().roster().subscribers_of(name("c")).at(0);
  auto best = m.publish("c", "p");
  ASSERT_FALSE(best);
  char id[8];
  std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(first));
  EXPECT_EQ(best.error().to_string(), std::string("connection error: all 2 peers failed (first: ") + id +
                                          ": connection error: publish: no session for subscriber " + id + ")");
  ASSERT_TRUE(m.subscribe(0, "c"));
  const auto order = m.publisher->channels().roster().subscribers_of(name("c"));
  auto collect = m.publish("c", "p", OnFailure::Collect);
  ASSERT_TRUE(collect);
  EXPECT_EQ(collect->attempted, 3u);
  EXPECT_EQ(collect->delivered, 1u);
  ASSERT_EQ(collect->errors.size(), 2u);
  // Errors follow subscriber order.
  std::vector<uint64_t> ghosts;
  for (uint64_t p : order)
    if (p != m.subs[0]->node_id()) ghosts.push_back(p);
  EXPECT_EQ(collect->errors[0].node_id, ghosts.at(0));
  EXPECT_EQ(collect->errors[1].node_id, ghosts.at(1));
  auto fast = m.publish("c", "p", OnFailure::FailFast);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->attempted, 3u);
  EXPECT_EQ(fast->errors.size(), 1u);
  EXPECT_LE(fast->delivered, 1u);
}

// With one send in flight, subscribers are sent to one after the other in
// roster order, publish after publish: four subscribers whose sessions all
// lead to one socket see their datagrams arrive in that order.
TEST(Channels, OneSendInFlightGoesInSubscriberOrder) {
  ChannelMesh m(0);
  m.register_channel(open_channel("c"));
  UdpSocket sink;
  sink.set_buffers(4 << 20);
  const auto responder = wire::generate_static_keypair();
  std::map<uint64_t, uint64_t> peer_of_session;
  for (uint64_t peer : {0x301ull, 0x302ull, 0x303ull, 0x304ull}) {
    const auto keys = local_session_keys(*m.publisher, m.psk, responder, peer);
    ASSERT_TRUE(m.publisher->sessions().register_session(peer, PeerPath::direct(PeerEndpoint::direct(sink.addr())),
                                                         keys, std::nullopt));
    peer_of_session[keys.session_id] = peer;
    m.publisher->channels().roster().add(name("c"), peer, std::nullopt);
    wire::SubscribeMsg msg;
    msg.channel = name("c");
    m.publisher->channels().channel_guard().on_accepted(peer, msg);
  }
  const auto order = m.publisher->channels().roster().subscribers_of(name("c"));
  ASSERT_EQ(order.size(), 4u);
  PublishConfig pc;
  pc.channel = name("c");
  pc.on_failure = OnFailure::Collect;
  pc.max_inflight = 1;
  constexpr int kRounds = 100;
  std::vector<uint64_t> expected;
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = "p" + std::to_string(round);
    auto r = m.rt.block_on(mesh::publish(m.publisher, pc,
                                         wire::SharedBytes::copy_of(std::span<const uint8_t>(
                                             reinterpret_cast<const uint8_t*>(text.data()), text.size()))));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->delivered, 4u);
    expected.insert(expected.end(), order.begin(), order.end());
  }
  std::vector<uint64_t> seen;
  while (seen.size() < expected.size()) {
    auto got = sink.recv(500ms);
    if (!got) break;
    const auto& d = got->first;
    if (d.size() < wire::kHeaderLen) continue;
    const auto h = wire::PacketHeader::read(d.data());
    if (!h.is_data() || h.subprotocol != kStreamData) continue;
    if (auto it = peer_of_session.find(h.session_id); it != peer_of_session.end()) seen.push_back(it->second);
  }
  EXPECT_EQ(seen, expected);
}

TEST(Channels, SinglePacketLimit) {
  ChannelMesh m(1);
  m.register_channel(open_channel("big"));
  ASSERT_TRUE(m.subscribe(0, "big"));
  const std::string fits(kSinglePacketLimit - 4, 'a');
  auto ok = m.publish("big", fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->delivered, 1u);
  EXPECT_EQ(m.wait_events(m.subs[0], 1).at(0).size(), fits.size());
  auto over = m.publish("big", fits + "b", OnFailure::Collect);
  ASSERT_TRUE(over);
  ASSERT_EQ(over->errors.size(), 1u);
  EXPECT_EQ(over->errors[0].error.to_string(),
            "connection error: publish payload of 8109 bytes exceeds the 8108-byte single-packet limit; nothing was "
            "sent");
  // The control send refuses the same size.
  std::vector<uint8_t> control(kSinglePacketLimit - 3, 1);
  auto sent = m.rt.block_on(m.publisher->sessions().send_to_peer(m.subs[0]->node_id(), kMembership,
                                                        wire::SharedBytes::copy_of(std::span<const uint8_t>(control))));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().detail, oversize_text(kSinglePacketLimit + 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m.drain(m.subs[0]).empty());
}

TEST(Channels, PushPacksEventsAndRefusesOversizedOnes) {
  ChannelMesh m(1);
  auto& sub = m.subs[0];
  const SocketAddr to = loopback(sub);
  auto push = [&](std::vector<std::string> texts) {
    std::vector<wire::SharedBytes> events;
    for (const auto& t : texts)
      events.push_back(wire::SharedBytes::copy_of(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size())));
    return m.rt.block_on(push_to(*m.publisher, to, std::move(events), 3));
  };
  const std::string big(3000, 'p');
  ASSERT_TRUE(push({big + "1", big + "2", big + "3"}));
  auto got = m.wait_events(sub, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].back(), '3');
  auto stream = sub->sessions().session_of(m.publisher->node_id())->streams().get(3);
  ASSERT_TRUE(stream);
  // Three events of 3000 bytes travel as two packets.
  auto sent = m.publisher->sessions().session_of(sub->node_id())->streams().get(3);
  EXPECT_EQ(sent->send_sequence.load(), 2u);

  const std::string limit(kSinglePacketLimit - 4, 'l');
  ASSERT_TRUE(push({limit}));
  EXPECT_EQ(m.wait_events(sub, 1).at(0).size(), limit.size());
  auto over = push({"small", limit + "x"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().detail, oversize_text(kSinglePacketLimit + 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m.drain(sub).empty());  // nothing of that batch went out
  auto unknown = m.rt.block_on(push_to(*m.publisher, *SocketAddr::parse("127.0.0.1:9"), {}, 0));
  EXPECT_EQ(unknown.error().detail, "unknown peer");
}

// An address in the publisher's blocked set is sent nothing on any path:
// sends to the peer succeed without a packet or a sequence number, a
// publish reports the peer partitioned, a stream send drops its events, the
// Ack of a subscribe never comes, and pingwaves and route withdrawals pass
// it by. Taken out of the set, the peer is served again.
TEST(Channels, ABlockedAddressIsSentNothing) {
  ChannelMesh m(2, {}, [](MeshConfig& c) {
    c.membership_timeout = 300ms;
    c.membership_attempts = 1;
  });
  m.register_channel(open_channel("news"));
  ASSERT_TRUE(m.subscribe(0, "news"));
  ASSERT_TRUE(m.subscribe(1, "news"));
  auto& pub = *m.publisher;
  auto& blocked = m.subs[0];
  auto& open = m.subs[1];
  const auto endpoint = pub.sessions().endpoint_of(blocked->node_id());
  ASSERT_TRUE(endpoint);
  auto stream_seq = [&](uint64_t peer, uint64_t id) -> std::optional<uint64_t> {
    auto e = pub.sessions().session_of(peer)->streams().get(id);
    if (!e) return std::nullopt;
    return e->send_sequence.load();
  };
  auto bytes = [](std::string_view t) {
    return wire::SharedBytes::copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  };
  auto stream = pub.streams().open_stream(blocked->node_id(), 5, {});
  ASSERT_TRUE(stream);
  // The pingwaves the nodes sent as they started may still be on their way
  // (a slow build takes a while): the count settles before the block.
  uint64_t settled = blocked->counters().pingwaves_accepted.load();
  for (int quiet = 0, i = 0; quiet < 30 && i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    const uint64_t now = blocked->counters().pingwaves_accepted.load();
    quiet = now == settled ? quiet + 1 : 0;
    settled = now;
  }
  pub.sessions().block_endpoint(*endpoint);
  EXPECT_TRUE(pub.sessions().is_blocked(*endpoint));
  const uint64_t pingwaves_before = blocked->counters().pingwaves_accepted.load();

  auto report = m.publish("news", "held", OnFailure::Collect);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->to_json(), R"({"attempted":2,"delivered":1,"errors":[{"node_id":)" +
                                   std::to_string(blocked->node_id()) + R"(,"message":"connection error: publish: peer )" +
                                   hex::id(blocked->node_id()) + R"( is partitioned"}]})");
  EXPECT_TRUE(m.rt.block_on(pub.sessions().send_to_peer(blocked->node_id(), kStreamData, bytes("direct"))));
  EXPECT_FALSE(stream_seq(blocked->node_id(), kStreamData));  // no stream, no sequence used
  EXPECT_TRUE(m.rt.block_on(push_to(pub, loopback(blocked), {bytes("pushed")}, 3)));
  EXPECT_FALSE(stream_seq(blocked->node_id(), 3));
  EXPECT_TRUE(m.rt.block_on(pub.streams().send_on_stream(*stream, {bytes("streamed")})));
  EXPECT_EQ(stream_seq(blocked->node_id(), 5), 0u);
  m.rt.block_on([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(spawn_peer_send(pub, blocked->node_id(), 6, kStreamData, bytes("spawned")));
    co_return;
  }());
  auto refused = m.rt.block_on(membership_request(
      blocked, MembershipRequest{pub.node_id(), name("news"), true, std::nullopt, std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("membership ack timeout"), std::string::npos) << refused.error().to_string();
  const uint64_t withdrawals_before = open->counters().withdrawals_accepted.load();
  m.rt.block_on(pub.relays().flood_route_withdrawal(0x77, std::nullopt));
  EXPECT_TRUE(eventually([&] { return open->counters().withdrawals_accepted.load() == withdrawals_before + 1; }));
  m.rt.block_on([&]() -> asio::awaitable<void> {
    pub.discovery().trigger_pingwave(true);
    co_return;
  }());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m.drain(blocked), std::vector<std::string>{});
  EXPECT_EQ(blocked->counters().pingwaves_accepted.load(), pingwaves_before);
  EXPECT_EQ(blocked->counters().withdrawals_accepted.load(), 0u);
  EXPECT_EQ(m.wait_events(open, 1), std::vector<std::string>{"held"});

  pub.sessions().unblock_endpoint(*endpoint);
  report = m.publish("news", "free");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->delivered, 2u);
  EXPECT_EQ(m.wait_events(blocked, 1), std::vector<std::string>{"free"});
}

TEST(PeerSends, DetachedAndQueuedSendsThenRefusedAfterShutdown) {
  ChannelMesh m(1);
  auto& sub = m.subs[0];
  const uint64_t to = sub->node_id();
  auto bytes = [](std::string_view t) {
    return wire::SharedBytes::copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  };
  std::optional<bool> spawned, queued, unknown, oversize, awaited_oversize;
  const std::string too_big(kSinglePacketLimit - 3, 'x');
  m.rt.block_on([&]() -> asio::awaitable<void> {
    spawned = spawn_peer_send(*m.publisher, to, 5, kStreamData, bytes("one"));
    queued = queue_peer_send(*m.publisher, to, 5, kStreamData, bytes("two"));
    unknown = spawn_peer_send(*m.publisher, 0x4d, 5, kStreamData, bytes("x"));
    oversize = queue_peer_send(*m.publisher, to, 5, kStreamData, bytes(too_big));
    awaited_oversize = co_await await_peer_send(*m.publisher, to, 5, kStreamData, bytes(too_big));
  }());
  EXPECT_TRUE(*spawned);
  EXPECT_TRUE(*queued);
  EXPECT_FALSE(*unknown);
  // A payload over the single-packet limit is prepared and sent as any
  // other; the receiver drops the packet.
  EXPECT_TRUE(*oversize);
  EXPECT_TRUE(*awaited_oversize);
  auto got = m.wait_events(sub, 2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(eventually([&] { return m.publisher->channels().send_queue().tally()->delivered.load() == 2; }, 3s));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m.drain(sub).empty());

  m.rt.block_on(m.publisher->shutdown());
  m.rt.block_on([&]() -> asio::awaitable<void> {
    queued = queue_peer_send(*m.publisher, to, 5, kStreamData, bytes("late"));
    co_return;
  }());
  EXPECT_FALSE(*queued);
  EXPECT_EQ(m.publisher->channels().send_queue().tally()->refused.load(), 1u);
  EXPECT_TRUE(m.publisher->channels().send_queue().tally()->finished.load());
}

TEST(Channels, TokenRootsDecideSubscriptions) {
  auto root = EntityKeypair::generate();
  auto stranger = EntityKeypair::generate();
  ChannelMesh m(2);
  ChannelConfig c = open_channel("secure");
  c.token_roots = {root.entity_id()};
  c.require_token = true;
  m.register_channel(c);
  const uint64_t h = wire::channel_hash("secure");

  auto plain = m.subscribe(0, "secure");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().detail, "membership request rejected: Some(Unauthorized)");

  auto& sub = m.subs[0];
  auto good = chain_bytes({token(root, sub->identity().entity_id(), scope::kSubscribe, h, 60)});
  auto r = m.rt.block_on(subscribe_with_token(sub, m.publisher->node_id(), name("secure"), good));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(m.publisher->channels().channel_guard().stored_token(sub->node_id(), h));
  // Proven once per session: the second subscription runs no new proof.
  const auto proven = sub->proofs().proven_verifier_session(m.publisher->node_id());
  ASSERT_TRUE(m.rt.block_on(subscribe_with_token(sub, m.publisher->node_id(), name("secure"), good)));
  EXPECT_EQ(sub->proofs().proven_verifier_session(m.publisher->node_id()), proven);

  auto& other = m.subs[1];
  auto foreign = chain_bytes({token(stranger, other->identity().entity_id(), scope::kSubscribe, h, 60)});
  r = m.rt.block_on(subscribe_with_token(other, m.publisher->node_id(), name("secure"), foreign));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "membership request rejected: Some(Unauthorized)");

  // Publishing needs a token too: refused until the publisher holds one.
  auto denied = m.publish("secure", "s");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(), "connection error: channel: publish denied by channel ACL");
  m.publisher->channels().channel_guard().token_cache().install(
      token(root, m.publisher->identity().entity_id(), scope::kPublish, h, 60));
  auto report = m.publish("secure", "s");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->to_json(), R"({"attempted":1,"delivered":1,"errors":[]})");
}

// Queue groups under each group policy, and a token channel with no roots,
// for a subscriber whose identity is proven and whose chains are good.
TEST(Channels, QueueGroupPoliciesAndARootlessTokenChannel) {
  auto root = EntityKeypair::generate();
  ChannelMesh m(1);
  ChannelConfig closed = open_channel("jobs");
  closed.token_roots = {root.entity_id()};
  closed.queue_group_policy = QueueGroupPolicy::Denied;
  m.register_channel(closed);
  ChannelConfig gated = open_channel("work");
  gated.token_roots = {root.entity_id()};
  gated.queue_group_policy = QueueGroupPolicy::TokenRequired;
  m.register_channel(gated);
  ChannelConfig rootless = open_channel("vault");
  rootless.require_token = true;
  m.register_channel(rootless);

  auto& sub = m.subs[0];
  const auto me = sub->identity().entity_id();
  const auto for_hash = [&](uint64_t h) { return chain_bytes({token(root, me, scope::kSubscribe, h, 60)}); };
  const auto ask = [&](std::string_view channel, std::vector<uint8_t> chain, std::optional<std::string> group) {
    auto r = m.rt.block_on(subscribe_with_token(sub, m.publisher->node_id(), name(channel), std::move(chain), true,
                                                std::move(group)));
    return r ? std::string("accepted") : r.error().detail;
  };
  const std::string refused = "membership request rejected: Some(Unauthorized)";
  const uint64_t jobs = wire::channel_hash("jobs"), work = wire::channel_hash("work");
  // Groups refused: a good chain does not help; without the group it does.
  EXPECT_EQ(ask("jobs", for_hash(jobs), "g"), refused);
  EXPECT_EQ(ask("jobs", for_hash(queue_group_hash("jobs", "g")), "g"), refused);
  EXPECT_EQ(ask("jobs", for_hash(jobs), std::nullopt), "accepted");
  // Token-gated groups: the chain must name the group, not the channel.
  EXPECT_EQ(ask("work", for_hash(work), "g"), refused);
  EXPECT_EQ(ask("work", for_hash(queue_group_hash("work", "g")), "g"), "accepted");
  const auto kept = m.publisher->channels().channel_guard().stored_token(sub->node_id(), work);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->checked_hash, queue_group_hash("work", "g"));
  // A token channel without roots lets nobody in.
  EXPECT_EQ(ask("vault", for_hash(wire::channel_hash("vault")), std::nullopt), refused);
}

// A channel with only a publish filter is no open channel to a subscriber:
// the subscribe is judged by identity and the subscribe rule, and a chain
// the subscriber presented is kept for the channel.
TEST(Channels, AChannelWithOnlyAPublishFilterKeepsAPresentedChain) {
  auto root = EntityKeypair::generate();
  ChannelMesh m(1);
  ChannelConfig c = open_channel("jobs");
  behavior::CapabilityFilter f;
  f.require_tags = {"gpu"};
  c.publish_caps = f;
  m.register_channel(c);
  auto& sub = m.subs[0];
  const uint64_t h = wire::channel_hash("jobs");
  auto chain = chain_bytes({token(root, sub->identity().entity_id(), scope::kSubscribe, h, 60)});
  auto r = m.rt.block_on(subscribe_with_token(sub, m.publisher->node_id(), name("jobs"), chain));
  ASSERT_TRUE(r) << r.error().to_string();
  auto stored = m.publisher->channels().channel_guard().stored_token(sub->node_id(), h);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->checked_hash, h);
  EXPECT_FALSE(stored->verified);
}

// A publish goes to a direct subscriber's own address even when the route
// table's best route to it runs through another node: that next hop could
// not open a packet sealed for the subscriber's session, so the event would
// be lost with the send reported delivered.
TEST(Channels, APublishToADirectPeerGoesToItsOwnAddressWhateverTheRouteTableSays) {
  ChannelMesh m(2);
  m.register_channel(open_channel("news"));
  ASSERT_TRUE(m.subscribe(0, "news"));
  auto& pub = *m.publisher;
  const uint64_t target = m.subs[0]->node_id();
  auto other = pub.sessions().endpoint_of(m.subs[1]->node_id());
  ASSERT_TRUE(other);
  // A packet heard from the target meanwhile makes it a neighbour again:
  // set the table until it says "through the other node".
  auto& routes = pub.sessions().routes();
  ASSERT_TRUE(eventually([&] {
    routes.clear_neighbour_slots(target);
    routes.add_route(target, *other);
    auto best = routes.best(target);
    return best && best->next_hop == *other;
  }));
  auto report = m.publish("news", "direct");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->delivered, 1u);
  EXPECT_EQ(m.wait_events(m.subs[0], 1), std::vector<std::string>{"direct"});
  EXPECT_TRUE(m.drain(m.subs[1]).empty());
}

TEST(Channels, UpkeepDropsExpiredTokenSubscriptions) {
  auto root = EntityKeypair::generate();
  ChannelMesh m(1, [](MeshConfig& c) { c.channel_upkeep_interval = 200ms; });
  for (auto n : {"x", "y"}) {
    ChannelConfig c = open_channel(n);
    c.token_roots = {root.entity_id()};
    m.register_channel(c);
  }
  m.publisher->channels().channel_guard().token_cache().install(
      token(root, m.publisher->identity().entity_id(), scope::kPublish | scope::kWildcard, 0, 60));
  auto& sub = m.subs[0];
  const auto subject = sub->identity().entity_id();
  // x: a token that runs out in 2 s; y: presented with a valid token for x.
  auto short_lived = chain_bytes({token(root, subject, scope::kSubscribe, wire::channel_hash("x"), 2)});
  ASSERT_TRUE(m.rt.block_on(subscribe_with_token(sub, m.publisher->node_id(), name("x"), short_lived)));
  auto& guard = m.publisher->channels().channel_guard();
  EXPECT_EQ(guard.stored_token_count(), 1u);
  auto wrong_channel = chain_bytes({token(root, subject, scope::kSubscribe, wire::channel_hash("x"), 60)});
  EXPECT_FALSE(m.rt.block_on(subscribe_with_token(sub, m.publisher->node_id(), name("y"), wrong_channel)));

  EXPECT_TRUE(eventually([&] {
    return guard.stored_token_count() == 0 && !guard.is_recorded(sub->node_id(), wire::channel_hash("x")) &&
           m.publisher->channels().roster().subscribers_of(name("x")).empty();
  }, 6s));
  auto late = m.publish("x", "late");
  ASSERT_TRUE(late) << late.error().to_string();
  EXPECT_EQ(late->attempted, 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m.drain(sub).empty());
}

// The upkeep pass checks each token subscription against the hash it was
// granted for: a valid token of another channel filed for one does not keep
// it, and a member of a token-gated queue group, whose token names the
// group, stays.
TEST(Channels, UpkeepChecksTheHashEachSubscriptionWasGrantedFor) {
  auto root = EntityKeypair::generate();
  ChannelMesh m(1, [](MeshConfig& c) { c.channel_upkeep_interval = 200ms; });
  for (auto n : {"x", "y", "jobs"}) {
    ChannelConfig c = open_channel(n);
    c.token_roots = {root.entity_id()};
    if (std::string_view(n) == "jobs") c.queue_group_policy = QueueGroupPolicy::TokenRequired;
    m.register_channel(c);
  }
  m.publisher->channels().channel_guard().token_cache().install(
      token(root, m.publisher->identity().entity_id(), scope::kPublish | scope::kWildcard, 0, 60));
  auto& sub = m.subs[0];
  const auto subject = sub->identity().entity_id();
  const uint64_t pub = m.publisher->node_id();
  auto x_token = token(root, subject, scope::kSubscribe, wire::channel_hash("x"), 60);
  ASSERT_TRUE(m.rt.block_on(subscribe_with_token(sub, pub, name("x"), chain_bytes({x_token}))));
  ASSERT_TRUE(m.rt.block_on(subscribe_with_token(
      sub, pub, name("y"), chain_bytes({token(root, subject, scope::kSubscribe, wire::channel_hash("y"), 60)}))));
  ASSERT_TRUE(m.rt.block_on(subscribe_with_token(
      sub, pub, name("jobs"),
      chain_bytes({token(root, subject, scope::kSubscribe, queue_group_hash("jobs", "workers"), 60)}), true,
      "workers")));
  auto& guard = m.publisher->channels().channel_guard();
  ASSERT_EQ(guard.stored_token_count(), 3u);
  // x's token, valid and verified, stands in y's place.
  guard.store_token_for_testing(sub->node_id(), wire::channel_hash("y"),
                                SubscriberToken{{x_token}, wire::channel_hash("y"), true});

  EXPECT_TRUE(eventually([&] {
    return !guard.is_recorded(sub->node_id(), wire::channel_hash("y")) &&
           m.publisher->channels().roster().subscribers_of(name("y")).empty() && guard.stored_token_count() == 2;
  }, 6s));
  // Several more passes: x and the group member stay.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(guard.stored_token_count(), 2u);
  for (auto n : {"x", "jobs"}) {
    EXPECT_TRUE(guard.is_recorded(sub->node_id(), wire::channel_hash(n))) << n;
    auto report = m.publish(n, n);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->to_json(), R"({"attempted":1,"delivered":1,"errors":[]})") << n;
  }
  EXPECT_EQ(m.publish("y", "late")->attempted, 0u);
  auto got = m.wait_events(sub, 2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"jobs", "x"}));
}

// Registers "vault", a channel whose subscribers need a chain from `root`.
std::optional<ResolvedChannel> register_vault(ChannelGuard& guard, const EntityKeypair& root) {
  ChannelConfig c;
  c.name = name("vault");
  c.token_roots = {root.entity_id()};
  guard.ensure_registry().register_exact(c);
  return guard.registry()->lookup("vault");
}

// At publish time a token channel's subscriber is re-checked against the
// entity id the node knows for it: its stored chain must still hold for that
// entity, whichever session the entity was proven on.
TEST(Channels, PublishTimeTokenCheckUsesTheKnownEntity) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  auto root = EntityKeypair::generate();
  auto member = EntityKeypair::generate();
  auto& guard = node->channels().channel_guard();
  const auto resolved = register_vault(guard, root);
  const uint64_t peer = member.node_id();
  const uint64_t hash = wire::channel_hash("vault");
  auto admit = [&](const PermissionToken& t) {
    wire::SubscribeMsg msg{1, name("vault"), std::nullopt, std::nullopt};
    guard.on_accepted(peer, msg);
    guard.store_token_for_testing(peer, hash, SubscriberToken{{t}, hash, false});
  };
  struct Case {
    const char* what;
    bool bind_entity;
    PermissionToken token;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"no entity known", false, token(root, member.entity_id(), scope::kSubscribe, hash, 60), false},
      {"known entity, no session", true, token(root, member.entity_id(), scope::kSubscribe, hash, 60), true},
      {"chain for another entity", true, token(root, root.entity_id(), scope::kSubscribe, hash, 60), false},
  };
  for (const auto& k : cases) {
    if (k.bind_entity) {
      auto lock = node->sessions().lock_registration();
      if (!node->sessions().peer_entity(peer))
        node->sessions().bind_entity(peer, member.entity_id().bytes, member.origin_hash());
    }
    admit(k.token);
    EXPECT_EQ(guard.is_granted(peer, name("vault"), resolved), k.delivered) << k.what;
    // A refusal drops the record and the chain.
    EXPECT_EQ(guard.is_recorded(peer, hash), k.delivered) << k.what;
  }
  rt.block_on(node->shutdown());
}

// A token that was good at subscribe time and has since run out: the next
// publish leaves the subscriber out and drops it from the record, the roster
// and the stored chains. A chain that holds is checked in full once.
TEST(Channels, APublishDropsASubscriberWhoseTokenRanOut) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  auto root = EntityKeypair::generate();
  auto& guard = node->channels().channel_guard();
  const auto resolved = register_vault(guard, root);
  const uint64_t hash = wire::channel_hash("vault");
  const uint64_t now = identity::unix_now_secs();
  struct Case {
    const char* what;
    uint64_t issued;
    bool delivered;
  };
  const Case cases[] = {{"still valid", now, true}, {"ran out a minute ago", now - 120, false}};
  for (const auto& k : cases) {
    auto member = EntityKeypair::generate();
    const uint64_t peer = member.node_id();
    {
      auto lock = node->sessions().lock_registration();
      node->sessions().bind_entity(peer, member.entity_id().bytes, member.origin_hash());
    }
    guard.on_accepted(peer, wire::SubscribeMsg{1, name("vault"), std::nullopt, std::nullopt});
    node->channels().roster().add(name("vault"), peer, std::nullopt);
    guard.store_token_for_testing(
        peer, hash, SubscriberToken{{token(root, member.entity_id(), scope::kSubscribe, hash, 60, 0, k.issued)}, hash, false});
    EXPECT_EQ(guard.is_granted(peer, name("vault"), resolved), k.delivered) << k.what;
    EXPECT_EQ(guard.is_recorded(peer, hash), k.delivered) << k.what;
    const auto listed = node->channels().roster().subscribers_of(name("vault"));
    EXPECT_EQ(std::find(listed.begin(), listed.end(), peer) != listed.end(), k.delivered) << k.what;
    const auto stored = guard.stored_token(peer, hash);
    EXPECT_EQ(stored.has_value(), k.delivered) << k.what;
    if (stored) {
      EXPECT_TRUE(stored->verified) << k.what;
    }
  }
  rt.block_on(node->shutdown());
}

// A reliable publish that finds its stream's window full of unacknowledged
// packets is refused as backpressured, and each refusal is counted in the
// stream's statistics, as one for want of credit is.
TEST(Channels, AReliablePublishRefusedByAFullWindowCountsABackpressureEvent) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto pub = build(rt, test_config(psk));
  auto sub = build(rt, test_config(psk));
  LossyProxy proxy(loopback(sub), [](uint64_t, std::vector<uint8_t> d) { return std::vector<std::vector<uint8_t>>{std::move(d)}; });
  pair_up(rt, pub, sub, proxy.addr());
  pub->start(rt.runtime());
  sub->start(rt.runtime());
  pub->channels().channel_guard().set_permissive(true);
  ASSERT_TRUE(rt.block_on(membership_request(sub, MembershipRequest{pub->node_id(), name("kept"), true, {}, {}})));
  // The subscriber hears nothing more: nothing the publisher sends is acknowledged.
  proxy.set_plan([](uint64_t, std::vector<uint8_t>) { return std::vector<std::vector<uint8_t>>{}; });
  uint64_t refused = 0;
  for (int i = 0; i < 2000 && refused < 3; ++i) {
    PublishConfig pc;
    pc.channel = name("kept");
    pc.on_failure = OnFailure::Collect;
    pc.reliable = true;
    auto r = rt.block_on(mesh::publish(pub, pc, wire::SharedBytes::copy_of(std::vector<uint8_t>(100, 'k'))));
    ASSERT_TRUE(r);
    if (r->delivered == 0) {
      ASSERT_EQ(r->errors.size(), 1u);
      const std::string text = r->errors[0].error.to_string();
      ASSERT_NE(text.find("backpressured"), std::string::npos) << text;
      ++refused;
    }
  }
  ASSERT_EQ(refused, 3u);
  uint64_t counted = 0;
  pub->sessions().session_of(sub->node_id())->streams().for_each(
      [&](uint64_t, const std::shared_ptr<wire::StreamEntry>& e) { counted += e->backpressure_events.load(); });
  EXPECT_EQ(counted, refused);
  rt.block_on(pub->shutdown());
  rt.block_on(sub->shutdown());
}

// Publishes through a relay that loses a fifth of the publisher's packets:
// a fire-and-forget channel keeps its window (lost packets are settled once
// the subscriber was heard from after them), and a reliable one is
// retransmitted, so every event arrives once and in order.
TEST(Channels, PublishesOutliveALossyLink) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto tuned = test_config(psk);
  tuned.heartbeat_interval = 200ms;
  tuned.session_timeout = 30s;
  auto pub = build(rt, tuned);
  auto sub = build(rt, tuned);
  LossyProxy proxy(loopback(sub), [](uint64_t, std::vector<uint8_t> d) { return std::vector<std::vector<uint8_t>>{std::move(d)}; });
  pair_up(rt, pub, sub, proxy.addr());
  pub->start(rt.runtime());
  sub->start(rt.runtime());
  pub->channels().channel_guard().set_permissive(true);
  for (auto n : {"loose", "kept"})
    ASSERT_TRUE(rt.block_on(membership_request(sub, MembershipRequest{pub->node_id(), name(n), true, {}, {}})));
  proxy.set_plan(lossy_plan(5, LossRates{20, 0, 0}));
  auto publish = [&](std::string_view channel, std::string text, bool reliable) {
    PublishConfig pc;
    pc.channel = name(channel);
    pc.on_failure = OnFailure::Collect;
    pc.reliable = reliable;
    auto r = rt.block_on(mesh::publish(pub, pc, wire::SharedBytes::copy_of(std::span<const uint8_t>(
                                                     reinterpret_cast<const uint8_t*>(text.data()), text.size()))));
    return r && r->delivered == 1;
  };
  // Refused publishes are tried again: each must go out in the end.
  auto publish_until_sent = [&](std::string_view channel, std::string text, bool reliable) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (publish(channel, text, reliable)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(publish_until_sent("loose", std::string(100, 'l'), false)) << i;
  // Once the subscriber was heard from past the grace, every charge is
  // settled: a whole window goes out at once.
  const uint64_t since = wire::cached_unix_nanos();
  auto session = pub->sessions().session_of(sub->node_id());
  ASSERT_TRUE(eventually([&] { return session->last_received.load() > since + kUnconfirmedGraceNs + 100'000'000; },
                         10000ms));
  for (int i = 0; i < 348; ++i) ASSERT_TRUE(publish("loose", std::string(100, 'w'), false)) << i;
  auto drain_all = [&] {
    std::vector<std::string> got;
    for (uint16_t s = 0; s < sub->num_shards(); ++s)
      for (const auto& e : sub->receive().poll_shard(s, 100000).events)
        got.emplace_back(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
    return got;
  };
  std::this_thread::sleep_for(200ms);
  const size_t loose_arrived = drain_all().size();

  constexpr int kKept = 300;
  for (int i = 0; i < kKept; ++i) ASSERT_TRUE(publish_until_sent("kept", "k" + std::to_string(i), true)) << i;
  // A slow relay may still be passing loose events of the window: they are
  // told apart by their filler and counted with the others.
  std::vector<std::string> kept;
  size_t loose_late = 0;
  auto take = [&] {
    for (auto& e : drain_all()) {
      if (e.size() == 100 && (e[0] == 'l' || e[0] == 'w'))
        ++loose_late;
      else
        kept.push_back(std::move(e));
    }
  };
  eventually([&] {
    take();
    return kept.size() >= size_t(kKept);
  }, 20000ms);
  std::this_thread::sleep_for(200ms);
  take();
  // The relay loses a fifth of the 3,348 loose events.
  EXPECT_GT(loose_arrived + loose_late, 2300u);
  EXPECT_LT(loose_arrived + loose_late, 3348u);
  ASSERT_EQ(kept.size(), size_t(kKept));
  for (int i = 0; i < kKept; ++i) EXPECT_EQ(kept[i], "k" + std::to_string(i));
  EXPECT_GT(pub->streams().stream_counters().retransmitted_packets.load(), 0u);
  rt.block_on(sub->shutdown());
  rt.block_on(pub->shutdown());
}

// Every refusal a publisher gives leaves it as its own Ack byte, the
// reason's value plus one (0 for none), whatever the face that asked: a raw
// peer holding the session keys reads the publisher's Acks.
TEST(Channels, EachRefusalReasonIsItsOwnAckByte) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto pub = build(rt, test_config(psk));
  TestPeer peer;
  accept_test_peer(rt, pub, peer, psk);
  pub->start(rt.runtime());
  uint64_t nonce = 100, sequence = 0;
  // The Ack's accepted and reason bytes for one Subscribe.
  auto ask = [&](std::string_view channel, std::optional<std::vector<uint8_t>> chain = std::nullopt,
                 bool subscribe = true) {
    const uint64_t mine = ++nonce;
    const auto bytes =
        subscribe ? wire::encode_membership(wire::SubscribeMsg{mine, name(channel), std::move(chain), std::nullopt})
                  : wire::encode_membership(wire::UnsubscribeMsg{mine, name(channel)});
    peer.socket().send_to(peer.packet(kMembership, kMembership, sequence++, {bytes}), loopback(pub));
    while (auto msg = peer.next_message(kMembership, 3000ms)) {
      const auto raw = (*msg)[0];
      auto decoded = wire::decode_membership(raw.span());
      if (!decoded || !*decoded) continue;
      auto* ack = std::get_if<wire::AckMsg>(&**decoded);
      if (ack == nullptr || ack->nonce != mine) continue;
      EXPECT_EQ(raw.size(), 11u);
      return std::pair<int, int>{raw.data()[9], raw.data()[10]};
    }
    ADD_FAILURE() << "no Ack for " << channel;
    return std::pair<int, int>{-1, -1};
  };
  using Bytes = std::pair<int, int>;
  // No registry: strict.
  EXPECT_EQ(ask("news"), (Bytes{0, 1}));
  ChannelConfig open;
  open.name = name("c-");
  pub->channels().channel_guard().ensure_registry().register_prefix("c-", open);
  auto root = EntityKeypair::generate();
  ChannelConfig vault = open_channel("vault");
  vault.token_roots = {root.entity_id()};
  pub->channels().channel_guard().ensure_registry().register_exact(vault);
  EXPECT_EQ(ask("other"), (Bytes{0, 2}));
  // A decodable chain from a peer whose identity is not proven.
  const auto chain = chain_bytes({token(root, EntityKeypair::generate().entity_id(), scope::kSubscribe,
                                        wire::channel_hash("vault"), 60)});
  EXPECT_EQ(ask("vault", chain), (Bytes{0, 5}));
  EXPECT_EQ(ask("vault"), (Bytes{0, 1}));
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(ask("c-" + std::to_string(i)), (Bytes{1, 0})) << i;
  EXPECT_EQ(ask("c-1024"), (Bytes{0, 4}));
  EXPECT_EQ(ask("c-1023", std::nullopt, false), (Bytes{1, 0}));
  // The accepts cleared the failures; sixteen more block the peer.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(ask("other"), (Bytes{0, 2})) << i;
  EXPECT_EQ(ask("other"), (Bytes{0, 3}));
  EXPECT_EQ(ask("c-0"), (Bytes{0, 3}));
  rt.block_on(pub->shutdown());
}

// The publisher's first Ack is lost on the way back: the subscriber sends
// the same request again and the publisher, which remembers only its
// refusals, accepts it again; the subscriber is on the roster once and gets
// what is published.
TEST(Channels, ASubscribeWhoseAckWasLostSucceedsOnTheRetry) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto config = test_config(psk);
  config.membership_timeout = 900ms;  // three waits of 300 ms
  auto pub = build(rt, config);
  auto sub = build(rt, config);
  // The publisher's only membership packets to the subscriber are its Acks.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<int>>(0);
  LossyProxy proxy(loopback(sub), [armed, dropped](uint64_t, std::vector<uint8_t> d) {
    std::vector<std::vector<uint8_t>> out;
    const bool ack = d.size() >= wire::kHeaderLen && wire::PacketHeader::read(d.data()).subprotocol == kMembership;
    if (ack && armed->exchange(false))
      dropped->fetch_add(1);
    else
      out.push_back(std::move(d));
    return out;
  });
  pair_up(rt, pub, sub, proxy.addr());
  pub->start(rt.runtime());
  sub->start(rt.runtime());
  pub->channels().channel_guard().set_permissive(true);
  armed->store(true);
  const auto began = std::chrono::steady_clock::now();
  auto r = rt.block_on(membership_request(sub, MembershipRequest{pub->node_id(), name("news"), true, {}, {}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(dropped->load(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);  // answered only on the second send
  EXPECT_EQ(pub->channels().roster().subscribers_of(name("news")), std::vector<uint64_t>{sub->node_id()});
  PublishConfig pc;
  pc.channel = name("news");
  auto report = rt.block_on(mesh::publish(pub, pc, wire::SharedBytes::copy_of(std::span<const uint8_t>(
                                                       reinterpret_cast<const uint8_t*>("hi"), 2))));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->to_json(), R"({"attempted":1,"delivered":1,"errors":[]})");
  rt.block_on(sub->shutdown());
  rt.block_on(pub->shutdown());
}

TEST(Channels, SilentPublisherTimesOutAfterThreeRequests) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  TestPeer publisher(0xABCDEF0123ULL);
  accept_test_peer(rt, node, publisher, psk);
  node->start(rt.runtime());
  auto waiting = rt.spawn(membership_request(node, MembershipRequest{publisher.node_id(), name("x"), true, {}, {}}));
  std::vector<std::chrono::steady_clock::time_point> seen;
  std::set<uint64_t> nonces;
  while (auto msg = publisher.next_message(kMembership, 3000ms)) {
    seen.push_back(std::chrono::steady_clock::now());
    auto decoded = wire::decode_membership((*msg)[0].span());
    ASSERT_TRUE(decoded && *decoded);
    nonces.insert(std::get<wire::SubscribeMsg>(**decoded).nonce);
  }
  auto r = waiting.get();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(nonces.size(), 1u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: membership ack timeout (5s, 3 attempts) for channel x");
  rt.block_on(node->shutdown());
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

TEST(Channels, AFailedRandomSourceFailsTheSubscribeAndNotTheProcess) {
  ChannelMesh m(1);
  m.publisher->channels().channel_guard().set_permissive(true);
  random::testing::fail_next_fill();
  auto r = m.subscribe(0, "news");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "connection error: membership nonce generation failed: Input/output error (os error 5)");
  // The next subscribe draws its nonce as usual.
  EXPECT_TRUE(m.subscribe(0, "news"));
}

}  // namespace
}  // namespace orv::mesh
