// OrgCredentials: a verified org credential set on its way to a binding.
// Everything is decoded and checked at construction, so an instance that
// exists holds a set that verified; binding takes the set out, once. Secret
// bytes are read from files by the core and never become Python objects.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "org/org_classes.h"
#include "org/org_family.h"

namespace orv::py::org {
namespace {

using orv::sdk::OrgCredentials;

extern const Class<CredentialsValue> credentials_cls;

Ref credentials_new(PyTypeObject* subtype, Args& a) {
  Bytes membership_arg = a.get<Bytes>(0);
  Bytes dispatcher_arg = a.get<Bytes>(1);
  auto grants = a.get<std::vector<std::vector<uint8_t>>>(2);
  std::vector<std::string> paths;
  for (PathText& p : a.get<std::vector<PathText>>(3)) paths.push_back(std::move(p.text));
  const std::vector<uint8_t> membership(membership_arg.begin(), membership_arg.end());
  const std::vector<uint8_t> dispatcher(dispatcher_arg.begin(), dispatcher_arg.end());
  std::optional<orv::Result<OrgCredentials, orv::sdk::OrgError>> made;
  {
    // Reading secret files and checking signatures touches no Python object.
    AllowThreads released;
    made.emplace(OrgCredentials::from_wire(membership, dispatcher, grants, paths));
  }
  if (!*made) throw org_error_exception(made->error());
  return credentials_cls.create(subtype, CredentialsValue(std::move(**made)));
}

PyObject* credentials_repr(PyObject* self) {
  return entry([&] {
    auto use = credentials_cls.borrow(self);
    return to_python(use->unbound() ? "OrgCredentials(unbound)" : "OrgCredentials(consumed)");
  });
}

const ConstructorDecl<CredentialsValue> kNew{
    &credentials_cls,
    "OrgCredentials(membership, dispatcher, grants, audience_secret_paths)\n--\n\n"
    "A validated organization credential set.\n\n"
    "Consumed by [`OrgClient.bind`]: binding takes ownership, so a second bind\n"
    "from the same instance fails. Construct a new one to bind again.",
    credentials_new};

PyType_Slot credentials_slots[] = {constructor<kNew>(),
                                   {Py_tp_repr, reinterpret_cast<void*>(&credentials_repr)},
                                   {0, nullptr}};

const Class<CredentialsValue> credentials_cls({.name = "_orv.OrgCredentials",
                                               .doc = kNew.doc,
                                               .slots = credentials_slots});

}  // namespace

std::optional<OrgCredentials> CredentialsValue::take() {
  std::lock_guard<std::mutex> lock(slot_->mu);
  std::optional<OrgCredentials> out = std::move(slot_->set);
  slot_->set.reset();
  return out;
}

bool CredentialsValue::unbound() const {
  std::lock_guard<std::mutex> lock(slot_->mu);
  return slot_->set.has_value();
}

const Class<CredentialsValue>& org_credentials_class() { return credentials_cls; }

}  // namespace orv::py::org
