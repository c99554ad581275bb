#include "rpc/client_stream_server.h"

#include <algorithm>
#include <limits>

#include "common/async.h"
#include "rpc/streaming_server.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::rpc {
namespace {

constexpr uint64_t kMaxClientDeadlineWaitNs = uint64_t(std::numeric_limits<int64_t>::max() / 2);

}  // namespace

void open_upload(ChunkRoutes& routes, const CallKey& key, RpcRequestEnvelope& env,
                 const std::shared_ptr<Upload>& upload) {
  const bool end = (env.flags & FLAG_RPC_END_OF_REQUEST) != 0;
  if (!(env.body.empty() && end)) (void)upload->items.try_send(std::move(env.body));
  if (end) {
    upload->whole.store(true);
    upload->items.close();
  } else {
    routes.open(key, upload);
  }
}

asio::awaitable<std::optional<std::vector<uint8_t>>> RequestStream::next() {
  auto got = co_await items_.receive();
  if (!got) co_return std::nullopt;
  if (taken_) taken_();
  if (grants_) grants_->offer(GrantRequest{key_.peer_node, key_.origin, key_.call_id, 1});
  co_return std::move(*got);
}

std::shared_ptr<ClientStreamServer> ClientStreamServer::create(Runtime& rt, ClientStreamHandler handler,
                                                               std::shared_ptr<ResponseSender> sender,
                                                               std::shared_ptr<const RequestGrantSink> grants,
                                                               RpcServerOptions options) {
  return std::make_shared<ClientStreamServer>(rt, std::move(handler), std::move(sender), std::move(grants),
                                              std::move(options));
}

ClientStreamServer::ClientStreamServer(Runtime& rt, ClientStreamHandler handler,
                                       std::shared_ptr<ResponseSender> sender,
                                       std::shared_ptr<const RequestGrantSink> grants, RpcServerOptions options)
    : rt_(rt),
      handler_(std::move(handler)),
      sender_(std::move(sender)),
      grants_(std::move(grants)),
      options_(std::move(options)) {}

size_t ClientStreamServer::in_flight() const {
  std::lock_guard<std::mutex> lock(in_flight_mu_);
  return in_flight_.size();
}

size_t ClientStreamServer::routes() const { return routes_.size(); }

void ClientStreamServer::Call::end_org(RpcResponse end) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (org_end || stop_reason) return;
    org_end = std::move(end);
  }
  // The upload stays open: a handler that saw its stream end could answer
  // first, and the org end must decide.
  stop.cancel();
}

void ClientStreamServer::deliver_chunk(const CallKey& key, std::span<const uint8_t> payload) {
  const std::shared_ptr<Call> call = find_call(in_flight_mu_, in_flight_, key);
  if (!call) {
    routes_.deliver(key, payload, options_.metrics.get());
    return;
  }
  {
    // Ended by its admission: nothing more reaches the upload, not even an
    // end that would let the handler answer before the org end.
    std::lock_guard<std::mutex> lock(call->mu);
    if (call->org_end) return;
  }
  const ChunkAdmission org =
      served_chunk_admission(*call, [&call](uint8_t cls) { call->end_org(admission_refusal_response(cls)); });
  routes_.deliver(key, payload, options_.metrics.get(), &org);
}

