// Test helpers for the bus: a small runtime to block on, and adapters that
// record, fail or hang on demand.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/adapter.h"
#include "bus/async_glue.h"
#include "bus/position.h"
#include "common/async.h"
#include "common/runtime.h"
#include "support/test_runtime.h"

namespace orv::bus::testing {

using orv::testing::TestRuntime;

// Polls `cond` every millisecond for at most `limit`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  // The deadline uses the steady clock, so a change of wall time neither shortens nor stretches
  // the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a `limit` of zero still evaluates `cond` once.
  return cond();
}

// Waits on a timer until cancelled (the way a stuck operation looks).
inline asio::awaitable<void> hang() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::hours(24));
  // With plain use_awaitable a cancelled wait throws, so cancelling a hung operation unwinds
  // through its callers; behave relies on this to log the abandonment.
  co_await t.async_wait(asio::use_awaitable);
}

// Records every call; each operation can be scripted to fail or hang.
class RecordingAdapter : public Adapter {
 public:
  // Hang: wait until abandoned; Slow: take 200 ms, then answer.
  enum class Mode { Ok, Hang, Slow };

  asio::awaitable<AdapterResult<void>> init() override {
    record("init");
    // The call is logged before the wait, so a test can see that the operation began while it is
    // still hanging. The result is read only after the wait has ended.
    co_await behave(init_mode, "init abandoned");
    co_return init_result;
  }
  asio::awaitable<AdapterResult<void>> on_batch(std::shared_ptr<const Batch> batch) override {
    AdapterResult<void> r;
    {
      // Logs directly instead of through record, which would lock the non-recursive `mu` a second
      // time. The scope ends before co_return, and nothing inside it suspends.
      std::lock_guard<std::mutex> g(mu);
      log.push_back("batch");
      ++batch_calls;
      // Each call uses up one scripted result; once the script is empty, the default result
      // (success) applies. With one failure scripted, two calls leave batch_calls at 2 but only
      // the second batch in `batches`.
      if (!batch_script.empty()) {
        r = batch_script.front();
        batch_script.pop_front();
      }
      // Only accepted batches are kept, so a batch that is refused and then sent again appears
      // once in events_received.
      if (r) {
        batches.push_back(batch);
        for (const auto& e : batch->events) events_received.push_back(e);
      }
    }
    co_return r;
  }
  asio::awaitable<AdapterResult<void>> flush() override {
    record("flush");
    co_await behave(flush_mode, "flush abandoned");
    co_return flush_result;
  }
  asio::awaitable<AdapterResult<void>> shutdown() override {
    record("shutdown");
    co_await behave(shutdown_mode, "shutdown abandoned");
    co_return shutdown_result;
  }
  asio::awaitable<AdapterResult<ShardPollResult>> poll_shard(uint16_t, std::optional<std::string>, size_t) override {
    co_return ShardPollResult{};
  }
  std::string_view name() const noexcept override { return "recording"; }
  asio::awaitable<bool> is_healthy() override { co_return true; }

  // Shared by init, flush and shutdown; Mode::Ok falls through both branches and returns without
  // suspending. on_batch does not come through here and is steered by batch_script alone.
  asio::awaitable<void> behave(Mode mode, const char* abandoned) {
    if (mode == Mode::Slow) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(200));
      // as_tuple hands back the timer's error as a value, so cancelling a slow operation cuts the
      // wait short without throwing, and no abandoned entry is logged.
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    } else if (mode == Mode::Hang) {
      try {
        co_await hang();
      } catch (...) {
        // Reached when the wait is cancelled. The entry is written first and the exception then
        // passed on, so the caller still sees the operation end by exception and not with a
        // result.
        record(abandoned);
        throw;
      }
    }
  }
  bool logged(const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(log.begin(), log.end(), what) != log.end();
  }

  void record(const char* what) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(what);
  }
  size_t event_count() {
    std::lock_guard<std::mutex> g(mu);
    return events_received.size();
  }
  // Returns a copy, so the caller can examine the entries without holding `mu` while operations go
  // on appending.
  std::vector<std::string> log_copy() {
    std::lock_guard<std::mutex> g(mu);
    return log;
  }

  // Guards the log, the batches, the events, the script and the call count. The helpers above lock
  // it themselves, so a test must not hold it when calling them.
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<const Batch>> batches;
  std::vector<QueuedEvent> events_received;
  std::deque<AdapterResult<void>> batch_script;  // results of the next on_batch calls
  size_t batch_calls = 0;
  // The modes and the results below are read without `mu`, so set them before the operation that
  // uses them can run.
  Mode init_mode = Mode::Ok, flush_mode = Mode::Ok, shutdown_mode = Mode::Ok;
  AdapterResult<void> init_result, flush_result, shutdown_result;
};

}  // namespace orv::bus::testing

