// The durable record of one paid A2A purchase on the caller side, its JSON
// form, its lifecycle rules and the identifiers minted for it.
//
// An attempt's state says how far money may have moved. Every write of a
// state goes through `caller_transition_allowed`, so an attempt can never
// step back from "money may have left" to "nothing happened".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/brief.h"
#include "common/json.h"
#include "common/json_record.h"

namespace orv::payments::flow {

// A lease older than this (against the caller's clock) was left by a caller
// that died and may be taken over.
inline constexpr uint64_t kLeaseStaleNs = 120'000'000'000ULL;

// Age of a lease taken at `since_ns`; a lease from the future is age 0.
inline uint64_t lease_age(uint64_t since_ns, uint64_t now_ns) { return now_ns > since_ns ? now_ns - since_ns : 0; }
inline bool lease_stale(uint64_t since_ns, uint64_t now_ns) { return lease_age(since_ns, now_ns) > kLeaseStaleNs; }

struct PurchaseKey {
  std::string caller_hex;  // lower-case hex of the caller's 32-byte identity
  uint64_t provider_node = 0;
  std::string task_id;
  // "<caller_hex>/<provider_node>/<task_id>"
  std::string text() const;
  bool operator==(const PurchaseKey&) const = default;
};

struct AttemptGeneration {
  uint64_t seq = 0;
  std::string incarnation;  // any text is read; new ones are 32 hex digits
  // "gen <seq>/<incarnation>"
  std::string render() const;
  bool operator==(const AttemptGeneration&) const = default;
};

// The pair an operation decided for: it may change the attempt only while
// both still match.
struct IntentKey {
  AttemptGeneration generation;
  std::optional<std::string> quote_id;
  // "gen <seq>/<incarnation> quote <quote id or ->"
  std::string render() const;
  bool operator==(const IntentKey&) const = default;
};

struct TaskPaymentProof {
  std::string quote_id;
  std::vector<uint8_t> binding_sig;
  bool operator==(const TaskPaymentProof&) const = default;
};

struct RefusalRecord {
  uint64_t at_ns = 0;
  std::string message;
  std::optional<std::string> reason;
  bool safe_to_retry = false;
  bool safe_to_requote = false;
  bool operator==(const RefusalRecord&) const = default;
};

struct PreparedTask {
  uint64_t provider_node = 0;
  a2a::TaskBrief brief;
  std::string offer_hash;
  a2a::AdmissionReservation reservation;
  bool operator==(const PreparedTask&) const = default;
};

enum class PurchaseStateKind : uint8_t {
  Preparing,
  Quoted,
  AwaitingApproval,
  Paying,
  Paid,
  Unknown,
  RefusedUnexposed,
  RefusedExposed,
  Submitted,
  PaidUnexecutable,
  Resolved,
};
inline constexpr std::size_t kPurchaseStateCount = 11;

// "preparing", "quoted", ... as the state's JSON tag.
std::string_view state_name(PurchaseStateKind k);

// Members not used by a kind stay at their defaults, so two states are equal
// exactly when their kind and that kind's members are.
struct PurchaseState {
  PurchaseStateKind kind = PurchaseStateKind::Quoted;
  std::string lease_id;       // preparing, paying
  uint64_t since_ns = 0;      // preparing, paying
  TaskPaymentProof proof;     // paid, paid_unexecutable
  json::Value billing;        // paid, paid_unexecutable
  RefusalRecord refusal;      // paid_unexecutable
  std::string task_id;        // submitted
  std::string last_error;     // unknown
  std::string reason;         // refused_unexposed, refused_exposed
  bool reservation_kept = false;  // refused_exposed
  std::string outcome;        // resolved
  json::Value evidence;       // resolved

  static PurchaseState preparing(std::string lease_id, uint64_t since_ns);
  static PurchaseState quoted();
  static PurchaseState awaiting_approval();
  static PurchaseState paying(std::string lease_id, uint64_t since_ns);
  static PurchaseState paid(TaskPaymentProof proof, json::Value billing);
  static PurchaseState unknown(std::string last_error);
  static PurchaseState refused_unexposed(std::string reason);
  static PurchaseState refused_exposed(std::string reason, bool reservation_kept);
  static PurchaseState submitted(std::string task_id);
  static PurchaseState paid_unexecutable(TaskPaymentProof proof, json::Value billing, RefusalRecord refusal);
  static PurchaseState resolved(std::string outcome, json::Value evidence);

