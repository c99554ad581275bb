/*
 * Builds exceptions whose message packs a kind and a detail, and repeats those parts as attributes
 * so that Python code need not parse the text. The envelope and client builders shape the message
 * and pass it to error_with_attributes, which calls the type and sets the attributes on the
 * instance. Errors with nothing to attach, such as token_error, stay pending and create their
 * instance only when raised.
 */
#include "core/error_envelopes.h"

#include "core/ref.h"

namespace orv::py {
namespace {

// The "replace" handler substitutes invalid bytes, so a stray one cannot turn the build into a
// decode error.
Ref text(std::string_view s) {
  return take(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

void set_attribute(PyObject* obj, const char* name, PyObject* value) noexcept {
  // Cleared because the exception is still worth raising without the attribute, and a leftover
  // error would disturb the API calls that follow.
  if (PyObject_SetAttrString(obj, name, value) < 0) PyErr_Clear();
}

// Kind "busy" and message "try later" under the tag deck-sdk-kind give "<<deck-sdk-kind:busy>>try
// later".
Error envelope_error(Exc type, std::string_view tag, std::string_view kind, std::string_view message) {
  std::string envelope = "<<";
  envelope += tag;
  envelope += ":";
  envelope += kind;
  envelope += ">>";
  envelope += message;
  return error_with_attributes(type, envelope, {{"kind", kind}, {"message", message}});
}

Error client_error(Exc type, std::string_view kind, std::string_view detail) {
  std::string message = "agg:";
  message += kind;
  message += ": ";
  message += detail;
  return error_with_attributes(type, message, {{"kind", kind}, {"server_detail", detail}});
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Error error_with_attributes(Exc type, const std::string& message, std::initializer_list<Attribute> attributes) {
  Ref msg = text(message);
  Ref instance = take(PyObject_CallOneArg(exception_type(type), msg.get()));
  for (const Attribute& a : attributes) {
    Ref value = text(a.value);
    set_attribute(instance.get(), a.name, value.get());
  }
  return Error::from_instance(std::move(instance));
}

Error dazade_sdk_error(std::string_view kind, std::string_view message) {
  return envelope_error(Exc::DazaDeSdkError, "dazade-sdk-kind", kind, message);
}

Error deck_sdk_error(std::string_view kind, std::string_view message) {
  return envelope_error(Exc::DeckSdkError, "deck-sdk-kind", kind, message);
}

std::optional<std::string> subnet_kind_of(std::string_view s) {
  constexpr std::string_view kMarker = "subnet:";
  std::size_t at = s.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = s.substr(at + kMarker.size());
  std::size_t end = 0;
  while (end < rest.size() && !is_space(rest[end]) && rest[end] != ':') ++end;
  std::string_view token = rest.substr(0, end);
  // "subnet:bad-key: no file" yields "bad-key", while "subnet: bad-key" yields nothing, because
  // the space directly after the marker ends the token at length 0. Later markers are not tried.
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

Error subnet_provision_error(const std::string& message) {
  std::optional<std::string> kind = subnet_kind_of(message);
  if (!kind) return Error::pending(Exc::SubnetProvisionError, message);
  return error_with_attributes(Exc::SubnetProvisionError, message, {{"kind", *kind}});
}

Error registry_client_error(std::string_view kind, std::string_view detail) {
  Exc type = Exc::RegistryClientError;
  // The kinds differ, so at most one test matches; a kind outside this list keeps the base class
  // and still appears in the message and attribute.
  if (kind == "unknown-template") type = Exc::UnknownTemplate;
  if (kind == "duplicate-group-name") type = Exc::DuplicateGroupName;
  if (kind == "spawn-rejected") type = Exc::SpawnRejected;
  if (kind == "spawn-not-supported") type = Exc::SpawnNotSupported;
  return client_error(type, kind, detail);
}

Error fold_query_client_error(std::string_view kind, std::string_view detail) {
  return client_error(kind == "unknown-kind" ? Exc::UnknownFoldKind : Exc::FoldQueryClientError, kind, detail);
}

Error payment_refused(const std::string& message, const std::optional<std::string>& schematic) {
  Ref msg = text(message);
  // None fills the second argument when no schematic came, so args is a pair either way; an empty
  // schematic still counts as present.
  Ref doc = schematic ? text(*schematic) : Ref::borrow(Py_None);
  Ref instance = take(PyObject_CallFunctionObjArgs(exception_type(Exc::PaymentRefused), msg.get(), doc.get(), nullptr));
  if (schematic) set_attribute(instance.get(), "schematic", doc.get());
  return Error::from_instance(std::move(instance));
}

Error token_error(std::string_view kind) {
  return Error::pending(Exc::TokenError, "token: " + std::string(kind));
}

Error identity_error(std::string_view detail) {
  return Error::pending(Exc::IdentityError, "identity: " + std::string(detail));
}

}  // namespace orv::py
