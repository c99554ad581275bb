/*
 * Pairs each kind of keypair or signature error with its fixed display text; a value outside the
 * enum leaves the switch and reaches bug().
 */
#include "identity/identity_error.h"

namespace orv::identity {

IdentityError make_identity_error(IdentityErrorKind kind) {
  switch (kind) {
    case IdentityErrorKind::InvalidPublicKey:
      return {kind, "invalid public key"};
    case IdentityErrorKind::InvalidSignature:
      return {kind, "invalid signature"};
    case IdentityErrorKind::ReadOnly:
      return {kind, "keypair is public-only; signing is not available"};
  }
  bug("unknown IdentityErrorKind");
}

}  // namespace orv::identity
