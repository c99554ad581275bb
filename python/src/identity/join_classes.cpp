// JoinRequest (a device's signed request to join a mesh) and JoinOutcome
// (the operator's answer, turned into a chain on the device).
#include <string>

#include "common/hex.h"
#include "core/convert.h"
#include "core/error.h"
#include "core/function.h"
#include "identity/conversions.h"
#include "identity/identity_family.h"
#include "sdk/enrollment_records.h"

namespace orv::py::identity {
namespace {

using orv::sdk::JoinOutcome;
using orv::sdk::JoinRequest;

struct OutcomeValue {
  JoinOutcome outcome;
};

extern const Class<RequestValue> request_cls;
extern const Class<OutcomeValue> outcome_cls;

// ---- JoinRequest ----

Ref create_request(Args& a) {
  Shared<IdentityValue> device = a.borrow(0, identity_class());
  auto name = a.get<std::string>(1);
  auto tags = a.get<std::vector<std::string>>(2);
  Shared<InviteValue> invite = a.borrow(3, invite_token_class());
  auto request = JoinRequest::create(device->keypair(), invite->invite, std::move(name), std::move(tags));
  if (!request) throw token_error_of(request.error());
  return request_cls.create(RequestValue{std::move(*request)});
}

Ref request_from_bytes(Args& a) {
  auto r = JoinRequest::from_bytes(a.get<Bytes>(0));
  if (!r) throw runtime_error(r.error().message);
  return request_cls.create(RequestValue{std::move(*r)});
}

Ref verify_self_signature(Shared<RequestValue>& self, Args&) { return to_python(self->request.verify().has_value()); }
Ref request_to_bytes(Shared<RequestValue>& self, Args&) { return bytes(self->request.to_bytes()); }
Ref request_device(Shared<RequestValue>& self) { return bytes(self->request.device.span()); }
Ref name(Shared<RequestValue>& self) { return to_python(self->request.name); }
Ref tags(Shared<RequestValue>& self) {
  const auto& t = self->request.tags;
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(t.size())));
  for (size_t i = 0; i < t.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(t[i]).release());
  return list;
}

PyObject* request_repr(PyObject* self) {
  return entry([&] {
    auto use = request_cls.borrow(self);
    return to_python("JoinRequest(device=0x" + use->request.device.to_hex() +
                     ", name=" + debug_quoted(use->request.name) + ")");
  });
}

const StaticMethodDecl kCreate{"JoinRequest", "create",
                               "create(device, name, tags, invite)\n--\n\nA join request for `invite`, signed by the "
                               "device identity.",
                               create_request};
const StaticMethodDecl kRequestFromBytes{"JoinRequest", "from_bytes",
                                         "from_bytes(data)\n--\n\nThe request of its record; the signature is not "
                                         "checked.",
                                         request_from_bytes};
const MethodDecl<RequestValue> kVerifySelf{
    &request_cls, "verify_self_signature",
    "verify_self_signature($self)\n--\n\nWhether the device key signed this request.", verify_self_signature};
const MethodDecl<RequestValue> kRequestToBytes{&request_cls, "to_bytes", "to_bytes($self)\n--\n\nThe request record.",
                                               request_to_bytes};
const GetterDecl<RequestValue> kRequestDevice{&request_cls, "device", "The device's 32-byte entity id.",
                                              request_device};
const GetterDecl<RequestValue> kName{&request_cls, "name", "The device's chosen name.", name};
const GetterDecl<RequestValue> kTags{&request_cls, "tags", "The device's chosen tags, a new list each time.", tags};

PyMethodDef request_methods[] = {static_method<kCreate>(), static_method<kRequestFromBytes>(), method<kVerifySelf>(),
                                 method<kRequestToBytes>(), kMethodEnd};
PyGetSetDef request_getset[] = {getter<kRequestDevice>(), getter<kName>(), getter<kTags>(), kGetSetEnd};
PyType_Slot request_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&request_repr)}, {0, nullptr}};

const Class<RequestValue> request_cls({.name = "_orv.JoinRequest",
                                       .doc = "A device's request to join a mesh, signed by the device's own key.",
                                       .methods = request_methods,
                                       .getset = request_getset,
                                       .slots = request_slots});

