// The payer's checks of a quote, fresh or approved, against what discovery
// showed: never pay more than the announced terms, never for a quote issued
// to somebody else or bound to other work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "payments/payment_quote.h"

namespace orv::payments::flow {

struct QuoteRefusal {
  // Denied: the flow refuses to pay; otherwise a failure worth retrying.
  bool denied = true;
  std::string message;
  std::optional<std::string> quote_id;  // failures only
  bool retryable = false;

  bool operator==(const QuoteRefusal&) const = default;
};

// `entry_bytes`: the exact bytes of the chosen announced requirements.
Result<PaymentQuote, QuoteRefusal> check_quote(std::string_view quote_bytes, const EntityId& caller,
                                               std::string_view capability, const EntityId& terms_provider,
                                               std::string_view entry_bytes,
                                               const std::optional<std::string>& input_hash, uint64_t now_ns);

}  // namespace orv::payments::flow
