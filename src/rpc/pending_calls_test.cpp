/*
 * Exercises the ways a waiting call can end: a routed reply, a removal, a lost session, a reused
 * id or a sweep. The routing tests register a call, encode frames by hand and feed them to the
 * router, which finishes its work before returning, so results are polled without blocking. A
 * receiver or token must stay in scope while its entry is meant to live, since the table holds
 * only a weak reference to it.
 */
#include "rpc/pending_calls.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/random.h"

namespace orv::rpc {
namespace {

// Default sender and session of deliver, so a test spells out only the value it wants to be wrong.
constexpr uint64_t kTarget = 0x77;
constexpr uint64_t kPendingSession = 5;

// The kind is a raw byte so that a test can also send one the call must not accept, such as 0x16
// for a unary call. The call id in the prefix selects the entry.
std::vector<uint8_t> event_of(uint8_t kind, uint64_t call_id, const RpcResponse& r) {
  std::vector<uint8_t> out;
  encode_frame_prefix(out, static_cast<FrameKind>(kind), 0xAA, call_id, 0xCC);
  r.encode(out);
  return out;
}

// The order of members matters: the router's initializer copies pending, so pending must be
// constructed first.
struct Router {
  std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
  ReplyRouter router{pending};
  void deliver(const std::vector<uint8_t>& bytes, uint64_t sender = kTarget, uint64_t session = kPendingSession) {
    router.on_event(ReplyEvent{bytes, session, 0xAA, sender});
  }
};

std::string body_text(const RpcResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(RpcCallIds, NeverZeroAndFallBackToACounter) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint64_t id = next_call_id();
    EXPECT_NE(id, 0u);
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 990u);
  // A new thread starts with an empty buffer, so its first draw refills.
  uint64_t a = 0, b = 0, c = 0;
  std::thread([&] {
    random::testing::fail_next_fill();
    a = next_call_id();
    // The failed fill left the buffer empty, so this draw refills too and needs a failure of its
    // own.
    random::testing::fail_next_fill();
    b = next_call_id();
    c = next_call_id();  // the source works again
  }).join();
  EXPECT_NE(a, 0u);
  // Both ids came from the counter, so they are consecutive, for example 1 and 2, as long as no
  // other thread takes a value in between.
  EXPECT_EQ(b, a + 1);
  EXPECT_NE(c, 0u);
}

// Watched entries whose session is gone end as a removal ends them; the
// others, and entries nobody watches, stay.
TEST(RpcPendingCalls, WatchedEntriesEndWhenTheirSessionIsLost) {
  PendingCalls pending;
  auto lost = pending.register_call(1, kTarget, PendingKind::UnaryBound, 5, true);
  auto kept = pending.register_call(2, kTarget, PendingKind::UnaryBound, 6, true);
  // On the same lost session as call 1, so only the missing watch keeps it in the table.
  auto unwatched = pending.register_call(3, kTarget, PendingKind::UnaryBound, 5);
  std::vector<uint64_t> asked;
  auto session_five_gone = [&](uint64_t target, uint64_t session) {
    EXPECT_EQ(target, kTarget);
    asked.push_back(session);
    return session == 5;
  };
  // Two entries are watched; losing session 5 removes call 1 and leaves a count of 1.
  EXPECT_EQ(pending.drop_lost_watched(session_five_gone), 1u);
  EXPECT_EQ(asked.size(), 2u);  // the unwatched entry is not asked about
  auto ended = lost.try_take();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error(), OneShotError::Closed);
  EXPECT_FALSE(kept.try_take());
  EXPECT_TRUE(pending.contains(3));
  EXPECT_TRUE(pending.has_watched());
  EXPECT_EQ(pending.drop_lost_watched([](uint64_t, uint64_t) { return true; }), 0u);
  EXPECT_FALSE(pending.has_watched());
  EXPECT_TRUE(pending.contains(3));
}

