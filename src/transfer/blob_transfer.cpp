#include "transfer/blob_transfer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <tuple>

#include "common/async.h"
#include "common/async_oneshot.h"
#include "common/fresh_memory.h"
#include "common/hash.h"
#include "common/runtime.h"
#include "mesh/mesh_node.h"
#include "wire/packet_header.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::transfer {

using blob::BlobError;
using blob::Hash;
using blob::hash_hex;
using mesh::lower_hex_id;
using mesh::route_wrapped;
using mesh::StreamOpenConfig;
using mesh::SubprotocolHandler;

namespace {

constexpr uint32_t kRequesterWindow = 65536;
constexpr uint32_t kHolderWindow = 256000;
constexpr uint64_t kSendRetries = 64;
// Data frames handed to one send: about the holder's window, so the window
// refills as acknowledgements free it rather than a frame at a time.
constexpr size_t kFramesPerSend = 32;
// The runs the answer's hash is fed in (see Pending::hashed): 64 chunks of
// the hash, as many as its widest parallel pass takes at once.
constexpr size_t kHashRun = 64 * 1024;
// The event length prefix and the per-packet overhead charged with the request.
constexpr uint32_t kRequestCharge = 33 + 88;
// The request is one datagram that no stream retransmits: while nothing of
// the answer has come in it is sent again, first after this long, then
// twice as long each time up to the most.
constexpr std::chrono::nanoseconds kRequestResendFirst = std::chrono::milliseconds(200);
constexpr std::chrono::nanoseconds kRequestResendMost = std::chrono::seconds(2);
// An answer that takes in nothing for this long gets a copy of the request
// too: a holder that gave the stream up answers it afresh.
constexpr std::chrono::nanoseconds kStallResend = kRequestResendMost;

constexpr std::string_view kHolderReset = "transfer: holder reset stream (retransmit exhausted)";
constexpr std::string_view kHolderRefused = "transfer: holder reset stream before answering (request refused)";

// The stored chunk's own bytes as one shared block, with no copy: the frames
// are slices of it, and only ever read.
wire::SharedBytes shared_chunk(blob::SharedChunk&& chunk) {
  if (chunk.bytes.empty()) return {};
  auto* first = const_cast<uint8_t*>(chunk.bytes.data());
  return wire::SharedBytes(std::shared_ptr<uint8_t[]>(std::move(chunk.owner), first), 0, chunk.bytes.size());
}

BlobError timed_out(const Hash& hash) {
  return blob::not_found("blob transfer: timed out fetching mesh://" + hash_hex(hash));
}

// The 0x1100 branch: every request decoded and handed to the engine, while
// the engine lives.
class TransferControlHandler final : public SubprotocolHandler {
 public:
  explicit TransferControlHandler(std::weak_ptr<BlobTransfer> engine) : engine_(std::move(engine)) {}
  void on_packet(uint64_t peer, const wire::PacketHeader& header,
                 const std::vector<wire::SharedBytes>& events) override {
    // An answer goes out on the stream the request names; only transfer
    // streams may be named, so a request cannot pour chunk bytes into one of
    // the requester's ordinary streams.
    if (!is_transfer_stream_id(header.stream_id)) return;
    auto engine = engine_.lock();
    if (!engine) return;
    for (const auto& event : events) {
      if (auto hash = decode_transfer_request(event.span()))
        engine->on_request(peer, header.stream_id, *hash);
    }
  }

 private:
  std::weak_ptr<BlobTransfer> engine_;
};

// The request as `sequence` of its stream, sealed afresh for `session`.
// Every copy carries the sequence of the first: the holder's stream gate
// takes a copy of a request it has for a duplicate, where a new sequence
// would start a second answer on the same stream.
wire::SharedBytes request_datagram(wire::MeshPeerSession& session, uint64_t stream_id, uint64_t sequence,
                                   const Hash& hash) {
  auto builder = session.pool().acquire();
  const wire::SharedBytes events[1] = {wire::SharedBytes::copy_of(encode_transfer_request(hash))};
  return builder.build_subprotocol(stream_id, sequence, events, wire::FLAG_RELIABLE, kBlobTransfer);
}

// A copy that cannot go out now is no failure: the next try or the reply
// timeout settles the fetch.
asio::awaitable<void> resend_request(MeshNode& node, uint64_t holder, uint64_t stream_id, uint64_t sequence,
                                     Hash hash) {
  auto out = node.sessions().outbound_for(holder);
  if (!out) co_return;
  auto datagram = request_datagram(*out->session, stream_id, sequence, hash);
  if (out->route) datagram = route_wrapped(*out->route, datagram);
  (void)co_await node.transport()->send_to_peer(out->destination, std::move(datagram));
}

}  // namespace

