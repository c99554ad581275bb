#include "mesh/stream/stream_inbox.h"

#include <algorithm>

#include "mesh/mesh_node.h"

namespace orv::mesh {

namespace {

// The outermost wake batch open on this thread, if any.
thread_local InboxWakeBatch* tl_wake_batch = nullptr;

}  // namespace

InboxWakeBatch::InboxWakeBatch() : outermost_(tl_wake_batch == nullptr) {
  if (outermost_) tl_wake_batch = this;
}

InboxWakeBatch::~InboxWakeBatch() {
  if (!outermost_) return;
  tl_wake_batch = nullptr;
  // Without the queue's lock: the receiver counted asleep when the items
  // went in was already waiting on the condition then (it looks, and
  // starts to wait, under the lock the push took), so it cannot miss this;
  // and a receiver woken while the lock is held would only block on it.
  for (auto& queue : owed_) queue->cv_.notify_one();
}

namespace {

// Above this many items a vector that emptied is given back to the heap
// rather than kept for the next batch: a burst does not keep its memory.
constexpr size_t kKeptItems = 1024;

}  // namespace

uint64_t InboxQueue::push_all(uint64_t peer_node_id, std::vector<wire::SharedBytes>& events) {
  size_t taken = 0;
  bool owed = false;
  {
    std::lock_guard lock(mu_);
    if (!detached_) {
      // What a receiver took and has not handed out yet only shrinks
      // meanwhile: at worst this sees less room than there is by now.
      const uint64_t held = items_.size() + taken_left_.load(std::memory_order_acquire);
      taken = std::min<size_t>(events.size(), capacity_ - std::min<uint64_t>(capacity_, held));
      for (size_t i = 0; i < taken; ++i) items_.push_back(StreamInboxItem{peer_node_id, std::move(events[i])});
    }
    // One wake for the lot, and none for a receiver that is awake: it takes
    // what is there before it sleeps.
    if (taken > 0 && sleepers_ > 0) {
      if (tl_wake_batch == nullptr) {
        cv_.notify_one();
      } else {
        owed = true;
      }
    }
  }
  if (owed) {
    auto& list = tl_wake_batch->owed_;
    if (std::find_if(list.begin(), list.end(), [this](const auto& q) { return q.get() == this; }) == list.end())
      list.push_back(shared_from_this());
  }
  const uint64_t lost = events.size() - taken;
  if (lost > 0) dropped_.fetch_add(lost, std::memory_order_relaxed);
  return lost;
}

std::optional<StreamInboxItem> InboxQueue::next_taken() {
  if (taken_next_ == taken_.size()) return std::nullopt;
  StreamInboxItem item = std::move(taken_[taken_next_++]);
  taken_left_.fetch_sub(1, std::memory_order_release);
  if (taken_next_ == taken_.size()) {
    taken_next_ = 0;
    if (taken_.capacity() > kKeptItems) {
      taken_ = {};
    } else {
      taken_.clear();
    }
  }
  return item;
}

std::optional<StreamInboxItem> InboxQueue::pop_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard take(taken_mu_);
  if (auto item = next_taken()) return item;
  std::unique_lock lock(mu_);
  auto ready = [&] { return !items_.empty() || detached_; };
  if (!ready()) {
    ++sleepers_;
    if (deadline) {
      cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    --sleepers_;
  }
  if (items_.empty()) return std::nullopt;
  taken_.swap(items_);
  taken_left_.store(taken_.size(), std::memory_order_release);
  lock.unlock();
  return next_taken();
}

std::optional<StreamInboxItem> InboxQueue::try_pop() {
  std::lock_guard take(taken_mu_);
  if (auto item = next_taken()) return item;
  std::unique_lock lock(mu_);
  if (items_.empty()) return std::nullopt;
  taken_.swap(items_);
  taken_left_.store(taken_.size(), std::memory_order_release);
  lock.unlock();
  return next_taken();
}

void InboxQueue::detach() {
  std::lock_guard lock(mu_);
  detached_ = true;
  cv_.notify_all();
}

bool InboxQueue::detached() const {
  std::lock_guard lock(mu_);
  return detached_;
}

void StreamInboxRegistry::detach_all() {
  std::vector<std::shared_ptr<InboxQueue>> queues;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, reg] : map_) queues.push_back(reg.queue);
  }
  for (auto& q : queues) q->detach();
}

std::optional<uint64_t> StreamInboxRegistry::add(uint64_t stream_id, std::shared_ptr<InboxQueue> queue) {
  std::lock_guard lock(mu_);
  if (map_.contains(stream_id)) return std::nullopt;
  const uint64_t number = ++next_number_;
  map_.emplace(stream_id, Registration{number, std::move(queue)});
  count_.fetch_add(1, std::memory_order_release);
  return number;
}

bool StreamInboxRegistry::remove(uint64_t stream_id, uint64_t number) {
  std::shared_ptr<InboxQueue> removed;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(stream_id);
    if (it == map_.end() || it->second.number != number) return false;
    removed = std::move(it->second.queue);
    map_.erase(it);
    count_.fetch_sub(1, std::memory_order_release);
  }
  removed->detach();
  return true;
}

std::optional<uint64_t> StreamInboxRegistry::deliver(uint64_t stream_id, uint64_t peer_node_id,
                                                    std::vector<wire::SharedBytes>& events) {
  if (empty()) return std::nullopt;
  std::shared_ptr<InboxQueue> queue;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(stream_id);
    if (it == map_.end()) return std::nullopt;
    queue = it->second.queue;
  }
  return queue->push_all(peer_node_id, events);
}

std::optional<StreamInboxItem> StreamInbox::recv_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  if (is_closed()) return std::nullopt;
  std::lock_guard lock(recv_mu_);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) {
    const auto now = std::chrono::steady_clock::now();
    // A deadline past the clock's range waits without one.
    if (*timeout < std::chrono::steady_clock::time_point::max() - now)
      deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
  }
  return queue_->pop_until(deadline);
}

std::optional<StreamInboxItem> StreamInbox::try_recv() {
  std::lock_guard lock(recv_mu_);
  return queue_->try_pop();
}

bool StreamInbox::close() {
  if (closed_.exchange(true)) return false;
  bool removed = false;
  if (auto node = node_.lock()) removed = node->streams().stream_inboxes().remove(stream_id_, number_);
  // Whatever happened to the registration, nothing will push here again.
  queue_->detach();
  return removed;
}

}  // namespace orv::mesh
