#include "behavior/announcement.h"

#include <span>

#include "common/hash.h"
#include "common/hex.h"
#include "common/json.h"

namespace orv::behavior {

namespace {

void byte_array(json::Writer& w, std::span<const uint8_t> bytes) {
  w.begin_array();
  for (uint8_t b : bytes) w.value(static_cast<uint64_t>(b));
  w.end_array();
}

}  // namespace

void CapabilityAnnouncement::serialize_entity_id(json::Writer& w, const identity::EntityId& id) {
  w.value(id.to_hex());
}

void CapabilityAnnouncement::serialize_capabilities(json::Writer& w, const CapabilitySet& set) {
  set.write_json(w);
}

void CapabilityAnnouncement::serialize_allowed_subnets(json::Writer& w, const std::vector<SubnetIdBytes>& subnets) {
  w.begin_array();
  for (const auto& s : subnets) byte_array(w, s);
  w.end_array();
}

void CapabilityAnnouncement::serialize_owner_cert(json::Writer& w, const OwnerCertBytes& cert) {
  w.value(hex::encode(cert));
}

std::string CapabilityAnnouncement::signed_payload() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("node_id").value(node_id);
  w.key("entity_id");
  serialize_entity_id(w, entity_id);
  w.key("version").value(version);
  w.key("timestamp_ns").value(timestamp_ns);
  w.key("ttl_secs").value(ttl_secs);
  w.key("capabilities");
  serialize_capabilities(w, capabilities);
  if (reflex_addr) w.key("reflex_addr").value(reflex_addr->to_string());
  if (!allowed_nodes.empty()) {
    w.key("allowed_nodes").begin_array();
    for (uint64_t n : allowed_nodes) w.value(n);
    w.end_array();
  }
  if (!allowed_subnets.empty()) {
    w.key("allowed_subnets");
    serialize_allowed_subnets(w, allowed_subnets);
  }
  if (!allowed_groups.empty()) {
    w.key("allowed_groups").begin_array();
    for (const auto& g : allowed_groups) byte_array(w, g);
    w.end_array();
  }
  if (owner_cert) {
    w.key("owner_cert");
    serialize_owner_cert(w, *owner_cert);
  }
  if (noise_pubkey) {
    w.key("noise_pubkey");
    byte_array(w, *noise_pubkey);
  }
  if (rtc_bootstrap) w.key("rtc_bootstrap").value(*rtc_bootstrap);
  if (rtc_addr) w.key("rtc_addr").value(rtc_addr->to_string());
  if (rtc_stun_addr) w.key("rtc_stun_addr").value(*rtc_stun_addr);
  w.end_object();
  return out;
}

void CapabilityAnnouncement::sign(const identity::EntityKeypair& keypair) {
  const std::string payload = signed_payload();
  signature = keypair.sign(hash::as_bytes(payload));
}

Result<void, identity::IdentityError> CapabilityAnnouncement::verify() const {
  const std::string payload = signed_payload();
  return identity::verify_detached(entity_id, hash::as_bytes(payload), signature);
}

}  // namespace orv::behavior
