/*
 * Decides whether a service call signed by the leaf of a delegation chain may proceed, and returns
 * that leaf. verify runs from cheap to costly and from stateless to stateful: parsing, time
 * window, leaf signature, revocation floors, chain, and last the nonce record. Two separate
 * mutexes guard the shared state, one for the seen nonces and one for taking over floors from the
 * store. Both are released before the on_verified callback runs.
 */
#include "identity/invoke_delegation.h"

#include <cstdio>
#include <map>
#include <unordered_map>

#include "common/hash.h"
#include "common/le.h"
#include "common/random.h"

namespace orv::identity {
namespace {

// Clamps at the maximum instead of wrapping, so a huge window or a late clock cannot turn an upper
// bound into a small number.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sub_sat(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

InvokeDelegationError error(InvokeDelegationErrorKind kind) {
  switch (kind) {
    case InvokeDelegationErrorKind::MalformedChain: return {kind, "malformed delegation chain"};
    case InvokeDelegationErrorKind::MalformedEnvelope: return {kind, "malformed delegation signature envelope"};
    case InvokeDelegationErrorKind::StaleSignature:
      return {kind, "delegation signature timestamp outside the accepted window"};
    case InvokeDelegationErrorKind::BadSignature:
      return {kind, "delegation signature does not verify against the chain leaf"};
    case InvokeDelegationErrorKind::Replay: return {kind, "delegation nonce already seen (replay)"};
    case InvokeDelegationErrorKind::FloorsUnavailable:
      return {kind, "delegation revocation store has not been read yet; refusing until it can be"};
    // ChainInvalid has no fixed text, because verify builds its message from the chain's own
    // error.
    case InvokeDelegationErrorKind::ChainInvalid: break;
  }
  bug("error() is not for ChainInvalid");
}

struct SeenKey {
  EntityId leaf;
  uint64_t nonce;
  bool operator==(const SeenKey&) const = default;
};

struct SeenHash {
  uint64_t k0, k1;
  size_t operator()(const SeenKey& k) const noexcept {
    // 32 entity bytes plus 8 nonce bytes fill the buffer exactly, so no uninitialised byte reaches
    // the hash.
    uint8_t buf[40];
    std::copy(k.leaf.bytes.begin(), k.leaf.bytes.end(), buf);
    le::put64(buf + 32, k.nonce);
    return static_cast<size_t>(hash::siphash13(k0, k1, std::span<const uint8_t>(buf, sizeof buf)));
  }
};

}  // namespace

// (leaf, nonce) -> expiry, with an expiry index so a sweep touches only
// what has expired. Keys hash under a per-process random key: leaves choose
// their nonces.
struct InvokeDelegationVerifier::Seen {
  std::unordered_map<SeenKey, uint64_t, SeenHash> entries{16, SeenHash{random::u64(), random::u64()}};
  std::multimap<uint64_t, SeenKey> by_expiry;

