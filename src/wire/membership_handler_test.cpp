#include "wire/membership_handler.h"

#include <gtest/gtest.h>

#include "common/le.h"

namespace orv::wire {
namespace {

constexpr uint64_t kSec = 1'000'000'000;
constexpr uint64_t kPeer = 42;

ChannelName channel_named(std::string_view s) { return *ChannelName::parse(s); }

struct FakePolicy : SubscribePolicy {
  std::optional<AckReason> refuse_with;
  int accepted = 0, revoked = 0;
  std::optional<AckReason> authorize(uint64_t, const SubscribeMsg&) override { return refuse_with; }
  void on_accepted(uint64_t, const SubscribeMsg&) override { ++accepted; }
  void on_unsubscribed(uint64_t, const ChannelName&) override { ++revoked; }
};

struct FakeAcks : AckSender {
  std::vector<std::pair<uint64_t, AckMsg>> sent;
  void send_ack(uint64_t peer, const AckMsg& ack) override { sent.emplace_back(peer, ack); }
  AckMsg last() const { return sent.back().second; }
};

struct WireMembershipHandler : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ChannelRoster> roster = std::make_shared<ChannelRoster>();
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::shared_ptr<FakeAcks> acks = std::make_shared<FakeAcks>();
  std::shared_ptr<PendingAcks> pending = std::make_shared<PendingAcks>();
  std::unique_ptr<MembershipHandler> handler;

  void make(MembershipSettings s) {
    handler = std::make_unique<MembershipHandler>(s, roster, policy, acks, pending, clock);
  }
  void SetUp() override {
    MembershipSettings s;
    s.replay_window_ns = 10 * kSec;
    s.throttle = {3, 60 * kSec, 30 * kSec};
    make(s);
  }
  void sub(uint64_t nonce, std::string_view channel, std::optional<std::string> group = std::nullopt) {
    handler->apply(kPeer, encode_membership(SubscribeMsg{nonce, channel_named(channel), std::nullopt, group}));
  }
};

TEST_F(WireMembershipHandler, AcceptAddsToRosterAndAnswers) {
  sub(1, "news", "g");
  EXPECT_EQ(acks->last(), (AckMsg{1, true, std::nullopt}));
  EXPECT_EQ(roster->subscribers_of(channel_named("news")), std::vector<uint64_t>{kPeer});
  EXPECT_EQ(policy->accepted, 1);
  sub(1, "news", "g");  // accepted requests are not remembered: evaluated again
  EXPECT_EQ(policy->accepted, 2);
  EXPECT_EQ(roster->subscribers_of(channel_named("news")), std::vector<uint64_t>{kPeer});
}

TEST_F(WireMembershipHandler, ThrottleBlocksAfterThresholdAndAcceptClears) {
  policy->refuse_with = AckReason::Unauthorized;
  for (uint64_t n = 1; n <= 3; ++n) {
    sub(n, "a");
    EXPECT_EQ(acks->last(), (AckMsg{n, false, AckReason::Unauthorized}));
  }
  policy->refuse_with.reset();
  sub(4, "a");
  EXPECT_EQ(acks->last(), (AckMsg{4, false, AckReason::RateLimited}));
  clock->advance_ns(29 * kSec);
  sub(5, "a");
  EXPECT_EQ(acks->last().reason, AckReason::RateLimited);  // retries do not extend the block
  clock->advance_ns(1 * kSec);
  sub(6, "a");
  EXPECT_EQ(acks->last(), (AckMsg{6, true, std::nullopt}));
  // The entry was cleared: one more refusal does not block again.
  policy->refuse_with = AckReason::Unauthorized;
  sub(7, "b");
  policy->refuse_with.reset();
  sub(8, "b");
  EXPECT_TRUE(acks->last().ack);
}

TEST_F(WireMembershipHandler, RepeatedRefusalIsAnsweredFromTheReplayCache) {
  policy->refuse_with = AckReason::UnknownChannel;
  sub(9, "x");
  sub(9, "x");
  ASSERT_EQ(acks->sent.size(), 2u);
  EXPECT_EQ(acks->last(), (AckMsg{9, false, AckReason::UnknownChannel}));
  // Only one refusal was counted: two more new ones reach the threshold of 3, not one.
  sub(10, "x");
  policy->refuse_with.reset();
  sub(11, "x");
  EXPECT_TRUE(acks->last().ack);
  // After the window the same nonce is evaluated afresh.
  policy->refuse_with = AckReason::UnknownChannel;
  sub(12, "y");
  policy->refuse_with.reset();
  clock->advance_ns(10 * kSec);
  sub(12, "y");
  EXPECT_TRUE(acks->last().ack);
}

TEST_F(WireMembershipHandler, ChannelLimit) {
  MembershipSettings s;
  s.channel_limit = 2;
  s.replay_window_ns = kSec;
  make(s);
  sub(1, "a");
  sub(2, "b");
  sub(3, "a");  // re-subscribing to one of its channels is fine
  EXPECT_TRUE(acks->last().ack);
  sub(4, "c");
  EXPECT_EQ(acks->last(), (AckMsg{4, false, AckReason::TooManyChannels}));
  MembershipSettings zero;
  zero.channel_limit = 0;
  make(zero);
  handler->apply(7, encode_membership(SubscribeMsg{5, channel_named("z"), std::nullopt, std::nullopt}));
  EXPECT_EQ(acks->last().reason, AckReason::TooManyChannels);
}

TEST_F(WireMembershipHandler, UnsubscribeAlwaysAccepted) {
  handler->apply(kPeer, encode_membership(UnsubscribeMsg{3, channel_named("never")}));
  EXPECT_EQ(acks->last(), (AckMsg{3, true, std::nullopt}));
  sub(4, "joined");
  handler->apply(kPeer, encode_membership(UnsubscribeMsg{5, channel_named("joined")}));
  EXPECT_TRUE(roster->subscribers_of(channel_named("joined")).empty());
  EXPECT_EQ(policy->revoked, 2);
}

TEST_F(WireMembershipHandler, MalformedMessagesGetNoAnswer) {
  handler->apply(kPeer, std::vector<uint8_t>{0, 1, 2});
  handler->apply(kPeer, std::vector<uint8_t>{});
  EXPECT_TRUE(acks->sent.empty());
}

TEST_F(WireMembershipHandler, AcksCompleteTheirRequest) {
  std::vector<std::pair<bool, std::optional<AckReason>>> done;
  pending->insert(77, kPeer, [&](bool ack, std::optional<AckReason> r) { done.emplace_back(ack, r); });
  std::vector<uint8_t> ack = {2, 77, 0, 0, 0, 0, 0, 0, 0, 1, 9};  // accepted with reason 9: dropped
  handler->apply(kPeer, ack);
  EXPECT_TRUE(done.empty());
  handler->apply(kPeer + 1, encode_membership(AckMsg{77, true, std::nullopt}));  // from another peer
  EXPECT_TRUE(done.empty());
  EXPECT_TRUE(pending->contains(77));
  ack[9] = 0;  // refused, unknown reason byte: a refusal without reason
  handler->apply(kPeer, ack);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (std::pair<bool, std::optional<AckReason>>{false, std::nullopt}));
  EXPECT_FALSE(pending->contains(77));
}

