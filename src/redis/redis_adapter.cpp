#include "redis/redis_adapter.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>

#include "common/async_oneshot.h"
#include "redis/event_record.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::redis {
namespace {

using bus::AdapterError;
using bus::AdapterResult;

void append_number(std::string& out, uint64_t v, int base = 10) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

// "{nonce hex}:{shard}:{sequence_start}", shared by every event of a batch.
std::string dedup_prefix(uint64_t nonce, uint16_t shard_id, uint64_t sequence_start) {
  std::string p;
  append_number(p, nonce, 16);
  p += ':';
  append_number(p, shard_id);
  p += ':';
  append_number(p, sequence_start);
  return p;
}

// Stream ids and dedup ids as text: bulk strings decoded as UTF-8 (invalid
// sequences replaced), status strings as they are.
std::optional<std::string> text_of(const Reply& r) {
  if (r.is_string()) return utf8_lossy(r.str);
  if (r.is_status()) return r.str;
  return std::nullopt;
}

// What `CONFIG GET proto-max-bulk-len` answered, when it is a length.
std::optional<size_t> bulk_limit_of(const Reply& r) {
  if (!r.is_array() || r.elements.size() != 2) return std::nullopt;
  auto text = r.elements[1].as_text();
  if (!text) return std::nullopt;
  size_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || v == 0) return std::nullopt;
  return v;
}

AdapterError write_error(const RedisError& e) {
  if (e.kind == RedisErrorKind::Timeout) return AdapterError::transient(kCommandTimeout);
  return is_transient(e) ? AdapterError::transient(e.to_string()) : AdapterError::fatal(e.to_string());
}

}  // namespace

struct RedisAdapter::Attempts {
  std::weak_ptr<const bus::Batch> batch;
  std::mutex mu;
  // Under mu.
  uint32_t open = 0;         // attempts whose outcome is not known yet
  uint64_t carried = 0;      // the events the latest attempt had to store: the batch less what it left out
  std::vector<bool> stored;  // by event index, sized at the first answer that stores any
  uint64_t stored_count = 0;
  bool unknown = false;  // an attempt's answer never came
  std::optional<RedisError> refusal;  // the latest first XADD error an EXEC answered
  std::optional<OneShot<bus::LateReport>> asked;

  std::optional<bus::LateReport> settled_locked() const {
    using bus::LateOutcome;
    if (carried > 0 && stored_count >= carried) return bus::LateReport{LateOutcome::Stored, stored_count, std::nullopt};
    if (open > 0) return std::nullopt;
    if (stored_count == 0)
      return bus::LateReport{unknown ? LateOutcome::Unknown : LateOutcome::NotStored, 0, std::nullopt};
    std::optional<AdapterError> why;
    if (refusal) why = write_error(*refusal);
    return bus::LateReport{LateOutcome::PartlyStored, stored_count, std::move(why)};
  }

  void mark_stored_locked(size_t index, size_t events) {
    if (stored.empty()) stored.resize(events);
    if (index >= stored.size() || stored[index]) return;
    stored[index] = true;
    ++stored_count;
  }

  // `sent`: the event index of each command of the attempt; empty when the
  // attempt sent every event in order.
  void tell(const TransactionReport& report, const std::vector<size_t>& sent, size_t events) {
    std::optional<OneShot<bus::LateReport>> waiting;
    std::optional<bus::LateReport> answer;
    {
      std::lock_guard lock(mu);
      if (open > 0) --open;
      const size_t commands = sent.empty() ? events : sent.size();
      switch (report.outcome) {
        case TransactionOutcome::Applied:
        case TransactionOutcome::CommandsFailed: {
          // An XADD that answered an error added no entry.
          size_t f = 0;
          for (size_t c = 0; c < commands; ++c) {
            if (f < report.failed.size() && report.failed[f] == c) {
              ++f;
              continue;
            }
            mark_stored_locked(sent.empty() ? c : sent[c], events);
          }
          if (report.first_failure) refusal = report.first_failure;
          break;
        }
        case TransactionOutcome::NotApplied:
          break;
        case TransactionOutcome::Unknown:
          unknown = true;
          break;
      }
      answer = settled_locked();
      if (answer && asked) {
        waiting = std::move(asked);
        asked.reset();
      }
    }
    if (waiting) waiting->set(std::move(*answer));
  }
};