TEST(RpcReplyRouting, UnaryReplyReachesItsCallFromItsTargetOnly) {
  Router r;
  auto rx = r.pending->register_call(9, kTarget, PendingKind::UnaryBound, kPendingSession);
  auto reply = RpcResponse::make(status::kOk, "pong");
  // A reply from the wrong node or session must leave the entry in place, or the genuine reply
  // below would find no call.
  r.deliver(event_of(0x11, 9, reply), /*sender=*/0x99);
  r.deliver(event_of(0x11, 9, reply), kTarget, /*session=*/6);
  EXPECT_FALSE(rx.try_take());
  auto ev = event_of(0x11, 9, reply);
  // The prefix takes 32 bytes, so each of these cuts ends inside it, from an empty event to one
  // byte short.
  for (size_t n : {0, 23, 24, 31}) r.deliver(std::vector<uint8_t>(ev.begin(), ev.begin() + n));
  r.deliver(event_of(0x16, 9, reply));
  r.deliver(event_of(0x11, 10, reply));  // no such call
  EXPECT_FALSE(rx.try_take());
  r.deliver(ev);
  auto got = rx.try_take();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(body_text(**got), "pong");
  EXPECT_FALSE(r.pending->contains(9));
}

// A streaming call takes what its target sends on any session; only a
// unary call is bound to the session its request left on. A fragment is
// no whole response to a streaming call: it is a chunk like any other.
TEST(RpcReplyRouting, StreamedRepliesAndGrantsComeFromTheTargetOnAnySession) {
  Router r;
  auto queue = std::make_shared<CallStreamQueue>();
  // The entry gets a copy of this semaphore while the test reads its own, which works because
  // copies share one count. Starting from 0, whatever is available later came from grants.
  Semaphore credit(0);
  auto token = r.pending->register_stream(9, kTarget, kPendingSession, queue, PendingKind::Stream, credit);
  RpcResponse chunk = RpcResponse::make(status::kOk, "a");
  chunk.headers.push_back(Header{std::string(kStreamingHeader), {'c', 'o', 'n', 't', 'i', 'n', 'u', 'e'}});
  r.deliver(event_of(0x11, 9, chunk), /*sender=*/0x99);  // not the target
  EXPECT_FALSE(queue->try_next());
  r.deliver(event_of(0x11, 9, chunk), kTarget, /*session=*/6);
  auto got = queue->try_next();
  ASSERT_TRUE(got && got->chunk);
  EXPECT_EQ(body_text(got->response), "a");

  auto grant = [](uint64_t call_id, uint32_t credits) {
    std::vector<uint8_t> g;
    encode_frame_prefix(g, FrameKind::UploadGrant, 0xAA, call_id, 0xCC);
    append_le(g, call_id);
    // The count goes high byte first, unlike the id before it: 3 becomes 00 00 00 03.
    for (int shift = 24; shift >= 0; shift -= 8) g.push_back(uint8_t(credits >> shift));
    return g;
  };
  r.deliver(grant(9, 3), /*sender=*/0x99);
  EXPECT_EQ(credit.available(), 0u);
  r.deliver(grant(9, 3), kTarget, /*session=*/6);
  EXPECT_EQ(credit.available(), 3u);

  // The envelope promises 5000 bytes but only 4096 ever come, so a call that reassembled would
  // still be waiting. The stream hands the piece over at once; as it lacks the continue header, an
  // end follows the chunk and the entry goes.
  RpcResponse fragment = make_fragment(FragmentEnvelope{5000, 0}, std::vector<uint8_t>(4096, 'f'));
  r.deliver(event_of(0x11, 9, fragment));
  got = queue->try_next();
  ASSERT_TRUE(got && got->chunk);
  EXPECT_EQ(got->response.body.size(), 4096u);
  got = queue->try_next();
  ASSERT_TRUE(got && !got->chunk);
  EXPECT_EQ(got->response.status, status::kOk);
  EXPECT_FALSE(r.pending->contains(9));
}

