/*
 * Turns each way that loading or installing an authority can fail into a kind plus a finished
 * English sentence. Every factory goes through make, which fills both fields, so the error carries
 * text and not the ids, paths or numbers it was built from. Nothing here inspects files or decides
 * whether a failure happened; the caller has done that and picks the factory. Code that has to
 * react to an error should look at the kind, since the wording is meant for people.
 */
#include "org/org_adoption_error.h"

#include <cstdio>

#include "common/hex.h"

namespace orv::org {
namespace {

using K = OrgAdoptionErrorKind;

OrgAdoptionError make(K kind, std::string message) {
  OrgAdoptionError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// Needed because operator+ in C++20 does not join a std::string with a std::string_view.
std::string s(std::string_view v) { return std::string(v); }

}  // namespace

// Reads 8 bytes without checking a length, so the id must have at least that many. Bytes 01 to 08
// give "0102030405060708...". Ids that agree in those bytes look the same, so the result is for
// display and not for comparing.
std::string short_node_id(const EntityId& id) {
  return hex::encode(std::span<const uint8_t>(id.data(), 8)) + "...";
}

OrgAdoptionError OrgAdoptionError::authority_file_missing(std::string_view path) {
  return make(K::AuthorityFileMissing, "authority file missing: " + s(path) + "; run `orv node adopt` to provision");
}

OrgAdoptionError OrgAdoptionError::authority_file_corrupt(std::string_view path, std::string_view detail) {
  return make(K::AuthorityFileCorrupt, "authority file corrupt: " + s(path) + " (" + s(detail) + ")");
}

OrgAdoptionError OrgAdoptionError::unsupported_version(std::string_view path, uint32_t version) {
  return make(K::UnsupportedVersion,
              "authority file " + s(path) + " has unsupported version " + std::to_string(version));
}

OrgAdoptionError OrgAdoptionError::org_mismatch(const OrgId& declared, const OrgId& issuer) {
  return make(K::OrgMismatch, "owner-membership.json declares org " + declared.to_hex() +
                                  " but its certificate was issued by " + issuer.to_hex());
}

OrgAdoptionError OrgAdoptionError::not_this_node(const EntityId& cert_node, const EntityId& this_node) {
  return make(K::NotThisNode, "owner certificate names " + short_node_id(cert_node) + ", but this node is " +
                                  short_node_id(this_node));
}

// Only the text of the certificate error is carried over; its own kind is lost, and callers see
// CertificateInvalid for each cause.
OrgAdoptionError OrgAdoptionError::certificate_invalid(const OrgCertError& e) {
  return make(K::CertificateInvalid, "owner certificate invalid: " + e.message);
}

// Generation 3 with floor 5 reads "generation 3 is below the persisted revocation floor 5". The
// comparison is the caller's job, and the wording fits only a generation strictly under the floor.
OrgAdoptionError OrgAdoptionError::generation_below_floor(uint32_t generation, uint32_t floor) {
  return make(K::GenerationBelowFloor, "owner certificate generation " + std::to_string(generation) +
                                           " is below the persisted revocation floor " + std::to_string(floor));
}

// The text warns against deleting only the membership file, because the audience key of the
// previous org would stay in the directory. Keep that advice when rewording, as it is the part
// that tells the user how to change owners.
OrgAdoptionError OrgAdoptionError::already_owned(const OrgId& current, const OrgId& candidate) {
  return make(K::AlreadyOwned,
              "node already owned by org " + current.to_hex() + "; refusing adoption by " + candidate.to_hex() +
                  " (one node one owner). To transfer, remove the WHOLE authority directory and re-adopt — deleting "
                  "only the membership file leaves the previous org's audience key in place, and the new org's "
                  "private capabilities would be sealed under a key that org does not control");
}

OrgAdoptionError OrgAdoptionError::floor_bundle_org_mismatch(const OrgId& signer, const OrgId& candidate) {
  return make(K::FloorBundleOrgMismatch, "floor bundle signed by org " + signer.to_hex() +
                                             " but the candidate owner is " + candidate.to_hex() +
                                             "; the adoption ceremony tracks only the owner root");
}

OrgAdoptionError OrgAdoptionError::audience_org_mismatch(const OrgId& audience_org, const OrgId& membership_org) {
  return make(K::AudienceOrgMismatch, "the supplied org audience belongs to org " + audience_org.to_hex() +
                                          ", not to the adopted                  membership's org " +
                                          membership_org.to_hex());
}

// The mode is printed in octal to match the 0600 in the advice: 420 becomes "0o644". The largest
// uint32_t has 11 octal digits, so with "0o" and the end mark it takes 14 of the 16 bytes. Bits
// outside the permissions are printed as well if the caller leaves them in.
OrgAdoptionError OrgAdoptionError::audience_key_permissive_mode(std::string_view path, uint32_t mode) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "0o%o", mode);
  return make(K::AudienceKeyPermissiveMode,
              "owner audience key " + s(path) + " has permissive mode " + octal +
                  " (group/other readable); tighten to 0600 — refusing to treat a possibly-disclosed audience key "
                  "as installed");
}

OrgAdoptionError OrgAdoptionError::audience_key_permissive_acl(std::string_view path, std::string_view detail) {
  return make(K::AudienceKeyPermissiveAcl, "owner audience key " + s(path) + " has a permissive ACL (" + s(detail) +
                                               "); refusing to treat a possibly-disclosed audience key as installed");
}

OrgAdoptionError OrgAdoptionError::untrusted_authority_directory(std::string_view path, std::string_view detail) {
  return make(K::UntrustedAuthorityDirectory,
              "authority directory " + s(path) + " is not a trusted local boundary: " + s(detail) +
                  "; it must be a directory owned by the current user and not group/other-writable (owner-only "
                  "0700) — refusing to provision or open authority state inside it");
}

OrgAdoptionError OrgAdoptionError::no_installed_authority() {
  return make(K::NoInstalledAuthority,
              "owner-cert emission requires an installed node authority; run `orv node adopt` and configure the "
              "authority directory first");
}

OrgAdoptionError OrgAdoptionError::adoption_raced(std::string_view detail) {
  return make(K::AdoptionRaced,
              "adoption ceremony raced a concurrent writer (" + s(detail) + "); the candidate authority is NOT installed");
}

OrgAdoptionError OrgAdoptionError::authority_io(std::string_view path, std::string_view detail) {
  return make(K::AuthorityIo, "authority I/O at " + s(path) + ": " + s(detail));
}

// The message is passed on as it is, without a prefix or path, so it must already make sense to
// the user on its own.
OrgAdoptionError OrgAdoptionError::revocation_store(std::string message) {
  return make(K::RevocationStore, std::move(message));
}

OrgAdoptionError OrgAdoptionError::sensing_root_collision(const OrgId& org) {
  return make(K::SensingRootCollision,
              "explicit sensing fleet root collides with the canonical sensing commitment for org " + org.to_hex() +
                  "; installing this authority would let legacy sensing registrations coalesce with organization "
                  "rows on a shared interest key — refusing (clear or reconfigure sensing_owner_root before "
                  "adopting this org)");
}

}  // namespace orv::org
