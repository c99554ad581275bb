/*
 * Builds the failure documents for refused paid calls, writes them as JSON into a reply header and
 * reads them back. A constant row fixes the stage, reason, advice and payment state of each
 * failure, and build() joins it with the message and ids of the call. On the way out,
 * failure_reply_header() goes through to_header_value() to to_json(). On the way in,
 * failure_from_headers() picks the header and from_header_value() parses it, giving either a whole
 * document or nothing. The writer and the reader each spell out the member names, so a new member
 * has to be added to both.
 */
#include "a2a/failure_schematic.h"

#include <vector>

#include "a2a/refusal.h"
#include "common/json.h"
#include "rpc/request_envelope.h"
#include "wire/utf8.h"

namespace orv::a2a {

namespace {

// One row of the catalogue of failures this system builds. Every one has
// code "payment", handler_executed false and retryable equal to
// safe_to_retry.
struct Row {
  std::string_view reason;
  std::string_view stage;
  std::string_view failure_class;
  std::string_view actor;
  std::string_view next_action;  // empty: left out
  // Feeds both retryable and recovery.safe_to_retry. In the rows below, each one that allows a
  // retry also allows a new quote, but not the reverse: already_redeemed allows only the new
  // quote.
  bool retry;
  bool requote;
  // The rows use "no", "yes" or "unknown" here. "no" is paired with prior_payment "none" and "yes"
  // with "consumed", while "unknown" goes with "unknown" or, for settlement_pending, with
  // "pending". Keep the pairs consistent when adding a row.
  std::string_view funds_moved;
  std::string_view prior_payment;
};

constexpr Row kGateMissing{"gate_missing", "admission", "provider_configuration_error", "provider_operator",
                           "configure_payment_gate", false, false, "no", "none"};
constexpr Row kMissingQuote{"missing_quote", "admission", "new_quote_required", "caller_agent",
                            "request_new_quote", false, true, "no", "none"};
constexpr Row kNoReservation{"no_reservation", "admission", "non_recoverable", "caller_operator",
                             "contact_provider_operator", false, false, "unknown", "unknown"};
constexpr Row kRetired{"retired", "admission", "non_recoverable", "caller_operator",
                       "contact_provider_operator", false, false, "unknown", "unknown"};
constexpr Row kAdmissionRevoked{"admission_revoked", "admission", "non_recoverable", "provider_operator",
                                "contact_provider_operator", false, false, "unknown", "unknown"};
// Gives the same advice as kEngineUnavailable; the two differ only in reason and in stage,
// "admission" here and "redeem" there.
constexpr Row kJournalUnavailable{"journal_unavailable", "admission", "provider_configuration_error",
                                  "provider_operator", "retry_later", true, true, "unknown", "unknown"};
constexpr Row kEngineUnavailable{"engine_unavailable", "redeem", "provider_configuration_error", "provider_operator",
                                 "retry_later", true, true, "unknown", "unknown"};

// Indexed by GateRefusal.
constexpr Row kGateRows[] = {
    {"unknown_quote", "redeem", "new_quote_required", "caller_agent", "request_new_quote", false, true, "no", "none"},
    {"binding_malformed", "redeem", "caller_configuration_error", "caller_operator", "fix_payment_client", false,
     false, "unknown", "unknown"},
    {"binding_rejected", "redeem", "security_violation", "caller_operator", "", false, false, "unknown", "unknown"},
    {"payer_record_corrupt", "redeem", "provider_configuration_error", "provider_operator",
     "contact_provider_operator", false, false, "unknown", "unknown"},
    {"quote_frozen", "redeem", "non_recoverable", "caller_operator", "", false, false, "unknown", "unknown"},
    {"not_settled", "redeem", "payment_required", "caller_agent", "complete_payment", true, true, "no", "none"},
    {"settlement_pending", "redeem", "automatic_retry", "caller_agent", "retry_after_reverification", true, true,
     "unknown", "pending"},
    {"wrong_tool_binding", "redeem", "security_violation", "caller_operator", "", false, false, "unknown",
     "unknown"},
    {"already_redeemed", "redeem", "new_quote_required", "caller_agent", "request_new_quote", false, true, "yes",
     "consumed"},
    {"binding_required", "redeem", "caller_configuration_error", "caller_operator", "fix_payment_client", false,
     false, "unknown", "unknown"},
    {"input_binding_mismatch", "redeem", "security_violation", "caller_operator", "", false, false, "unknown",
     "unknown"},
};

// The dash is spelled as UTF-8 bytes. A hex escape takes in every hex digit that follows it, so
// the space after the last one must stay if the wording changes to start with a letter from a to
// f.
constexpr std::string_view kQuoteFrozenText = "quote is frozen \xE2\x80\x94 nothing serves against it";

// Copies the row's views into the document's own strings. The object member is not set here
// because its default is already the schema name, and further stays empty, so a built document has
// only known members.
FailureSchematic build(const Row& row, std::string message, std::optional<std::string> quote_id,
                       std::string tool_id) {
  FailureSchematic f;
  f.code = "payment";
  f.stage = row.stage;
  f.reason = row.reason;
  f.message = std::move(message);
  f.retryable = row.retry;
  f.recovery.failure_class = row.failure_class;
  f.recovery.actor = row.actor;
  f.recovery.safe_to_retry = row.retry;
  f.recovery.safe_to_requote = row.requote;
  // An empty view leaves the optional unset, so to_json() omits the member instead of writing an
  // empty string.
  if (!row.next_action.empty()) f.recovery.next_action = std::string(row.next_action);
  f.handler_executed = false;
  f.funds_moved = row.funds_moved;
  f.prior_payment = row.prior_payment;
  f.quote_id = std::move(quote_id);
  f.tool_id = std::move(tool_id);
  return f;
}

// Folds only A to Z, by adding 32 ('Q', 81, becomes 'q', 113), so the result does not depend on
// the locale. Bytes of 0x80 and above must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Reading helpers: each takes one member's value and fails on the wrong type.
bool take_string(const json::Value& v, std::string& out) {
  const std::string* s = v.as_string();
  if (!s) return false;
  out = *s;
  return true;
}

bool take_bool(const json::Value& v, bool& out) {
  auto b = v.as_bool();
  if (!b) return false;
  out = *b;
  return true;
}

// Missing or null both mean absent.
bool take_optional_string(const json::Value& v, std::optional<std::string>& out) {
  // The caller has already marked the member as seen, so a null followed by a second value still
  // counts as a repeat. A null is not written back: to_json() leaves the member out.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  const std::string* s = v.as_string();
  if (!s) return false;
  out = *s;
  return true;
}

// Fills out as it goes, so a false return can leave it half written; from_header_value() then
// drops the whole document. Unknown members are skipped here and lost when the document is written
// again, whereas those at the top level are kept in further.
bool read_recovery(const json::Value& v, Recovery& out) {
  const json::Object* o = v.as_object();
  if (!o) return false;
  enum { kClass, kActor, kRetry, kRequote, kNext, kCount };
  static constexpr std::string_view kNames[kCount] = {"class", "actor", "safe_to_retry", "safe_to_requote",
                                                     "next_action"};
  bool seen[kCount] = {};
  for (const json::Member& m : *o) {
    int which = -1;
    for (int i = 0; i < kCount; ++i) {
      if (m.key == kNames[i]) which = i;
    }
    if (which < 0) continue;  // unknown members of the advice are ignored
    // Works only because the parse keeps repeated keys; otherwise the second one would never reach
    // this loop.
    if (seen[which]) return false;
    seen[which] = true;
    bool ok = false;
    switch (which) {
      case kClass: ok = take_string(m.value, out.failure_class); break;
      case kActor: ok = take_string(m.value, out.actor); break;
      case kRetry: ok = take_bool(m.value, out.safe_to_retry); break;
      case kRequote: ok = take_bool(m.value, out.safe_to_requote); break;
      case kNext: ok = take_optional_string(m.value, out.next_action); break;
    }
    if (!ok) return false;
  }
  // next_action is missing from this test because it may be absent, as it is for rows with an
  // empty next_action.
  return seen[kClass] && seen[kActor] && seen[kRetry] && seen[kRequote];
}

}  // namespace

FailureSchematic FailureSchematic::gate_missing(std::string tool_id) {
  return build(kGateMissing, "tool is priced but the provider has no payment gate configured (fail-closed)",
               std::nullopt, std::move(tool_id));
}

FailureSchematic FailureSchematic::missing_quote(std::string tool_id) {
  return build(kMissingQuote, "paid tool invoked without a payment quote header", std::nullopt, std::move(tool_id));
}

FailureSchematic FailureSchematic::engine_unavailable(std::string tool_id, std::string quote_id) {
  return build(kEngineUnavailable, "payment engine unavailable (fail-closed)", std::move(quote_id),
               std::move(tool_id));
}

FailureSchematic FailureSchematic::gate_refusal(GateRefusal refusal, std::string_view refusal_text,
                                                std::string quote_id, std::string tool_id) {
  // The enum value is the row index: NotSettled is 5 and selects the sixth row, "not_settled". The
  // refusal must be one of the named values, and a new one needs its row at the same position, or
  // callers get another failure's advice.
  const Row& row = kGateRows[static_cast<std::size_t>(refusal)];
  // A frozen quote ignores refusal_text. For the rest, the cut falls on a character boundary, so
  // it does not split a multi-byte UTF-8 character.
  std::string message = refusal == GateRefusal::QuoteFrozen ? std::string(kQuoteFrozenText)
                                                            : std::string(wire::utf8::cut_on_char_boundary(refusal_text, kGateTextLimit));
  return build(row, std::move(message), std::move(quote_id), std::move(tool_id));
}

FailureSchematic FailureSchematic::task_missing_quote(std::string capability) {
  // Shares its row with the paid tool case, so a reader sees the same reason and advice; only the
  // message differs, and tool_id holds the capability.
  return build(kMissingQuote, "paid A2A task submitted without a payment quote header", std::nullopt,
               std::move(capability));
}

FailureSchematic FailureSchematic::task_binding_required(std::string capability, std::string quote_id) {
  // Takes the gate's own row, so the stage reads "redeem" and the advice matches a refusal raised
  // by the gate itself.
  return build(kGateRows[static_cast<std::size_t>(GateRefusal::BindingRequired)],
               "paid A2A task submitted without the payment binding signature; a task admission always requires it",
               std::move(quote_id), std::move(capability));
}

FailureSchematic FailureSchematic::task_binding_rejected(std::string capability, std::string quote_id,
                                                         std::string message) {
  // The message comes from the caller and can be of any length, so it is cut before it goes into a
  // document that must fit one header.
  return build(kGateRows[static_cast<std::size_t>(GateRefusal::BindingRejected)], cut_reason(std::move(message)),
               std::move(quote_id), std::move(capability));
}

FailureSchematic FailureSchematic::no_reservation(std::string capability) {
  return build(kNoReservation, "no admission reservation exists for this task; prepare before submitting",
               std::nullopt, std::move(capability));
}

FailureSchematic FailureSchematic::retired(std::string capability) {
  return build(kRetired,
               "this task already ran and its result has been retired; the launch ledger bars a relaunch, so this "
               "proof cannot buy another run",
               std::nullopt, std::move(capability));
}

FailureSchematic FailureSchematic::admission_revoked(std::string capability, std::optional<std::string> quote_id) {
  // quote_id may be empty here, and the member is then left out of the JSON.
  return build(kAdmissionRevoked,
               "this task's admission was revoked after payment; it is held for operator reconciliation and will "
               "not run",
               std::move(quote_id), std::move(capability));
}

FailureSchematic FailureSchematic::journal_unavailable(std::string capability, std::string_view detail) {
  std::string message = "the admission store refused a write, so nothing was started: ";
  message.append(detail);
  // A journal error names a path of any length; the record stays bounded like
  // every refusal text the admission writes.
  return build(kJournalUnavailable, cut_reason(std::move(message)), std::nullopt, std::move(capability));
}

// The order of the calls is the order on the wire. The recovery object must be closed before
// handler_executed, or the members after it would land inside the advice.
std::string FailureSchematic::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("object").value(object);
  w.key("code").value(code);
  w.key("stage").value(stage);
  w.key("reason").value(reason);
  w.key("message").value(message);
  w.key("retryable").value(retryable);
  w.key("recovery").begin_object();
  w.key("class").value(recovery.failure_class);
  w.key("actor").value(recovery.actor);
  w.key("safe_to_retry").value(recovery.safe_to_retry);
  w.key("safe_to_requote").value(recovery.safe_to_requote);
  if (recovery.next_action) w.key("next_action").value(*recovery.next_action);
  w.end_object();
  w.key("handler_executed").value(handler_executed);
  w.key("funds_moved").value(funds_moved);
  w.key("prior_payment").value(prior_payment);
  if (quote_id) w.key("quote_id").value(*quote_id);
  if (tool_id) w.key("tool_id").value(*tool_id);
  // The stored text is already JSON, so it is written raw; value() would turn it into a quoted
  // string. The reader puts only unknown names in further, so a document that was read does not
  // repeat a member here.
  for (const auto& [name, text] : further) w.key(name).raw(text);
  w.end_object();
  return out;
}