TEST_F(WireMembershipHandler, ReplayCacheStaysBounded) {
  MembershipSettings s;
  s.replay_window_ns = 10 * kSec;
  make(s);
  policy->refuse_with = AckReason::Unauthorized;
  for (uint64_t n = 0; n < MembershipHandler::kReplayCacheLimit + 10; ++n) sub(n, "q");
  EXPECT_EQ(handler->replay_cache_size(), MembershipHandler::kReplayCacheLimit);
  clock->advance_ns(10 * kSec);
  sub(999'999, "q");  // the full cache is swept of stale entries first
  EXPECT_EQ(handler->replay_cache_size(), 1u);
}

}  // namespace
}  // namespace orv::wire

namespace orv::wire {
namespace {

// A monotonic clock a test sets anywhere, backwards too.
class SetClock final : public Clock {
 public:
  uint64_t monotonic_ns() const noexcept override { return mono.load(); }
  uint64_t wall_ns() const noexcept override { return 0; }
  std::atomic<uint64_t> mono{0};
};

TEST(WireSubscribeThrottle, AWindowStartInTheFutureCountsAsNoTimeElapsed) {
  constexpr uint64_t kSec = 1'000'000'000;
  auto clock = std::make_shared<SetClock>();
  SubscribeThrottle t({2, 60 * kSec, 30 * kSec}, clock);
  clock->mono = 100 * kSec;
  t.record_refusal(7);  // the window starts at 100 s
  clock->mono = 50 * kSec;
  t.record_refusal(7);  // inside that window: the second refusal blocks
  EXPECT_TRUE(t.is_throttled(7));
  // The block ends 30 s after the last refusal.
  clock->mono = 80 * kSec - 1;
  EXPECT_TRUE(t.is_throttled(7));
  clock->mono = 80 * kSec;
  EXPECT_FALSE(t.is_throttled(7));
}

TEST(WireSubscribeThrottle, ABlockThatRanOutStartsTheCountAfresh) {
  constexpr uint64_t kSec = 1'000'000'000;
  auto clock = std::make_shared<SetClock>();
  SubscribeThrottle t({2, 60 * kSec, 30 * kSec}, clock);
  clock->mono = 10 * kSec;
  EXPECT_FALSE(t.is_throttled(7));  // asking about a peer with no refusals
  t.record_refusal(7);
  t.record_refusal(7);
  EXPECT_TRUE(t.is_throttled(7));
  clock->mono = 40 * kSec;
  EXPECT_FALSE(t.is_throttled(7));  // the block ran out: the record is reset
  EXPECT_EQ(t.failures(7), 0u);
  // Still inside the old 60 s window, yet one refusal counts as the first.
  t.record_refusal(7);
  EXPECT_EQ(t.failures(7), 1u);
  EXPECT_FALSE(t.is_throttled(7));
  t.record_refusal(7);
  EXPECT_TRUE(t.is_throttled(7));
}

}  // namespace
}  // namespace orv::wire
