#include "rpc/streaming_server.h"

#include <asio/error.hpp>
#include <limits>
#include <system_error>

#include "common/async.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::rpc {
namespace {

RpcResponse handler_end(StreamOutcome&& out) {
  if (std::holds_alternative<StreamDone>(out)) return stream_completed_response();
  if (auto* e = std::get_if<HandlerError>(&out)) return outcome_response(std::move(*e));
  return outcome_response(std::move(std::get<HandlerAppError>(out)));
}

// Longest wait a deadline arms; anything later is as good as none.
constexpr uint64_t kMaxDeadlineWaitNs = uint64_t(std::numeric_limits<int64_t>::max() / 2);

// One credit of the response window for the pump; false when none will
// come: the window closed, or `gone` (a public call's CANCEL took the
// window away, so no grant can follow) fired, after which the credit held
// is still spent.
asio::awaitable<bool> take_credit(const Semaphore& credit, const CancellationSource& gone) {
  auto got = credit.try_acquire(1);
  if (!got && got.error() == SemaphoreError::NoPermits && !gone.is_cancelled()) {
    auto r = co_await detail::race_against<Result<SemaphorePermit, SemaphoreError>, Cancelled>(credit.acquire(1),
                                                                                               cancelled(gone.token()));
    if (r) {
      got = std::move(*r);
    } else {
      got = credit.try_acquire(1);  // a grant may have come with the cancel
    }
  }
  if (!got) co_return false;
  got->forget();
  co_return true;
}

}  // namespace

std::string handler_panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    // The task itself is being cancelled: that is no panic of the handler.
    if (err.code() == asio::error::operation_aborted) throw;
    return std::string("handler panicked: ") + err.what();
  } catch (const std::exception& err) {
    return std::string("handler panicked: ") + err.what();
  } catch (const std::string& text) {
    return "handler panicked: " + text;
  } catch (const char* text) {
    return std::string("handler panicked: ") + (text ? text : "");
  } catch (...) {
  }
  return "handler panicked: <non-string panic>";
}

bool ResponseSink::send(std::vector<uint8_t> chunk) {
  if (!state_ || !state_->is_cancelled()) {
    if (!budget_) {
      if (queue_.try_send(std::move(chunk))) return true;
    } else {
      // The charges are given back oldest first as the pump takes chunks,
      // so they must be made in the order the chunks are queued.
      std::lock_guard<std::mutex> lock(budget_->mu);
      if (budget_->charge(chunk.size())) {
        if (queue_.try_send(std::move(chunk))) return true;
        budget_->not_queued();
      }
    }
  }
  if (metrics_) metrics_->streaming_chunks_dropped_total.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void TerminalSlot::offer_handler_end(RpcResponse end) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!recorded_ && !pending_ && !taken_) pending_ = std::move(end);
}

void TerminalSlot::record_end(RpcResponse end) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!recorded_) recorded_ = std::move(end);
}

bool TerminalSlot::take_pending() {
  std::lock_guard<std::mutex> lock(mu_);
  if (recorded_ || taken_) return false;
  taken_ = true;
  recorded_ = pending_ ? std::move(*pending_) : stream_end_response(status::kInternal, kResponsePumpFailed);
  pending_.reset();
  return true;
}

bool TerminalSlot::is_open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !recorded_ && !taken_;
}

bool TerminalSlot::has_recorded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_.has_value();
}

std::optional<RpcResponse> TerminalSlot::recorded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_;
}

RpcResponse stream_chunk_response(std::vector<uint8_t> body) {
  RpcResponse r;
  r.headers.push_back(Header{std::string(kStreamingHeader), {'c', 'o', 'n', 't', 'i', 'n', 'u', 'e'}});
  r.body = std::move(body);
  return r;
}

namespace {

void mark_end(RpcResponse& r) { r.headers.push_back(Header{std::string(kStreamingHeader), {'e', 'n', 'd'}}); }

}  // namespace

