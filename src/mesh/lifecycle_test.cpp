// A node's life: start once, shutdown and its bounded waits, races between
// the two, a receive loop that survives receive errors, heartbeats that keep
// peers alive, and the failure, event hook and eviction of a peer that falls
// silent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <thread>

#include "common/clock.h"
#include "mesh/discovery/announce.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/session/peer_send.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;

// Whether a fresh socket can take `addr`: the node that held it let it go.
bool can_bind(const SocketAddr& addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  socklen_t len = addr.to_sockaddr(ss);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

TEST(MeshLifecycle, StartOnceShutdownTwiceAndNeverRevive) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  EXPECT_EQ(node->start(rt.runtime()), StartOutcome::Started);
  EXPECT_EQ(node->start(rt.runtime()), StartOutcome::AlreadyStarted);
  // Receive, heartbeat, GC, channel upkeep, sequence sweep, stream acks,
  // stream retransmits, direct upgrade, re-announce, liveness (re-announce
  // on trigger), router.
  EXPECT_EQ(node->background_task_count(), 11u);
  EXPECT_TRUE(node->router_running());
  rt.block_on(node->shutdown());
  EXPECT_TRUE(node->is_shut_down());
  EXPECT_EQ(node->background_task_count(), 0u);
  EXPECT_FALSE(node->router_running());
  const auto t0 = std::chrono::steady_clock::now();
  rt.block_on(node->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  // A node shut down before it ever started stays stopped.
  auto fresh = build(rt, test_config(random_psk()));
  rt.block_on(fresh->shutdown());
  EXPECT_EQ(fresh->start(rt.runtime()), StartOutcome::ShutDown);
  EXPECT_EQ(fresh->background_task_count(), 0u);
  EXPECT_FALSE(fresh->router_running());
  // Its connect still runs and fails as any unanswered connect does.
  auto r = rt.block_on(fresh->handshakes().connect(*SocketAddr::parse("127.0.0.1:9"), fresh->static_public_key(), 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdapterError::Kind::Connection);
}

TEST(MeshLifecycle, TasksIgnoringShutdownAreAbortedThenLeft) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  // Shared with the tasks, which may still run after this body has ended.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stubborn_ended = std::make_shared<std::atomic<bool>>(false);
  // Waits on timers but never looks at the shutdown signals: the abort
  // after 2 s ends it.
  node->add_background_task_for_testing(
      [](std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
        struct Mark {
          std::shared_ptr<std::atomic<bool>> e;
          ~Mark() { e->store(true); }
        } mark{ended};
        for (;;) co_await sleep_for(10ms);
      }(stubborn_ended),
      rt.runtime());
  auto t0 = std::chrono::steady_clock::now();
  rt.block_on(node->shutdown());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_TRUE(stubborn_ended->load());

  // Never suspends at all: shutdown gives up after 2 s + 2 s.
  auto other = build(rt, test_config(random_psk()));
  other->add_background_task_for_testing(
      [](std::shared_ptr<std::atomic<bool>> go) -> asio::awaitable<void> {
        while (!go->load()) std::this_thread::sleep_for(1ms);
        co_return;
      }(release),
      rt.runtime());
  t0 = std::chrono::steady_clock::now();
  rt.block_on(other->shutdown());
  took = std::chrono::steady_clock::now() - t0;
  *release = true;
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 6000ms);
}

TEST(MeshLifecycle, StartAndShutdownRaces) {
  TestRuntime rt;
  const auto psk = random_psk();
  const int rounds = 1000;
  int started = 0;
  for (int i = 0; i < rounds; ++i) {
    auto node = build(rt, test_config(psk));
    std::atomic<int> go{0};
    StartOutcome outcome{};
    std::thread a([&] {
      ++go;
      while (go < 2) {
      }
      outcome = node->start(rt.runtime());
    });
    std::thread b([&] {
      ++go;
      while (go < 2) {
      }
      rt.block_on(node->shutdown());
    });
    a.join();
    b.join();
    // Whatever the order, nothing runs once both returned... except a set
    // spawned after the shutdown took the list, which must not exist.
    if (outcome == StartOutcome::Started) ++started;
    ASSERT_TRUE(node->is_shut_down());
    EXPECT_TRUE(eventually([&] { return node->background_task_count() == 0; }, 5000ms)) << i;
    if (outcome == StartOutcome::Started) {
      // The started set was taken and stopped by the shutdown.
      rt.block_on(node->shutdown());
    }
    EXPECT_FALSE(node->router_running()) << i;
  }
  SUCCEED() << started << " of " << rounds << " starts won";
}

TEST(MeshLifecycle, ReceiveErrorsLeaveTheLoopUp) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  node->start(rt.runtime());
  // The loop meets the error at its next pass, after the datagram it waits for.
  node->receive().inject_receive_error_for_testing(std::make_error_code(std::errc::connection_reset));
  peer.socket().send_to(peer.packet(kStreamData, 0, 0, {bytes_of("before")}), loopback(node));
  ASSERT_TRUE(eventually([&] { return node->counters().receive_errors.load() == 1; }));
  peer.socket().send_to(peer.packet(kStreamData, 0, 1, {bytes_of("still here")}), loopback(node));
  EXPECT_TRUE(eventually([&] { return node->receive().shard_queues().queued(0) == 2; }));
  rt.block_on(node->shutdown());
}

