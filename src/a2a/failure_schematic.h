// The machine-readable document a refused paid call carries beside its
// text: what failed, where, whether money moved and who acts next. It rides
// in one reply header, so it is bounded and read defensively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv::rpc {
struct Header;
}  // namespace orv::rpc

namespace orv::a2a {

inline constexpr std::string_view kFailureSchema = "orv.payment.failure@1";
inline constexpr std::string_view kFailureHeader = "orv-failure-schematic";
// Longest header value; a longer document is not attached at all.
inline constexpr std::size_t kFailureHeaderLimit = 4096;
// A payment gate's refusal text is cut to this many bytes, without a marker.
inline constexpr std::size_t kGateTextLimit = 512;

struct Recovery {
  std::string failure_class;  // "class" on the wire
  std::string actor;
  bool safe_to_retry = false;
  bool safe_to_requote = false;
  std::optional<std::string> next_action;
  bool operator==(const Recovery&) const = default;
};

// The refusals a payment gate raises, in their own order.
enum class GateRefusal : uint8_t {
  UnknownQuote,
  BindingMalformed,
  BindingRejected,
  PayerRecordCorrupt,
  QuoteFrozen,
  NotSettled,
  SettlementPending,
  WrongToolBinding,
  AlreadyRedeemed,
  BindingRequired,
  InputBindingMismatch,
};

struct FailureSchematic {
  std::string object{kFailureSchema};
  std::string code;
  std::string stage;
  std::string reason;
  std::string message;
  bool retryable = false;
  Recovery recovery;
  bool handler_executed = false;
  std::string funds_moved;
  std::string prior_payment;
  std::optional<std::string> quote_id;
  std::optional<std::string> tool_id;
  // Members a reader did not know: name -> compact JSON text of the value,
  // written back after "tool_id" in byte order of the names.
  std::map<std::string, std::string> further;

  bool operator==(const FailureSchematic&) const = default;

  // --- The failures this system builds; each sets exactly its own values.
  static FailureSchematic gate_missing(std::string tool_id);
  // A paid tool invoked without a quote header.
  static FailureSchematic missing_quote(std::string tool_id);
  static FailureSchematic engine_unavailable(std::string tool_id, std::string quote_id);
  // A payment gate's refusal; `refusal_text` is cut to kGateTextLimit bytes
  // (a frozen quote has a fixed text instead).
  static FailureSchematic gate_refusal(GateRefusal refusal, std::string_view refusal_text, std::string quote_id,
                                       std::string tool_id);
  // Task submissions; `capability` is "orv.a2a.task/<service id>".
  static FailureSchematic task_missing_quote(std::string capability);
  static FailureSchematic task_binding_required(std::string capability, std::string quote_id);
  static FailureSchematic task_binding_rejected(std::string capability, std::string quote_id, std::string message);
  static FailureSchematic no_reservation(std::string capability);
  static FailureSchematic retired(std::string capability);
  static FailureSchematic admission_revoked(std::string capability, std::optional<std::string> quote_id);
  static FailureSchematic journal_unavailable(std::string capability, std::string_view detail);

  // Compact JSON: the members in their order, absent optional ones left out,
  // further members last.
  std::string to_json() const;
  // to_json(), or nothing when that is longer than kFailureHeaderLimit.
  std::optional<std::string> to_header_value() const;
  // Nothing when the bytes are not an acceptable document; never an error.
  static std::optional<FailureSchematic> from_header_value(std::string_view bytes);
};

// The reply header carrying `doc`, or nothing when the document is too long
// to attach (the reply then goes out without it).
std::optional<rpc::Header> failure_reply_header(const FailureSchematic& doc);

// The document among a reply's headers: exactly one header named
// "orv-failure-schematic" (ASCII case ignored) whose value reads. None or
// several give nothing.
std::optional<FailureSchematic> failure_from_headers(std::span<const rpc::Header> headers);

// {"message":…,"retryable":…,"status":…}: what a caller's purchase
// preparation tells its host when nothing was reserved or quoted.
std::string refusal_status_json(std::string_view status, std::string_view message, bool retryable);

}  // namespace orv::a2a
