#include "rpc/fragment_sender.h"

#include <gtest/gtest.h>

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
    FragmentFixture f;  // cancelled, or no session: nothing at all
    auto d = f.delivery(20'000);
    d.cancel->cancel();
    EXPECT_EQ(f.run(std::move(d)), DeliveryEnd::Stopped);
    f.transport->drop_session(kFragmentCallerNode);
    EXPECT_EQ(f.run(f.delivery(20'000)), DeliveryEnd::Stopped);
    EXPECT_TRUE(f.transport->sent().empty());
  }
  {
    FragmentFixture f;  // a session closing under a send stops the delivery before the next check
    int sends = 0;
    f.transport->after_send = [&] {
      if (++sends == 2) f.transport->set_session(kFragmentCallerNode, kFragmentSession, true);
    };
    EXPECT_EQ(f.run(f.delivery(100'000)), DeliveryEnd::Stopped);
    EXPECT_EQ(f.transport->sent().size(), 2u);
  }
}

}  // namespace
}  // namespace orv::rpc
