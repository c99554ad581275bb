// The caller's side of outgoing unary calls: call ids, the table of calls
// waiting for their reply, and the router that hands each reply event to its
// call (reassembling fragments on the way).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/async_oneshot.h"
#include "common/async_semaphore.h"
#include "rpc/call_stream.h"
#include "rpc/reassembly.h"
#include "rpc/response.h"

namespace orv::rpc {

// Never 0: drawn from a per-thread buffer of OS random bytes; a process-wide
// counter from 1 stands in while the random source fails.
uint64_t next_call_id() noexcept;

enum class PendingKind : uint8_t {
  Unary = 0,       // any session may carry the reply; fragments are refused
  UnaryBound = 1,  // bound to the session the request left on; reassembles fragments
  Stream = 2,      // chunks and the terminal go to its queue, from any session of the target
  Upload = 3,      // its one response goes to its queue, from any session of the target
};

// The waiting end of one unary call. The slot closes without a value when the
// entry is removed (session lost, shutdown, cancel): the call then ends with
// "no response will arrive".
class PendingReceiver {
 public:
  PendingReceiver(OneShot<RpcResponse> slot, std::shared_ptr<const bool> alive)
      : slot_(std::move(slot)), alive_(std::move(alive)) {}
  asio::awaitable<OneShot<RpcResponse>::Outcome> wait() const { return slot_.wait(); }
  OneShot<RpcResponse>::Outcome wait_blocking() const { return slot_.wait_blocking(); }
  std::optional<OneShot<RpcResponse>::Outcome> try_take() const { return slot_.try_take(); }

 private:
  OneShot<RpcResponse> slot_;
  std::shared_ptr<const bool> alive_;  // the entry sees the receiver dropped when this goes
};

// The full hash of a call's reply channel (the stream its reply comes back
// on), and when the call was opened on the host's monotonic clock.
struct CallChannels {
  uint64_t reply = 0;
  uint64_t opened_ns = 0;
};

// Sharded; each shard has its own mutex, never held across a wait or a
// completion.
class PendingCalls {
 public:
  // A later registration visits at most this many entries looking for
  // receivers that were dropped without removing their entry.
  static constexpr size_t kSweepLimit = 64;

  // Replaces any entry under the id. A `watched` entry leaves the watch of
  // its session to whoever calls drop_lost_watched, instead of its waiter.
  PendingReceiver register_call(uint64_t call_id, uint64_t target_node, PendingKind kind, uint64_t session_id,
                                bool watched = false, CallChannels channels = {});
  // A streaming call's entry: its responses go to `queue`. The entry goes
  // when the returned token is dropped without removing it.
  // `upload_credit`, when given, takes the server's UPLOAD_GRANTs.
  std::shared_ptr<const bool> register_stream(uint64_t call_id, uint64_t target_node, uint64_t session_id,
                                              std::shared_ptr<CallStreamQueue> queue, PendingKind kind = PendingKind::Stream,
                                              std::optional<Semaphore> upload_credit = std::nullopt,
                                              CallChannels channels = {});
  // Removes the entry, closing its slot (a stream's queue gets `stream_end`,
  // the local cancel end unless given); nothing when there is none.
  void remove(uint64_t call_id, std::optional<RpcResponse> stream_end = std::nullopt);
  // As remove, for a streaming call to `target_node` only; whether it was.
  bool remove_stream_to(uint64_t call_id, uint64_t target_node, RpcResponse stream_end);
  bool contains(uint64_t call_id) const;
  size_t size() const;

  // Removes (as remove does) every watched entry whose session
  // `lost(target, session_id)` finds gone, called with no lock held; returns
  // how many watched entries were left.
  template <class Lost>
  size_t drop_lost_watched(Lost&& lost);
  bool has_watched() const;

  // Removes (as remove does, a stream's queue getting the session-lost
  // end) every entry for a call to `target` whose channels `on(channels)`
  // picks; returns how many.
  template <class On>
  size_t drop_calls_to(uint64_t target, On&& on);