RpcResponse stream_end_response(uint16_t code, std::string_view message) {
  RpcResponse r = RpcResponse::make(code, message);
  // Only a stream that completed says so; every other end is told by its
  // status alone.
  if (code == status::kOk) mark_end(r);
  return r;
}

RpcResponse stream_completed_response() { return stream_end_response(status::kOk, ""); }

RpcResponse stream_refusal_response(uint16_t code, std::string_view message) {
  RpcResponse r = RpcResponse::make(code, message);
  mark_end(r);
  return r;
}

bool StreamingServer::Call::stop_with(RpcResponse end) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stop_end) return false;
    stop_end = std::move(end);
  }
  stop.cancel();
  return true;
}

struct StreamingServer::CallInputs {
  CallKey key;
  HandlerContext ctx;
  std::shared_ptr<Call> call;
  TerminalSlot slot;
  std::optional<Semaphore> credit;
  std::optional<uint64_t> deadline_left_ns;  // from the moment the call was admitted
  std::optional<RpcResponse> deadline_end;    // an admission bound's end, not status 3
  Channel<std::vector<uint8_t>> queue{kStreamQueueCapacity};
  ResponseSink sink;
  std::shared_ptr<Upload> upload;  // duplex only
  std::optional<RequestStream> requests;
  CancellationSource pump_done;
  std::atomic<bool> pump_failed{false};
  // A plain duplex call whose deadline ended it: the chunks its handler
  // queued before still leave, then the deadline end (`draining` once the
  // pump is told so).
  std::atomic<bool> drain_after_deadline{false};
  std::atomic<bool> draining{false};
  std::function<void()> response_taken;  // org calls: gives a taken chunk's bytes back

  explicit CallInputs(std::shared_ptr<ServiceMetrics> metrics) : sink(queue, std::move(metrics)) {}
};

std::shared_ptr<StreamingServer> StreamingServer::create(Runtime& rt, StreamingHandler handler,
                                                         std::shared_ptr<ResponseSender> sender,
                                                         RpcServerOptions options) {
  Run run = [h = std::move(handler)](HandlerContext& ctx, RequestStream*, ResponseSink& sink) {
    return h(ctx, sink);
  };
  return std::make_shared<StreamingServer>(rt, std::move(run), false, std::move(sender), nullptr, std::move(options));
}

std::shared_ptr<StreamingServer> StreamingServer::create_duplex(Runtime& rt, DuplexHandler handler,
                                                                std::shared_ptr<ResponseSender> sender,
                                                                std::shared_ptr<const RequestGrantSink> grants,
                                                                RpcServerOptions options) {
  Run run = [h = std::move(handler)](HandlerContext& ctx, RequestStream* requests, ResponseSink& sink) {
    return h(ctx, *requests, sink);
  };
  return std::make_shared<StreamingServer>(rt, std::move(run), true, std::move(sender), std::move(grants),
                                           std::move(options));
}

StreamingServer::StreamingServer(Runtime& rt, Run run, bool duplex, std::shared_ptr<ResponseSender> sender,
                                 std::shared_ptr<const RequestGrantSink> grants, RpcServerOptions options)
    : rt_(rt),
      run_(std::move(run)),
      duplex_(duplex),
      sender_(std::move(sender)),
      grants_(std::move(grants)),
      options_(std::move(options)) {}

RpcResponse StreamingServer::end_response(uint16_t code, std::string_view text) const {
  return duplex_ ? RpcResponse::make(code, text) : stream_end_response(code, text);
}

size_t StreamingServer::in_flight() const {
  std::lock_guard<std::mutex> lock(in_flight_mu_);
  return in_flight_.size();
}

size_t StreamingServer::windows() const {
  std::lock_guard<std::mutex> lock(windows_mu_);
  return windows_.size();
}

void StreamingServer::retire_all(std::string_view reason) { retire(reason, false); }

void StreamingServer::retire_open_uploads(std::string_view reason) { retire(reason, true); }

