/*
 * Tracks this node's outgoing calls by call id until each is answered or removed, and matches
 * incoming reply frames to them. Registration stores an entry in a shard chosen by the id, and the
 * router then runs a callback on that entry: a returned response is the call's answer, nullopt
 * gives none. Shards have their own mutexes, and the methods here that take an entry out move it
 * from the map under the lock and close its slot after releasing it. A liveness token held on the
 * caller's side lets later registrations sweep out abandoned entries.
 */
#include "rpc/pending_calls.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "common/le.h"
#include "common/random.h"

namespace orv::rpc {
namespace {

constexpr size_t kCallIdBuffer = 512;
std::atomic<uint64_t> g_fallback_call_id{1};

// Random bytes not yet handed out; next is the read offset, and a full buffer of 512 bytes yields
// 64 ids before a refill.
struct CallIdBuffer {
  std::array<uint8_t, kCallIdBuffer> bytes;
  size_t next = kCallIdBuffer;  // starts empty
};

constexpr std::string_view kUnsolicitedFragment = "unsolicited response fragment";

// What a fragment taken into a reply's assembly settles for its call: the
// whole reply, a failure, or nothing yet.
std::optional<RpcResponse> answer_of(AcceptOutcome out) {
  switch (out.state) {
    case AcceptOutcome::State::Pending:
      return std::nullopt;
    case AcceptOutcome::State::Complete:
      return std::move(out.response);
    case AcceptOutcome::State::Error:
      break;
  }
  return large_response_failure(status::kInternal, out.reason);
}

}  // namespace

// Never returns 0: a drawn or wrapped value of 0 becomes 1. If the buffer can't be allocated or
// filled, ids come from one process-wide counter instead, so threads in that state don't hand each
// other's values out again.
uint64_t next_call_id() noexcept {
  // Only a pointer is thread-local: a 512-byte buffer there outgrew the
  // loader's static TLS reserve for the modules that link this library (the
  // Python extension), whose thread-locals then went through the slow
  // dynamic path, where glibc's TLS descriptor resolver clobbers registers.
  thread_local std::unique_ptr<CallIdBuffer> owned;
  if (!owned) owned.reset(new (std::nothrow) CallIdBuffer);
  if (!owned) {
    const uint64_t v = g_fallback_call_id.fetch_add(1, std::memory_order_relaxed);
    return v == 0 ? 1 : v;
  }
  CallIdBuffer& buf = *owned;
  uint64_t v;
  // With next at 504 the last 8 bytes still serve one id; at 512 nothing is left and the buffer is
  // refilled.
  if (kCallIdBuffer - buf.next < 8) {
    if (random::try_fill(buf.bytes) != 0) {
      // A failed fill leaves the buffer marked empty, so its bytes are not used and the next call
      // tries the random source again.
      buf.next = kCallIdBuffer;
      v = g_fallback_call_id.fetch_add(1, std::memory_order_relaxed);
      return v == 0 ? 1 : v;
    }
    buf.next = 0;
  }
  v = le::u64(buf.bytes.data() + buf.next);
  buf.next += 8;
  return v == 0 ? 1 : v;
}

// The entry keeps only a weak reference to the token, while the returned receiver owns it.
// Dropping the receiver is what makes the entry eligible for a sweep.
PendingReceiver PendingCalls::register_call(uint64_t call_id, uint64_t target_node, PendingKind kind,
                                            uint64_t session_id, bool watched, CallChannels channels) {
  sweep();
  auto alive = std::make_shared<const bool>(true);
  Entry e = entry_for(target_node, kind, session_id, alive);
  e.watched = watched;
  e.channels = channels;
  // Taken before the entry is moved into the map, because e can't be read after that.
  OneShot<RpcResponse> slot = e.slot;
  insert(call_id, std::move(e));
  return PendingReceiver(std::move(slot), std::move(alive));
}

// The caller must hold the returned token for as long as the stream is in use; once it is
// released, a later registration may sweep the entry away.
std::shared_ptr<const bool> PendingCalls::register_stream(uint64_t call_id, uint64_t target_node,
                                                          uint64_t session_id,
                                                          std::shared_ptr<CallStreamQueue> queue, PendingKind kind,
                                                          std::optional<Semaphore> upload_credit,
                                                          CallChannels channels) {
  sweep();
  auto alive = std::make_shared<const bool>(true);
  Entry e = entry_for(target_node, kind, session_id, alive);
  e.channels = channels;
  e.stream = std::move(queue);
  e.upload_credit = std::move(upload_credit);
  insert(call_id, std::move(e));
  return alive;
}

PendingCalls::Entry PendingCalls::entry_for(uint64_t target_node, PendingKind kind, uint64_t session_id,
                                            std::weak_ptr<const bool> receiver) {
  Entry e;
  e.target = target_node;
  e.kind = kind;
  e.session_id = session_id;
  e.receiver = std::move(receiver);
  return e;
}

// A duplicate id replaces the earlier entry. The displaced call is closed, and its stream ended as
// cancelled locally, only after the shard lock is released.
void PendingCalls::insert(uint64_t call_id, Entry e) {
  std::optional<Entry> old;
  {
    Shard& s = shard(call_id);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.map.find(call_id);
    if (it == s.map.end()) {
      s.map.emplace(call_id, std::move(e));
    } else {
      old.emplace(std::move(it->second));
      it->second = std::move(e);
    }
  }
  if (old) {
    old->slot.close();
    if (old->stream) old->stream->end_local(local_cancel_response());
  }
}

void PendingCalls::sweep() {
  // Every unary call removes its own entry on each exit; this only catches
  // receivers dropped without doing so, a bounded number per registration.
  std::vector<Entry> dropped;
  size_t visited = 0;
  // The shared cursor makes successive sweeps start at different shards. kSweepLimit counts
  // entries looked at, not entries dropped, and spans all shards visited in this sweep, so a
  // registration's cost stays bounded even when nothing has expired.
  for (size_t n = 0; n < kShards && visited < kSweepLimit; ++n) {
    Shard& s = shards_[sweep_cursor_.fetch_add(1, std::memory_order_relaxed) % kShards];
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto it = s.map.begin(); it != s.map.end() && visited < kSweepLimit; ++visited) {
      if (it->second.receiver.expired()) {
        dropped.push_back(std::move(it->second));
        it = s.map.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Entry& e : dropped) e.slot.close();
}

// An unknown id is a no-op, so removing a call twice is harmless. Without a stream_end the stream
// ends with the local cancel response.
void PendingCalls::remove(uint64_t call_id, std::optional<RpcResponse> stream_end) {
  std::optional<Entry> e;
  {
    Shard& s = shard(call_id);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.map.find(call_id);
    if (it == s.map.end()) return;
    e.emplace(std::move(it->second));
    s.map.erase(it);
  }
  e->assembly.reset();
  e->slot.close();
  if (e->stream) e->stream->end_local(stream_end ? std::move(*stream_end) : local_cancel_response());
  // A send waiting for upload credit that can no longer come gives up.
  if (e->upload_credit) e->upload_credit->close();
}

bool PendingCalls::remove_stream_to(uint64_t call_id, uint64_t target_node, RpcResponse stream_end) {
  std::optional<Entry> e;
  {
    Shard& s = shard(call_id);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.map.find(call_id);
    // Checked and erased under one lock, so the entry that matched is the one removed. The target
    // must match exactly; a stored target of 0 is no wildcard here, unlike in the router.
    if (it == s.map.end() || it->second.target != target_node || !it->second.stream) return false;
    e.emplace(std::move(it->second));
    s.map.erase(it);
  }
  e->assembly.reset();
  e->slot.close();
  e->stream->end_local(std::move(stream_end));
  if (e->upload_credit) e->upload_credit->close();
  return true;
}

bool PendingCalls::has_watched() const {
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& kv : s.map) {
      if (kv.second.watched) return true;
    }
  }
  return false;
}