BlobTransfer::BlobTransfer(std::weak_ptr<MeshNode> node, std::shared_ptr<blob::MeshBlobAdapter> adapter,
                           std::shared_ptr<const Clock> clock, BlobTransferLimits limits)
    : node_(std::move(node)), adapter_(std::move(adapter)), clock_(std::move(clock)), limits_(limits) {}

BlobTransfer::Reply BlobTransfer::register_pending(uint64_t holder, uint64_t stream_id, const Hash& hash) {
  Pending entry;
  entry.hash = hash;
  entry.deadline_ns = clock_->monotonic_ns() + uint64_t(limits_.reply_timeout.count());
  Reply reply = entry.reply;
  std::optional<Pending> replaced;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = pending_.try_emplace(Key{holder, stream_id});
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  if (replaced) replaced->reply.close();
  return reply;
}

void BlobTransfer::forget_pending(uint64_t holder, uint64_t stream_id) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(Key{holder, stream_id});
    if (it == pending_.end()) return;
    taken = std::move(it->second);
    pending_.erase(it);
  }
  release_stream(holder, stream_id);
  taken->reply.close();
}

void BlobTransfer::release_stream(uint64_t holder, uint64_t stream_id) {
  auto node = node_.lock();
  if (!node) return;
  if (auto session = node->sessions().session_of(holder)) session->streams().close_stream(stream_id);
}

std::shared_ptr<blob::MeshBlobAdapter> BlobTransfer::adapter() const {
  std::lock_guard lock(mu_);
  return adapter_;
}

void BlobTransfer::set_adapter(std::shared_ptr<blob::MeshBlobAdapter> adapter) {
  std::lock_guard lock(mu_);
  adapter_ = std::move(adapter);
}

size_t BlobTransfer::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::optional<uint64_t> BlobTransfer::taken_in(uint64_t holder, uint64_t stream_id) const {
  {
    std::lock_guard lock(mu_);
    if (!pending_.contains(Key{holder, stream_id})) return std::nullopt;
  }
  // Frames held behind a gap reach the entry only once the gap fills; the
  // stream counts them as they arrive.
  auto node = node_.lock();
  if (!node) return std::nullopt;
  auto session = node->sessions().session_of(holder);
  if (!session) return 0;
  auto entry = session->streams().get(stream_id);
  return entry ? entry->bytes_consumed.load(std::memory_order_relaxed) : 0;
}

BlobTransfer::Step BlobTransfer::absorb(Pending& p, const wire::SharedBytes& event, BlobError& error) {
  if (!p.header_seen) {
    auto header = decode_transfer_header(event.span());
    if (!header) {
      error = blob::backend("transfer: bad header: " + header.error());
      return Step::Failed;
    }
    if (!header->found) {
      error = blob::not_found("transfer: holder NotFound");
      return Step::Failed;
    }
    if (header->total_len > kTransferChunkCap) {
      error = blob::backend("transfer: total_len " + std::to_string(header->total_len) + " exceeds cap");
      return Step::Failed;
    }
    p.header_seen = true;
    p.total_len = header->total_len;
    p.buffer.reserve(p.total_len);
    return p.total_len == 0 ? Step::Done : Step::Open;
  }
  if (p.buffer.size() + event.size() > p.total_len) {
    error = blob::backend("transfer: holder sent more than total_len");
    return Step::Failed;
  }
  p.buffer.insert(p.buffer.end(), event.data(), event.data() + event.size());
  if (const size_t ready = (p.buffer.size() - p.hashed) / kHashRun * kHashRun; ready > 0) {
    p.hasher->update(std::span<const uint8_t>(p.buffer.data() + p.hashed, ready));
    p.hashed += ready;
  }
  return p.buffer.size() == p.total_len ? Step::Done : Step::Open;
}