void StreamingServer::retire_caller_session(uint64_t peer_node, uint64_t session_id) {
  spawn(rt_, [](std::shared_ptr<StreamingServer> self, uint64_t peer, uint64_t session) -> asio::awaitable<void> {
    for (const auto& key : public_calls_of_session(self->in_flight_mu_, self->in_flight_, peer, session))
      self->cancel_call(key);
    co_return;
  }(shared_from_this(), peer_node, session_id));
}

void StreamingServer::retire(std::string_view reason, bool open_uploads_only) {
  std::vector<std::pair<CallKey, std::shared_ptr<Call>>> calls;
  {
    std::lock_guard<std::mutex> lock(in_flight_mu_);
    for (auto& [key, call] : in_flight_) {
      if (!open_uploads_only || routes_.is_open(key)) calls.emplace_back(key, call);
    }
  }
  for (auto& [key, call] : calls) {
    call->cut.store(true);
    call->stop_with(end_response(status::kInternal, reason));
    // A pump waiting for credit that will no longer come ends.
    close_window(key, call);
  }
}

void StreamingServer::close_window(const CallKey& key, const std::shared_ptr<Call>& owner) {
  std::optional<Semaphore> window;
  {
    std::lock_guard<std::mutex> lock(windows_mu_);
    // A newer call under the same key (after a CANCEL) keeps its window.
    if (auto it = windows_.find(key); it != windows_.end() && it->second.owner == owner) {
      window = std::move(it->second.credit);
      windows_.erase(it);
    }
  }
  if (window) window->close();
}

void StreamingServer::answer(const CallKey& key, RpcResponse r) { spawn_response(rt_, sender_, key, std::move(r)); }

std::optional<Semaphore> StreamingServer::take_window(const CallKey& key) {
  std::lock_guard<std::mutex> lock(windows_mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return std::nullopt;
  Semaphore s = std::move(it->second.credit);
  windows_.erase(it);
  return s;
}

void StreamingServer::on_request(uint64_t peer_node, std::span<const uint8_t> frame) {
  auto header = RpcFrameHeader::peek(frame);
  if (!header) return;
  const CallKey key{peer_node, current_session_, header->origin, header->call_id};
  if (header->is(FrameKind::Cancel)) {
    on_cancel(key);
  } else if (header->is(FrameKind::RequestGrant)) {
    on_grant(key, frame);
  } else if (header->is(FrameKind::Request) && frame.size() >= kFramePayloadOffset) {
    on_open(key, frame);
  } else if (duplex_ && header->is(FrameKind::RequestChunk) && frame.size() >= kFramePayloadOffset) {
    deliver_chunk(key, frame.subspan(kFramePayloadOffset));
  }
}

RpcResponse StreamingServer::org_end(uint8_t cls) const { return admission_refusal_response(cls); }

void StreamingServer::deliver_chunk(const CallKey& key, std::span<const uint8_t> payload) {
  const std::shared_ptr<Call> call = find_call(in_flight_mu_, in_flight_, key);
  if (!call) {
    routes_.deliver(key, payload, options_.metrics.get());
    return;
  }
  const ChunkAdmission org =
      served_chunk_admission(*call, [this, &call](uint8_t cls) { call->stop_with(org_end(cls)); });
  routes_.deliver(key, payload, options_.metrics.get(), &org);
}

uint8_t StreamingServer::on_admitted_request(uint64_t peer_node, std::span<const uint8_t> frame,
                                             OrgHandover handover) {
  if (!handover.call) return org_code::kBindFailed;  // nothing admitted to bind
  const uint16_t both = FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
  const auto in_flight = [this](const CallKey& k) { return find_call(in_flight_mu_, in_flight_, k) != nullptr; };
  auto checked = check_admitted_request(peer_node, current_session_, frame, handover,
                                        duplex_ ? both : FLAG_RPC_STREAMING_RESPONSE, in_flight);
  if (!checked) return checked.error();
  return start_call(checked->key, checked->env,
                    OrgStart{std::move(handover.call), checked->deadline});
}

void StreamingServer::on_cancel(const CallKey& key) { cancel_call(key); }

void StreamingServer::cancel_call(const CallKey& key) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard<std::mutex> lock(in_flight_mu_);
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      call = it->second;
      // An org call keeps its key until its task ends, so a REQUEST
      // repeating that key meanwhile is a duplicate; a public call's key is
      // free at once.
      if (!call->org) in_flight_.erase(it);
    }
  }
  if (!call) return;
  if (call->org) call->cut.store(true);
  call->state->cancel();
  // An org call's end is its caller's cancel, taken now: a withdrawal
  // that comes before its task has seen the cancel does not replace it.
  if (call->org) call->stop_with(call->cancelled_end());
  // The caller is gone, so its counts go back now: a handler that cannot
  // be stopped may run on for long. Its later end finds nothing to give.
  call->release_admission();
  // An org call's upload and window stay until its task ends: the task's
  // stop closes the window and the route. A grant that comes meanwhile finds
  // the call ended and adds nothing.
  if (call->org) return;
  routes_.close(key);
  // No grant can come for a cancelled public call: its pump spends the
  // credit it holds and stops waiting for more.
  if (take_window(key)) call->window_gone.cancel();
}