bool PendingCalls::contains(uint64_t call_id) const {
  Shard& s = shard(call_id);
  std::lock_guard<std::mutex> lock(s.mu);
  return s.map.contains(call_id);
}

// Locks one shard at a time, so with concurrent registrations the sum may match no single moment.
size_t PendingCalls::size() const {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    n += s.map.size();
  }
  return n;
}

void ReplyRouter::on_event(const ReplyEvent& ev) {
  auto header = RpcFrameHeader::peek(ev.bytes);
  if (!header || ev.bytes.size() < kFramePayloadOffset) return;
  if (header->is(FrameKind::UploadGrant)) {
    on_upload_grant(ev, header->call_id);
    return;
  }
  if (!header->is(FrameKind::Response)) return;
  const std::span<const uint8_t> bytes = ev.bytes.subspan(kFramePayloadOffset);
  // A fragment of a reply being rebuilt goes from the event straight into
  // its assembly, without a response of its own in between.
  if (auto piece = peek_fragment(bytes)) {
    // Separates a fragment dealt with here, even if dropped, from one that must take the whole
    // decode below; the callback returns nullopt in both cases.
    bool done = false;
    pending_->route(header->call_id, [&](PendingCalls::Entry& e) -> std::optional<RpcResponse> {
      // A target of 0 accepts a reply from any node; otherwise only the called node may answer.
      if (e.target != 0 && e.target != ev.sender_node) {
        done = true;
        return std::nullopt;
      }
      if (e.stream || e.kind == PendingKind::Unary) return std::nullopt;  // the whole decode below
      done = true;
      // Set done first: a fragment from another session is dropped here and not offered again to
      // the decode below.
      if (ev.session_id != e.session_id) return std::nullopt;
      return answer_of(accept_fragment_piece(e.assembly, budget_, piece->envelope, piece->body));
    });
    if (done) return;
  }
  auto record = RpcResponse::decode(bytes);
  if (!record) return;
  pending_->route(header->call_id, [&](PendingCalls::Entry& e) -> std::optional<RpcResponse> {
    if (e.target != 0 && e.target != ev.sender_node) return std::nullopt;
    if (e.stream) return route_stream_response(*e.stream, std::move(*record), e.kind == PendingKind::Stream);
    if (e.kind == PendingKind::Unary) {
      // Unary calls have no assembly, so a fragment fails the call at once instead of being
      // delivered as if it were the whole reply.
      if (has_fragment_header(*record)) return large_response_failure(status::kInternal, kUnsolicitedFragment);
      return std::move(*record);
    }
    if (ev.session_id != e.session_id) return std::nullopt;
    return answer_of(accept_fragment(e.assembly, budget_, std::move(*record)));
  });
}

void ReplyRouter::on_upload_grant(const ReplyEvent& ev, uint64_t call_id) {
  // The exact length is tested before the fixed offsets are read, and the id repeated in the body
  // must agree with the header's.
  if (ev.bytes.size() != kUploadGrantLen || le::u64(ev.bytes.data() + 32) != call_id) return;
  const uint8_t* c = ev.bytes.data() + 40;
  // The count is big-endian, although the id before it is little-endian: bytes 0, 0, 1, 2 give 258
  // credits.
  const uint32_t credits = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
  if (credits == 0) return;
  pending_->route(call_id, [&](PendingCalls::Entry& e) -> std::optional<RpcResponse> {
    if (e.target != 0 && e.target != ev.sender_node) return std::nullopt;
    // Grants add to the credit a sender waits on and never answer the call; a call registered
    // without upload credit ignores them.
    if (e.upload_credit) e.upload_credit->release(credits);
    return std::nullopt;
  });
}

}  // namespace orv::rpc