uint8_t ClientStreamServer::on_admitted_request(uint64_t peer_node, std::span<const uint8_t> frame,
                                                OrgHandover handover) {
  const auto in_flight = [this](const CallKey& k) { return find_call(in_flight_mu_, in_flight_, k) != nullptr; };
  auto checked = check_admitted_request(peer_node, current_session_, frame, handover,
                                        FLAG_RPC_CLIENT_STREAMING_REQUEST, in_flight);
  if (!checked) return checked.error();
  const CallKey key = checked->key;
  RpcRequestEnvelope& env = checked->env;
  auto call = std::make_shared<Call>();
  // A REQUEST the org layer let through without an admission record runs
  // unbound: no registry ends it and its chunks pass no budget.
  AdmittedCall* const record = handover.call.get();
  // The call's state is the one its registry ends it through.
  if (record) {
    if (auto state = record->call_state()) call->state = std::move(state);
  }
  if (record && !((env.flags & FLAG_RPC_END_OF_REQUEST) && env.body.empty()) &&
      !record->reserve_chunk(0, env.body.size())) {
    return org_code::kOverBudget;  // byte budget seam (first body)
  }
  // The duplicate check above is only the first word: two REQUESTs of one
  // key may both have passed it, and only the one that enters runs.
  call->org = true;
  if (!enter(key, call)) return org_code::kDuplicate;
  if (checked->deadline.admission_bound) call->deadline_end = admission_refusal_response(0);
  open_upload(routes_, key, env, call->upload);
  std::shared_ptr<const RequestGrantSink> grants;
  if (grants_ && find_request_window_header(env.headers)) grants = grants_;
  HandlerContext ctx = request_context(key, env, checked->deadline.deadline_ns, call->state);
  if (record) ctx.org_caller = std::make_shared<const OrgCaller>(record->caller());
  RequestStream stream(call->upload->items, std::move(grants), key,
                       record ? record->chunk_taken_hook() : std::function<void()>());
  {
    std::lock_guard<std::mutex> lock(call->mu);
    call->admitted = std::move(handover.call);
  }
  // A CANCEL taken since the call entered the table found no admission to
  // give back.
  if (call->state->is_cancelled()) call->release_admission();
  spawn(rt_, call_task(shared_from_this(), key, std::move(call), std::move(ctx), std::move(stream)));
  return org_code::kAdmitted;
}

void ClientStreamServer::retire_caller_session(uint64_t peer_node, uint64_t session_id) {
  // Called where the session table is being changed: the calls end on the
  // runtime, away from its locks.
  spawn(rt_, [](std::shared_ptr<ClientStreamServer> self, uint64_t peer, uint64_t session) -> asio::awaitable<void> {
    for (const auto& key : public_calls_of_session(self->in_flight_mu_, self->in_flight_, peer, session))
      self->on_cancel(key);
    co_return;
  }(shared_from_this(), peer_node, session_id));
}

void ClientStreamServer::retire_all(std::string_view reason) { retire(reason, false); }

void ClientStreamServer::retire_open_uploads(std::string_view reason) { retire(reason, true); }

void ClientStreamServer::retire(std::string_view reason, bool open_uploads_only) {
  std::vector<std::shared_ptr<Call>> calls;
  {
    std::lock_guard<std::mutex> lock(in_flight_mu_);
    for (auto& [key, call] : in_flight_) {
      if (!open_uploads_only || routes_.is_open(key)) calls.push_back(call);
    }
  }
  for (auto& call : calls) {
    {
      std::lock_guard<std::mutex> lock(call->mu);
      if (call->stop_reason || call->answered) continue;
      call->stop_reason.emplace(reason);
    }
    call->upload->items.close();
    call->stop.cancel();
  }
}

void ClientStreamServer::answer(const CallKey& key, RpcResponse r) { spawn_response(rt_, sender_, key, std::move(r)); }

void ClientStreamServer::on_request(uint64_t peer_node, std::span<const uint8_t> frame) {
  auto header = RpcFrameHeader::peek(frame);
  if (!header) return;
  const CallKey key{peer_node, current_session_, header->origin, header->call_id};
  if (header->is(FrameKind::Cancel)) {
    on_cancel(key);
    return;
  }
  if (frame.size() < kFramePayloadOffset) return;
  if (header->is(FrameKind::Request)) {
    on_open(key, frame);
  } else if (header->is(FrameKind::RequestChunk)) {
    deliver_chunk(key, frame.subspan(kFramePayloadOffset));
  }
}

bool ClientStreamServer::enter(const CallKey& key, const std::shared_ptr<Call>& call) {
  std::lock_guard<std::mutex> lock(in_flight_mu_);
  return in_flight_.try_emplace(key, call).second;
}

