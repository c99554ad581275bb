/*
 * Drives ReplySubscriptions and ReannounceLimiter against a scripted transport and a manual clock.
 * A test queues the target's answers in script, subscribes through the fixture, and then compares
 * the counts of exchanges, announcements, handlers and recorded waits. An empty script accepts
 * every subscribe, so tests only list the refusals they need and the acceptance that follows them.
 * The counters run on through a whole test, so later expectations include earlier calls.
 */
#include "rpc/reply_subscriptions.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/test_runtime.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;

// Stands in for the mesh node. One mutex guards all of its state within the methods, while the
// tests read and set the fields directly between blocking calls.
class ScriptedTransport final : public SubscriptionTransport {
 public:
  uint64_t session_epoch(uint64_t target) const override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = epochs.find(target);
    // A target without an entry has epoch 0, so tests need to set an epoch only when a session is
    // to change.
    return it == epochs.end() ? 0 : it->second;
  }
  asio::awaitable<Result<void, SubscribeFailure>> subscribe_reply_channel(uint64_t target,
                                                                          const wire::ChannelName&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++exchanges;
    // The bump falls between the two epoch reads that subscribe makes around the exchange, which
    // imitates a reconnect in flight.
    if (bump_epoch_on_subscribe) epochs[target]++;
    if (script.empty()) co_return Result<void, SubscribeFailure>{};
    auto next = script.front();
    script.pop_front();
    if (!next) co_return Result<void, SubscribeFailure>{};
    co_return fail(*next);
  }
  asio::awaitable<bool> announce_to(uint64_t, std::chrono::seconds) override {
    std::lock_guard<std::mutex> lock(mu);
    ++announcements;
    co_return announce_ok;
  }
  void ensure_reply_handler(const wire::ChannelName&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++handlers;
  }

  mutable std::mutex mu;
  std::map<uint64_t, uint64_t> epochs;
  std::deque<std::optional<SubscribeFailure>> script;  // nothing = accepted
  bool bump_epoch_on_subscribe = false;
  bool announce_ok = true;
  int exchanges = 0, announcements = 0, handlers = 0;
};

// The flag alone decides whether subscribe retries; the text only ends up in the error message.
const SubscribeFailure kUnauthorized{true, "connection error: membership request rejected: Some(Unauthorized)"};
const SubscribeFailure kUnknown{false, "connection error: membership request rejected: Some(UnknownChannel)"};

// Runs each subscribe to its end on a test runtime. The sleep hook notes the requested wait and
// returns at once, so retries cost no real time. The hook keeps a pointer to the fixture, which
// therefore must stay where it was built.
struct SubscriptionFixture {
  testing::TestRuntime rt{1};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ReannounceLimiter> limiter = std::make_shared<ReannounceLimiter>(clock);
  std::vector<std::chrono::nanoseconds> sleeps;
  std::unique_ptr<ReplySubscriptions> subs;
  wire::ChannelName reply{"echo.replies.0000000000000001"};

  explicit SubscriptionFixture(size_t capacity = 1024) {
    ReplySubscriptionsConfig c;
    c.capacity = capacity;
    c.sleep = [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      sleeps.push_back(d);
      co_return;
    };
    subs = std::make_unique<ReplySubscriptions>(transport, limiter, c);
  }
  Result<void, RpcError> subscribe(uint64_t target, std::string service = "echo") {
    return rt.block_on(subs->subscribe(target, service, reply));
  }
};

// A target that failed loses its subscriptions, but a target announced to
// once stays in the re-announcement set: its refusals after a reconnect
// are retried without a second announcement.
TEST(RpcReplySubscriptions, AFailedTargetIsSubscribedAgainButNotAnnouncedToAgain) {
  SubscriptionFixture f;
  f.transport->script = {kUnauthorized, std::nullopt};
  ASSERT_TRUE(f.subscribe(7));
  EXPECT_EQ(f.transport->announcements, 1);
  EXPECT_EQ(f.subs->forget_target(7), 1u);
  EXPECT_FALSE(f.subs->contains(7, "echo"));
  f.transport->script = {kUnauthorized, std::nullopt};
  ASSERT_TRUE(f.subscribe(7));
  // Two exchanges for each subscribe: one refusal and one acceptance.
  EXPECT_EQ(f.transport->exchanges, 4);
  EXPECT_EQ(f.transport->announcements, 1);
}