void BlobTransfer::on_frame(uint64_t peer, uint64_t stream_id, uint64_t sequence,
                            const std::vector<wire::SharedBytes>& events) {
  std::optional<Pending> finished;
  BlobError error;
  Step step = Step::Open;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(Key{peer, stream_id});
    // Saturating: a window that would pass the last sequence number ends there.
    const uint64_t window_end =
        it == pending_.end() ? 0
        : it->second.next_seq > UINT64_MAX - limits_.reorder_window ? UINT64_MAX
                                                                     : it->second.next_seq + limits_.reorder_window;
    if (it == pending_.end() || sequence < it->second.next_seq || sequence >= window_end) {
      counters_.frames_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Pending& p = it->second;
    p.early[sequence] = events;
    while (step == Step::Open) {
      auto next = p.early.find(p.next_seq);
      if (next == p.early.end()) break;
      auto batch = std::move(next->second);
      p.early.erase(next);
      ++p.next_seq;
      if (batch.empty()) {
        // The holder closed a hole with nothing: it gave that frame up, and
        // the answer can never be whole.
        error = blob::backend(std::string(kHolderReset));
        step = Step::Failed;
        break;
      }
      for (const auto& event : batch) {
        step = absorb(p, event, error);
        if (step != Step::Open) break;
      }
    }
    if (step == Step::Open) return;
    finished = std::move(p);
    pending_.erase(it);
  }
  finish(peer, stream_id, std::move(*finished), step == Step::Failed ? std::optional(std::move(error)) : std::nullopt);
}

void BlobTransfer::finish(uint64_t holder, uint64_t stream_id, Pending entry, std::optional<BlobError> error) {
  release_stream(holder, stream_id);
  if (error) {
    entry.reply.set(orv::fail(std::move(*error)));
    return;
  }
  entry.hasher->update(std::span<const uint8_t>(entry.buffer.data() + entry.hashed, entry.buffer.size() - entry.hashed));
  Hash got = entry.hasher->finalize();
  if (got != entry.hash) {
    entry.reply.set(orv::fail(blob::hash_mismatch(entry.hash, got)));
    return;
  }
  entry.reply.set(std::make_shared<const blob::Bytes>(std::move(entry.buffer)));
}

void BlobTransfer::fail(uint64_t peer, uint64_t stream_id, BlobError error) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(Key{peer, stream_id});
    if (it == pending_.end()) return;
    taken = std::move(it->second);
    pending_.erase(it);
  }
  finish(peer, stream_id, std::move(*taken), std::move(error));
}

void BlobTransfer::on_reset(uint64_t peer, uint64_t stream_id) {
  bool answered = true;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(Key{peer, stream_id});
    if (it == pending_.end()) return;
    answered = it->second.header_seen || it->second.next_seq != 0 || !it->second.early.empty();
  }
  // A reset before any of the answer is the holder turning the request
  // away (over its caps); after it, the holder gave frames up.
  fail(peer, stream_id, blob::backend(std::string(answered ? kHolderReset : kHolderRefused)));
}

size_t BlobTransfer::expire_due() {
  std::vector<std::pair<Key, Pending>> due;
  const uint64_t now = clock_->monotonic_ns();
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline_ns <= now) {
        due.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [key, entry] : due) {
    counters_.expired.fetch_add(1, std::memory_order_relaxed);
    Hash h = entry.hash;
    finish(key.first, key.second, std::move(entry), timed_out(h));
  }
  return due.size();
}

void BlobTransfer::start_sweeper() {
  if (sweeper_started_.exchange(true)) return;
  spawn(sweep_loop(weak_from_this()));
}

asio::awaitable<void> BlobTransfer::sweep_loop(std::weak_ptr<BlobTransfer> self) {
  std::chrono::nanoseconds period = std::chrono::seconds(1);
  if (auto s = self.lock()) period = std::min(period, s->limits_.reply_timeout / 4 + std::chrono::milliseconds(1));
  for (;;) {
    co_await sleep_for(period);
    auto s = self.lock();
    if (!s) co_return;
    auto node = s->node_.lock();
    if (!node || node->is_shut_down()) co_return;
    s->expire_due();
  }
}

size_t BlobTransfer::serve_tasks() const {
  std::lock_guard lock(mu_);
  return serving_total_;
}

void BlobTransfer::reset(uint64_t peer, uint64_t stream_id) {
  if (auto node = node_.lock()) (void)node->streams().reset_stream(peer, stream_id);
}

uint64_t BlobTransfer::current_session(uint64_t peer) const {
  auto node = node_.lock();
  auto session = node ? node->sessions().session_of(peer) : nullptr;
  return session ? session->session_id() : 0;
}

