/*
 * Feeds encoded REQUEST and CANCEL frames straight into an RpcServer and checks the responses that
 * reach a recording sender. Each test builds a Fixture, whose handler takes its behaviour from the
 * request body and whose manual clock the test advances itself. Answers leave from tasks of their
 * own, so a test waits for a number of them and, where several calls overlap, looks them up by
 * call id. An answer may be recorded before its call has left the in-flight table, so tests that
 * reuse a call id or read the counters call wait_idle first.
 */
#include "rpc/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/async.h"
#include "rpc/recording_sender.h"
#include "support/test_runtime.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kPeer = 0x42;
constexpr uint64_t kOrigin = 0xC0FFEE;

using fixtures::RecordingSender;

class RecordingLargeSender final : public LargeResponseSender {
 public:
  // Nothing here may suspend while the lock is held: a coroutine can resume on another thread, and
  // a std::mutex must be unlocked by the thread that locked it. Tests take the same mutex before
  // they read jobs.
  asio::awaitable<void> send_large(LargeResponseJob job) override {
    std::lock_guard<std::mutex> lock(mu);
    jobs.push_back(std::move(job));
    co_return;
  }
  std::mutex mu;
  std::vector<LargeResponseJob> jobs;
};

std::string text(const RpcResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Bodies steer the handler: "wait" runs until released or cancelled,
// "panic", "err", "app:N", "big:N" (N body bytes), anything else echoes.
struct Fixture {
  testing::TestRuntime rt{2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<ServiceMetrics> metrics = std::make_shared<ServiceMetrics>();
  CancellationSource release;
  std::atomic<int> saw_cancel_at_start{0};
  std::atomic<int> waiting{0};  // "wait" handlers past their start
  std::shared_ptr<RpcServer> server;

  explicit Fixture(std::shared_ptr<LargeResponseSender> large = nullptr) {
    RpcServerOptions o;
    o.clock = clock;
    o.metrics = metrics;
    o.large_sender = std::move(large);
    server = RpcServer::create(rt.runtime(), handler(), sender, o);
    // Session 3 goes into the key of each call until a test changes it. Only the test thread calls
    // this and on_request, so no server lock is taken around them.
    server->set_current_session(3);
  }

  RpcHandler handler() {
    // A lambda coroutine reads its captures from the closure object, not from its own frame, so
    // the stored handler and this Fixture must both outlive each run.
    return [this](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
      std::string body(ctx.body.begin(), ctx.body.end());
      // Checked before the body is looked at, so this counts only runs whose call was cancelled
      // before the handler began. A cancel that lands later leaves it unchanged.
      if (ctx.state->is_cancelled()) saw_cancel_at_start++;
      if (body == "wait") {
        waiting++;
        auto stop = ctx.state->cancelled();
        // Either the release or the call's own cancel ends the wait, and the handler then returns
        // kOk "waited" in both cases. A kCancelled answer to a "wait" call therefore comes from
        // the server, which replaces what the handler returned.
        co_await with_cancel(release.token(), std::move(stop));
        co_return RpcResponse::make(status::kOk, "waited");
      }
      if (body == "panic") throw std::runtime_error("boom");
      if (body == "panic-text") throw std::string("text boom");
      // Neither a std::exception nor a string, so there is no text to quote and the reply carries
      // a fixed placeholder.
      if (body == "panic-int") throw 7;
      if (body == "err") co_return HandlerError{"went wrong"};
      if (body.starts_with("app:")) {
        // Base 0 makes stoul accept the 0x prefix, so "app:0x7FFF" gives the code 0x7FFF.
        co_return HandlerAppError{static_cast<uint16_t>(std::stoul(body.substr(4), nullptr, 0)), {'x'}};
      }
      if (body.starts_with("big:")) {
        co_return RpcResponse::make(status::kOk, std::string(std::stoul(body.substr(4)), 'b'));
      }
      co_return RpcResponse::make(status::kOk, body);
    };
  }

  // The envelope is appended to the same buffer right behind the frame prefix. A deadline of 0
  // means none, and the default flags announce a caller that reassembles fragments.
  std::vector<uint8_t> request(uint64_t call_id, std::string body, uint64_t deadline_ns = 0,
                               uint16_t flags = FLAG_RPC_ACCEPTS_FRAGMENTS) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Request, kOrigin, call_id, 0);
    RpcRequestEnvelope env;
    env.service = "echo";
    env.deadline_ns = deadline_ns;
    env.flags = flags;
    env.body.assign(body.begin(), body.end());
    env.encode(f);
    return f;
  }
  std::vector<uint8_t> cancel(uint64_t call_id) {
    std::vector<uint8_t> f;
    encode_frame_prefix(f, FrameKind::Cancel, kOrigin, call_id, 0);
    return f;
  }
  // Polls for at least 20 seconds (2000 rounds of 10 ms) and then returns without failing, so a
  // caller that depends on an idle server has to assert it.
  void wait_idle() {
    for (int i = 0; i < 2000 && server->in_flight() != 0; ++i) std::this_thread::sleep_for(10ms);
  }
};

