#include "bus/poll.h"

#include <algorithm>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "bus/cursor.h"
#include "common/async.h"

namespace orv::bus {

Result<PollOrdering, std::string> parse_poll_ordering(std::string_view text) {
  if (text == "none") return PollOrdering::None;
  if (text == "insertion_ts") return PollOrdering::InsertionTs;
  return fail("Invalid ordering: " + std::string(text) + ". Use 'none' or 'insertion_ts'");
}

namespace {

using ReadResult = AdapterResult<ShardPollResult>;

// Starts every shard's read at once as its own task and waits for all of
// them; results come back in the order of `shards`.
asio::awaitable<std::vector<ReadResult>> read_all(std::shared_ptr<Adapter> adapter, const std::vector<uint16_t>& shards,
                                                  const PositionMap& from, size_t per_shard) {
  auto results = std::make_shared<std::vector<ReadResult>>(shards.size(), ReadResult(fail(AdapterError::fatal(""))));
  std::vector<JoinHandle> reads;
  reads.reserve(shards.size());
  for (size_t i = 0; i < shards.size(); ++i) {
    std::optional<std::string> position;
    if (auto it = from.find(shards[i]); it != from.end()) position = *it->second;
    auto read = adapter->poll_shard(shards[i], std::move(position), per_shard);
    // Each read holds the adapter: a poll given up by its caller leaves its
    // reads running.
    reads.push_back(spawn([](std::shared_ptr<std::vector<ReadResult>> out, size_t slot, asio::awaitable<ReadResult> op,
                             std::shared_ptr<Adapter> owner) -> asio::awaitable<void> {
      auto r = co_await std::move(op);
      (*out)[slot] = std::move(r);
      owner.reset();
    }(results, i, std::move(read), adapter)));
  }
  for (size_t i = 0; i < reads.size(); ++i) {
    auto joined = co_await reads[i].join();
    if (!joined) (*results)[i] = fail(AdapterError::fatal("shard read failed: " + joined.error().message));
  }
  co_return std::move(*results);
}

bool same_positions(const PositionMap& a, const PositionMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [shard, pos] : a) {
    auto it = b.find(shard);
    if (it == b.end() || *it->second != *pos) return false;
  }
  return true;
}

// An event of the page with its place in its shard's read, in adapter order.
// `shard` is the shard it was read from, which decides its position even if
// an adapter labels an event with another shard id.
struct PageEvent {
  StoredEvent ev;
  uint16_t shard;
  size_t order;
};

bool earlier(const PageEvent& a, const PageEvent& b) {
  if (a.ev.insertion_ts != b.ev.insertion_ts) return a.ev.insertion_ts < b.ev.insertion_ts;
  if (a.ev.shard_id != b.ev.shard_id) return a.ev.shard_id < b.ev.shard_id;
  return compare_positions(a.ev.id, b.ev.id) < 0;
}

// Cuts a page held in shard order (each shard's events in adapter order) to
// the `limit` earliest events that a cursor can cover: a shard's position
// only ever covers an unbroken run of its events from the start of its read.
// When timestamps rise with positions (one bus's stream) this is the same
// set as the first `limit` events by time. When they do not (a stream
// written by several bus lifetimes or relayed from several peers), taking
// the first `limit` by time would skip the shard's earlier events or, if
// they are held back instead, can leave nothing deliverable, so every later
// poll would return the same empty page. Merging the shards' runs by their
// heads always delivers and never skips.
void keep_earliest_runs(std::vector<PageEvent>& page, size_t limit) {
  struct Run {
    size_t next, end;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < page.size(); ++i) {
    if (i == 0 || page[i].shard != page[i - 1].shard) runs.push_back({i, i});
    runs.back().end = i + 1;
  }
  // Heads are ordered by time, then by run (the order a stable sort keeps).
  auto later = [&](size_t x, size_t y) {
    const PageEvent& a = page[runs[x].next];
    const PageEvent& b = page[runs[y].next];
    if (earlier(a, b)) return false;
    if (earlier(b, a)) return true;
    return x > y;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
  for (size_t r = 0; r < runs.size(); ++r) heads.push(r);
  std::vector<PageEvent> kept;
  kept.reserve(limit);
  while (kept.size() < limit && !heads.empty()) {
    const size_t r = heads.top();
    heads.pop();
    kept.push_back(std::move(page[runs[r].next]));
    if (++runs[r].next < runs[r].end) heads.push(r);
  }
  page = std::move(kept);
}

// What a poll reads, once the request has been checked.
struct Plan {
  PositionMap decoded;
  std::vector<uint16_t> shards;
  size_t per_shard = 0;
  bool capped = false;
};

// nullopt: nothing to read, the answer is the empty page.
Result<std::optional<Plan>, BusError> plan_poll(std::vector<uint16_t> active_shard_ids, PollRequest& req) {
  if (req.limit == 0) return std::optional<Plan>{};
  Plan plan;
  if (req.cursor) {
    auto d = CompositeCursor::decode(*req.cursor);
    if (!d) return fail(std::move(d.error()));
    plan.decoded.swap(*d);
  }
  std::vector<uint16_t> shards = req.shards ? std::move(*req.shards) : std::move(active_shard_ids);
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  if (shards.empty()) return std::optional<Plan>{};

  const uint64_t n = shards.size();
  const uint64_t fair = std::max<uint64_t>(req.limit / n + (req.limit % n != 0 ? 1 : 0), 1);
  const uint64_t factor = req.filter ? 3 : 2;
  uint64_t per = fair > UINT64_MAX / factor ? UINT64_MAX : fair * factor;
  if (per > kMaxPerShardRead) {
    per = kMaxPerShardRead;
    plan.capped = true;
  }
  plan.per_shard = static_cast<size_t>(per);
  plan.shards = std::move(shards);
  return std::optional<Plan>(std::move(plan));
}

// Everything after the reads: merge, filter, order, cut, and the next cursor.
Result<PollResponse, BusError> merge_results(Plan& plan, PollRequest& req, std::vector<ReadResult>& results) {
  using R = Result<PollResponse, BusError>;
  // A failed read is no end of the stream: with no shard read at all the
  // poll fails; otherwise the failed shards are named and more is promised.
  if (std::none_of(results.begin(), results.end(), [](const ReadResult& r) { return r.has_value(); })) {
    return R(fail(BusError::adapter(results.front().error().to_string())));
  }
  PollResponse resp;
  resp.per_shard_limit_capped = plan.capped;
  const PositionMap& decoded = plan.decoded;
  const std::vector<uint16_t>& shards = plan.shards;
  const bool filtered = req.filter.has_value();

  PositionMap next = decoded;
  std::unordered_set<uint16_t> refused;
  std::vector<uint16_t> has_more_shards;
  size_t total = 0;
  for (const auto& r : results)
    if (r) total += r->events.size();
  std::vector<PageEvent> page;
  page.reserve(total);

  for (size_t i = 0; i < shards.size(); ++i) {
    const uint16_t shard = shards[i];
    auto& r = results[i];
    if (!r) {
      resp.failed_shards.push_back(shard);
      continue;
    }
    // Without a filter a shard moves only to its last event delivered, but a
    // read that found nothing it could return (entries another writer left,
    // with no event in them) moves it past them: left where it was, the
    // shard would read that same run for ever and the poll would call it
    // the end while events wait behind it.
    const bool passes_over = filtered || r->events.empty();
    if (passes_over && r->next_id && !advance_position(next, shard, *r->next_id)) {
      refused.insert(shard);
      resp.failed_shards.push_back(shard);
      continue;
    }
    if (r->has_more) has_more_shards.push_back(shard);
    for (auto& ev : r->events) page.push_back(PageEvent{std::move(ev), shard, 0});
  }

  if (filtered) {
    const CompiledFilter compiled = req.filter->compile();
    std::erase_if(page, [&](const PageEvent& p) { return !compiled.matches_payload(p.ev.payload.span()); });
  }

  // Each shard's events keep their adapter order as `order`, so its furthest
  // delivered event is known below whatever the merge order.
  std::unordered_map<uint16_t, size_t> matched;
  for (auto& p : page) p.order = matched[p.shard]++;

  const bool truncated = page.size() > req.limit;
  if (req.ordering == PollOrdering::InsertionTs && page.size() >= 2) {
    if (truncated) keep_earliest_runs(page, req.limit);
    std::stable_sort(page.begin(), page.end(), earlier);
  } else if (truncated) {
    page.resize(req.limit);
  }

  // With a filter, a shard whose matching events did not all fit goes back
  // to where the page began and then only up to its last event in the page.
  std::unordered_set<uint16_t> rewound;
  if (filtered) {
    std::unordered_map<uint16_t, size_t> in_page;
    for (const auto& p : page) ++in_page[p.shard];
    for (const auto& [shard, count] : matched) {
      if (count <= in_page[shard]) continue;
      if (auto it = decoded.find(shard); it != decoded.end()) {
        next[shard] = it->second;
      } else {
        next.erase(shard);
      }
      rewound.insert(shard);
    }
    // An adapter that returned events without a resume position leaves the
    // shard where it was; move it past what the page delivers.
    for (size_t i = 0; i < shards.size(); ++i) {
      const auto& r = results[i];
      if (r && !r->next_id && !refused.contains(shards[i])) rewound.insert(shards[i]);
    }
  }

  // Move each shard to the furthest of its events in the page.
  std::unordered_map<uint16_t, const PageEvent*> last;
  for (const auto& p : page) {
    auto& slot = last[p.shard];
    if (!slot || slot->order < p.order) slot = &p;
  }
  for (const auto& [shard, p] : last) {
    if (filtered && !rewound.contains(shard)) continue;
    if (!advance_position(next, shard, p->ev.id)) {
      if (refused.insert(shard).second) resp.failed_shards.push_back(shard);
    }
  }
  if (!refused.empty()) std::erase_if(page, [&](const PageEvent& p) { return refused.contains(p.shard); });

  const bool changed = !same_positions(next, decoded);
  const bool progress = !page.empty() || changed;
  if (progress) {
    auto text = CompositeCursor::encode(next);
    if (!text) return R(fail(std::move(text.error())));
    resp.next_id = std::move(*text);
  } else {
    resp.next_id = req.cursor;
  }
  resp.has_more = !resp.failed_shards.empty() ||
                  (progress && (truncated || !has_more_shards.empty() || (filtered && page.empty() && changed)));
  if (!progress && !has_more_shards.empty()) resp.stalled_shards = std::move(has_more_shards);

  resp.events.reserve(page.size());
  for (auto& p : page) resp.events.push_back(std::move(p.ev));
  return resp;
}

}  // namespace

asio::awaitable<Result<PollResponse, BusError>> merge_shard_polls(std::shared_ptr<Adapter> adapter,
                                                                  std::vector<uint16_t> active_shard_ids,
                                                                  PollRequest req) {
  // An adapter that reads without waiting is read here: a task per shard
  // would only add hand-offs.
  if (adapter->polls_inline()) co_return merge_shard_polls_inline(*adapter, std::move(active_shard_ids), std::move(req));
  auto plan = plan_poll(std::move(active_shard_ids), req);
  if (!plan) co_return fail(std::move(plan.error()));
  if (!*plan) co_return PollResponse{};
  auto results = co_await read_all(std::move(adapter), (*plan)->shards, (*plan)->decoded, (*plan)->per_shard);
  co_return merge_results(**plan, req, results);
}

Result<PollResponse, BusError> merge_shard_polls_inline(Adapter& adapter, std::vector<uint16_t> active_shard_ids,
                                                        PollRequest req) {
  auto plan = plan_poll(std::move(active_shard_ids), req);
  if (!plan) return fail(std::move(plan.error()));
  if (!*plan) return PollResponse{};
  const Plan& p = **plan;
  std::vector<ReadResult> results;
  results.reserve(p.shards.size());
  for (uint16_t shard : p.shards) {
    std::optional<std::string> position;
    if (auto it = p.decoded.find(shard); it != p.decoded.end()) position = *it->second;
    results.push_back(adapter.poll_shard_inline(shard, position, p.per_shard));
  }
  return merge_results(**plan, req, results);
}

}  // namespace orv::bus
