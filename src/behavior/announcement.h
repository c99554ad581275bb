// A node's signed capability announcement and the canonical bytes its
// signature covers: compact JSON of every field except hop_count (relays
// change it) and the signature itself, in a fixed member order with fixed
// omission rules, so signer and verifier produce the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "behavior/capability_set.h"
#include "common/socket_addr.h"
#include "common/json.h"
#include "common/json_record.h"
#include "identity/entity_keypair.h"

namespace orv::behavior {

// The owner certificate in its 156-byte encoded form.
using OwnerCertBytes = std::array<uint8_t, 156>;
using SubnetIdBytes = std::array<uint8_t, 16>;
using GroupIdBytes = std::array<uint8_t, 32>;

struct CapabilityAnnouncement {
  uint64_t node_id = 0;
  identity::EntityId entity_id;
  uint64_t version = 0;
  uint64_t timestamp_ns = 0;
  uint32_t ttl_secs = 0;
  uint8_t hop_count = 0;  // not signed
  CapabilitySet capabilities;
  std::optional<SocketAddr> reflex_addr;
  std::vector<uint64_t> allowed_nodes;
  std::vector<SubnetIdBytes> allowed_subnets;
  std::vector<GroupIdBytes> allowed_groups;
  std::optional<OwnerCertBytes> owner_cert;
  std::optional<std::array<uint8_t, 32>> noise_pubkey;
  std::optional<std::string> rtc_bootstrap;
  std::optional<SocketAddr> rtc_addr;
  std::optional<std::string> rtc_stun_addr;
  identity::Signature signature{};  // not signed
  bool has_signature = false;       // whether `signature` is set

  // The canonical signed bytes.
  std::string signed_payload() const;
  // The JSON form peers exchange: the payload's members with "signature"
  // (when set) and "hop_count" (when not 0) in their places.
  std::string serialize() const;
  // Reads the JSON form (object, or array by position) as peers send it:
  // the six leading members required, the rest defaulting to empty; a
  // member given twice or text after the value is refused.
  static Result<CapabilityAnnouncement, json::Error> parse(std::string_view text);
  // Signs signed_payload() with `keypair` into `signature`.
  void sign(const identity::EntityKeypair& keypair);
  // Checks `signature` over signed_payload() against `entity_id`; an
  // unsigned announcement fails.
  Result<void, identity::IdentityError> verify() const;

  // Member values shared with the announcement's full JSON form.
  static void serialize_entity_id(json::Writer& w, const identity::EntityId& id);
  static void serialize_capabilities(json::Writer& w, const CapabilitySet& set);
  static void serialize_allowed_subnets(json::Writer& w, const std::vector<SubnetIdBytes>& subnets);
  static void serialize_owner_cert(json::Writer& w, const OwnerCertBytes& cert);

 private:
  std::string write(bool full) const;
};

void decode_json(const json::Node& n, CapabilityAnnouncement& out);

}  // namespace orv::behavior
