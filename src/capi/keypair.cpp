// The X25519 static keypair of the encrypted UDP transport, as the JSON text
// that the bus configuration takes.
#include <string>
#include <string_view>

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
    constexpr std::string_view kHead = "{\"public_key\":\"";
    constexpr std::string_view kMiddle = "\",\"secret_key\":\"";
    constexpr std::string_view kTail = "\"}";
    std::string text;
    // The whole text fits the first buffer, so no copy holding the secret is
    // freed unwiped by a reallocation.
    text.reserve(kHead.size() + 64 + kMiddle.size() + secret_hex.size() + kTail.size());
    text.append(kHead).append(orv::hex::encode(kp.public_key)).append(kMiddle);
    text.append(secret_hex).append(kTail);
    char* out = orv::capi::text_result(text);
    // The key leaves only in the host's copy.
    orv::secure_wipe(secret_hex.data(), secret_hex.size());
    orv::secure_wipe(text.data(), text.size());
    return out;
  });
}