std::optional<std::string> FailureSchematic::to_header_value() const {
  std::string text = to_json();
  // Measures the finished JSON, escapes included; exactly 4096 bytes still fits. Nothing is
  // shortened, since a cut document would no longer parse.
  if (text.size() > kFailureHeaderLimit) return std::nullopt;
  return text;
}

std::optional<FailureSchematic> FailureSchematic::from_header_value(std::string_view bytes) {
  // Every member is kept so that a repeated one is seen and refused: two
  // readers must never take one document two ways.
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::KeepAll;
  auto parsed = json::parse(bytes, options);
  if (!parsed) return std::nullopt;
  const json::Object* o = parsed->as_object();
  if (!o) return std::nullopt;

  // The order carries meaning: the members before kQuoteId are required, and the two from there on
  // are optional. The name table below must follow the same order, because the position found
  // there selects the case in the switch.
  enum {
    kObject,
    kCode,
    kStage,
    kReason,
    kMessage,
    kRetryable,
    kRecovery,
    kHandlerExecuted,
    kFundsMoved,
    kPriorPayment,
    kQuoteId,
    kToolId,
    kCount
  };
  static constexpr std::string_view kNames[kCount] = {
      "object",   "code",     "stage",         "reason",      "message",  "retryable",
      "recovery", "handler_executed", "funds_moved", "prior_payment", "quote_id", "tool_id"};
  FailureSchematic f;
  bool seen[kCount] = {};
  for (const json::Member& m : *o) {
    int which = -1;
    for (int i = 0; i < kCount; ++i) {
      if (m.key == kNames[i]) which = i;
    }
    if (which < 0) {
      // Unknown members are kept as compact JSON text, so "x":1 is stored as x -> 1 and written
      // back as a number. emplace() does not insert a name it already holds, which is how a
      // repeated unknown member is refused.
      if (!f.further.emplace(m.key, json::to_string(m.value)).second) return std::nullopt;
      continue;
    }
    if (seen[which]) return std::nullopt;
    seen[which] = true;
    bool ok = false;
    switch (which) {
      case kObject: ok = take_string(m.value, f.object); break;
      case kCode: ok = take_string(m.value, f.code); break;
      case kStage: ok = take_string(m.value, f.stage); break;
      case kReason: ok = take_string(m.value, f.reason); break;
      case kMessage: ok = take_string(m.value, f.message); break;
      case kRetryable: ok = take_bool(m.value, f.retryable); break;
      // A fault inside the advice rejects the whole document, not just the advice.
      case kRecovery: ok = read_recovery(m.value, f.recovery); break;
      case kHandlerExecuted: ok = take_bool(m.value, f.handler_executed); break;
      case kFundsMoved: ok = take_string(m.value, f.funds_moved); break;
      case kPriorPayment: ok = take_string(m.value, f.prior_payment); break;
      case kQuoteId: ok = take_optional_string(m.value, f.quote_id); break;
      case kToolId: ok = take_optional_string(m.value, f.tool_id); break;
    }
    if (!ok) return std::nullopt;
  }
  // Checks the ten required members, indexes 0 to 9. Defaults make this necessary: without it a
  // document with no "object" would pass the schema test below on its default value, and a missing
  // "retryable" would read as false.
  for (int i = 0; i < kQuoteId; ++i) {
    if (!seen[i]) return std::nullopt;
  }
  // The match is exact, so a document with any other version suffix is refused. The other strings
  // are taken as they come and may hold values that no row above uses.
  if (f.object != kFailureSchema) return std::nullopt;
  return f;
}

