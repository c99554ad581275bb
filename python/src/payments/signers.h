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

}  // namespace orv::py::payments