void BlobTransfer::on_request(uint64_t peer, uint64_t stream_id, const Hash& hash) {
  const Key key{peer, stream_id};
  const Queued request{stream_id, hash, current_session(peer)};
  enum class Outcome { Serve, Queued, Dropped, Reset } outcome = Outcome::Serve;
  {
    std::lock_guard lock(mu_);
    const bool busy = busy_.contains(key);
    size_t& mine = serving_[peer];
    auto waiting = queued_.find(peer);
    const bool behind = waiting != queued_.end() && !waiting->second.empty();
    if (behind || serving_total_ >= limits_.serve_tasks_total || mine >= limits_.serve_tasks_per_peer) {
      if (mine == 0) serving_.erase(peer);
      // A request over a cap waits its turn rather than being lost to a
      // time-out: the caps bound the work, the queue only its backlog.
      auto& q = queued_[peer];
      if (q.size() >= limits_.queued_per_peer) {
        if (q.empty()) queued_.erase(peer);
        counters_.requests_dropped.fetch_add(1, std::memory_order_relaxed);
        // Turned away at once rather than left to the requester's time-out,
        // and the stream the request opened here goes with it; a stream
        // another request is answered on keeps going.
        outcome = busy ? Outcome::Dropped : Outcome::Reset;
      } else {
        q.push_back(request);
        outcome = Outcome::Queued;
      }
    } else {
      ++mine;
      ++serving_total_;
    }
    if (outcome == Outcome::Serve || outcome == Outcome::Queued) ++busy_[key];
  }
  if (outcome == Outcome::Reset) reset(peer, stream_id);
  if (outcome == Outcome::Serve) spawn(serve_task(shared_from_this(), peer, request));
}

bool BlobTransfer::next_queued(uint64_t& peer, Queued& request) {
  std::lock_guard lock(mu_);
  auto release = [&] {
    --serving_total_;
    auto it = serving_.find(peer);
    if (it != serving_.end() && --it->second == 0) serving_.erase(it);
  };
  auto take = [&](std::map<uint64_t, std::deque<Queued>>::iterator q) {
    request = q->second.front();
    q->second.pop_front();
    if (q->second.empty()) queued_.erase(q);
  };
  // The same peer first; otherwise the slot passes to a waiting peer that
  // is under its own cap (one that waited on the total cap has no task of
  // its own to pick its requests up).
  if (auto own = queued_.find(peer); own != queued_.end()) {
    take(own);
    return true;
  }
  for (auto q = queued_.begin(); q != queued_.end(); ++q) {
    auto running = serving_.find(q->first);
    if (running != serving_.end() && running->second >= limits_.serve_tasks_per_peer) continue;
    release();
    peer = q->first;
    ++serving_[peer];
    ++serving_total_;
    take(q);
    return true;
  }
  release();
  return false;
}

asio::awaitable<void> BlobTransfer::serve_task(std::shared_ptr<BlobTransfer> self, uint64_t peer, Queued request) {
  // The slot is kept from one request to the next queued one; a task ended
  // by an exception gives it back on the way out.
  struct Slot {
    BlobTransfer* engine;
    uint64_t* peer;
    bool held = true;
    ~Slot() {
      if (!held) return;
      std::lock_guard lock(engine->mu_);
      --engine->serving_total_;
      auto it = engine->serving_.find(*peer);
      if (it != engine->serving_.end() && --it->second == 0) engine->serving_.erase(it);
    }
  } slot{self.get(), &peer};
  do {
    co_await serve_one(self, peer, request);
  } while (self->next_queued(peer, request));
  slot.held = false;
}

