/*
 * Turns Python callables into payment signers and sorts the signer arguments of the Python API
 * into a PaymentConfig. Arguments pass through a pair check for each signer kind and then a check
 * that a policy path backs them. The wrapped callable takes the GIL itself on each call and
 * reports Python errors as failed results, not as exceptions. Bad arguments, in contrast, raise
 * ValueError at once.
 */
#include "payments/signers.h"

#include "core/error.h"
#include "core/gil.h"

namespace orv::py::payments {

namespace op = orv::payments;

namespace {

// Message prefixes for one signer kind: raised for a call that failed, must_return for a result
// that is not usable text. Both point at string literals, so copies of the struct stay valid in
// the callback.
struct Texts {
  const char* raised;
  const char* must_return;
};

Texts texts_of(op::SignerKind kind) {
  switch (kind) {
    case op::SignerKind::Evm:
      return {"payment signer raised: ", "payment signer must return the 0x-hex signature string: "};
    case op::SignerKind::Svm:
      return {"svm payment signer raised: ", "svm payment signer must return the base64 signed transaction: "};
    case op::SignerKind::Xrpl:
      break;
  }
  // Reached for Xrpl through the break, and for a value outside the enum too, so the function
  // returns texts in every case.
  return {"xrpl payment signer raised: ", "xrpl payment signer must return the hex signed Payment blob: "};
}

}  // namespace

op::SignerCallback python_signer_callback(op::SignerKind kind, Ref callable) {
  // Shared so that copies of the callback use one held reference to the callable and copying them
  // needs no Python reference count.
  auto held = std::make_shared<HeldRef>(std::move(callable));
  Texts t = texts_of(kind);
  return [held, t](const std::string& request) -> Result<std::string, std::string> {
    // Has to precede Gil, since taking the lock from a finalizing interpreter may never return.
    if (!interpreter_usable()) return fail(std::string(t.raised) + "RuntimeError: the interpreter is shutting down");
    Gil gil;
    // Decodes the request as UTF-8 with an explicit length, so embedded zero bytes survive.
    // Invalid UTF-8 gives null and ends as a failed result.
    PyObject* arg = PyUnicode_FromStringAndSize(request.data(), static_cast<Py_ssize_t>(request.size()));
    if (arg == nullptr) {
      Error e = Error::fetch();
      return fail(std::string(t.raised) + error_text(e));
    }
    Ref owned_arg = Ref::steal(arg);
    PyObject* result = PyObject_CallOneArg(held->get(), owned_arg.get());
    if (result == nullptr) {
      Error e = Error::fetch();
      return fail(std::string(t.raised) + error_text(e));
    }
    Ref owned = Ref::steal(result);
    // No conversion is attempted: an EVM signer that returns bytes fails with the must_return text
    // and a TypeError naming the type.
    if (!PyUnicode_Check(result)) {
      return fail(std::string(t.must_return) + "TypeError: '" + type_name(result) + "' object cannot be converted to 'str'");
    }
    Py_ssize_t n = 0;
    // The buffer belongs to the str object, so it is copied out below while owned still holds it.
    // A str with a lone surrogate has no UTF-8 form and gives null here.
    const char* utf8 = PyUnicode_AsUTF8AndSize(result, &n);
    if (utf8 == nullptr) {
      Error e = Error::fetch();
      return fail(std::string(t.must_return) + error_text(e));
    }
    return std::string(utf8, static_cast<std::size_t>(n));
  };
}

std::shared_ptr<const op::PaymentSigner> python_signer(op::SignerKind kind, std::string address, Ref callable) {
  auto cb = std::make_shared<const op::SignerCallback>(python_signer_callback(kind, std::move(callable)));
  return std::make_shared<const op::CallbackSigner>(kind, std::move(address), std::move(cb));
}

// Tests only that the object can be called; what it returns is checked when it signs.
std::optional<Ref> payment_signer_from_python(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  if (!PyCallable_Check(obj)) {
    throw value_error("payment_signer must be callable: (typed_data_json: str) -> str (the 0x-hex EIP-712 signature)");
  }
  return Ref::borrow(obj);
}

std::optional<SignerSpec> signer_callable_from_python(std::optional<std::string> address, std::optional<Ref> callable,
                                                      std::string_view name) {
  // Neither half given means no signer of this kind; exactly one given is an error. The message is
  // built from name, so payment_signer_svm is paired with payment_signer_svm_address.
  if (!address && !callable) return std::nullopt;
  if (!address || !callable) {
    std::string n(name);
    throw value_error(n + " and " + n +
                      "_address must be provided together (the address names the payer; the callable signs its typed "
                      "intent)");
  }
  return SignerSpec{std::move(*address), std::move(*callable)};
}

std::optional<PaymentConfig> payment_signers_from_kwargs(std::optional<std::string> policy_path,
                                                         std::optional<std::string> profile, bool mock_auto_allow,
                                                         std::optional<std::string> evm_address,
                                                         std::optional<Ref> evm_callable,
                                                         std::optional<std::string> svm_address,
                                                         std::optional<Ref> svm_callable,
                                                         std::optional<std::string> xrpl_address,
                                                         std::optional<Ref> xrpl_callable) {
  // The pairs are checked before the policy path, so half a pair is reported even when no path was
  // given.
  auto evm = signer_callable_from_python(std::move(evm_address), std::move(evm_callable), "payment_signer");
  auto svm = signer_callable_from_python(std::move(svm_address), std::move(svm_callable), "payment_signer_svm");
  auto xrpl = signer_callable_from_python(std::move(xrpl_address), std::move(xrpl_callable), "payment_signer_xrpl");
  if (policy_path) {
    return PaymentConfig{std::move(*policy_path), profile.value_or("production"), std::move(evm), std::move(svm),
                         std::move(xrpl), mock_auto_allow};
  }
  // Without a policy path, any other payment setting raises instead of being ignored. Only when
  // nothing at all was asked for is the result empty.
  if (evm || svm || xrpl || mock_auto_allow || profile) {
    throw value_error(
        "payment_profile / payment_unsafe_mock_auto_allow / a payment signer require payment_policy_path (the shared "
        "spend-policy store)");
  }
  return std::nullopt;
}

PaymentConfig payment_config_for_http_client(std::string policy_path, std::optional<std::string> profile,
                                             bool mock_auto_allow, std::optional<std::string> evm_address,
                                             PyObject* evm_callable) {
  std::optional<Ref> callable = payment_signer_from_python(evm_callable);
  // The dereference holds because policy_path is always passed: the call either returns a config
  // or throws.
  return *payment_signers_from_kwargs(std::move(policy_path), std::move(profile), mock_auto_allow,
                                      std::move(evm_address), std::move(callable), std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt);
}

}  // namespace orv::py::payments
