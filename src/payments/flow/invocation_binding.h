// What binds a paid quote to one tool call: the payer's Ed25519 signature
// over the quote id and the tool id, checked by the provider's gates
// against the identity the quote was issued to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "a2a/failure_schematic.h"
#include "payments/engine_state.h"

namespace orv::payments::flow {

std::string invocation_binding_message(std::string_view quote_id, std::string_view tool_id);

// The invocation a quote's capability names: what follows its provider
// part (a tool's name, "orv.a2a.task/<service id>").
std::string_view invocation_of(std::string_view capability);

struct GateRefusalText {
  a2a::GateRefusal refusal;
  std::string text;
};
GateRefusalText gate_refusal(a2a::GateRefusal refusal, std::string_view detail = {}, std::string_view tool = {});

// The payer's entity id, or the refusal.
Result<EntityId, GateRefusalText> check_binding_against_quote(const QuoteRecord& record, std::string_view quote_id,
                                                              std::string_view tool_id,
                                                              std::optional<std::span<const uint8_t>> binding);
Result<EntityId, GateRefusalText> check_binding_against_tombstone(const RedemptionTombstone& tombstone,
                                                                  std::string_view quote_id, std::string_view tool_id,
                                                                  std::optional<std::span<const uint8_t>> binding);

}  // namespace orv::payments::flow
