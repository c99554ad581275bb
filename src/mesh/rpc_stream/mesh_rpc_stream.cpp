/*
 * Opens server-streaming and duplex calls and runs their receiving half. Opening registers a
 * pending entry under the call id, through which replies reach the call's queue; reads drain that
 * queue one item at a time and convert it into a chunk, the end or an error. A read can also put
 * an end of its own into the queue, when the deadline passes or the session is lost, so local and
 * remote ends take the same path. A duplex call is two states over one queue and one call id.
 * Closing, a fired cancel token and a passed deadline all meet in one function that sends the
 * CANCEL.
 */
#include "mesh/rpc_stream/mesh_rpc_stream.h"

#include <algorithm>
#include <limits>

#include "common/async.h"
#include "common/codec.h"
#include "mesh/rpc/mesh_rpc.h"
#include "rpc/reply_wait.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

using rpc::RpcError;
using rpc::RpcResponse;

// The count is written high byte first: 300 credits (0x0000012C) become 00 00 01 2C after the
// prefix.
std::vector<uint8_t> request_grant_frame(uint64_t origin, uint64_t call_id, uint64_t request_hash,
                                         uint32_t credits) {
  std::vector<uint8_t> frame;
  frame.reserve(rpc::kFramePayloadOffset + 4);
  rpc::encode_frame_prefix(frame, rpc::FrameKind::RequestGrant, origin, call_id, request_hash);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(uint8_t(credits >> shift));
  return frame;
}

// `elapsed_ms` is used for the time-out alone. A time-out or a cancel drops the terminal's text
// and headers; the other statuses keep both.
RpcError error_from_terminal(const RpcResponse& terminal, uint64_t elapsed_ms) {
  // Tested before the status, because this terminal was made on this side: read by status, it
  // could pass for a server's answer instead of a transport failure.
  if (rpc::has_header(terminal, rpc::kLocalSessionLostHeader)) {
    return RpcError::transport(rpc::kPendingSenderDropped);
  }
  switch (terminal.status) {
    case rpc::status::kDeadlineExceeded:
      return RpcError::timeout(elapsed_ms);
    case rpc::status::kCancelled:
      return RpcError::cancelled();
    default:
      break;
  }
  const auto& body = terminal.body;
  // The text ends up in an error message, so a body that is not UTF-8 is replaced by its length:
  // the two bytes ff fe give "<2 bytes of non-utf8 body>".
  const std::string text = codec::valid_utf8(body) ? std::string(body.begin(), body.end())
                                                   : "<" + std::to_string(body.size()) + " bytes of non-utf8 body>";
  RpcError e = RpcError::server_error(terminal.status, text);
  // A refusal may carry a machine-readable record beside its text.
  for (const auto& h : terminal.headers) e.reply_headers.emplace_back(h.name, h.value);
  return e;
}