void StreamingServer::on_grant(const CallKey& key, std::span<const uint8_t> frame) {
  if (frame.size() != kRequestGrantLen) return;
  const uint32_t n = uint32_t(frame[32]) << 24 | uint32_t(frame[33]) << 16 | uint32_t(frame[34]) << 8 | frame[35];
  if (n == 0) return;
  std::lock_guard<std::mutex> lock(windows_mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return;
  const std::shared_ptr<Call>& owner = it->second.owner;
  if (owner && owner->org) {
    // An org call whose end is recorded takes no more credit.
    std::lock_guard<std::mutex> call_lock(owner->mu);
    if (owner->stop_end) return;
  }
  it->second.credit.release(n);
}

void StreamingServer::on_open(const CallKey& key, std::span<const uint8_t> frame) {
  auto env = decode_request_envelope(frame.subspan(kFramePayloadOffset));
  if (!env) {
    answer(key, stream_refusal_response(status::kMalformedRequest, "malformed request: " + env.error().message));
    return;
  }
  const uint16_t both = FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
  const uint16_t wanted = duplex_ ? both : FLAG_RPC_STREAMING_RESPONSE;
  if ((env->flags & both) != wanted) {
    answer(key, stream_refusal_response(status::kInternal, duplex_ ? kDuplexFlagsRefused : kStreamingFlagsRefused));
    return;
  }
  if (start_call(key, *env, std::nullopt) == org_code::kDuplicate) {
    answer(key, stream_refusal_response(status::kInternal, kDuplicateRequest));
  }
}

uint8_t StreamingServer::start_call(const CallKey& key, RpcRequestEnvelope& env,
                                    std::optional<OrgStart> org) {
  if (org && duplex_ && !((env.flags & FLAG_RPC_END_OF_REQUEST) && env.body.empty()) &&
      !org->admitted->reserve_chunk(0, env.body.size())) {
    // Byte budget seam (first body), before the call enters the table: a
    // refused REQUEST runs no call, so it neither takes a CANCEL remembered
    // for its key nor lets one that lands meanwhile end a call that never ran.
    return org_code::kOverBudget;
  }
  auto in = std::make_shared<CallInputs>(options_.metrics);
  in->call = std::make_shared<Call>();
  // An admitted call's state is the one its registry ends it through.
  if (org) {
    if (auto state = org->admitted->call_state()) in->call->state = std::move(state);
  }
  in->call->org = org.has_value();
  {
    std::lock_guard<std::mutex> lock(in_flight_mu_);
    auto [it, inserted] = in_flight_.try_emplace(key, in->call);
    if (!inserted) return org_code::kDuplicate;
  }
  if (auto window = stream_window_from_headers(env.headers)) {
    Semaphore credit(*window);
    std::optional<Semaphore> old;
    {
      std::lock_guard<std::mutex> lock(windows_mu_);
      if (auto it = windows_.find(key); it != windows_.end()) {
        old = std::move(it->second.credit);
        it->second = Window{in->call, credit};
      } else {
        windows_.emplace(key, Window{in->call, credit});
      }
    }
    if (old) old->close();
    in->credit = std::move(credit);
  }
  uint64_t deadline_ns = env.deadline_ns;
  if (org) {
    deadline_ns = org->deadline.deadline_ns;
    if (org->deadline.admission_bound) in->deadline_end = org_end(0);
  }
  if (deadline_ns != 0) {
    const uint64_t now = options_.clock->wall_ns();
    in->deadline_left_ns = std::min(deadline_ns > now ? deadline_ns - now : 0, kMaxDeadlineWaitNs);
  }
  in->key = key;
  if (duplex_) {
    in->upload = std::make_shared<Upload>();
    open_upload(routes_, key, env, in->upload);
    std::shared_ptr<const RequestGrantSink> grants;
    if (grants_ && find_request_window_header(env.headers)) grants = grants_;
    std::function<void()> taken;
    if (org) taken = org->admitted->chunk_taken_hook();
    in->requests.emplace(in->upload->items, std::move(grants), key, std::move(taken));
  }
  HandlerContext& ctx = in->ctx;
  ctx = request_context(key, env, deadline_ns, in->call->state);
  ctx.body = std::move(env.body);
  if (org) {
    ctx.org_caller = std::make_shared<const OrgCaller>(org->admitted->caller());
    // The response lane of the byte budget: each chunk the handler sends is
    // charged before it is queued for the pump; one refused ends the call
    // with status 9 and the class of the end the registry recorded: 0x00
    // when the admission no longer holds (a grant revoked meanwhile), 0x02
    // when the budget is spent.
    auto budget = std::make_shared<SinkBudget>();
    budget->charge = [call = in->call, denied = org_end(0), over = org_end(2)](size_t bytes) {
      bool charged = false;
      std::optional<uint8_t> ended;
      {
        std::lock_guard<std::mutex> lock(call->mu);
        if (!call->admitted) return false;  // the call is over
        charged = call->admitted->reserve_response_chunk(bytes);
        if (!charged) ended = call->admitted->end_class();
      }
      if (!charged) call->stop_with(ended == uint8_t{0} ? denied : over);
      return charged;
    };
    // A chunk charged that found the response queue full ends the call as
    // over budget: an org caller sets no window to pace the handler, and
    // a stream that went on past a dropped chunk would end as if whole.
    budget->not_queued = [call = in->call, over = org_end(2)] {
      {
        std::lock_guard<std::mutex> lock(call->mu);
        if (call->admitted) call->admitted->response_chunk_not_queued();
      }
      call->stop_with(over);
    };
    in->sink.set_budget(std::move(budget));
    in->response_taken = org->admitted->response_taken_hook();
    {
      std::lock_guard<std::mutex> lock(in->call->mu);
      in->call->admitted = std::move(org->admitted);
    }
    // A CANCEL taken since the call entered the table found no admission
    // to give back.
    if (in->call->state->is_cancelled()) in->call->release_admission();
    // Once its state is cancelled nobody takes an org call's chunks.
    in->sink.watch(in->call->state);
  }
  spawn(rt_, call_task(shared_from_this(), std::move(in)));
  return org_code::kAdmitted;
}

void StreamingServer::end_call(const CallKey& key, const std::shared_ptr<Call>& call, const Upload* upload) {
  {
    std::lock_guard<std::mutex> lock(in_flight_mu_);
    if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == call) in_flight_.erase(it);
  }
  close_window(key, call);
  if (upload) routes_.close(key, upload);
}

