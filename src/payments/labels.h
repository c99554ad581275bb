// Domain labels of the payment digests. They are part of every stored and
// signed record that uses them: never change one.
#pragma once

#include <string_view>

namespace orv::payments::labels {

inline constexpr std::string_view kQuoteTerms = "orv.payment.quote.terms_hash@1";
inline constexpr std::string_view kQuoteId = "orv.payment.quote.quote_id@1";
inline constexpr std::string_view kIdempotency = "orv.billing.idempotency@v1";
inline constexpr std::string_view kBillingEventId = "orv.billing.event_id@1";
inline constexpr std::string_view kQuoteRequestNonce = "orv.payments.quote_request.nonce@1";
inline constexpr std::string_view kReplayIdentity = "orv.payments.replay_identity@2";
inline constexpr std::string_view kMockTransaction = "orv.mock.transaction@1";
inline constexpr std::string_view kExactEvmNonce = "orv.payments.exact_evm.nonce@1";

static_assert(kQuoteTerms.size() == 30 && kQuoteId.size() == 28);
static_assert(kIdempotency.size() == 26 && kBillingEventId.size() == 22);
static_assert(kQuoteRequestNonce.size() == 34 && kReplayIdentity.size() == 30);
static_assert(kMockTransaction.size() == 22 && kExactEvmNonce.size() == 30);

}  // namespace orv::payments::labels
