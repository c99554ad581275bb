/*
 * Keeps the record of one purchase attempt: its lifecycle rules, the minting of its identifiers,
 * the folding together of two copies, and its JSON forms. A purchase moves through the kinds in
 * `PurchaseState`; `caller_transition_allowed` answers whether a caller may make a step, while
 * `merge` ranks two copies by how far money may have moved. `start_generation` begins the attempt
 * again under a new identity, after which an `IntentKey` taken earlier no longer matches. The
 * store form goes out through `encode_store` and comes back through the `decode_json` overloads,
 * and `write_row` gives a separate, name-ordered view. After a load, `settle_misfiled` can move
 * entries whose map key disagrees with their record into the archive. The only state shared
 * between calls is the pair of counters behind the identifiers.
 */
#include "payments/flow/purchase_attempt.h"

#include <unistd.h>

#include <atomic>
#include <limits>

#include "common/base64.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/le.h"

namespace orv::payments::flow {

namespace {

// Indexed by the numeric value of `PurchaseStateKind`, so the order here must follow the enum. The
// same table turns a tag into a kind on reading: `decode_json` casts the matched index straight to
// the enum. Changing a spelling changes the stored format, and swapping two entries would load one
// state as another.
constexpr std::string_view kStateNames[kPurchaseStateCount] = {
    "preparing", "quoted",           "awaiting_approval", "paying",           "paid",     "unknown",
    "refused_unexposed", "refused_exposed", "submitted", "paid_unexecutable", "resolved",
};

using K = PurchaseStateKind;

// Bit `to` of row `from`: the caller may write `to` over `from`.
constexpr uint16_t bit(K k) { return static_cast<uint16_t>(1u << static_cast<unsigned>(k)); }
// Rows follow the enum order too. Staying in the same state needs its own bit: preparing, paying,
// paid and unknown have it, quoted does not. A row of 0, as for submitted and resolved, lets a
// caller write nothing further. For example, the preparing row is bits 0 and 1, value 3. A new
// kind needs a row here, a name above and a larger `kPurchaseStateCount`; `uint16_t` has room for
// 16 kinds.
constexpr uint16_t kTransitions[kPurchaseStateCount] = {
    /* preparing */ bit(K::Preparing) | bit(K::Quoted),
    /* quoted */ bit(K::Preparing) | bit(K::AwaitingApproval) | bit(K::Paying) | bit(K::RefusedUnexposed),
    /* awaiting_approval */ bit(K::Preparing) | bit(K::Paying) | bit(K::RefusedUnexposed),
    /* paying */ bit(K::Paying) | bit(K::Paid) | bit(K::Unknown) | bit(K::RefusedExposed),
    /* paid */ bit(K::Paid) | bit(K::Submitted) | bit(K::PaidUnexecutable),
    /* unknown */ bit(K::Paid) | bit(K::Unknown) | bit(K::RefusedUnexposed) | bit(K::RefusedExposed),
    /* refused_unexposed */ bit(K::Preparing),
    /* refused_exposed */ bit(K::Resolved),
    /* submitted */ 0,
    /* paid_unexecutable */ bit(K::Resolved),
    /* resolved */ 0,
};

// Hashed ahead of the other inputs, these two labels keep lease ids and incarnations apart: the
// same pid, counter, time and key give different digests under each. Editing a label changes every
// id derived with it.
constexpr std::string_view kLeaseLabel = "orv.payments.a2a.lease@1";
constexpr std::string_view kGenerationLabel = "orv.payments.a2a.generation@1";
// Member name that marks resolved evidence as wrapped by `merge`, with the earlier evidence kept
// inside the wrapper.
constexpr std::string_view kLateSettlementTag = "orv.payments.a2a.late_settlement@1";

// Both counters start at 0 in every process, so a counter value alone is not unique across
// restarts; the process id and the time are hashed along with it. The atomic increment gives two
// threads different values even when they pass the same time and key.
std::atomic<uint64_t> g_lease_counter{0};
std::atomic<uint64_t> g_generation_counter{0};

// Integers enter the hash at a fixed width, so neighbouring fields cannot run into each other: 1
// followed by 23 hashes differently from 12 followed by 3. The width is part of the identifier's
// definition, so changing it changes the resulting ids.
void put_u32(hash::Blake3Hasher& h, uint32_t v) {
  uint8_t b[4];
  le::put32(b, v);
  h.update(b);
}
void put_u64(hash::Blake3Hasher& h, uint64_t v) {
  uint8_t b[8];
  le::store<uint64_t>(b, v);
  h.update(b);
}
// Keeps the first 16 bytes of the digest, which gives 32 hex digits.
std::string first16_hex(const hash::Digest32& d) { return hex::encode(std::span<const uint8_t>(d.data(), 16)); }

// True when `hay` is `needle` or holds it as a member value or element at
// any depth.
bool holds(const json::Value& hay, const json::Value& needle) {
  if (hay == needle) return true;
  if (const json::Array* a = hay.as_array()) {
    for (const json::Value& e : *a)
      if (holds(e, needle)) return true;
  } else if (const json::Object* o = hay.as_object()) {
    for (const json::Member& m : *o)
      if (holds(m.value, needle)) return true;
  }
  return false;
}

// A byte string held as standard base64.
struct Base64Bytes {
  std::vector<uint8_t> bytes;
};
// A value that is not a string, or text that does not decode, is reported on the node, and `out`
// is left as it was.
void decode_json(const json::Node& n, Base64Bytes& out) {
  if (!n.value().is_string()) {
    n.invalid_type("a base64 string");
    return;
  }
  auto d = base64::decode(*n.value().as_string());
  if (!d) {
    n.custom(d.error());
    return;
  }
  out.bytes = std::move(*d);
}
// Keeps an absent member distinct from one that is present with no bytes: the first gives no
// value, the second an empty vector.
std::optional<std::vector<uint8_t>> from_b64(std::optional<Base64Bytes> b) {
  if (!b) return std::nullopt;
  return std::move(b->bytes);
}

// Writes the signature as an array of numbers, so the bytes 01 ff become [1,255]. `decode_json`
// for the proof reads that same shape back, so switching this to base64 would break the round
// trip.
void write_sig(json::Writer& w, const std::vector<uint8_t>& sig) {
  w.begin_array();
  for (uint8_t b : sig) w.value(static_cast<uint64_t>(b));
  w.end_array();
}

// Serves both the stored form and the operator's row, because for these three members the record's
// order and name order are the same.
void write_key(json::Writer& w, const PurchaseKey& k) {
  w.begin_object();
  w.key("caller_hex").value(k.caller_hex);
  w.key("provider_node").value(k.provider_node);
  w.key("task_id").value(k.task_id);
  w.end_object();
}

// Name order, for `write_row`. The stored attempt uses the variant below, which puts `seq` first.
void write_generation(json::Writer& w, const AttemptGeneration& g) {
  w.begin_object();
  w.key("incarnation").value(g.incarnation);
  w.key("seq").value(g.seq);
  w.end_object();
}

void write_generation_stored(json::Writer& w, const AttemptGeneration& g) {
  w.begin_object();
  w.key("seq").value(g.seq);
  w.key("incarnation").value(g.incarnation);
  w.end_object();
}

void write_proof_stored(json::Writer& w, const TaskPaymentProof& p) {
  w.begin_object();
  w.key("quote_id").value(p.quote_id);
  w.key("binding_sig");
  write_sig(w, p.binding_sig);
  w.end_object();
}

// Differs from the public `write_json` for a refusal only in the last two members: here
// `safe_to_retry` precedes `safe_to_requote`, while name order reverses them.
void write_refusal_stored(json::Writer& w, const RefusalRecord& r) {
  w.begin_object();
  w.key("at_ns").value(r.at_ns);
  w.key("message").value(r.message);
  if (r.reason) w.key("reason").value(*r.reason);
  w.key("safe_to_retry").value(r.safe_to_retry);
  w.key("safe_to_requote").value(r.safe_to_requote);
  w.end_object();
}

// A state as the store file holds it: the tag first, then the variant's
// members in the record's own order.
void write_state_stored(json::Writer& w, const PurchaseState& s) {
  w.begin_object();
  w.key("state").value(s.name());
  switch (s.kind) {
    case K::Preparing:
    case K::Paying:
      w.key("lease_id").value(s.lease_id);
      w.key("since_ns").value(s.since_ns);
      break;
    case K::Paid:
    case K::PaidUnexecutable:
      w.key("proof");
      write_proof_stored(w, s.proof);
      w.key("billing").value(s.billing);
      if (s.kind == K::PaidUnexecutable) {
        w.key("refusal");
        write_refusal_stored(w, s.refusal);
      }
      break;
    case K::Unknown: w.key("last_error").value(s.last_error); break;
    case K::RefusedUnexposed: w.key("reason").value(s.reason); break;
    case K::RefusedExposed:
      w.key("reason").value(s.reason);
      w.key("reservation_kept").value(s.reservation_kept);
      break;
    case K::Submitted: w.key("task_id").value(s.task_id); break;
    case K::Resolved:
      w.key("outcome").value(s.outcome);
      w.key("evidence").value(s.evidence);
      break;
    // These two kinds carry no members, so the object holds just its tag, as in
    // {"state":"quoted"}.
    case K::Quoted:
    case K::AwaitingApproval: break;
  }
  w.end_object();
}

// A state as the host sees it: every member, the tag included, in name
// order.
void write_state_sorted(json::Writer& w, const PurchaseState& s) {
  w.begin_object();
  switch (s.kind) {
    case K::Preparing:
    case K::Paying:
      w.key("lease_id").value(s.lease_id);
      w.key("since_ns").value(s.since_ns);
      break;
    case K::Paid:
    case K::PaidUnexecutable:
      w.key("billing").value(s.billing);
      w.key("proof");
      write_json(w, s.proof);
      if (s.kind == K::PaidUnexecutable) {
        w.key("refusal");
        write_json(w, s.refusal);
      }
      break;
    case K::Unknown: w.key("last_error").value(s.last_error); break;
    case K::RefusedUnexposed: w.key("reason").value(s.reason); break;
    case K::RefusedExposed:
      w.key("reason").value(s.reason);
      w.key("reservation_kept").value(s.reservation_kept);
      break;
    case K::Submitted:
      // "state" sorts before "task_id".
      w.key("state").value(s.name());
      w.key("task_id").value(s.task_id);
      w.end_object();
      return;
    case K::Resolved:
      w.key("evidence").value(s.evidence);
      w.key("outcome").value(s.outcome);
      break;
    case K::Quoted:
    case K::AwaitingApproval: break;
  }
  // The tag can come last for the other kinds because their member names all sort before "state",
  // `since_ns` being the closest. A new member sorting after it needs the handling that submitted
  // has above.
  w.key("state").value(s.name());
  w.end_object();
}

}  // namespace

// Indexes without a range check, so `k` must be one of the declared kinds.
std::string_view state_name(PurchaseStateKind k) { return kStateNames[static_cast<std::size_t>(k)]; }

std::string PurchaseKey::text() const { return caller_hex + "/" + std::to_string(provider_node) + "/" + task_id; }

std::string AttemptGeneration::render() const { return "gen " + std::to_string(seq) + "/" + incarnation; }

std::string IntentKey::render() const { return generation.render() + " quote " + (quote_id ? *quote_id : "-"); }

PurchaseState PurchaseState::preparing(std::string lease_id, uint64_t since_ns) {
  PurchaseState s;
  s.kind = K::Preparing;
  s.lease_id = std::move(lease_id);
  s.since_ns = since_ns;
  return s;
}
// Relies on the default `kind` in the header being `Quoted`; changing that default would change
// what this returns.
PurchaseState PurchaseState::quoted() { return PurchaseState{}; }
PurchaseState PurchaseState::awaiting_approval() {
  PurchaseState s;
  s.kind = K::AwaitingApproval;
  return s;
}
// Takes the lease fields from `preparing` and then changes the kind, since both kinds carry the
// same two members.
PurchaseState PurchaseState::paying(std::string lease_id, uint64_t since_ns) {
  PurchaseState s = preparing(std::move(lease_id), since_ns);
  s.kind = K::Paying;
  return s;
}
PurchaseState PurchaseState::paid(TaskPaymentProof proof, json::Value billing) {
  PurchaseState s;
  s.kind = K::Paid;
  s.proof = std::move(proof);
  s.billing = std::move(billing);
  return s;
}
PurchaseState PurchaseState::unknown(std::string last_error) {
  PurchaseState s;
  s.kind = K::Unknown;
  s.last_error = std::move(last_error);
  return s;
}
PurchaseState PurchaseState::refused_unexposed(std::string reason) {
  PurchaseState s;
  s.kind = K::RefusedUnexposed;
  s.reason = std::move(reason);
  return s;
}
PurchaseState PurchaseState::refused_exposed(std::string reason, bool reservation_kept) {
  PurchaseState s;
  s.kind = K::RefusedExposed;
  s.reason = std::move(reason);
  s.reservation_kept = reservation_kept;
  return s;
}
PurchaseState PurchaseState::submitted(std::string task_id) {
  PurchaseState s;
  s.kind = K::Submitted;
  s.task_id = std::move(task_id);
  return s;
}
// Built on `paid`, so a purchase that was paid but refused still holds its proof and billing next
// to the refusal.
PurchaseState PurchaseState::paid_unexecutable(TaskPaymentProof proof, json::Value billing, RefusalRecord refusal) {
  PurchaseState s = paid(std::move(proof), std::move(billing));
  s.kind = K::PaidUnexecutable;
  s.refusal = std::move(refusal);
  return s;
}
PurchaseState PurchaseState::resolved(std::string outcome, json::Value evidence) {
  PurchaseState s;
  s.kind = K::Resolved;
  s.outcome = std::move(outcome);
  s.evidence = std::move(evidence);
  return s;
}

// Tests one bit in the row of `from`. Going from quoted to paid checks bit 4 against a row holding
// bits 0, 2, 3 and 6, which gives false: the attempt has to pass through paying first.
bool caller_transition_allowed(PurchaseStateKind from, PurchaseStateKind to) {
  return (kTransitions[static_cast<std::size_t>(from)] & bit(to)) != 0;
}

std::string illegal_transition_text(PurchaseStateKind from, PurchaseStateKind to) {
  // The three escaped bytes are the UTF-8 form of the right arrow. The space after them ends the
  // last hex escape, which would otherwise take in any hex digit that followed.
  return "`" + std::string(state_name(from)) + "` \xE2\x86\x92 `" + std::string(state_name(to)) +
         "` is not a caller purchase transition";
}

// Used by `merge` to decide which of two copies may replace the other. Unknown ranks with paying,
// because a payment whose result is not known may still have gone through.
int money_rank(PurchaseStateKind k) {
  switch (k) {
    case K::Preparing:
    case K::Quoted:
    case K::AwaitingApproval:
    case K::RefusedUnexposed: return 0;
    case K::Paying:
    case K::Unknown:
    case K::RefusedExposed: return 1;
    case K::Paid:
    case K::Submitted:
    case K::PaidUnexecutable: return 2;
    case K::Resolved: return 3;
  }
  // Reached only when `k` holds a value outside the enum.
  return 0;
}

// Gives the same id for the same arguments, so a caller that supplies the pid and counter gets a
// repeatable result. The key goes in last because it is the one input here whose length varies.
std::string lease_id_from(uint32_t pid, uint64_t counter, uint64_t now_ns, std::string_view intent_key) {
  hash::Blake3Hasher h;
  h.update(hash::as_bytes(kLeaseLabel));
  put_u32(h, pid);
  put_u64(h, counter);
  put_u64(h, now_ns);
  h.update(hash::as_bytes(intent_key));
  return first16_hex(h.finalize());
}

// Hashes `seq` as well, so the incarnation depends on the generation number it is minted for.
std::string incarnation_from(uint32_t pid, uint64_t counter, uint64_t now_ns, uint64_t seq,
                             std::string_view intent_key) {
  hash::Blake3Hasher h;
  h.update(hash::as_bytes(kGenerationLabel));
  put_u32(h, pid);
  put_u64(h, counter);
  put_u64(h, now_ns);
  put_u64(h, seq);
  h.update(hash::as_bytes(intent_key));
  return first16_hex(h.finalize());
}

std::string a2a_lease_id(std::string_view intent_key, uint64_t now_ns) {
  return lease_id_from(static_cast<uint32_t>(::getpid()), g_lease_counter.fetch_add(1), now_ns, intent_key);
}

// The sequence number is passed through unchanged; advancing it is up to the caller, as
// `start_generation` does.
AttemptGeneration a2a_generation_id(std::string_view intent_key, uint64_t now_ns, uint64_t seq) {
  return {seq, incarnation_from(static_cast<uint32_t>(::getpid()), g_generation_counter.fetch_add(1), now_ns, seq,
                                intent_key)};
}

// Sequence 3 with incarnation "x" under the key text "ab/7/t1" gives "ab/7/t1#superseded/3-x". A
// record loaded without a generation has sequence 0 and no incarnation, so its archive key ends in
// "0-".
std::string PurchaseAttempt::archive_key() const {
  return key.text() + "#superseded/" + std::to_string(generation.seq) + "-" + generation.incarnation;
}

// Keeps `key` and `commitment` and clears everything that belonged to the old quote. The current
// state is not checked and the old record is not archived here, so a caller that wants to keep it
// must copy it and take its `archive_key` first, because the generation is overwritten.
std::optional<std::string> PurchaseAttempt::start_generation(std::string lease_id, uint64_t now_ns) {
  std::optional<std::string> old_quote = std::move(quote_id);
  // Moving from an optional leaves it engaged with a moved-from string, so without this reset the
  // attempt would still appear to hold a quote.
  quote_id.reset();
  // Stops at the largest value instead of wrapping to 0: 4 becomes 5, but the maximum stays put.
  // From then on only the fresh incarnation tells two generations apart.
  uint64_t seq = generation.seq == std::numeric_limits<uint64_t>::max() ? generation.seq : generation.seq + 1;
  generation = a2a_generation_id(key.text(), now_ns, seq);
  prepared.reset();
  quote_bytes.reset();
  quote_expires_at_ns.reset();
  payload_bytes.reset();
  // The lease starts at `now_ns`, so its age is measured from the restart and not from any earlier
  // lease.
  state = PurchaseState::preparing(std::move(lease_id), now_ns);
  updated_at_ns = now_ns;
  return old_quote;
}

// Expects a copy in paid or paid_unexecutable, since the proof and billing are at their defaults
// in other kinds. The refusal is left out, so two copies that differ only in having one yield
// equal evidence. `updated_at_ns` is included, so the same payment with a different update time
// counts as separate evidence. A missing quote id becomes null.
json::Value late_settlement_evidence(const PurchaseAttempt& incoming) {
  json::Value generation{json::Object{}};
  generation.set("incarnation", incoming.generation.incarnation);
  generation.set("seq", incoming.generation.seq);
  json::Array sig;
  for (uint8_t b : incoming.state.proof.binding_sig) sig.emplace_back(static_cast<uint64_t>(b));
  json::Value proof{json::Object{}};
  proof.set("binding_sig", json::Value(std::move(sig)));
  proof.set("quote_id", incoming.state.proof.quote_id);
  json::Value ev{json::Object{}};
  ev.set("at_ns", incoming.updated_at_ns);
  ev.set("billing", incoming.state.billing);
  ev.set("generation", std::move(generation));
  ev.set("proof", std::move(proof));
  ev.set("quote_id", incoming.quote_id ? json::Value(*incoming.quote_id) : json::Value());
  return ev;
}

// Neither the key nor the generation is compared, so the caller must pass two copies that belong
// together. There are two regimes: an unresolved attempt is replaced whole or left alone, while a
// resolved one keeps its outcome and can only gain evidence.
bool PurchaseAttempt::merge(PurchaseAttempt incoming) {
  if (state.kind != K::Resolved) {
    // A copy of lower rank is dropped, and at equal rank the incoming one wins whatever its
    // `updated_at_ns`. Holding paid (2), an incoming paying (1) is ignored; holding paying (1), an
    // incoming unknown (1) replaces it.
    if (money_rank(incoming.state.kind) < money_rank(state.kind)) return false;
    if (incoming == *this) return false;
    *this = std::move(incoming);
    return true;
  }
  // Once resolved, only a copy carrying a payment proof adds anything. An incoming submitted or
  // resolved copy is ignored, even though resolved ranks highest.
  if (incoming.state.kind != K::Paid && incoming.state.kind != K::PaidUnexecutable) return false;
  json::Value late = late_settlement_evidence(incoming);
  // Makes repeated merges harmless. After settlements A and then B, the evidence is a wrapper
  // holding B around a wrapper holding A; merging A again finds it in the inner one and changes
  // nothing.
  if (holds(state.evidence, late)) return false;
  json::Value inner{json::Object{}};
  inner.set("late_settlement", std::move(late));
  // The previous evidence is nested whole and not overwritten, so what was recorded at resolution
  // stays readable beneath any number of late settlements.
  inner.set("operator_evidence", state.evidence);
  json::Value wrapper{json::Object{}};
  wrapper.set(std::string(kLateSettlementTag), std::move(inner));
  if (wrapper == state.evidence) return false;
  state.evidence = std::move(wrapper);
  updated_at_ns = incoming.updated_at_ns;
  return true;
}

// ---------------------------------------------------------------------------
// Writers

void write_json(json::Writer& w, const PreparedTask& t) {
  w.begin_object();
  w.key("brief").begin_object();
  w.key("context_refs").begin_array();
  for (const std::string& r : t.brief.context_refs) w.value(r);
  w.end_array();
  w.key("prompt").value(t.brief.prompt);
  if (t.brief.revision) w.key("revision").value(*t.brief.revision);
  if (t.brief.service) w.key("service").value(*t.brief.service);
  w.key("tags").begin_array();
  for (const std::string& s : t.brief.tags) w.value(s);
  w.end_array();
  w.key("task_id").value(t.brief.task_id);
  w.end_object();
  w.key("offer_hash").value(t.offer_hash);
  w.key("provider_node").value(t.provider_node);
  const a2a::AdmissionReservation& r = t.reservation;
  w.key("reservation").begin_object();
  w.key("admission_id").value(r.admission_id);
  w.key("capability").value(r.capability);
  w.key("commitment").value(r.commitment);
  w.key("expires_at").value(r.expires_at);
  if (r.pricing_terms) w.key("pricing_terms").value(*r.pricing_terms);
  w.key("purchase_hash").value(r.purchase_hash);
  w.key("task_id").value(r.task_id);
  w.end_object();
  w.end_object();
}

void write_json(json::Writer& w, const TaskPaymentProof& p) {
  w.begin_object();
  w.key("binding_sig");
  write_sig(w, p.binding_sig);
  w.key("quote_id").value(p.quote_id);
  w.end_object();
}

void write_json(json::Writer& w, const RefusalRecord& r) {
  w.begin_object();
  w.key("at_ns").value(r.at_ns);
  w.key("message").value(r.message);
  if (r.reason) w.key("reason").value(*r.reason);
  w.key("safe_to_requote").value(r.safe_to_requote);
  w.key("safe_to_retry").value(r.safe_to_retry);
  w.end_object();
}

void write_json(json::Writer& w, const PurchaseState& s) { write_state_sorted(w, s); }

// Quote and payload bytes are written as base64 strings, while the signature inside the state
// stays an array of numbers; each reader expects its own form. Absent optionals are omitted, which
// `decode_json` reads back as no value.
void write_json(json::Writer& w, const PurchaseAttempt& a) {
  w.begin_object();
  w.key("key");
  write_key(w, a.key);
  w.key("commitment").value(a.commitment);
  w.key("generation");
  write_generation_stored(w, a.generation);
  if (a.prepared) {
    w.key("prepared");
    write_json(w, *a.prepared);
  }
  if (a.quote_bytes) w.key("quote_bytes").value(base64::encode(*a.quote_bytes));
  if (a.quote_id) w.key("quote_id").value(*a.quote_id);
  if (a.quote_expires_at_ns) w.key("quote_expires_at_ns").value(*a.quote_expires_at_ns);
  if (a.payload_bytes) w.key("payload_bytes").value(base64::encode(*a.payload_bytes));
  w.key("state");
  write_state_stored(w, a.state);
  w.key("updated_at_ns").value(a.updated_at_ns);
  w.end_object();
}

// Needs the sorted helpers for the generation and state, not the stored ones. `retained` comes
// from the caller and is not part of the attempt; its place between `quote_id` and `state` keeps
// the name order.
void write_row(json::Writer& w, const PurchaseAttempt& a, bool retained) {
  w.begin_object();
  w.key("commitment").value(a.commitment);
  w.key("generation");
  write_generation(w, a.generation);
  w.key("key");
  write_key(w, a.key);
  if (a.payload_bytes) w.key("payload_bytes").value(base64::encode(*a.payload_bytes));
  if (a.prepared) {
    w.key("prepared");
    write_json(w, *a.prepared);
  }
  if (a.quote_bytes) w.key("quote_bytes").value(base64::encode(*a.quote_bytes));
  if (a.quote_expires_at_ns) w.key("quote_expires_at_ns").value(*a.quote_expires_at_ns);
  if (a.quote_id) w.key("quote_id").value(*a.quote_id);
  w.key("retained").value(retained);
  w.key("state");
  write_state_sorted(w, a.state);
  w.key("updated_at_ns").value(a.updated_at_ns);
  w.end_object();
}

// Both maps iterate in key order, so equal documents are written with their entries in the same
// order. Both sections are written even when empty.
std::string encode_store(const PurchaseStoreDocument& doc) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("attempts").begin_object();
  for (const auto& [k, a] : doc.attempts) {
    w.key(k);
    write_json(w, a);
  }
  w.end_object();
  w.key("superseded").begin_object();
  for (const auto& [k, a] : doc.superseded) {
    w.key(k);
    write_json(w, a);
  }
  w.end_object();
  w.end_object();
  return out;
}

