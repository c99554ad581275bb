// Errors of the authority directory and its files.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::identity {

// The owner-and-authority failures these checks produce. The display text
// names the path the caller gave and the reason.
enum class AuthorityErrorKind { UntrustedDirectory, PermissiveAudienceKey, Io };

struct AuthorityError : AreaError<AuthorityErrorKind> {
  std::string path;
  std::string reason;

  AuthorityError() = default;
  AuthorityError(AuthorityErrorKind kind, std::string path, std::string reason);
};

AuthorityError untrusted_directory(std::string_view path, std::string reason);
AuthorityError permissive_audience_key(std::string_view path, std::string reason);
AuthorityError authority_io(std::string_view path, std::string message);

}  // namespace orv::identity
