// The payer's signers: whatever an x402 payment needs signed is handed to a
// PaymentSigner; the library never holds chain keys. The signers built here
// call a host callable (one request text in, one text out) on the blocking
// pool; only the form of what comes back is checked by the authors.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/json.h"
#include "payments/payload_authoring.h"

namespace orv::payments {

class PaymentSigner {
 public:
  virtual ~PaymentSigner() = default;
  virtual std::string address() const = 0;
  virtual asio::awaitable<Result<std::string, std::string>> sign_eip712(json::Value typed_data) const = 0;
  virtual asio::awaitable<Result<std::string, std::string>> author_svm_transaction(SvmTransferIntent intent) const;
  virtual asio::awaitable<Result<std::string, std::string>> author_xrpl_payment(XrplPaymentIntent intent) const;
};

// A host callable behind a signer: blocking, takes the request JSON text,
// returns the signed text or an error text already in the signer's words
// ("payment signer raised: ...").
using SignerCallback = std::function<Result<std::string, std::string>(const std::string& request)>;

enum class SignerKind : uint8_t { Evm, Svm, Xrpl };

class CallbackSigner final : public PaymentSigner {
 public:
  CallbackSigner(SignerKind kind, std::string address, std::shared_ptr<const SignerCallback> callback)
      : kind_(kind), address_(std::move(address)), callback_(std::move(callback)) {}

  std::string address() const override { return address_; }
  asio::awaitable<Result<std::string, std::string>> sign_eip712(json::Value typed_data) const override;
  asio::awaitable<Result<std::string, std::string>> author_svm_transaction(SvmTransferIntent intent) const override;
  asio::awaitable<Result<std::string, std::string>> author_xrpl_payment(XrplPaymentIntent intent) const override;

 private:
  asio::awaitable<Result<std::string, std::string>> call(std::string request) const;
  SignerKind kind_;
  std::string address_;
  std::shared_ptr<const SignerCallback> callback_;
};

}  // namespace orv::payments