TEST(RpcServer, DeadlinesOnArrival) {
  Fixture f;
  uint64_t now = f.clock->wall_ns();
  // The server allows 10 s of grace past a deadline: call 1 is 9 s late and still runs, call 2 is
  // 11 s late and is refused, and call 3 has no deadline at all.
  f.server->on_request(kPeer, f.request(1, "a", now - 9'000'000'000));
  f.server->on_request(kPeer, f.request(2, "b", now - 11'000'000'000));
  f.server->on_request(kPeer, f.request(3, "c", 0));
  auto sent = f.sender->wait_for(3);
  ASSERT_EQ(sent.size(), 3u);
  std::map<uint64_t, RpcResponse> by_call;
  for (auto& s : sent) by_call[s.key.call_id] = s.response;
  EXPECT_EQ(by_call[1].status, status::kOk);
  EXPECT_EQ(by_call[2].status, status::kDeadlineExceeded);
  EXPECT_EQ(text(by_call[2]), "deadline already passed when request landed");
  EXPECT_EQ(by_call[3].status, status::kOk);
  // The three calls may answer in any order, so the call id is taken from the answer itself and
  // only peer, session and origin are really compared.
  EXPECT_EQ(sent[0].key, (CallKey{kPeer, 3, kOrigin, sent[0].key.call_id}));
}

TEST(RpcServer, DuplicateRequestWhileTheFirstRuns) {
  Fixture f;
  f.server->on_request(kPeer, f.request(1, "wait"));
  f.server->on_request(kPeer, f.request(1, "wait"));
  // The first call is still waiting for its release, so the only answer that can arrive here is
  // the refusal of the second.
  auto sent = f.sender->wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].response.status, status::kInternal);
  EXPECT_EQ(text(sent[0].response), "duplicate REQUEST for already-in-flight call_id");
  // The same call id on another session is another call.
  f.server->set_current_session(4);
  f.server->on_request(kPeer, f.request(1, "hello"));
  sent = f.sender->wait_for(2);
  EXPECT_EQ(text(sent[1].response), "hello");
  // Back to session 3, so that the last request below has exactly the key of the first call.
  f.server->set_current_session(3);
  f.release.cancel();
  sent = f.sender->wait_for(3);
  EXPECT_EQ(text(sent[2].response), "waited");
  // The key must be free again before it is reused. Without this wait the next REQUEST could be
  // refused as a duplicate although "waited" has already been recorded.
  f.wait_idle();
  f.server->on_request(kPeer, f.request(1, "again"));
  sent = f.sender->wait_for(4);
  EXPECT_EQ(text(sent[3].response), "again");
}

TEST(RpcServer, CancelReachesACallInFlightOrWaitsForItsRequest) {
  Fixture f;
  f.server->on_request(kPeer, f.request(1, "wait"));
  // The handler is counted in flight before it looks at its cancel: wait
  // until it has looked, so the CANCEL finds it running.
  for (int i = 0; i < 2000 && f.waiting.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  f.server->on_request(kPeer, f.cancel(1));
  auto sent = f.sender->wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].response.status, status::kCancelled);
  EXPECT_EQ(text(sent[0].response), "server observed CANCEL during streaming handler execution");

  f.server->on_request(kPeer, f.cancel(2));
  EXPECT_EQ(f.server->pre_cancel_count(), 1u);
  // A remembered cancel does not keep the handler from running: it starts with its state already
  // cancelled, which the counter shows, and the answer is kCancelled. Taking the cancel also
  // removes it from the map.
  f.server->on_request(kPeer, f.request(2, "hi"));
  sent = f.sender->wait_for(2);
  EXPECT_EQ(sent[1].response.status, status::kCancelled);
  EXPECT_EQ(f.saw_cancel_at_start.load(), 1);
  EXPECT_EQ(f.server->pre_cancel_count(), 0u);

  f.server->on_request(kPeer, f.cancel(3));
  // A remembered cancel lasts 30 s, so after 31 s the REQUEST runs as if no CANCEL had come.
  f.clock->advance_ns(31'000'000'000);
  f.server->on_request(kPeer, f.request(3, "late"));
  sent = f.sender->wait_for(3);
  EXPECT_EQ(sent[2].response.status, status::kOk);
  f.wait_idle();
  EXPECT_EQ(f.server->in_flight(), 0u);
}

TEST(RpcServer, PreCancelMapKeepsTheNewest1024) {
  Fixture f;
  // The clock moves between CANCELs so that each entry has its own age and the oldest is well
  // defined. The 1025th pushes out id 1, and the whole loop spans about 1 ms, so none of them
  // expires.
  for (uint64_t id = 1; id <= 1025; ++id) {
    f.server->on_request(kPeer, f.cancel(id));
    f.clock->advance_ns(1000);
  }
  EXPECT_EQ(f.server->pre_cancel_count(), 1024u);
  // A full map gives up its oldest entry for every CANCEL it records, also
  // one repeating a key it holds already.
  f.server->on_request(kPeer, f.cancel(1025));
  EXPECT_EQ(f.server->pre_cancel_count(), 1023u);
  f.server->on_request(kPeer, f.request(1, "evicted"));
  f.server->on_request(kPeer, f.request(2, "evicted by the repeat"));
  f.server->on_request(kPeer, f.request(3, "kept"));
  f.server->on_request(kPeer, f.request(1025, "kept"));
  auto sent = f.sender->wait_for(4);
  std::map<uint64_t, uint16_t> status_of;
  for (auto& s : sent) status_of[s.key.call_id] = s.response.status;
  EXPECT_EQ(status_of[1], status::kOk);
  EXPECT_EQ(status_of[2], status::kOk);
  EXPECT_EQ(status_of[3], status::kCancelled);
  EXPECT_EQ(status_of[1025], status::kCancelled);
}

TEST(RpcServer, HandlerOutcomes) {
  Fixture f;
  struct Case {
    std::string body;
    uint16_t status;
    std::string text;
  };
  std::vector<Case> cases = {
      {"app:0x7FFF", status::kInternal, "x"},
      {"app:0x8001", 0x8001, "x"},
      {"err", status::kInternal, "went wrong"},
      {"panic", status::kInternal, "handler panicked: boom"},
      {"panic-text", status::kInternal, "handler panicked: text boom"},
      {"panic-int", status::kInternal, "handler panicked: <non-string panic>"},
  };
  for (size_t i = 0; i < cases.size(); ++i) f.server->on_request(kPeer, f.request(i + 1, cases[i].body));
  // This frame fails to decode, and its answer carries call id 0. The cases are numbered from 1,
  // so the two cannot collide in by_call.
  std::vector<uint8_t> bad(40, 0);
  bad[0] = 0x10;
  f.server->on_request(kPeer, bad);
  auto sent = f.sender->wait_for(cases.size() + 1);
  std::map<uint64_t, RpcResponse> by_call;
  for (auto& s : sent) by_call[s.key.call_id] = s.response;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(by_call[i + 1].status, cases[i].status) << cases[i].body;
    EXPECT_EQ(text(by_call[i + 1]), cases[i].text);
  }
  EXPECT_EQ(by_call[0].status, status::kMalformedRequest);
  EXPECT_EQ(text(by_call[0]), "malformed request: truncated payload at empty service name");
  f.wait_idle();
  // Six cases ran and the malformed frame never reached the handler. The three that threw count as
  // panics and also as timed runs, and the gauge must return to 0 after them too.
  EXPECT_EQ(f.metrics->handler_invocations_total.load(), 6u);
  EXPECT_EQ(f.metrics->handler_panics_total.load(), 3u);
  EXPECT_EQ(f.metrics->handler_duration_count.load(), 6u);
  EXPECT_EQ(f.metrics->handler_in_flight.load(), 0);
}

TEST(RpcServer, LargeRepliesAreCutOnlyForCallersThatReassemble) {
  Fixture f;
  // Encoding adds 7 bytes to the body, so 8065 makes 8072 bytes, the largest response still sent
  // whole to a caller that reassembles.
  f.server->on_request(kPeer, f.request(1, "big:8065"));
  auto sent = f.sender->wait_for(1);
  EXPECT_EQ(sent[0].response.body.size(), 8065u);
  f.server->on_request(kPeer, f.request(2, "big:8066", 0, 0));
  sent = f.sender->wait_for(2);
  EXPECT_EQ(sent[1].response.body.size(), 8066u);  // the send's single-packet limit answers it
  f.server->on_request(kPeer, f.request(3, "big:8066"));
  sent = f.sender->wait_for(4);
  ASSERT_EQ(sent.size(), 4u);
  // 8066 + 7 = 8073 bytes go out as two fragments: 4096 bytes in the first and the remaining 3977
  // in the second.
  EXPECT_EQ(fragment_envelope(sent[2].response)->total, 8073u);
  EXPECT_EQ(sent[3].response.body.size(), 3977u);

  // With its 7 extra bytes this response is exactly kMaxFragmentedRecord long and fills 256
  // fragments, indexes 0 to 255. One byte more, in call 5, gets a single failure response and no
  // fragments.
  f.server->on_request(kPeer, f.request(4, "big:" + std::to_string(kMaxFragmentedRecord - 7)));
  sent = f.sender->wait_for(4 + 256);
  ASSERT_EQ(sent.size(), 260u);
  EXPECT_EQ(fragment_envelope(sent.back().response)->index, 255u);
  f.server->on_request(kPeer, f.request(5, "big:" + std::to_string(kMaxFragmentedRecord - 6)));
  sent = f.sender->wait_for(261);
  EXPECT_EQ(sent.back().response, large_response_failure(status::kInternal, kEncodedResponseTooLarge));
}

TEST(RpcServer, LargeResponseSenderTakesTheRangeItCovers) {
  auto large = std::make_shared<RecordingLargeSender>();
  Fixture f(large);
  // The large sender gets calls 1 and 2, the two ends of its range: 8073 and 1048576 encoded
  // bytes. Call 3 is one byte over and is refused, and call 4 fits a single packet, so those two
  // go through the ordinary sender.
  f.server->on_request(kPeer, f.request(1, "big:8066"));
  f.server->on_request(kPeer, f.request(2, "big:1048569"));
  f.server->on_request(kPeer, f.request(3, "big:1048570"));
  f.server->on_request(kPeer, f.request(4, "big:8065"));
  auto sent = f.sender->wait_for(2);
  f.wait_idle();
  std::lock_guard<std::mutex> lock(large->mu);
  ASSERT_EQ(large->jobs.size(), 2u);
  ASSERT_EQ(sent.size(), 2u);
  std::map<uint64_t, RpcResponse> by_call;
  for (auto& s : sent) by_call[s.key.call_id] = s.response;
  EXPECT_EQ(by_call[3], large_response_failure(status::kInternal, kEncodedResponseTooLarge));
  EXPECT_EQ(by_call[4].body.size(), 8065u);
}

}  // namespace
}  // namespace orv::rpc
