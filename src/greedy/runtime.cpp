/*
 * Turns observed mesh events into cached channels. An event comes in through observe_event, which
 * takes a permit and spawns run; run applies the admission checks, appends the payload to the
 * channel's file, evicts under cache_mu_ and then handles blob references and chain announcements.
 * The cache maps, the token bucket, the local view and the blob slots are shared by all running
 * tasks, so each is touched under its own lock or atomically. Evicted channels are collected in a
 * list while the cache is locked and processed after unlocking, because withdrawing a chain
 * suspends the task.
 */
#include "greedy/runtime.h"

#include <cstdio>

#include "common/async.h"
#include "wire/channel_name.h"

namespace orv::greedy {

using behavior::CapabilitySet;
using behavior::Tag;

// Key 0x1a gives "duzarirad/greedy/001a". That is 21 characters plus the terminator, so the
// 32-byte buffer holds any 16-bit key.
std::string cache_channel_name(uint16_t key) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "duzarirad/greedy/%04x", unsigned(key));
  return buf;
}

// A failed exchange reloads n with the current count, so the loop retries while permits remain and
// gives up once it sees zero. The count therefore never drops below zero.
bool ObserverPermits::try_take() noexcept {
  uint64_t n = free_.load(std::memory_order_acquire);
  while (n > 0) {
    if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// A moved-from permit holds a null pointer and gives nothing back. However often the permit is
// moved on its way into the task, it is returned exactly once.
ObserverPermit::~ObserverPermit() {
  if (rt_) rt_->permits_.give();
}

namespace {

std::shared_ptr<const LocalView> make_view(CapabilitySet set) {
  auto v = std::make_shared<LocalView>();
  // The tags are copied before the set is moved into the view; the other way round they would be
  // read from a moved-from set.
  v->tags.assign(set.tags().begin(), set.tags().end());
  v->set = std::move(set);
  return v;
}

// An optional '+', then hexadecimal digits; longer than 16 digits only with
// leading zeros.
std::optional<uint64_t> read_hex_u64(std::string_view v) {
  // Reads the "colocate-with" values. "+1f" gives 31; an empty string, a lone "+" or any other
  // character gives no value.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : v) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = unsigned(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = unsigned(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // If any of the top four bits is already set, the next shift would lose it, so the value is
    // refused as too large. Leading zeros leave these bits clear, which is why they may run past
    // 16 digits.
    if (value >> 60) return std::nullopt;
    value = (value << 4) | d;
  }
  return value;
}

// Testing against UINT64_MAX - b finds the overflow without performing it; byte totals stick at
// the maximum instead of wrapping to a small number that would look under the cap.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// An inflight cap of 0 is raised to 1, so at least one task can run. The bucket starts full, with
// capacity equal to one second of the I/O budget. The view passed in serves until a view source,
// if there is one, replaces it in local_view.
GreedyRuntime::GreedyRuntime(Parts p)
    : redex::GreedyRuntime(p.clock),
      config_(std::move(p.config)),
      redex_(std::move(p.redex)),
      chains_(std::move(p.chains)),
      view_source_(std::move(p.view_source)),
      intents_(std::move(p.intents)),
      fallback_runtime_(p.fallback_runtime),
      permits_(std::max<uint64_t>(config_.observer_inflight_cap, 1)) {
  cache_.total_cap = config_.total_cap_bytes;
  const double budget = config_.io_budget();
  bucket_ = IoTokenBucket{budget, budget, budget, clock()->monotonic_ns()};
  local_view_.store(make_view(std::move(p.local_view)));
}

void GreedyRuntime::observe_event(uint16_t channel_key, uint64_t origin_hash,
                                  std::shared_ptr<const CapabilitySet> publisher, wire::SharedBytes payload) {
  if (!permits_.try_take()) {
    metrics_.counters().add(Counter::ObserverDroppedOverloaded);
    return;
  }
  // From here the permit is owned by an object, so the early return below gives it back without
  // further code.
  ObserverPermit permit(shared_from_this());
  Runtime* rt = Runtime::current();
  if (rt == nullptr) rt = fallback_runtime_;
  if (rt == nullptr) {
    // Off every runtime with nowhere to run the task: a drop like any other.
    metrics_.counters().add(Counter::ObserverDroppedOverloaded);
    return;
  }
  // run dereferences the publisher without a check, so a missing one becomes an empty capability
  // set: no tags and no metadata.
  if (!publisher) publisher = std::make_shared<const CapabilitySet>();
  spawn(*rt, run(shared_from_this(), cache_channel_name(channel_key), origin_hash, std::move(publisher),
                 std::move(payload), std::move(permit)));
}

void GreedyRuntime::set_local_view(CapabilitySet view) { local_view_.store(make_view(std::move(view))); }

std::shared_ptr<const LocalView> GreedyRuntime::local_view() {
  if (view_source_) {
    // The version is read before the view. If the source changes between the two reads, the newer
    // view is stored under the older version and the next call refreshes again; the opposite order
    // could mark a stale view as current.
    const uint64_t v = view_source_->version();
    if (view_version_.load(std::memory_order_acquire) != v) {
      // The version is published only after the view it belongs to, so a
      // task that sees it current never reads the view it replaced.
      std::lock_guard lock(view_mu_);
      // Checked again under the mutex, because another task may have finished the same refresh
      // while this one waited.
      if (view_version_.load(std::memory_order_acquire) != v) {
        set_local_view(view_source_->view());
        view_version_.store(v, std::memory_order_release);
      }
    }
  }
  return local_view_.load();
}

// The strict key wins when both are present, and the plain one is then not looked at. The value is
// the wanted origin in hexadecimal; 0 or unreadable text counts as not resident, since origins
// holds no zero key.
bool GreedyRuntime::colocation_target_resident(const CapabilitySet& publisher) {
  const auto& md = publisher.metadata();
  auto it = md.find("colocate-with-strict");
  if (it == md.end()) it = md.find("colocate-with");
  if (it == md.end()) return false;
  auto origin = read_hex_u64(it->second);
  if (!origin || *origin == 0) return false;
  std::lock_guard lock(cache_mu_);
  return cache_.origins.contains(*origin);
}

// With no scopes configured everything passes. Otherwise one reserved "scope:" tag whose body
// equals a configured scope is enough, and a publisher without such a tag is refused.
bool GreedyRuntime::scope_passes(const CapabilitySet& publisher) const {
  if (config_.scopes.empty()) return true;
  for (const Tag& t : publisher.tags()) {
    if (t.kind() != Tag::Kind::Reserved || t.prefix() != "scope:") continue;
    for (const auto& s : config_.scopes)
      if (t.body() == s) return true;
  }
  return false;
}

bool GreedyRuntime::intent_passes(const CapabilitySet& publisher, const LocalView& local) const {
  const behavior::PredicateContext ctx{local.tags, local.set.metadata()};
  // All predicates of an intent must hold against the local node's tags and metadata, not the
  // publisher's. An empty list holds.
  auto holds = [&](const std::vector<behavior::PlannedPredicate>& reqs) {
    for (const auto& r : reqs)
      if (!r.evaluate(ctx)) return false;
    return true;
  };
  switch (config_.intent_match) {
    case IntentMatch::Disabled:
      return true;
    case IntentMatch::AnyOfLocalCapabilities:
      // An empty intent table puts no condition on the node, so it passes; without this line the
      // loop would find nothing and reject every event.
      if (intents_.empty()) return true;
      for (const auto& [name, reqs] : intents_)
        if (holds(reqs)) return true;
      return false;
    case IntentMatch::Strict: {
      auto it = publisher.metadata().find("intent");
      // Strict mode constrains only intents it can look up: a publisher that names no intent, or
      // one absent from the table, passes.
      if (it == publisher.metadata().end()) return true;
      auto cls = intents_.find(it->second);
      if (cls == intents_.end()) return true;
      return holds(cls->second);
    }
  }
  return false;
}

bool GreedyRuntime::take_bandwidth(uint64_t n, uint64_t now_ns) {
  if (n == 0) return true;
  std::lock_guard lock(bucket_mu_);
  IoTokenBucket& b = bucket_;
  // Concurrent tasks may arrive with an older start time than the last refill. They add no tokens,
  // and the unsigned subtraction below cannot wrap.
  if (now_ns > b.last_refill_ns) {
    const uint64_t elapsed = now_ns - b.last_refill_ns;
    b.last_refill_ns = now_ns;
    // At a rate of 1000 bytes per second, half a second adds 500 tokens, but never beyond
    // capacity, so idle time does not build up a larger burst.
    b.tokens = std::min(b.tokens + double(elapsed) / 1e9 * b.rate, b.capacity);
  }
  const double need = double(n);
  if (b.tokens >= need) {
    b.tokens -= need;
    return true;
  }
  // An event that would fit in a full bucket just has to come back later. With a capacity of 1000,
  // one of 800 bytes is refused while 300 tokens are left, whereas one of 5000 goes on to the
  // check below and, if the bucket is full, empties it.
  if (n <= uint64_t(b.capacity)) return false;
  // Larger than the whole bucket: only a full bucket lets it through.
  if (b.tokens >= b.capacity - 2.220446049250313e-16) {
    b.tokens = 0;
    return true;
  }
  return false;
}

asio::awaitable<void> GreedyRuntime::run(std::shared_ptr<GreedyRuntime> self, std::string channel,
                                         uint64_t origin_hash, std::shared_ptr<const CapabilitySet> publisher,
                                         wire::SharedBytes payload, ObserverPermit permit) {
  (void)permit;  // held to the end of the task
  GreedyCounters& counters = self->metrics_.counters();
  const uint64_t started = self->clock()->monotonic_ns();
  const uint64_t n = payload.size();
  auto local = self->local_view();

  // Looked up under the cache mutex, which is released again before the bucket mutex is taken
  // further down.
  const bool resident = self->colocation_target_resident(*publisher);
  if (!self->scope_passes(*publisher)) {
    counters.add(Counter::RejectedScope);
    co_return;
  }
  if (!self->intent_passes(*publisher, *local)) {
    counters.add(Counter::RejectedIntent);
    co_return;
  }
  const auto& md = publisher->metadata();
  // The strict key rejects under every policy but Ignore when its target is not cached here; the
  // plain key does so only under StrictRequired.
  if (self->config_.colocation_policy != ColocationPolicy::Ignore && !md.empty() && !resident) {
    const bool strict_key = md.contains("colocate-with-strict");
    const bool plain_key = md.contains("colocate-with");
    if (strict_key || (self->config_.colocation_policy == ColocationPolicy::StrictRequired && plain_key)) {
      counters.add(Counter::RejectedColocation);
      co_return;
    }
  }
  // Last of the checks, so events refused for scope, intent or colocation use up no I/O budget.
  if (!self->take_bandwidth(n, started)) {
    counters.add(Counter::RejectedBandwidth);
    co_return;
  }

  // The cache file: found, or opened with the lock released and then
  // inserted unless another task got there first.
  std::shared_ptr<redex::RedexFile> file;
  bool admitted = false;
  {
    std::lock_guard lock(self->cache_mu_);
    auto it = self->cache_.entries.find(channel);
    if (it != self->cache_.entries.end()) file = it->second.file;
  }
  if (!file) {
    // The manager is held weakly, so it may already be gone; the lock keeps it alive while the
    // file is opened.
    auto redex = self->redex_.lock();
    if (!redex) co_return;
    auto name = wire::ChannelName::parse(channel);
    if (!name) co_return;
    redex::RedexFileConfig fc;
    fc.persistent = false;
    fc.retention_max_bytes = self->config_.per_channel_cap_bytes;
    fc.trim_on_append = true;  // the log stays bounded by its retention
    auto opened = redex->open_file(*name, std::move(fc));
    if (!opened) co_return;
    std::lock_guard lock(self->cache_mu_);
    GreedyCache& c = self->cache_;
    // Looked up again because the mutex was released during the open. A task that finds an entry
    // appends to that entry's file and leaves admitted false, so only the inserting task announces
    // the chain.
    auto it = c.entries.find(channel);
    if (it != c.entries.end()) {
      file = it->second.file;
    } else {
      file = *opened;
      GreedyCacheEntry e;
      e.stamp = c.next_stamp;
      e.file = file;
      e.admitted_at_ns = started;
      e.origin_hash = origin_hash;
      // Counts cached channels per non-zero origin. The colocation check reads this map, and
      // eviction uses it to tell when an origin's last channel goes.
      if (origin_hash != 0) ++c.origins[origin_hash];
      c.order.emplace(c.next_stamp, channel);
      if (c.next_stamp != UINT64_MAX) ++c.next_stamp;
      c.entries.emplace(channel, std::move(e));
      admitted = true;
    }
  }

  if (!file->append(payload.span())) co_return;

  std::vector<Evicted> evicted;
  uint64_t resident_bytes = 0;
  {
    std::lock_guard lock(self->cache_mu_);
    GreedyCache& c = self->cache_;
    // Another task may have evicted the channel since the append; its bytes are then not added, as
    // no entry remains to subtract them from later.
    if (auto it = c.entries.find(channel); it != c.entries.end()) {
      it->second.bytes = saturating_add(it->second.bytes, n);
      c.total_bytes = saturating_add(c.total_bytes, n);
    }
    // Evicts by admission order, not by last use. With a cap of 100, an older channel of 60 and a
    // newer one of 50, the total of 110 removes the older and leaves 50. The channel just written
    // can go too if it is the oldest left.
    while (c.total_bytes > c.total_cap && !c.order.empty()) {
      auto oldest = c.order.begin();
      auto victim = c.entries.find(oldest->second);
      if (victim == c.entries.end()) break;
      const uint64_t origin = victim->second.origin_hash;
      c.total_bytes = c.total_bytes > victim->second.bytes ? c.total_bytes - victim->second.bytes : 0;
      // The chain is withdrawn only with the last cached channel of its
      // origin: the node still holds it while another channel does.
      bool last = false;
      if (origin != 0) {
        auto o = c.origins.find(origin);
        if (o != c.origins.end() && --o->second == 0) {
          c.origins.erase(o);
          last = true;
        }
      }
      // Copies the channel name before the order node that owns it is erased.
      evicted.push_back(Evicted{oldest->second, origin, last});
      c.entries.erase(victim);
      c.order.erase(oldest);
    }
    // Stays 0 if the loop above evicted this very channel.
    if (auto it = c.entries.find(channel); it != c.entries.end()) resident_bytes = it->second.bytes;
  }
  self->metrics_.channel_stats(channel)->bytes_resident.store(resident_bytes, std::memory_order_relaxed);

  // Blob references in the payload.
  auto decoded = blob::BlobRef::decode(payload.span());
  if (decoded && decoded->has_value()) {
    const blob::BlobRef& ref = **decoded;
    const BlobPullVerdict v = blob_pull_verdict(local->set.tags(), publisher->tags());
    if (v == BlobPullVerdict::Admit) {
      counters.add(Counter::BlobPullsAdmitted);
      self->spawn_blob_prefetch(ref);
    } else {
      // The verdict code is an offset from the first rejection counter: code 2 lands in slot 9 + 2
      // = 11.
      counters.add_index(size_t(Counter::BlobPullsRejectedFirst) + size_t(v));
    }
    // References are recorded even when the pull was refused. This comes before
    // release_channel_blobs, so a channel evicted by its own event has its new references released
    // as well.
    self->record_blob_references(channel, ref);
  }

  // A chain of origin 0 names nobody: it is never announced or withdrawn.
  if (admitted && origin_hash != 0 && self->chains_) co_await self->chains_->announce_chain(origin_hash, 0);

  if (!evicted.empty()) {
    if (auto gravity = self->gravity()) {
      std::lock_guard lock(gravity->mu);
      for (const auto& e : evicted)
        if (e.origin != 0) gravity->heat.erase(e.origin);
    }
    self->release_channel_blobs(evicted);
    // The cache mutex is no longer held here, so suspending on each withdrawal does not block
    // other tasks. The chain is withdrawn only for entries marked as the last of their origin.
    for (const auto& e : evicted) {
      auto st = self->metrics_.channel_stats(e.channel);
      st->evictions.fetch_add(1, std::memory_order_relaxed);
      st->bytes_resident.store(0, std::memory_order_relaxed);
      if (e.origin != 0 && e.last_of_origin && self->chains_) co_await self->chains_->withdraw_chain(e.origin);
    }
  }
}

void GreedyRuntime::spawn_blob_prefetch(const blob::BlobRef& ref) {
  std::shared_ptr<blob::BlobAdapter> adapter;
  {
    std::shared_lock lock(blob_mu_);
    // Copies the pointer under the lock, so a later attach can replace the adapter without
    // disturbing a prefetch already started.
    adapter = blob_adapter_;
  }
  if (!adapter) return;
  // Each admitted reference would otherwise start a task of its own, and a
  // publisher could pile up any number of them.
  uint64_t n = prefetches_.load();
  // The slot is reserved by the exchange itself, so racing tasks cannot push the count past the
  // limit: at 31 one of them gets to 32, and the others reload and are dropped.
  do {
    if (n >= kMaxPrefetchesInFlight) {
      metrics_.counters().prefetches_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } while (!prefetches_.compare_exchange_weak(n, n + 1));
  Runtime* rt = Runtime::current();
  if (rt == nullptr) rt = fallback_runtime_;
  if (rt == nullptr) {
    prefetches_.fetch_sub(1);
    metrics_.counters().prefetches_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. Captures would die with the temporary lambda while the task was still
  // running.
  spawn(*rt, [](std::shared_ptr<GreedyRuntime> self, std::shared_ptr<blob::BlobAdapter> adapter,
                blob::BlobRef ref) -> asio::awaitable<void> {
    auto r = co_await adapter->prefetch(ref);
    self->metrics_.counters().add(r ? Counter::BlobPrefetchesOk : Counter::BlobPrefetchesErr);
    self->prefetches_.fetch_sub(1);
  }(shared_from_this(), std::move(adapter), ref));
}

void GreedyRuntime::record_blob_references(const std::string& channel, const blob::BlobRef& ref) {
  std::shared_ptr<BlobReferenceRegistry> registry;
  {
    std::shared_lock lock(blob_mu_);
    registry = blob_registry_;
  }
  if (!registry) return;
  const auto hashes = blob_hashes(ref);
  const uint64_t now = clock()->wall_ms();
  std::lock_guard lock(channel_sets_mu_);
  ChannelBlobSet& set = channel_sets_[channel];
  for (const auto& h : hashes) {
    // A hash already in the channel's set is neither acquired again nor moved to the back, so the
    // registry holds one reference per channel and hash.
    if (!set.members.insert(h).second) continue;
    set.order.push_back(h);
    registry->acquire(h, now);
    // Past the limit the oldest hash leaves both the queue and the set and its reference is
    // released. Both must change together, or a later duplicate check would give the wrong answer.
    while (set.order.size() > kChannelBlobSetLimit) {
      const BlobHash old = set.order.front();
      set.order.pop_front();
      set.members.erase(old);
      registry->release(old, now);
    }
  }
}

void GreedyRuntime::release_channel_blobs(const std::vector<Evicted>& evicted) {
  std::shared_ptr<BlobReferenceRegistry> registry;
  {
    std::shared_lock lock(blob_mu_);
    registry = blob_registry_;
  }
  if (!registry) return;
  const uint64_t now = clock()->wall_ms();
  std::lock_guard lock(channel_sets_mu_);
  for (const auto& e : evicted) {
    auto it = channel_sets_.find(e.channel);
    if (it == channel_sets_.end()) continue;
    // Releases each hash the channel still holds, matching the single acquire made when it was
    // recorded; hashes pushed out earlier by the limit have already left this queue.
    for (const auto& h : it->second.order) registry->release(h, now);
    channel_sets_.erase(it);
  }
}

void GreedyRuntime::attach_blob_adapter(std::shared_ptr<blob::BlobAdapter> adapter) {
  std::unique_lock lock(blob_mu_);
  blob_adapter_ = std::move(adapter);
}

void GreedyRuntime::attach_blob_registry(std::shared_ptr<BlobReferenceRegistry> registry) {
  std::unique_lock lock(blob_mu_);
  blob_registry_ = std::move(registry);
}

std::shared_ptr<BlobReferenceRegistry> GreedyRuntime::blob_registry() const {
  std::shared_lock lock(blob_mu_);
  return blob_registry_;
}

uint64_t GreedyRuntime::cached_channel_count() const {
  std::lock_guard lock(cache_mu_);
  return cache_.entries.size();
}

std::vector<std::string> GreedyRuntime::cached_channels() const {
  std::lock_guard lock(cache_mu_);
  std::vector<std::string> out;
  // The map is keyed by admission stamp, so walking it yields the next channel to be evicted
  // first.
  for (const auto& [stamp, name] : cache_.order) out.push_back(name);
  return out;
}

uint64_t GreedyRuntime::total_bytes() const {
  std::lock_guard lock(cache_mu_);
  return cache_.total_bytes;
}

std::string GreedyRuntime::prometheus_text() const { return greedy::prometheus_text(metrics_.collect()); }

}  // namespace orv::greedy
