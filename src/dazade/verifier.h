// Operator signatures and the policy that decides whether a signed admin or
// ICE envelope is acceptable: registered signers, M-of-N bundles, freshness
// and future-skew windows, the simulation sentinel and the ICE cooldown.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dazade/signing.h"

namespace orv::dazade {

struct OperatorSignature {
  uint64_t operator_id = 0;
  std::vector<uint8_t> signature;  // valid only when exactly 64 bytes
  friend bool operator==(const OperatorSignature&, const OperatorSignature&) = default;
};

enum class AdminVerifyErrorKind : uint8_t {
  NotRegistered,
  SignatureInvalid,
  InsufficientSignatures,
  EnvelopeExpired,
  EnvelopeFromFuture,
  SimulationRequired,
  IceCooldownActive,
};

struct AdminVerifyError {
  AdminVerifyErrorKind kind{};
  std::string message;
  // "not_authorized", "signature_invalid", ...
  std::string_view kind_text() const noexcept;
  friend bool operator==(const AdminVerifyError&, const AdminVerifyError&) = default;
};

inline constexpr std::string_view kSignatureWrongLength = "signature is not 64 bytes (got {})";
inline constexpr std::string_view kSignatureFailed = "signature failed verification against the registered public key";

// The cluster's operator policy: operator id (the origin hash of the
// operator's keypair) to its 32-byte ed25519 public key. A plain value;
// callers that share one mutable registry guard it themselves.
class OperatorRegistry {
 public:
  using PublicKey = std::array<uint8_t, 32>;
  void insert(uint64_t operator_id, const PublicKey& key) { keys_[operator_id] = key; }
  bool contains(uint64_t operator_id) const { return keys_.contains(operator_id); }
  size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }

  Result<void, AdminVerifyError> verify_signature(const OperatorSignature& sig,
                                                  std::span<const uint8_t> payload) const;
  // At most max(threshold, 64) signatures are examined: a longer bundle is
  // refused before any cryptography runs. Duplicates of one operator count once.
  Result<void, AdminVerifyError> verify_bundle(std::span<const OperatorSignature> sigs,
                                               std::span<const uint8_t> payload, uint64_t threshold) const;

 private:
  std::map<uint64_t, PublicKey> keys_;
};

inline constexpr uint64_t kDefaultFreshnessMs = 300'000;
inline constexpr uint64_t kDefaultFutureSkewMs = 30'000;
inline constexpr uint64_t kDefaultIceCooldownMs = 300'000;

// An immutable policy plus the ICE cooldown record that every copy shares
// (guarded by its own mutex, never held across signature checks).
class AdminVerifier {
 public:
  AdminVerifier(OperatorRegistry registry, uint64_t threshold, uint64_t freshness_window_ms = kDefaultFreshnessMs,
                uint64_t future_skew_ms = kDefaultFutureSkewMs, uint64_t ice_cooldown_ms = kDefaultIceCooldownMs);

  uint64_t threshold() const noexcept { return threshold_; }
  uint64_t freshness_window_ms() const noexcept { return freshness_ms_; }
  uint64_t future_skew_ms() const noexcept { return skew_ms_; }
  uint64_t ice_cooldown_ms() const noexcept { return cooldown_ms_; }
  const OperatorRegistry& registry() const noexcept { return registry_; }

  Result<void, AdminVerifyError> check_admin(const AdminEvent& event, const OperatorSignature& sig,
                                             uint64_t issued_at_ms, uint64_t now_ms) const;
  // On success stamps the action's cooldown target.
  Result<void, AdminVerifyError> check_ice(std::span<const OperatorSignature> sigs, const IceAction& action,
                                           uint64_t issued_at_ms, const BlastHash& blast_hash,
                                           uint64_t now_ms) const;

 private:
  Result<void, AdminVerifyError> check_freshness(uint64_t issued_at_ms, uint64_t now_ms) const;

  struct Cooldown {
    std::mutex mu;
    std::optional<uint64_t> cluster_until;
    std::map<uint64_t, uint64_t> nodes;
  };

  OperatorRegistry registry_;
  uint64_t threshold_;
  uint64_t freshness_ms_;
  uint64_t skew_ms_;
  uint64_t cooldown_ms_;
  std::shared_ptr<Cooldown> cooldown_;
};

}  // namespace orv::dazade