asio::awaitable<void> StreamingServer::pump_task(std::shared_ptr<StreamingServer> self,
                                                 std::shared_ptr<CallInputs> in) {
  ServiceMetrics* m = self->options_.metrics.get();
  try {
    const bool org = in->call->org;
    for (;;) {
      auto item = co_await in->queue.receive();
      if (!item) break;
      if (in->credit && !co_await take_credit(*in->credit, in->call->window_gone)) break;
      // An org call whose state is cancelled has ended: nothing more leaves
      // for it. A call drained after its deadline is cancelled too, for its
      // handler, and still sends what was queued. A public call's CANCEL
      // leaves its queued chunks to go.
      if (in->slot.has_recorded() || in->call->cut.load()) break;
      if (org && in->call->state->is_cancelled() && !in->draining.load()) break;
      // Leaving now: its bytes are no longer held for the caller. A chunk
      // that never leaves stays charged until the call ends.
      if (in->response_taken) in->response_taken();
      if (m) m->streaming_chunks_emitted_total.fetch_add(1, std::memory_order_relaxed);
      co_await self->sender_->send_response(in->key, stream_chunk_response(std::move(*item)));
    }
  } catch (...) {
    in->pump_failed.store(true);
  }
  // Chunks still queued are dropped; the handler's later sends report false.
  in->queue.close();
  in->pump_done.cancel();
}

