// Payer signers backed by Python callables: each call runs the callable on
// a blocking-pool thread with the interpreter lock taken only there, so the
// runtime's workers never wait on Python.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/ref.h"
#include "payments/payment_signer.h"

namespace orv::py::payments {

// The callable as a signer callback: request text in, text or the signer's
// error text out ("payment signer raised: ValueError: no key", ...).
orv::payments::SignerCallback python_signer_callback(orv::payments::SignerKind kind, Ref callable);

std::shared_ptr<const orv::payments::PaymentSigner> python_signer(orv::payments::SignerKind kind, std::string address,
                                                                 Ref callable);

// None: absent; a callable: kept; anything else: ValueError "payment_signer
// must be callable: ...".
std::optional<Ref> payment_signer_from_python(PyObject* obj);
// Both or neither of (address, callable); ValueError naming `name` else.
struct SignerSpec {
  std::string address;
  Ref callable;
};
std::optional<SignerSpec> signer_callable_from_python(std::optional<std::string> address, std::optional<Ref> callable,
                                                      std::string_view name);

// The payment keyword arguments of the paying constructors, in one form.
struct PaymentConfig {
  std::string policy_path;
  std::string profile;  // "production" when none was given; checked by the caller
  std::optional<SignerSpec> evm, svm, xrpl;
  bool mock_auto_allow = false;
};

// The pairs are checked in the order EVM, SVM, XRPL; without a store path
// any other payment argument is refused, and nothing at all gives none.
std::optional<PaymentConfig> payment_signers_from_kwargs(std::optional<std::string> policy_path,
                                                         std::optional<std::string> profile, bool mock_auto_allow,
                                                         std::optional<std::string> evm_address,
                                                         std::optional<Ref> evm_callable,
                                                         std::optional<std::string> svm_address,
                                                         std::optional<Ref> svm_callable,
                                                         std::optional<std::string> xrpl_address,
                                                         std::optional<Ref> xrpl_callable);

// The paying HTTP client's form: the callable checked first, then the
// EVM pair only.
PaymentConfig payment_config_for_http_client(std::string policy_path, std::optional<std::string> profile,
                                             bool mock_auto_allow, std::optional<std::string> evm_address,
                                             PyObject* evm_callable);

}  // namespace orv::py::payments