// Two started nodes with a session, heartbeating every 30 ms and timing a
// silent peer out after 150 ms.
std::pair<std::shared_ptr<MeshNode>, std::shared_ptr<MeshNode>> paired_on_fast_heartbeats(TestRuntime& rt) {
  auto c = test_config(random_psk());
  c.session_timeout = 150ms;
  c.heartbeat_interval = 30ms;
  auto a = build(rt, c);
  auto b = build(rt, c);
  pair_up(rt, a, b);
  a->start(rt.runtime());
  b->start(rt.runtime());
  return {a, b};
}

TEST(MeshLifecycle, HeartbeatsKeepPeersAliveThenFailureAndEviction) {
  TestRuntime rt;
  auto [a, b] = paired_on_fast_heartbeats(rt);
  // Five session timeouts on heartbeats alone.
  std::this_thread::sleep_for(750ms);
  EXPECT_EQ(a->sessions().liveness().failures(), 0u);
  EXPECT_EQ(b->sessions().liveness().failures(), 0u);
  EXPECT_GT(a->counters().heartbeats_received.load(), 5u);
  ASSERT_TRUE(a->sessions().routes().best(b->node_id()));
  // a has asked whether b takes ack ranges; the answer is cached.
  (void)a->streams().peer_supports_ack_ranges(*a->sessions().session_id_of(b->node_id()));
  EXPECT_TRUE(a->streams().ack_range_answer_cached(b->node_id()));
  // b goes away without a word.
  rt.block_on(b->shutdown());
  ASSERT_TRUE(eventually([&] { return a->sessions().liveness().failures() == 1; }, 5000ms));
  // Silence is counted from the last packet a heard, which may be well
  // before b's shutdown returned on a busy machine.
  const auto entry = a->sessions().liveness().lookup(b->node_id());
  ASSERT_TRUE(entry);
  const auto silent = [&] { return std::chrono::nanoseconds(monotonic_now_ns() - entry->last_heard); };
  EXPECT_GE(silent(), 3 * 150ms - 100ms);
  // The event hook withdraws the route (it may still be running when the
  // failure is counted); the session stays until eviction.
  EXPECT_TRUE(eventually([&] { return !a->sessions().routes().best(b->node_id()); }, 5000ms));
  EXPECT_EQ(a->sessions().peer_count(), 1u);
  ASSERT_TRUE(eventually([&] { return a->sessions().peer_count() == 0; }, 15000ms));
  EXPECT_GE(silent(), 30 * 150ms - 200ms);
  EXPECT_EQ(a->sessions().liveness().failures(), 1u);
  // The count follows the removal.
  EXPECT_TRUE(eventually([&] { return a->counters().evictions.load() == 1; }, 5000ms));
  // Eviction forgets the cached answer with the peer.
  EXPECT_FALSE(a->streams().ack_range_answer_cached(b->node_id()));
  EXPECT_FALSE(a->sessions().session_id_of(b->node_id()));
  EXPECT_FALSE(a->sessions().liveness().lookup(b->node_id()));
  rt.block_on(a->shutdown());
}

// A failure reported for a session the peer no longer has (it reconnected
// before the report came) leaves the routes through the peer alone; one
// for its current session withdraws them.
TEST(MeshLifecycle, OnlyAFailureOfThePeersCurrentSessionWithdrawsItsRoutes) {
  for (const bool current : {true, false}) {
    SCOPED_TRACE(current ? "current session" : "older session");
    // A round whose failure was counted before the route went in shows
    // nothing (the hook may have run first); a loaded machine gets another.
    bool shown = false;
    for (int round = 0; round < 5 && !shown; ++round) {
      TestRuntime rt;
      auto [a, b] = paired_on_fast_heartbeats(rt);
      const uint64_t peer = b->node_id();
      ASSERT_TRUE(a->discovery().proximity().edge(node_key(a->node_id()), node_key(peer)));
      rt.block_on(b->shutdown());
      const auto session = a->sessions().session_id_of(peer);
      const auto endpoint = a->sessions().endpoint_of(peer);
      ASSERT_TRUE(session && endpoint);
      // The silence the failure is reported for, heard last under this id.
      a->sessions().liveness().record_heard(peer, *endpoint, current ? *session : *session + 1000);
      // A route through the peer still fresh when the failure comes (the
      // peer's own route ages out with its silence).
      constexpr uint64_t kBeyond = 0xbe70d;
      ASSERT_TRUE(eventually(
          [&] { return a->sessions().liveness().lookup(peer)->state != LivenessState::Alive; }, 5000ms));
      a->sessions().routes().add_route(kBeyond, *endpoint);
      // The count comes before the hook, so none yet means the hook runs
      // after the route is in.
      shown = a->sessions().liveness().failures() == 0;
      ASSERT_TRUE(eventually([&] { return a->sessions().liveness().failures() == 1; }, 5000ms));
      // The failure hook's last step drops this node's own link to the peer.
      ASSERT_TRUE(eventually(
          [&] { return !a->discovery().proximity().edge(node_key(a->node_id()), node_key(peer)); }, 5000ms));
      if (shown) {
        EXPECT_EQ(a->sessions().routes().withdrawals(), current ? 1u : 0u);
        EXPECT_EQ(a->sessions().routes().best(kBeyond).has_value(), !current);
      }
      rt.block_on(a->shutdown());
    }
    EXPECT_TRUE(shown) << "every round's failure came before its route";
  }
}