std::string dedup_id(uint64_t producer_nonce, uint16_t shard_id, uint64_t sequence_start, size_t index) {
  std::string id = dedup_prefix(producer_nonce, shard_id, sequence_start);
  id += ':';
  append_number(id, index);
  return id;
}

RedisAdapter::RedisAdapter(RedisAdapterConfig config, Client client)
    : config_(std::move(config)), client_(std::move(client)), max_record_len_(client_.options().limits.max_bulk_len) {}

Result<std::shared_ptr<RedisAdapter>, AdapterError> RedisAdapter::create(RedisAdapterConfig config) {
  ClientOptions options;
  if (config.connect_timeout > std::chrono::nanoseconds::zero()) options.connect_timeout = config.connect_timeout;
  auto client = Client::open(config.url, options);
  if (!client) return fail(AdapterError::connection(client.error().to_string()));
  return std::make_shared<RedisAdapter>(std::move(config), std::move(*client));
}

std::shared_ptr<const std::string> RedisAdapter::shard_key(uint16_t shard_id) const {
  {
    std::shared_lock lock(keys_mu_);
    if (auto it = keys_.find(shard_id); it != keys_.end()) return it->second;
  }
  std::unique_lock lock(keys_mu_);
  auto& slot = keys_[shard_id];
  if (!slot) {
    std::string key = config_.prefix;
    key += ":shard:";
    append_number(key, shard_id);
    slot = std::make_shared<const std::string>(std::move(key));
  }
  return slot;
}