// ---------------------------------------------------------------------------
// Readers

void decode_json(const json::Node& n, PurchaseKey& out) {
  json::RecordReader r(n, "struct PurchaseKey", 3);
  out.caller_hex = r.required<std::string>("caller_hex");
  out.provider_node = r.required<uint64_t>("provider_node");
  out.task_id = r.required<std::string>("task_id");
}

void decode_json(const json::Node& n, AttemptGeneration& out) {
  json::RecordReader r(n, "struct AttemptGeneration", 2);
  out.seq = r.required<uint64_t>("seq");
  out.incarnation = r.required<std::string>("incarnation");
}

void decode_json(const json::Node& n, TaskPaymentProof& out) {
  json::RecordReader r(n, "struct TaskPaymentProof", 2);
  out.quote_id = r.required<std::string>("quote_id");
  out.binding_sig = r.required<std::vector<uint8_t>>("binding_sig");
}

void decode_json(const json::Node& n, RefusalRecord& out) {
  json::RecordReader r(n, "struct RefusalRecord", 5);
  out.at_ns = r.required<uint64_t>("at_ns");
  out.message = r.required<std::string>("message");
  out.reason = r.optional<std::string>("reason");
  out.safe_to_retry = r.required<bool>("safe_to_retry");
  out.safe_to_requote = r.required<bool>("safe_to_requote");
}

