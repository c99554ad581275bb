#include "mesh/discovery/announce.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "behavior/capability_view.h"
#include "common/async.h"
#include "common/async_cancel.h"
#include "common/clock.h"
#include "common/hash.h"
#include "mesh/org/org_routing_host.h"
#include "mesh/org/owner_floors.h"
#include "mesh/session/peer_send.h"
#include "mesh/sensing/sensing_node.h"
#include "org/installed_state.h"
#include "org/owner_binding.h"
#include "wire/cached_clock.h"
#include "wire/packet_header.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {
namespace {

using behavior::CapabilityAnnouncement;
using behavior::CapabilitySet;

constexpr int kAttempts = 4;
constexpr uint8_t kRelayHopLimit = 15;
constexpr size_t kMaxAllowList = 64;
constexpr size_t kHeatBlobBudget = 256;
constexpr auto kLockPark = std::chrono::milliseconds(50);
constexpr std::string_view kReservedMetadata[] = {"owner", "intent", "priority", "colocate-with",
                                                  "colocate-with-strict"};

uint64_t monotonic_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

uint64_t wall_ns() { return Clock::system()->wall_ns(); }

std::string short_duration(Duration d) {
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  if (ns % 1'000 == 0) return std::to_string(ns / 1'000) + "µs";
  return std::to_string(ns) + "ns";
}

// Heat tags survive only when they name a causal tag of the same set, and
// blob heat only up to a fixed budget.
void prune_heat_tags(CapabilitySet& set) {
  std::vector<std::string> causal;
  for (const auto& tag : set.tags()) {
    const std::string_view text = tag.render();
    if (!text.starts_with("causal:")) continue;
    std::string_view v = text.substr(7);
    causal.emplace_back(v.substr(0, std::min(v.find_first_of(":["), v.size())));
  }
  size_t budget = kHeatBlobBudget;
  std::vector<behavior::Tag> drop;
  for (const auto& tag : set.tags()) {
    const std::string_view text = tag.render();
    if (!text.starts_with("heat:")) continue;
    std::string_view v = text.substr(5);
    if (v.size() >= 5 && v.starts_with("blob:")) {
      if (budget > 0) {
        --budget;
      } else {
        drop.push_back(tag);
      }
      continue;
    }
    const std::string_view name = v.substr(0, std::min(v.find('='), v.size()));
    if (std::find(causal.begin(), causal.end(), name) == causal.end()) drop.push_back(tag);
  }
  if (drop.empty()) return;
  CapabilitySet kept;
  for (const auto& tag : set.tags()) {
    if (std::find(drop.begin(), drop.end(), tag) == drop.end()) kept.insert(tag);
  }
  kept.metadata() = std::move(set.metadata());
  set = std::move(kept);
}

// The longest form the announcement takes on the wire: the copy a relay
// sends at the hop limit, which writes the hop count the origin's copy leaves
// out. A set that fits a packet only without it reaches the direct peers and
// is lost at their relays, so no node past them ever finds it.
size_t wire_size(CapabilityAnnouncement a) {
  a.hop_count = kRelayHopLimit;
  return a.serialize().size();
}

std::optional<org::OrgCert> owner_cert_of(const CapabilityAnnouncement& a) {
  if (!a.owner_cert) return std::nullopt;
  auto cert = org::OrgCert::decode(*a.owner_cert);
  if (!cert) return std::nullopt;
  return *cert;
}

// What the stored announcement's currency depends on besides the service
// registry: the revocation store and its generation, the installed
// authority, and the authority epoch. A node without a store is fine; a
// store that can no longer move, or an exhausted epoch, matches nothing.
struct AnnouncementFingerprint {
  enum class Store : uint8_t { None, Present, Exhausted };
  Store store = Store::None;
  const void* view = nullptr;
  uint64_t generation = 0;
  const void* authority = nullptr;
  uint64_t epoch = 0;

  static AnnouncementFingerprint take(const org::OrgAuthoritySlots& slots) {
    AnnouncementFingerprint f;
    if (auto view = slots.revocation_view.load()) {
      const auto snapshot = view->core->read();
      f.store = snapshot.poisoned ? Store::Exhausted : Store::Present;
      f.view = view.get();
      f.generation = snapshot.floors_version;
    }
    f.authority = slots.owner_state.load().get();
    f.epoch = slots.change_counter.load(std::memory_order_acquire);
    return f;
  }
  bool matches(const AnnouncementFingerprint& later) const {
    if (store == Store::Exhausted || later.store == Store::Exhausted || epoch == UINT64_MAX) return false;
    if (epoch != later.epoch || store != later.store || authority != later.authority) return false;
    return store == Store::None || (view == later.view && generation == later.generation);
  }
};

constexpr int kCurrentAttempts = 16;

// The node's own entry lists every service it serves, protected ones too:
// the org path looks there for a protected service's tag, while the
// announcement sent leaves protected services out.
CapabilityAnnouncement own_entry_of(const MeshNode& node, const CapabilityAnnouncement& sent, bool sign) {
  CapabilityAnnouncement own = sent;
  bool protected_services = false;
  for (const auto& [name, audience] : node.rpc().services().services()) {
    if (audience == 0) continue;
    own.capabilities.insert_parsed("orvrpc:" + name);
    protected_services = true;
  }
  if (!protected_services) return own;
  own.timestamp_ns = wall_ns();
  if (sign) own.sign(node.identity());
  return own;
}

}  // namespace