// Every grant the target sends adds its whole count to the call's upload
// credit; malformed ones add nothing.
TEST(RpcReplyRouting, AGrantAddsItsWholeCountAndMalformedOnesNothing) {
  // The call id appears in both the prefix and the payload, and inner_id lets a case make the two
  // disagree. A nonzero extra makes the frame one byte too long or too short.
  auto grant = [](uint64_t call_id, uint64_t inner_id, uint32_t credits, size_t extra) {
    std::vector<uint8_t> g;
    encode_frame_prefix(g, FrameKind::UploadGrant, 0xAA, call_id, 0xCC);
    append_le(g, inner_id);
    for (int shift = 24; shift >= 0; shift -= 8) g.push_back(uint8_t(credits >> shift));
    if (extra == 1) g.push_back(0);
    if (extra == 2) g.pop_back();
    return g;
  };
  struct Case {
    const char* what;
    uint64_t inner_id;
    std::vector<uint32_t> credits;
    size_t extra;  // 0: 44 bytes, 1: 45 bytes, 2: 43 bytes
    size_t available;
  };
  const Case cases[] = {
      {"one small grant", 4, {5}, 0, 5},
      {"grants past a million add up whole", 4, {1'500'000, 1'500'000}, 0, 3'000'000},
      {"the largest count", 4, {0xFFFFFFFFu}, 0, 0xFFFFFFFFu},
      {"zero credits", 4, {0}, 0, 0},
      {"inner call id differs", 5, {7}, 0, 0},
      {"45 bytes", 4, {7}, 1, 0},
      {"43 bytes", 4, {7}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Router r;
    auto queue = std::make_shared<CallStreamQueue>();
    Semaphore credit(0);
    auto token = r.pending->register_stream(4, kTarget, kPendingSession, queue, PendingKind::Stream, credit);
    for (uint32_t n : c.credits) r.deliver(grant(4, c.inner_id, n, c.extra), kTarget);
    EXPECT_EQ(credit.available(), c.available);
  }
}

TEST(RpcReplyRouting, FragmentsRebuildAndErrorsEndTheCall) {
  Router r;
  RpcResponse big = RpcResponse::make(status::kOk, std::string(20'000, 'z'));
  auto rx = r.pending->register_call(1, kTarget, PendingKind::UnaryBound, kPendingSession);
  auto pieces = encode_response_fragments(big);
  // Delivered back to front, so the assembly starts without the head: it buffers the whole record,
  // fills the gap before the last piece as the others land, and decodes everything at the end.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) r.deliver(event_of(0x11, 1, *it));
  auto got = rx.try_take();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, big);
  EXPECT_EQ(r.router.budget()->used(), 0u);

  auto rx2 = r.pending->register_call(2, kTarget, PendingKind::UnaryBound, kPendingSession);
  r.deliver(event_of(0x11, 2, pieces[0]));
  // One piece is enough to charge the full size of the record, not just the bytes received.
  EXPECT_GT(r.router.budget()->used(), 0u);
  RpcResponse bad = pieces[1];
  bad.body.pop_back();
  r.deliver(event_of(0x11, 2, bad));
  got = rx2.try_take();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, status::kInternal);
  EXPECT_EQ(body_text(**got),
            "large RPC response: invalid fragment length; handler may have completed; do not automatically retry");
  // The ended entry drops its assembly before its slot is completed, so the bytes are back by the
  // time the waiter sees the error.
  EXPECT_EQ(r.router.budget()->used(), 0u);

  // A call not bound to a session takes no fragments.
  auto rx3 = r.pending->register_call(3, 0, PendingKind::Unary, 0);
  // Target 0 lets a sender such as 12345 through, so it is the kind of the call, not the sender,
  // that makes this fragment an error.
  r.deliver(event_of(0x11, 3, pieces[0]), /*sender=*/12345, /*session=*/99);
  got = rx3.try_take();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(body_text(**got),
            "large RPC response: unsolicited response fragment; handler may have completed; do not automatically "
            "retry");
}

TEST(RpcPendingCalls, RemoveClosesAndTheSweepCatchesDroppedReceivers) {
  PendingCalls p;
  auto rx = p.register_call(1, kTarget, PendingKind::UnaryBound, kPendingSession);
  p.remove(1);
  auto got = rx.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), OneShotError::Closed);
  p.remove(1);  // nothing there: nothing happens

  { auto dropped = p.register_call(2, kTarget, PendingKind::UnaryBound, kPendingSession); }
  EXPECT_TRUE(p.contains(2));
  auto keep = p.register_call(3, kTarget, PendingKind::UnaryBound, kPendingSession);
  // Registering is what triggers a sweep, so each round adds a call and removes it again. One
  // sweep need not reach the shard of call 2; the 16 rounds match the number of shards.
  for (int i = 0; i < 16 && p.contains(2); ++i) {
    auto other = p.register_call(100 + i, kTarget, PendingKind::UnaryBound, kPendingSession);
    p.remove(100 + i);
  }
  EXPECT_FALSE(p.contains(2));
  EXPECT_TRUE(p.contains(3));

  // A second registration under the same id ends the first waiter.
  auto again = p.register_call(3, kTarget, PendingKind::UnaryBound, kPendingSession);
  auto first = keep.try_take();
  ASSERT_TRUE(first);
  // The outcome has arrived but holds no value.
  EXPECT_FALSE(*first);
}

}  // namespace
}  // namespace orv::rpc
