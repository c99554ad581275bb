/*
 * Serves unary calls: a request frame becomes an entry in the in-flight table and a spawned task
 * that runs the handler and sends its answer, whole or in pieces. Admitted calls have a second
 * entry in org_calls_, whose state decides whether retire_all, a CANCEL or the finishing task
 * takes the admission, and who replies. in_flight_mu_ guards both tables; admissions are moved out
 * under it but destroyed after it is released. An entry is matched by its CallState pointer as
 * well as its key, since a key can be used again after a CANCEL.
 */
#include "rpc/server.h"

#include <algorithm>

#include "common/async.h"

namespace orv::rpc {
namespace {

// H is header_list_size and B the body; a record adds 7 bytes for status, header count and body
// length. So 8066 gives 8073, one over the 8072 that fits, and 1,048,569 gives 1,048,576.
constexpr size_t kLargeResponseMin = 8066;       // the first H + B that no longer fits one packet
constexpr size_t kLargeResponseMax = 1'048'569;  // H + B whose record is exactly 1 MiB

}  // namespace

void PreCancels::record(const CallKey& key, uint64_t now_ns) {
  std::lock_guard<std::mutex> lock(mu_);
  // An entry stamped later than now, after the wall clock stepped back, is kept: without the first
  // test the unsigned difference would wrap and look expired.
  std::erase_if(at_, [&](const auto& kv) { return now_ns > kv.second && now_ns - kv.second > kLifetimeNs; });
  if (at_.size() >= kMax) {
    auto oldest =
        std::min_element(at_.begin(), at_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    at_.erase(oldest);
  }
  at_[key] = now_ns;
}

bool PreCancels::take(const CallKey& key, uint64_t now_ns) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = at_.find(key);
  if (it == at_.end()) return false;
  const uint64_t at = it->second;
  // Used up even when too old, so one recorded CANCEL ends at most one request. An age of exactly
  // kLifetimeNs still counts, in line with the strict comparison in record.
  at_.erase(it);
  return now_ns <= at || now_ns - at <= kLifetimeNs;
}

size_t PreCancels::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return at_.size();
}

asio::awaitable<void> ResponseSender::send_final_response(const CallKey& key, RpcResponse response,
                                                           const std::function<void()>& settled) {
  co_await send_response(key, std::move(response));
  settled();
}

void spawn_response(Runtime& rt, std::shared_ptr<ResponseSender> sender, const CallKey& key, RpcResponse r) {
  // The lambda captures nothing because its coroutine outlives it: parameters are kept in the
  // coroutine frame, while captures would die with the temporary lambda.
  spawn(rt, [](std::shared_ptr<ResponseSender> s, CallKey k, RpcResponse resp) -> asio::awaitable<void> {
    co_await s->send_response(k, std::move(resp));
  }(std::move(sender), key, std::move(r)));
}

HandlerContext request_context(const CallKey& key, RpcRequestEnvelope& env, uint64_t deadline_ns,
                               std::shared_ptr<CallState> state) {
  HandlerContext ctx;
  ctx.service = std::move(env.service);
  ctx.deadline_ns = deadline_ns;
  ctx.flags = env.flags;
  // Read before the headers are moved away on the next line. The body stays in env for the caller
  // to take.
  if (env.flags & FLAG_RPC_TRACE_CONTEXT) ctx.trace = trace_context_from_headers(env.headers);
  ctx.headers = std::move(env.headers);
  ctx.caller_origin = key.origin;
  ctx.caller_node = key.peer_node;
  ctx.call_id = key.call_id;
  ctx.state = std::move(state);
  return ctx;
}

// A replaced session outranks the registry's end class; with neither, or with no admission left,
// the end is the caller's own cancel.
RpcResponse org_cancelled_end(const AdmittedCall* admitted) {
  if (admitted && admitted->session_replaced()) return RpcResponse::make(status::kCancelled, kPeerSessionReplaced);
  const std::optional<uint8_t> ended = admitted ? admitted->end_class() : std::nullopt;
  return ended ? admission_refusal_response(*ended) : RpcResponse::make(status::kCancelled, kServerObservedCancel);
}

RpcResponse outcome_response(HandlerOutcome&& out) {
  if (auto* r = std::get_if<RpcResponse>(&out)) return std::move(*r);
  if (auto* e = std::get_if<HandlerError>(&out)) return RpcResponse::make(status::kInternal, e->message);
  auto& app = std::get<HandlerAppError>(out);
  RpcResponse r;
  // A HandlerAppError cannot carry a code below kFirstHandlerCode: it goes out as kInternal with
  // its body unchanged. A handler that returns an RpcResponse keeps its status.
  r.status = app.code >= status::kFirstHandlerCode ? app.code : status::kInternal;
  r.body = std::move(app.body);
  return r;
}

