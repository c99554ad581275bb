// The RPC host's sends on the node's reliable streams: a send refused for
// want of window or credit waits for what frees it (the acknowledgement,
// the next session, its caller's cancel, the node's shutdown), and only for
// that: it does not try again on a timer in between.
#include <gtest/gtest.h>

#include <future>

#include "common/async.h"
#include "common/le.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/discovery/announce.h"
#include "mesh/rpc/mesh_rpc_host.h"
#include "mesh/test_support.h"
#include "rpc/frame.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr uint64_t kChannel = 0x5eed'0000'0000'0042;

// An RPC event of the largest size a stream takes, on `kChannel`.
std::vector<uint8_t> rpc_event() {
  std::vector<uint8_t> e(kMaxStreamEvent, 0x5a);
  le::put64(e.data() + rpc::kFrameHeaderLen, kChannel);
  return e;
}

// `a` sends, `b` has not started: nothing is acknowledged until it does.
struct HostPair {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> a = build(rt, test_config(psk));
  std::shared_ptr<MeshNode> b = build(rt, test_config(psk));
  std::shared_ptr<MeshRpcHost> host;
  HostPair() {
    pair_up(rt, a, b);
    a->start(rt.runtime());
    host = a->rpc().rpc_host();
  }
  ~HostPair() {
    rt.block_on(a->shutdown());
    rt.block_on(b->shutdown());
  }
  using Sent = Result<rpc::SendOutcome, rpc::RpcError>;
  Sent send(std::optional<uint64_t> session = std::nullopt) {
    return rt.block_on(host->send_event(b->node_id(), session, rpc_event()));
  }
  std::future<Sent> spawn_send(std::optional<uint64_t> session = std::nullopt) {
    return rt.spawn([](std::shared_ptr<MeshRpcHost> h, uint64_t to, std::optional<uint64_t> s) -> asio::awaitable<Sent> {
      co_return co_await h->send_event(to, s, rpc_event());
    }(host, b->node_id(), session));
  }
  // Sends until the stream's credit is spent.
  void fill() {
    for (int i = 0; i < 8; ++i) {
      auto sent = send();
      ASSERT_TRUE(sent && *sent == rpc::SendOutcome::Sent) << i;
    }
    if (gave_up()) return;
    ASSERT_LT(stats().tx_credit_remaining, kMaxStreamEvent + 4 + kCreditOverhead);
  }
  // Whether `a` has given up packets that the silent `b` never
  // acknowledged, which frees their credit. That takes seconds of retries; a
  // run slow enough to outlast them leaves these tests nothing to look at.
  bool gave_up() {
    auto session = a->sessions().session_of(b->node_id());
    auto e = session ? session->streams().get(publish_stream_id(kChannel)) : nullptr;
    return e && e->bytes_written_off.load() != 0;
  }
  StreamStats stats() { return *a->streams().stream_stats(b->node_id(), publish_stream_id(kChannel)); }
};

constexpr const char* kGaveUp = "the run outlasted the retries to the silent peer";

TEST(MeshRpcHost, ASendRefusedForRoomWaitsForTheAcknowledgementThatOpensIt) {
  HostPair p;
  p.fill();
  if (HasFatalFailure()) return;
  if (p.gave_up()) GTEST_SKIP() << kGaveUp;
  const uint64_t refused_before = p.stats().backpressure_events;
  auto waiting = p.spawn_send();
  // Long enough for a timed retry to have come round many times.
  const auto early = waiting.wait_for(500ms);
  if (p.gave_up()) GTEST_SKIP() << kGaveUp;
  EXPECT_EQ(early, std::future_status::timeout);
  EXPECT_EQ(p.stats().backpressure_events, refused_before + 1);  // tried once, then waited
  p.b->start(p.rt.runtime());  // its acknowledgements give the credit back
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto sent = waiting.get();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, rpc::SendOutcome::Sent);
}

TEST(MeshRpcHost, AWaitForRoomEndsWithItsCallersCancel) {
  HostPair p;
  p.fill();
  if (HasFatalFailure()) return;
  if (p.gave_up()) GTEST_SKIP() << kGaveUp;
  auto timed = p.rt.spawn([](std::shared_ptr<MeshRpcHost> h, uint64_t to) -> asio::awaitable<bool> {
    auto r = co_await with_timeout(h->send_event(to, std::nullopt, rpc_event()), 200ms);
    co_return !r.has_value();
  }(p.host, p.b->node_id()));
  ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
  const bool timed_out = timed.get();
  if (p.gave_up()) GTEST_SKIP() << kGaveUp;
  EXPECT_TRUE(timed_out);
  // The cancelled wait took nothing: once room comes, a send goes through.
  p.b->start(p.rt.runtime());
  auto sent = p.spawn_send();
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
}

TEST(MeshRpcHost, AWaitForRoomEndsWhenTheNodeShutsDown) {
  HostPair p;
  p.fill();
  if (HasFatalFailure()) return;
  if (p.gave_up()) GTEST_SKIP() << kGaveUp;
  auto waiting = p.spawn_send();
  const auto early = waiting.wait_for(100ms);
  if (p.gave_up()) GTEST_SKIP() << kGaveUp;
  EXPECT_EQ(early, std::future_status::timeout);
  p.rt.block_on(p.a->shutdown());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto sent = waiting.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, rpc::RpcErrorKind::Transport);
  EXPECT_EQ(sent.error().detail, "runtime is shutting down");
}

