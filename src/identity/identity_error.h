// The error of keypair operations and signature checks.
#pragma once

#include <string>

#include "common/error.h"

namespace orv::identity {

enum class IdentityErrorKind { InvalidPublicKey, InvalidSignature, ReadOnly };

using IdentityError = AreaError<IdentityErrorKind>;

// The error with its display text.
IdentityError make_identity_error(IdentityErrorKind kind);

}  // namespace orv::identity
