// The wire layer's crypto error: a kind and the display text the faces show.
#pragma once

#include <string>

#include "common/error.h"

namespace orv::wire {

// Lets callers branch on the cause without parsing the text.
enum class CryptoErrorKind { Handshake, Encryption, Decryption, InvalidKey, InvalidNonce };

// The factories pair each kind with its fixed prefix, so the two cannot drift apart:
// `decryption("bad tag")` reads "decryption error: bad tag".
struct CryptoError : AreaError<CryptoErrorKind> {
  using AreaError::AreaError;
  static CryptoError handshake(const std::string& t) { return {CryptoErrorKind::Handshake, "handshake error: " + t}; }
  static CryptoError encryption(const std::string& t) {
    return {CryptoErrorKind::Encryption, "encryption error: " + t};
  }
  static CryptoError decryption(const std::string& t) {
    return {CryptoErrorKind::Decryption, "decryption error: " + t};
  }
  static CryptoError invalid_key(const std::string& t) { return {CryptoErrorKind::InvalidKey, "invalid key: " + t}; }
  // Takes no detail, so the text is the same every time.
  static CryptoError invalid_nonce() { return {CryptoErrorKind::InvalidNonce, "invalid nonce"}; }
};

}  // namespace orv::wire
