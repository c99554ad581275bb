/*
 * Queues outbound items in one main queue and one queue per stream, and hands them out main queue
 * first, then streams by weighted round robin. Producers find or create a stream's queue in the
 * map; the consumer walks a separate list, an immutable snapshot of that map. So whatever adds or
 * removes a stream must rebuild the list afterwards, or dequeue would not see the change. Every so
 * many dequeue calls, idle streams are swept out.
 */
#include "wire/router.h"

#include <limits>
#include <unordered_set>

namespace orv::wire {

Result<std::shared_ptr<Router>, std::string> Router::make(uint64_t quantum, uint64_t queue_capacity) {
  if (queue_capacity == 0) return fail(std::string("router queue capacity must be at least 1"));
  return std::shared_ptr<Router>(new Router(quantum, queue_capacity));
}

Router::Router(uint64_t quantum, uint64_t capacity)
    : main_(capacity), rr_(std::make_shared<const std::vector<RrEntry>>()), quantum_(quantum), capacity_(capacity) {}

void Router::set_wake(std::function<void()> wake) {
  // An empty function is stored as null, since calling an empty std::function throws.
  wake_.store(wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr);
}

void Router::wake() {
  // The local pointer keeps the callback alive during the call even if set_wake replaces it
  // meanwhile.
  if (auto w = wake_.load()) (*w)();
}

void Router::rebuild_round_robin() {
  for (;;) {
    const uint64_t gen = list_generation_.fetch_add(1) + 1;
    auto list = std::make_shared<std::vector<RrEntry>>();
    streams_.for_each([&](uint64_t id, const std::shared_ptr<StreamQueue>& q) { list->push_back({id, q}); });
    rr_.store(std::move(list));
    // If another rebuild began meanwhile, this older list may have overwritten its newer one, so
    // go round again. For example, A takes 5, B takes 6 and stores, then A stores: A reads 6, not
    // 5, and repeats.
    if (list_generation_.load() == gen) return;
  }
}

std::shared_ptr<StreamQueue> Router::open_stream(uint64_t stream_id, uint8_t weight) {
  // Weight 0 counts as 1, so a stream cannot be left without a share.
  const uint64_t w = std::max<uint64_t>(weight, 1);
  bool inserted = false;
  auto q = streams_.get_or_insert_with(stream_id, [&] { return std::make_shared<StreamQueue>(capacity_, w); },
                                       &inserted);
  if (inserted)
    rebuild_round_robin();
  else
    q->weight.store(w);
  return q;
}

bool Router::enqueue(OutboundItem item) {
  bool ok;
  if (!item.stream_id) {
    ok = main_.try_push(item);
  } else {
    bool inserted = false;
    auto q = streams_.get_or_insert_with(*item.stream_id, [&] { return std::make_shared<StreamQueue>(capacity_, 1); },
                                         &inserted);
    // A stream first seen here gets weight 1 until open_stream sets another. It is listed before
    // the push, so the consumer woken below can find its item.
    if (inserted) rebuild_round_robin();
    ok = q->items.try_push(item);
  }
  if (!ok) {
    dropped_.fetch_add(1);
    return false;
  }
  enqueued_.fetch_add(1);
  pending_.fetch_add(1);
  if (auto w = wake_.load()) (*w)();
  return true;
}

void Router::sweep() {
  auto list = rr_.load();
  std::unordered_set<const StreamQueue*> listed;
  for (const auto& e : *list) listed.insert(e.queue.get());
  size_t removed = streams_.retain_not([&](uint64_t, const std::shared_ptr<StreamQueue>& q) {
    // Held by nobody but the map (and the current list): no producer is about to use it.
    const long own = 1 + (listed.contains(q.get()) ? 1 : 0);
    // A producer still holding the queue raises the count, so the queue stays even while empty.
    return q.use_count() == own && q->items.approx_empty();
  });
  list.reset();
  if (removed) rebuild_round_robin();
}

std::optional<OutboundItem> Router::take_from(StreamQueue& q) {
  auto item = q.items.try_pop();
  if (!item) return std::nullopt;
  q.served.fetch_add(1);
  dequeued_.fetch_add(1);
  pending_.fetch_sub(1);
  return item;
}

std::optional<OutboundItem> Router::dequeue() {
  // fetch_add returns the old value, so the sweep falls on the last call of each run of
  // kSweepEvery, not on the first.
  if (dequeue_calls_.fetch_add(1) % kSweepEvery == kSweepEvery - 1) sweep();
  if (auto item = main_.try_pop()) {
    pending_.fetch_sub(1);
    return item;
  }
  auto list = rr_.load();
  const size_t n = list->size();
  if (n == 0) return std::nullopt;
  // Each stream item taken moves the starting point on by one: with 3 streams, a count of 7 starts
  // at index 1 and the next at 2. Items from the main queue do not move it.
  const uint64_t c = dequeued_.load();
  auto at = [&](size_t i) -> const RrEntry& { return (*list)[(c % n + i) % n]; };

  for (size_t i = 0; i < n; ++i) {
    StreamQueue* q = at(i).queue.get();
    const uint64_t w = std::max<uint64_t>(q->weight.load(), 1);
    // The product is capped at the maximum instead of wrapping to a small limit. Quantum 4 and
    // weight 3 allow 12 items a round.
    const uint64_t limit = quantum_ > std::numeric_limits<uint64_t>::max() / w ? std::numeric_limits<uint64_t>::max()
                                                                                 : quantum_ * w;
    if (q->served.load() < limit) {
      if (auto item = take_from(*q)) return item;
    }
  }
  // No stream had both allowance and an item, so a new round starts with all served counts at
  // zero.
  bool any = false;
  for (const auto& e : *list) {
    e.queue->served.store(0);
    any = any || !e.queue->items.approx_empty();
  }
  if (!any) return std::nullopt;
  // This pass ignores the limit, so even a quantum of 0 lets one item through per call.
  for (size_t j = 0; j < n; ++j) {
    if (auto item = take_from(*at(j).queue)) return item;
  }
  return std::nullopt;
}

}  // namespace orv::wire
