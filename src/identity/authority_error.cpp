/*
 * Turns a failure kind, a path and a reason into one error object with a readable message. The
 * three factory functions each fix one kind and pass through the constructor, which calls render
 * for the text and also keeps the path and reason as separate fields.
 */
#include "identity/authority_error.h"

namespace orv::identity {
namespace {

std::string render(AuthorityErrorKind kind, const std::string& path, const std::string& reason) {
  switch (kind) {
    case AuthorityErrorKind::UntrustedDirectory:
      return "authority directory " + path + " is not a trusted local boundary: " + reason +
             "; it must be a directory owned by the current user and not group/other-writable (owner-only 0700) "
             "— refusing to provision or open authority state inside it";
    case AuthorityErrorKind::PermissiveAudienceKey:
      return "owner audience key " + path + " has a permissive ACL (" + reason +
             "); refusing to treat a possibly-disclosed audience key as installed";
    case AuthorityErrorKind::Io:
      return "authority I/O at " + path + ": " + reason;
  }
  // Reached only by a value outside the three enumerators, since each case above returns.
  bug("unknown AuthorityErrorKind");
}

}  // namespace

// The base class is initialised before the members, so render reads p and r before the moves empty
// them.
AuthorityError::AuthorityError(AuthorityErrorKind k, std::string p, std::string r)
    : AreaError<AuthorityErrorKind>(k, render(k, p, r)), path(std::move(p)), reason(std::move(r)) {}

AuthorityError untrusted_directory(std::string_view path, std::string reason) {
  return AuthorityError(AuthorityErrorKind::UntrustedDirectory, std::string(path), std::move(reason));
}

AuthorityError permissive_audience_key(std::string_view path, std::string reason) {
  return AuthorityError(AuthorityErrorKind::PermissiveAudienceKey, std::string(path), std::move(reason));
}

AuthorityError authority_io(std::string_view path, std::string message) {
  return AuthorityError(AuthorityErrorKind::Io, std::string(path), std::move(message));
}

}  // namespace orv::identity