// ---- JoinOutcome ----

const JoinOutcome::Rejected* rejection(const JoinOutcome& o) { return std::get_if<JoinOutcome::Rejected>(&o.value); }

Ref outcome_from_bytes(Args& a) {
  auto o = JoinOutcome::from_bytes(a.get<Bytes>(0));
  if (!o) throw runtime_error(o.error().message);
  return outcome_cls.create(OutcomeValue{std::move(*o)});
}

Ref outcome_to_bytes(Shared<OutcomeValue>& self, Args&) { return bytes(self->outcome.to_bytes()); }
Ref is_admitted(Shared<OutcomeValue>& self) { return to_python(rejection(self->outcome) == nullptr); }
Ref reject_code(Shared<OutcomeValue>& self) {
  auto* r = rejection(self->outcome);
  return r ? to_python(static_cast<std::uint32_t>(r->code)) : none();
}
Ref reject_message(Shared<OutcomeValue>& self) {
  auto* r = rejection(self->outcome);
  return r ? to_python(r->message) : none();
}

Ref into_chain(Shared<OutcomeValue>& self, Args& a) {
  Bytes device_bytes = a.get<Bytes>(0);
  Bytes root_bytes = a.get<Bytes>(1);
  auto device = entity_id_arg(device_bytes);
  auto root = entity_id_arg(root_bytes);
  auto chain = self->outcome.into_chain(device, root);
  if (!chain) throw runtime_error(chain.error().message);
  return new_delegation_chain(std::move(*chain));
}

PyObject* outcome_repr(PyObject* self) {
  return entry([&] {
    auto use = outcome_cls.borrow(self);
    auto* r = rejection(use->outcome);
    if (!r) return to_python(std::string("JoinOutcome(admitted)"));
    return to_python("JoinOutcome(rejected, code=" + std::to_string(r->code) + ", message=" + debug_quoted(r->message) +
                     ")");
  });
}

const StaticMethodDecl kOutcomeFromBytes{"JoinOutcome", "from_bytes",
                                         "from_bytes(data)\n--\n\nThe outcome of its record.", outcome_from_bytes};
const MethodDecl<OutcomeValue> kOutcomeToBytes{&outcome_cls, "to_bytes", "to_bytes($self)\n--\n\nThe outcome record.",
                                               outcome_to_bytes};
const MethodDecl<OutcomeValue> kIntoChain{
    &outcome_cls, "into_chain",
    "into_chain($self, device, invite_root)\n--\n\nThe admitted chain, checked to start at `invite_root` and end at "
    "`device`; a rejection raises with the operator's code and reason.",
    into_chain};
const GetterDecl<OutcomeValue> kIsAdmitted{&outcome_cls, "is_admitted", "Whether the device was admitted.",
                                           is_admitted};
const GetterDecl<OutcomeValue> kRejectCode{&outcome_cls, "reject_code", "The reject code, or None when admitted.",
                                           reject_code};
const GetterDecl<OutcomeValue> kRejectMessage{&outcome_cls, "reject_message",
                                              "The operator's reason, or None when admitted.", reject_message};

PyMethodDef outcome_methods[] = {static_method<kOutcomeFromBytes>(), method<kOutcomeToBytes>(), method<kIntoChain>(),
                                 kMethodEnd};
PyGetSetDef outcome_getset[] = {getter<kIsAdmitted>(), getter<kRejectCode>(), getter<kRejectMessage>(), kGetSetEnd};
PyType_Slot outcome_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&outcome_repr)}, {0, nullptr}};

const Class<OutcomeValue> outcome_cls({.name = "_orv.JoinOutcome",
                                       .doc = "The operator's answer to a join request.",
                                       .methods = outcome_methods,
                                       .getset = outcome_getset,
                                       .slots = outcome_slots});

}  // namespace

const Class<RequestValue>& join_request_class() { return request_cls; }

void register_join_classes(ModuleBuilder& m) {
  m.add_class(request_cls);
  m.add_class(outcome_cls);
}

}  // namespace orv::py::identity
