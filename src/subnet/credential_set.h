// Subnet grants and credential sets: what a holder presents to prove its
// place in an authority's subnet tree.
//
//   grant block (198): 0 version, 1 authority, 33 scope, 37 topology_epoch,
//     41 issuer_key, 73 subject, 105 rights, 106 serial, 110 not_before,
//     118 not_after, 126 opaque, 134 signature
//   issuer block (158): 0 version, 1 authority, 33 scope, 37 topology_epoch,
//     41 grantee, 73 rights, 74 serial, 78 not_before, 86 not_after,
//     94 signature
//   credential set: tag 1 + grant block (199 bytes, direct), or tag 2 +
//     issuer block + grant block (357 bytes, delegated)
//
// A grant is signed by its issuer_key over the grant label and its bytes up
// to the signature; an issuer grant by one of the authority's roots.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "subnet/authority.h"
#include "subnet/floor_state.h"
#include "subnet/subnet_error.h"
#include "subnet/subnet_id.h"

namespace orv::subnet {

struct SubnetGrant {
  static constexpr size_t kSize = 198;
  uint8_t version = 1;
  Key32 authority{};
  SubnetId scope;
  uint32_t topology_epoch = 0;
  Key32 issuer_key{};
  Key32 subject{};
  uint8_t rights = 0;
  uint32_t serial = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t opaque = 0;
  Signature signature{};

  void write(uint8_t* out) const;
  static SubnetGrant read(const uint8_t* in);
  // The grant label followed by the block bytes before the signature.
  std::vector<uint8_t> message() const;
  // invalid_validity_window, lifetime_too_wide (over 30 days),
  // invalid_signature.
  Result<void, SubnetError> verify_signature() const;
};

struct SubnetIssuerGrant {
  static constexpr size_t kSize = 158;
  uint8_t version = 1;
  Key32 authority{};
  SubnetId scope;
  uint32_t topology_epoch = 0;
  Key32 grantee{};
  uint8_t rights = 0;
  uint32_t serial = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  Signature signature{};

  void write(uint8_t* out) const;
  static SubnetIssuerGrant read(const uint8_t* in);
  std::vector<uint8_t> message() const;
};

struct VerifiedCredential {
  Key32 authority{};
  Key32 subject{};
  std::array<uint8_t, 32> credential_digest{};
  uint64_t not_after = 0;
  uint64_t floor_generation = 0;
  SubnetId scope;
  uint32_t topology_epoch = 0;
  uint32_t serial = 0;
  uint8_t rights = 0;
};

struct SubnetCredentialSet {
  static constexpr size_t kDirectSize = 199;
  static constexpr size_t kDelegatedSize = 357;
  std::optional<SubnetIssuerGrant> issuer;  // present for a delegated set
  SubnetGrant grant;

  // invalid_format, invalid_rights, invalid_validity_window.
  static Result<SubnetCredentialSet, SubnetError> decode(std::span<const uint8_t> bytes);
  std::vector<uint8_t> encode() const;
  // Keyed BLAKE2s-256 of the whole encoding under the credential-set label.
  std::array<uint8_t, 32> digest() const;
  // The full check against one authority at the verifier's topology epoch,
  // with revocation through the floor state; `now` in Unix seconds.
  Result<VerifiedCredential, SubnetError> verify(const Key32& expected_subject, const SubnetAuthority& authority,
                                                 uint32_t topology_epoch, const SubnetFloorState& floors,
                                                 uint64_t now) const;
};

// Keyed BLAKE2s-256 under the credential-set label over encoded bytes.
std::array<uint8_t, 32> credential_digest(std::span<const uint8_t> encoded);

// Labels, for writers of grants (the authority's tooling, tests).
std::string_view grant_label() noexcept;
std::string_view issuer_grant_label() noexcept;
std::string_view credential_set_label() noexcept;

}  // namespace orv::subnet
