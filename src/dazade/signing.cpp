/*
 * Builds the byte strings that get signed and turns a blast radius into binary, a hash or JSON.
 * Both payload functions write a zero-terminated domain label and a fixed-width timestamp by hand,
 * then let the event or action append its own encoding through a codec writer. A blast radius
 * hashes its own binary encoding, and a hash of that type is what the ICE payload embeds. One
 * warning table drives both the binary and the JSON form, so the two agree on which ids a warning
 * carries.
 */
#include "dazade/signing.h"

#include <array>

#include "common/hash.h"
#include "dazade/json_out.h"

namespace orv::dazade {

namespace {

// Shifting fixes the byte order whatever the host's own: 0x0102 becomes 02 01 followed by six zero
// bytes.
void put_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The zero byte ends the label, so a label that is a prefix of another still gives different
// bytes.
void put_label(std::vector<uint8_t>& out, std::string_view label) {
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0);
}

struct WarningShape {
  std::string_view name;
  std::string_view field_a;  // empty: no fields
  std::string_view field_b;  // empty: one field at most
};

// Rows are found by position, so their order must follow the DeckWarningKind values. A row fills
// field_a before field_b, because the JSON writer stops at an empty field_a. The names are written
// out as JSON text.
constexpr std::array<WarningShape, 16> kWarnings = {{
    {"ClusterFreezeBlocksOperatorActions", "", ""},
    {"ThawResumesPendingReconciles", "", ""},
    {"ThawHasNoFreezeToCancel", "", ""},
    {"GlobalAvoidFlushMayReEmit", "", ""},
    {"AvoidFlushLocalToTargetNodeOnly", "", ""},
    {"AvoidFlushRecoversPeer", "peer", ""},
    {"ForcedEvictionBypassesCooldown", "chain", "victim"},
    {"ForcedEvictionTargetsUnknownChain", "chain", ""},
    {"ForcedEvictionTargetsNonHolder", "chain", "victim"},
    {"ForcedRestartBypassesBackoff", "daemon_id", ""},
    {"ForcedRestartTargetsUnknownDaemon", "daemon_id", ""},
    {"ForcedRestartDaemonNotInBackoff", "daemon_id", ""},
    {"ForcedCutoverBypassesPlacementScorer", "chain", "target"},
    {"ForcedCutoverTargetsUnknownChain", "chain", ""},
    {"ForcedCutoverTargetAlreadyHolder", "chain", "target"},
    {"KillMigrationDispatcherIntegrationPending", "migration", ""},
}};

// The mask keeps the index inside the 16 rows for any enum value; 16 would wrap to row 0, so a
// further kind needs a larger table and a wider mask together.
const WarningShape& shape(DeckWarningKind k) { return kWarnings[static_cast<uint8_t>(k) & 15]; }

}  // namespace

std::vector<uint8_t> admin_signing_payload(const AdminEvent& event, uint64_t issued_at_ms) {
  std::vector<uint8_t> out;
  out.reserve(64);
  put_label(out, kAdminSigningDomain);
  put_u64_le(out, issued_at_ms);
  codec::Writer w(out);
  event.encode(w);
  return out;
}

std::vector<uint8_t> ice_proposal_signing_payload(const IceAction& action, uint64_t issued_at_ms,
                                                  const BlastHash& blast_hash) {
  std::vector<uint8_t> out;
  out.reserve(96);
  put_label(out, kIceSigningDomain);
  put_u64_le(out, issued_at_ms);
  // The hash has a fixed 32 bytes and goes in without a length. With the 17-byte label it fills
  // offsets 26 to 57, and the action starts at 58.
  out.insert(out.end(), blast_hash.begin(), blast_hash.end());
  codec::Writer w(out);
  action.encode(w);
  return out;
}

// The order of these writes is the hashed layout. Lists go out in stored order, so the same nodes
// in another order give another hash.
void BlastRadius::encode(codec::Writer& w) const {
  w.seq(affected_nodes, [](codec::Writer& ww, uint64_t v) { ww.u64(v); });
  w.seq(affected_replicas, [](codec::Writer& ww, uint64_t v) { ww.u64(v); });
  w.seq(affected_daemons, [](codec::Writer& ww, const DaemonRef& d) {
    ww.u64(d.id);
    ww.str(d.name);
  });
  w.option(estimated_drain_delay, [](codec::Writer& ww, const Duration& d) { ww.time_span(d); });
  w.f32(placement_stability_delta);
  w.seq(warnings, [](codec::Writer& ww, const DeckWarning& x) {
    ww.variant_index(static_cast<uint32_t>(x.kind));
    const auto& s = shape(x.kind);
    if (!s.field_a.empty()) ww.u64(x.a);
    if (!s.field_b.empty()) ww.u64(x.b);
  });
}

std::vector<uint8_t> BlastRadius::encode() const {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  encode(w);
  return out;
}

BlastHash BlastRadius::blast_hash() const { return hash::blake3(encode()); }

// Appends a bare string for a warning without ids, otherwise an object nested under the name, such
// as {"AvoidFlushRecoversPeer":{"peer":4}}.
void write_warning_json(std::string& out, const DeckWarning& x) {
  JsonOut j(out);
  const auto& s = shape(x.kind);
  if (s.field_a.empty()) {
    j.str(s.name);
    return;
  }
  out += "{";
  j.key(s.name);
  out += "{";
  j.key(s.field_a).u64(x.a);
  if (!s.field_b.empty()) j.comma().key(s.field_b).u64(x.b);
  out += "}}";
}

std::string BlastRadius::to_json() const {
  std::string out;
  out.reserve(128);
  JsonOut j(out);
  out += "{";
  j.key("affected_nodes").u64_list(affected_nodes).comma();
  j.key("affected_replicas").u64_list(affected_replicas).comma();
  j.key("affected_daemons");
  out += "[";
  for (size_t i = 0; i < affected_daemons.size(); ++i) {
    if (i) out += ",";
    out += "{";
    j.key("id").u64(affected_daemons[i].id).comma().key("name").str(affected_daemons[i].name);
    out += "}";
  }
  out += "],";
  j.key("estimated_drain_delay");
  if (estimated_drain_delay) j.duration(*estimated_drain_delay);
  else j.null();
  j.comma().key("placement_stability_delta").f32(placement_stability_delta).comma();
  j.key("warnings");
  out += "[";
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i) out += ",";
    write_warning_json(out, warnings[i]);
  }
  out += "]}";
  return out;
}

}  // namespace orv::dazade
