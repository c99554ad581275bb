// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there (also inside the
// store's transaction template, hence before the includes).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "payments/flow/purchase_store.h"

#include <algorithm>
#include <memory>

#include "common/async.h"

namespace orv::payments::flow {

namespace {

using K = PurchaseStateKind;
using E = PurchaseStoreError;

// A claim has no `allowed` list to print, so this fixed text fills `expected` when it meets an
// attempt in one of the three closed states.
constexpr std::string_view kClaimExpects = "quoted, refused_unexposed or a live reservation";

// `key` is the text to print: claims pass the live key, while updates pass the slot they looked
// up, so an archived attempt is named by its archive key.
E wrong_state(const std::string& key, K current, std::string expected) {
  E e = E::of(E::Kind::WrongState, key);
  e.current = std::string(state_name(current));
  e.expected = std::move(expected);
  return e;
}

// The sides must not be swapped: to_string prints `expected` as what the decision was taken for
// and `current` as what the key holds now.
E stale_incarnation(const std::string& key, const IntentKey& guard, const IntentKey& stored) {
  E e = E::of(E::Kind::StaleIncarnation, key);
  e.expected = guard.render();
  e.current = stored.render();
  return e;
}

// `key` stays empty because the text for this kind is built from the two states alone.
E illegal(K from, K to) {
  E e;
  e.kind = E::Kind::IllegalTransition;
  e.from = from;
  e.to = to;
  return e;
}

// An empty list gives an empty string, so the refusal then reads "expected one of []".
std::string names_of(const std::vector<K>& kinds) {
  std::string out;
  for (K k : kinds) {
    if (!out.empty()) out += ", ";
    out += state_name(k);
  }
  return out;
}

// Whether a claim may start a new incarnation over `a`.
bool reincarnatable(const PurchaseAttempt& a, uint64_t now_ns) {
  // Paying, paid, unknown and submitted attempts fall to the default: a claim must not start over
  // them, and the caller gets them back as Existing. The three closed refusals never arrive here,
  // since the claim has already failed on them.
  switch (a.state.kind) {
    case K::Quoted:
    // A missing expiry counts as expired. The bound is inclusive: a quote expiring at second 130
    // still holds at second 129 and is replaceable at second 130.
    case K::AwaitingApproval: return !a.quote_expires_at_ns || *a.quote_expires_at_ns <= now_ns;
    case K::RefusedUnexposed: return true;
    case K::Preparing: return lease_stale(a.state.since_ns, now_ns);
    default: return false;
  }
}

// The lease step of an update, for the attempt as stored.
Result<void, E> check_lease(const std::string& key_text, const PurchaseAttempt& a, const UpdateRequest& req) {
  // Runs after the state and table checks, so the transition is already known to be legal here and
  // what remains is who may make it.
  const PurchaseState& cur = a.state;
  const UpdateGuard& g = req.guard;
  // True when paying is rewritten under another id. Leaving paying for paid or unknown is not a
  // lease change, so it passes without a lease guard.
  bool lease_change =
      cur.kind == K::Paying && req.new_state.kind == K::Paying && req.new_state.lease_id != cur.lease_id;
  if (g.kind == UpdateGuard::Kind::TakeOver) {
    // The id is compared before the age. A second taker therefore learns that the lease it named
    // is gone, rather than that the new holder's fresh lease is live.
    if (cur.kind != K::Paying || cur.lease_id != g.lease_id) return fail(E::of(E::Kind::LeasedElsewhere, key_text));
    if (!lease_stale(cur.since_ns, req.now_ns)) return fail(E::of(E::Kind::AuthoringElsewhere, key_text));
    // Tests presence, not length: a stored payload of zero bytes also blocks the take-over.
    if (a.payload_bytes) return fail(E::of(E::Kind::PayloadStored, key_text));
    return {};
  }
  if (g.kind == UpdateGuard::Kind::Lease) {
    // has_lease() comes first so that a state without a lease is refused even if its empty id
    // happened to equal the guard's.
    if (!cur.has_lease() || cur.lease_id != g.lease_id) return fail(E::of(E::Kind::LeasedElsewhere, key_text));
  }
  // A paying lease changes hands only through a take-over, which names the
  // lease it replaces: two callers that both found it stale cannot both win.
  if (lease_change) {
    // Both branches refuse; the age picks just the error. This holds even under a Lease guard that
    // names the current holder: rewriting "old" as "new" needs the take-over guard.
    if (!lease_stale(cur.since_ns, req.now_ns)) return fail(E::of(E::Kind::AuthoringElsewhere, key_text));
    return fail(E::of(E::Kind::LeasedElsewhere, key_text));
  }
  return {};
}

}  // namespace

std::string PurchaseStoreError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "no purchase attempt for " + key;
    case Kind::WrongState:
      return "purchase attempt for " + key + " is `" + current + "`, expected one of [" + expected + "]";
    case Kind::LeasedElsewhere: return "purchase attempt for " + key + " is leased by another caller";
    case Kind::OtherWork: return "purchase attempt for " + key + " commits to different work";
    case Kind::StaleIncarnation:
      return "purchase attempt for " + key +
             " is no longer the incarnation this decision was taken against (decided for " + expected +
             ", key now holds " + current + ")";
    case Kind::IllegalTransition: return illegal_transition_text(from, to);
    case Kind::Store: return store.to_string();
    case Kind::AuthoringElsewhere: return "another caller is authoring this purchase";
    case Kind::PayloadStored:
      return "purchase attempt for " + key + " already holds a payment payload; settle it instead of authoring another";
  }
  // Reached only if `kind` holds a value outside the enum, as each listed kind returns above.
  return {};
}

