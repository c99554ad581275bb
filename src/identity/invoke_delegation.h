// The serving side's check of a delegated capability invocation: the
// caller presents a delegation chain from the mesh root to its own key and
// a fresh signature by that key over the invocation; the verifier checks
// both, keeps revocation floors current from the shared revocation file, and
// refuses replays.
//
// Signature envelope, 80 bytes: issued_at u64 LE, nonce u64 LE, then the
// leaf's ed25519 signature over invoke_delegation_signing_payload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "identity/delegation_chain.h"

namespace orv::identity {

inline constexpr std::string_view kInvokeDelegationLabel = "orv-mcp-invoke-v1";
static_assert(kInvokeDelegationLabel.size() == 17);
inline constexpr size_t kInvokeEnvelopeSize = 80;
inline constexpr size_t kMaxSeenInvokeNonces = 100'000;

// label ‖ u32 s ‖ service ‖ u32 b ‖ body ‖ issued_at u64 ‖ nonce u64.
std::vector<uint8_t> invoke_delegation_signing_payload(std::string_view service, std::span<const uint8_t> body,
                                                       uint64_t issued_at, uint64_t nonce);

enum class InvokeDelegationErrorKind {
  MalformedChain,
  MalformedEnvelope,
  StaleSignature,
  BadSignature,
  Replay,
  ChainInvalid,
  FloorsUnavailable,
};
using InvokeDelegationError = AreaError<InvokeDelegationErrorKind>;

struct InvokeDelegationSettings {
  EntityId root;
  std::shared_ptr<IssuerRevocations> registry;  // null: a private one
  std::optional<std::filesystem::path> revocation_store;
  uint64_t chain_skew_secs = 0;
  uint64_t signature_window_secs = 30;
  // Called after each success with the service, the leaf and the root.
  std::function<void(const std::string&, const EntityId&, const EntityId&)> on_verified;
  // Whole Unix seconds; the wall clock when empty.
  std::function<uint64_t()> clock;
};

class InvokeDelegationVerifier {
 public:
  explicit InvokeDelegationVerifier(InvokeDelegationSettings settings);
  ~InvokeDelegationVerifier();

  // The leaf on success. Thread-safe: concurrent invocations share the
  // replay cache, and exactly one of several presenting the same
  // (leaf, nonce) gets through.
  Result<EntityId, InvokeDelegationError> verify(std::string_view service, std::span<const uint8_t> body,
                                                 std::span<const uint8_t> chain_bytes,
                                                 std::span<const uint8_t> envelope);

  const std::shared_ptr<IssuerRevocations>& registry() const noexcept { return registry_; }
  size_t seen_nonces() const;

 private:
  struct Seen;
  uint64_t now() const;
  // False while a configured store has never been read successfully.
  bool refresh_floors();
  Result<void, InvokeDelegationError> remember(const EntityId& leaf, uint64_t nonce, uint64_t now);

  InvokeDelegationSettings s_;
  std::shared_ptr<IssuerRevocations> registry_;
  std::mutex store_mu_;
  bool store_loaded_ = false;
  mutable std::mutex seen_mu_;
  std::unique_ptr<Seen> seen_;
};

// DelegationChain::verify_for_invoke: the invocation check through a verifier.
inline Result<EntityId, InvokeDelegationError> verify_for_invoke(InvokeDelegationVerifier& verifier,
                                                                 std::string_view service,
                                                                 std::span<const uint8_t> body,
                                                                 std::span<const uint8_t> chain_bytes,
                                                                 std::span<const uint8_t> envelope) {
  return verifier.verify(service, body, chain_bytes, envelope);
}

}  // namespace orv::identity