std::shared_ptr<Connection> RedisAdapter::connection() const {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

std::shared_ptr<RedisAdapter::Attempts> RedisAdapter::attempts_for(const std::shared_ptr<const bus::Batch>& batch) {
  std::lock_guard lock(attempts_mu_);
  if (attempts_.size() >= sweep_at_) {
    std::erase_if(attempts_, [](const auto& e) { return e.second->batch.expired(); });
    sweep_at_ = std::max<size_t>(64, 2 * attempts_.size());
  }
  auto& slot = attempts_[batch.get()];
  // A batch freed and another made at its address: the old record is stale.
  if (!slot || slot->batch.lock() != batch) {
    slot = std::make_shared<Attempts>();
    slot->batch = batch;
  }
  return slot;
}

asio::awaitable<bus::LateReport> RedisAdapter::late_outcome(std::shared_ptr<const bus::Batch> batch) {
  std::shared_ptr<Attempts> a;
  {
    std::lock_guard lock(attempts_mu_);
    if (auto it = attempts_.find(batch.get()); it != attempts_.end()) {
      if (it->second->batch.lock() == batch) a = it->second;
      attempts_.erase(it);
    }
  }
  if (!a) co_return bus::LateReport{};  // no transaction was begun for it
  OneShot<bus::LateReport> answer;
  std::optional<bus::LateReport> now;
  {
    std::lock_guard lock(a->mu);
    now = a->settled_locked();
    if (!now) a->asked = answer;
  }
  if (now) co_return std::move(*now);
  auto got = co_await answer.wait();
  if (!got) co_return bus::LateReport{};
  co_return std::move(*got);
}

asio::awaitable<AdapterResult<void>> RedisAdapter::init() {
  if (initialized_.load(std::memory_order_acquire)) co_return AdapterResult<void>();
  auto conn = co_await client_.connect();
  if (!conn) {
    co_return fail(AdapterError::connection(conn.error().to_string()));
  }
  auto pong = co_await (*conn)->command(Command("PING"));
  if (!pong) {
    co_return fail(AdapterError::connection(pong.error().to_string()));
  }
  if (!pong->as_text()) co_return fail(AdapterError::connection("unexpected reply to PING"));
  // A server that keeps its settings to itself (CONFIG renamed, not allowed
  // or not answered in time) is taken to have the default limit, which the
  // client's is.
  Command get_limit("CONFIG");
  get_limit.arg("GET").arg("proto-max-bulk-len");
  auto limit = co_await (*conn)->command(std::move(get_limit), config_.command_timeout);
  size_t max_record = client_.options().limits.max_bulk_len;
  if (limit)
    if (auto v = bulk_limit_of(*limit)) max_record = std::min(max_record, *v);
  max_record_len_.store(max_record, std::memory_order_relaxed);
  {
    std::lock_guard lock(conn_mu_);
    conn_ = std::move(*conn);
  }
  initialized_.store(true, std::memory_order_release);
  co_return AdapterResult<void>();
}

asio::awaitable<AdapterResult<void>> RedisAdapter::on_batch(std::shared_ptr<const bus::Batch> batch) {
  if (batch->events.empty()) co_return AdapterResult<void>();
  if (!initialized_.load(std::memory_order_acquire)) co_return fail(AdapterError::shutdown());
  auto conn = connection();
  if (!conn) co_return fail(AdapterError::transient(kReinitRace));
  const auto key = shard_key(batch->shard_id);

  // Events an earlier attempt is known to have stored are not sent again.
  auto attempts = attempts_for(batch);
  std::vector<bool> stored_before;
  {
    std::lock_guard lock(attempts->mu);
    if (attempts->stored_count > 0) stored_before = attempts->stored;
  }

  std::string prefix = dedup_prefix(batch->producer_nonce, batch->shard_id, batch->sequence_start);
  prefix += ':';
  const size_t prefix_len = prefix.size();
  const size_t max_record = max_record_len();
  const size_t events = batch->events.size();
  std::vector<Command> xadds;
  xadds.reserve(events);
  // The event index of each XADD, kept once an event is skipped.
  std::vector<size_t> sent;
  bool skipped = false;
  std::string record;
  uint64_t too_large = 0;
  for (size_t i = 0; i < events; ++i) {
    const bool stored = i < stored_before.size() && stored_before[i];
    bool oversized = false;
    if (!stored) {
      const bus::QueuedEvent& ev = batch->events[i];
      record.clear();
      append_event_record(record, ev.payload.view(), ev.insertion_ts, ev.shard_id);
      oversized = record.size() > max_record;
      if (oversized) ++too_large;
    }
    // Left out, the event keeps its index: the dedup ids of the others stay
    // what a retry of this batch gives them.
    if (stored || oversized) {
      if (!skipped) {
        skipped = true;
        sent.resize(xadds.size());
        std::iota(sent.begin(), sent.end(), size_t{0});
      }
      continue;
    }
    if (skipped) sent.push_back(i);
    prefix.resize(prefix_len);
    append_number(prefix, i);
    Command& c = xadds.emplace_back("XADD");
    // Eight arguments of known length: one allocation for the command.
    c.reserve(key->size() + record.size() + prefix.size() + 8 * 25 + 32);
    c.arg(*key);
    if (config_.max_stream_len) c.arg("MAXLEN").arg("~").arg(static_cast<uint64_t>(*config_.max_stream_len));
    c.arg("*").arg(kRecordField).arg(record).arg(kDedupIdField).arg(prefix);
  }

  batch->oversized.store(too_large, std::memory_order_relaxed);
  if (xadds.empty()) co_return AdapterResult<void>();
  {
    std::lock_guard lock(attempts->mu);
    ++attempts->open;
    attempts->carried = events - too_large;
  }
  OutcomeHook told = [attempts, sent = std::move(sent), events](TransactionReport r) {
    attempts->tell(r, sent, events);
  };
  auto replies = co_await conn->transaction(std::move(xadds), config_.command_timeout, std::move(told));
  if (!replies) co_return fail(write_error(replies.error()));
  // Every XADD must have produced an entry id; anything else means the
  // server did not take the batch as a whole.
  for (const auto& id : *replies)
    if (!id.is_string() && !id.is_status()) co_return fail(AdapterError::fatal("unexpected reply to XADD"));
  // Delivered: nobody asks after it, and the same batch written again is a
  // new write, not a retry that may skip what this one stored.
  {
    std::lock_guard lock(attempts_mu_);
    if (auto it = attempts_.find(batch.get()); it != attempts_.end() && it->second == attempts) attempts_.erase(it);
  }
  co_return AdapterResult<void>();
}

asio::awaitable<AdapterResult<void>> RedisAdapter::flush() { co_return AdapterResult<void>(); }

asio::awaitable<AdapterResult<void>> RedisAdapter::shutdown() {
  initialized_.store(false, std::memory_order_release);
  co_return AdapterResult<void>();
}

asio::awaitable<AdapterResult<bus::ShardPollResult>> RedisAdapter::poll_shard(uint16_t shard_id,
                                                                               std::optional<std::string> from_id,
                                                                               size_t limit) {
  using R = AdapterResult<bus::ShardPollResult>;
  if (!initialized_.load(std::memory_order_acquire)) co_return R(fail(AdapterError::shutdown()));
  auto conn = connection();
  if (!conn) co_return R(fail(AdapterError::transient(kReinitRace)));
  const auto key = shard_key(shard_id);

  const std::string start = from_id ? "(" + *from_id : std::string("-");
  // One more than asked for tells whether more follow.
  const uint64_t count = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  Command xrange("XRANGE");
  xrange.arg(*key).arg(start).arg("+").arg("COUNT").arg(count);
  auto reply = co_await conn->command(std::move(xrange), config_.command_timeout);
  if (!reply) {
    if (reply.error().kind == RedisErrorKind::Timeout) co_return R(fail(AdapterError::transient(kXrangeTimeout)));
    co_return R(fail(AdapterError::transient(reply.error().to_string())));
  }

  bus::ShardPollResult out;
  if (!reply->is_array()) co_return R(std::move(out));
  const auto& entries = reply->elements;
  const size_t examined = std::min(limit, entries.size());
  out.events.reserve(examined);
  for (size_t i = 0; i < examined; ++i) {
    const Reply& entry = entries[i];
    if (!entry.is_array() || entry.elements.size() < 2) continue;
    auto id = text_of(entry.elements[0]);
    if (!id) continue;
    // A damaged entry still moves the position, so it cannot block the shard.
    out.next_id = *id;
    const Reply& fields = entry.elements[1];
    if (!fields.is_array()) continue;
    const std::string* d = nullptr;
    std::optional<std::string> dedup;
    for (size_t f = 0; f + 1 < fields.elements.size(); f += 2) {
      const Reply& name = fields.elements[f];
      const Reply& value = fields.elements[f + 1];
      if (!name.is_string() && !name.is_status()) continue;
      if (name.str == kRecordField && value.is_string()) {
        d = &value.str;
      } else if (name.str == kDedupIdField) {
        if (auto t = text_of(value)) dedup = std::move(t);
      }
    }
    if (d == nullptr) continue;
    auto rec = read_event_record(*d);
    if (!rec) continue;
    bus::StoredEvent ev;
    ev.id = std::move(*id);
    ev.dedup_id = std::move(dedup);
    ev.payload = bus::SharedBytes::copy_of(std::string_view(rec->payload));
    ev.insertion_ts = rec->insertion_ts;
    ev.shard_id = rec->shard_id;
    out.events.push_back(std::move(ev));
  }
  out.has_more = entries.size() > limit;
  co_return R(std::move(out));
}

asio::awaitable<bool> RedisAdapter::is_healthy() {
  if (!initialized_.load(std::memory_order_acquire)) co_return false;
  auto conn = connection();
  if (!conn) co_return false;
  auto pong = co_await conn->command(Command("PING"), config_.command_timeout);
  co_return pong && pong->as_text().has_value();
}

}  // namespace orv::redis