std::optional<rpc::Header> failure_reply_header(const FailureSchematic& doc) {
  auto text = doc.to_header_value();
  if (!text) return std::nullopt;
  // Copies the JSON bytes as they are, with no terminator, so the header value is exactly as long
  // as the text that was measured.
  return rpc::Header{std::string(kFailureHeader), std::vector<uint8_t>(text->begin(), text->end())};
}

std::optional<FailureSchematic> failure_from_headers(std::span<const rpc::Header> headers) {
  const rpc::Header* found = nullptr;
  for (const rpc::Header& h : headers) {
    if (!ascii_iequal(h.name, kFailureHeader)) continue;
    // A second match ends the search even if both values are equal, so the result never depends on
    // header order.
    if (found) return std::nullopt;
    found = &h;
  }
  if (!found) return std::nullopt;
  // The view only borrows the header's bytes during the call; the returned document owns its
  // strings.
  return FailureSchematic::from_header_value(
      std::string_view(reinterpret_cast<const char*>(found->value.data()), found->value.size()));
}

// Both status and message are string views, so swapping them at a call site still compiles. The
// members are written in alphabetical order, which is not the parameter order.
std::string refusal_status_json(std::string_view status, std::string_view message, bool retryable) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("message").value(message);
  w.key("retryable").value(retryable);
  w.key("status").value(status);
  w.end_object();
  return out;
}

}  // namespace orv::a2a
