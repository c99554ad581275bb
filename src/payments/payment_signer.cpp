/*
 * Implements the refusals a signer gives for chains it does not serve, and the signer that
 * forwards requests to a host callback. Each CallbackSigner method first checks the signer's kind,
 * then passes its request as JSON text to call(), which runs the callback off the coroutine's
 * thread. Refusals come back as error values, not exceptions.
 */
#include "payments/payment_signer.h"

#include "common/async.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

asio::awaitable<Result<std::string, std::string>> PaymentSigner::author_svm_transaction(SvmTransferIntent) const {
  co_return fail(std::string("this signer does not author solana transactions"));
}

asio::awaitable<Result<std::string, std::string>> PaymentSigner::author_xrpl_payment(XrplPaymentIntent) const {
  co_return fail(std::string("this signer does not author xrpl transactions"));
}

asio::awaitable<Result<std::string, std::string>> CallbackSigner::call(std::string request) const {
  // Indexed by SignerKind, so the order must follow the enum: Xrpl is 2 and picks the third
  // prefix.
  static constexpr const char* kTask[] = {"payment signer task: ", "svm payment signer task: ",
                                          "xrpl payment signer task: "};
  // The job owns the request and a share of the callback, so neither depends on this coroutine's
  // frame while it runs.
  auto job = [cb = callback_, request = std::move(request)]() { return (*cb)(request); };
  try {
    // The handler order below matters: std::system_error derives from std::exception, and the
    // general handler would otherwise turn a cancellation into an ordinary error result.
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::system_error&) {
    throw;  // cancellation of the caller passes through
  } catch (const std::exception& e) {
    co_return fail(std::string(kTask[static_cast<int>(kind_)]) + e.what());
  }
}

asio::awaitable<Result<std::string, std::string>> CallbackSigner::sign_eip712(json::Value typed_data) const {
  if (kind_ == SignerKind::Svm) co_return fail(std::string("this signer authors solana transactions, not EIP-712 documents"));
  if (kind_ == SignerKind::Xrpl) co_return fail(std::string("this signer authors xrpl transactions, not EIP-712 documents"));
  co_return co_await call(json::to_string(typed_data, {json::Style::Compact, true}));
}

asio::awaitable<Result<std::string, std::string>> CallbackSigner::author_svm_transaction(SvmTransferIntent intent) const {
  // A signer of another kind falls back to the base class refusal, without invoking the callback.
  if (kind_ != SignerKind::Svm) co_return co_await PaymentSigner::author_svm_transaction(std::move(intent));
  co_return co_await call(intent.to_json());
}

asio::awaitable<Result<std::string, std::string>> CallbackSigner::author_xrpl_payment(XrplPaymentIntent intent) const {
  if (kind_ != SignerKind::Xrpl) co_return co_await PaymentSigner::author_xrpl_payment(std::move(intent));
  co_return co_await call(intent.to_json());
}

}  // namespace orv::payments