void ClientStreamServer::on_cancel(const CallKey& key) {
  std::shared_ptr<Call> call;
  bool org = false;
  {
    std::lock_guard<std::mutex> lock(in_flight_mu_);
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      call = it->second;
      org = call->org;
      // An org call keeps its key until its task ends, so a REQUEST
      // repeating that key meanwhile is a duplicate; a public call's key is
      // free at once.
      if (!org) in_flight_.erase(it);
    }
  }
  if (!call) return;
  call->state->cancel();
  // An org call's end is its caller's cancel, taken now: a withdrawal
  // that comes before its task has seen the cancel does not replace it.
  if (org) call->end_org(call->cancelled_end());
  // The caller is gone, so its counts go back now: a handler that cannot
  // be stopped may run on for long. Its later end finds nothing to give.
  call->release_admission();
  // An org call's upload stays open until its task ends: its handler learns
  // of the cancel through its state, and the task closes the route. A public
  // call's handler also sees its stream end now.
  if (!org) routes_.close(key);
}

void ClientStreamServer::on_open(const CallKey& key, std::span<const uint8_t> frame) {
  auto env = decode_request_envelope(frame.subspan(kFramePayloadOffset));
  if (!env) {
    answer(key, RpcResponse::make(status::kMalformedRequest, "malformed request: " + env.error().message));
    return;
  }
  if (!(env->flags & FLAG_RPC_CLIENT_STREAMING_REQUEST)) {
    answer(key, RpcResponse::make(status::kInternal, kClientStreamFlagsRefused));
    return;
  }
  auto call = std::make_shared<Call>();
  if (!enter(key, call)) {
    answer(key, RpcResponse::make(status::kInternal, kDuplicateRequest));
    return;
  }
  open_upload(routes_, key, *env, call->upload);
  std::shared_ptr<const RequestGrantSink> grants;
  if (grants_ && find_request_window_header(env->headers)) grants = grants_;
  HandlerContext ctx = request_context(key, *env, env->deadline_ns, call->state);
  RequestStream stream(call->upload->items, std::move(grants), key);
  spawn(rt_, call_task(shared_from_this(), key, std::move(call), std::move(ctx), std::move(stream)));
}