void decode_json(const json::Node& n, PreparedTask& out) {
  json::RecordReader r(n, "struct PreparedTask", 4);
  out.provider_node = r.required<uint64_t>("provider_node");
  out.brief = r.required<a2a::TaskBrief>("brief");
  out.offer_hash = r.required<std::string>("offer_hash");
  out.reservation = r.required<a2a::AdmissionReservation>("reservation");
}

// A value that is not an object, or a tag that cannot be resolved, ends the function before `out`
// is touched.
void decode_json(const json::Node& n, PurchaseState& out) {
  if (!n.value().is_object()) {
    n.invalid_type("internally tagged enum PurchaseState");
    return;
  }
  auto t = n.tagged("state", "internally tagged enum PurchaseState", kStateNames);
  if (!t) return;
  // Clears members left from an earlier use of `out`. State equality compares every member, so a
  // leftover lease id on a paid state would make it unequal to the same state built by `paid`.
  out = PurchaseState{};
  // The index into `kStateNames` becomes the kind directly: a tag of "paid" is entry 4, which is
  // `PurchaseStateKind::Paid`.
  out.kind = static_cast<K>(t->variant);
  switch (out.kind) {
    case K::Preparing:
    case K::Paying: {
      json::RecordReader r(t->content, out.kind == K::Preparing ? "struct variant PurchaseState::Preparing"
                                                                : "struct variant PurchaseState::Paying",
                           2);
      out.lease_id = r.required<std::string>("lease_id");
      out.since_ns = r.required<uint64_t>("since_ns");
      break;
    }
    case K::Paid: {
      json::RecordReader r(t->content, "struct variant PurchaseState::Paid", 2);
      out.proof = r.required<TaskPaymentProof>("proof");
      out.billing = r.required<json::Value>("billing");
      break;
    }
    case K::PaidUnexecutable: {
      json::RecordReader r(t->content, "struct variant PurchaseState::PaidUnexecutable", 3);
      out.proof = r.required<TaskPaymentProof>("proof");
      out.billing = r.required<json::Value>("billing");
      out.refusal = r.required<RefusalRecord>("refusal");
      break;
    }
    case K::Unknown: {
      json::RecordReader r(t->content, "struct variant PurchaseState::Unknown", 1);
      out.last_error = r.required<std::string>("last_error");
      break;
    }
    case K::RefusedUnexposed: {
      json::RecordReader r(t->content, "struct variant PurchaseState::RefusedUnexposed", 1);
      out.reason = r.required<std::string>("reason");
      break;
    }
    case K::RefusedExposed: {
      json::RecordReader r(t->content, "struct variant PurchaseState::RefusedExposed", 2);
      out.reason = r.required<std::string>("reason");
      out.reservation_kept = r.required<bool>("reservation_kept");
      break;
    }
    case K::Submitted: {
      json::RecordReader r(t->content, "struct variant PurchaseState::Submitted", 1);
      out.task_id = r.required<std::string>("task_id");
      break;
    }
    case K::Resolved: {
      json::RecordReader r(t->content, "struct variant PurchaseState::Resolved", 2);
      out.outcome = r.required<std::string>("outcome");
      out.evidence = r.required<json::Value>("evidence");
      break;
    }
    case K::Quoted:
    case K::AwaitingApproval: {
      json::RecordReader r(t->content, "unit variant PurchaseState", 0);
      break;
    }
  }
}