TEST(RpcReplySubscriptions, UnauthorizedIsRetriedAfterAnAnnouncement) {
  SubscriptionFixture f;
  // The first refusal brings the announcement and an 8 ms wait. The second finds target 7 already
  // in the limiter, so only the 16 ms wait precedes the third attempt, which is accepted.
  f.transport->script = {kUnauthorized, kUnauthorized, std::nullopt};
  ASSERT_TRUE(f.subscribe(7));
  EXPECT_EQ(f.transport->exchanges, 3);
  EXPECT_EQ(f.transport->announcements, 1);  // the target stays in the limiter after a good announcement
  EXPECT_EQ(f.sleeps, (std::vector<std::chrono::nanoseconds>{8ms, 16ms}));
  EXPECT_EQ(f.transport->handlers, 1);
  ASSERT_TRUE(f.subscribe(7));
  EXPECT_EQ(f.transport->exchanges, 3);  // remembered: no exchange
}

TEST(RpcReplySubscriptions, OtherRefusalsAreNotRetried) {
  SubscriptionFixture f;
  f.transport->script = {kUnknown};
  auto r = f.subscribe(0xab);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::NoRoute);
  EXPECT_EQ(r.error().message,
            "no route to target 0xab: reply-channel subscribe rejected by 0xab (connection error: membership request "
            "rejected: Some(UnknownChannel)). The reply channel is bound to this node's announced identity; if this "
            "persists, the target has not pinned our EntityId (no signature-verified direct capability announcement "
            "has been received from us).");
  EXPECT_EQ(f.transport->exchanges, 1);
  // A failed subscribe must not be remembered, or the next call would skip the exchange.
  EXPECT_EQ(f.subs->size(), 0u);

  f.transport->script = {kUnauthorized, kUnauthorized, kUnauthorized};
  EXPECT_FALSE(f.subscribe(0xac));
  // One exchange from the first target plus three for this one. The third refusal ends the loop,
  // hence two waits and not three.
  EXPECT_EQ(f.transport->exchanges, 4);
  EXPECT_EQ(f.sleeps.size(), 2u);
}

TEST(RpcReplySubscriptions, ReconnectedTargetIsSubscribedAgain) {
  SubscriptionFixture f;
  ASSERT_TRUE(f.subscribe(7));
  // The entry was recorded under epoch 0, so it no longer matches.
  f.transport->epochs[7] = 1;  // the target's session was replaced
  // Looking does not remove the entry; the next subscribe finds it stale
  // and makes the subscription again.
  EXPECT_TRUE(f.subs->contains(7, "echo"));
  ASSERT_TRUE(f.subscribe(7));
  EXPECT_EQ(f.transport->exchanges, 2);
  EXPECT_TRUE(f.subs->contains(7, "echo"));

  f.transport->bump_epoch_on_subscribe = true;  // replaced while the subscribe was in flight
  // Epoch 0 is read before the exchange and 1 after it. The transport accepted, yet the entry is
  // taken out again and the call fails.
  auto r = f.subscribe(8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.find("failed while subscribing to the reply channel") != std::string::npos);
  EXPECT_FALSE(f.subs->contains(8, "echo"));
}

TEST(RpcReplySubscriptions, FullRegistryEvictsTheLeastRecentlyUsed) {
  SubscriptionFixture f(3);
  for (uint64_t t = 1; t <= 3; ++t) ASSERT_TRUE(f.subscribe(t));
  // Most recent first, the order was 3, 2, 1 and is now 1, 3, 2, so target 4 pushes out 2.
  ASSERT_TRUE(f.subscribe(1));  // used again: no longer the least recent
  EXPECT_EQ(f.transport->exchanges, 3);
  ASSERT_TRUE(f.subscribe(4));
  EXPECT_EQ(f.subs->size(), 3u);
  EXPECT_FALSE(f.subs->contains(2, "echo"));
  EXPECT_TRUE(f.subs->contains(1, "echo"));
  // The same target under another service name is a separate entry.
  EXPECT_FALSE(f.subs->contains(1, "other"));
}

TEST(RpcReplySubscriptions, ReannounceLimiterWindow) {
  auto clock = std::make_shared<ManualClock>();
  ReannounceLimiter l(clock);
  for (uint64_t t = 1; t <= 8; ++t) EXPECT_TRUE(l.try_acquire(t));
  // Target 9 is refused by the count of eight, while target 1 is refused because it is in the set.
  EXPECT_FALSE(l.try_acquire(9));
  EXPECT_FALSE(l.try_acquire(1));
  // Exactly one window length is enough, since the limiter compares with >=.
  clock->advance_ns(ReannounceLimiter::kWindowNs);
  EXPECT_TRUE(l.try_acquire(9));
  EXPECT_FALSE(l.try_acquire(1));  // still in the set
  l.forget(1);
  EXPECT_TRUE(l.try_acquire(1));
}

}  // namespace
}  // namespace orv::rpc
