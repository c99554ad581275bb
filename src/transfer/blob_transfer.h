// Blob transfer between nodes: a requester fetches one chunk (at most
// 16 MiB) from a holder over one reliable stream per request.
//
// The engine holds both roles. As requester it keeps one pending entry per
// outstanding fetch, keyed by (holder, stream id): frames from any other
// peer on that stream id are dropped, so a third node that guesses an id
// changes nothing. Every entry expires at its deadline whether or not a
// caller still waits, and its stream is released then. As holder it answers
// each request with one serve task. Each task may hold a whole chunk in
// memory until its answer is acknowledged, so tasks are capped per peer and
// in total; requests beyond the caps wait their turn in a bounded queue per
// peer, and those beyond the queue are counted dropped and their streams
// reset, so the requester learns of it at once. An answer the holder cannot
// finish sending has its stream reset the same way. Every request that
// arrives is a request, a copy of one the holder has finished with too.
//
// Shared by the node's slot, the 0x1100 branch and the serve tasks. The
// pending table, the serve-task counts and the adapter share one mutex (frames are reordered and appended under it,
// results are delivered after it is released); counters are atomics.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "blob/blob_ref.h"
#include "blob/mesh_blob_adapter.h"
#include "common/async_oneshot.h"
#include "common/clock.h"
#include "common/hash.h"
#include "mesh/stream/transfer_stream.h"
#include "transfer/blob_transfer_frames.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {
class MeshNode;
}

namespace orv::transfer {

using mesh::MeshNode;

using BlobBytes = std::shared_ptr<const blob::Bytes>;
using TransferResult = Result<BlobBytes, blob::BlobError>;

struct BlobTransferLimits {
  // A fetch's whole answer must arrive within this; pending entries expire then.
  std::chrono::nanoseconds reply_timeout = std::chrono::seconds(30);
  // Holder discovery gives each peer this long.
  std::chrono::nanoseconds discovery_attempt = std::chrono::seconds(10);
  // A holder waits at most this long for its answer to be acknowledged.
  std::chrono::nanoseconds drain_limit = std::chrono::seconds(30);
  size_t serve_tasks_total = 64;
  // A directory fetch keeps 16 requests in flight to its one source: fewer
  // here would drop its requests and leave them to time out.
  size_t serve_tasks_per_peer = 16;
  // Requests over a cap wait, oldest first, up to this many per peer; more
  // are dropped, counted and their streams reset.
  size_t queued_per_peer = 256;
  // Frames held ahead of the next expected one.
  uint64_t reorder_window = 1024;
};

struct BlobTransferCounters {
  std::atomic<uint64_t> requests_served{0};
  std::atomic<uint64_t> requests_dropped{0};  // over a serve-task cap
  std::atomic<uint64_t> frames_dropped{0};    // unknown (peer, stream), duplicate or beyond the window
  std::atomic<uint64_t> expired{0};           // pending entries dropped at their deadline
};

inline constexpr std::string_view kEngineNotInstalled = "blob transfer: engine not installed (serve_blob_transfer?)";

class BlobTransfer final : public mesh::TransferStreamSink, public std::enable_shared_from_this<BlobTransfer> {
 public:
  BlobTransfer(std::weak_ptr<MeshNode> node, std::shared_ptr<blob::MeshBlobAdapter> adapter,
               std::shared_ptr<const Clock> clock, BlobTransferLimits limits);

  const BlobTransferLimits& limits() const noexcept { return limits_; }
  // The adapter chunks are served from; a later serve_blob_transfer swaps it
  // without disturbing transfers in flight.
  std::shared_ptr<blob::MeshBlobAdapter> adapter() const;
  void set_adapter(std::shared_ptr<blob::MeshBlobAdapter> adapter);
  const BlobTransferCounters& counters() const noexcept { return counters_; }

  using Reply = OneShot<TransferResult>;
  // Files an entry expecting `hash` from `holder` on `stream_id`; an entry
  // already under that key is replaced (its waiter sees the reply closed).
  Reply register_pending(uint64_t holder, uint64_t stream_id, const blob::Hash& hash);
  // Drops the entry, if any, and releases its stream on the holder's session.
  void forget_pending(uint64_t holder, uint64_t stream_id);
  // One stream frame from `peer`: reorders, checks and appends; completes or
  // fails the entry once it can.
  void on_frame(uint64_t peer, uint64_t stream_id, uint64_t sequence,
                const std::vector<wire::SharedBytes>& events) override;
  void fail(uint64_t peer, uint64_t stream_id, blob::BlobError error);
  // The holder gave frames up, or refused the request: the transfer fails at
  // once rather than at its deadline.
  void on_reset(uint64_t peer, uint64_t stream_id) override;
  // Drops every entry whose deadline has passed, failing its waiter with the
  // timeout; returns how many.
  size_t expire_due();
  size_t pending_count() const;
  // While the entry still waits: how many bytes its stream has taken in
  // from the holder. Nothing at all, and the request itself may have been
  // lost; no more for a while, and the holder may have given the stream up
  // with a reset that was lost.
  std::optional<uint64_t> taken_in(uint64_t holder, uint64_t stream_id) const;