asio::awaitable<void> BlobTransfer::serve_one(std::shared_ptr<BlobTransfer> self, uint64_t peer, Queued request) {
  const uint64_t stream_id = request.stream_id;
  const Hash& hash = request.hash;
  // However the answer ends, the stream counts as idle again before it closes.
  struct Done {
    BlobTransfer* engine;
    Key key;
    bool done = false;
    void operator()() {
      if (std::exchange(done, true)) return;
      std::lock_guard lock(engine->mu_);
      if (auto it = engine->busy_.find(key); it != engine->busy_.end() && --it->second == 0) engine->busy_.erase(it);
    }
    ~Done() { (*this)(); }
  } done{self.get(), Key{peer, stream_id}};
  auto node = self->node_.lock();
  if (!node) co_return;
  // A request that waited while its session was replaced is not answered:
  // the stream it named may by now be another request's, from a restarted
  // requester drawing its stream ids afresh; a requester still waiting asks
  // again on the session it has now.
  if (self->current_session(peer) != request.session) {
    self->counters_.requests_dropped.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  StreamOpenConfig config;
  config.reliable = true;
  config.window_bytes = kHolderWindow;
  auto stream = node->streams().open_stream(peer, stream_id, config);
  if (!stream) co_return;
  auto session = node->sessions().session_of(peer);
  // The request's own packet made this stream, with the default window, and
  // an open keeps the window a stream was made with: the answer's is set
  // here, or a quarter of it would be all that is ever in flight.
  if (session && session->session_id() == stream->session_generation)
    (void)session->streams().raise_window(stream_id, stream->stream_epoch, kHolderWindow);
  self->counters_.requests_served.fetch_add(1, std::memory_order_relaxed);

  auto adapter = self->adapter();
  Result<blob::SharedChunk, BlobError> chunk = orv::fail(blob::not_found(blob::mesh_uri(hash)));
  if (adapter) chunk = co_await adapter->read_chunk_shared(hash);
  auto send = [&](std::vector<wire::SharedBytes> events) -> asio::awaitable<bool> {
    auto sent = co_await node->streams().send_with_retry(*stream, std::move(events), kSendRetries);
    co_return sent.has_value();
  };
  std::vector<wire::SharedBytes> header;
  bool whole_sent = true;
  if (!chunk) {
    header.push_back(wire::SharedBytes::copy_of(encode_transfer_header(TransferHeader::not_found())));
    whole_sent = co_await send(std::move(header));
  } else {
    header.push_back(
        wire::SharedBytes::copy_of(encode_transfer_header(TransferHeader::found_len(chunk->bytes.size()))));
    whole_sent = co_await send(std::move(header));
    if (whole_sent) {
      const wire::SharedBytes whole = shared_chunk(std::move(*chunk));
      std::vector<wire::SharedBytes> frames;
      for (size_t at = 0; at < whole.size() && whole_sent;) {
        frames.clear();
        for (; at < whole.size() && frames.size() < kFramesPerSend; at += kTransferDataEvent)
          frames.push_back(whole.slice(at, std::min(kTransferDataEvent, whole.size() - at)));
        whole_sent = co_await send(std::move(frames));
      }
    }
  }
  if (!whole_sent) {
    // The answer can never be whole: the requester is told with a reset now,
    // not left to find out from its next copy of the request or its deadline
    // while this side waits for the part that went out to be acknowledged.
    done();
    if (session && node->sessions().session_of(peer) == session) self->reset(peer, stream_id);
    co_return;
  }
  // Let the answer be acknowledged before the stream goes: every
  // acknowledgement wakes the loop, and the drain limit bounds it.
  const uint64_t deadline = self->clock_->monotonic_ns() + uint64_t(self->limits_.drain_limit.count());
  const auto drain_until = std::chrono::steady_clock::now() + self->limits_.drain_limit;
  for (;;) {
    if (node->sessions().session_of(peer) != session) co_return;
    auto entry = session ? session->streams().get(stream_id) : nullptr;
    if (!entry) break;
    auto room = session->streams().send_room().ticket();
    bool unacked = false;
    {
      std::lock_guard lock(entry->mode_mu);
      unacked = entry->mode && entry->mode->has_unacked();
    }
    if (!unacked || self->clock_->monotonic_ns() >= deadline || node->is_shut_down()) break;
    entry.reset();
    auto waited = co_await with_cancel(node->shutdown_token(), room.wait_until(drain_until));
    if (!waited || !*waited) break;
  }
  done();
  // A copy of the request that comes later is a new request, answered
  // afresh: the stream keeps nothing of this one.
  node->streams().close_stream(*stream, false);
}

std::shared_ptr<BlobTransfer> installed_engine(const MeshNode& node) {
  return std::dynamic_pointer_cast<BlobTransfer>(node.streams().transfer_sink());
}

std::shared_ptr<BlobTransfer> serve_blob_transfer(MeshNode& node, std::shared_ptr<blob::MeshBlobAdapter> adapter,
                                                  BlobTransferLimits limits) {
  auto engine = std::make_shared<BlobTransfer>(node.weak_from_this(), std::move(adapter), Clock::system(), limits);
  auto installed = std::dynamic_pointer_cast<BlobTransfer>(node.streams().install_transfer_sink(engine));
  if (!installed) return nullptr;
  if (installed != engine) installed->set_adapter(engine->adapter());
  if (installed == engine) {
    node.receive().set_subprotocol_handler(kBlobTransfer, std::make_shared<TransferControlHandler>(engine));
  }
  return installed;
}

asio::awaitable<TransferResult> transfer_control(MeshNode& node, Hash hash, uint64_t holder) {
  auto engine = installed_engine(node);
  if (!engine) co_return fail(blob::backend(std::string(kEngineNotInstalled)));
  // Entries are filed only here, on a runtime: the sweep that expires them
  // starts with the first.
  engine->start_sweeper();
  const uint64_t stream_id = next_transfer_stream_id(node.node_id(), holder);
  auto reply = engine->register_pending(holder, stream_id, hash);
  auto send_failed = [&](std::string inner) {
    engine->forget_pending(holder, stream_id);
    return blob::backend("blob transfer: send request failed: connection error: " + inner);
  };
  StreamOpenConfig config;
  config.reliable = true;
  config.window_bytes = kRequesterWindow;
  // The holder keeps its whole window in flight: held back any shorter, one
  // lost frame would have every frame past the cap refused and sent again.
  config.reorder_cap_bytes = kHolderWindow;
  (void)node.streams().open_stream(holder, stream_id, config);
  auto out = node.sessions().outbound_for(holder);
  if (!out) co_return fail(send_failed("transfer control: no session for " + lower_hex_id(holder)));
  auto permit = out->session->streams().commit(stream_id, kRequestCharge);
  const uint64_t sequence = permit.sequence();
  auto datagram = request_datagram(*out->session, stream_id, sequence, hash);
  if (out->route) datagram = route_wrapped(*out->route, datagram);
  auto sent = co_await node.transport()->send_to_peer(out->destination, std::move(datagram));
  if (!sent) {
    permit.release();
    co_return fail(send_failed("transfer control: send failed: " + sent.error().message));
  }
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + engine->limits().reply_timeout;
  auto pause = kRequestResendFirst;
  for (;;) {
    const auto left = std::max(std::chrono::nanoseconds(0),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - SteadyClock::now()));
    // Until the answer starts the copies back off from the first pause;
    // once it has, one goes out only when it stalls.
    const auto before = engine->taken_in(holder, stream_id);
    const bool answered = before && *before != 0;
    const auto wait_end = SteadyClock::now() + std::min(left, answered ? kStallResend : pause);
    auto waited = co_await reply.wait_until(wait_end);
    if (waited) {
      if (!*waited) {
        engine->forget_pending(holder, stream_id);
        co_return fail(blob::backend("blob transfer: engine dropped the reply"));
      }
      co_return std::move(**waited);
    }
    if (SteadyClock::now() >= deadline) break;
    const auto after = engine->taken_in(holder, stream_id);
    if (after && (*after == 0 || after == before)) co_await resend_request(node, holder, stream_id, sequence, hash);
    if (!answered) pause = std::min(pause * 2, kRequestResendMost);
  }
  // A result that arrived with the deadline wins.
  if (auto late = reply.try_take(); late && *late) co_return std::move(**late);
  engine->forget_pending(holder, stream_id);
  co_return fail(timed_out(hash));
}