std::string announce_lock_timeout_text(Duration deadline) {
  return "announce: the announce lock was not obtainable within " + short_duration(deadline) +
         "; refusing rather than blocking an exported call indefinitely";
}

std::optional<behavior::OwnerCertBytes> current_owner_cert(const org::OrgAuthoritySlots& slots, uint64_t now_secs) {
  auto owner = slots.owner_state.load();
  if (!owner) return std::nullopt;
  auto cert = org::verify_owner_cert(slots, *owner, now_secs);
  if (!cert) return std::nullopt;
  return cert->encode();
}

// ---- BroadcastThrottle ----

BroadcastThrottle::Decision BroadcastThrottle::decide(uint64_t now_ns, uint64_t generation, bool force,
                                                      uint64_t interval_ns) {
  Decision d;
  std::lock_guard lock(mu_);
  const uint64_t elapsed = last_broadcast_ && now_ns > *last_broadcast_ ? now_ns - *last_broadcast_ : 0;
  if (!last_broadcast_ || generation > highest_broadcast_generation_ || force || elapsed >= interval_ns) {
    d.now = true;
    d.previous_last = last_broadcast_;
    last_broadcast_ = now_ns;
    d.count = ++broadcast_count_;
    return d;
  }
  if (pending_) return d;
  pending_ = true;
  d.token = ++schedule_token_;
  d.delay_ns = interval_ns - elapsed;
  return d;
}

bool BroadcastThrottle::begin_delayed(uint64_t token, uint64_t now_ns, std::optional<uint64_t>& previous_last,
                                      uint64_t& count) {
  std::lock_guard lock(mu_);
  if (!pending_ || schedule_token_ != token) return false;
  pending_ = false;
  previous_last = last_broadcast_;
  last_broadcast_ = now_ns;
  count = ++broadcast_count_;
  return true;
}

void BroadcastThrottle::restore(std::optional<uint64_t> previous_last, uint64_t count) {
  std::lock_guard lock(mu_);
  if (broadcast_count_ == count) last_broadcast_ = previous_last;
}

void BroadcastThrottle::sent(uint64_t generation) {
  std::lock_guard lock(mu_);
  highest_broadcast_generation_ = std::max(highest_broadcast_generation_, generation);
}

void BroadcastThrottle::reset() {
  std::lock_guard lock(mu_);
  last_broadcast_.reset();
  pending_ = false;
  ++broadcast_count_;
}

void BroadcastThrottle::clear_pending() {
  std::lock_guard lock(mu_);
  pending_ = false;
}

bool BroadcastThrottle::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

namespace {

// Adds a key not yet held to a capped table whose slots are (value, place
// in `order`): last in the order, the first evicted and counted when the
// table is full; with no room at all nothing is kept.
template <class Map, class Key, class Value>
void insert_capped(Map& entries, std::list<Key>& order, size_t capacity, std::atomic<uint64_t>& evictions,
                   const Key& key, Value value) {
  if (capacity == 0) return;
  if (entries.size() >= capacity) {
    entries.erase(order.front());
    order.pop_front();
    evictions.fetch_add(1, std::memory_order_relaxed);
  }
  order.push_back(key);
  entries.emplace(key, typename Map::mapped_type{std::move(value), std::prev(order.end())});
}

}  // namespace

// ---- RelayedAnnouncementStore ----

void RelayedAnnouncementStore::offer(uint64_t node_id, Entry entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(node_id);
  if (it != entries_.end()) {
    if (it->second.entry.version < entry.version) it->second.entry = std::move(entry);
    order_.splice(order_.end(), order_, it->second.order);
    return;
  }
  insert_capped(entries_, order_, capacity_, evictions_, node_id, std::move(entry));
}

std::optional<RelayedCopy> RelayedAnnouncementStore::get(uint64_t node_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(node_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

std::vector<std::string> RelayedAnnouncementStore::due(uint64_t except, uint64_t now_ns) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, slot] : entries_) {
    if (id == except) continue;
    const uint64_t age = now_ns > slot.entry.timestamp_ns ? (now_ns - slot.entry.timestamp_ns) / 1'000'000'000 : 0;
    if (age < slot.entry.ttl_secs) out.push_back(slot.entry.json);
  }
  return out;
}

void RelayedAnnouncementStore::forget(uint64_t node_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(node_id);
  if (it == entries_.end()) return;
  order_.erase(it->second.order);
  entries_.erase(it);
}

size_t RelayedAnnouncementStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- AnnouncementSeenCache ----

size_t AnnouncementSeenCache::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<uint64_t>()(k.node_id * 0x9E3779B97F4A7C15ull ^ k.version ^ (k.direct ? 1 : 0));
}

bool AnnouncementSeenCache::contains(uint64_t node_id, uint64_t version, bool direct) const {
  std::lock_guard lock(mu_);
  return entries_.contains(Key{node_id, version, direct});
}

void AnnouncementSeenCache::insert(uint64_t node_id, uint64_t version, bool direct, uint64_t now_ns) {
  const Key key{node_id, version, direct};
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.at_ns = now_ns;
    order_.splice(order_.end(), order_, it->second.order);
    return;
  }
  insert_capped(entries_, order_, capacity_, evictions_, key, now_ns);
}

