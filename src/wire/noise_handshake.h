// The session handshake: Noise "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s" (the
// initiator knows the responder's static X25519 key in advance, both hold
// the same 32-byte pre-shared key, two messages: "psk, e, es" then "e, ee"),
// and the derivation of the session's keys and 64-bit id from the final
// handshake hash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/secret.h"
#include "wire/crypto_error.h"

namespace orv::wire {

inline constexpr std::string_view kNoiseProtocolName = "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kMaxHandshakeMessageLen = 65535;

struct StaticKeypair {
  SecretKey32 private_key;
  crypto::Key32 public_key;
};

// A fresh X25519 static keypair from the operating system's random source.
StaticKeypair generate_static_keypair();

// What a finished handshake yields, for one side.
struct SessionKeys {
  SecretKey32 send_key;
  SecretKey32 receive_key;
  crypto::Key32 remote_static{};  // all zero when this side knows none (the responder)
  SecretKey32 route_hop_send_key;
  SecretKey32 route_hop_receive_key;
  uint64_t session_id = 0;
  std::array<uint8_t, 32> handshake_hash{};
};

// kdf(key, label): keyed BLAKE2s of `label` under keyed BLAKE2s of the
// key-derivation label under `key`.
SecretKey32 session_kdf(std::span<const uint8_t, 32> key, std::string_view label);

class NoiseHandshake {
 public:
  static Result<NoiseHandshake, CryptoError> build_initiator(std::span<const uint8_t> psk,
                                                             std::span<const uint8_t> responder_public_key,
                                                             std::span<const uint8_t> prologue);
  static Result<NoiseHandshake, CryptoError> build_responder(std::span<const uint8_t> psk,
                                                             std::span<const uint8_t> local_private_key,
                                                             std::span<const uint8_t> prologue);
  // The same with the static public key of `local_private_key` given, as a
  // node that holds its keypair has it, instead of derived again (an X25519
  // base-point multiplication) for every handshake.
  static Result<NoiseHandshake, CryptoError> build_responder(std::span<const uint8_t> psk,
                                                             std::span<const uint8_t> local_private_key,
                                                             std::span<const uint8_t, 32> local_public_key,
                                                             std::span<const uint8_t> prologue);

  // The next message of this side, carrying `payload`. On failure the state
  // is as it was before the call, so the write can be tried again.
  Result<std::vector<uint8_t>, CryptoError> write_message(std::span<const uint8_t> payload);
  // Reads the peer's next message and returns its payload. On failure the
  // state is as it was before the call, so a forged or garbled datagram does
  // not spoil a handshake in progress.
  Result<std::vector<uint8_t>, CryptoError> read_message(std::span<const uint8_t> message);

  bool is_initiator() const { return initiator_; }
  bool is_finished() const { return step_ == 2; }
  // Consumes the state: "handshake not finished" before both messages ran.
  Result<SessionKeys, CryptoError> finish();

  // The running handshake hash h.
  const std::array<uint8_t, 32>& handshake_hash() const { return sym_.h; }

 private:
  // Tests reach a fixed ephemeral key and the framework's own transport keys
  // through this; it is defined only in test code (noise_handshake_testing.h).
  friend struct NoiseHandshakeTesting;

  struct Symmetric {
    std::array<uint8_t, 32> h{};
    SecretKey32 ck;
    std::optional<SecretKey32> k;
    uint64_t n = 0;
  };

  NoiseHandshake() = default;
  void init(std::span<const uint8_t> prologue, const crypto::Key32& responder_static);
  void mix_hash(std::span<const uint8_t> data);
  void mix_key(std::span<const uint8_t> ikm);
  void mix_key_and_hash(std::span<const uint8_t> ikm);
  void encrypt_and_hash(std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  bool decrypt_and_hash(std::span<const uint8_t> cipher, std::vector<uint8_t>& plain);
  Result<std::vector<uint8_t>, std::string> write_impl(std::span<const uint8_t> payload);
  Result<std::vector<uint8_t>, std::string> read_impl(std::span<const uint8_t> message);
  crypto::X25519Keypair make_ephemeral();
  // The framework's Split: its two transport keys from the chaining key.
  std::pair<SecretKey32, SecretKey32> split() const;

  bool initiator_ = false;
  int step_ = 0;  // messages done
  Symmetric sym_;
  SecretKey32 psk_;
  SecretKey32 s_;          // responder's static private key
  crypto::Key32 rs_{};     // responder's static public key
  SecretKey32 e_;
  crypto::Key32 e_pub_{};
  crypto::Key32 re_{};
  std::optional<SecretKey32> fixed_e_;
};

}  // namespace orv::wire
