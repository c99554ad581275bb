/*
 * Turns the spend-policy document into JSON text and back, and builds and parses the text keys of
 * the day counters. The decoders nest: reading a SpendPolicyFile reads its sections, whose records
 * go to the overloads for limits, approvals and reservations, and each of those first insists on a
 * JSON object. encode_store writes the same field names in a fixed order, so equal documents give
 * equal text. Amounts travel as decimal strings in both directions. A counter key starts with its
 * day, so counter_key_day can recover the day without looking at the rest.
 */
#include "payments/spend_policy_file.h"

#include <array>

#include "payments/envelope.h"

namespace orv::payments {

namespace {

// Gives ApprovalState a decode_json overload that the record reader can pick; the ApprovalRecord
// decoder unwraps the value at once.
struct StateField {
  ApprovalState value = ApprovalState::Pending;
};
void decode_json(const json::Node& n, StateField& out) {
  // The index in this list picks the state, so "pending" must stay first. A name not listed here,
  // such as "rejected", fails the read.
  static constexpr std::array<std::string_view, 2> kNames = {"pending", "approved"};
  if (auto i = n.unit_variant(kNames)) out.value = *i == 0 ? ApprovalState::Pending : ApprovalState::Approved;
}

void write_limits(json::Writer& w, const SpendLimits& l) {
  w.begin_object();
  // An unset limit is left out, not written as null. The lists are written even when empty.
  if (l.max_per_call) w.key("max_per_call").value(amount_to_decimal_string(*l.max_per_call));
  if (l.max_per_day) w.key("max_per_day").value(amount_to_decimal_string(*l.max_per_day));
  w.key("allowed_networks").begin_array();
  for (const auto& s : l.allowed_networks) w.value(s);
  w.end_array();
  w.key("allowed_assets").begin_array();
  for (const auto& s : l.allowed_assets) w.value(s);
  w.end_array();
  w.end_object();
}

}  // namespace

// Each record of the policy file is a JSON object; the reader's array form of
// a record is not a policy file and fails with its type error.
void decode_json(const json::Node& n, SpendLimits& out) {
  if (!record_is_object(n, "struct SpendLimits")) return;
  json::RecordReader r(n, "struct SpendLimits", 4);
  // Absent and null both leave a limit unset. The lists below may be absent, but null is a type
  // error for them.
  if (auto a = r.optional<Amount>("max_per_call")) out.max_per_call = a->value;
  if (auto a = r.optional<Amount>("max_per_day")) out.max_per_day = a->value;
  out.allowed_networks = r.or_default<std::vector<std::string>>("allowed_networks");
  out.allowed_assets = r.or_default<std::vector<std::string>>("allowed_assets");
}

void decode_json(const json::Node& n, ApprovalRecord& out) {
  if (!record_is_object(n, "struct ApprovalRecord")) return;
  json::RecordReader r(n, "struct ApprovalRecord", 3);
  // Only the state is required: {"state":"approved"} reads as an approval with an empty capability
  // and no quote bytes.
  out.state = r.required<StateField>("state").value;
  out.capability = r.or_default<std::string>("capability");
  out.quote_b64 = r.or_default<std::string>("quote_b64");
}

void decode_json(const json::Node& n, Reservation& out) {
  if (!record_is_object(n, "struct Reservation")) return;
  json::RecordReader r(n, "struct Reservation", 5);
  out.day = r.required<uint64_t>("day");
  out.network = r.required<std::string>("network");
  out.asset = r.required<std::string>("asset");
  out.amount = r.required<Amount>("amount").value;
  // A reservation stored without holders counts as one hold.
  out.holders = r.or_default<uint32_t>("holders", 1);
}

void decode_json(const json::Node& n, SpendPolicyFile& out) {
  if (!record_is_object(n, "struct SpendPolicyFile")) return;
  // Every section may be absent, so {} reads as a default document. Unknown keys are passed over;
  // a repeated key fails the read.
  json::RecordReader r(n, "struct SpendPolicyFile", 5);
  out.defaults = r.or_default<SpendLimits>("defaults");
  out.per_capability = r.or_default<std::map<std::string, SpendLimits>>("per_capability");
  out.counters = r.or_default<std::map<std::string, std::string>>("counters");
  out.approvals = r.or_default<std::map<std::string, ApprovalRecord>>("approvals");
  out.reservations = r.or_default<std::map<std::string, Reservation>>("reservations");
}

std::string encode_store(const SpendPolicyFile& doc) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("defaults");
  write_limits(w, doc.defaults);
  w.key("per_capability").begin_object();
  for (const auto& [k, l] : doc.per_capability) {
    w.key(k);
    write_limits(w, l);
  }
  w.end_object();
  w.key("counters").begin_object();
  for (const auto& [k, v] : doc.counters) w.key(k).value(v);
  w.end_object();
  w.key("approvals").begin_object();
  for (const auto& [k, a] : doc.approvals) {
    w.key(k).begin_object();
    w.key("state").value(a.state == ApprovalState::Pending ? "pending" : "approved");
    w.key("capability").value(a.capability);
    w.key("quote_b64").value(a.quote_b64);
    w.end_object();
  }
  w.end_object();
  w.key("reservations").begin_object();
  for (const auto& [k, r] : doc.reservations) {
    w.key(k).begin_object();
    w.key("day").value(r.day);
    w.key("network").value(r.network);
    w.key("asset").value(r.asset);
    w.key("amount").value(amount_to_decimal_string(r.amount));
    w.key("holders").value(r.holders);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

// Day 20437, "mock:orv" and "musd" give "20437|mock:orv|musd".
std::string counter_key(uint64_t day, std::string_view network, std::string_view asset) {
  std::string k = std::to_string(day);
  k += '|';
  k += network;
  k += '|';
  k += asset;
  return k;
}

std::optional<uint64_t> counter_key_day(std::string_view key) {
  // Without a bar, find returns npos and the whole key is taken as the day.
  std::string_view piece = key.substr(0, key.find('|'));
  if (piece.empty() || piece == "+" || piece == "-") return std::nullopt;
  if (piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, since the product could wrap. For 18446744073709551616 the last
    // digit gives (UINT64_MAX - 6) / 10 = 1844674407370955160, v is one more, and the key is
    // refused; a last digit of 5 still fits.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace orv::payments
