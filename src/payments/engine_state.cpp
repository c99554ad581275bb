/*
 * Translates the engine state to and from its JSON text and retires quotes that are finished. The
 * decoders fill records member by member, and the encoders write the members in one fixed order.
 * encode_store and encode_quote_record share write_quote_record, which is what lets the state
 * index splice a single record into a stored text and still match a full encoding.
 * retire_settled_quotes changes the state in memory, so its effect lasts only if the caller saves
 * that state afterwards.
 */
#include "payments/engine_state.h"

namespace orv::payments {

namespace {

void write_opt(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.value(*v);
  else w.null();
}
void write_opt(json::Writer& w, std::string_view key, const std::optional<uint64_t>& v) {
  w.key(key);
  if (v) w.value(*v);
  else w.null();
}

}  // namespace

void decode_json(const json::Node& n, QuoteRecord& out) {
  // The count equals the nineteen members read below, so adding a member changes both. Members
  // read with or_default may be absent from the text, the required ones may not.
  json::RecordReader r(n, "struct QuoteRecord", 19);
  out.idempotency_key = r.required<std::string>("idempotency_key");
  out.payload_hash = r.required<std::string>("payload_hash");
  out.capability = r.required<std::string>("capability");
  out.caller_hex = r.required<std::string>("caller_hex");
  out.requirements_b64 = r.required<std::string>("requirements_b64");
  out.payload_b64 = r.required<std::string>("payload_b64");
  out.expires_at_ns = r.or_default<std::optional<uint64_t>>("expires_at_ns");
  out.in_flight = r.required<bool>("in_flight");
  out.in_flight_since_ns = r.or_default<std::optional<uint64_t>>("in_flight_since_ns");
  out.frozen = r.or_default<std::optional<std::string>>("frozen");
  out.served = r.required<bool>("served");
  out.input_hash = r.or_default<std::optional<std::string>>("input_hash");
  out.redeemed = r.or_default<bool>("redeemed", false);
  out.redeemed_for = r.or_default<std::optional<std::string>>("redeemed_for");
  out.chain = r.or_default<std::vector<VerificationEvent>>("chain");
  out.billing = r.or_default<std::optional<BillingEvent>>("billing");
  out.billing_published = r.or_default<bool>("billing_published", false);
  // This member and the next must tolerate absence, because write_quote_record leaves them out
  // when they are unset.
  out.settle_unknown = r.or_default<bool>("settle_unknown", false);
  out.unparsed_settlement = r.or_default<std::optional<std::string>>("unparsed_settlement");
}

void decode_json(const json::Node& n, RedemptionTombstone& out) {
  json::RecordReader r(n, "struct RedemptionTombstone", 6);
  out.capability = r.required<std::string>("capability");
  out.caller_hex = r.required<std::string>("caller_hex");
  out.input_hash = r.or_default<std::optional<std::string>>("input_hash");
  out.redeemed_for = r.or_default<std::optional<std::string>>("redeemed_for");
  out.billing_id = r.or_default<std::optional<std::string>>("billing_id");
  out.retired_at_ns = r.required<uint64_t>("retired_at_ns");
}

void decode_json(const json::Node& n, EngineState& out) {
  json::RecordReader r(n, "struct EngineState", 4);
  // Each of the four maps may be missing and is then empty, so an object with no members reads as
  // the empty state.
  out.consumed = r.or_default<std::map<std::string, std::string>>("consumed");
  out.consumed_transactions = r.or_default<std::map<std::string, std::string>>("consumed_transactions");
  out.quotes = r.or_default<std::map<std::string, QuoteRecord>>("quotes");
  out.redemptions = r.or_default<std::map<std::string, RedemptionTombstone>>("redemptions");
}

// Any change to the order or form of the members here changes the bytes of stored files, and
// through both encoders at once.
static void write_quote_record(json::Writer& w, const QuoteRecord& q) {
  w.begin_object();
  w.key("idempotency_key").value(q.idempotency_key);
  w.key("payload_hash").value(q.payload_hash);
  w.key("capability").value(q.capability);
  w.key("caller_hex").value(q.caller_hex);
  w.key("requirements_b64").value(q.requirements_b64);
  w.key("payload_b64").value(q.payload_b64);
  write_opt(w, "expires_at_ns", q.expires_at_ns);
  w.key("in_flight").value(q.in_flight);
  write_opt(w, "in_flight_since_ns", q.in_flight_since_ns);
  write_opt(w, "frozen", q.frozen);
  w.key("served").value(q.served);
  write_opt(w, "input_hash", q.input_hash);
  w.key("redeemed").value(q.redeemed);
  write_opt(w, "redeemed_for", q.redeemed_for);
  w.key("chain").begin_array();
  for (const auto& e : q.chain) w.value(e.to_json_value());
  w.end_array();
  w.key("billing");
  if (q.billing) w.value(q.billing->serialize());
  else w.null();
  w.key("billing_published").value(q.billing_published);
  // Written only when set, so files of the plain 17-member layout stay
  // byte-identical after a read and save.
  if (q.settle_unknown) w.key("settle_unknown").value(true);
  if (q.unparsed_settlement) w.key("unparsed_settlement").value(*q.unparsed_settlement);
  w.end_object();
}

// EngineStateIndex::replace_quote puts this text in place of the old record, so it must carry no
// surrounding whitespace or key.
std::string encode_quote_record(const QuoteRecord& q) {
  std::string out;
  json::Writer w(out);
  write_quote_record(w, q);
  return out;
}

// The maps iterate in key order, so equal states give equal text whatever order their entries were
// added in. The index cache compares whole texts and gains from that: saving an unchanged state
// does not force a rebuild.
std::string encode_store(const EngineState& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("consumed").begin_object();
  for (const auto& [k, v] : s.consumed) w.key(k).value(v);
  w.end_object();
  w.key("consumed_transactions").begin_object();
  for (const auto& [k, v] : s.consumed_transactions) w.key(k).value(v);
  w.end_object();
  w.key("quotes").begin_object();
  for (const auto& [k, q] : s.quotes) {
    w.key(k);
    write_quote_record(w, q);
  }
  w.end_object();
  w.key("redemptions").begin_object();
  for (const auto& [k, t] : s.redemptions) {
    w.key(k).begin_object();
    w.key("capability").value(t.capability);
    w.key("caller_hex").value(t.caller_hex);
    write_opt(w, "input_hash", t.input_hash);
    write_opt(w, "redeemed_for", t.redeemed_for);
    write_opt(w, "billing_id", t.billing_id);
    w.key("retired_at_ns").value(t.retired_at_ns);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

uint64_t retire_settled_quotes(EngineState& state, uint64_t now_ns, std::optional<uint64_t> retention,
                                uint64_t expiry_grace) {
  // Without a retention nothing is retired, which differs from a retention of zero, where quotes
  // go as soon as expiry and grace have passed.
  if (!retention) return 0;
  // Ids are copied out first, since erasing from the map inside the range loop would invalidate
  // its iterator.
  std::vector<std::string> due;
  for (const auto& [qid, q] : state.quotes) {
    // A quote with no expiry is never retired, nor is one that is frozen or still in flight,
    // however old.
    if (!q.expires_at_ns || q.frozen || !q.billing || !q.billing_published || !q.redeemed || q.in_flight) continue;
    // The bound is inclusive: expiry 100, grace 10 and retention 50 make a quote due from 160 on.
    // Saturation keeps a huge retention at the top of the range, where plain addition would wrap
    // to a small number and retire the quote at once.
    if (now_ns >= saturating_add(saturating_add(*q.expires_at_ns, expiry_grace), *retention)) due.push_back(qid);
  }
  for (const auto& qid : due) {
    // The record is moved out before the erase because the tombstone and the payload lookup still
    // need its members.
    QuoteRecord q = std::move(state.quotes[qid]);
    state.quotes.erase(qid);
    // Billing can be dereferenced because the filter above passed only quotes that have it. An
    // existing tombstone of the same id is overwritten.
    state.redemptions[qid] = RedemptionTombstone{q.capability, q.caller_hex, q.input_hash, q.redeemed_for,
                                                 q.billing->billing_event_id, now_ns};
    // The payload hash is released only if it still names this quote, so an entry held by another
    // quote stays. Entries in consumed_transactions are left alone.
    auto c = state.consumed.find(q.payload_hash);
    if (c != state.consumed.end() && c->second == qid) state.consumed.erase(c);
  }
  return due.size();
}

}  // namespace orv::payments