// The call held until now is closed first, as its destructor would do; assigning a stream to
// itself must not close it.
RpcStream& RpcStream::operator=(RpcStream&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

uint64_t RpcStream::call_id() const { return s_ ? s_->call_id : 0; }

uint32_t RpcStream::received_bytes() const { return s_ ? s_->received.load() : 0; }

// Returns at once: the frame goes out from a separate task, and a failed send is not reported
// here.
void RpcStream::grant(uint32_t credits) {
  if (credits == 0 || !s_ || !s_->window || !s_->runtime) return;
  send_detached(*s_->runtime, s_->host, s_->target,
                request_grant_frame(s_->origin, s_->call_id, s_->request_hash, credits));
}

namespace {

// Every ended stream tells the server once: a call still running there
// ends, one already ended ignores it. A duplex call whose REQUEST never
// went out, or that the server ended itself, has nothing to tell.
void cancel_stream_call(RpcStream::State& s) {
  // These returns leave `cancel_sent` unset, so a duplex call whose REQUEST goes out later can
  // still send its CANCEL.
  if (s.upload) {
    if (s.upload->upload.load() == ClientStreamCall::State::NotStarted || s.server_finished.load()) return;
  }
  // The exchange picks one winner when close, the token's watcher and the deadline get here
  // together.
  if (!s.runtime || s.cancel_sent.exchange(true)) return;
  std::vector<uint8_t> frame;
  rpc::encode_frame_prefix(frame, rpc::FrameKind::Cancel, s.origin, s.call_id, s.request_hash);
  send_detached(*s.runtime, s.host, s.target, std::move(frame));
}

// A cancel token that fires ends the call at the server too, whether or
// not the caller reads or closes the stream afterwards.
void watch_stream_token(const std::shared_ptr<RpcStream::State>& s, uint64_t token) {
  if (!s->runtime) return;
  // A weak reference, so that the watcher's callback does not keep a dropped call's state alive.
  std::weak_ptr<RpcStream::State> weak = s;
  spawn_cancel_watcher(*s->runtime, s->host, token, s->call_id, s->closed.token(), [weak] {
    if (auto held = weak.lock()) cancel_stream_call(*held);
  });
}

void end_stream_at_deadline(RpcStream::State& s);

}  // namespace

void RpcStream::close() {
  // Taking the state out first makes a second close, or the destructor after a close, find nothing
  // to do.
  auto s = std::move(s_);
  if (!s) return;
  s->closed.cancel();
  s->host->pending().remove(s->call_id);
  // Changes nothing if the stream was already read to its end: the record keeps its first outcome.
  if (s->record) s->record->finish_cancelled();
  // Wakes a sender of the duplex call's other half that is waiting for credit, since no grant will
  // come any more.
  if (s->upload && s->upload->credit) s->upload->credit->close();
  cancel_stream_call(*s);
}

StreamRead RpcStream::take(rpc::CallStreamQueue::Item item) {
  State& s = *s_;
  if (item.chunk) {
    if (s.window) {
      if (s.consumed < std::numeric_limits<uint32_t>::max()) ++s.consumed;
      // Credit goes back in batches of half the window, rounded down: a window of 4 grants 2 after
      // every second chunk, a window of 5 does the same, and a window of 1 (half is 0) grants 1
      // after each chunk.
      if (s.consumed >= *s.window / 2) {
        grant(s.consumed);
        s.consumed = 0;
      }
    }
    // Both counts need the body's length, so they come before the body is moved out.
    s.received.fetch_add(uint32_t(item.response.body.size()));
    if (s.record) s.record->add_response_bytes(item.response.body.size());
    return std::optional<std::vector<uint8_t>>(std::move(item.response.body));
  }
  // Set for an error too: the error is given once, and later reads give the plain end.
  s.done = true;
  // A terminal with the local cancel mark does not come from the server, which may still be
  // running the call, so a duplex call keeps its right to send a CANCEL. Any other terminal takes
  // it away.
  if (!rpc::has_header(item.response, rpc::kLocalCancelHeader)) s.server_finished.store(true);
  if (item.response.status == rpc::status::kOk) {
    if (s.record) s.record->finish_ok();
    return std::optional<std::vector<uint8_t>>();
  }
  const uint64_t now = s.host->clock()->monotonic_ns();
  // Whole milliseconds, rounded down: opened at 5,000,000 ns and ended at 12,900,000 ns gives 7. A
  // clock not past the opening gives 0 rather than wrapping.
  RpcError e = error_from_terminal(item.response, now > s.opened_ns ? (now - s.opened_ns) / 1'000'000 : 0);
  if (s.record) s.record->finish_error(e);
  return fail(std::move(e));
}

// Three answers to tell apart: an empty outer optional means nothing is ready yet, an empty inner
// one means the end (also for a closed stream), and a failure is the call's error.
std::optional<StreamRead> RpcStream::try_next() {
  if (!s_ || s_->done) return StreamRead(std::optional<std::vector<uint8_t>>());
  auto item = s_->queue->try_next();
  if (!item) {
    if (const auto left = s_->deadline_left(); left && left->count() == 0) {
      end_stream_at_deadline(*s_);
      item = s_->queue->try_next();
    }
  }
  if (!item) return std::nullopt;
  return take(std::move(*item));
}

namespace {

// The call's deadline passed here before its end came: the caller stops
// waiting on a server that may have gone silent, and the server hears once.
// Only an empty queue ends so: what arrived in time is still read.
void end_stream_at_deadline(RpcStream::State& s) {
  // The end goes into the queue, where the caller's next look finds it like any terminal.
  s.queue->end_local(rpc::local_deadline_response());
  s.host->pending().remove(s.call_id);
  if (s.upload && s.upload->credit) s.upload->credit->close();
  cancel_stream_call(s);
}

}  // namespace

// Waits in slices, because a lost session puts nothing into the queue by itself: after each slice
// without an item the session is checked, and the loop goes round.
asio::awaitable<StreamRead> RpcStream::next() {
  if (!s_ || s_->done) co_return StreamRead(std::optional<std::vector<uint8_t>>());
  std::shared_ptr<State> s = s_;
  MeshRpcHost& host = *s->host;
  for (;;) {
    auto wait = std::chrono::nanoseconds(host.settings().session_check);
    if (const auto left = s->deadline_left()) {
      if (left->count() == 0) {
        auto item = s->queue->try_next();
        if (!item) {
          end_stream_at_deadline(*s);
          item = s->queue->try_next();
        }
        if (item) co_return take(std::move(*item));
        co_return take(co_await s->queue->next());  // closed: gives the end
      }
      // With a check every 500 ms and 120 ms left, this slice lasts 120 ms and the next pass
      // handles the deadline.
      wait = std::min(wait, *left);
    }
    auto got = co_await with_timeout(s->queue->next(), wait);
    if (got) co_return take(std::move(*got));
    // The call's session went away: nothing more can arrive on it.
    if (rpc::session_lost(host, s->target, s->session_id)) {
      // No return here: the next pass reads this end from the queue.
      s->queue->end_local(rpc::session_lost_response());
      host.pending().remove(s->call_id);
    }
  }
}

asio::awaitable<Result<RpcStream, RpcError>> MeshRpc::call_streaming(uint64_t target, std::string service,
                                                                      SharedBody body, RpcCallOptions options) const {
  // With no credit the server could not send a first chunk, and without chunks the reader would
  // grant nothing. Refused before the record exists, so the observer sees no call.
  if (options.stream_window_initial && *options.stream_window_initial == 0) {
    co_return fail(RpcError::codec(rpc::CodecDirection::Encode, kStreamWindowZero));
  }
  // Made before the setup so that a failed opening is reported as well. Each early return below
  // has to finish it with its error, or it would count as cancelled when dropped.
  auto record = std::make_shared<StreamCallRecord>(host_, target, service, body ? body->size() : 0);
  auto setup = co_await open_stream_call(host_, target, service);
  if (!setup) {
    record->finish_error(setup.error());
    co_return fail(std::move(setup.error()));
  }
  auto s = std::make_shared<RpcStream::State>();
  static_cast<CallSetup&>(*s) = std::move(*setup);
  s->record = record;
  MeshRpcHost& host = *s->host;
  s->window = options.stream_window_initial;
  s->deadline_at_ns = monotonic_deadline(options.deadline, *host.clock());
  s->queue = std::make_shared<rpc::CallStreamQueue>();
  // Registered before the REQUEST leaves, so that a fast reply finds its queue. From here on every
  // failing return must remove the entry.
  s->entry_token = host.pending().register_stream(s->call_id, target, s->session_id, s->queue,
                                                  rpc::PendingKind::Stream, std::nullopt, s->channels());

  rpc::RpcRequestEnvelope env =
      streaming_request(std::move(service), rpc::FLAG_RPC_STREAMING_RESPONSE, options, *host.clock());
  if (body) env.body = *body;
  if (auto bound = check_org_target(*node_, target, options); !bound) {
    host.pending().remove(s->call_id);
    record->finish_error(bound.error());
    co_return fail(std::move(bound.error()));
  }
  // Runs once the body is in place and before the header check, so headers it adds are checked
  // too. A later change to the envelope would not be covered by what it signed.
  if (options.finalize_request) {
    if (auto ok = options.finalize_request(s->call_id, env); !ok) {
      host.pending().remove(s->call_id);
      RpcError e = RpcError::codec(rpc::CodecDirection::Encode, ok.error());
      record->finish_error(e);
      co_return fail(std::move(e));
    }
  }
  if (auto ok = check_request_headers(env); !ok) {
    host.pending().remove(s->call_id);
    record->finish_error(ok.error());
    co_return fail(std::move(ok.error()));
  }
  std::vector<uint8_t> frame;
  frame.reserve(rpc::kFramePayloadOffset + env.encoded_size());
  rpc::encode_frame_prefix(frame, rpc::FrameKind::Request, s->origin, s->call_id, s->request_hash);
  env.encode(frame);
  // A REQUEST held back by a full stream window gives up at the call's
  // deadline; one already passed bounds nothing (the server answers it).
  Result<rpc::SendOutcome, RpcError> sent = rpc::SendOutcome::NoSession;
  if (const auto left = s->deadline_left(); left && left->count() > 0) {
    auto timed = co_await with_timeout(host.send_event(target, std::nullopt, frame), *left);
    if (!timed) {
      host.pending().remove(s->call_id);
      RpcError e = RpcError::timeout(s->elapsed_ms());
      record->finish_error(e);
      co_return fail(std::move(e));
    }
    sent = std::move(*timed);
  } else {
    sent = co_await host.send_event(target, std::nullopt, frame);
  }
  // A send can fail in two ways: with an error, or with an outcome that says there was no session.
  if (!sent || *sent == rpc::SendOutcome::NoSession) {
    host.pending().remove(s->call_id);
    // Whatever the send failed for, the call failed in transport.
    RpcError e = !sent ? std::move(sent.error()) : RpcError::transport(no_session_text(target));
    record->finish_error(e);
    co_return fail(std::move(e));
  }
  // Started only after the REQUEST went out, so the failing returns above leave no watcher behind.
  if (options.cancel_token) watch_stream_token(s, *options.cancel_token);
  co_return RpcStream(std::move(s));
}

DuplexCall& DuplexCall::operator=(DuplexCall&& o) noexcept {
  if (this != &o) {
    close();
    up_ = std::move(o.up_);
    down_ = std::move(o.down_);
  }
  return *this;
}

// The receiving half does the ending: it closes the upload credit and sends the CANCEL if one is
// due. After `split` both members are empty and this does nothing.
void DuplexCall::close() {
  down_.close();
  up_.reset();
}

// Sends no REQUEST itself: the envelope is kept in `first` until the first item or the end of the
// upload.
asio::awaitable<Result<DuplexCall, RpcError>> MeshRpc::call_duplex(uint64_t target, std::string service,
                                                                   RpcCallOptions options) const {
  constexpr uint16_t flags = rpc::FLAG_RPC_STREAMING_RESPONSE | rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST;
  auto opened = co_await open_upload_call(*node_, host_, target, service, options, flags);
  if (!opened) co_return fail(std::move(opened.error()));
  auto up = std::make_shared<ClientStreamCall::State>();
  // Copied here and moved further down: both halves need the same target, session and call id.
  static_cast<CallSetup&>(*up) = opened->setup;
  if (options.request_window_initial) up->credit.emplace(*options.request_window_initial);
  up->queue = std::make_shared<rpc::CallStreamQueue>();
  up->first = streaming_request(std::move(service), flags, options, *up->host->clock());
  up->finalize = std::move(options.finalize_request);

  // One pending entry for both halves: chunks to the shared queue, upload
  // grants to the upload credit.
  auto down = std::make_shared<RpcStream::State>();
  static_cast<CallSetup&>(*down) = std::move(opened->setup);
  down->window = options.stream_window_initial;
  // Computed once, so both directions give up at the same instant.
  up->deadline_at_ns = down->deadline_at_ns = monotonic_deadline(options.deadline, *down->host->clock());
  down->queue = up->queue;
  // Lets the receiving half see whether the REQUEST has gone out and close the upload's credit.
  down->upload = up;
  down->record = opened->record;
  up->record = std::move(opened->record);  // counts the upload's bytes; the receiving half ends it
  down->entry_token = down->host->pending().register_stream(down->call_id, target, down->session_id, down->queue,
                                                            rpc::PendingKind::Stream, up->credit, down->channels());
  // A token that fires before the first item ends the call locally, and the server is told
  // nothing.
  if (options.cancel_token) watch_stream_token(down, *options.cancel_token);
  co_return DuplexCall(std::move(up), RpcStream(std::move(down)));
}

}  // namespace orv::mesh
