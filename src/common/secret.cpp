#include "common/secret.h"

#include <openssl/crypto.h>

namespace orv {

// OPENSSL_cleanse writes through a path the compiler cannot prove dead, so the
// wipe survives optimisation where a plain memset would not.
void secure_wipe(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace orv
