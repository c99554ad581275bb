/*
 * Runs the caller's side of a streaming upload: opening a call sends no request yet, send() puts
 * out the items, and finish() ends the upload and waits for the answer. The first frame to go,
 * whether item or end, carries the request envelope, and later ones are chunks. The upload state
 * in the shared State decides what may still be sent and whether the server is owed a CANCEL. A
 * pending entry, a queue and an optional credit semaphore tie the call to what comes back.
 * Whichever path ends the call first also settles its metrics and its observer event.
 */
#include "mesh/rpc_stream/mesh_rpc_client_stream.h"

#include <algorithm>
#include <cstdint>

#include "common/async.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/rpc_stream/mesh_rpc_stream.h"
#include "org/org_grants.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

using rpc::RpcError;
using rpc::RpcResponse;
using Upload = ClientStreamCall::State::Upload;

namespace {

std::vector<uint8_t> request_chunk_frame(const ClientStreamCall::State& s, uint16_t flags,
                                         std::span<const uint8_t> body) {
  std::vector<uint8_t> f;
  // The 15 fixed bytes are 8 for the call id, 2 for the flags, 1 for the header count and 4 for
  // the body length, so a 100-byte item reserves kFramePayloadOffset + 115.
  f.reserve(rpc::kFramePayloadOffset + 15 + body.size());
  rpc::encode_frame_prefix(f, rpc::FrameKind::RequestChunk, s.origin, s.call_id, s.request_hash);
  rpc::append_le(f, s.call_id);
  rpc::append_le(f, flags);
  f.push_back(0);  // no headers
  rpc::append_le(f, uint32_t(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

asio::awaitable<Result<void, RpcError>> send_frame(const ClientStreamCall::State& s, std::vector<uint8_t> frame) {
  auto sent = co_await s.host->send_event(s.target, std::nullopt, frame);
  if (!sent) co_return fail(std::move(sent.error()));
  // A missing session is reported as an outcome, not as an error, so it is turned into a transport
  // error here and callers have one Result to test.
  if (*sent == rpc::SendOutcome::NoSession) {
    co_return fail(RpcError::transport(no_session_text(s.target)));
  }
  co_return Result<void, RpcError>{};
}

// The REQUEST: the kept material with `body`, plus the end flag when the
// upload ends with it.
asio::awaitable<Result<void, RpcError>> send_first(const ClientStreamCall::State& s, std::span<const uint8_t> body,
                                                   bool end) {
  // Works on a copy, so the kept material is untouched and a failed first send can be tried again
  // with another body.
  rpc::RpcRequestEnvelope env = s.first;
  env.body.assign(body.begin(), body.end());
  if (end) env.flags |= rpc::FLAG_RPC_END_OF_REQUEST;
  // Runs once the body and the end flag are set, so it sees the envelope as it will go out. The
  // header check follows it and so covers the envelope finalize leaves behind.
  if (s.finalize) {
    if (auto ok = s.finalize(s.call_id, env); !ok) {
      co_return fail(RpcError::codec(rpc::CodecDirection::Encode, ok.error()));
    }
  }
  if (auto ok = check_request_headers(env); !ok) co_return fail(std::move(ok.error()));
  std::vector<uint8_t> frame;
  frame.reserve(rpc::kFramePayloadOffset + env.encoded_size());
  rpc::encode_frame_prefix(frame, rpc::FrameKind::Request, s.origin, s.call_id, s.request_hash);
  env.encode(frame);
  co_return co_await send_frame(s, std::move(frame));
}

// Host and frame are taken by value because the task runs detached and may outlast its caller.
// Nobody waits for it, so a failed send is dropped.
asio::awaitable<void> send_task(std::shared_ptr<MeshRpcHost> host, uint64_t target, std::vector<uint8_t> frame) {
  (void)co_await host->send_event(target, std::nullopt, frame);
}

asio::awaitable<void> watch_cancel(std::shared_ptr<MeshRpcHost> host, uint64_t token, uint64_t call_id,
                                   CancellationToken closed, std::function<void()> on_fire) {
  auto note = host->cancels().watch(token);
  // The closing of the call is the other way out, without which the watcher of a call that is
  // never cancelled would wait on. Only the note winning without an error counts as a cancel.
  auto fired = co_await detail::race(note->wait(), cancelled(closed));
  host->cancels().unwatch(token);
  if (fired.first == 0 && !fired.error0) {
    // The local call is ended first, then on_fire tells the server.
    host->pending().remove(call_id);
    if (on_fire) on_fire();
  }
}

// One CANCEL for a call whose REQUEST went out and whose answer has not come.
void cancel_upload_call(ClientStreamCall::State& s) {
  const uint8_t upload = s.upload.load();
  // Finished still gets a CANCEL, because the upload is over but the answer is outstanding.
  // Without a runtime there is nothing to spawn the send on.
  if (upload == Upload::NotStarted || upload == Upload::Closed || !s.runtime) return;
  // close(), the cancel watcher and a passed deadline can all get here for one call; the exchange
  // lets just the first of them send.
  if (s.cancel_sent.exchange(true)) return;
  std::vector<uint8_t> frame;
  rpc::encode_frame_prefix(frame, rpc::FrameKind::Cancel, s.origin, s.call_id, s.request_hash);
  send_detached(*s.runtime, s.host, s.target, std::move(frame));
}

// The call's deadline passed while an item waited for upload credit: the
// call is over here, and the server hears so once.
RpcError upload_timed_out(ClientStreamCall::State& s) {
  RpcError e = RpcError::timeout(s.elapsed_ms());
  // Closing the credit makes other waits for it fail instead of lasting beyond the call.
  if (s.credit) s.credit->close();
  // A duplex call's receive half ends as a timeout too, not as a cancel.
  s.host->pending().remove(s.call_id, rpc::local_deadline_response());
  // The first outcome recorded stands, so a later close() cannot turn this timeout into a cancel.
  // Coming through here a second time records and sends nothing more.
  if (s.record) s.record->finish_error(e);
  cancel_upload_call(s);
  return e;
}

// Caps instead of wrapping: 5,000,000,000 becomes 4,294,967,295.
uint32_t clamp_u32(uint64_t v) { return uint32_t(std::min<uint64_t>(v, UINT32_MAX)); }

// One upload frame: the REQUEST while the call is not started (the call is
// started once it has gone), else a chunk; `end` marks the upload's end.
asio::awaitable<Result<void, RpcError>> send_upload(std::shared_ptr<ClientStreamCall::State> s,
                                                    std::vector<uint8_t> item, bool end) {
  // The state moves on only after a successful send, so after a failure the next item, or the end,
  // again goes out as the REQUEST. Finishing a call that sent no items yields a single REQUEST
  // with an empty body and the end flag.
  if (s->upload.load() == Upload::NotStarted) {
    auto sent = co_await send_first(*s, item, end);
    if (sent) s->upload.store(Upload::Started);
    co_return sent;
  }
  co_return co_await send_frame(*s, request_chunk_frame(*s, end ? rpc::FLAG_RPC_END_OF_REQUEST : 0, item));
}

// As send_upload, but a send held back by a full stream window gives up at
// the call's deadline, ending the call here as a wait for credit does. A
// deadline already passed bounds nothing: the frame goes, and the server
// answers the late call.
asio::awaitable<Result<void, RpcError>> send_upload_by_deadline(const std::shared_ptr<ClientStreamCall::State>& s,
                                                                std::vector<uint8_t> item, bool end) {
  const auto left = s->deadline_left();
  if (!left || left->count() == 0) co_return co_await send_upload(s, std::move(item), end);
  auto timed = co_await with_timeout(send_upload(s, std::move(item), end), *left);
  // An empty outer result means that the deadline struck; the inner one is the send's own outcome.
  if (!timed) co_return fail(upload_timed_out(*s));
  co_return std::move(*timed);
}

}  // namespace

StreamCallRecord::StreamCallRecord(std::shared_ptr<MeshRpcHost> host, uint64_t target, std::string service,
                                   uint64_t request_bytes)
    : host_(std::move(host)),
      target_(target),
      service_(std::move(service)),
      start_ns_(host_->clock()->monotonic_ns()),
      request_bytes_(uint32_t(request_bytes)) {
  // The guard's presence marks the call as still open, and finish() resets it. The members are
  // read here because the parameters have been moved from.
  guard_.emplace(host_->metrics().get_or_create(service_), *host_->clock());
}

void StreamCallRecord::finish_ok() { finish(rpc::CallOutcome::Ok, rpc::CallStatusKind::Ok, {}); }

// The metrics count a cancel as a transport outcome, while the observer sees it as Canceled.
void StreamCallRecord::finish_cancelled() {
  finish(rpc::CallOutcome::Transport, rpc::CallStatusKind::Canceled, {});
}

// A timeout or cancel carries no message. Kinds without a case of their own are counted as
// transport errors with their text.
void StreamCallRecord::finish_error(const RpcError& e) {
  switch (e.kind) {
    case rpc::RpcErrorKind::Timeout:
      return finish(rpc::CallOutcome::Timeout, rpc::CallStatusKind::Timeout, {});
    case rpc::RpcErrorKind::Cancelled:
      return finish_cancelled();
    case rpc::RpcErrorKind::ServerError:
      return finish(rpc::CallOutcome::ServerStatus, rpc::CallStatusKind::Error, e.message);
    case rpc::RpcErrorKind::NoRoute:
      return finish(rpc::CallOutcome::NoRoute, rpc::CallStatusKind::Error, e.message);
    default:
      return finish(rpc::CallOutcome::Transport, rpc::CallStatusKind::Error, e.message);
  }
}

void StreamCallRecord::finish(rpc::CallOutcome outcome, rpc::CallStatusKind status, std::string message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Several paths may report the end of one call; the first takes the guard and the rest return
    // here. The outcome must be set while the guard still exists, and the lock is let go before
    // the observer is called.
    if (!guard_) return;
    guard_->set_outcome(outcome);
    guard_.reset();
  }
  auto observer = host_->observer();
  if (!observer) return;
  rpc::RpcCallEvent e;
  e.caller = host_->local_node_id();
  e.callee = target_;
  e.method = service_;
  // Whole milliseconds, rounded down: 1,999,999 ns is reported as 1.
  e.latency_ms = clamp_u32((host_->clock()->monotonic_ns() - start_ns_) / 1'000'000);
  e.status = status;
  if (status == rpc::CallStatusKind::Error) e.status_message = std::move(message);
  e.request_bytes = request_bytes_.load(std::memory_order_relaxed);
  e.response_bytes = response_bytes_.load(std::memory_order_relaxed);
  e.ts_unix_ms = host_->clock()->wall_ns() / 1'000'000;
  observer->offer(std::move(e));
}

// Moves a steady_clock deadline onto the host's clock by carrying over the time left. With the
// host clock at 5,000,000 ns and 2 ms to go, the result is 7,000,000.
uint64_t monotonic_deadline(std::optional<std::chrono::steady_clock::time_point> deadline, const Clock& clock) {
  if (!deadline) return 0;
  const auto left = *deadline - std::chrono::steady_clock::now();
  const uint64_t now = clock.monotonic_ns();
  // Zero stands for no deadline, so one already passed becomes the current time, and at least 1.
  if (left <= std::chrono::steady_clock::duration::zero()) return std::max<uint64_t>(now, 1);
  const uint64_t ahead = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
  // A sum that would overflow is held at the largest value instead of wrapping into the past.
  return ahead > UINT64_MAX - now ? UINT64_MAX : now + ahead;
}

// Three answers that callers tell apart: nothing for no deadline, zero for one that has passed,
// otherwise the time left. The cap keeps a far deadline from turning negative in the signed count.
std::optional<std::chrono::nanoseconds> CallSetup::deadline_left() const {
  if (deadline_at_ns == 0) return std::nullopt;
  const uint64_t now = host->clock()->monotonic_ns();
  if (now >= deadline_at_ns) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(int64_t(std::min<uint64_t>(deadline_at_ns - now, uint64_t(INT64_MAX))));
}

uint64_t CallSetup::elapsed_ms() const {
  const uint64_t now = host->clock()->monotonic_ns();
  // Opened at 1,000,000 ns and read at 3,500,000, this gives 2. A clock reading not past the
  // opening gives 0 instead of an unsigned wrap.
  return now > opened_ns ? (now - opened_ns) / 1'000'000 : 0;
}

std::string no_session_text(uint64_t target) {
  return "connection error: publish: no session for subscriber " + rpc::hex_id(target);
}

void send_detached(Runtime& rt, std::shared_ptr<MeshRpcHost> host, uint64_t target, std::vector<uint8_t> frame) {
  spawn(rt, send_task(std::move(host), target, std::move(frame)));
}

void spawn_cancel_watcher(Runtime& rt, std::shared_ptr<MeshRpcHost> host, uint64_t token, uint64_t call_id,
                          CancellationToken closed, std::function<void()> on_fire) {
  spawn(rt, watch_cancel(std::move(host), token, call_id, std::move(closed), std::move(on_fire)));
}

ClientStreamCall& ClientStreamCall::operator=(ClientStreamCall&& o) noexcept {
  if (this != &o) {
    // The call held so far is ended before the new one takes its place. Without the self-check, a
    // move onto itself would close the very call it should keep.
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

uint64_t ClientStreamCall::call_id() const { return s_ ? s_->call_id : 0; }

void ClientStreamCall::close() {
  // Emptying the member first makes a second close() return at once, while the local pointer keeps
  // the State alive to the end of this one.
  auto s = std::move(s_);
  if (!s) return;
  // Ends the cancel watcher, if there is one.
  s->closed.cancel();
  if (s->credit) s->credit->close();
  s->host->pending().remove(s->call_id);
  // Has no effect on a call whose outcome is already recorded, such as one finish() completed.
  if (s->record) s->record->finish_cancelled();
  // Only a call whose REQUEST went out and whose answer has not come has
  // anything to end on the server.
  cancel_upload_call(*s);
}

asio::awaitable<Result<void, RpcError>> ClientStreamCall::send(std::vector<uint8_t> item) {
  // Holds the State across the awaits, even if this object is closed or moved from meanwhile.
  std::shared_ptr<State> s = s_;
  auto sent = co_await upload_item(s, std::move(item), kSendAfterFinish);
  // The closed-credit error is told from other transport errors by its text, so the message made
  // in upload_item must keep ending in kCreditClosed.
  if (sent || !s || sent.error().kind != rpc::RpcErrorKind::Transport || !sent.error().message.ends_with(kCreditClosed)) {
    co_return sent;
  }
  // The credit closed because the call ended: the server answered early,
  // or the call was given up here (its session or its replies lost, its
  // deadline). Its end, the only item an upload's queue takes, says why;
  // only the caller's own close says nothing more.
  const auto caller_closed = [](const RpcResponse& r) {
    return r.status == rpc::status::kCancelled && rpc::has_header(r, rpc::kLocalCancelHeader) &&
           !rpc::has_header(r, rpc::kLocalSessionLostHeader);
  };
  if (auto end = s->queue->try_next(); end && end->response.status != rpc::status::kOk && !caller_closed(end->response)) {
    // The end has been taken off the queue, so a later finish() is refused instead of waiting for
    // it, and close() sends no CANCEL.
    s->upload.store(State::Closed);
    RpcError e = error_from_terminal(end->response, s->elapsed_ms());
    if (s->record) s->record->finish_error(e);
    co_return fail(std::move(e));
  }
  co_return sent;
}

// Sends one item in two steps, first taking a credit if the call has a window, then sending by the
// deadline. `after_end` is the error text for a call that is empty or whose upload is over.
asio::awaitable<Result<void, RpcError>> upload_item(const std::shared_ptr<ClientStreamCall::State>& held,
                                                    std::vector<uint8_t> item, std::string_view after_end) {
  // `held` is only a reference, so a copy is needed to keep the State through the awaits.
  std::shared_ptr<ClientStreamCall::State> s = held;
  if (!s || s->upload.load() >= Upload::Finished) {
    co_return fail(RpcError::codec(rpc::CodecDirection::Encode, after_end));
  }
  std::optional<SemaphorePermit> permit;
  if (s->credit) {
    // A server that stops granting must not hold the sender past the
    // call's deadline.
    const auto left = s->deadline_left();
    std::optional<Result<SemaphorePermit, SemaphoreError>> got;
    // With the deadline passed there is no waiting, but credit at hand is still used. With a
    // window of 2, an item goes out while one permit is free, and ends the call as timed out when
    // both are spent.
    if (left && left->count() == 0) {
      got = s->credit->try_acquire(1);
      if (!*got && got->error() == SemaphoreError::NoPermits) co_return fail(upload_timed_out(*s));
    } else if (left) {
      auto timed = co_await with_timeout(s->credit->acquire(1), *left);
      if (!timed) co_return fail(upload_timed_out(*s));
      got = std::move(*timed);
    } else {
      // Without a deadline the wait lasts until credit is granted or closed.
      got = co_await s->credit->acquire(1);
    }
    if (!*got) {
      // The call's deadline, reached by a read first, closes the credit
      // too: the send still ends as that time-out, also on a split duplex's
      // sink, whose call end the receiving half holds.
      if (const auto now_left = s->deadline_left(); now_left && now_left->count() == 0) {
        co_return fail(upload_timed_out(*s));
      }
      co_return fail(RpcError::transport(kCreditClosed));
    }
    permit = std::move(**got);
  }
  // Counted once its credit is taken, whether or not its send succeeds.
  if (s->record) s->record->add_request_bytes(item.size());
  Result<void, RpcError> sent = co_await send_upload_by_deadline(s, std::move(item), false);
  // Credit is spent only by an item that went out: with a window of one, a
  // failed first send keeping it would leave nothing to retry with.
  if (sent && permit) permit->forget();
  co_return sent;
}

asio::awaitable<Result<void, RpcError>> upload_end(const std::shared_ptr<ClientStreamCall::State>& held,
                                                   std::string_view twice) {
  std::shared_ptr<ClientStreamCall::State> s = held;
  if (!s || s->upload.load() >= Upload::Finished) co_return fail(RpcError::codec(rpc::CodecDirection::Encode, twice));
  std::vector<uint8_t> none;
  // The end takes no credit, so an upload can be finished even when its window is used up.
  Result<void, RpcError> sent = co_await send_upload_by_deadline(s, std::move(none), true);
  if (!sent) co_return fail(std::move(sent.error()));
  // Set only after the end has gone, so a finish() whose send failed can be called again.
  s->upload.store(Upload::Finished);
  co_return sent;
}

// Sends the end, then waits on the queue until an answer, a local end or the deadline.
asio::awaitable<Result<RpcResponse, RpcError>> ClientStreamCall::finish() {
  std::shared_ptr<State> s = s_;
  auto ended = co_await upload_end(s, kFinishTwice);
  if (!ended) co_return fail(std::move(ended.error()));

  MeshRpcHost& host = *s->host;
  auto elapsed_ms = [&] { return s->elapsed_ms(); };
  for (;;) {
    // Waits in slices, so a lost session is noticed even though no reply comes to say so. With a
    // check interval of 1 s and 2.5 s left, the waits are 1, 1 and 0.5 s, and then the call times
    // out.
    auto wait = std::chrono::nanoseconds(host.settings().session_check);
    if (const auto left = s->deadline_left()) {
      if (left->count() == 0) {
        RpcError e = RpcError::timeout(elapsed_ms());
        // Only the record is settled here. The pending entry is left for close(), which also sends
        // the CANCEL since the upload stands at Finished.
        if (s->record) s->record->finish_error(e);
        co_return fail(std::move(e));
      }
      wait = std::min(wait, *left);
    }
    auto got = co_await with_timeout(s->queue->next(), wait);
    if (got) {
      RpcResponse terminal = std::move(got->response);
      // An end made on this node says nothing of the server having answered, so the state stays at
      // Finished and close() still sends a CANCEL.
      const bool local = rpc::has_header(terminal, rpc::kLocalCancelHeader);
      // The server has answered: closing sends it nothing more.
      if (!local) s->upload.store(Upload::Closed);
      if (s->record) s->record->add_response_bytes(terminal.body.size());
      if (terminal.status == rpc::status::kOk) {
        if (s->record) s->record->finish_ok();
        co_return terminal;
      }
      RpcError e = error_from_terminal(terminal, elapsed_ms());
      if (s->record) s->record->finish_error(e);
      co_return fail(std::move(e));
    }
    // Reached only when a slice ran out without an answer. The loss is put on the queue as an end,
    // and the next pass takes it through the same error handling as a server's reply.
    if (rpc::session_lost(host, s->target, s->session_id)) {
      s->queue->end_local(rpc::session_lost_response());
      host.pending().remove(s->call_id);
    }
  }
}

asio::awaitable<Result<CallSetup, RpcError>> open_stream_call(std::shared_ptr<MeshRpcHost> host, uint64_t target,
                                                              const std::string& service) {
  auto channels = host->channel_cache().get(service);
  if (!channels) co_return fail(RpcError::no_route(target, channels.error()));
  // The reply channel is subscribed before the call exists, so it is in place by the time a
  // REQUEST can be answered.
  auto subscribed = co_await host->subscriptions().subscribe(target, service, (*channels)->reply);
  if (!subscribed) co_return fail(std::move(subscribed.error()));
  // Looked up after the subscription's await, during which the session may have gone.
  auto session = host->session_of(target);
  if (!session) co_return fail(RpcError::no_route(target, "RPC target session retired before dispatch"));
  CallSetup c;
  c.runtime = Runtime::current();
  c.target = target;
  c.session_id = session->id;
  c.request_hash = (*channels)->request.hash();
  c.reply_hash = (*channels)->reply.hash();
  c.origin = host->local_origin();
  c.call_id = rpc::next_call_id();
  c.opened_ns = host->clock()->monotonic_ns();
  // Moved last, because the lines above still use the host.
  c.host = std::move(host);
  co_return c;
}

asio::awaitable<Result<UploadOpening, RpcError>> open_upload_call(MeshNode& node, std::shared_ptr<MeshRpcHost> host,
                                                                 uint64_t target, const std::string& service,
                                                                 const RpcCallOptions& options, uint16_t flags) {
  // The checks up to the record's creation refuse a call without leaving a metric or an observer
  // event. From there on a failure is recorded too.
  if (auto bound = check_org_target(node, target, options); !bound) co_return fail(std::move(bound.error()));
  if (options.org_admission && options.org_admission->capability &&
      org::capability_id(service) != *options.org_admission->capability) {
    co_return fail(RpcError::codec(rpc::CodecDirection::Encode,
                                   "org admission: intent capability does not match the invoked service `" + service +
                                       "`"));
  }
  // A window of zero would start the credit with no permit, leaving none for the first item.
  if (options.request_window_initial && *options.request_window_initial == 0) {
    co_return fail(RpcError::codec(rpc::CodecDirection::Encode, kRequestWindowZero));
  }
  // The response window matters only to a call that asks for a streaming response, so a plain
  // upload ignores a zero here.
  if ((flags & rpc::FLAG_RPC_STREAMING_RESPONSE) && options.stream_window_initial &&
      *options.stream_window_initial == 0) {
    co_return fail(RpcError::codec(rpc::CodecDirection::Encode, kStreamWindowZero));
  }
  auto record = std::make_shared<StreamCallRecord>(host, target, service, 0);
  auto setup = co_await open_stream_call(std::move(host), target, service);
  if (!setup) {
    record->finish_error(setup.error());
    co_return fail(std::move(setup.error()));
  }
  co_return UploadOpening{std::move(record), std::move(*setup)};
}

// Builds the envelope without a body, which send_first fills in. Headers go in a fixed order:
// trace context, windows, then the caller's own, which are moved out of `options`.
rpc::RpcRequestEnvelope streaming_request(std::string service, uint16_t flags, RpcCallOptions& options,
                                          const Clock& clock) {
  rpc::RpcRequestEnvelope env;
  env.service = std::move(service);
  env.flags = flags;
  if (options.trace_context) {
    env.headers = rpc::trace_context_headers(*options.trace_context);
    env.flags |= rpc::FLAG_RPC_TRACE_CONTEXT;
  }
  auto window_header = [&env](std::string_view name, std::optional<uint32_t> n) {
    if (!n) return;
    // The window travels as decimal text, so 16 becomes the two characters "16".
    const std::string w = std::to_string(*n);
    env.headers.push_back(rpc::Header{std::string(name), {w.begin(), w.end()}});
  };
  if (flags & rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST) {
    window_header(rpc::kRequestWindowHeader, options.request_window_initial);
  }
  if (flags & rpc::FLAG_RPC_STREAMING_RESPONSE) window_header(rpc::kStreamWindowHeader, options.stream_window_initial);
  for (auto& h : options.request_headers) env.headers.push_back(std::move(h));
  env.deadline_ns = options.deadline ? deadline_ns_from_timeout(*options.deadline, clock) : 0;
  return env;
}

asio::awaitable<Result<ClientStreamCall, RpcError>> MeshRpc::call_client_stream(uint64_t target, std::string service,
                                                                                RpcCallOptions options) const {
  auto opened =
      co_await open_upload_call(*node_, host_, target, service, options, rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST);
  if (!opened) co_return fail(std::move(opened.error()));
  auto s = std::make_shared<ClientStreamCall::State>();
  static_cast<CallSetup&>(*s) = std::move(opened->setup);
  s->record = std::move(opened->record);
  // With no window given there is no credit at all, and items go out without waiting for grants.
  if (options.request_window_initial) s->credit.emplace(*options.request_window_initial);
  s->queue = std::make_shared<rpc::CallStreamQueue>();
  // Registered before any frame is sent, so even the quickest answer finds its entry.
  s->entry_token = s->host->pending().register_stream(s->call_id, target, s->session_id, s->queue,
                                                      rpc::PendingKind::Upload, s->credit, s->channels());
  s->first = streaming_request(std::move(service), rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST, options, *s->host->clock());
  // The envelope's deadline is for the server, while this one, on the host's monotonic clock,
  // bounds the waits on this side.
  s->deadline_at_ns = monotonic_deadline(options.deadline, *s->host->clock());
  s->finalize = std::move(options.finalize_request);
  if (options.cancel_token && s->runtime) {
    // A weak pointer, so the watcher does not keep the State of a finished call alive. If it is
    // gone by the time the token fires, no CANCEL is sent.
    std::weak_ptr<ClientStreamCall::State> weak = s;
    spawn_cancel_watcher(*s->runtime, s->host, *options.cancel_token, s->call_id, s->closed.token(), [weak] {
      if (auto held = weak.lock()) cancel_upload_call(*held);
    });
  }
  co_return ClientStreamCall(std::move(s));
}

}  // namespace orv::mesh
