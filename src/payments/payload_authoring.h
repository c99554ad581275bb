// Authoring x402 "exact" payloads. EVM: the EIP-3009 authorization derived
// from the quote, its EIP-712 typed data and the payload around the
// signature. Solana and XRPL: an intent condensed from the requirements for
// the payer's wallet, whose signed text is checked and wrapped.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "payments/payment_quote.h"
#include "payments/x402_documents.h"

namespace orv::payments {

class PaymentSigner;

struct SvmTransferIntent {
  std::string network, mint, pay_to, amount, fee_payer;
  std::optional<std::string> memo;
  std::string to_json() const;  // members in this order, memo null when absent
};

struct XrplPaymentIntent {
  std::string network, asset, pay_to, amount, invoice_id;
  std::optional<uint32_t> destination_tag;
  std::optional<uint32_t> source_tag;
  std::string to_json() const;
};

Result<SvmTransferIntent, X402DocumentError> author_exact_svm(const PaymentRequirements& r);
Result<XrplPaymentIntent, X402DocumentError> author_exact_xrpl(const PaymentRequirements& r);
Result<json::Value, X402DocumentError> author_exact_svm_result(std::string_view transaction);
Result<json::Value, X402DocumentError> author_exact_xrpl_result(std::string_view blob);
Result<std::optional<uint32_t>, X402DocumentError> extra_u32_tag(const std::optional<json::Value>& extra,
                                                                 std::string_view member);
// Failure texts: an X402DocumentError's display, "settlement signer: {}",
// or "no opaque-blob payload author for namespace `{}`".
asio::awaitable<Result<json::Value, std::string>> author_opaque_blob_payload(std::string name_space,
                                                                             PaymentRequirements requirements,
                                                                             std::shared_ptr<const PaymentSigner> signer);

struct TransferAuthorization {
  std::string from, to, value;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;
  std::string nonce;  // "0x" + 64 hex digits
};

TransferAuthorization exact_evm_authorization(const PaymentQuote& quote, std::string_view payer_address);
Result<json::Value, X402DocumentError> author_exact_evm(const PaymentRequirements& r, const TransferAuthorization& a);
json::Value exact_evm_payload(const TransferAuthorization& a, std::string_view signature);

}  // namespace orv::payments
