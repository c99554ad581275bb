// Raising the module's exceptions and the internal failure.
#include <optional>
#include <stdexcept>
#include <string>

#include "core/convert.h"
#include "core/error_envelopes.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "testext/probes.h"

namespace orv::py::testext {
namespace {

// Each raising probe builds an error from its text arguments and throws it, so a test can see
// which Python exception the binding layer makes of it. Probes that take an exception name look
// the type up first and report an unknown name against the argument that carried it. A panic, a
// standard exception and a thrown int cover failures that are not the module's own errors. The
// remaining probes return type objects or exception text for comparison, and add_error_probes
// registers the whole table.
Exc error_exception_named(Args& a, std::size_t i) {
  std::optional<Exc> type = exception_by_name(a.get<std::string_view>(i));
  // The dereference below relies on a.fail leaving by an exception when the lookup found nothing.
  if (!type) a.fail(i, value_error("no such exception type"));
  return *type;
}

// An unknown name raises the lookup's value error instead, and the requested error is not thrown.
Ref raise_error(PyObject*, Args& a) { throw error(error_exception_named(a, 0), a.get<std::string>(1)); }

// The class object the binding hands out for a name, to compare identities.
Ref exception_class(PyObject*, Args& a) { return Ref::borrow(exception_type(error_exception_named(a, 0))); }

// The kind is passed on as plain text without a check here, so a test can also send kinds the core
// does not know.
Ref raise_dazade(PyObject*, Args& a) { throw dazade_sdk_error(a.get<std::string_view>(0), a.get<std::string_view>(1)); }
Ref raise_deck(PyObject*, Args& a) { throw deck_sdk_error(a.get<std::string_view>(0), a.get<std::string_view>(1)); }
Ref raise_subnet(PyObject*, Args& a) { throw subnet_provision_error(a.get<std::string>(0)); }
Ref raise_registry(PyObject*, Args& a) {
  throw registry_client_error(a.get<std::string_view>(0), a.get<std::string_view>(1));
}
Ref raise_fold(PyObject*, Args& a) { throw fold_query_client_error(a.get<std::string_view>(0), a.get<std::string_view>(1)); }
// Leaving out schematic, or passing None, gives an empty optional, which keeps "no schematic"
// apart from an empty string.
Ref raise_payment(PyObject*, Args& a) {
  throw payment_refused(a.get<std::string>(0), a.get<std::optional<std::string>>(1));
}
Ref raise_token(PyObject*, Args& a) { throw token_error(a.get<std::string_view>(0)); }
Ref raise_identity(PyObject*, Args& a) { throw identity_error(a.get<std::string_view>(0)); }

// There is no return after the call, so this depends on panic never coming back.
Ref do_panic(PyObject*, Args& a) { panic(a.get<std::string>(0)); }
Ref throw_std(PyObject*, Args& a) { throw std::runtime_error(a.get<std::string>(0)); }
// An int does not match a handler for std::exception, so this reaches the catch-all path of
// whatever wraps the call.
Ref throw_unknown(PyObject*, Args&) { throw 42; }
// Returns the type object itself, so tests can check a raised failure by identity.
Ref failure_type(PyObject*, Args&) { return Ref::borrow(internal_failure_type()); }

// Works on an exception object passed as an argument; nothing has to be raised.
Ref text_of(PyObject*, Args& a) { return to_python(exception_text(a.raw(0))); }

const FunctionDecl kRaise{"raise_error", "raise_error(name, message)\n--\n\n", raise_error};
const FunctionDecl kClass{"exception_class", "exception_class(name)\n--\n\n", exception_class};
const FunctionDecl kDazade{"raise_dazade", "raise_dazade(kind, message)\n--\n\n", raise_dazade};
const FunctionDecl kDeck{"raise_deck", "raise_deck(kind, message)\n--\n\n", raise_deck};
const FunctionDecl kSubnet{"raise_subnet", "raise_subnet(text)\n--\n\n", raise_subnet};
const FunctionDecl kRegistry{"raise_registry", "raise_registry(kind, detail)\n--\n\n", raise_registry};
const FunctionDecl kFold{"raise_fold", "raise_fold(kind, detail)\n--\n\n", raise_fold};
const FunctionDecl kPayment{"raise_payment_refused", "raise_payment_refused(message, schematic=None)\n--\n\n",
                            raise_payment};
const FunctionDecl kToken{"raise_token", "raise_token(kind)\n--\n\n", raise_token};
const FunctionDecl kIdentity{"raise_identity", "raise_identity(detail)\n--\n\n", raise_identity};
const FunctionDecl kPanic{"panic", "panic(message)\n--\n\n", do_panic};
const FunctionDecl kThrowStd{"throw_std", "throw_std(message)\n--\n\n", throw_std};
const FunctionDecl kThrowUnknown{"throw_unknown", "throw_unknown()\n--\n\n", throw_unknown};
const FunctionDecl kFailureType{"internal_failure_type", "internal_failure_type()\n--\n\n", failure_type};
const FunctionDecl kText{"exception_text", "exception_text(exc)\n--\n\n", text_of};

// Walked by array length, so it carries no end entry. It has static storage because CPython
// function objects point to their PyMethodDef.
PyMethodDef error_functions[] = {
    function<kRaise>(),        function<kClass>(),       function<kDazade>(), function<kDeck>(),
    function<kSubnet>(),       function<kRegistry>(),    function<kFold>(),   function<kPayment>(),
    function<kToken>(),        function<kIdentity>(),    function<kPanic>(),  function<kThrowStd>(),
    function<kThrowUnknown>(), function<kFailureType>(), function<kText>(),
};

}  // namespace

void add_error_probes(ModuleBuilder& m) {
  for (PyMethodDef& def : error_functions) m.add_function(def);
}

}  // namespace orv::py::testext
