/*
 * Turns the JSON text handed to orv_mesh_new into a node configuration and an optional identity
 * seed, in two passes. The first pass copies the whole document into a plain Raw value and checks
 * only shapes, types and integer widths. The second converts that value into addresses, keys and
 * subnet types, so a misshapen value late in the document is reported before a bad address at its
 * start. The helpers of both passes report a fault by throwing, and the public entry point at the
 * end turns the throw into a status code.
 */
#include "capi/mesh_document.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "capi/status.h"
#include "common/hex.h"
#include "common/json.h"
#include "subnet/provisioning.h"
#include "wire/channel_name.h"

namespace orv::capi {
namespace {

using json::Value;
using mesh::millis;

// Reading stops at the first fault; the code says which kind.
struct Refused {
  // Thrown by the readers and converters below and caught in read_mesh_document, so it does not
  // leave this translation unit.
  int32_t code;
};
// For faults of form: the caller sees -3.
[[noreturn]] void parse_error() { throw Refused{kInvalidArgument}; }
// For well-formed values that cannot be converted: the caller sees -110.
[[noreturn]] void refused() { throw Refused{kMeshConfigRefused}; }

// A record as an object (keys matched exactly, unknown keys ignored, a key
// given twice refused) or as an array of its values in field order (missing
// trailing values count as absent, more values than fields refused).
std::vector<const Value*> record(const Value& v, std::span<const std::string_view> fields) {
  // One slot per field, null where the document gives nothing. The pointers borrow from the parsed
  // document, which must outlive them.
  std::vector<const Value*> out(fields.size(), nullptr);
  if (const json::Array* items = v.as_array()) {
    if (items->size() > fields.size()) parse_error();
    for (size_t i = 0; i < items->size(); ++i) out[i] = &(*items)[i];
    return out;
  }
  const json::Object* members = v.as_object();
  if (members == nullptr) parse_error();
  // Repeats are looked for before the key is matched, so an unknown key given twice is refused as
  // well, although given once it is ignored.
  std::set<std::string_view> seen;
  for (const auto& m : *members) {
    if (!seen.insert(m.key).second) parse_error();
    auto it = std::find(fields.begin(), fields.end(), m.key);
    if (it != fields.end()) out[size_t(it - fields.begin())] = &m.value;
  }
  return out;
}

// Nested records refuse null anywhere; a required field must be present.
const Value& required(const Value* v) {
  // An explicit null gets the same refusal as a missing field. Optional fields use this too once
  // they are known to be present, which is why "values":null is refused but a rule without values
  // is not.
  if (v == nullptr || v->is_null()) parse_error();
  return *v;
}

// The bound is inclusive. Negative numbers, fractions and forms such as 1e0 do not read as
// unsigned integers and end in -3.
uint64_t unsigned_of(const Value& v, uint64_t max) {
  auto n = v.as_u64();
  if (!n || *n > max) parse_error();
  return *n;
}

const std::string& text_of(const Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) parse_error();
  return *s;
}

bool bool_of(const Value& v) {
  auto b = v.as_bool();
  if (!b) parse_error();
  return *b;
}

// The cast to T loses nothing only while max fits T, so callers pair uint8_t with 255 and uint32_t
// with UINT32_MAX.
template <class T>
std::vector<T> integers_of(const Value& v, uint64_t max) {
  const json::Array* items = v.as_array();
  if (items == nullptr) parse_error();
  std::vector<T> out;
  for (const auto& item : *items) out.push_back(T(unsigned_of(item, max)));
  return out;
}

std::vector<std::string> texts_of(const Value& v) {
  const json::Array* items = v.as_array();
  if (items == nullptr) parse_error();
  std::vector<std::string> out;
  for (const auto& item : *items) out.push_back(text_of(item));
  return out;
}

// ---- subnet documents, read in full before anything is converted ----

struct RuleDoc {
  // Kept as read, with values still 32 bits wide, so that a value too large for a level is left to
  // the policy conversion and refused there with -110.
  std::string tag_prefix;
  uint32_t level = 0;
  std::vector<std::pair<std::string, uint32_t>> values;  // in order; the last of a repeated key counts
};

// In these tables the position of a name is both its place in the array form and the index the
// readers use. Reordering a table changes what an array document means and breaks the f[0], f[1]
// lookups.
constexpr std::string_view kPolicyFields[] = {"rules"};
constexpr std::string_view kRuleFields[] = {"tag_prefix", "level", "values"};
constexpr std::string_view kAuthorityFields[] = {"authority_hex", "root_hexes", "maximum_grant_lifetime_secs"};
constexpr std::string_view kExportFields[] = {"name", "access", "binding"};
constexpr std::string_view kBindingFields[] = {"subnet", "topology_epoch"};
constexpr std::string_view kSubnetRefFields[] = {"authority_hex", "path"};
constexpr std::string_view kPathFields[] = {"levels"};

std::vector<RuleDoc> read_policy(const Value& v) {
  auto f = record(v, kPolicyFields);
  std::vector<RuleDoc> rules;
  // An empty object is a policy without rules, which differs from having no policy at all: the
  // result still reaches SubnetPolicy::from_json.
  if (f[0] == nullptr) return rules;
  const json::Array* items = required(f[0]).as_array();
  if (items == nullptr) parse_error();
  for (const auto& item : *items) {
    auto r = record(item, kRuleFields);
    RuleDoc rule;
    rule.tag_prefix = text_of(required(r[0]));
    rule.level = uint32_t(unsigned_of(required(r[1]), UINT32_MAX));
    if (r[2] != nullptr) {
      const json::Object* values = required(r[2]).as_object();
      if (values == nullptr) parse_error();
      // Pairs are appended without a check for repeated keys, unlike the members of a record. A
      // value of 256 passes here and is refused in conversion, while -1 already fails here.
      for (const auto& m : *values) rule.values.emplace_back(m.key, uint32_t(unsigned_of(m.value, UINT32_MAX)));
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<mesh::SubnetAuthorityEntry> read_authorities(const Value& v) {
  const json::Array* items = v.as_array();
  if (items == nullptr) parse_error();
  std::vector<mesh::SubnetAuthorityEntry> out;
  for (const auto& item : *items) {
    auto f = record(item, kAuthorityFields);
    // The braces fill the entry by position: authority, roots, lifetime. The hex texts are not
    // examined until conversion.
    out.push_back({text_of(required(f[0])), texts_of(required(f[1])), unsigned_of(required(f[2]), UINT64_MAX)});
  }
  return out;
}

std::vector<mesh::SubnetExportEntry> read_exports(const Value& v) {
  const json::Array* items = v.as_array();
  if (items == nullptr) parse_error();
  std::vector<mesh::SubnetExportEntry> out;
  for (const auto& item : *items) {
    auto f = record(item, kExportFields);
    mesh::SubnetExportEntry e;
    e.name = text_of(required(f[0]));
    e.access = text_of(required(f[1]));
    // The binding is unpacked one level at a time, binding to subnet to path. Each level goes
    // through record, so each may be an object or an array of its own.
    auto b = record(required(f[2]), kBindingFields);
    auto s = record(required(b[0]), kSubnetRefFields);
    e.topology_epoch = uint32_t(unsigned_of(required(b[1]), UINT32_MAX));
    e.authority_hex = text_of(required(s[0]));
    auto p = record(required(s[1]), kPathFields);
    e.levels = integers_of<uint8_t>(required(p[0]), 255);
    out.push_back(std::move(e));
  }
  return out;
}

// The order is part of the format, because the array form is read by position, and it must stay in
// step with Key, whose values index the same slots.
constexpr std::string_view kKeys[] = {
    "bind_addr",         "psk_hex",          "heartbeat_ms",           "session_timeout_ms",
    "num_shards",        "capability_gc_interval_ms", "require_signed_capabilities", "subnet",
    "subnet_policy",     "subnet_authorities", "subnet_attachment",    "subnet_control_channel",
    "subnet_exports",    "identity_seed_hex", "reflex_override",       "try_port_mapping",
    "auto_direct_upgrade"};
enum Key : size_t {
  kBind, kPsk, kHeartbeat, kSessionTimeout, kShards, kGc, kSigned, kSubnet, kPolicy, kAuthorities, kAttachment,
  kControlChannel, kExports, kSeed, kReflex, kTryPortMapping, kAutoUpgrade,
};
// An array document must reach at least identity_seed_hex, the fourteenth key; only the last three
// may be left off. Fourteen values are accepted and thirteen give -3.
constexpr size_t kRequiredArrayValues = 14;

// What the document says, read completely (every reading fault is -3
// before any conversion runs).
struct Raw {
  // An unset optional leaves the configuration's own default in place. Authorities and exports
  // need no optional, since an absent list and an empty one add the same nothing, but an empty
  // attachment is still converted and so must differ from an absent one.
  std::string bind, psk;
  std::optional<uint64_t> heartbeat_ms, session_timeout_ms, num_shards, gc_ms;
  std::optional<bool> signed_caps, auto_upgrade;
  std::optional<std::vector<uint32_t>> subnet;
  std::optional<std::vector<RuleDoc>> policy;
  std::vector<mesh::SubnetAuthorityEntry> authorities;
  std::optional<std::vector<uint8_t>> attachment;
  std::optional<std::string> control_channel, seed, reflex;
  std::vector<mesh::SubnetExportEntry> exports;
};

Raw read_raw(const Value& doc) {
  std::vector<const Value*> f(std::size(kKeys), nullptr);
  if (const json::Array* items = doc.as_array()) {
    // The array form is handled here rather than by record because record would accept any number
    // of missing trailing values.
    if (items->size() < kRequiredArrayValues || items->size() > std::size(kKeys)) parse_error();
    for (size_t i = 0; i < items->size(); ++i) f[i] = &(*items)[i];
  } else {
    f = record(doc, kKeys);
  }
  // Null means absent, except for the two required keys and try_port_mapping.
  auto present = [&](Key k) { return f[k] != nullptr && !f[k]->is_null(); };
  Raw r;
  r.bind = text_of(required(f[kBind]));
  r.psk = text_of(required(f[kPsk]));
  if (present(kHeartbeat)) r.heartbeat_ms = unsigned_of(*f[kHeartbeat], UINT64_MAX);
  if (present(kSessionTimeout)) r.session_timeout_ms = unsigned_of(*f[kSessionTimeout], UINT64_MAX);
  // The bound makes the later cast to uint16_t lossless: 65535 passes and 65536 is -3.
  if (present(kShards)) r.num_shards = unsigned_of(*f[kShards], 65535);
  if (present(kGc)) r.gc_ms = unsigned_of(*f[kGc], UINT64_MAX);
  if (present(kSigned)) r.signed_caps = bool_of(*f[kSigned]);
  // Levels are read at 32 bits, so [256] gets through and is refused as -110 in convert. The
  // attachment below is read with a limit of 255, so there the same [256] is -3.
  if (present(kSubnet)) r.subnet = integers_of<uint32_t>(*f[kSubnet], UINT32_MAX);
  if (present(kPolicy)) r.policy = read_policy(*f[kPolicy]);
  if (present(kAuthorities)) r.authorities = read_authorities(*f[kAuthorities]);
  if (present(kAttachment)) r.attachment = integers_of<uint8_t>(*f[kAttachment], 255);
  if (present(kControlChannel)) r.control_channel = text_of(*f[kControlChannel]);
  if (present(kExports)) r.exports = read_exports(*f[kExports]);
  if (present(kSeed)) r.seed = text_of(*f[kSeed]);
  if (present(kReflex)) r.reflex = text_of(*f[kReflex]);
  // Tested against nullptr instead of with present, so an explicit null reaches bool_of and is
  // refused.
  if (f[kTryPortMapping] != nullptr) bool_of(*f[kTryPortMapping]);  // must be a boolean; sets nothing
  if (present(kAutoUpgrade)) r.auto_upgrade = bool_of(*f[kAutoUpgrade]);
  return r;
}

// Unwraps a subnet conversion; whatever the error was, the caller only learns -110.
template <class T>
T or_refused(Result<T, subnet::SubnetError> r) {
  if (!r) refused();
  return std::move(*r);
}

// The checks run in a fixed order and the first to fail picks the status. A document with
// bind_addr "nope" and heartbeat_ms 0 therefore gives -110, because the address is tried before
// the zero is looked at.
MeshDocument convert(Raw raw) {
  auto bind = SocketAddr::parse(raw.bind);
  if (!bind) refused();
  SecretKey32 psk;
  if (!hex::decode_into(raw.psk, psk.span())) refused();
  MeshDocument out;
  mesh::MeshConfig& c = out.config;
  c.bind_addr = *bind;
  c.psk = std::move(psk);
  if (raw.heartbeat_ms) {
    // Zero is judged here and not in read_raw, yet keeps the -3 of a reading fault.
    if (*raw.heartbeat_ms == 0) parse_error();
    c.heartbeat_interval = millis(*raw.heartbeat_ms);
  }
  if (raw.session_timeout_ms) {
    if (*raw.session_timeout_ms == 0) parse_error();
    c.session_timeout = millis(*raw.session_timeout_ms);
  }
  // Every count of the width is taken here; the node's own build judges it.
  if (raw.num_shards) c.num_shards = uint16_t(*raw.num_shards);
  if (raw.gc_ms) c.capability_gc_interval = millis(*raw.gc_ms);
  if (raw.signed_caps) c.require_signed_capabilities = *raw.signed_caps;
  if (raw.subnet) {
    const auto& levels = *raw.subnet;
    // One to four levels are taken. An empty list is refused here, while an empty attachment goes
    // to pack_path and is accepted.
    if (levels.empty() || levels.size() > 4) refused();
    std::vector<uint8_t> bytes;
    for (uint32_t l : levels) {
      if (l > 255) refused();
      bytes.push_back(uint8_t(l));
    }
    c.subnet = or_refused(subnet::pack_path(bytes));
  }
  if (raw.policy) {
    subnet::SubnetPolicyJson json;
    for (const auto& rule : *raw.policy) {
      subnet::SubnetRuleJson r;
      r.tag_prefix = rule.tag_prefix;
      r.level = rule.level;
      // Assignment, not insertion, lets the last of a repeated key win: {"a":0,"a":2} ends as a =
      // 2 and is accepted, where a = 0 alone would be refused.
      for (const auto& [k, v] : rule.values) r.values[k] = v;
      json.rules.push_back(std::move(r));
    }
    auto policy = subnet::SubnetPolicy::from_json(json);
    if (!policy) refused();
    c.subnet_policy = std::make_shared<const subnet::SubnetPolicy>(std::move(*policy));
  }
  for (const auto& a : raw.authorities) c.subnet_authorities.push_back(or_refused(mesh::parse_subnet_authority(a)));
  // Judges the list as a whole, after each entry has been parsed alone. It runs for an empty list
  // too.
  if (!mesh::validate_subnet_authorities(c.subnet_authorities)) refused();
  if (raw.attachment) c.subnet_attachment = or_refused(subnet::pack_path(*raw.attachment));
  if (raw.control_channel) {
    if (!wire::ChannelName::validate(*raw.control_channel)) refused();
    c.subnet_control_channel = *raw.control_channel;
  }
  // Entries are converted one at a time and not compared with each other; two exports of one name
  // pass this loop and are refused when the node is built.
  for (const auto& e : raw.exports) c.subnet_exports.push_back(or_refused(mesh::parse_subnet_export(e)));
  if (raw.reflex) {
    auto reflex = SocketAddr::parse(*raw.reflex);
    if (!reflex) refused();
    c.reflex_override = *reflex;
  }
  if (raw.auto_upgrade) c.auto_direct_upgrade = *raw.auto_upgrade;
  if (raw.seed) {
    std::array<uint8_t, 32> seed;
    if (!hex::decode_into(*raw.seed, seed)) refused();
    out.identity_seed = seed;
    // Set together with out.identity_seed, so the configuration records that the identity came
    // from the document.
    c.identity_seeded = true;
    secure_wipe(raw.seed->data(), raw.seed->size());
  }
  secure_wipe(raw.psk.data(), raw.psk.size());
  return out;
}

}  // namespace

Result<MeshDocument, int32_t> read_mesh_document(std::string_view text) {
  json::ParseOptions options;
  // Without this the parser would settle repeated keys itself. Keeping them lets record refuse
  // them and lets a rule's values take the last one.
  options.duplicates = json::DuplicateKeys::KeepAll;
  auto doc = json::parse(text, options);
  if (!doc) return fail(kInvalidArgument);
  try {
    // The parsed document stays alive across both passes, and Raw holds copies, so the result
    // keeps no pointer into it or into the text.
    return convert(read_raw(*doc));
  } catch (const Refused& r) {
    return fail(r.code);
  }
}

}  // namespace orv::capi