namespace orv::bus::testing {

// Keeps every delivered event per shard under ids "<n>-0" (n from 1) and
// reads them back after a position; shards can be made to fail.
class MemoryAdapter : public Adapter {
 public:
  asio::awaitable<AdapterResult<void>> init() override { co_return AdapterResult<void>{}; }
  asio::awaitable<AdapterResult<void>> on_batch(std::shared_ptr<const Batch> batch) override {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& e : batch->events) add_locked(batch->shard_id, e.payload, e.insertion_ts);
    co_return AdapterResult<void>{};
  }
  asio::awaitable<AdapterResult<void>> flush() override { co_return AdapterResult<void>{}; }
  asio::awaitable<AdapterResult<void>> shutdown() override { co_return AdapterResult<void>{}; }
  asio::awaitable<AdapterResult<ShardPollResult>> poll_shard(uint16_t shard, std::optional<std::string> from,
                                                             size_t limit) override {
    std::lock_guard<std::mutex> g(mu);
    // Counted before the failure check, so polls of a failing shard are included.
    ++polls[shard];
    if (failing.count(shard)) co_return AdapterResult<ShardPollResult>(fail(AdapterError::connection("down")));
    ShardPollResult r;
    const auto& list = shards[shard];
    size_t i = 0;
    if (from) {
      // The search needs the list in ascending position order. `from` is exclusive and need not be
      // present: with 1-0, 2-0 and 3-0 stored, polling from 2-0 gives i = 2 and returns 3-0 alone.
      auto it = std::partition_point(list.begin(), list.end(),
                                     [&](const StoredEvent& e) { return compare_positions(e.id, *from) <= 0; });
      i = static_cast<size_t>(it - list.begin());
    }
    for (; i < list.size() && r.events.size() < limit; ++i) r.events.push_back(list[i]);
    // Without events next_id stays as default-constructed, so an empty page carries no new
    // position.
    if (!r.events.empty()) r.next_id = r.events.back().id;
    // True when `limit` stopped the copy early: three stored events read from the start with a
    // limit of 2 leave i at 2, so more remain.
    r.has_more = i < list.size();
    co_return r;
  }
  std::string_view name() const noexcept override { return "memory"; }
  asio::awaitable<bool> is_healthy() override { co_return true; }

  void add(uint16_t shard, std::string_view payload, uint64_t ts, std::optional<std::string> id = std::nullopt) {
    std::lock_guard<std::mutex> g(mu);
    add_locked(shard, SharedBytes::copy_of(payload), ts, std::move(id));
  }
  size_t total() {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto& [s, l] : shards) n += l.size();
    return n;
  }

  std::mutex mu;
  std::map<uint16_t, std::vector<StoredEvent>> shards;
  // Affects poll_shard only; on_batch still stores events for a shard listed here.
  std::set<uint16_t> failing;
  std::map<uint16_t, int> polls;

 private:
  // The caller holds `mu`. An explicit id must sort after those already in the shard, since
  // poll_shard searches the list by position.
  void add_locked(uint16_t shard, SharedBytes payload, uint64_t ts, std::optional<std::string> id = std::nullopt) {
    auto& list = shards[shard];
    StoredEvent ev;
    // The automatic id follows from the list's length, so the first event of an empty shard gets
    // 1-0 and each shard numbers its own events.
    ev.id = id ? *id : std::to_string(list.size() + 1) + "-0";
    ev.payload = std::move(payload);
    ev.insertion_ts = ts;
    ev.shard_id = shard;
    list.push_back(std::move(ev));
  }
};

}  // namespace orv::bus::testing
