// InviteToken: the device-side handle on an enrollment invite, a
// pre-authorization to ask to join one mesh. Immutable; made only by
// decode, from_bytes and the operator side.
#include <string>

#include "core/convert.h"
#include "core/error.h"
#include "core/function.h"
#include "identity/conversions.h"
#include "identity/identity_family.h"
#include "identity/root_fingerprint.h"
#include "sdk/enrollment_records.h"

namespace orv::py::identity {
namespace {

using orv::sdk::InviteToken;

extern const Class<InviteValue> invite_cls;

Ref make_invite(InviteToken t) { return invite_cls.create(InviteValue{std::move(t)}); }

Ref decode(Args& a) {
  auto t = InviteToken::decode(a.get<std::string_view>(0));
  if (!t) throw runtime_error(t.error().message);
  return make_invite(std::move(*t));
}

Ref invite_from_bytes(Args& a) {
  auto t = InviteToken::from_bytes(a.get<Bytes>(0));
  if (!t) throw runtime_error(t.error().message);
  return make_invite(std::move(*t));
}

Ref encode(Shared<InviteValue>& self, Args&) { return to_python(self->invite.encode()); }
Ref invite_to_bytes(Shared<InviteValue>& self, Args&) { return bytes(self->invite.to_bytes()); }
Ref is_expired(Shared<InviteValue>& self, Args& a) {
  return to_python(a.get<std::uint64_t>(0) >= self->invite.expires_at);
}
Ref invite_root_fingerprint(Shared<InviteValue>& self, Args&) {
  return to_python(orv::identity::root_fingerprint(self->invite.root));
}
Ref invite_root(Shared<InviteValue>& self) { return bytes(self->invite.root.span()); }
Ref invite_rendezvous(Shared<InviteValue>& self) { return to_python(self->invite.rendezvous); }
Ref invite_expires_at(Shared<InviteValue>& self) { return to_python(self->invite.expires_at); }

PyObject* invite_repr(PyObject* self) {
  return entry([&] {
    auto use = invite_cls.borrow(self);
    const InviteToken& t = use->invite;
    return to_python("InviteToken(root_fingerprint=" + orv::identity::root_fingerprint(t.root) +
                     ", rendezvous=" + debug_quoted(t.rendezvous) + ", expires_at=" + std::to_string(t.expires_at) +
                     ")");
  });
}

const StaticMethodDecl kDecode{"InviteToken", "decode",
                               "decode(s)\n--\n\nThe invite of an \"orv-invite:\" text.", decode};
const StaticMethodDecl kInviteFromBytes{"InviteToken", "from_bytes",
                                        "from_bytes(data)\n--\n\nThe invite of its record.", invite_from_bytes};
const MethodDecl<InviteValue> kEncode{&invite_cls, "encode", "encode($self)\n--\n\nThe \"orv-invite:\" text.",
                                      encode};
const MethodDecl<InviteValue> kInviteToBytes{&invite_cls, "to_bytes", "to_bytes($self)\n--\n\nThe invite record.",
                                             invite_to_bytes};
const MethodDecl<InviteValue> kIsExpired{
    &invite_cls, "is_expired",
    "is_expired($self, now)\n--\n\nWhether `now` (Unix seconds) has reached the expiry.", is_expired};
const MethodDecl<InviteValue> kInviteRootFingerprint{
    &invite_cls, "root_fingerprint",
    "root_fingerprint($self)\n--\n\nThe 19-character fingerprint of the mesh root, for a person to compare.",
    invite_root_fingerprint};
const GetterDecl<InviteValue> kInviteRoot{&invite_cls, "root", "The mesh root's 32-byte entity id.", invite_root};
const GetterDecl<InviteValue> kInviteRendezvous{&invite_cls, "rendezvous", "Where the device dials the operator.",
                                                invite_rendezvous};
const GetterDecl<InviteValue> kInviteExpiresAt{&invite_cls, "expires_at", "Expiry, Unix seconds.", invite_expires_at};

PyMethodDef invite_methods[] = {
    static_method<kDecode>(), static_method<kInviteFromBytes>(), method<kEncode>(), method<kInviteToBytes>(),
    method<kIsExpired>(),     method<kInviteRootFingerprint>(),  kMethodEnd};
PyGetSetDef invite_getset[] = {getter<kInviteRoot>(), getter<kInviteRendezvous>(), getter<kInviteExpiresAt>(),
                               kGetSetEnd};
PyType_Slot invite_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&invite_repr)}, {0, nullptr}};

const Class<InviteValue> invite_cls({.name = "_orv.InviteToken",
                                     .doc = "An enrollment invite: a pre-authorization to ask to join one mesh.",
                                     .methods = invite_methods,
                                     .getset = invite_getset,
                                     .slots = invite_slots});

}  // namespace

const Class<InviteValue>& invite_token_class() { return invite_cls; }

void register_invite_token(ModuleBuilder& m) { m.add_class(invite_cls); }

}  // namespace orv::py::identity
