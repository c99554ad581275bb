// A node's installed org standing: two slots (the owner state and the
// revocation view on its store), read lock-free by many tasks and replaced
// whole by installs; fingerprints that tell whether an installation changed
// across a multi-step operation; the check of the node's own owner
// certificate before an announcement carries it; and the audience lease
// index.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/atomic_shared_ptr.h"
#include "org/owner_state.h"
#include "org/revocation_store.h"
#include "subnet/bytes.h"

namespace orv::org {

// A handle on an installed revocation store.
struct RevocationView {
  std::shared_ptr<RevocationStoreCore> core;
};

struct OrgAuthoritySlots {
  AtomicSharedPtr<const OrgOwnerState> owner_state;
  AtomicSharedPtr<const RevocationView> revocation_view;
  std::mutex snapshot_lock;  // held while a fingerprint reads both slots
  std::atomic<uint64_t> change_counter{0};
  std::atomic<bool> emit_owner_cert{false};
};

// The owner certificate an announcement may carry: the emission flag is on,
// the certificate passes its window, key, signature and clock checks with
// the owner state's skew, and its generation is not below the installed
// revocation floor (a poisoned store refuses it). Reports no reason.
std::optional<OrgCert> verify_owner_cert(const OrgAuthoritySlots& slots, const OrgOwnerState& owner_state,
                                         uint64_t now_secs);

struct AuthorityFingerprint {
  uint64_t state = 2;  // 2 nothing installed, 1 installed and usable, 0 core poisoned
  uint64_t floors_version = 0;
  const void* owner_state = nullptr;
  const void* revocation_view = nullptr;
  uint64_t change_counter = 0;
  bool poisoned = false;

  static AuthorityFingerprint capture(OrgAuthoritySlots& slots);
  friend bool operator==(const AuthorityFingerprint&, const AuthorityFingerprint&) = default;
};

// 80 bytes: a form byte and the form's fields, compared whole.
using AudienceKey = std::array<uint8_t, 80>;

// The node's active audience leases, under one mutex.
class AudienceLeaseIndex {
 public:
  // True and the audience version when `lease_id` is an active lease of the
  // audience.
  std::pair<bool, uint64_t> lookup(const AudienceKey& key, uint64_t lease_id) const;

  void set_version(const AudienceKey& key, uint64_t version);
  void add_lease(const AudienceKey& key, uint64_t lease_id, std::array<uint8_t, 16> data);
  void remove_lease(const AudienceKey& key, uint64_t lease_id);

 private:
  struct Entry {
    std::unordered_map<uint64_t, std::array<uint8_t, 16>, subnet::KeyedHasher> leases;
    uint64_t version = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<AudienceKey, Entry, subnet::KeyedHasher> entries_;
};

}  // namespace orv::org
