/*
 * Holds published facts of one kind in a keyed map and decides, by that kind's rule, whether an
 * arriving record is inserted, replaces the held one or is stale. Bytes from a peer pass through
 * FoldRegistry::dispatch to the handler for their kind, which decodes and verifies them and calls
 * Fold::apply. Apply parses first, then takes the state lock and the index lock, and apply_locked
 * makes the change. The entry map, the key sets by publisher and the capability index describe the
 * same entries, so insert_locked and erase_locked change them together. Changed entries end in a
 * revision bump that wakes watchers.
 */
#include "behavior/fold.h"

#include <cmath>
#include <cstdio>

#include "behavior/capability_view.h"
#include "behavior/decimal.h"
#include <algorithm>
#include "identity/entity_keypair.h"

namespace orv::behavior {

std::string_view fold_name(FoldKind kind) {
  switch (kind) {
    case FoldKind::Capability: return "fold:cap:";
    case FoldKind::Resource: return "fold:res:";
    case FoldKind::Island: return "fold:island:";
  }
  return {};
}

namespace {

enum class Decision : uint8_t { Insert, Replace, Stale };

// A capability key contains the publisher, so a node can hold one entry per class and never meets
// another node's. Resource and island keys hold only the island id, so different publishers
// compete for the same entry. std::get throws on another payload type, which is why
// payload_matches has to run first.
EntryKey key_of(FoldKind kind, const FoldEnvelope& p) {
  switch (kind) {
    case FoldKind::Capability: return {std::get<CapabilityEntry>(p.payload).class_id, p.publisher};
    case FoldKind::Resource: return {0, std::get<ReservationRecord>(p.payload).island};
    case FoldKind::Island: return {0, std::get<IslandRecord>(p.payload).id};
  }
  return {};
}

// An equal generation is stale, so a repeated delivery changes nothing: with generation 2 held,
// another 2 is refused and 3 replaces it. No publisher check is needed because the key already
// contains it.
Decision decide_capability(const FoldEntry* e, const FoldEnvelope& n) {
  if (!e) return Decision::Insert;
  return e->generation >= n.generation ? Decision::Stale : Decision::Replace;
}

// A host can describe only itself, and a NaN or infinite load is refused even for a new key. While
// an entry is held, only its own publisher can replace it.
Decision decide_island(const FoldEntry* e, const FoldEnvelope& n) {
  const IslandRecord& rec = std::get<IslandRecord>(n.payload);
  if (rec.host != n.publisher || !std::isfinite(rec.load)) return Decision::Stale;
  if (!e) return Decision::Insert;
  return e->publisher == n.publisher && e->generation < n.generation ? Decision::Replace : Decision::Stale;
}

// Generations count per publisher, so they are compared only when the held record comes from the
// same one. Between different publishers the held state decides: Free yields, Held does not, and
// Reserved yields only to the newcomer's own reservation once the deadline is reached. With a
// deadline of 1000, a claim at 999 is stale and one at 1000 replaces.
Decision decide_resource(const FoldEntry* e, const FoldEnvelope& n, uint64_t wall_us) {
  using S = ReservationState::Kind;
  if (!e) return Decision::Insert;
  const ReservationState& old = std::get<ReservationRecord>(e->payload).state;
  const ReservationState& now = std::get<ReservationRecord>(n.payload).state;
  const uint64_t p = n.publisher;
  if (e->publisher == p) {
    if (n.generation <= e->generation) return Decision::Stale;
    switch (now.kind) {
      case S::Free: return old.kind == S::Free ? Decision::Stale : Decision::Replace;
      case S::Held: return now.holder == p ? Decision::Replace : Decision::Stale;
      case S::Reserved:
        if (now.holder != p) return Decision::Stale;
        // A holder cannot step from Held straight back to Reserved; it has to publish Free in
        // between.
        return old.kind == S::Held ? Decision::Stale : Decision::Replace;
    }
    return Decision::Stale;
  }
  switch (old.kind) {
    case S::Free: return Decision::Replace;
    case S::Held: return Decision::Stale;
    case S::Reserved:
      return now.kind == S::Reserved && now.holder == p && wall_us >= old.until_unix_us ? Decision::Replace
                                                                                          : Decision::Stale;
  }
  return Decision::Stale;
}

bool payload_matches(FoldKind kind, const FoldPayload& p) {
  switch (kind) {
    case FoldKind::Capability: return std::holds_alternative<CapabilityEntry>(p);
    case FoldKind::Resource: return std::holds_alternative<ReservationRecord>(p);
    case FoldKind::Island: return std::holds_alternative<IslandRecord>(p);
  }
  return false;
}

}  // namespace

// The key must not be present: insert_or_assign would overwrite the entry but leave the key in the
// former publisher's set. The key set and the index are filled first because the last line moves
// the entry away.
void FoldCore::insert_locked(const EntryKey& key, FoldEntry entry) {
  by_publisher[entry.publisher].insert(key);
  if (kind == FoldKind::Capability) index.insert(key, std::get<CapabilityEntry>(entry.payload));
  entries.insert_or_assign(key, std::move(entry));
}

// The entry goes last because the other two removals read its publisher and payload. A publisher's
// set is dropped when it becomes empty, so callers must not hold on to that set, nor to the
// iterator passed in.
void FoldCore::erase_locked(FoldEntries::iterator it) {
  const EntryKey key = it->first;
  const FoldEntry& old = it->second;
  if (auto pub = by_publisher.find(old.publisher); pub != by_publisher.end()) {
    pub->second.erase(key);
    if (pub->second.empty()) by_publisher.erase(pub);
  }
  if (kind == FoldKind::Capability) index.remove(key, std::get<CapabilityEntry>(old.payload));
  entries.erase(it);
}

Revision::~Revision() {
  std::lock_guard lock(subscribers_mu_);
  for (const auto& ch : subscribers_) ch.close();
}

// The value rises before anyone is woken, so a woken waiter reads the new one. The subscriber
// count lets a bump without subscribers skip the mutex.
void Revision::bump() noexcept {
  v_.fetch_add(1, std::memory_order_acq_rel);
  v_.notify_all();
  if (subscriber_count_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(subscribers_mu_);
  // A full channel already tells its receiver that something moved.
  std::erase_if(subscribers_, [](const Channel<uint8_t>& ch) {
    // Closed channels are dropped here, so a receiver that unsubscribed stays in the list until a
    // later bump.
    auto sent = ch.try_send(uint8_t{1});
    return !sent && sent.error() == TrySendError::Closed;
  });
  subscriber_count_.store(subscribers_.size(), std::memory_order_release);
}

Channel<uint8_t> Revision::subscribe() const {
  Channel<uint8_t> ch(1);
  std::lock_guard lock(subscribers_mu_);
  subscribers_.push_back(ch);
  subscriber_count_.store(subscribers_.size(), std::memory_order_release);
  return ch;
}

Fold::Fold(FoldKind kind, std::shared_ptr<const Clock> clock)
    : core_(std::make_shared<FoldCore>(kind, std::move(clock))) {}

Result<ApplyOutcome, FoldApplyError> Fold::apply(const FoldEnvelope& pub) {
  FoldCore& c = *core_;
  if (pub.generation == 0) {
    c.counters.rejected.fetch_add(1, std::memory_order_relaxed);
    return fail(FoldApplyError(FoldApplyErrorKind::InvalidGeneration,
                               "invalid generation 0 from publisher " + std::to_string(pub.publisher)));
  }
  // The decisions below read the payload with std::get for this fold's kind, so a mismatch has to
  // stop here. It counts as a caller's mistake, not as an error to return.
  if (!payload_matches(c.kind, pub.payload)) bug("Fold::apply: payload of another fold kind");
  // Parsed before the locks, so that readers never wait on it.
  std::shared_ptr<const CapabilityView> view;
  if (c.kind == FoldKind::Capability) view = CapabilityView::of_entry(std::get<CapabilityEntry>(pub.payload));
  // Wall time is for reservation deadlines, which are Unix microseconds; entry lifetimes use the
  // monotonic clock, read in apply_locked.
  const uint64_t wall_us = c.clock->wall_us();
  std::unique_lock state(c.state_lock);
  std::unique_lock index(c.index_lock);
  return apply_locked(pub, std::move(view), wall_us);
}

// The views are parsed in a first pass without locks, each at the index of its publication. The
// emptiness check and the filling then share one hold of both locks, so no other publication gets
// in between and readers do not see a half-filled fold.
Result<size_t, FoldApplyError> Fold::restore(std::span<const FoldEnvelope> snapshot) {
  FoldCore& c = *core_;
  std::vector<std::shared_ptr<const CapabilityView>> views(snapshot.size());
  for (size_t i = 0; i < snapshot.size(); ++i) {
    if (!payload_matches(c.kind, snapshot[i].payload)) bug("Fold::restore: payload of another fold kind");
    if (c.kind == FoldKind::Capability) {
      views[i] = CapabilityView::of_entry(std::get<CapabilityEntry>(snapshot[i].payload));
    }
  }
  const uint64_t wall_us = c.clock->wall_us();
  std::unique_lock state(c.state_lock);
  std::unique_lock index(c.index_lock);
  // Restored records replace no fact the node already holds.
  if (!c.entries.empty()) {
    return fail(FoldApplyError(FoldApplyErrorKind::RestoreNonEmpty,
                               "restore refused: fold is non-empty (len=" + std::to_string(c.entries.size()) + ")"));
  }
  size_t kept = 0;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    const FoldEnvelope& pub = snapshot[i];
    if (pub.generation == 0) {
      c.counters.rejected.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    auto outcome = apply_locked(pub, std::move(views[i]), wall_us);
    if (outcome && *outcome != ApplyOutcome::Stale) ++kept;
  }
  return kept;
}

// Runs in three steps: the kind's rule decides, the caps may turn that decision into Stale, and
// only then is anything changed. A refusal therefore leaves the entries and the revision
// untouched.
Result<ApplyOutcome, FoldApplyError> Fold::apply_locked(const FoldEnvelope& pub,
                                                        std::shared_ptr<const CapabilityView> view, uint64_t wall_us) {
  FoldCore& c = *core_;
  const EntryKey key = key_of(c.kind, pub);
  auto it = c.entries.find(key);
  const FoldEntry* existing = it == c.entries.end() ? nullptr : &it->second;
  Decision d = Decision::Stale;
  switch (c.kind) {
    case FoldKind::Capability: d = decide_capability(existing, pub); break;
    case FoldKind::Island: d = decide_island(existing, pub); break;
    case FoldKind::Resource: d = decide_resource(existing, pub, wall_us); break;
  }
  if (d != Decision::Stale && pub.publisher != c.local_publisher.load(std::memory_order_relaxed)) {
    // A new key, or a key passing to another publisher, is one more live
    // entry of this publisher.
    const bool grows_publisher = d == Decision::Insert || existing->publisher != pub.publisher;
    auto owned = c.by_publisher.find(pub.publisher);
    const size_t held = owned == c.by_publisher.end() ? 0 : owned->second.size();
    // A refresh of the publisher's own entry passes even at the cap. With a cap of 2 and 2 entries
    // held, a newer generation of either is taken and a third key is refused. The total cap
    // concerns inserts alone, since a replacement leaves the number of entries as it was.
    if ((grows_publisher && held >= c.per_publisher_cap) || (d == Decision::Insert && c.entries.size() >= c.total_cap)) {
      c.counters.capped.fetch_add(1, std::memory_order_relaxed);
      d = Decision::Stale;
    }
  }
  if (d == Decision::Stale) {
    c.counters.rejected.fetch_add(1, std::memory_order_relaxed);
    return ApplyOutcome::Stale;
  }
  // The old entry is erased, not overwritten, because it may be filed under another publisher or
  // under other tags. `existing` dangles from here on, so the code below relies on the decision
  // alone.
  if (d == Decision::Replace) c.erase_locked(it);
  const uint64_t now = c.clock->monotonic_ns();
  const uint64_t ttl_ns = uint64_t{pub.ttl_secs.value_or(kDefaultFoldTtlSecs)} * 1'000'000'000ull;
  // A lifetime of 60 seconds adds 60,000,000,000 ns. The sum stops at the maximum, because a
  // wrapped one would make a long-lived entry look expired.
  c.insert_locked(key, FoldEntry{pub.payload, now, saturating_add(now, ttl_ns), pub.publisher, pub.generation,
                                 std::move(view)});
  if (d == Decision::Insert) {
    c.counters.entries.fetch_add(1, std::memory_order_relaxed);
    c.counters.inserted.fetch_add(1, std::memory_order_relaxed);
  } else {
    c.counters.replaced.fetch_add(1, std::memory_order_relaxed);
  }
  // The bump comes while the locks are still held, so a woken watcher that reads the fold waits
  // for them and then finds the finished change.
  c.revision.bump();
  return d == Decision::Insert ? ApplyOutcome::Inserted : ApplyOutcome::Replaced;
}

size_t Fold::remove_publisher(uint64_t publisher) { return take_publisher(publisher).size(); }

// An unknown publisher gives an empty list and wakes nobody. Otherwise a single bump covers the
// whole removal.
std::vector<std::pair<EntryKey, FoldEntry>> Fold::take_publisher(uint64_t publisher) {
  FoldCore& c = *core_;
  std::vector<std::pair<EntryKey, FoldEntry>> taken;
  std::unique_lock state(c.state_lock);
  std::unique_lock index(c.index_lock);
  auto owned = c.by_publisher.find(publisher);
  if (owned == c.by_publisher.end()) return taken;
  // erase_locked edits the publisher's key set: walk a copy.
  const std::vector<EntryKey> keys(owned->second.begin(), owned->second.end());
  for (const EntryKey& key : keys) {
    auto it = c.entries.find(key);
    if (it == c.entries.end() || it->second.publisher != publisher) continue;
    // Copied, not moved out, because erase_locked still needs the publisher and the payload to
    // undo the filings.
    FoldEntry entry = it->second;
    c.erase_locked(it);
    c.counters.entries.fetch_sub(1, std::memory_order_relaxed);
    taken.emplace_back(key, std::move(entry));
  }
  c.by_publisher.erase(publisher);
  if (!taken.empty()) c.revision.bump();
  return taken;
}

// Entries return with their old generation and expiry time, so the absence does not lengthen their
// life. Only the live entry count rises; they are not counted as inserted again.
size_t Fold::put_back(uint64_t publisher, std::vector<std::pair<EntryKey, FoldEntry>> taken) {
  FoldCore& c = *core_;
  size_t restored = 0;
  const uint64_t now = c.clock->monotonic_ns();
  std::unique_lock state(c.state_lock);
  std::unique_lock index(c.index_lock);
  for (auto& [key, entry] : taken) {
    // An expiry equal to the current time already counts as past. In the resource and island folds
    // the key may also have gone to another publisher meanwhile, and that newer entry stays.
    if (entry.publisher != publisher || entry.expires_at_ns <= now || c.entries.contains(key)) continue;
    // Unlike the skips above, a full fold ends the loop, since no later entry could fit either.
    if (c.entries.size() >= c.total_cap) break;
    c.insert_locked(key, std::move(entry));
    c.counters.entries.fetch_add(1, std::memory_order_relaxed);
    ++restored;
  }
  if (restored > 0) c.revision.bump();
  return restored;
}

// The key has the shape key_of gives a resource record: class 0 and the island id. The reservation
// deadline is not consulted, so the answer is the recorded holder, whatever the time. In a fold of
// another kind the payload test fails and the result is empty.
std::optional<uint64_t> Fold::holder_of(uint64_t island) {
  count_lookup();
  std::shared_lock state(core_->state_lock);
  auto it = core_->entries.find(EntryKey{0, island});
  if (it == core_->entries.end()) return std::nullopt;
  const auto* rec = std::get_if<ReservationRecord>(&it->second.payload);
  if (!rec || rec->state.kind == ReservationState::Kind::Free) return std::nullopt;
  return rec->state.holder;
}

size_t Fold::len() const {
  std::shared_lock state(core_->state_lock);
  return core_->entries.size();
}

// The counters are loaded one by one without the state lock, so under concurrent changes they may
// belong to slightly different moments. `applied` is summed from the values just loaded and so
// agrees with them: 5 inserted, 2 replaced and 3 rejected give 10.
FoldStats Fold::stats() const {
  const FoldCounters& k = core_->counters;
  FoldStats s;
  s.name = std::string(fold_name(core_->kind));
  s.entries = k.entries.load(std::memory_order_relaxed);
  s.inserted = k.inserted.load(std::memory_order_relaxed);
  s.replaced = k.replaced.load(std::memory_order_relaxed);
  s.rejected = k.rejected.load(std::memory_order_relaxed);
  s.applied = saturating_add(saturating_add(s.inserted, s.replaced), s.rejected);
  s.expired = k.expired.load(std::memory_order_relaxed);
  s.further1 = k.further1.load(std::memory_order_relaxed);
  s.lookups = k.lookups.load(std::memory_order_relaxed);
  s.further2 = k.further2.load(std::memory_order_relaxed);
  s.further3 = k.further3.load(std::memory_order_relaxed);
  s.capped = k.capped.load(std::memory_order_relaxed);
  s.kind = static_cast<uint8_t>(core_->kind);
  std::shared_lock observer(core_->observer_lock);
  s.observer_installed = static_cast<bool>(core_->observer);
  return s;
}

// Installing an empty function clears the slot, and the statistics then report no observer.
void Fold::set_observer(FoldObserver observer) {
  std::unique_lock lock(core_->observer_lock);
  core_->observer = std::move(observer);
}

// ---------------------------------------------------------------------------
// Receiving

namespace {

FoldWireError wire_error(FoldWireErrorKind kind, std::string message, uint64_t value = 0) {
  FoldWireError e(kind, std::move(message));
  e.value = value;
  return e;
}

// "0x" and four digits for every kind, 0 included (printf's '#' flag
// drops the prefix of a zero).
std::string hex_kind(uint64_t kind) {
  // Room for "0x", the 16 hex digits of a full 64-bit value and the terminator, 19 bytes in all.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%04llx", static_cast<unsigned long long>(kind));
  return buf;
}

}  // namespace

// The cheap checks on length and content come before the costly signature check, and nothing
// reaches the fold until the signature, publisher and kind have all passed.
Result<ApplyOutcome, FoldWireError> FoldHandler::apply_wire(std::span<const uint8_t> bytes,
                                                            const identity::EntityId& sender) {
  using K = FoldWireErrorKind;
  codec::Reader r(bytes);
  auto env = FoldEnvelope::decode(r, fold_.kind());
  if (!env) return fail(wire_error(K::Decode, "wire decode failed: " + env.error().message));
  const auto& sig = env->signature;
  // The copy into the fixed-size signature below does no bounds check, so the length has to be
  // settled here.
  if (sig.size() != 64) {
    return fail(wire_error(K::SignatureLength,
                           "signature length " + std::to_string(sig.size()) + " != expected 64", sig.size()));
  }
  if (std::all_of(sig.begin(), sig.end(), [](uint8_t b) { return b == 0; })) {
    return fail(wire_error(K::ZeroSignature, "placeholder (all-zero) signature reached the dispatch path"));
  }
  auto signed_bytes = env->signed_bytes();
  if (!signed_bytes) return fail(wire_error(K::Decode, "wire decode failed: " + signed_bytes.error().message));
  identity::Signature signature;
  std::copy(sig.begin(), sig.end(), signature.begin());
  if (auto ok = identity::verify_detached(sender, *signed_bytes, signature); !ok) {
    // A small-order key decodes, but no record can be signed under it.
    if (!identity::is_valid_public_key(sender)) {
      return fail(wire_error(K::BadPublicKey, "publisher public key bytes are not a valid Ed25519 point"));
    }
    return fail(wire_error(K::BadSignature, "signature verification failed"));
  }
  // The signature proves only that the sender's key signed the bytes. Deriving the node id from
  // that key ties it to the publisher named inside, so a node cannot publish under another's id.
  const uint64_t sender_node = identity::derive_node_id(sender);
  if (sender_node != env->publisher) {
    return fail(wire_error(K::NodeIdMismatch, "envelope node_id " + std::to_string(env->publisher) +
                                                  " does not match publisher node_id " + std::to_string(sender_node)));
  }
  // Fold::apply looks at the payload's type but not at this field, so a mismatch has to be caught
  // here.
  if (env->kind != kind()) {
    return fail(wire_error(K::KindMismatch, "envelope kind " + hex_kind(env->kind) + " does not match expected " +
                                                hex_kind(kind())));
  }
  // Generation 0 is the one case in which apply returns an error. Stale and capped publications
  // come back as a successful call with outcome Stale.
  auto outcome = fold_.apply(*env);
  if (!outcome) return fail(wire_error(K::Apply, "apply rejected: " + outcome.error().message));
  return *outcome;
}

void FoldRegistry::register_handler(std::shared_ptr<FoldHandler> handler) {
  std::unique_lock lock(lock_);
  handlers_[handler->kind()] = std::move(handler);
}

Result<ApplyOutcome, FoldWireError> FoldRegistry::dispatch(std::span<const uint8_t> bytes,
                                                          const identity::EntityId& sender) const {
  // This reader serves only to peek at the leading kind; the handler receives the full bytes and
  // decodes them from the start.
  codec::Reader r(bytes);
  auto kind = r.u16();
  if (!kind) return fail(wire_error(FoldWireErrorKind::NoKind, "fold envelope has no readable kind"));
  // The shared pointer is copied out so that verifying and applying run without the registry lock.
  // It also keeps the handler alive if another one is registered for the kind meanwhile.
  std::shared_ptr<FoldHandler> handler;
  {
    std::shared_lock lock(lock_);
    if (auto it = handlers_.find(*kind); it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    return fail(wire_error(FoldWireErrorKind::UnknownKind, "no fold registered for kind " + std::to_string(*kind),
                           *kind));
  }
  return handler->apply_wire(bytes, sender);
}

// The handlers are copied first, so the registry lock is not held while each fold is asked. The
// results come in ascending order of kind.
std::vector<FoldStats> FoldRegistry::stats() const {
  std::vector<std::shared_ptr<FoldHandler>> handlers;
  {
    std::shared_lock lock(lock_);
    for (const auto& [_, h] : handlers_) handlers.push_back(h);
  }
  std::vector<FoldStats> out;
  for (const auto& h : handlers) out.push_back(h->stats());
  return out;
}

// Each handler gets a copy of the fold handle, which shares the member's core, so what arrives
// through the registry is visible in these members.
NodeFolds::NodeFolds(std::shared_ptr<const Clock> clock)
    : capability(FoldKind::Capability, clock), resource(FoldKind::Resource, clock), island(FoldKind::Island, clock) {
  registry.register_handler(std::make_shared<FoldHandler>(capability));
  registry.register_handler(std::make_shared<FoldHandler>(resource));
  registry.register_handler(std::make_shared<FoldHandler>(island));
}

// Each fold keeps its own copy of the id, so the exemption from the entry caps has to be set on
// all three.
void NodeFolds::set_local_publisher(uint64_t node_id) noexcept {
  capability.set_local_publisher(node_id);
  resource.set_local_publisher(node_id);
  island.set_local_publisher(node_id);
}

}  // namespace orv::behavior