size_t AnnouncementSeenCache::sweep(uint64_t cutoff_ns) {
  std::lock_guard lock(mu_);
  size_t removed = 0;
  // Oldest first: stop at the first entry young enough to stay.
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (it->second.at_ns >= cutoff_ns) break;
    entries_.erase(it);
    order_.pop_front();
    ++removed;
  }
  return removed;
}

void AnnouncementSeenCache::forget(uint64_t node_id) {
  std::lock_guard lock(mu_);
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->node_id == node_id) {
      entries_.erase(*it);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t AnnouncementSeenCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- AnnouncementService ----

AnnouncementService::AnnouncementService(std::weak_ptr<MeshNode> node, AnnounceSettings settings)
    : node_(std::move(node)),
      settings_(settings),
      relayed_(settings.relayed_capacity),
      seen_(settings.seen_capacity) {
  if (settings_.max_json == 0) settings_.max_json = wire::kMaxChunkLen;
  // Every node keeps the highest version it holds of each peer and refuses
  // the rest. Counted from 0 in each process, a restarted node's
  // announcements would be refused as old wherever its last ones are still
  // held (by every node past its direct peers, until their lifetime runs
  // out), and its new capabilities found nowhere. Counted on from the wall
  // clock in microseconds, a later process starts above anything an
  // earlier one announced.
  version_.store(unix_now_ns() / 1000, std::memory_order_relaxed);
}

asio::awaitable<std::optional<SemaphorePermit>> AnnouncementService::take_announce_lock() {
  // Parks between tries instead of queueing: a stuck holder costs waiters
  // nothing but their own deadline, and no thread is blocked meanwhile.
  const uint64_t deadline = monotonic_ns() + to_ns(settings_.lock_deadline);
  bool waited = false;
  for (;;) {
    if (auto permit = announce_lock_.try_acquire()) co_return std::move(*permit);
    const uint64_t now = monotonic_ns();
    if (now >= deadline) co_return std::nullopt;
    if (!std::exchange(waited, true)) counters_.lock_waits.fetch_add(1, std::memory_order_relaxed);
    co_await sleep_for(std::min<std::chrono::nanoseconds>(kLockPark, std::chrono::nanoseconds(deadline - now)));
  }
}

asio::awaitable<MeshResult<AnnounceOutcome>> AnnouncementService::announce_with_retry(AnnounceRequest request) {
  MeshResult<AnnounceOutcome> last = AnnounceOutcome::Stale;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    AnnounceRequest run{request.ttl, std::nullopt, request.callback, request.sign, attempt == 0 ? request.force : true};
    if (attempt == 0) run.capabilities = std::move(request.capabilities);
    last = co_await announce(std::move(run));
    if (!last || *last != AnnounceOutcome::Stale) co_return last;
  }
  co_return last;
}

asio::awaitable<MeshResult<AnnounceOutcome>> AnnouncementService::announce_capabilities(CapabilitySet set) {
  AnnounceRequest r;
  r.capabilities = std::move(set);
  co_return co_await announce_with_retry(std::move(r));
}

CapabilitySet AnnouncementService::local_capability_set() const {
  std::shared_lock lock(local_mu_);
  return local_set_.value_or(CapabilitySet{});
}

CapabilityAnnouncement AnnouncementService::compose(MeshNode& node, CapabilitySet set, uint64_t ttl_secs,
                                                   uint64_t cert_secs, uint64_t version, bool sign) {
  add_published_tools(set, *published_tools_.snapshot());
  merge_extra_capabilities(set);
  add_service_tags(set, node.rpc().services());
  if (node.config().stream_ack_ranges) set.insert_parsed("orv.reliable.stream_ack_ranges@1");

  // NAT class and reflex address as the node knows them now.
  const auto nat = node.traversal().nat_pair();
  static constexpr std::string_view kNat[] = {"nat:unknown", "nat:open", "nat:cone", "nat:symmetric"};
  {
    const auto is_nat = [](const behavior::Tag& t) { return t.render().starts_with("nat:"); };
    if (std::any_of(set.tags().begin(), set.tags().end(), is_nat)) erase_tags_if(set, is_nat);
    set.insert_parsed(std::string(kNat[nat.first < 4 ? nat.first : 0]));
  }

  CapabilityAnnouncement a;
  a.node_id = node.node_id();
  a.entity_id = node.identity().entity_id();
  a.timestamp_ns = wall_ns();
  a.ttl_secs = ttl_secs > UINT32_MAX ? UINT32_MAX : uint32_t(ttl_secs);
  a.capabilities = std::move(set);
  a.reflex_addr = nat.second;
  if (node.config().announce_noise_pubkey) a.noise_pubkey = node.static_public_key();
  // While emission is on, the node's owner certificate rides along when it
  // passes the checks its receivers make (validity, floors).
  a.owner_cert = current_owner_cert(node.org().org_slots(), cert_secs);
  a.version = version;
  if (sign) a.sign(node.identity());
  return a;
}