  std::string_view name() const { return state_name(kind); }
  bool has_lease() const { return kind == PurchaseStateKind::Preparing || kind == PurchaseStateKind::Paying; }
  bool operator==(const PurchaseState&) const = default;
};

// Whether a caller's write may move an attempt from `from` to `to`.
bool caller_transition_allowed(PurchaseStateKind from, PurchaseStateKind to);
// "`<from>` → `<to>` is not a caller purchase transition"
std::string illegal_transition_text(PurchaseStateKind from, PurchaseStateKind to);
// How far money may have moved: 0 nothing, 1 exposed, 2 settled, 3 resolved.
int money_rank(PurchaseStateKind k);

struct PurchaseAttempt {
  PurchaseKey key;
  std::string commitment;
  AttemptGeneration generation;
  std::optional<PreparedTask> prepared;
  std::optional<std::vector<uint8_t>> quote_bytes;
  std::optional<std::string> quote_id;
  std::optional<uint64_t> quote_expires_at_ns;
  std::optional<std::vector<uint8_t>> payload_bytes;
  PurchaseState state;
  uint64_t updated_at_ns = 0;

  IntentKey intent() const { return {generation, quote_id}; }
  // The archive key of this incarnation:
  // "<key text>#superseded/<seq>-<incarnation>".
  std::string archive_key() const;

  // Restarts the attempt at the next generation under a fresh incarnation,
  // in preparing under `lease_id`. Returns the quote id it held, so that the
  // caller can discard that quote's approval.
  std::optional<std::string> start_generation(std::string lease_id, uint64_t now_ns);

  // Folds `incoming` (another copy of this attempt) into this one. Returns
  // whether this one changed. Merging the same copy twice changes nothing.
  bool merge(PurchaseAttempt incoming);

  bool operator==(const PurchaseAttempt&) const = default;
};

// Identifiers: 32 lower-case hex digits, unique per process through the
// process id and a per-kind counter.
std::string a2a_lease_id(std::string_view intent_key, uint64_t now_ns);
AttemptGeneration a2a_generation_id(std::string_view intent_key, uint64_t now_ns, uint64_t seq);
// The same with the process id and counter value given (what the above use).
std::string lease_id_from(uint32_t pid, uint64_t counter, uint64_t now_ns, std::string_view intent_key);
std::string incarnation_from(uint32_t pid, uint64_t counter, uint64_t now_ns, uint64_t seq,
                             std::string_view intent_key);

// The late-settlement evidence an incoming settled copy records on a
// resolved attempt.
json::Value late_settlement_evidence(const PurchaseAttempt& incoming);

// JSON. Writers order object members by name, except the stored attempt,
// whose members, and those of its generation, state, proof and refusal, keep
// the records' own order (readers accept any order).
void write_json(json::Writer& w, const PreparedTask& t);
void write_json(json::Writer& w, const TaskPaymentProof& p);
void write_json(json::Writer& w, const RefusalRecord& r);
void write_json(json::Writer& w, const PurchaseState& s);
void write_json(json::Writer& w, const PurchaseAttempt& a);
// The operator's row: the attempt's members in name order plus `retained`.
void write_row(json::Writer& w, const PurchaseAttempt& a, bool retained);

void decode_json(const json::Node& n, PurchaseKey& out);
void decode_json(const json::Node& n, AttemptGeneration& out);
void decode_json(const json::Node& n, TaskPaymentProof& out);
void decode_json(const json::Node& n, RefusalRecord& out);
void decode_json(const json::Node& n, PreparedTask& out);
void decode_json(const json::Node& n, PurchaseState& out);
void decode_json(const json::Node& n, PurchaseAttempt& out);

// The purchase store file: live attempts by key text and retained earlier
// incarnations by archive key.
struct PurchaseStoreDocument {
  std::map<std::string, PurchaseAttempt> attempts;
  std::map<std::string, PurchaseAttempt> superseded;
  bool operator==(const PurchaseStoreDocument&) const = default;
};
void decode_json(const json::Node& n, PurchaseStoreDocument& out);
std::string encode_store(const PurchaseStoreDocument& doc);

// Moves every live attempt kept under a key text other than its own to the
// archive, merging with an archived copy already there. Returns whether the
// document changed.
bool settle_misfiled(PurchaseStoreDocument& doc);

}  // namespace orv::payments::flow