asio::awaitable<void> StreamingServer::call_task(std::shared_ptr<StreamingServer> self,
                                                 std::shared_ptr<CallInputs> in) {
  const RpcServerOptions& opts = self->options_;
  ServiceMetrics* m = opts.metrics.get();
  const uint64_t start = opts.clock->monotonic_ns();
  if (m) {
    m->handler_invocations_total.fetch_add(1, std::memory_order_relaxed);
    m->handler_in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  spawn(self->rt_, pump_task(self, in));

  std::atomic<bool> panicked{false};
  auto run_handler = [](std::shared_ptr<StreamingServer> self, std::shared_ptr<CallInputs> in,
                        std::atomic<bool>* panicked) -> asio::awaitable<void> {
    RpcResponse end;
    try {
      end = handler_end(co_await self->run_(in->ctx, in->requests ? &*in->requests : nullptr, in->sink));
    } catch (...) {
      end = RpcResponse::make(status::kInternal, handler_panic_text(std::current_exception()));
      panicked->store(true);
    }
    in->slot.offer_handler_end(std::move(end));
  };
  // A handler that runs on after its pump has ended gets a short grace.
  auto grace = [](std::shared_ptr<CallInputs> in) -> asio::awaitable<void> {
    co_await cancelled(in->pump_done.token());
    if (!in->pump_failed.load()) co_await sleep_for(kHandlerGrace);
  };
  // A public duplex call's handler is given no grace: it runs until it
  // returns or its deadline passes, and the call waits for it.
  auto handler_phase = [](std::shared_ptr<StreamingServer> self, std::shared_ptr<CallInputs> in,
                          std::atomic<bool>* panicked, decltype(run_handler) run,
                          decltype(grace) grace_fn) -> asio::awaitable<void> {
    if (self->duplex_ && !in->call->org) {
      co_await run(self, in, panicked);
      in->sink.close();
      co_await cancelled(in->pump_done.token());
      co_return;
    }
    detail::RaceOutcome r = co_await detail::race(run(self, in, panicked), grace_fn(in));
    in->sink.close();
    if (r.first == 0) co_await cancelled(in->pump_done.token());
  };
  // An org-admitted call is ended by whatever cancels its state (its
  // caller's CANCEL, its registry) at once, as by the deadline: its
  // terminal is that end. A public call's handler is not stopped by a
  // CANCEL; its terminal reports the cancel when the handler returns.
  const bool org = in->ctx.org_caller != nullptr;
  auto stopper = [](std::shared_ptr<StreamingServer> self, std::shared_ptr<CallInputs> in,
                    bool org) -> asio::awaitable<void> {
    // Ends on the call's own stop, or for an org call on its state.
    auto stop_or_state = [](std::shared_ptr<CallInputs> in, bool org) -> asio::awaitable<void> {
      if (!org) {
        co_await cancelled(in->call->stop.token());
        co_return;
      }
      detail::RaceOutcome r = co_await detail::race(cancelled(in->call->stop.token()), in->call->state->cancelled());
      if (r.first == 1 && !r.error1) in->call->stop_with(in->call->cancelled_end());
    };
    if (!in->deadline_left_ns) {
      co_await stop_or_state(in, org);
      co_return;
    }
    detail::RaceOutcome r =
        co_await detail::race(sleep_for(std::chrono::nanoseconds(*in->deadline_left_ns)), stop_or_state(in, org));
    if (r.first == 0 && !r.error0) {
      const bool first = in->call->stop_with(
          in->deadline_end ? *in->deadline_end
                           : self->end_response(status::kDeadlineExceeded,
                                                self->duplex_ && !org ? kDuplexDeadlineExceeded : kStreamDeadlineExceeded));
      if (first && self->duplex_ && !org) in->drain_after_deadline.store(true);
    }
  };

  bool stopped = false;
  if (in->deadline_left_ns && *in->deadline_left_ns == 0) {
    // Past already: the handler is never started.
    in->call->stop_with(in->deadline_end ? *in->deadline_end
                                         : self->end_response(status::kDeadlineExceeded,
                                                              self->duplex_ && !org ? kDuplexDeadlineAtSpawn
                                                                                    : kStreamDeadlineExceeded));
    stopped = true;
  } else {
    detail::RaceOutcome r =
        co_await detail::race(handler_phase(self, in, &panicked, run_handler, grace), stopper(self, in, org));
    stopped = r.first == 1;
  }
  // The stops come before the handler's end: one that came while the
  // handler was finishing (an org call's cancel among them) still decides.
  if (!stopped && org && in->call->state->is_cancelled()) in->call->stop_with(in->call->cancelled_end());
  if (!stopped) stopped = in->call->stop.is_cancelled();
  if (m) {
    const uint64_t end = opts.clock->monotonic_ns();
    m->record_handler_run(end > start ? end - start : 0, panicked.load());
  }

  // Only a public call reports a cancel this way; an org call's cancel
  // was its stop. A public duplex call that a stop ended (its deadline, a
  // withdrawal) answers with that stop's end, whenever a CANCEL came.
  bool cancelled_call = !org && in->call->state->is_cancelled() && !(self->duplex_ && stopped);
  if (stopped) {
    std::optional<RpcResponse> end;
    {
      std::lock_guard<std::mutex> lock(in->call->mu);
      end = in->call->stop_end;
    }
    if (in->drain_after_deadline.load()) {
      // The handler is given up, but what it queued before its deadline
      // still goes (credit permitting) ahead of the deadline end.
      in->draining.store(true);
      in->call->state->cancel();
      in->sink.close();
      if (in->upload) in->upload->items.close();
      co_await cancelled(in->pump_done.token());
    }
    if (end) in->slot.record_end(std::move(*end));
    in->call->state->cancel();
    if (in->credit) in->credit->close();
    in->sink.close();
    if (in->upload) in->upload->items.close();
    co_await cancelled(in->pump_done.token());
  }
  if (in->pump_failed.load()) {
    in->slot.record_end(stream_end_response(status::kInternal, kResponsePumpFailed));
  } else {
    in->slot.take_pending();
  }
  RpcResponse terminal;
  if (cancelled_call) {
    terminal = self->duplex_ ? RpcResponse::make(status::kCancelled, kDuplexCancel)
                             : stream_end_response(status::kCancelled, kServerObservedCancel);
  } else if (in->upload && in->upload->overflowed.load() && !stopped) {
    terminal = RpcResponse::make(status::kInternal, kRequestStreamOverflow);
  } else {
    terminal = in->slot.recorded().value_or(self->end_response(status::kInternal, kResponsePumpFailed));
  }
  // An admitted call's counts are given back before its terminal leaves,
  // so a caller that saw the end may start its next call at once.
  in->call->release_admission();
  // Queued before the call leaves the table, so a withdrawal that waits for
  // the table to empty still sends it.
  co_await self->sender_->send_response(in->key, std::move(terminal));
  self->end_call(in->key, in->call, in->upload.get());
}

}  // namespace orv::rpc
