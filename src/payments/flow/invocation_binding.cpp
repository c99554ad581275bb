/*
 * Decides whether a presented quote may stand for a given tool call, and words each refusal. Both
 * checks run the same identity and signature test first, then compare the tool with the quote's
 * capability; a live quote must also be unfrozen and billed. On success they return the payer's id
 * taken from the stored record. The message built here is the one the payer signs, so both sides
 * must produce it byte for byte.
 */
#include "payments/flow/invocation_binding.h"

#include "common/crypto.h"
#include "common/hash.h"
#include "common/hex.h"
#include "payments/labelled_hash.h"

namespace orv::payments::flow {

namespace {

constexpr std::string_view kBindingLabel = "orv.payments.invocation_binding@1";
static_assert(kBindingLabel.size() == 33);

using R = a2a::GateRefusal;

// Returns the recorded payer, with any presented signature verified against that id. Without a
// binding the signature test is skipped, so the id then says who the quote belongs to, not that
// the payer is present. A caller that needs possession proof has to insist on a binding itself.
Result<EntityId, GateRefusalText> check_common(std::string_view caller_hex, std::string_view quote_id,
                                               std::string_view tool_id,
                                               std::optional<std::span<const uint8_t>> binding) {
  // The length is settled here because the copy into the fixed 64-byte array below has no bounds
  // check.
  if (binding && binding->size() != 64) return fail(gate_refusal(R::BindingMalformed));
  auto caller = hex::decode(caller_hex);
  // Expects 64 hex digits, which decode to the 32 bytes of the id.
  if (!caller || caller->size() != 32) return fail(gate_refusal(R::PayerRecordCorrupt));
  EntityId id;
  std::copy(caller->begin(), caller->end(), id.bytes.begin());
  if (binding) {
    std::string message = invocation_binding_message(quote_id, tool_id);
    std::array<uint8_t, 64> sig;
    std::copy(binding->begin(), binding->end(), sig.begin());
    if (!crypto::ed25519_public_key_valid(id.bytes) ||
        !crypto::ed25519_verify_strict(id.bytes, hash::as_bytes(message), sig)) {
      return fail(gate_refusal(R::BindingRejected));
    }
  }
  return id;
}

}  // namespace

std::string_view invocation_of(std::string_view capability) {
  auto slash = capability.find('/');
  return slash == std::string_view::npos ? capability : capability.substr(slash + 1);
}

// Each length precedes its text so the boundary is part of what is signed. Without the lengths,
// quote "ab" with tool "c" and quote "a" with tool "bc" would both sign "abc" after the label.
std::string invocation_binding_message(std::string_view quote_id, std::string_view tool_id) {
  std::string m(kBindingLabel);
  m += le64(quote_id.size());
  m += quote_id;
  m += le64(tool_id.size());
  m += tool_id;
  return m;
}

// The detail is used for a frozen quote's reason or the bound capability, and the tool for a
// wrong-tool refusal; other refusals ignore both.
GateRefusalText gate_refusal(a2a::GateRefusal refusal, std::string_view detail, std::string_view tool) {
  std::string text;
  switch (refusal) {
    case R::UnknownQuote: text = "unknown quote — no payment exists for this invocation"; break;
    case R::BindingMalformed: text = "invocation binding is not a 64-byte signature"; break;
    case R::BindingRejected: text = "invocation binding signature does not verify against the paying identity"; break;
    case R::PayerRecordCorrupt: text = "payer identity corrupt in record"; break;
    case R::QuoteFrozen: text = "quote is frozen (" + std::string(detail) + ") — nothing serves against it"; break;
    case R::NotSettled: text = "quote is not settled/billed — the payment never completed"; break;
    case R::SettlementPending:
      text = "quote settlement is recorded but not yet billed — awaiting verification confidence";
      break;
    case R::WrongToolBinding:
      text = "quote is bound to capability `" + std::string(detail) + "`, not to tool `" + std::string(tool) + "`";
      break;
    case R::AlreadyRedeemed: text = "quote already redeemed — one payment, one serve"; break;
    case R::BindingRequired:
      text = "this provider requires the invocation binding — no possession proof was presented";
      break;
    case R::InputBindingMismatch:
      text = "quote does not bind the input being admitted — this payment authorizes a different unit of work";
      break;
  }
  return {refusal, std::move(text)};
}

Result<EntityId, GateRefusalText> check_binding_against_quote(const QuoteRecord& record, std::string_view quote_id,
                                                              std::string_view tool_id,
                                                              std::optional<std::span<const uint8_t>> binding) {
  auto payer = check_common(record.caller_hex, quote_id, tool_id, binding);
  // A bad signature is answered before anything about the quote's state.
  if (!payer) return payer;
  if (record.frozen) return fail(gate_refusal(R::QuoteFrozen, *record.frozen));
  // An unbilled quote with an empty chain was never settled; one with chain entries is waiting for
  // billing.
  if (!record.billing) return fail(gate_refusal(record.chain.empty() ? R::NotSettled : R::SettlementPending));
  if (invocation_of(record.capability) != tool_id) {
    return fail(gate_refusal(R::WrongToolBinding, record.capability, tool_id));
  }
  return payer;
}

// A tombstone has no frozen or billing test here. Success identifies the payer of a matching
// redemption; it does not say that the quote may be served again.
Result<EntityId, GateRefusalText> check_binding_against_tombstone(const RedemptionTombstone& tombstone,
                                                                  std::string_view quote_id, std::string_view tool_id,
                                                                  std::optional<std::span<const uint8_t>> binding) {
  auto payer = check_common(tombstone.caller_hex, quote_id, tool_id, binding);
  if (!payer) return payer;
  if (invocation_of(tombstone.capability) != tool_id) {
    return fail(gate_refusal(R::WrongToolBinding, tombstone.capability, tool_id));
  }
  return payer;
}

}  // namespace orv::payments::flow
