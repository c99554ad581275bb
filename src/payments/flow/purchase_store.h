// The purchase store: one JSON file of purchase attempts shared by every
// process of the machine that names the same path.
//
// Every change is one locked transaction (payments/json_store.h): the
// checks below are made against the current document, and a refused change
// leaves the file exactly as it was. Reads take no lock and see a whole
// document.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "payments/flow/key_waiters.h"
#include "payments/flow/purchase_attempt.h"
#include "payments/json_store.h"

namespace orv::payments::flow {

struct PurchaseStoreError {
  enum class Kind : uint8_t {
    NotFound,           // key text
    WrongState,         // key text, current state, expected text
    LeasedElsewhere,    // key text (or "key (state)")
    OtherWork,          // key text
    StaleIncarnation,   // key text, guard's intent, stored intent
    IllegalTransition,  // from, to
    Store,              // the file could not be locked, read or written
    // A paying lease that is still live: its holder may be authoring or
    // sending a payload right now.
    AuthoringElsewhere,
    // A stale paying lease whose payload is already stored: that payload
    // must be settled, never replaced by a second one.
    PayloadStored,
  };
  Kind kind = Kind::Store;
  std::string key;
  std::string expected;  // WrongState: expected text; StaleIncarnation: guard's intent
  std::string current;   // WrongState: current state; StaleIncarnation: stored intent
  PurchaseStateKind from = PurchaseStateKind::Quoted, to = PurchaseStateKind::Quoted;
  StoreError store;

  PurchaseStoreError() = default;
  PurchaseStoreError(StoreError e) : kind(Kind::Store), store(std::move(e)) {}  // NOLINT: implicit on purpose
  static PurchaseStoreError of(Kind k, std::string key) {
    PurchaseStoreError e;
    e.kind = k;
    e.key = std::move(key);
    return e;
  }
  std::string to_string() const;
};

// The guard an update is made under.
struct UpdateGuard {
  enum class Kind : uint8_t {
    None,
    Lease,     // the attempt's preparing/paying lease must be `lease_id`
    Intent,    // the attempt must still be the incarnation and quote of `intent`
    // Taking over a stale paying lease: the attempt must still be `intent`,
    // still hold the lease `lease_id` the taker found, that lease must be
    // stale and no payload may be stored. Of several takers of one stale
    // lease exactly one passes.
    TakeOver,
  };
  Kind kind = Kind::None;
  std::string lease_id;
  IntentKey intent;

  static UpdateGuard none() { return {}; }
  static UpdateGuard lease(std::string id) { return {Kind::Lease, std::move(id), {}}; }
  static UpdateGuard of_intent(IntentKey k) { return {Kind::Intent, {}, std::move(k)}; }
  static UpdateGuard take_over(std::string stale_lease_id, IntentKey k) {
    return {Kind::TakeOver, std::move(stale_lease_id), std::move(k)};
  }
};

struct UpdateRequest {
  PurchaseKey key;
  // Change the retained incarnation named by the guard's intent generation
  // in the archive instead of the live attempt (needs an intent guard).
  bool archive = false;
  // With `archive` and no intent guard: the retained incarnation to change.
  std::optional<AttemptGeneration> archive_generation;
  UpdateGuard guard;
  std::vector<PurchaseStateKind> allowed;
  PurchaseState new_state;
  uint64_t now_ns = 0;
  // The calling flow's other field changes, applied after the state.
  std::move_only_function<void(PurchaseAttempt&)> changes;
};

struct ClaimOutcome {
  enum class Kind : uint8_t { Claimed, Existing, LivePrepare };
  Kind kind = Kind::Claimed;
  PurchaseAttempt attempt;                      // as stored after the call
  std::optional<std::string> replaced_quote_id;  // Claimed over an earlier incarnation
};

struct ReleaseOutcome {
  enum class Kind : uint8_t { Released, NotHeld, Absent };
  Kind kind = Kind::Released;
  std::string text;  // NotHeld: "<key text> (<state>)"
};

// The checks and changes, on a document in memory. `changed` is set when
// the document must be saved.
Result<ClaimOutcome, PurchaseStoreError> claim_prepare_lease_in(PurchaseStoreDocument& doc, const PurchaseKey& key,
                                                                const std::string& commitment,
                                                                const std::string& lease_id, uint64_t now_ns,
                                                                bool& changed);
ReleaseOutcome release_prepare_lease_in(PurchaseStoreDocument& doc, const PurchaseKey& key,
                                        const std::string& lease_id, bool& changed);
// Retains `bought` (an incarnation its key no longer holds) under its archive
// key, merged with a copy already there. When the live attempt is that same
// incarnation and the operator resolved it, a settlement arriving late is
// kept on a copy of the resolved attempt; the live attempt is never
// changed. Returns the archive key.
std::string archive_attempt_in(PurchaseStoreDocument& doc, PurchaseAttempt bought, bool& changed);
Result<PurchaseAttempt, PurchaseStoreError> update_attempt_in(PurchaseStoreDocument& doc, UpdateRequest& req,
                                                              bool& changed);

// Reads the store file; a missing file is an empty store. Attempts filed
// under a key other than their own move to the archive (merged there).
Result<PurchaseStoreDocument, StoreError> load_purchase_store(const std::filesystem::path& path);

class PurchaseStore {
 public:
  // `waiters`, when given, is notified of every saved change of a key.
  explicit PurchaseStore(std::filesystem::path path, std::shared_ptr<PurchaseKeyWaiters> waiters = nullptr)
      : path_(std::move(path)), waiters_(std::move(waiters)) {}
  const std::filesystem::path& path() const { return path_; }

  // The live attempt of `key`, without the lock; the archive is not searched.
  asio::awaitable<Result<std::optional<PurchaseAttempt>, PurchaseStoreError>> get_attempt(PurchaseKey key) const;
  // Every live attempt and every retained incarnation, in key order.
  asio::awaitable<Result<PurchaseStoreDocument, PurchaseStoreError>> snapshot() const;

  // Starts a prepare: inserts the attempt, or re-incarnates one whose quote
  // died, whose refusal left nothing exposed, or whose prepare lease is stale.
  asio::awaitable<Result<ClaimOutcome, PurchaseStoreError>> claim_prepare_lease(PurchaseKey key,
                                                                                std::string commitment,
                                                                                std::string lease_id,
                                                                                uint64_t now_ns) const;
  // Removes the attempt of a failed prepare, if `lease_id` still holds it.
  asio::awaitable<Result<ReleaseOutcome, PurchaseStoreError>> release_prepare_lease(PurchaseKey key,
                                                                                    std::string lease_id) const;
  // Keeps the evidence of an incarnation its key no longer holds; the live
  // attempt is not touched. A saved change wakes the key's waiters. Returns
  // the archive key.
  asio::awaitable<Result<std::string, PurchaseStoreError>> archive_attempt(PurchaseAttempt bought) const;
  // The one guarded state change; returns the attempt as saved.
  asio::awaitable<Result<PurchaseAttempt, PurchaseStoreError>> update_attempt(UpdateRequest req) const;

 private:
  void notify(const PurchaseKey& key) const;

  std::filesystem::path path_;
  std::shared_ptr<PurchaseKeyWaiters> waiters_;
};

}  // namespace orv::payments::flow
