// Stream inboxes: while one is open for a stream id, every event arriving on
// that id, from any peer, is queued there with the node id of the peer whose
// session delivered it, instead of going to the shard queues.
//
// The node's registry maps a stream id to one registration (a number from a
// node-wide counter and the queue's sending side). The queue holds at most
// its capacity; it grows as items arrive, so a large capacity costs nothing
// until it fills. Delivery never waits: a full queue drops and counts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "wire/shared_bytes.h"

namespace orv::mesh {

class MeshNode;
class InboxWakeBatch;

struct StreamInboxItem {
  uint64_t peer_node_id = 0;
  wire::SharedBytes event;
};

// The queue between the registration (sender) and the inbox (receiver).
class InboxQueue : public std::enable_shared_from_this<InboxQueue> {
 public:
  explicit InboxQueue(uint64_t capacity) : capacity_(std::max<uint64_t>(capacity, 1)) {}
  // Moves in every event that fits, in order, under one lock; returns how
  // many were dropped (and counted) for want of room or because it is
  // detached. A receiver asleep on the queue is woken at once, or, while an
  // InboxWakeBatch is open on this thread, when the batch closes.
  uint64_t push_all(uint64_t peer_node_id, std::vector<wire::SharedBytes>& events);
  // Waits until an item, detachment or the deadline (none: no deadline).
  std::optional<StreamInboxItem> pop_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::optional<StreamInboxItem> try_pop();
  // The sending side is gone: waiting receivers return, later pushes drop.
  void detach();
  // Whether detach() ran: nothing will be queued here any more.
  bool detached() const;
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  friend class InboxWakeBatch;
  // The next of the items a receiver took out of items_ in one go, if any.
  std::optional<StreamInboxItem> next_taken();

  const uint64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StreamInboxItem> items_;  // under mu_
  bool detached_ = false;
  size_t sleepers_ = 0;  // receivers waiting on cv_, under mu_
  // A receiver takes everything queued under one lock and hands it out
  // from here, without mu_: the receive thread filling the queue and the
  // receiver then meet once a batch instead of once an item. What is taken
  // but not handed out yet still counts against the capacity. The vectors
  // trade places, so a steady stream allocates nothing.
  std::mutex taken_mu_;
  std::vector<StreamInboxItem> taken_;  // under taken_mu_
  size_t taken_next_ = 0;               // under taken_mu_
  std::atomic<size_t> taken_left_{0};   // taken_.size() - taken_next_; changed under taken_mu_
  std::atomic<uint64_t> dropped_{0};
};

// Holds back the wake-ups of the inboxes filled on this thread until it
// closes, one per inbox: the receive thread takes in a whole batch of
// datagrams, and sends what it owes the senders, before a woken receiver
// can take its processor. Batches nest; the outermost one wakes.
class InboxWakeBatch {
 public:
  InboxWakeBatch();
  ~InboxWakeBatch();
  InboxWakeBatch(const InboxWakeBatch&) = delete;
  InboxWakeBatch& operator=(const InboxWakeBatch&) = delete;

 private:
  friend class InboxQueue;
  bool outermost_;
  std::vector<std::shared_ptr<InboxQueue>> owed_;
};

class StreamInboxRegistry {
 public:
  StreamInboxRegistry() = default;
  // A node that is gone feeds no inbox: receivers still waiting return.
  ~StreamInboxRegistry() { detach_all(); }
  StreamInboxRegistry(const StreamInboxRegistry&) = delete;
  StreamInboxRegistry& operator=(const StreamInboxRegistry&) = delete;
  // The registration number, or nothing when the id has a registration.
  std::optional<uint64_t> add(uint64_t stream_id, std::shared_ptr<InboxQueue> queue);
  // Removes the id's registration only when it carries `number`; true when
  // it did.
  bool remove(uint64_t stream_id, uint64_t number);
  // Nothing (and the events untouched) when the id has no registration;
  // otherwise the events were moved to it, and the result is how many of
  // them its queue dropped.
  std::optional<uint64_t> deliver(uint64_t stream_id, uint64_t peer_node_id, std::vector<wire::SharedBytes>& events);
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
  // The node stops receiving (shutdown): every registered queue is detached,
  // so its receivers take what is queued and then get nothing at once
  // instead of waiting for events that cannot come. The registrations stay,
  // for their inboxes' close().
  void detach_all();

 private:
  struct Registration {
    uint64_t number = 0;
    std::shared_ptr<InboxQueue> queue;
  };
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Registration> map_;
  std::atomic<uint64_t> count_{0};
  uint64_t next_number_ = 0;  // under mu_
};

class StreamInbox {
 public:
  StreamInbox(std::weak_ptr<MeshNode> node, std::shared_ptr<InboxQueue> queue, uint64_t stream_id, uint64_t number)
      : node_(std::move(node)), queue_(std::move(queue)), stream_id_(stream_id), number_(number) {}
  ~StreamInbox() { close(); }
  StreamInbox(const StreamInbox&) = delete;
  StreamInbox& operator=(const StreamInbox&) = delete;

  // Nothing at once when closed; otherwise the next item, waiting at most
  // `timeout` (none: without bound) once the receive lock is held.
  std::optional<StreamInboxItem> recv_timeout(std::optional<std::chrono::nanoseconds> timeout);
  // Drains what is queued, also after close.
  std::optional<StreamInboxItem> try_recv();
  // False once the node that fed the inbox stopped or went away.
  bool fed() const { return !queue_->detached(); }
  // True for the call that closed the inbox and removed its registration.
  bool close();
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  uint64_t dropped() const { return queue_->dropped(); }
  uint64_t stream_id() const { return stream_id_; }

 private:
  std::weak_ptr<MeshNode> node_;
  std::shared_ptr<InboxQueue> queue_;
  const uint64_t stream_id_;
  const uint64_t number_;
  std::mutex recv_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace orv::mesh
