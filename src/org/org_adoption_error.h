// The error of loading and installing a node's org authority; its text is
// shown to the user unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "identity/entity_id.h"
#include "org/org_cert.h"

namespace orv::org {

// The numbers are written out so that a kind keeps its value when another is added between two
// names. They run from 0 to 17 without gaps, and a new kind can take the next free number.
enum class OrgAdoptionErrorKind : uint8_t {
  AuthorityFileMissing = 0,
  AuthorityFileCorrupt = 1,
  UnsupportedVersion = 2,
  OrgMismatch = 3,
  NotThisNode = 4,
  CertificateInvalid = 5,
  GenerationBelowFloor = 6,
  AlreadyOwned = 7,
  FloorBundleOrgMismatch = 8,
  AudienceOrgMismatch = 9,
  AudienceKeyPermissiveMode = 10,
  AudienceKeyPermissiveAcl = 11,
  UntrustedAuthorityDirectory = 12,
  NoInstalledAuthority = 13,
  AdoptionRaced = 14,
  AuthorityIo = 15,
  RevocationStore = 16,
  SensingRootCollision = 17,
};

// Adds only named constructors to AreaError, which supplies kind and message. Each one returns a
// complete error and throws nothing of its own making, so it can be used directly where a failure
// is returned.
struct OrgAdoptionError : AreaError<OrgAdoptionErrorKind> {
  static OrgAdoptionError authority_file_missing(std::string_view path);
  static OrgAdoptionError authority_file_corrupt(std::string_view path, std::string_view detail);
  static OrgAdoptionError unsupported_version(std::string_view path, uint32_t version);
  // Both arguments have the same type, so swapped ones compile and turn the message round. The
  // same holds for the other factories that take two ids, and for the two numbers of
  // generation_below_floor.
  static OrgAdoptionError org_mismatch(const OrgId& declared, const OrgId& issuer);
  static OrgAdoptionError not_this_node(const EntityId& cert_node, const EntityId& this_node);
  static OrgAdoptionError certificate_invalid(const OrgCertError& e);
  static OrgAdoptionError generation_below_floor(uint32_t generation, uint32_t floor);
  static OrgAdoptionError already_owned(const OrgId& current, const OrgId& candidate);
  static OrgAdoptionError floor_bundle_org_mismatch(const OrgId& signer, const OrgId& candidate);
  static OrgAdoptionError audience_org_mismatch(const OrgId& audience_org, const OrgId& membership_org);
  static OrgAdoptionError audience_key_permissive_mode(std::string_view path, uint32_t mode);
  static OrgAdoptionError audience_key_permissive_acl(std::string_view path, std::string_view detail);
  static OrgAdoptionError untrusted_authority_directory(std::string_view path, std::string_view detail);
  static OrgAdoptionError no_installed_authority();
  static OrgAdoptionError adoption_raced(std::string_view detail);
  static OrgAdoptionError authority_io(std::string_view path, std::string_view detail);
  // Takes the string by value and moves it into the error, so a caller can hand over a temporary
  // without a copy.
  static OrgAdoptionError revocation_store(std::string message);
  static OrgAdoptionError sensing_root_collision(const OrgId& org);
};

// A node id in messages: the first 8 bytes as 16 hex digits, then "...".
std::string short_node_id(const EntityId& id);

}  // namespace orv::org
