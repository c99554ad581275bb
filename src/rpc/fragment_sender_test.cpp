#include "rpc/fragment_sender.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/le.h"
#include "rpc/loopback_transport.h"
#include "support/test_runtime.h"

namespace orv::rpc {
namespace {

constexpr uint64_t kFragmentServerNode = 0x5E;
constexpr uint64_t kFragmentCallerNode = 0xCA;
constexpr uint64_t kFragmentCallerOrigin = 0xC0FFEE;
constexpr uint64_t kFragmentSession = 3;

struct FragmentFixture {
  testing::TestRuntime rt{2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<loopback::LoopbackTransport> transport = std::make_shared<loopback::LoopbackTransport>();
  std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
  std::shared_ptr<ReplyRouter> router = std::make_shared<ReplyRouter>(pending);
  FragmentSenderPool pool{transport, clock};

  FragmentFixture() {
    transport->set_session(kFragmentCallerNode, kFragmentSession);
    transport->attach(router, kFragmentServerNode);
  }
  FragmentDelivery delivery(size_t body, uint64_t call_id = 9) {
    FragmentDelivery d;
    d.service = "echo";
    d.caller_node = kFragmentCallerNode;
    d.session_id = kFragmentSession;
    d.caller_origin = kFragmentCallerOrigin;
    d.call_id = call_id;
    d.cancel = CallState::create();
    d.reply = RpcResponse::make(status::kOk, std::string(body, 'q'));
    for (size_t i = 0; i < body; ++i) d.reply.body[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    return d;
  }
  DeliveryEnd run(FragmentDelivery d) { return rt.block_on(send_fragmented_response(pool, std::move(d))); }
  std::optional<RpcResponse> reply_of(const PendingReceiver& rx) {
    auto got = rx.try_take();
    if (!got || !*got) return std::nullopt;
    return **got;
  }
};

std::string fragment_text(const RpcResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(RpcFragmentSender, DeliversAMebibyteReplyThatReassemblesByteExact) {
  FragmentFixture f;
  auto rx = f.pending->register_call(9, kFragmentServerNode, PendingKind::UnaryBound, kFragmentSession);
  auto d = f.delivery(1'048'569);
  RpcResponse want = d.reply;
  EXPECT_EQ(f.run(std::move(d)), DeliveryEnd::Complete);
  auto sent = f.transport->sent();
  ASSERT_EQ(sent.size(), 256u);
  for (const auto& e : sent) {
    EXPECT_EQ(e.required_session, kFragmentSession);
    EXPECT_LE(e.event.size(), kSinglePacketEventLimit);
    EXPECT_EQ(le::u64(e.event.data() + 24), wire::channel_hash("echo.replies.0000000000c0ffee"));
  }
  auto got = f.reply_of(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST(RpcFragmentSender, FailureRepliesAndSilentStops) {
  {
    FragmentFixture f;  // every permit taken: the ninth delivery is refused at once
    auto held = f.pool.permits().try_acquire(8);
    ASSERT_TRUE(held);
    auto rx = f.pending->register_call(9, kFragmentServerNode, PendingKind::UnaryBound, kFragmentSession);
    EXPECT_EQ(f.run(f.delivery(20'000)), DeliveryEnd::Failed);
    auto got = f.reply_of(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, status::kResourceExhausted);
    EXPECT_EQ(fragment_text(*got),
              "large RPC response: sender capacity exhausted; no fragments sent; handler may have completed; do not "
              "automatically retry");
  }
  {
    FragmentFixture f;  // the refusal outlasts the usual failure wait behind busy transfers, and still arrives
    auto held = f.pool.permits().try_acquire(8);
    ASSERT_TRUE(held);
    f.transport->send_delay = std::chrono::milliseconds(300);
    auto rx = f.pending->register_call(9, kFragmentServerNode, PendingKind::UnaryBound, kFragmentSession);
    EXPECT_EQ(f.run(f.delivery(20'000)), DeliveryEnd::Failed);
    auto got = f.reply_of(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, status::kResourceExhausted);
  }
  {
    FragmentFixture f;  // the call's deadline passed before the delivery started
    auto rx = f.pending->register_call(9, kFragmentServerNode, PendingKind::UnaryBound, kFragmentSession);
    auto d = f.delivery(20'000);
    d.deadline_ns = f.clock->wall_ns() - 1;
    EXPECT_EQ(f.run(std::move(d)), DeliveryEnd::Failed);
    auto got = f.reply_of(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, status::kInternal);
    EXPECT_EQ(fragment_text(*got),
              "large RPC response: transfer deadline exhausted; handler may have completed; do not automatically "
              "retry");
    EXPECT_EQ(f.pool.permits().available(), 8u);
  }
  {
    FragmentFixture f;  // the caller reconnects mid-transfer: the next check stops it, nothing more is sent
    int sends = 0;
    f.transport->after_send = [&] {
      if (++sends == 3) f.transport->set_session(kFragmentCallerNode, kFragmentSession + 1);
      f.clock->advance_ns(60'000'000);
    };
    EXPECT_EQ(f.run(f.delivery(100'000)), DeliveryEnd::Stopped);
    EXPECT_EQ(f.transport->sent().size(), 3u);
  }
  {
    FragmentFixture f;  // the same mid-run, while the check period sleeps, for a delivery without a cancel state
    f.transport->send_delay = std::chrono::milliseconds(1);
    int sends = 0;
    f.transport->after_send = [&] {
      if (++sends == 3) f.transport->set_session(kFragmentCallerNode, kFragmentSession + 1);
    };
    auto d = f.delivery(100'000);
    d.cancel = nullptr;
    EXPECT_EQ(f.run(std::move(d)), DeliveryEnd::Stopped);
    EXPECT_EQ(f.transport->sent().size(), 3u);
  }
  {
    FragmentFixture f;  // cancelled, or no session: nothing at all
    auto d = f.delivery(20'000);
    d.cancel->cancel();
    EXPECT_EQ(f.run(std::move(d)), DeliveryEnd::Stopped);
    f.transport->drop_session(kFragmentCallerNode);
    EXPECT_EQ(f.run(f.delivery(20'000)), DeliveryEnd::Stopped);
    EXPECT_TRUE(f.transport->sent().empty());
  }
  {
    FragmentFixture f;  // a send that fails ends the delivery with the failure reply
    auto rx = f.pending->register_call(9, kFragmentServerNode, PendingKind::UnaryBound, kFragmentSession);
    int sends = 0;
    f.transport->fail_send = [&] { return ++sends == 3; };
    EXPECT_EQ(f.run(f.delivery(100'000)), DeliveryEnd::Failed);
    auto sent = f.transport->sent();
    ASSERT_EQ(sent.size(), 3u);  // two fragments, then the failure reply
    auto got = f.reply_of(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, status::kInternal);
    EXPECT_EQ(fragment_text(*got),
              "large RPC response: fragment send failed; handler may have completed; do not automatically retry");
    EXPECT_EQ(f.pool.permits().available(), 8u);
  }
}

// A fragment whose send does not finish is watched all the while: the
// caller's cancel or a new session stops the delivery at once, and the
// deadline fails it, without waiting for the send.
TEST(RpcFragmentSender, ASendThatHangsIsCutShortByCancelSessionAndDeadline) {
  enum class By { Cancel, Session, Deadline };
  for (By by : {By::Cancel, By::Session, By::Deadline}) {
    SCOPED_TRACE(int(by));
    FragmentFixture f;
    auto rx = f.pending->register_call(9, kFragmentServerNode, PendingKind::UnaryBound, kFragmentSession);
    f.transport->send_delay = std::chrono::seconds(20);
    auto d = f.delivery(20'000);
    auto cancel = d.cancel;
    auto pending = f.rt.spawn(send_fragmented_response(f.pool, std::move(d)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    switch (by) {
      case By::Cancel: cancel->cancel(); break;
      case By::Session: f.transport->set_session(kFragmentCallerNode, kFragmentSession + 1); break;
      case By::Deadline: f.clock->advance_ns(31'000'000'000); break;
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the delivery still waits";
    const DeliveryEnd end = pending.get();
    if (by == By::Deadline) {
      EXPECT_EQ(end, DeliveryEnd::Failed);
    } else {
      EXPECT_EQ(end, DeliveryEnd::Stopped);
    }
    EXPECT_TRUE(f.transport->sent().empty());
    EXPECT_EQ(f.pool.permits().available(), 8u);
  }
}

// A reply long enough to go in several runs is watched across all of them:
// the caller's reconnect or cancel in a later run stops the delivery there,
// no run after it starts, and nothing but fragments is sent.
TEST(RpcFragmentSender, AStopInALaterRunEndsTheDeliveryThere) {
  enum class By { Cancel, Session };
  for (By by : {By::Cancel, By::Session}) {
    SCOPED_TRACE(int(by));
    FragmentFixture f;
    auto rx = f.pending->register_call(9, kFragmentServerNode, PendingKind::UnaryBound, kFragmentSession);
    auto d = f.delivery(1'048'569);  // 256 fragments
    auto cancel = d.cancel;
    int sends = 0;
    f.transport->after_send = [&] {
      if (++sends != 150) return;
      if (by == By::Cancel) cancel->cancel();
      if (by == By::Session) f.transport->set_session(kFragmentCallerNode, kFragmentSession + 1);
    };
    EXPECT_EQ(f.run(std::move(d)), DeliveryEnd::Stopped);
    const auto sent = f.transport->sent();
    if (by == By::Session) {
      EXPECT_EQ(sent.size(), 150u);  // the next fragment finds the caller on another session
    } else {
      // The run under way may finish; none starts after it.
      EXPECT_GE(sent.size(), 150u);
      EXPECT_LT(sent.size(), 256u);
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      auto got = RpcResponse::decode(std::span<const uint8_t>(sent[i].event).subspan(kFramePayloadOffset));
      ASSERT_TRUE(got) << i;
      auto env = fragment_envelope(*got);
      ASSERT_TRUE(env) << i;
      EXPECT_EQ(env->index, i);
    }
    EXPECT_FALSE(f.reply_of(rx));
    EXPECT_EQ(f.pool.permits().available(), 8u);
  }
}

// The frames of a fragmented reply carry its record in 4096-byte slices, in
// order, under the fragment envelope.
TEST(RpcFragmentSender, FramesAreSlicesOfTheOneEncoding) {
  RpcResponse r = RpcResponse::make(status::kOk, std::string(8066, 'x'));
  for (size_t i = 0; i < r.body.size(); ++i) r.body[i] = uint8_t(i * 13);
  std::vector<uint8_t> record;
  r.encode(record);
  const ResponseFragments cut = cut_response(r);
  ASSERT_EQ(cut.count(), 2u);
  const auto whole = encode_response_fragments(r);
  ASSERT_EQ(whole.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto frame = cut.frame(0x5E5E, 9, i);
    EXPECT_EQ(frame, build_response_frame(0x5E5E, 9, whole[i])) << i;
    auto got = RpcResponse::decode(std::span<const uint8_t>(frame).subspan(kFrameHeaderLen));
    ASSERT_TRUE(got);
    auto env = fragment_envelope(*got);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->total, record.size());
    EXPECT_EQ(env->index, i);
    const size_t start = i * kFragmentPiece;
    EXPECT_EQ(got->body, std::vector<uint8_t>(record.begin() + ptrdiff_t(start),
                                              record.begin() + ptrdiff_t(std::min(record.size(), start + 4096))));
  }
}

}  // namespace
}  // namespace orv::rpc