TEST(MeshLifecycle, ShutdownClosesSessionsAndReleaseEndsTheLoops) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));
  pair_up(rt, a, b);
  a->start(rt.runtime());
  auto stream = a->streams().open_stream(b->node_id(), 9, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
  ASSERT_TRUE(stream);
  rt.block_on(a->shutdown());
  // The sessions stay listed and the socket open: the sends, the stream
  // opens, a publish and an announcement still give the node's own answers.
  EXPECT_FALSE(a->sessions().session_of(b->node_id())->active.load());
  auto sent = rt.block_on(a->sessions().send_to_peer(b->node_id(), kStreamData, wire::SharedBytes::copy_of("x")));
  EXPECT_TRUE(sent);
  auto on_stream = rt.block_on(a->streams().send_on_stream(*stream, {wire::SharedBytes::copy_of("x")}));
  EXPECT_TRUE(on_stream);
  EXPECT_TRUE(a->streams().open_stream(b->node_id(), 10, {}));
  PublishConfig feed;
  feed.channel = wire::ChannelName(std::string_view("feed"));
  auto published = rt.block_on(publish(a, feed, wire::SharedBytes::copy_of("x")));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->attempted, 0u);
  auto announced = rt.block_on(a->discovery().announcements().announce_capabilities(behavior::CapabilitySet{}));
  EXPECT_TRUE(announced);
  // A started node released without shutdown: its loops end and its
  // sockets close.
  b->start(rt.runtime());
  const SocketAddr addr = loopback(b);
  std::weak_ptr<MeshNode> weak = b;
  b.reset();
  // A loop in the middle of a pass holds the node until the pass ends.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 5000ms));
  EXPECT_TRUE(eventually([&] { return can_bind(addr); }));
  rt.block_on(a->shutdown());
}

TEST(MeshLifecycle, ReleaseWithoutShutdownEndsTheSendQueueAndFreesTheSocket) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));
  pair_up(rt, a, b);
  const uint64_t to = b->node_id();
  // The queue's sender is made by its first send and then waits for more.
  const bool queued = rt.block_on([](std::shared_ptr<MeshNode> n, uint64_t peer) -> asio::awaitable<bool> {
    co_return queue_peer_send(*n, peer, 5, kStreamData, wire::SharedBytes::copy_of("x"));
  }(a, to));
  ASSERT_TRUE(queued);
  ASSERT_TRUE(eventually([&] { return a->channels().send_queue().tally()->delivered.load() == 1; }));
  const SocketAddr addr = loopback(a);
  std::weak_ptr<wire::Transport> transport = a->transport();
  std::weak_ptr<MeshNode> weak = a;
  a.reset();
  ASSERT_TRUE(eventually([&] { return weak.expired(); }, 5000ms));
  // A sender left waiting on its queue would hold the transport, and with
  // it the node's port, for the life of the process.
  EXPECT_TRUE(eventually([&] { return transport.expired(); }, 5000ms));
  EXPECT_TRUE(eventually([&] { return can_bind(addr); }));
  rt.block_on(b->shutdown());
}

TEST(MeshLifecycle, ShutdownCountsQueuedSendsAndTheOneInProgressAsDropped) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  const SocketAddr relay = *SocketAddr::parse("127.0.0.1:9");
  auto tunnel = std::make_shared<StalledTunnel>();
  node->transport()->relay_tunnels().insert(relay, tunnel);
  // The first send waits in the tunnel; the other two wait behind it.
  const bool queued = rt.block_on([](std::shared_ptr<MeshNode> n, PeerEndpoint to) -> asio::awaitable<bool> {
    bool all = true;
    for (int i = 0; i < 3; ++i)
      all = n->channels().send_queue().enqueue(n->transport(),
                                               wire::SendJob{to, wire::SharedBytes::copy_of("x"), std::nullopt}) &&
            all;
    co_return all;
  }(node, PeerEndpoint::via_relay(relay, 7)));
  ASSERT_TRUE(queued);
  ASSERT_TRUE(eventually([&] { return tunnel->waiting.load() == 1; }));
  rt.block_on(node->shutdown());
  const auto tally = node->channels().send_queue().tally();
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->dropped.load(), 3u);
  EXPECT_EQ(tally->delivered.load() + tally->failed.load(), 0u);
  EXPECT_TRUE(tally->finished.load());
  EXPECT_TRUE(tally->stopped.load());
  // A second shutdown finds the worker stopped and counts nothing again.
  rt.block_on(node->shutdown());
  EXPECT_EQ(tally->dropped.load(), 3u);
}

}  // namespace
}  // namespace orv::mesh