asio::awaitable<void> ClientStreamServer::call_task(std::shared_ptr<ClientStreamServer> self, CallKey key,
                                                    std::shared_ptr<Call> call, HandlerContext ctx,
                                                    RequestStream stream) {
  const RpcServerOptions& opts = self->options_;
  ServiceMetrics* m = opts.metrics.get();
  const uint64_t start = opts.clock->monotonic_ns();
  if (m) {
    m->handler_invocations_total.fetch_add(1, std::memory_order_relaxed);
    m->handler_in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  std::optional<RpcResponse> outcome;
  bool panicked = false;
  auto run = [](std::shared_ptr<ClientStreamServer> self, Call* call, HandlerContext* ctx, RequestStream* stream,
                std::optional<RpcResponse>* outcome, bool* panicked) -> asio::awaitable<void> {
    try {
      *outcome = outcome_response(co_await self->handler_(*ctx, *stream));
    } catch (...) {
      *outcome = RpcResponse::make(status::kInternal, handler_panic_text(std::current_exception()));
      *panicked = true;
    }
    // An org call ended while its handler was finishing (its caller's
    // CANCEL, its registry) is answered with that end: the end comes first.
    if (call->org && call->state->is_cancelled()) call->end_org(call->cancelled_end());
    // A withdrawal ends the upload: an answer given after it was built
    // from a cut stream, and the caller's later items never reached it,
    // unless the caller had ended the upload before.
    std::lock_guard<std::mutex> lock(call->mu);
    if (!call->stop_reason || call->upload->whole.load()) call->answered = true;
    if (call->org_end) call->org_first = true;
  };
  std::optional<std::string_view> reason;
  std::optional<uint64_t> left;
  if (ctx.deadline_ns != 0) {
    const uint64_t now = opts.clock->wall_ns();
    left = std::min(ctx.deadline_ns > now ? ctx.deadline_ns - now : 0, kMaxClientDeadlineWaitNs);
  }
  // An org-admitted call is ended at once by whatever cancels its state:
  // its caller's CANCEL, or its registry when the admission no longer
  // holds. A public call's handler runs on and its end says it was
  // cancelled.
  const bool org = call->org;
  if (left && *left == 0) {
    // The org call's own end is looked at before its deadline.
    if (org && call->state->is_cancelled()) {
      call->end_org(call->cancelled_end());
    } else if (!call->state->is_cancelled()) {
      reason = kDeadlineAtSpawn;
    }
    call->state->cancel();
  } else {
    auto stop_or_state = [](std::shared_ptr<Call> call, bool org) -> asio::awaitable<void> {
      if (!org) {
        co_await cancelled(call->stop.token());
        co_return;
      }
      detail::RaceOutcome r = co_await detail::race(cancelled(call->stop.token()), call->state->cancelled());
      if (r.first == 1 && !r.error1) call->end_org(call->cancelled_end());
    };
    auto stopper = [](std::shared_ptr<Call> call, std::optional<uint64_t> left, bool org,
                      decltype(stop_or_state) stop_fn) -> asio::awaitable<void> {
      if (left) {
        co_await detail::race(sleep_for(std::chrono::nanoseconds(*left)), stop_fn(call, org));
      } else {
        co_await stop_fn(call, org);
      }
    };
    detail::RaceOutcome r = co_await detail::race(run(self, call.get(), &ctx, &stream, &outcome, &panicked),
                                                  stopper(call, left, org, stop_or_state));
    if (r.first == 1 && !outcome) {
      if (!call->state->is_cancelled() && !call->stop.is_cancelled()) reason = kHandlerDeadlineExceeded;
      call->state->cancel();
    }
  }
  if (m) {
    const uint64_t end = opts.clock->monotonic_ns();
    m->record_handler_run(end > start ? end - start : 0, panicked);
  }
  std::optional<std::string> retired;
  std::optional<RpcResponse> org_end;
  bool answered = false, org_first = false;
  {
    std::lock_guard<std::mutex> lock(call->mu);
    retired = call->stop_reason;
    org_end = call->org_end;
    org_first = call->org_first;
    answered = call->answered;
  }
  RpcResponse terminal;
  if (reason && call->deadline_end) {
    terminal = *call->deadline_end;
  } else if (reason) {
    // An org call's deadline end is the streaming calls' one.
    terminal = RpcResponse::make(status::kDeadlineExceeded, org ? kStreamDeadlineExceeded : *reason);
  } else if (org_end && (!outcome || org_first)) {
    terminal = std::move(*org_end);
  } else if (retired && !answered) {
    terminal = RpcResponse::make(status::kInternal, *retired);
  } else if (call->upload->overflowed.load()) {
    terminal = RpcResponse::make(status::kInternal, kRequestStreamOverflow);
  } else if (call->state->is_cancelled()) {
    terminal = RpcResponse::make(status::kCancelled, kClientStreamCancel);
  } else {
    terminal = std::move(*outcome);
  }
  // An admitted call's counts are given back before its terminal leaves,
  // so a caller that saw the end may start its next call at once.
  call->release_admission();
  // Handed over before the call leaves the table, so a withdrawal that
  // waits for the table to empty still sends it.
  co_await self->sender_->send_response(key, std::move(terminal));
  {
    std::lock_guard<std::mutex> lock(self->in_flight_mu_);
    if (auto it = self->in_flight_.find(key); it != self->in_flight_.end() && it->second == call) {
      self->in_flight_.erase(it);
    }
  }
  self->routes_.close(key, call->upload.get());
}

}  // namespace orv::rpc
