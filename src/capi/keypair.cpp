// The X25519 static keypair of the encrypted UDP transport, as the JSON text
// that the bus configuration takes.
#include <string>

#include "capi/boundary.h"
#include "capi/out.h"
#include "common/hex.h"
#include "common/secret.h"
#include "orv/orv.h"
#include "wire/noise_handshake.h"

extern "C" ORV_API char* orv_generate_keypair(void) {
  return orv::capi::ffi_boundary("orv_generate_keypair", []() -> char* {
    orv::wire::StaticKeypair kp = orv::wire::generate_static_keypair();
    std::string secret_hex = orv::hex::encode(kp.private_key.span());
    std::string text;
    text.reserve(160);
    text.append("{\"public_key\":\"").append(orv::hex::encode(kp.public_key)).append("\",\"secret_key\":\"");
    text.append(secret_hex).append("\"}");
    char* out = orv::capi::text_result(text);
    // The key leaves only in the host's copy.
    orv::secure_wipe(secret_hex.data(), secret_hex.size());
    orv::secure_wipe(text.data(), text.size());
    return out;
  });
}
