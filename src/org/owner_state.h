// A node's owner state, loaded from its authority directory: the membership
// ("owner-membership.json"), the owner audience key ("owner-audience.key")
// and the revocation store ("revocation-state.json", with its ".lock"
// sidecar). Also the reader of an audience secret file at any path.
//
// Key files are opened as regular files and judged on the open handle: the
// owner must be trusted (this user or root) and the mode must give nothing to
// group or others, so a name swapped after the open cannot pass a check it
// never met. Buffers that held key bytes are wiped.
//
//   owner-audience.key (97 bytes): version 2, 32 bytes kept as they are,
//     discovery id (32), sealing key (32)
//   audience secret (97 bytes): version 1, grant id (32, not all zero),
//     discovery id (32), sealing key (32)
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "org/grant_audience_secret.h"
#include "org/org_adoption_error.h"
#include "org/owner_membership.h"
#include "org/revocation_store.h"

namespace orv::org {

inline constexpr std::string_view kAudienceKeyFileName = "owner-audience.key";
inline constexpr std::string_view kRevocationStateFileName = "revocation-state.json";
inline constexpr size_t kKeyFileSize = 97;

struct OwnerAudience {
  Digest32 first{};  // not interpreted
  Digest32 discovery_id{};
  SecretKey32 sealing_key;
};

struct OrgOwnerState {
  NodeAuthorityConfig config;
  OwnerAudience audience;
  std::shared_ptr<RevocationStoreCore> revocation;
  // Set by load once the owner certificate's window, key and signature
  // passed; per-request checks then only repeat the clock and the floors.
  bool cert_verified = false;

  const OrgId& owner_org() const { return config.owner_org; }
  const OrgCert& owner_cert() const { return config.owner_cert; }
  uint64_t skew_secs() const { return config.verification_skew_secs; }

  // Loads and checks the directory (created owner-only when missing) for
  // the node whose entity id is `node_id`. Blocking.
  static Result<std::shared_ptr<const OrgOwnerState>, OrgAdoptionError> load(std::string_view authority_dir,
                                                                            const EntityId& node_id);
};

struct AudienceSecret {
  // Reads and checks an audience secret file. Blocking.
  static Result<GrantAudienceSecret, OrgAdoptionError> read(std::string_view path);
};

namespace testing {
// Runs after the owner audience key is opened and before its handle is
// checked, so a test can swap the file under the name in between.
void set_key_opened_hook(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace orv::org