TEST(MeshRpcHost, AReplyBoundToItsSessionFindsItRetiredOnceTheNodeShutsDown) {
  HostPair p;
  const auto session = p.a->sessions().session_id_of(p.b->node_id());
  ASSERT_TRUE(session);
  p.rt.block_on(p.a->shutdown());
  auto sent = p.send(*session);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, rpc::RpcErrorKind::Transport);
  EXPECT_EQ(sent.error().detail, "RPC response session retired");
}

TEST(MeshRpcHost, AWaitForRoomOnARetiredSessionEndsOrMovesToTheNext) {
  HostPair p;
  p.fill();
  if (HasFatalFailure()) return;
  if (p.gave_up()) GTEST_SKIP() << kGaveUp;
  const uint64_t first = *p.a->sessions().session_id_of(p.b->node_id());
  auto pinned = p.spawn_send(first);
  auto any = p.spawn_send();
  const auto pinned_early = pinned.wait_for(100ms);
  const auto any_early = any.wait_for(0ms);
  if (p.gave_up()) GTEST_SKIP() << kGaveUp;
  EXPECT_EQ(pinned_early, std::future_status::timeout);
  EXPECT_EQ(any_early, std::future_status::timeout);
  pair_up(p.rt, p.a, p.b);  // a new session replaces the first
  ASSERT_NE(*p.a->sessions().session_id_of(p.b->node_id()), first);
  ASSERT_EQ(pinned.wait_for(10s), std::future_status::ready);
  auto retired = pinned.get();
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().kind, rpc::RpcErrorKind::Transport);
  EXPECT_EQ(retired.error().detail, rpc::kSessionRetired);
  // The other send goes out on the new session, whose stream has its credit.
  ASSERT_EQ(any.wait_for(10s), std::future_status::ready);
  auto moved = any.get();
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, rpc::SendOutcome::Sent);
}

// A run handed over whole: larger than the stream's credit, it goes out in
// order as the acknowledgements free room, to a peer and to the node itself.
TEST(MeshRpcHost, ARunOfEventsArrivesWholeAndInOrder) {
  HostPair p;
  p.b->start(p.rt.runtime());
  constexpr size_t kRun = 20;  // past the 8 the credit takes at once
  std::vector<wire::SharedBytes> run;
  for (size_t i = 0; i < kRun; ++i) {
    std::vector<uint8_t> e = rpc_event();
    e[0] = uint8_t(i);
    run.push_back(rpc::shared_event(e));
  }
  for (const auto& [sender, receiver] : {std::pair{p.a, p.b}, std::pair{p.a, p.a}}) {
    std::mutex mu;
    std::vector<uint8_t> firsts;
    auto added = receiver->channels().service_registrations().add(kChannel, std::make_shared<const ChannelHandler>(
                                                                [&](const ChannelDelivery& d) {
                                                                  std::lock_guard lock(mu);
                                                                  for (const auto& e : d.events)
                                                                    firsts.push_back(e[0]);
                                                                }));
    ASSERT_TRUE(added.added);
    auto sent = p.rt.block_on(sender->rpc().rpc_host()->send_events(receiver->node_id(), std::nullopt, run));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, rpc::SendOutcome::Sent);
    std::vector<uint8_t> expected(kRun);
    for (size_t i = 0; i < kRun; ++i) expected[i] = uint8_t(i);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return firsts.size() >= kRun;
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(firsts, expected);
    receiver->channels().service_registrations().remove(kChannel, added.owner);
  }
}

std::optional<behavior::CapabilityAnnouncement> next_announcement(TestPeer& peer,
                                                                 std::chrono::milliseconds wait = 3000ms) {
  auto m = peer.next_message(kAnnouncement, wait);
  if (!m || m->empty()) return std::nullopt;
  auto bytes = (*m)[0].span();
  auto a = behavior::CapabilityAnnouncement::parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!a) return std::nullopt;
  return *a;
}

// What the reply subscription asks for after a refusal: a fresh signed
// announcement, forced past the broadcast pacing, so it goes at once to
// every peer, the refusing target among them; also from a node that had
// never announced, and again inside the minimum interval.
TEST(MeshRpcHost, AnAnnouncementForARefusingTargetIsFreshForcedAndReachesEveryPeer) {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  auto config = test_config(psk);
  config.announce_min_interval = 60s;
  auto node = build(rt, config);
  TestPeer target, other;
  accept_test_peer(rt, node, target, psk);
  accept_test_peer(rt, node, other, psk);
  node->start(rt.runtime());
  EXPECT_FALSE(next_announcement(target, 600ms));  // nothing announced yet
  auto& svc = node->discovery().announcements();
  auto host = node->rpc().rpc_host();
  uint64_t last = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(rt.block_on(host->announce_to(target.node_id(), 300s)));
    for (auto* peer : {&target, &other}) {
      auto got = next_announcement(*peer, 1000ms);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->node_id, node->node_id());
      EXPECT_TRUE(got->verify());
      EXPECT_GT(got->version, last);
      EXPECT_EQ(got->version, svc.version());
      EXPECT_EQ(got->ttl_secs, 300u);
    }
    last = svc.version();
  }
  rt.block_on(node->shutdown());
}

}  // namespace
}  // namespace orv::mesh