std::shared_ptr<RpcServer> RpcServer::create(Runtime& rt, RpcHandler handler, std::shared_ptr<ResponseSender> sender,
                                             RpcServerOptions options) {
  return std::make_shared<RpcServer>(rt, std::move(handler), std::move(sender), std::move(options));
}

RpcServer::RpcServer(Runtime& rt, RpcHandler handler, std::shared_ptr<ResponseSender> sender, RpcServerOptions options)
    : rt_(rt), handler_(std::move(handler)), sender_(std::move(sender)), options_(std::move(options)) {}

size_t RpcServer::in_flight() const {
  std::lock_guard<std::mutex> lock(in_flight_mu_);
  return in_flight_.size();
}

void RpcServer::retire_all(std::string_view reason) {
  (void)reason;  // the streaming kinds' words; a unary call says its own
  std::vector<std::pair<CallKey, std::shared_ptr<CallState>>> retired;
  std::vector<std::unique_ptr<AdmittedCall>> released;
  {
    std::lock_guard<std::mutex> lock(in_flight_mu_);
    // Only admitted calls are withdrawn; those opened by on_request have no entry here and run on.
    // Retired and Answering calls are skipped, so a second retire_all or a finishing task does not
    // lead to two answers.
    for (auto& [key, call] : org_calls_) {
      if (call.state != OrgCall::Running) continue;
      // A call its caller cancelled has left the table and is not answered.
      auto it = in_flight_.find(key);
      if (it == in_flight_.end() || it->second != call.call) continue;
      call.state = OrgCall::Retired;
      retired.emplace_back(key, call.call);
      released.push_back(std::move(call.admitted));
    }
  }
  // The counts go back before the callers hear, so a caller answered may
  // call again at once; the admission's own locks are never taken under
  // the table's.
  released.clear();
  for (auto& [key, state] : retired) {
    state->cancel();
    answer(key, RpcResponse::make(status::kInternal, kUnaryServiceWithdrawn));
  }
}

std::unique_ptr<AdmittedCall> RpcServer::take_cancelled_admission(const CallKey& key,
                                                                  const std::shared_ptr<CallState>& state) {
  // The caller holds in_flight_mu_ and destroys the result after unlocking. The entry stays,
  // marked Cancelled, so the key remains taken for admitted calls until the task ends; a retired
  // or answering call yields null because its admission has already been moved out.
  auto it = org_calls_.find(key);
  if (it == org_calls_.end() || it->second.call != state || it->second.state != OrgCall::Running) return nullptr;
  it->second.state = OrgCall::Cancelled;
  return std::move(it->second.admitted);
}

void RpcServer::answer(const CallKey& key, RpcResponse r) { spawn_response(rt_, sender_, key, std::move(r)); }

void RpcServer::on_request(uint64_t peer_node, std::span<const uint8_t> frame) {
  auto header = RpcFrameHeader::peek(frame);
  if (!header) return;
  CallKey key{peer_node, current_session_, header->origin, header->call_id};
  if (header->is(FrameKind::Cancel)) {
    std::shared_ptr<CallState> state;
    std::unique_ptr<AdmittedCall> released;
    {
      std::lock_guard<std::mutex> lock(in_flight_mu_);
      if (auto it = in_flight_.find(key); it != in_flight_.end()) {
        state = std::move(it->second);
        in_flight_.erase(it);
        released = take_cancelled_admission(key, state);
      }
    }
    // Outside the table's lock, as everywhere the counts go back.
    released.reset();
    if (state) {
      state->cancel();
    } else {
      // No such call: either the CANCEL overtook its REQUEST, which open_call will then treat as
      // cancelled, or the call has already ended and the record ages out.
      pre_cancels_.record(key, options_.clock->wall_ns());
    }
    return;
  }
  if (!header->is(FrameKind::Request) || frame.size() < kFramePayloadOffset) return;

  auto env = decode_request_envelope(frame.subspan(kFramePayloadOffset));
  if (!env) {
    answer(key, RpcResponse::make(status::kMalformedRequest, "malformed request: " + env.error().message));
    return;
  }
  uint64_t now = options_.clock->wall_ns();
  // The floor stays at 0 when the clock reads less than the grace, where the subtraction would
  // wrap. A deadline exactly one grace ago still passes, and 0 means no deadline.
  uint64_t floor = now > kDeadlineGraceNs ? now - kDeadlineGraceNs : 0;
  if (env->deadline_ns != 0 && env->deadline_ns < floor) {
    answer(key, RpcResponse::make(status::kDeadlineExceeded, kDeadlinePassed));
    return;
  }
  if (!open_call(key, *env, nullptr)) answer(key, RpcResponse::make(status::kInternal, kDuplicateRequest));
}

