#include "rpc/fragment_sender.h"

#include <algorithm>

#include "common/async.h"
#include "rpc/response_send.h"
#include "rpc/service_name.h"

namespace orv::rpc {
namespace {

// Sent once on the caller's session, waiting at most `wait`; its outcome is
// not looked at.
asio::awaitable<void> send_transfer_failure(const FragmentSenderPool& pool, const FragmentDelivery& d,
                                            const wire::ChannelName& channel, uint16_t code, std::string_view reason,
                                            std::chrono::nanoseconds wait) {
  RpcTransport& t = pool.transport();
  std::vector<uint8_t> frame = build_response_frame(t.local_origin(), d.call_id, large_response_failure(code, reason));
  std::vector<uint8_t> event = insert_channel_hash(frame, channel.hash());
  auto send = t.send_event(d.caller_node, d.session_id, event);
  co_await with_timeout(std::move(send), wait);
}

}  // namespace

namespace {

// Why a delivery stopped before its next fragment was sent.
enum class Interrupt : uint8_t { None, Cancelled, Deadline, SessionLost };

// Watches the call's cancel, the transfer deadline and, every check
// period, the caller's session while one fragment is being sent; returns
// at the first of them. `why` tells which.
asio::awaitable<void> watch_delivery(const FragmentSenderPool& pool, const FragmentDelivery& d, uint64_t deadline,
                                     Interrupt& why) {
  const Clock& clock = pool.clock();
  const auto period = pool.config().session_check;
  for (;;) {
    if (d.cancel && d.cancel->is_cancelled()) {
      why = Interrupt::Cancelled;
      co_return;
    }
    const uint64_t now = clock.monotonic_ns();
    if (now >= deadline) {
      why = Interrupt::Deadline;
      co_return;
    }
    if (session_lost(pool.transport(), d.caller_node, d.session_id)) {
      why = Interrupt::SessionLost;
      co_return;
    }
    const auto wait = std::min(period, std::chrono::nanoseconds(deadline - now));
    if (d.cancel) {
      (void)co_await detail::race(sleep_for(wait), d.cancel->cancelled());
    } else {
      co_await sleep_for(wait);
    }
  }
}

struct SendInterrupted {};

// Fragments per send: a fragment fills a packet of its own. Within one
// send the stream seals the run and hands it to the socket in bursts, the
// grant's receive thread sending the next burst as credit comes back; each
// new run starts with the credit its predecessor used up, so it is refused
// once and retried from a worker, a wake-up and a hand-off more. Hence long
// runs. A run must fit the reply stream's free packet window to be taken:
// that stream has the default byte window (a packet window of 128), and
// about 16 packets are unacknowledged when a run starts; with more (packets
// behind a loss) the run waits until acknowledgements bring them down to 32.
constexpr size_t kFragmentRun = 96;

// How the sending of the runs ended, when it ended by itself.
enum class RunsEnd : uint8_t { Complete, Stopped, Deadline, SendFailed };

// The fragments in runs, each one send on the caller's session (pinned to
// the request's): in order, as one after another, but with the packets of a
// run sealed and handed to the socket together. Each run starts only while
// the call stands and time is left. A run's events are written just before
// it goes: the first packet leaves without waiting for the whole reply to
// be copied, and a later run is copied while its predecessor's last packets
// are on their way, when the stream's credit is spent anyway.
asio::awaitable<RunsEnd> send_runs(RpcTransport& t, const Clock& clock, const FragmentDelivery& d,
                                   uint64_t deadline, const ResponseFragments& pieces, uint64_t channel_hash) {
  const size_t count = pieces.count();
  for (size_t i = 0; i < count;) {
    if (d.cancel && d.cancel->is_cancelled()) co_return RunsEnd::Stopped;
    if (clock.monotonic_ns() >= deadline) co_return RunsEnd::Deadline;
    const std::vector<wire::SharedBytes> run =
        pieces.fragment_events(t.local_origin(), d.call_id, channel_hash, i, std::min(kFragmentRun, count - i));
    auto sent = co_await t.send_events(d.caller_node, d.session_id, run);
    if (!sent || *sent != SendOutcome::Sent) co_return RunsEnd::SendFailed;
    i += std::max<size_t>(run.size(), 1);
  }
  co_return RunsEnd::Complete;
}

}  // namespace

asio::awaitable<DeliveryEnd> send_fragmented_response(const FragmentSenderPool& pool, FragmentDelivery d) {
  RpcTransport& t = pool.transport();
  const Clock& clock = pool.clock();
  const auto cap = static_cast<uint64_t>(pool.config().transfer_cap.count());
  uint64_t budget = cap;
  if (d.deadline_ns != 0) {
    uint64_t wall = clock.wall_ns();
    budget = std::min(cap, d.deadline_ns > wall ? d.deadline_ns - wall : 0);
  }
  const uint64_t deadline = clock.monotonic_ns() + budget;

  if ((d.cancel && d.cancel->is_cancelled()) || session_lost(t, d.caller_node, d.session_id)) {
    co_return DeliveryEnd::Stopped;
  }
  auto channel = wire::ChannelName::parse(reply_channel_name(d.service, d.caller_origin));
  if (!channel) co_return DeliveryEnd::Stopped;

  auto permit = pool.permits().try_acquire(1);
  if (!permit) {
    // The busy transfers hold the reply stream's credit, so this refusal can
    // queue behind them for longer than the usual failure wait. Dropping it
    // would leave the caller waiting out its whole deadline for an answer
    // given at once; it may wait as long as the transfer itself could have.
    const auto wait = std::max(pool.config().failure_wait, std::chrono::nanoseconds(budget));
    co_await send_transfer_failure(pool, d, *channel, status::kResourceExhausted, kSenderCapacityExhausted, wait);
    co_return DeliveryEnd::Failed;
  }
  const ResponseFragments pieces = cut_response(d.reply);
  ResponseRoute route{d.caller_node, d.caller_origin, d.session_id, true};
  std::string_view failure;
  Interrupt why = Interrupt::None;
  RunsEnd end = RunsEnd::Complete;
  if (d.cancel && d.cancel->is_cancelled()) {
    end = RunsEnd::Stopped;
  } else if (clock.monotonic_ns() >= deadline) {
    end = RunsEnd::Deadline;
  } else if (pieces.whole()) {
    // The refusal that stands for a reply that cannot be cut.
    auto send = send_response_on_session(t, route, *channel, pieces.frame(t.local_origin(), d.call_id, 0));
    auto watched = watch_delivery(pool, d, deadline, why);
    auto r = co_await detail::race_against<Result<void, RpcError>, SendInterrupted>(std::move(send),
                                                                                  std::move(watched));
    if (!(r && *r)) end = RunsEnd::SendFailed;
  } else {
    // One watch covers the whole delivery, so a run ends straight into the
    // next.
    auto send = send_runs(t, clock, d, deadline, pieces, channel->hash());
    auto watched = watch_delivery(pool, d, deadline, why);
    auto r = co_await detail::race_against<RunsEnd, SendInterrupted>(std::move(send), std::move(watched));
    end = r ? *r : RunsEnd::SendFailed;
  }
  switch (end) {
    case RunsEnd::Complete: break;
    case RunsEnd::Stopped: co_return DeliveryEnd::Stopped;
    case RunsEnd::Deadline: failure = kTransferDeadlineExhausted; break;
    case RunsEnd::SendFailed:
      // A send refused because the caller's session changed under it is the
      // loss the check period would have seen next: the caller is on another
      // session (or none), which no fragment or failure may reach.
      if (why == Interrupt::None && session_lost(t, d.caller_node, d.session_id)) why = Interrupt::SessionLost;
      switch (why) {
        case Interrupt::Cancelled:
        case Interrupt::SessionLost: co_return DeliveryEnd::Stopped;
        case Interrupt::Deadline: failure = kTransferDeadlineExhausted; break;
        case Interrupt::None: failure = kFragmentSendFailed; break;
      }
      break;
  }
  if (failure.empty()) co_return DeliveryEnd::Complete;
  co_await send_transfer_failure(pool, d, *channel, status::kInternal, failure, pool.config().failure_wait);
  co_return DeliveryEnd::Failed;
}

asio::awaitable<void> FragmentSender::send_large(LargeResponseJob job) {
  routes_->take(PendingRequestTable::Key{job.key.peer_node, job.key.origin, job.key.call_id});
  FragmentDelivery d{service_,         job.key.peer_node, job.key.session_id, job.key.origin,
                     job.key.call_id, job.deadline_ns,   std::move(job.state), std::move(job.response)};
  auto pool = pool_;
  co_await send_fragmented_response(*pool, std::move(d));
}

}  // namespace orv::rpc