void decode_json(const json::Node& n, PurchaseAttempt& out) {
  json::RecordReader r(n, "struct PurchaseAttempt", 10);
  out.key = r.required<PurchaseKey>("key");
  out.commitment = r.required<std::string>("commitment");
  // Records written before generations existed have none: seq 0, no incarnation.
  out.generation = r.or_default<AttemptGeneration>("generation");
  out.prepared = r.optional<PreparedTask>("prepared");
  // Read through `Base64Bytes` and then unwrapped, since the record keeps plain bytes.
  out.quote_bytes = from_b64(r.optional<Base64Bytes>("quote_bytes"));
  out.quote_id = r.optional<std::string>("quote_id");
  out.quote_expires_at_ns = r.optional<uint64_t>("quote_expires_at_ns");
  out.payload_bytes = from_b64(r.optional<Base64Bytes>("payload_bytes"));
  out.state = r.required<PurchaseState>("state");
  out.updated_at_ns = r.required<uint64_t>("updated_at_ns");
}

// A section missing from the file loads as an empty map. Map keys are taken as they stand; whether
// a live entry's key agrees with its record is settled separately by `settle_misfiled`.
void decode_json(const json::Node& n, PurchaseStoreDocument& out) {
  json::RecordReader r(n, "struct PurchaseStoreDocument", 2);
  out.attempts = r.or_default<std::map<std::string, PurchaseAttempt>>("attempts");
  out.superseded = r.or_default<std::map<std::string, PurchaseAttempt>>("superseded");
}

// A misfiled attempt goes to the archive and is not refiled under its own key, so it cannot
// displace a live attempt there. An entry stored under "ab/7/t1" whose own key text is "ab/7/t2"
// lands under "ab/7/t2#superseded/" plus its generation. A second run finds nothing to move and
// returns false.
bool settle_misfiled(PurchaseStoreDocument& doc) {
  bool changed = false;
  for (auto it = doc.attempts.begin(); it != doc.attempts.end();) {
    if (it->second.key.text() == it->first) {
      ++it;
      continue;
    }
    PurchaseAttempt moved = std::move(it->second);
    // The record is moved out before the erase destroys its node, and `erase` returns the next
    // entry, so the loop does not advance again.
    it = doc.attempts.erase(it);
    changed = true;
    std::string archive = moved.archive_key();
    // Passes `moved` as a copy because it is still needed when the archive key is already taken.
    // The result of `merge` can be ignored: removing the live entry has already changed the
    // document.
    auto [at, inserted] = doc.superseded.try_emplace(archive, moved);
    if (!inserted) at->second.merge(std::move(moved));
  }
  return changed;
}

}  // namespace orv::payments::flow