// Refusals come back as codes and send nothing, unlike in on_request, which answers them itself.
// The handover is held by value, so an early return destroys it and gives the admission back.
uint8_t RpcServer::on_admitted_request(uint64_t peer_node, std::span<const uint8_t> frame, OrgHandover handover) {
  auto header = RpcFrameHeader::peek(frame);
  if (!header) return org_code::kMalformed;
  if (!header->is(FrameKind::Request)) return org_code::kNotRequest;
  if (frame.size() < kFramePayloadOffset) return org_code::kMalformed;
  const CallKey key{peer_node, current_session_, header->origin, header->call_id};
  auto env = decode_request_envelope(frame.subspan(kFramePayloadOffset));
  if (!env) return org_code::kMalformed;
  if (env->flags & (FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST)) {
    return org_code::kStreamingUnsupported;
  }
  // A unary call keeps its own deadline, checked as on the public path; the
  // answer to a request that landed too late is the engine's own.
  uint64_t now = options_.clock->wall_ns();
  uint64_t floor = now > kDeadlineGraceNs ? now - kDeadlineGraceNs : 0;
  if (env->deadline_ns != 0 && env->deadline_ns < floor) {
    answer(key, RpcResponse::make(status::kDeadlineExceeded, kDeadlinePassed));
    return org_code::kAdmitted;
  }
  strip_org_admission_headers(env->headers);
  if (!open_call(key, *env, std::move(handover.call))) return org_code::kDuplicate;
  return org_code::kAdmitted;
}

bool RpcServer::open_call(const CallKey& key, RpcRequestEnvelope& env,
                          std::unique_ptr<AdmittedCall> admitted) {
  const uint64_t now = options_.clock->wall_ns();
  // An admitted call's state is the one its registry ends it through.
  std::shared_ptr<CallState> state = admitted ? admitted->call_state() : nullptr;
  if (!state) state = CallState::create();
  std::shared_ptr<const OrgCaller> ctx_caller;
  {
    std::lock_guard<std::mutex> lock(in_flight_mu_);
    // A cancelled admitted call whose handler still runs keeps its entry:
    // the key is not free until that task has ended.
    if (admitted && org_calls_.contains(key)) return false;
    // On either refusal `admitted`, being a parameter, outlives the lock guard, so its counts go
    // back with the table unlocked.
    auto [it, inserted] = in_flight_.try_emplace(key, state);
    if (!inserted) return false;
    if (admitted) {
      // Copied before the admission moves into the table: the handler may still read its caller
      // after a CANCEL or a retirement has dropped the admission.
      ctx_caller = std::make_shared<const OrgCaller>(admitted->caller());
      org_calls_.emplace(key, OrgEntry{OrgCall::Running, state, std::move(admitted)});
    }
  }
  // Looked up after the insert, so a CANCEL that searches the table from then on finds the call. A
  // pre-cancelled call still starts its task, with its state already cancelled, and is answered as
  // cancelled.
  if (pre_cancels_.take(key, now)) {
    std::unique_ptr<AdmittedCall> released;
    {
      std::lock_guard<std::mutex> lock(in_flight_mu_);
      released = take_cancelled_admission(key, state);
    }
    released.reset();
    state->cancel();
  }
  HandlerContext ctx = request_context(key, env, env.deadline_ns, std::move(state));
  ctx.body = std::move(env.body);
  const bool org = ctx_caller != nullptr;
  ctx.org_caller = std::move(ctx_caller);
  bool accepts_fragments = (env.flags & FLAG_RPC_ACCEPTS_FRAGMENTS) != 0;
  // The task holds a shared reference to the server, which therefore lives until the task ends;
  // this is why create makes it with make_shared.
  spawn(rt_, request_task(shared_from_this(), key, std::move(ctx), accepts_fragments, org));
  return true;
}

