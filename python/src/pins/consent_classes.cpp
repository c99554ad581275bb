// CapabilityId and ConsentPolicy: the canonical identity of a capability and
// the in-process allowlist and pins that decide whether it may be invoked.
// No wire-declared credential status exempts a capability from consent.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/convert.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "pins/pins_internal.h"
#include "sdk/capability_id.h"

namespace orv::py::pins {

namespace sdk = orv::sdk;

namespace {

// Wraps the SDK's capability identity as a hashable Python value and builds an in-memory policy on
// top of it. Each policy method that takes a capability runs the argument through extract_cap_id,
// which accepts the object or its text, and then through key_of, so both forms reach the same set
// entry. The methods that change the sets take exclusive access, while the queries share it.
// Nothing here reads or writes the pin file, so a policy's state ends with its object. The class
// objects stay in the unnamed namespace, and the functions at the end hand them to the rest of the
// module.
extern const Class<CapValue> cap_cls;

// The two sets are independent: after allow and pin of the same capability, unpin empties only its
// pins entry and decide still answers "allowed".
struct PolicyValue {
  std::set<std::pair<std::string, std::string>> allow;
  std::set<std::pair<std::string, std::string>> pins;
};
// Declared ahead because the methods below use policy_cls, while its definition needs the tables
// that point at those methods.
extern const Class<PolicyValue> policy_cls;

// Keeping the halves as a pair needs no separator, so a capability that itself contains "/" stays
// one unambiguous key.
std::pair<std::string, std::string> key_of(const sdk::CapabilityId& id) { return {id.provider, id.capability}; }

// Passing subtype on makes a Python subclass get an instance of its own type.
Ref cap_new(PyTypeObject* subtype, Args& a) {
  std::string_view provider = a.get<std::string_view>(0);
  std::string_view capability = a.get<std::string_view>(1);
  return cap_cls.create(subtype, CapValue{sdk::CapabilityId::make(provider, capability)});
}

// A static method receives no type, so the result is a plain CapabilityId even when parse is
// called through a subclass.
Ref cap_parse(Args& a) {
  std::string_view s = a.get<std::string_view>(0);
  auto id = sdk::CapabilityId::parse(s);
  if (!id) throw value_error("consent: " + id.error().to_string());
  return cap_cls.create(CapValue{std::move(*id)});
}

Ref cap_display(Shared<CapValue>& self, Args&) { return to_python(self->id.display()); }
Ref cap_provider(Shared<CapValue>& self) { return to_python(self->id.provider); }
Ref cap_capability(Shared<CapValue>& self) { return to_python(self->id.capability); }

PyObject* cap_str(PyObject* self) {
  return entry([&] { return to_python(cap_cls.peek(self)->id.display()); });
}

PyObject* cap_repr(PyObject* self) {
  return entry([&] {
    const sdk::CapabilityId& id = cap_cls.peek(self)->id;
    return to_python("CapabilityId(provider='" + id.provider + "', capability='" + id.capability + "')");
  });
}

// CPython reserves -1 from a hash slot for "an exception is set", so a real hash of -1 is moved to
// -2. Equal ids still hash alike because both take the same mapping.
Py_hash_t cap_hash(PyObject* self) {
  auto h = static_cast<Py_hash_t>(sdk::stable_hash(cap_cls.peek(self)->id));
  return h == -1 ? -2 : h;
}

// Ordering operators and foreign types answer NotImplemented, so Python raises TypeError for "<"
// and falls back to identity for "==". A CapabilityId therefore never equals its own text,
// although extract_cap_id treats the two alike.
PyObject* cap_richcompare(PyObject* self, PyObject* other, int op) {
  return entry([&] {
    if ((op != Py_EQ && op != Py_NE) || !cap_cls.is_instance(other)) return Ref::borrow(Py_NotImplemented);
    bool same = cap_cls.peek(self)->id == cap_cls.peek(other)->id;
    return to_python(op == Py_EQ ? same : !same);
  });
}

const ConstructorDecl<CapValue> kCapNew{
    &cap_cls,
    "CapabilityId(provider, capability)\n--\n\n"
    "A capability's canonical identity: `provider/capability`. Construction\n"
    "and parsing canonicalize the provider (whitespace, `0x`-hex node ids),\n"
    "so a pin or consent record keyed through this type can never miss its\n"
    "twin spelled differently.",
    cap_new};
const StaticMethodDecl kCapParse{"CapabilityId", "parse",
                                 "parse(s)\n--\n\nParse the `provider/capability` display form (splits on the FIRST\n"
                                 "`/`; the capability half may itself contain `/`). Raises\n"
                                 "`ValueError` on a missing or empty half.",
                                 cap_parse};
const MethodDecl<CapValue> kCapDisplay{&cap_cls, "display",
                                       "display($self)\n--\n\nThe `provider/capability` display / wire form.",
                                       cap_display};
const GetterDecl<CapValue> kCapProvider{&cap_cls, "provider", "The provider node qualifier (canonical spelling).",
                                        cap_provider};
const GetterDecl<CapValue> kCapCapability{&cap_cls, "capability", "The capability / tool name.", cap_capability};

// CPython walks these tables until the end marker, so kMethodEnd and kGetSetEnd must stay last.
PyMethodDef cap_methods[] = {static_method<kCapParse>(), method<kCapDisplay>(), kMethodEnd};
PyGetSetDef cap_getset[] = {getter<kCapProvider>(), getter<kCapCapability>(), kGetSetEnd};
// Hash and comparison belong together: a type that fills Py_tp_richcompare without Py_tp_hash
// becomes unhashable, and its objects could no longer be dict keys or set members.
PyType_Slot cap_slots[] = {constructor<kCapNew>(),
                           {Py_tp_str, reinterpret_cast<void*>(&cap_str)},
                           {Py_tp_repr, reinterpret_cast<void*>(&cap_repr)},
                           {Py_tp_hash, reinterpret_cast<void*>(&cap_hash)},
                           {Py_tp_richcompare, reinterpret_cast<void*>(&cap_richcompare)},
                           {0, nullptr}};

// Defined after its tables so that they are initialized first. kCapNew needs only the address of
// cap_cls, which is what lets the two refer to each other.
const Class<CapValue> cap_cls(
    {.name = "_orv.CapabilityId", .doc = kCapNew.doc, .methods = cap_methods, .getset = cap_getset, .slots = cap_slots});

// --- ConsentPolicy

Ref policy_new(PyTypeObject* subtype, Args&) { return policy_cls.create(subtype, PolicyValue{}); }

// Allowing the same capability twice leaves one entry. No method of this class takes an entry out
// of the allowlist again.
Ref policy_allow(Exclusive<PolicyValue>& self, Args& a) {
  self->allow.insert(key_of(extract_cap_id(a.raw(0))));
  return none();
}

Ref policy_pin(Exclusive<PolicyValue>& self, Args& a) {
  self->pins.insert(key_of(extract_cap_id(a.raw(0))));
  return none();
}

// Erasing a key that is not there does nothing, so unpinning an unknown capability returns None
// without an error.
Ref policy_unpin(Exclusive<PolicyValue>& self, Args& a) {
  self->pins.erase(key_of(extract_cap_id(a.raw(0))));
  return none();
}

// Looks at the pins alone: a capability that is only allowlisted gives False here although decide
// clears it.
Ref policy_is_pinned(Shared<PolicyValue>& self, Args& a) {
  return to_python(self->pins.contains(key_of(extract_cap_id(a.raw(0)))));
}

Ref policy_pinned(Shared<PolicyValue>& self, Args&) {
  std::vector<std::string> out;
  for (const auto& [p, c] : self->pins) out.push_back(p + "/" + c);
  // The set orders by provider first, which can differ from the order of the joined text.
  // Providers "a" and "a-b" come out as "a/x", "a-b/x", but "-" sorts before "/", so the sorted
  // list starts with "a-b/x".
  std::sort(out.begin(), out.end());
  return to_python(out);
}

// Whether the capability is cleared: allowlisted or pinned. The status must
// be a str but never changes the answer.
bool cleared(const PolicyValue& self, Args& a) {
  (void)a.get<std::string_view>(1);
  // Read after the status, so when both arguments have the wrong type the error is about the
  // status.
  auto key = key_of(extract_cap_id(a.raw(0)));
  return self.allow.contains(key) || self.pins.contains(key);
}

Ref policy_decide(Shared<PolicyValue>& self, Args& a) {
  return to_python(cleared(*self, a) ? "allowed" : "requires_approval");
}

// The exact negation of what decide tests, through the same helper, so the two answers cannot
// drift apart.
Ref policy_requires_approval(Shared<PolicyValue>& self, Args& a) { return to_python(!cleared(*self, a)); }

// Shows the number of pins only; an allowlist of any size leaves the text at pinned=0.
PyObject* policy_repr(PyObject* self) {
  return entry([&] {
    auto use = policy_cls.borrow(self);
    return to_python("ConsentPolicy(pinned=" + std::to_string(use->pins.size()) + ")");
  });
}

const ConstructorDecl<PolicyValue> kPolicyNew{
    &policy_cls,
    "ConsentPolicy()\n--\n\n"
    "The consumer-side consent gate: a config allowlist plus a set of pinned\n"
    "capabilities, deciding per capability + wire credential status. The\n"
    "decision logic is the SDK's \xE2\x80\x94 this class only carries state.",
    policy_new};
// The exclusive declaration matches policy_allow's Exclusive parameter; the methods that only read
// use MethodDecl with Shared.
const ExclusiveMethodDecl<PolicyValue> kAllow{
    &policy_cls, "allow",
    "allow($self, cap_id)\n--\n\nAllowlist a capability (operator config) \xE2\x80\x94 a standing pre-approval.",
    policy_allow};
const ExclusiveMethodDecl<PolicyValue> kPin{&policy_cls, "pin", "pin($self, cap_id)\n--\n\nRecord an approved pin.",
                                            policy_pin};
const ExclusiveMethodDecl<PolicyValue> kUnpin{&policy_cls, "unpin", "unpin($self, cap_id)\n--\n\nRemove a pin.",
                                              policy_unpin};
const MethodDecl<PolicyValue> kIsPinned{&policy_cls, "is_pinned",
                                        "is_pinned($self, cap_id)\n--\n\nIs the capability pinned?", policy_is_pinned};
const MethodDecl<PolicyValue> kPinned{&policy_cls, "pinned",
                                      "pinned($self)\n--\n\nThe pinned capabilities' display ids, sorted.",
                                      policy_pinned};
const MethodDecl<PolicyValue> kDecide{
    &policy_cls, "decide",
    "decide($self, cap_id, credential_status)\n--\n\n"
    "Decide whether the capability, with the given wire credential\n"
    "status, may be invoked: `\"allowed\"` or `\"requires_approval\"`. The\n"
    "decision is the SDK enum's stable string form \xE2\x80\x94 never re-derive it.",
    policy_decide};
const MethodDecl<PolicyValue> kRequiresApproval{
    &policy_cls, "requires_approval",
    "requires_approval($self, cap_id, credential_status)\n--\n\n"
    "Convenience: does invoking the capability require approval the\n"
    "operator has not granted?",
    policy_requires_approval};

PyMethodDef policy_methods[] = {method<kAllow>(),  method<kPin>(),    method<kUnpin>(),
                                method<kIsPinned>(), method<kPinned>(), method<kDecide>(),
                                method<kRequiresApproval>(), kMethodEnd};
PyType_Slot policy_slots[] = {constructor<kPolicyNew>(), {Py_tp_repr, reinterpret_cast<void*>(&policy_repr)},
                              {0, nullptr}};

const Class<PolicyValue> policy_cls(
    {.name = "_orv.ConsentPolicy", .doc = kPolicyNew.doc, .methods = policy_methods, .slots = policy_slots});

// The argument is still converted to text first, so a value that is not a str raises instead of
// returning True.
Ref credential_requires_consent(PyObject*, Args& a) {
  (void)a.get<std::string_view>(0);
  return to_python(true);
}

const FunctionDecl kCredentialRequiresConsent{
    "credential_requires_consent",
    "credential_requires_consent(status)\n--\n\n"
    "Does a wire-declared credential status require local consent before the\n"
    "capability may be invoked? Implements the core trust boundary: a wire\n"
    "`\"none\"` is NOT trusted (it gates like `\"unknown\"`), so even `\"none\"`\n"
    "(and any unrecognised value, or no wire value at all) returns `True` \xE2\x80\x94 a\n"
    "discovered capability can only ever over-gate, never bypass consent.",
    credential_requires_consent};

// CPython keeps a pointer to the PyMethodDef for as long as the function object lives, so this
// needs static storage.
PyMethodDef credential_fn = function<kCredentialRequiresConsent>();

}  // namespace

const Class<CapValue>& capability_id_class() { return cap_cls; }
PyMethodDef& credential_requires_consent_def() { return credential_fn; }

// Returns a copy, so the caller may keep the id after the Python object is gone. Text that does
// not parse raises ValueError, while an unsuitable type raises TypeError.
sdk::CapabilityId extract_cap_id(PyObject* obj) {
  if (cap_cls.is_instance(obj)) return cap_cls.peek(obj)->id;
  if (obj != nullptr && PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    // The buffer belongs to the str object, so nothing is freed here. Passing the length along
    // keeps text with an embedded NUL from being cut short.
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &n);
    if (utf8 != nullptr) {
      auto id = sdk::CapabilityId::parse(std::string_view(utf8, static_cast<size_t>(n)));
      if (!id) throw value_error("consent: " + id.error().to_string());
      return std::move(*id);
    }
    // The failed conversion left a Python error set; it is cleared so that the TypeError below is
    // the one reported.
    PyErr_Clear();  // an unpaired surrogate: not a usable text
  }
  throw type_error("consent: cap_id must be a str or a CapabilityId");
}

// Adds the classes only; register_consent_classes adds the credential function through its
// accessor.
void register_capability_and_policy(ModuleBuilder& m) {
  m.add_class(cap_cls);
  m.add_class(policy_cls);
}

}  // namespace orv::py::pins