// Sets `changed` on the two Claimed paths and otherwise leaves it as it came, so Existing and
// LivePrepare ask for no save. Works purely on `doc`; the caller supplies locking and saving.
Result<ClaimOutcome, PurchaseStoreError> claim_prepare_lease_in(PurchaseStoreDocument& doc, const PurchaseKey& key,
                                                                const std::string& commitment,
                                                                const std::string& lease_id, uint64_t now_ns,
                                                                bool& changed) {
  std::string text = key.text();
  auto it = doc.attempts.find(text);
  if (it == doc.attempts.end()) {
    PurchaseAttempt a;
    a.key = key;
    a.commitment = commitment;
    // Sequence numbers restart at 1 once a release has erased the attempt, so it is the
    // incarnation string that tells this attempt from an erased one.
    a.generation = a2a_generation_id(text, now_ns, 1);
    a.state = PurchaseState::preparing(lease_id, now_ns);
    a.updated_at_ns = now_ns;
    // Stored as a copy, because `a` itself is moved into the outcome two lines further down.
    doc.attempts.emplace(text, a);
    changed = true;
    return ClaimOutcome{ClaimOutcome::Kind::Claimed, std::move(a), std::nullopt};
  }
  PurchaseAttempt& a = it->second;
  // Compared before the state, so a caller with other work gets OtherWork even when the attempt is
  // closed or its quote has expired.
  if (a.commitment != commitment) return fail(E::of(E::Kind::OtherWork, text));
  switch (a.state.kind) {
    case K::RefusedExposed:
    case K::PaidUnexecutable:
    case K::Resolved: return fail(wrong_state(text, a.state.kind, std::string(kClaimExpects)));
    default: break;
  }
  if (reincarnatable(a, now_ns)) {
    // Changes the stored attempt in place and hands back the quote id it displaced. The outcome
    // copies `a` afterwards, so it shows the new generation.
    std::optional<std::string> old_quote = a.start_generation(lease_id, now_ns);
    changed = true;
    return ClaimOutcome{ClaimOutcome::Kind::Claimed, a, std::move(old_quote)};
  }
  // A stale prepare was taken over above, so a preparing attempt seen here has a live lease.
  if (a.state.kind == K::Preparing) return ClaimOutcome{ClaimOutcome::Kind::LivePrepare, a, std::nullopt};
  return ClaimOutcome{ClaimOutcome::Kind::Existing, a, std::nullopt};
}

// Both the state and the lease id must match. A caller whose lease was taken over gets NotHeld and
// cannot erase its successor's attempt, and neither can a holder that has already moved on to
// quoted.
ReleaseOutcome release_prepare_lease_in(PurchaseStoreDocument& doc, const PurchaseKey& key,
                                        const std::string& lease_id, bool& changed) {
  std::string text = key.text();
  auto it = doc.attempts.find(text);
  if (it == doc.attempts.end()) return {ReleaseOutcome::Kind::Absent, {}};
  // Refers into the map entry, so it must not be read after the erase below.
  const PurchaseState& s = it->second.state;
  if (s.kind != K::Preparing || s.lease_id != lease_id) {
    return {ReleaseOutcome::Kind::NotHeld, text + " (" + std::string(s.name()) + ")"};
  }
  doc.attempts.erase(it);
  changed = true;
  return {ReleaseOutcome::Kind::Released, {}};
}

