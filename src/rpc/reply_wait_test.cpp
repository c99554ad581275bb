/*
 * Checks both ways a reply wait can end: without a reply because the target's session changed, and
 * with the reply routed to the pending call.
 */
#include "rpc/reply_wait.h"

#include <gtest/gtest.h>

#include "rpc/loopback_transport.h"
#include "support/test_runtime.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;

TEST(RpcReplyWait, EndsWhenTheTargetsSessionGoes) {
  testing::TestRuntime rt{2};
  loopback::LoopbackTransport t;
  PendingCalls table;
  t.set_session(7, 3);

  auto rx = table.register_call(1, 7, PendingKind::UnaryBound, 3);
  auto waiting = rt.spawn(await_reply(rx, t, 7, 3, table, 1, 10ms));
  // await_reply tests the session at the start of every round, so it makes no difference whether
  // this change comes before or during the wait.
  t.set_session(7, 4);  // reconnected: replies to the old request cannot arrive
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), OneShotError::Closed);
  EXPECT_FALSE(table.contains(1));

  t.set_session(7, 4);
  auto rx2 = table.register_call(2, 7, PendingKind::UnaryBound, 4);
  auto waiting2 = rt.spawn(await_reply(rx2, t, 7, 4, table, 2, 10ms));
  // The table lives on the stack, so the shared pointer gets a deleter that does nothing.
  ReplyRouter router(std::shared_ptr<PendingCalls>(&table, [](auto*) {}));
  std::vector<uint8_t> ev;
  encode_frame_prefix(ev, FrameKind::Response, 0, 2, 0);
  RpcResponse::make(status::kOk, "pong").encode(ev);
  // The event carries session 4 and target 7, the values call 2 was registered with.
  router.on_event(ReplyEvent{ev, 4, 0, 7});
  ASSERT_EQ(waiting2.wait_for(20s), std::future_status::ready);
  auto reply = waiting2.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->body.begin(), reply->body.end()), "pong");
}

}  // namespace
}  // namespace orv::rpc