std::optional<std::string> AnnouncementService::too_large_now() {
  auto node = node_.lock();
  if (!node) return std::nullopt;
  std::unique_lock own_entry(own_entry_mu_);
  const size_t size =
      wire_size(compose(*node, local_capability_set(), 300, wall_ns() / 1'000'000'000, version_.load() + 1, true));
  if (size <= settings_.max_json) return std::nullopt;
  return std::to_string(size) + " bytes of JSON, more than the " + std::to_string(settings_.max_json) +
         " bytes one packet carries";
}

asio::awaitable<MeshResult<AnnounceOutcome>> AnnouncementService::announce(AnnounceRequest request) {
  using R = MeshResult<AnnounceOutcome>;
  auto node = node_.lock();
  if (!node) co_return R(fail(AdapterError::connection("announce: the node is gone")));
  auto lock = co_await take_announce_lock();
  if (!lock) co_return R(fail(AdapterError::connection(announce_lock_timeout_text(settings_.lock_deadline))));

  CapabilitySet set;
  // The set stored before this run, put back if the run refuses the set it
  // was given: kept, a refused set would refuse every later announcement
  // (liveness, services served, the periodic one) and peers would let the
  // node lapse while it lives.
  std::optional<std::optional<CapabilitySet>> replaced;
  if (request.capabilities) {
    std::unique_lock w(local_mu_);
    replaced.emplace(std::exchange(local_set_, *request.capabilities));
    set = std::move(*request.capabilities);
  } else {
    set = local_capability_set();
  }
  // From reading the served services to writing the own entry, one run at
  // a time with the served-service rebuild: the entry with the higher
  // version then always has the later view of the services.
  std::unique_lock own_entry(own_entry_mu_);
  const uint64_t generation = node->rpc().services().generation();
  // One second for the certificate check and the companions' expiry: a
  // companion is built exactly when the certificate carried passed.
  const uint64_t cert_secs = wall_ns() / 1'000'000'000;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(request.ttl).count();
  const uint64_t ttl_whole_secs = secs < 0 ? 0 : uint64_t(secs);
  CapabilityAnnouncement a = compose(*node, std::move(set), ttl_whole_secs, cert_secs,
                                     version_.fetch_add(1, std::memory_order_acq_rel) + 1, request.sign);
  // Refused here rather than sent: no peer could take it, and they keep the
  // previous version.
  if (const size_t size = wire_size(a); size > settings_.max_json) {
    counters_.too_large.fetch_add(1, std::memory_order_relaxed);
    if (replaced) {
      std::unique_lock w(local_mu_);
      local_set_ = std::move(*replaced);
    }
    co_return R(fail(AdapterError::connection("announce: the announcement is " + std::to_string(size) +
                                              " bytes of JSON, more than the " + std::to_string(settings_.max_json) +
                                              " bytes one packet carries; nothing was sent")));
  }

  // The source builds none without a certificate that passes at
  // `cert_secs`, the check the announcement's own certificate passed.
  AnnounceCompanions companions;
  {
    CompanionSource source;
    {
      std::lock_guard g(companion_mu_);
      source = companion_source_;
    }
    if (source) companions = source(a.version, cert_secs, ttl_whole_secs);
  }
  self_index(own_entry_of(*node, a, request.sign));
  own_entry.unlock();
  current_.store(std::make_shared<const Slot>(Slot{std::move(a), std::move(companions.frames), generation,
                                                    std::move(companions.authority), std::move(companions.grants)}));
  const uint64_t interval = to_ns(node->config().announce_min_interval);
  // A registry generation newer than every broadcast one (a service left or
  // narrowed its audience) goes out at once.
  auto decision = throttle_.decide(monotonic_ns(), generation, request.force, interval);
  if (decision.token) spawn_delayed_broadcast(decision.delay_ns, *decision.token);
  lock->release();

  if (!decision.now) {
    counters_.deferred.fetch_add(1, std::memory_order_relaxed);
    co_return AnnounceOutcome::Deferred;
  }
  auto current = current_announcement(request.callback);
  if (!current) {
    throttle_.restore(decision.previous_last, decision.count);
    co_return AnnounceOutcome::Stale;
  }
  counters_.broadcasts.fetch_add(1, std::memory_order_relaxed);
  const uint64_t g = current->registry_generation;
  co_await push_to_all(node, std::move(*current));
  throttle_.sent(g);
  co_return AnnounceOutcome::Broadcast;
}

void AnnouncementService::set_companion_source(CompanionSource source) {
  std::lock_guard g(companion_mu_);
  companion_source_ = std::move(source);
}

void AnnouncementService::set_extra_capability_source(ExtraCapabilitySource source) {
  std::lock_guard g(companion_mu_);
  extra_source_ = std::move(source);
}

void AnnouncementService::merge_extra_capabilities(CapabilitySet& set) {
  ExtraCapabilitySource source;
  {
    std::lock_guard g(companion_mu_);
    source = extra_source_;
  }
  if (!source) return;
  CapabilitySet extra = source();
  for (const auto& t : extra.tags()) set.insert(t);
  for (auto& [k, v] : extra.metadata()) set.metadata().insert_or_assign(k, std::move(v));
}

void AnnouncementService::self_index(const CapabilityAnnouncement& a) {
  auto node = node_.lock();
  if (!node) return;
  const auto floors = installed_floors(node->org().org_slots());
  auto owner = org::check_owner_binding(a.node_id, a.entity_id, owner_cert_of(a), a.has_signature, floors.get(),
                                        wall_ns() / 1'000'000'000);
  behavior::Fold fold = node->islands().folds().capability;
  (void)fold.apply(behavior::capability_entry_from_announcement(a, owner, wall_ns()));
}

std::optional<CurrentAnnouncement> AnnouncementService::current_announcement(const std::function<void()>* callback) {
  auto node = node_.lock();
  if (!node) return std::nullopt;
  const auto& slots = node->org().org_slots();
  // One second for every attempt: the certificate the entry is held to does
  // not move while the attempts run.
  const uint64_t now_secs = wall_ns() / 1'000'000'000;
  for (int attempt = 0; attempt < kCurrentAttempts; ++attempt) {
    auto slot = current_.load();
    if (!slot) return std::nullopt;
    // Built before a service left (or narrowed its audience): it would still
    // advertise that service.
    if (slot->registry_generation != node->rpc().services().generation()) return std::nullopt;
    const auto before = AnnouncementFingerprint::take(slots);
    const auto cert = current_owner_cert(slots, now_secs);
    if (cert != slot->announcement.owner_cert) {
      // Refreshed under the announce lock, waited for as an announce run
      // waits (no run holds it across a wait, so the holder is on another
      // thread); one not obtained spends this attempt.
      auto permit = announce_lock_.try_acquire();
      const uint64_t deadline = monotonic_ns() + to_ns(settings_.lock_deadline);
      while (!permit) {
        const uint64_t now = monotonic_ns();
        if (now >= deadline) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(kLockPark, std::chrono::nanoseconds(deadline - now)));
        permit = announce_lock_.try_acquire();
      }
      if (!permit) continue;
      auto again = current_.load();
      if (again && again->announcement.owner_cert != cert) refresh_slot(*node, *again, cert);
      continue;
    }
    CurrentAnnouncement out{slot->announcement.serialize(), {}, slot->registry_generation};
    if (callback && *callback) (*callback)();
    const bool same_generation = node->rpc().services().generation() == slot->registry_generation;
    const bool same_authority = !slot->authority || slot->authority.get() == slots.owner_state.load().get();
    bool same_grants = true;
    if (slot->grants) {
      auto routing = node->org().org_routing();
      same_grants = routing && routing->grant_audiences().get() == slot->grants.get();
    }
    if (!same_generation || !same_authority || !same_grants) return std::nullopt;
    if (!before.matches(AnnouncementFingerprint::take(slots))) continue;
    out.companions = slot->companions;
    return out;
  }
  return std::nullopt;
}

void AnnouncementService::refresh_slot(MeshNode& node, const Slot& slot,
                                       const std::optional<behavior::OwnerCertBytes>& cert) {
  CapabilityAnnouncement a = slot.announcement;
  a.owner_cert = cert;
  a.version = version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  a.timestamp_ns = wall_ns();
  if (a.has_signature) a.sign(node.identity());
  {
    std::lock_guard own_entry(own_entry_mu_);
    self_index(a);
  }
  current_.store(std::make_shared<const Slot>(Slot{std::move(a), {}, slot.registry_generation,
                                                    nullptr, nullptr}));
}

std::optional<OwnAnnouncement> AnnouncementService::current(uint64_t) {
  auto c = current_announcement(nullptr);
  if (!c) return std::nullopt;
  return OwnAnnouncement{std::move(c->json), std::move(c->companions)};
}

asio::awaitable<void> AnnouncementService::send_announcement(std::shared_ptr<MeshNode> node, uint64_t peer,
                                                             uint16_t subprotocol, wire::SharedBytes payload) {
  // Best effort: a failed send to one peer is not retried and stops nothing.
  (void)co_await node->sessions().send_to_peer(peer, subprotocol, std::move(payload));
}

asio::awaitable<void> push_announcement(std::shared_ptr<MeshNode> node, uint64_t peer, wire::SharedBytes json,
                                        const std::vector<std::vector<uint8_t>>& companions) {
  co_await AnnouncementService::send_announcement(node, peer, kAnnouncement, std::move(json));
  for (const auto& companion : companions) {
    std::vector<uint8_t> body(2 + companion.size());
    body[0] = 1;  // the 16-bit value 1, little-endian
    std::copy(companion.begin(), companion.end(), body.begin() + 2);
    co_await AnnouncementService::send_announcement(node, peer, kOrgAnnouncement,
                                                    wire::SharedBytes::copy_of(std::span<const uint8_t>(body)));
  }
}

asio::awaitable<void> AnnouncementService::push_to_all(std::shared_ptr<MeshNode> node, CurrentAnnouncement current) {
  const auto json = wire::SharedBytes::copy_of(current.json);
  for (uint64_t peer : node->sessions().peer_ids()) co_await push_announcement(node, peer, json, current.companions);
}

void AnnouncementService::spawn_delayed_broadcast(uint64_t delay_ns, uint64_t token) {
  auto node = node_.lock();
  if (!node || node->is_shut_down()) {
    throttle_.clear_pending();
    return;
  }
  spawn(delayed_broadcast(weak_from_this(), delay_ns, token, node->shutdown_token()));
}

asio::awaitable<void> AnnouncementService::delayed_broadcast(std::weak_ptr<AnnouncementService> weak,
                                                             uint64_t delay_ns, uint64_t token,
                                                             CancellationToken stop) {
  // Holds no reference to the node while it waits; shutdown wakes it.
  if (!co_await with_cancel(std::move(stop), sleep_for(std::chrono::nanoseconds(delay_ns)))) co_return;
  auto self = weak.lock();
  auto node = self ? self->node_.lock() : nullptr;
  if (!node || node->is_shut_down()) co_return;
  std::optional<uint64_t> previous;
  uint64_t count = 0;
  if (!self->throttle_.begin_delayed(token, monotonic_ns(), previous, count)) co_return;
  auto current = self->current_announcement(nullptr);
  if (!current) {
    self->throttle_.restore(previous, count);
    AnnounceRequest r;
    r.force = true;
    (void)co_await self->announce_with_retry(std::move(r));
    co_return;
  }
  self->counters_.broadcasts.fetch_add(1, std::memory_order_relaxed);
  const uint64_t g = current->registry_generation;
  co_await push_to_all(node, std::move(*current));
  self->throttle_.sent(g);
}

Duration AnnouncementService::reannounce_ttl(Duration interval, Duration min_interval) {
  return std::max<Duration>(saturating_mul(std::max(interval, min_interval), 2), std::chrono::seconds(1));
}

asio::awaitable<void> AnnouncementService::reannounce_loop(std::weak_ptr<MeshNode> weak, Duration period,
                                                           Duration ttl, std::shared_ptr<std::atomic<bool>> flag,
                                                           CancellationToken stop) {
  if (is_never(period)) {
    co_await cancelled(stop);
    co_return;
  }
  period = loop_period(period);
  using Steady = std::chrono::steady_clock;
  auto due = Steady::now();
  for (;;) {
    if (flag->load(std::memory_order_acquire)) co_return;
    // A due time past the clock's range never comes.
    if (period > Steady::time_point::max() - due) {
      co_await cancelled(stop);
      co_return;
    }
    due += period;
    if (!co_await with_cancel(stop, sleep_for(std::max<Duration>(due - Steady::now(), Duration(0))))) co_return;
    auto node = weak.lock();
    if (!node) co_return;
    co_await reannounce_pass(std::move(node), ttl);
  }
}

asio::awaitable<void> AnnouncementService::reannounce_pass(std::shared_ptr<MeshNode> node, Duration ttl) {
  auto& self = node->discovery().announcements();
  // Held through the sweep: the comparison stays about this announcement
  // even if an explicit announce replaces it meanwhile.
  const auto last = self.last_announcement();
  if (needs_reclassification(node->traversal().reflex_override_active(), last.get(), node->traversal().reflex_addr()))
    co_await node->traversal().reclassify_nat();
  // A failed refresh is tried again on the next tick.
  (void)co_await self.rebroadcast_announcement(ttl);
}

bool AnnouncementService::needs_reclassification(bool override_active, const CapabilityAnnouncement* last,
                                                 const std::optional<SocketAddr>& current) {
  if (override_active || !last || !current) return false;
  return last->reflex_addr != current;
}

std::shared_ptr<const CapabilityAnnouncement> AnnouncementService::last_announcement() const {
  auto slot = current_.load();
  if (!slot) return nullptr;
  return {slot, &slot->announcement};
}

// ---- receive side ----

void AnnouncementService::on_packet(uint64_t peer, const wire::PacketHeader&,
                                    const std::vector<wire::SharedBytes>& events) {
  for (const auto& e : events) {
    const auto bytes = e.span();
    receive_one(peer, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
}

bool AnnouncementService::receive_one(uint64_t sender, std::string_view json) {
  auto node = node_.lock();
  if (!node) return false;
  auto refuse = [&] {
    counters_.refused.fetch_add(1, std::memory_order_relaxed);
    return false;
  };
  auto parsed = CapabilityAnnouncement::parse(json);
  if (!parsed) return refuse();
  CapabilityAnnouncement& a = *parsed;
  if (a.allowed_nodes.size() > kMaxAllowList || a.allowed_subnets.size() > kMaxAllowList ||
      a.allowed_groups.size() > kMaxAllowList) {
    return refuse();
  }
  const bool direct = a.hop_count == 0;
  if (direct && a.node_id != sender) return refuse();
  if (a.node_id == node->node_id()) return refuse();
  // A direct and a relayed copy are different keys: a relayed copy seen
  // once is not admitted (nor relayed on) again, whatever its hop count.
  if (seen_.contains(a.node_id, a.version, direct)) return refuse();
  if (!a.has_signature) {
    if (node->config().require_signed_capabilities) return refuse();
  } else if (!a.verify()) {
    return refuse();
  }
  if (identity::derive_node_id(a.entity_id) != a.node_id) return refuse();
  if (!admits_after_withdrawal(a, direct)) return refuse();
  if (a.has_signature && direct) {
    if (bind_peer_entity(sender, a.entity_id) == EntityBinding::BoundToAnother) return refuse();
    // Only a signature binds the tags to the sender: an unsigned copy could
    // place any node in any subnet, and so past a channel's visibility.
    if (const auto& policy = node->config().subnet_policy)
      node->sessions().record_peer_subnet(sender, policy->assign_from_announcement(a.capabilities.tags()));
  }
  seen_.insert(a.node_id, a.version, direct, monotonic_ns());
  const bool is_signed = a.has_signature;
  learn_and_relay(a, sender, is_signed);
  index(std::move(a), sender, is_signed);
  // Counted once indexed, so that a reader of the count finds the entry.
  counters_.admitted.fetch_add(1, std::memory_order_relaxed);
  // The providers of the org's sensed capabilities may have moved.
  if (auto* sensing = node->sensing()) sensing->refresh_org_sensing();
  return true;
}

namespace {
// Withdrawals kept at most; past it the expired go, then all.
constexpr size_t kMaxWithdrawn = 4096;
}  // namespace

std::optional<RelayedCopy> AnnouncementService::withdraw_peer(uint64_t peer) {
  auto held = relayed_.get(peer);
  if (held) {
    const uint64_t now = wall_ns();
    const uint64_t expires = held->timestamp_ns + uint64_t(held->ttl_secs) * 1'000'000'000;
    std::lock_guard lock(withdrawn_mu_);
    if (withdrawn_.size() >= kMaxWithdrawn)
      std::erase_if(withdrawn_, [&](const auto& e) { return e.second.expires_ns <= now; });
    if (withdrawn_.size() >= kMaxWithdrawn) withdrawn_.clear();
    Withdrawn& w = withdrawn_[peer];
    w.timestamp_ns = std::max(w.timestamp_ns, held->timestamp_ns);
    w.expires_ns = std::max(w.expires_ns, expires);
  }
  seen_.forget(peer);
  relayed_.forget(peer);
  return held;
}

void AnnouncementService::give_back_peer(uint64_t peer, std::optional<RelayedCopy> copy) {
  {
    std::lock_guard lock(withdrawn_mu_);
    withdrawn_.erase(peer);
  }
  if (copy) relayed_.offer(peer, std::move(*copy));
}

bool AnnouncementService::admits_after_withdrawal(const behavior::CapabilityAnnouncement& a, bool direct) {
  std::lock_guard lock(withdrawn_mu_);
  auto it = withdrawn_.find(a.node_id);
  if (it == withdrawn_.end()) return true;
  // The node itself over its session, a newer announcement, or a lifetime
  // run out: no copy of what was withdrawn can come back any more.
  if (direct || a.timestamp_ns > it->second.timestamp_ns || wall_ns() >= it->second.expires_ns) {
    withdrawn_.erase(it);
    return true;
  }
  return false;
}

AnnouncementService::EntityBinding AnnouncementService::bind_peer_entity(uint64_t sender,
                                                                         const identity::EntityId& entity) {
  auto node = node_.lock();
  if (!node) return EntityBinding::BoundToAnother;
  auto registration = node->sessions().lock_registration();
  // A peer that proved another entity cannot speak for this one either.
  if (auto proven = node->sessions().peer_entity(sender); proven && *proven != entity.bytes)
    return EntityBinding::BoundToAnother;
  std::lock_guard lock(binding_mu_);
  auto [it, inserted] = bound_entities_.try_emplace(sender, entity);
  if (inserted) return EntityBinding::NewlyBound;
  return it->second == entity ? EntityBinding::AlreadyBound : EntityBinding::BoundToAnother;
}

std::optional<identity::EntityId> AnnouncementService::bound_entity(uint64_t sender) {
  std::lock_guard lock(binding_mu_);
  auto it = bound_entities_.find(sender);
  if (it == bound_entities_.end()) return std::nullopt;
  return it->second;
}

void AnnouncementService::learn_and_relay(const CapabilityAnnouncement& a, uint64_t sender, bool is_signed) {
  auto node = node_.lock();
  if (!node) return;
  if (a.hop_count >= 1) {
    if (auto entry = node->sessions().peer(sender)) {
      const uint16_t metric = uint16_t(a.hop_count) + 2;
      const auto owner = node->sessions().peer_at(entry->path.endpoint);
      if (owner && *owner == sender) {
        node->sessions().routes().learn_route(a.node_id, entry->path.endpoint, metric, sender);
      } else {
        node->sessions().routes().learn_route(a.node_id, entry->path.endpoint, metric);
      }
    }
  }
  if (a.hop_count >= kRelayHopLimit) return;
  CapabilityAnnouncement copy = a;
  copy.hop_count = uint8_t(a.hop_count + 1);
  std::string json = copy.serialize();
  if (is_signed) relayed_.offer(a.node_id, {json, a.version, a.timestamp_ns, a.ttl_secs});
  counters_.relays_spawned.fetch_add(1, std::memory_order_relaxed);
  spawn(relay_task(node_, std::move(json), a.node_id, sender));
}

asio::awaitable<void> AnnouncementService::relay_task(std::weak_ptr<MeshNode> weak, std::string json,
                                                      uint64_t announced, uint64_t sender) {
  auto node = weak.lock();
  if (!node || node->is_shut_down()) co_return;
  // No copy goes back toward the announced node.
  std::optional<PeerEndpoint> toward;
  if (auto hop = node->sessions().routes().best(announced)) toward = hop->next_hop;
  const auto payload = wire::SharedBytes::copy_of(json);
  for (uint64_t peer : node->sessions().peer_ids()) {
    if (peer == sender) continue;
    auto entry = node->sessions().peer(peer);
    if (!entry) continue;
    if (toward && entry->path.endpoint == *toward) continue;
    co_await send_announcement(node, peer, kAnnouncement, payload);
  }
}

void AnnouncementService::index(CapabilityAnnouncement a, uint64_t sender, bool is_signed) {
  auto node = node_.lock();
  if (!node) return;
  // What a remote node may not set for this one; the relayed copy, taken
  // before, still carries it.
  for (std::string_view key : kReservedMetadata) a.capabilities.metadata().erase(std::string(key));
  if (sender != node->node_id()) prune_heat_tags(a.capabilities);
  const uint64_t now = wall_ns();
  const auto floors = installed_floors(node->org().org_slots());
  auto owner = org::check_owner_binding(a.node_id, a.entity_id, owner_cert_of(a), is_signed, floors.get(),
                                        now / 1'000'000'000);
  behavior::Fold fold = node->islands().folds().capability;
  (void)fold.apply(behavior::capability_entry_from_announcement(a, owner, now));
}

// ---- queries ----

std::vector<uint64_t> AnnouncementService::find_nodes(const behavior::CapabilityFilter& filter) const {
  auto node = node_.lock();
  if (!node) return {};
  return behavior::find_nodes(node->islands().folds().capability, filter);
}

std::vector<AnnouncementService::OwnershipRecord> AnnouncementService::ownership_of(uint64_t node_id) const {
  std::vector<OwnershipRecord> out;
  auto node = node_.lock();
  if (!node) return out;
  node->islands().folds().capability.read_publishers([&](const behavior::FoldEntries& entries, const auto& by_publisher) {
    auto keys = by_publisher.find(node_id);
    if (keys == by_publisher.end()) return;
    for (const auto& key : keys->second) {
      auto it = entries.find(key);
      if (it == entries.end()) continue;
      const auto& owner = std::get<behavior::CapabilityEntry>(it->second.payload).owner;
      out.push_back(owner ? OwnershipRecord{owner->subject, owner->org_id, true} : OwnershipRecord{});
    }
  });
  return out;
}

std::vector<uint64_t> AnnouncementService::find_nodes_scoped(const behavior::CapabilityFilter& filter,
                                                             const behavior::ScopeFilter& scope) const {
  return search(filter, &scope, nullptr).candidates;
}

std::optional<uint64_t> AnnouncementService::find_best_node(const behavior::CapabilityRequirement& requirement) const {
  return best_of(search(requirement.filter, nullptr, &requirement), requirement);
}

std::optional<uint64_t> AnnouncementService::find_best_node_scoped(const behavior::CapabilityRequirement& requirement,
                                                                   const behavior::ScopeFilter& scope) const {
  return best_of(search(requirement.filter, &scope, &requirement), requirement);
}

AnnouncementService::Search AnnouncementService::search(const behavior::CapabilityFilter& filter,
                                                        const behavior::ScopeFilter* scope,
                                                        const behavior::CapabilityRequirement* requirement) const {
  Search out;
  auto node = node_.lock();
  if (!node) return out;
  // An entry passes the scope on its own tags. The node is always in its
  // own subnet; another node is when the subnet policy gives the entry's
  // tags the node's subnet (with no policy, none is). Every other scope,
  // "any" included, leaves out the nodes that keep to their subnet.
  const bool same_subnet = scope && scope->kind() == behavior::ScopeFilter::Kind::SameSubnet;
  const auto& policy = node->config().subnet_policy;
  const subnet::SubnetId own = node->effective_subnet();
  const uint64_t self = node->node_id();
  std::function<bool(const behavior::FoldEntry&)> in_scope;
  if (scope) {
    in_scope = [&](const behavior::FoldEntry& entry) {
      const auto& tags = std::get<behavior::CapabilityEntry>(entry.payload).tags;
      if (!same_subnet) return scope->matches(tags);
      if (entry.publisher == self) return true;
      return policy && policy->assign(std::span<const std::string>(tags)) == own;
    };
  }
  const behavior::Fold& fold = node->islands().folds().capability;
  if (!filter.sets_nothing()) fold.count_lookup();
  // Candidates and, for a best-node search, their tag sets come from one
  // state of the fold; the scoring runs after its locks are let go.
  fold.read_indexed_publishers([&](const behavior::FoldEntries& entries, const auto& by_publisher,
                                   const behavior::CapabilityIndex& index) {
    out.candidates = behavior::find_nodes_locked(entries, by_publisher, index, filter, in_scope);
    if (!requirement) return;
    out.views.reserve(out.candidates.size());
    for (uint64_t id : out.candidates) {
      auto keys = by_publisher.find(id);
      if (keys == by_publisher.end()) continue;
      if (auto view = behavior::node_view_locked(entries, keys->second)) out.views.emplace_back(id, std::move(view));
    }
  });
  return out;
}

std::optional<uint64_t> AnnouncementService::best_of(const Search& found,
                                                     const behavior::CapabilityRequirement& requirement) const {
  // No node can score above 1 plus every positive weight (summed in the
  // order score() adds them): the first node that reaches it is the answer.
  float ceiling = 1.0f;
  for (float w : {requirement.prefer_more_memory, requirement.prefer_more_vram, requirement.prefer_faster_inference,
                  requirement.prefer_loaded_models}) {
    if (w > 0) ceiling = w * 1.0f + ceiling;
  }
  // Ids come ascending, so a later equal score never displaces the lowest
  // id. A candidate that fails the full filter scores 0 and is the answer
  // only when none matches; one whose score is not a number never wins
  // unless every score is one.
  const behavior::CapabilityScorer scorer(requirement);
  std::optional<uint64_t> best;
  float best_score = 0;
  for (const auto& [id, view] : found.views) {
    const float s = scorer.score(*view);
    if (std::isnan(s)) continue;
    if (!best || s > best_score) {
      best_score = s;
      best = id;
      if (s >= ceiling) return best;
    }
  }
  if (best) return best;
  if (!found.views.empty()) return found.views.front().first;
  return std::nullopt;
}

}  // namespace orv::mesh