std::string archive_attempt_in(PurchaseStoreDocument& doc, PurchaseAttempt bought, bool& changed) {
  // Taken first, because the branches below move `bought` away.
  std::string archive = bought.archive_key();
  const PurchaseAttempt* twin = nullptr;
  if (auto live = doc.attempts.find(bought.key.text());
      live != doc.attempts.end() && live->second.generation == bought.generation &&
      live->second.state.kind == K::Resolved) {
    // Stays valid throughout: the code below changes `superseded` and leaves `attempts` alone.
    twin = &live->second;
  }
  auto it = doc.superseded.find(archive);
  if (it == doc.superseded.end()) {
    if (twin == nullptr) {
      doc.superseded.emplace(archive, std::move(bought));
      changed = true;
    } else if (PurchaseAttempt copy = *twin; copy.merge(std::move(bought))) {
      // When the merge has nothing to add to the resolved copy, no entry is created, yet the
      // archive key is still returned.
      doc.superseded.emplace(archive, std::move(copy));
      changed = true;
    }
  } else if (it->second.state.kind == K::Resolved || twin == nullptr) {
    // The entry is already resolved, or there is no resolved twin to start from, so merging in
    // place is enough.
    if (it->second.merge(std::move(bought))) changed = true;
  } else {
    // The operator resolved the live attempt after this entry was archived. Starting from the
    // resolved copy keeps that resolution, and merging the old entry and then `bought` carries
    // over the settlements of both.
    PurchaseAttempt copy = *twin;
    copy.merge(it->second);
    copy.merge(std::move(bought));
    // The results of the two merges are not used, so this comparison decides whether there is
    // anything to save.
    if (!(copy == it->second)) {
      it->second = std::move(copy);
      changed = true;
    }
  }
  return archive;
}

// Checks run in a fixed order: presence, intent, state, transition table, lease. The first failure
// is the one reported and leaves the attempt untouched. A success moves `new_state` out of `req`,
// so a request serves once.
Result<PurchaseAttempt, PurchaseStoreError> update_attempt_in(PurchaseStoreDocument& doc, UpdateRequest& req,
                                                              bool& changed) {
  std::string text = req.key.text();
  // A take-over also carries an intent, so it gets the same incarnation check and can name an
  // archive slot.
  bool intent_guard = req.guard.kind == UpdateGuard::Kind::Intent || req.guard.kind == UpdateGuard::Kind::TakeOver;
  std::map<std::string, PurchaseAttempt>& map = req.archive ? doc.superseded : doc.attempts;
  std::string slot = text;
  if (req.archive) {
    // A retained incarnation is named by its generation.
    std::optional<AttemptGeneration> g = intent_guard ? std::optional(req.guard.intent.generation) : req.archive_generation;
    if (!g) return fail(E::of(E::Kind::NotFound, text));
    // Exists just to have archive_key() build the slot name from key and generation.
    PurchaseAttempt probe;
    probe.key = req.key;
    probe.generation = *g;
    slot = probe.archive_key();
  }
  auto it = map.find(slot);
  if (it == map.end()) return fail(E::of(E::Kind::NotFound, slot));
  PurchaseAttempt& a = it->second;
  // The intent covers the quote as well as the generation, so an archive entry found by its
  // generation can still be refused here.
  if (intent_guard && a.intent() != req.guard.intent) {
    return fail(stale_incarnation(text, req.guard.intent, a.intent()));
  }
  if (std::find(req.allowed.begin(), req.allowed.end(), a.state.kind) == req.allowed.end()) {
    return fail(wrong_state(slot, a.state.kind, names_of(req.allowed)));
  }
  // `allowed` can narrow the table but never widen it.
  if (!caller_transition_allowed(a.state.kind, req.new_state.kind)) {
    return fail(illegal(a.state.kind, req.new_state.kind));
  }
  if (auto l = check_lease(text, a, req); !l) return fail(std::move(l.error()));
  // Edits go to a copy, so if `changes` throws, the stored attempt keeps its old value.
  PurchaseAttempt next = a;
  next.state = std::move(req.new_state);
  next.updated_at_ns = req.now_ns;
  // Runs last, so the callback sees the new state and time and may overwrite them.
  if (req.changes) req.changes(next);
  a = std::move(next);
  changed = true;
  return a;
}

Result<PurchaseStoreDocument, StoreError> load_purchase_store(const std::filesystem::path& path) {
  auto doc = load_store<PurchaseStoreDocument>(path);
  // The move happens in memory; a plain load does not write it back to the file.
  if (doc) settle_misfiled(*doc);
  return doc;
}

void PurchaseStore::notify(const PurchaseKey& key) const {
  if (waiters_) waiters_->notify(key.text());
}

// An absent key is a success holding an empty optional; the error side means that the file could
// not be loaded.
asio::awaitable<Result<std::optional<PurchaseAttempt>, PurchaseStoreError>> PurchaseStore::get_attempt(
    PurchaseKey key) const {
  auto doc = co_await snapshot();
  if (!doc) co_return fail(std::move(doc.error()));
  auto it = doc->attempts.find(key.text());
  if (it == doc->attempts.end()) co_return std::optional<PurchaseAttempt>();
  co_return std::optional<PurchaseAttempt>(std::move(it->second));
}