  // Each entry lives in both containers, so both must be erased together. The index is sorted by
  // expiry, so the loop can stop at the first entry that is still live.
  void sweep(uint64_t now) {
    while (!by_expiry.empty() && by_expiry.begin()->first <= now) {
      // The key is copied because the next line destroys the node that holds it.
      const SeenKey k = by_expiry.begin()->second;
      by_expiry.erase(by_expiry.begin());
      entries.erase(k);
    }
  }
};

std::vector<uint8_t> invoke_delegation_signing_payload(std::string_view service, std::span<const uint8_t> body,
                                                       uint64_t issued_at, uint64_t nonce) {
  // The fixed 41 bytes are two 4-byte lengths and two 8-byte integers, 24 in all, which leaves 17
  // for the label. A label of another size would need this number changed, or the writes below
  // would miss the end.
  std::vector<uint8_t> out(41 + service.size() + body.size());
  uint8_t* p = out.data();
  std::copy(kInvokeDelegationLabel.begin(), kInvokeDelegationLabel.end(), p);
  p += kInvokeDelegationLabel.size();
  // The length prefixes keep the fields apart: service "ab" with body "c" and service "a" with
  // body "bc" would otherwise give the same signed bytes.
  le::put32(p, static_cast<uint32_t>(service.size()));
  p += 4;
  std::copy(service.begin(), service.end(), p);
  p += service.size();
  le::put32(p, static_cast<uint32_t>(body.size()));
  p += 4;
  std::copy(body.begin(), body.end(), p);
  p += body.size();
  le::put64(p, issued_at);
  le::put64(p + 8, nonce);
  return out;
}

// Without a registry in the settings an empty one is created, so the later uses of registry_ need
// no null check.
InvokeDelegationVerifier::InvokeDelegationVerifier(InvokeDelegationSettings settings)
    : s_(std::move(settings)),
      registry_(s_.registry ? s_.registry : std::make_shared<IssuerRevocations>()),
      seen_(std::make_unique<Seen>()) {}

// Defined here because destroying the unique_ptr needs the complete type Seen.
InvokeDelegationVerifier::~InvokeDelegationVerifier() = default;

uint64_t InvokeDelegationVerifier::now() const { return s_.clock ? s_.clock() : unix_now_secs(); }

size_t InvokeDelegationVerifier::seen_nonces() const {
  std::lock_guard lock(seen_mu_);
  return seen_->entries.size();
}

// Returns whether verification may rely on the floors. With no store configured there is nothing
// to read and the answer is true.
bool InvokeDelegationVerifier::refresh_floors() {
  if (!s_.revocation_store) return true;
  auto floors = read_revocation_file(*s_.revocation_store);
  std::lock_guard lock(store_mu_);
  if (!floors) {
    std::fprintf(stderr, "orv wrap: revocation store unreadable (%s); keeping last-known floors\n",
                 floors.error().message.c_str());
    // A failed read is tolerated only after an earlier one succeeded, since the registry then
    // still holds those floors.
    return store_loaded_;
  }
  // A successful read that yields no floors also counts as loaded.
  if (*floors) {
    for (const auto& [issuer, generation] : **floors) registry_->raise(issuer, generation);
  }
  store_loaded_ = true;
  return true;
}

// One lock spans the lookup and the insert, so of two simultaneous calls with the same leaf and
// nonce only one succeeds.
Result<void, InvokeDelegationError> InvokeDelegationVerifier::remember(const EntityId& leaf, uint64_t nonce,
                                                                       uint64_t now) {
  std::lock_guard lock(seen_mu_);
  Seen& seen = *seen_;
  seen.sweep(now);
  SeenKey key{leaf, nonce};
  if (seen.entries.contains(key)) return fail(error(InvokeDelegationErrorKind::Replay));
  // A full table refuses as well: accepting a nonce that cannot be recorded would let it be used
  // again.
  if (seen.entries.size() >= kMaxSeenInvokeNonces) return fail(error(InvokeDelegationErrorKind::Replay));
  // The entry must outlive the signature. With a window of 60, a call at 1000 may carry issued_at
  // 1060, which stays acceptable through 1120; the entry expires at 1121, and sweep keeps it until
  // then. The min keeps the doubling from overflowing.
  const uint64_t expiry = add_sat(now, add_sat(2 * std::min<uint64_t>(s_.signature_window_secs, UINT64_MAX / 2), 1));
  seen.entries.emplace(key, expiry);
  seen.by_expiry.emplace(expiry, key);
  return {};
}

Result<EntityId, InvokeDelegationError> InvokeDelegationVerifier::verify(std::string_view service,
                                                                         std::span<const uint8_t> body,
                                                                         std::span<const uint8_t> chain_bytes,
                                                                         std::span<const uint8_t> envelope) {
  auto chain = DelegationChain::from_bytes(chain_bytes);
  if (!chain) return fail(error(InvokeDelegationErrorKind::MalformedChain));
  if (envelope.size() != kInvokeEnvelopeSize) return fail(error(InvokeDelegationErrorKind::MalformedEnvelope));
  const uint64_t now = this->now();
  const uint64_t issued_at = le::u64(envelope.data());
  const uint64_t nonce = le::u64(envelope.data() + 8);
  const uint64_t w = s_.signature_window_secs;
  // Both ends are inclusive: at 1000 with a window of 60, 940 to 1060 pass. Near zero the lower
  // bound clamps to 0 instead of wrapping and refusing everything.
  if (issued_at < sub_sat(now, w) || issued_at > add_sat(now, w)) {
    return fail(error(InvokeDelegationErrorKind::StaleSignature));
  }
  // At this point the leaf is only what the chain claims; the signature proves possession of its
  // key, and chain->verify below ties it to the root.
  const EntityId leaf = chain->leaf();
  auto payload = invoke_delegation_signing_payload(service, body, issued_at, nonce);
  Signature signature;
  std::copy_n(envelope.begin() + 16, signature.size(), signature.begin());
  if (!verify_detached(leaf, payload, signature)) {
    return fail(error(InvokeDelegationErrorKind::BadSignature));
  }
  // Without floors from a configured store, a revoked leaf would pass.
  if (!refresh_floors()) return fail(error(InvokeDelegationErrorKind::FloorsUnavailable));
  if (auto ok = chain->verify(leaf, s_.root, registry_.get(), s_.chain_skew_secs, now); !ok) {
    return fail(InvokeDelegationError{InvokeDelegationErrorKind::ChainInvalid,
                                      "delegation chain does not verify: " +
                                          std::string(token_error_variant_name(ok.error().kind))});
  }
  // Recording comes last so that a call refused earlier does not use up its nonce and can be
  // repeated, for example once the store is readable.
  if (auto fresh = remember(leaf, nonce, now); !fresh) return fail(fresh.error());
  if (s_.on_verified) s_.on_verified(std::string(service), leaf, s_.root);
  return leaf;
}

}  // namespace orv::identity