  // Router side. Runs `fn(entry)` under the shard lock; `fn` returns the
  // result that ends the call, or nothing to keep it waiting. The ended
  // entry leaves the table and its slot is completed after the lock is
  // released.
  struct Entry {
    uint64_t target = 0;
    PendingKind kind = PendingKind::Unary;
    uint64_t session_id = 0;
    OneShot<RpcResponse> slot;
    std::weak_ptr<const bool> receiver;
    AssemblySlot assembly;
    std::shared_ptr<CallStreamQueue> stream;
    std::optional<Semaphore> upload_credit;
    bool watched = false;
    CallChannels channels;
  };
  template <class F>
  void route(uint64_t call_id, F&& fn);

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, Entry> map;
  };
  Shard& shard(uint64_t id) const { return shards_[(id ^ (id >> 29)) % kShards]; }
  void sweep();
  void insert(uint64_t call_id, Entry e);
  // An entry for a call to `target_node` on `session_id`, wanted while
  // `receiver` lives.
  static Entry entry_for(uint64_t target_node, PendingKind kind, uint64_t session_id,
                         std::weak_ptr<const bool> receiver);

  mutable std::array<Shard, kShards> shards_;
  std::atomic<size_t> sweep_cursor_{0};
};

template <class Lost>
size_t PendingCalls::drop_lost_watched(Lost&& lost) {
  struct Watched {
    uint64_t call_id, target, session_id;
  };
  std::vector<Watched> seen;
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& [id, e] : s.map) {
      if (e.watched) seen.push_back({id, e.target, e.session_id});
    }
  }
  size_t left = seen.size();
  for (const Watched& w : seen) {
    if (!lost(w.target, w.session_id)) continue;
    remove(w.call_id);
    --left;
  }
  return left;
}

template <class On>
size_t PendingCalls::drop_calls_to(uint64_t target, On&& on) {
  std::vector<uint64_t> picked;
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& [id, e] : s.map) {
      if (e.target == target && on(e.channels)) picked.push_back(id);
    }
  }
  for (uint64_t id : picked) remove(id, session_lost_response());
  return picked.size();
}

template <class F>
void PendingCalls::route(uint64_t call_id, F&& fn) {
  std::optional<RpcResponse> result;
  std::optional<Entry> ended;
  {
    Shard& s = shard(call_id);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.map.find(call_id);
    if (it == s.map.end()) return;
    result = fn(it->second);
    if (!result) return;
    ended.emplace(std::move(it->second));
    s.map.erase(it);
  }
  ended->assembly.reset();
  ended->slot.set(std::move(*result));
  // The server has answered: a send waiting for upload credit gives up.
  if (ended->upload_credit) ended->upload_credit->close();
}

// A reply event as the node's channel delivery hands it over.
struct ReplyEvent {
  std::span<const uint8_t> bytes;  // frame header, channel word, payload
  uint64_t session_id = 0;
  uint64_t origin = 0;
  uint64_t sender_node = 0;  // 0 when the delivery names no sender node
};

// One per node; routes every event of the node's reply channels.
class ReplyRouter {
 public:
  explicit ReplyRouter(std::shared_ptr<PendingCalls> pending,
                       std::shared_ptr<ReassemblyBudget> budget = std::make_shared<ReassemblyBudget>())
      : pending_(std::move(pending)), budget_(std::move(budget)) {}

  // Malformed, unexpected or unsolicited events are dropped silently; a
  // reassembly error ends the call with an Internal reply.
  void on_event(const ReplyEvent& event);

  const std::shared_ptr<PendingCalls>& pending() const { return pending_; }
  const std::shared_ptr<ReassemblyBudget>& budget() const { return budget_; }

 private:
  void on_upload_grant(const ReplyEvent& event, uint64_t call_id);
  std::shared_ptr<PendingCalls> pending_;
  std::shared_ptr<ReassemblyBudget> budget_;
};

// The handler of one reply channel: events of a node are routed one at a time.
class ReplyChannelHandler {
 public:
  explicit ReplyChannelHandler(std::shared_ptr<ReplyRouter> router) : router_(std::move(router)) {}
  void operator()(const ReplyEvent& event) {
    std::lock_guard<std::mutex> lock(mu_);
    router_->on_event(event);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ReplyRouter> router_;
};

}  // namespace orv::rpc
