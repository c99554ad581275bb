/*
 * Converts capability announcements to and from JSON, and signs and verifies them. One writer,
 * write(), produces both the signed payload and the form peers exchange, so the two cannot differ
 * in member order or omission rules. sign() and verify() both build the payload from the current
 * field values, so a signed field changed after signing makes the signature fail. Reading goes
 * through decode_json, which takes the members in the same order as write() puts them out. Parsing
 * does not check the signature; that takes a separate call to verify().
 */
#include "behavior/announcement.h"

#include <span>

#include "common/hash.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/json_record.h"
#include "identity/entity_id_json.h"

namespace orv::behavior {

namespace {

// Writes bytes as a JSON array of numbers, for example [9,8,7]. Subnets, groups and the noise key
// use this form, while the entity id, signature and owner certificate are hex strings.
void byte_array(json::Writer& w, std::span<const uint8_t> bytes) {
  w.begin_array();
  for (uint8_t b : bytes) w.value(static_cast<uint64_t>(b));
  w.end_array();
}

// A hex string of exactly N bytes; `length_text` for another length.
template <std::size_t N>
void decode_hex(const json::Node& n, std::array<uint8_t, N>& out, std::string_view length_text) {
  // Without bytes there is nothing to copy, and `out` keeps its former content.
  auto bytes = json::hex_string_bytes(n);
  if (!bytes) return;
  // The copy below writes as many bytes as were decoded, so any length other than N must stop here
  // or it would run past the array or fill it only partly.
  if (bytes->size() != N) {
    n.custom(std::string(length_text));
    return;
  }
  std::copy(bytes->begin(), bytes->end(), out.begin());
}

// Null and failure both return nullopt. The difference is that a failure also reports an error on
// the node: a wrong JSON type as invalid type, a string that does not parse, such as "nowhere", as
// invalid value.
std::optional<SocketAddr> decode_addr(const json::Node& n) {
  if (n.value().is_null()) return std::nullopt;
  const std::string* text = n.value().as_string();
  if (!text) {
    n.invalid_type("socket address");
    return std::nullopt;
  }
  auto addr = SocketAddr::parse(*text);
  if (!addr) {
    n.invalid_value("socket address");
    return std::nullopt;
  }
  return *addr;
}

}  // namespace

void decode_json(const json::Node& n, CapabilityAnnouncement& out) {
  // 17 is the number of members read below. Since an announcement may also come as an array by
  // position, the order of these reads is part of the format and a new member changes the count.
  json::RecordReader r(n, "struct CapabilityAnnouncement", 17);
  out.node_id = r.required<uint64_t>("node_id");
  out.entity_id = r.required<identity::EntityId>("entity_id");
  out.version = r.required<uint64_t>("version");
  out.timestamp_ns = r.required<uint64_t>("timestamp_ns");
  out.ttl_secs = r.required<uint32_t>("ttl_secs");
  out.capabilities = r.required<CapabilitySet>("capabilities");
  // Null is treated like an absent member, so has_signature keeps its default of false and
  // verify() refuses the announcement.
  if (auto f = r.field("signature", json::Presence::Default); f && !f->value().is_null()) {
    decode_hex(*f, out.signature, "signature must be 64 bytes");
    out.has_signature = true;
  }
  out.hop_count = r.or_default<uint8_t>("hop_count");
  if (auto f = r.field("reflex_addr", json::Presence::Default)) out.reflex_addr = decode_addr(*f);
  out.allowed_nodes = r.or_default<std::vector<uint64_t>>("allowed_nodes");
  out.allowed_subnets = r.or_default<std::vector<SubnetIdBytes>>("allowed_subnets");
  out.allowed_groups = r.or_default<std::vector<GroupIdBytes>>("allowed_groups");
  if (auto f = r.field("owner_cert", json::Presence::Default); f && !f->value().is_null()) {
    OwnerCertBytes cert{};
    decode_hex(*f, cert, "owner_cert must be 156 bytes");
    out.owner_cert = cert;
  }
  out.noise_pubkey = r.or_default<std::optional<std::array<uint8_t, 32>>>("noise_pubkey");
  out.rtc_bootstrap = r.or_default<std::optional<std::string>>("rtc_bootstrap");
  if (auto f = r.field("rtc_addr", json::Presence::Default)) out.rtc_addr = decode_addr(*f);
  out.rtc_stun_addr = r.or_default<std::optional<std::string>>("rtc_stun_addr");
}

Result<CapabilityAnnouncement, json::Error> CapabilityAnnouncement::parse(std::string_view text) {
  return json::read<CapabilityAnnouncement>(text);
}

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

std::string CapabilityAnnouncement::signed_payload() const { return write(false); }

std::string CapabilityAnnouncement::serialize() const { return write(true); }

// `full` affects only the signature and the hop count. Any change to the order or the conditions
// of the other members changes the signed bytes, and signatures made before it no longer verify.
std::string CapabilityAnnouncement::write(bool full) const {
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
  if (full && has_signature) w.key("signature").value(hex::encode(signature));
  // A count of 0 is left out, and the reader supplies 0 when the member is absent.
  if (full && hop_count != 0) w.key("hop_count").value(uint64_t{hop_count});
  if (reflex_addr) w.key("reflex_addr").value(reflex_addr->to_string());
  // Lists are left out when empty, so an empty list and an absent one give the same signed bytes.
  // Optional members are written whenever they are set, whatever they hold.
  if (!allowed_nodes.empty()) {
    w.key("allowed_nodes").begin_array();
    // The nodes are written in stored order, so reordering them changes the payload.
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

// The key must belong to entity_id, because verify() checks against that field and nothing here
// compares the two.
void CapabilityAnnouncement::sign(const identity::EntityKeypair& keypair) {
  const std::string payload = signed_payload();
  signature = keypair.sign(hash::as_bytes(payload));
  has_signature = true;
}

Result<void, identity::IdentityError> CapabilityAnnouncement::verify() const {
  // The signature array has no value that means unset, so the flag decides.
  if (!has_signature) return fail(identity::make_identity_error(identity::IdentityErrorKind::InvalidSignature));
  // The bytes checked are written anew from the fields, not taken from the text received. Unknown
  // members skipped while parsing are therefore not covered by the check.
  const std::string payload = signed_payload();
  return identity::verify_detached(entity_id, hash::as_bytes(payload), signature);
}

}  // namespace orv::behavior