asio::awaitable<TransferResult> discover_blob_holder(MeshNode& node, Hash hash) {
  auto candidates = node.sessions().peer_ids();
  if (candidates.empty()) {
    co_return fail(blob::not_found("blob transfer: no connected peers to discover mesh://" + hash_hex(hash)));
  }
  auto engine = installed_engine(node);
  const auto limit = engine ? engine->limits().discovery_attempt : BlobTransferLimits{}.discovery_attempt;
  for (uint64_t peer : candidates) {
    auto attempt = co_await with_timeout(transfer_control(node, hash, peer), limit);
    if (attempt && *attempt) co_return std::move(*attempt);
  }
  co_return fail(blob::not_found("blob transfer: no connected peer served mesh://" + hash_hex(hash)));
}

namespace {

asio::awaitable<TransferResult> fetch_chunk(MeshNode& node, const Hash& h, std::optional<uint64_t> holder) {
  if (holder) co_return co_await transfer_control(node, h, *holder);
  co_return co_await discover_blob_holder(node, h);
}

// Brings the pages of [data, data + len) in on the blocking pool, a slice at
// a time, until done or told to stop; finish() stops it and waits for its
// end, so the range is not touched after.
class Populating {
 public:
  Populating(uint8_t* data, size_t len) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr || len < kPopulateFrom) return;
    state_ = std::make_shared<State>();
    if (!rt->post_blocking(Job{state_, data, len})) state_ = nullptr;
  }
  // A fetch that ends by a throw (its task cancelled) cannot wait: the job
  // stops after its current slice, which only brings pages in and never
  // changes a byte, wherever they belong by then.
  ~Populating() {
    if (state_) state_->stop.store(true, std::memory_order_relaxed);
  }
  Populating(const Populating&) = delete;
  Populating& operator=(const Populating&) = delete;
  asio::awaitable<void> finish() {
    if (!state_) co_return;
    state_->stop.store(true, std::memory_order_relaxed);
    (void)co_await state_->ended.wait();
  }

 private:
  static constexpr size_t kPopulateFrom = size_t{4} << 20;
  static constexpr size_t kPopulateSlice = size_t{2} << 20;
  // Shared by the fetch and the job: an atomic flag and a thread-safe one-shot.
  struct State {
    std::atomic<bool> stop{false};
    OneShot<bool> ended;
  };
  // A job the pool drops unrun ends as well, so finish() never waits for good.
  struct Job {
    std::shared_ptr<State> s;
    uint8_t* data;
    size_t len;
    Job(std::shared_ptr<State> state, uint8_t* d, size_t n) : s(std::move(state)), data(d), len(n) {}
    Job(Job&&) noexcept = default;
    ~Job() {
      if (s) s->ended.set(true);
    }
    void operator()() {
      for (size_t at = 0; at < len && !s->stop.load(std::memory_order_relaxed); at += kPopulateSlice)
        fresh_memory::prefault_for_writing(data + at, std::min(kPopulateSlice, len - at));
      s->ended.set(true);
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace

asio::awaitable<Result<blob::Bytes, BlobError>> fetch_blob(MeshNode& node, const blob::BlobRef& ref,
                                                           std::optional<uint64_t> holder) {
  if (ref.is_tree()) {
    co_return fail(blob::backend("transfer: BlobRef::Tree not supported by the transport FFI"));
  }
  if (const blob::SmallRef* small = ref.as_small()) {
    auto got = co_await fetch_chunk(node, small->hash, holder);
    if (!got) co_return fail(std::move(got.error()));
    co_return blob::Bytes(**got);
  }
  const blob::ManifestRef& m = *ref.as_manifest();
  // Reserve what the chunk list adds up to, never a bare declared total.
  // Chunks go one at a time: each discovery attempt has a fixed time limit,
  // and chunks sharing a holder's link would each take longer against it.
  uint64_t sum = 0;
  for (const auto& c : m.chunks) sum += c.size;
  if (sum != m.total_size) {
    co_return fail(blob::backend("transfer: Manifest total_size " + std::to_string(m.total_size) +
                                 " differs from its chunks' sum " + std::to_string(sum)));
  }
  blob::Bytes out;
  try {
    out.reserve(sum);
  } catch (const std::bad_alloc&) {
    // The sum is the reference's to claim: one this process cannot hold is
    // refused like any other reference it cannot fetch.
    co_return fail(blob::backend("transfer: Manifest of " + std::to_string(sum) +
                                 " bytes does not fit in this process's memory"));
  }
  // The whole's fresh pages are brought in on a pool thread while the first
  // chunks travel, not one by one as each chunk is copied in.
  Populating populating(out.data(), sum);
  std::optional<BlobError> failed;
  for (const auto& c : m.chunks) {
    auto got = co_await fetch_chunk(node, c.hash, holder);
    if (!got) {
      failed = std::move(got.error());
      break;
    }
    // Each chunk's hash is checked; its length is the reference's claim, and
    // a chunk of another length makes a whole the reference does not name.
    if ((*got)->size() != c.size) {
      failed = blob::backend("transfer: chunk " + hash_hex(c.hash) + " fetched size " +
                             std::to_string((*got)->size()) + " != declared " + std::to_string(c.size));
      break;
    }
    out.insert(out.end(), (*got)->begin(), (*got)->end());
  }
  co_await populating.finish();
  if (failed) co_return fail(std::move(*failed));
  co_return out;
}

}  // namespace orv::transfer
