// Keeping org state in step with rising revocation floors: the authority
// generation every install and floor change moves, the cache of verified
// memberships that a moved generation invalidates, and the capability
// change logs a revocation feeds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "common/hash.h"

namespace orv::sensing {

using Digest32 = std::array<uint8_t, 32>;

struct GenerationBump {
  enum class Kind : uint8_t { kAdvanced, kJustExhausted, kAlreadyExhausted };
  Kind kind = Kind::kAdvanced;
  uint64_t generation = 0;  // kAdvanced only
};

// The caller serialises bumps with the installed-slot swaps they go with.
class AuthorityGeneration {
 public:
  explicit AuthorityGeneration(uint64_t start = 0) : value_(start) {}
  std::mutex& mutex() { return mu_; }
  // Call with mutex() held.
  GenerationBump bump();
  uint64_t value() const { return value_; }
  bool exhausted() const { return exhausted_; }

 private:
  std::mutex mu_;
  uint64_t value_ = 0;
  bool exhausted_ = false;
};

// A kind byte and 96 bytes.
using MembershipKey = std::array<uint8_t, 97>;

struct VerifiedMembership {
  uint64_t generation = 0;  // the authority generation it was verified under
};

// Verified memberships, each stamped with the generation it was verified
// under. Readers load slots without the mutex; a refresh after a bump empties
// the slots verified under an older generation, queues their keys for
// re-verification and wakes whoever re-verifies them. The mutex is the org
// sensing family's when the cache is the family's.
class VerifiedCache {
 public:
  struct Slots {
    AtomicSharedPtr<const VerifiedMembership> verified;
    AtomicSharedPtr<const void> companion;
  };

  explicit VerifiedCache(std::shared_ptr<std::atomic<uint64_t>> evictions =
                             std::make_shared<std::atomic<uint64_t>>(0),
                         std::mutex* mu = nullptr)
      : mu_(mu ? *mu : own_mu_), evictions_(std::move(evictions)) {}
  VerifiedCache(const VerifiedCache&) = delete;
  VerifiedCache& operator=(const VerifiedCache&) = delete;

  std::mutex& mutex() { return mu_; }

  void put(const MembershipKey& key, std::shared_ptr<const VerifiedMembership> verified,
           std::shared_ptr<const void> companion = nullptr);
  std::shared_ptr<const VerifiedMembership> verified(const MembershipKey& key) const;

  // Applies a bump of the authority generation; the re-verifier is woken
  // after the mutex is released when keys wait for it.
  void refresh(const GenerationBump& bump);

  std::set<MembershipKey> take_pending();
  size_t pending_size() const;
  uint64_t evictions() const { return evictions_->load(std::memory_order_relaxed); }

  // Wake-ups of the re-verifier so far; `wait_woken` blocks until there
  // have been more than `seen` or `timeout` passed, and answers the count.
  uint64_t wakes() const;
  uint64_t wait_woken(uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  std::mutex own_mu_;
  std::mutex& mu_;
  std::map<MembershipKey, std::shared_ptr<Slots>> slots_;
  std::set<MembershipKey> pending_;
  std::shared_ptr<std::atomic<uint64_t>> evictions_;
  mutable std::mutex wake_mu_;
  mutable std::condition_variable woken_;
  uint64_t wakes_ = 0;
};

// The capability ids changed by revocations since a reader last looked: a
// bounded list, or "everything" once it would pass 256 ids.
class CapabilityChangeLog {
 public:
  static constexpr size_t kMaxIds = 256;
  bool all_changed() const { return all_; }
  const std::vector<Digest32>& ids() const { return ids_; }
  bool empty() const { return !all_ && ids_.empty(); }
  void merge(std::span<const Digest32> ids);

 private:
  std::vector<Digest32> ids_;
  bool all_ = false;
};

// Advances a grant-index generation by one, pinning it at 2^64-1 and setting
// `exhausted` from 2^64-2 on.
void advance_generation(uint64_t& generation, bool& exhausted);

}  // namespace orv::sensing
