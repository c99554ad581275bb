// Exceptions that carry more than a message: kinds packed into envelopes,
// client error kinds, the refusal schematic of a paid submission.
//
// Each builder makes the exception instance at once (so it needs the
// interpreter lock) and sets its attributes by name; a failure to set an
// attribute is ignored and the exception is raised all the same.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/exceptions.h"

namespace orv::py {

struct Attribute {
  const char* name;
  std::string_view value;
};

// An instance of `type` made with `message` as its only argument, with the
// given str attributes set on it.
ORV_PY_API Error error_with_attributes(Exc type, const std::string& message,
                                       std::initializer_list<Attribute> attributes);

// DazaDeSdkError "<<dazade-sdk-kind:KIND>>MSG" with attributes kind, message.
ORV_PY_API Error dazade_sdk_error(std::string_view kind, std::string_view message);
// DeckSdkError "<<deck-sdk-kind:KIND>>MSG" with attributes kind, message.
ORV_PY_API Error deck_sdk_error(std::string_view kind, std::string_view message);

// SubnetProvisionError carrying `text`; when the text contains "subnet:", the
// token after its first occurrence up to the first whitespace or colon,
// trimmed, becomes the `kind` attribute if it is not empty.
ORV_PY_API Error subnet_provision_error(const std::string& text);
// The kind such a text yields, if any.
ORV_PY_API std::optional<std::string> subnet_kind_of(std::string_view text);

// RegistryClientError (or the subclass named by the kind: UnknownTemplate,
// DuplicateGroupName, SpawnRejected, SpawnNotSupported) with the message
// "agg:KIND: DETAIL" and attributes kind, server_detail.
ORV_PY_API Error registry_client_error(std::string_view kind, std::string_view server_detail);
// FoldQueryClientError (UnknownFoldKind for "unknown-kind"), same form.
ORV_PY_API Error fold_query_client_error(std::string_view kind, std::string_view server_detail);

// PaymentRefused with args (message, schematic or None) and, when the
// schematic is present, the attribute `schematic` holding it.
ORV_PY_API Error payment_refused(const std::string& message, const std::optional<std::string>& schematic);

// TokenError "token: KIND"; IdentityError "identity: DETAIL".
ORV_PY_API Error token_error(std::string_view kind);
ORV_PY_API Error identity_error(std::string_view detail);

}  // namespace orv::py