asio::awaitable<void> RpcServer::request_task(std::shared_ptr<RpcServer> self, CallKey key, HandlerContext ctx,
                                              bool accepts_fragments, bool org) {
  const RpcServerOptions& opts = self->options_;
  ServiceMetrics* m = opts.metrics.get();
  uint64_t start = opts.clock->monotonic_ns();
  if (m) {
    m->handler_invocations_total.fetch_add(1, std::memory_order_relaxed);
    m->handler_in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  std::optional<HandlerOutcome> outcome;
  // Only the text is kept in the catch clauses, where co_await is not allowed; the reply is made
  // after them. A HandlerError returned normally is an outcome, not a panic.
  std::string panic;
  try {
    outcome = co_await self->handler_(ctx);
  } catch (const std::exception& e) {
    panic = std::string("handler panicked: ") + e.what();
  } catch (const std::string& text) {
    panic = "handler panicked: " + text;
  } catch (const char* text) {
    panic = std::string("handler panicked: ") + (text ? text : "");
  } catch (...) {
    panic = "handler panicked: <non-string panic>";
  }
  if (m) {
    uint64_t end = opts.clock->monotonic_ns();
    m->record_handler_run(end > start ? end - start : 0, !outcome.has_value());
  }
  // An admitted call's counts are given back before its reply leaves, so a
  // caller that saw the reply may start its next call at once. A retired
  // call gave them back when it was retired.
  bool retired = false;
  std::unique_ptr<AdmittedCall> admitted;
  if (org) {
    std::lock_guard<std::mutex> lock(self->in_flight_mu_);
    if (auto it = self->org_calls_.find(key); it != self->org_calls_.end() && it->second.call == ctx.state) {
      retired = it->second.state == OrgCall::Retired;
      // From here a CANCEL can no longer take the admission, and retire_all no longer answers the
      // call.
      it->second.state = OrgCall::Answering;
      admitted = std::move(it->second.admitted);
    }
  }
  RpcResponse response;
  // Cancellation outranks the result: a handler that finished normally after a CANCEL is still
  // answered with kCancelled.
  if (ctx.state->is_cancelled()) {
    // A call its registry ended (its admission no longer holds, or its
    // budget ran out) is answered with that end's refusal class.
    response = org_cancelled_end(admitted.get());
  } else if (outcome) {
    response = outcome_response(std::move(*outcome));
  } else {
    response = RpcResponse::make(status::kInternal, panic);
  }
  admitted.reset();
  // The call leaves the tables once its answer is on its way.
  RpcServer& server = *self;
  const std::function<void()> settled = [&server, &key, &ctx, org] {
    std::lock_guard<std::mutex> lock(server.in_flight_mu_);
    auto& calls = server.in_flight_;
    // After a CANCEL the key may already belong to a newer call, whose entry has to stay.
    if (auto it = calls.find(key); it != calls.end() && it->second == ctx.state) calls.erase(it);
    if (org) {
      if (auto it = server.org_calls_.find(key); it != server.org_calls_.end() && it->second.call == ctx.state) {
        server.org_calls_.erase(it);
      }
    }
  };
  // A retired call was answered when it was retired.
  if (retired) {
    settled();
    co_return;
  }
  co_await self->emit(key, ctx, accepts_fragments, std::move(response), settled);
}

asio::awaitable<void> RpcServer::emit(const CallKey& key, const HandlerContext& ctx, bool accepts_fragments,
                                      RpcResponse r, const std::function<void()>& settled) {
  // encode_response_fragments turns a reply with the reserved header into a failure, so such a
  // reply goes that way even for callers that do not accept fragments.
  bool reserved = has_fragment_header(r);
  if (!reserved) {
    // The record writes counts and lengths in fixed widths: a handler reply
    // past the header limits cannot be encoded faithfully.
    if (auto ok = check_header_bounds(r.headers); !ok) {
      r = RpcResponse::make(status::kInternal, "handler response exceeds wire limits: " + ok.error().message);
    }
  }
  size_t hb = header_list_size(r.headers) + r.body.size();
  // For a caller that accepts fragments, a 9000-byte body without headers goes to the large sender
  // if there is one; a 1,048,570-byte body is past the maximum, falls through and becomes a single
  // failure reply.
  if (options_.large_sender && accepts_fragments && hb >= kLargeResponseMin && hb <= kLargeResponseMax && !reserved) {
    LargeResponseJob job{key, ctx.deadline_ns, ctx.state, std::move(r)};
    co_await options_.large_sender->send_large(std::move(job));
    settled();
    co_return;
  }
  if (reserved || (accepts_fragments && !r.fits_single_packet())) {
    std::vector<RpcResponse> pieces = encode_response_fragments(r);
    for (RpcResponse& piece : pieces) co_await sender_->send_response(key, std::move(piece));
    settled();
    co_return;
  }
  // A caller that does not accept fragments comes here whatever the size of the reply; settling
  // the call is left to the sender.
  co_await sender_->send_final_response(key, std::move(r), settled);
}

}  // namespace orv::rpc