  // A request from `peer`: starts a serve task, or waits its turn while a
  // cap is reached.
  void on_request(uint64_t peer, uint64_t stream_id, const blob::Hash& hash);
  size_t serve_tasks() const;

  // Starts the expiry sweep on the calling task's runtime (once; later
  // calls do nothing).
  void start_sweeper();

 private:
  struct Pending {
    blob::Hash hash{};
    Reply reply;
    uint64_t deadline_ns = 0;
    bool header_seen = false;
    uint64_t total_len = 0;
    blob::Bytes buffer;
    // Hashes the answer as it is appended, so the check at its end waits for
    // no pass over the whole chunk. The hasher takes the buffer in runs that
    // start on a multiple of kHashRun: fed frame by frame (8,000 bytes, off
    // the hash's 1,024-byte chunk grid) it would hash one chunk at a time
    // instead of many side by side. `hashed` is how far it has taken it.
    std::unique_ptr<hash::Blake3Hasher> hasher = std::make_unique<hash::Blake3Hasher>();
    size_t hashed = 0;
    uint64_t next_seq = 0;
    std::map<uint64_t, std::vector<wire::SharedBytes>> early;
  };
  using Key = std::pair<uint64_t, uint64_t>;  // (holder, stream id)
  enum class Step { Open, Done, Failed };
  Step absorb(Pending& p, const wire::SharedBytes& event, blob::BlobError& error);
  void finish(uint64_t holder, uint64_t stream_id, Pending entry, std::optional<blob::BlobError> error);
  void release_stream(uint64_t holder, uint64_t stream_id);
  // A request waiting for a serve task, with the session it came in on.
  struct Queued {
    uint64_t stream_id;
    blob::Hash hash;
    uint64_t session;
  };
  static asio::awaitable<void> serve_task(std::shared_ptr<BlobTransfer> self, uint64_t peer, Queued request);
  static asio::awaitable<void> serve_one(std::shared_ptr<BlobTransfer> self, uint64_t peer, Queued request);
  // The id of the peer's current session, 0 without one.
  uint64_t current_session(uint64_t peer) const;
  // Resets the stream on the requester's session.
  void reset(uint64_t peer, uint64_t stream_id);
  // After a serve task's request: the next waiting request it takes on
  // (true, with the slot moved to that request's peer), or false with the
  // slot given back.
  bool next_queued(uint64_t& peer, Queued& request);
  static asio::awaitable<void> sweep_loop(std::weak_ptr<BlobTransfer> self);

  std::weak_ptr<MeshNode> node_;
  std::shared_ptr<blob::MeshBlobAdapter> adapter_;
  std::shared_ptr<const Clock> clock_;
  BlobTransferLimits limits_;
  BlobTransferCounters counters_;
  mutable std::mutex mu_;
  std::map<Key, Pending> pending_;
  std::map<uint64_t, size_t> serving_;  // peer -> serve tasks running
  std::map<uint64_t, std::deque<Queued>> queued_;  // peer -> its waiting requests
  std::map<Key, size_t> busy_;  // (peer, stream id) -> requests on it serving or queued
  size_t serving_total_ = 0;
  std::atomic<bool> sweeper_started_{false};
};

// The engine installed on `node`, if any.
std::shared_ptr<BlobTransfer> installed_engine(const MeshNode& node);

// Installs an engine serving `adapter` on `node` and its 0x1100 branch; a
// node that has one keeps it. Returns the installed engine.
std::shared_ptr<BlobTransfer> serve_blob_transfer(MeshNode& node, std::shared_ptr<blob::MeshBlobAdapter> adapter,
                                                  BlobTransferLimits limits = {});

// Fetches the chunk `hash` from `holder`, sending the request again while
// nothing of the answer has come in, and whenever the answer has stalled
// for a while.
asio::awaitable<TransferResult> transfer_control(MeshNode& node, blob::Hash hash, uint64_t holder);
// Asks the node's peers one after another for the chunk.
asio::awaitable<TransferResult> discover_blob_holder(MeshNode& node, blob::Hash hash);

// A whole Small or Manifest blob, chunk by chunk, each from `holder` (or,
// without one, from whichever peer serves it); Tree references are refused
// before anything is sent.
asio::awaitable<Result<blob::Bytes, blob::BlobError>> fetch_blob(MeshNode& node, const blob::BlobRef& ref,
                                                                 std::optional<uint64_t> holder);

}  // namespace orv::transfer