asio::awaitable<Result<PurchaseStoreDocument, PurchaseStoreError>> PurchaseStore::snapshot() const {
  // Captures a copy of the path, so the job does not depend on this object while it runs on
  // another thread.
  auto job = [p = path_] { return load_purchase_store(p); };
  auto doc = co_await spawn_blocking(std::move(job));
  if (!doc) co_return fail(PurchaseStoreError(std::move(doc.error())));
  co_return std::move(*doc);
}

asio::awaitable<Result<ClaimOutcome, PurchaseStoreError>> PurchaseStore::claim_prepare_lease(PurchaseKey key,
                                                                                             std::string commitment,
                                                                                             std::string lease_id,
                                                                                             uint64_t now_ns) const {
  std::move_only_function<Result<ClaimOutcome, E>(PurchaseStoreDocument&, bool&)> change =
      [key, commitment = std::move(commitment), lease_id = std::move(lease_id), now_ns](
          PurchaseStoreDocument& doc, bool& changed) -> Result<ClaimOutcome, E> {
    bool moved = settle_misfiled(doc);
    auto r = claim_prepare_lease_in(doc, key, commitment, lease_id, now_ns, changed);
    // A claim that ends in Existing still asks for a save when a misfiled attempt was moved.
    changed = changed || moved;
    return r;
  };
  auto notify_key = key;
  auto r = co_await store_transaction<PurchaseStoreDocument, ClaimOutcome, E>(path_, std::move(change), false);
  // Comes after the transaction has finished, so a woken waiter that reads again finds the claim.
  if (r && r->kind == ClaimOutcome::Kind::Claimed) notify(notify_key);
  co_return r;
}

asio::awaitable<Result<ReleaseOutcome, PurchaseStoreError>> PurchaseStore::release_prepare_lease(
    PurchaseKey key, std::string lease_id) const {
  auto notify_key = key;
  std::move_only_function<Result<ReleaseOutcome, E>(PurchaseStoreDocument&, bool&)> change =
      [key, lease_id = std::move(lease_id)](PurchaseStoreDocument& doc,
                                                             bool& changed) -> Result<ReleaseOutcome, E> {
    bool moved = settle_misfiled(doc);
    ReleaseOutcome r = release_prepare_lease_in(doc, key, lease_id, changed);
    changed = changed || moved;
    return r;
  };
  auto r = co_await store_transaction<PurchaseStoreDocument, ReleaseOutcome, E>(path_, std::move(change), false);
  if (r && r->kind == ReleaseOutcome::Kind::Released) notify(notify_key);
  co_return r;
}

asio::awaitable<Result<std::string, PurchaseStoreError>> PurchaseStore::archive_attempt(PurchaseAttempt bought) const {
  // Copied before `bought` is moved into the closure below.
  auto notify_key = bought.key;
  // The closure is moved into the transaction, so this shared flag is how its result gets back to
  // the coroutine.
  auto saved = std::make_shared<bool>(false);
  std::move_only_function<Result<std::string, E>(PurchaseStoreDocument&, bool&)> change =
      [bought = std::move(bought), saved](PurchaseStoreDocument& doc, bool& changed) mutable -> Result<std::string, E> {
    bool moved = settle_misfiled(doc);
    std::string archive = archive_attempt_in(doc, std::move(bought), changed);
    changed = changed || moved;
    *saved = changed;
    return archive;
  };
  auto r = co_await store_transaction<PurchaseStoreDocument, std::string, E>(path_, std::move(change), false);
  // Evidence kept beside the live attempt is news to whoever waits on the key.
  if (r && *saved) notify(notify_key);
  co_return r;
}

asio::awaitable<Result<PurchaseAttempt, PurchaseStoreError>> PurchaseStore::update_attempt(UpdateRequest req) const {
  // `changes` makes the request move-only and update_attempt_in modifies it; the pointer lets a
  // non-mutable lambda pass it on.
  auto shared = std::make_shared<UpdateRequest>(std::move(req));
  std::move_only_function<Result<PurchaseAttempt, E>(PurchaseStoreDocument&, bool&)> change =
      [shared](PurchaseStoreDocument& doc, bool& changed) -> Result<PurchaseAttempt, E> {
    bool moved = settle_misfiled(doc);
    auto r = update_attempt_in(doc, *shared, changed);
    // A refused update leaves the file as it was, also when the load filed
    // a stray attempt away: that happens again on the next write.
    changed = r && (changed || moved);
    return r;
  };
  auto r = co_await store_transaction<PurchaseStoreDocument, PurchaseAttempt, E>(path_, std::move(change), false);
  // Each success has set `changed`, so no separate flag is needed as in archive_attempt.
  if (r) notify(r->key);
  co_return r;
}

}  // namespace orv::payments::flow
